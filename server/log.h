#pragma once
// The server's log: one line per event on stderr, each with the local date and time to the
// millisecond. Safe to call from any thread (sources log from their own), and it never waits
// on the log's reader:
//
//   queue     a line goes into a queue of at most kLogQueueLines lines, which a writer thread
//             of its own writes out. While stderr is not read (a paused pager, a full pipe, a
//             console in selection mode) the queue fills; lines that do not fit are counted and
//             reported as left out once the writer gets on again. Serving never waits for it.
//   peers     lines that a peer causes (its connects and disconnects, a refusal, a bad request)
//             go through LogPeer, which limits them per peer address and in total: a peer may
//             cause peerPerMinute lines at once and then peerPerMinute lines a minute; all peers
//             together totalPerMinute likewise. What the limits leave out is counted and said in
//             one line per kLogSummarySeconds. The lines are at most about 200 bytes, so with
//             the defaults one peer can make the log grow by 6 KB at once and then by about 100
//             bytes a second; all peers together by 60 KB and then 1 KB a second. Accepted
//             writes (LogWrite) have an allowance of their own, as large as one peer's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace server {

constexpr size_t kLogQueueLines = 4096;
constexpr int kLogSummarySeconds = 10;

struct LogLimits {
    int peerPerMinute = 30;    // 0: no limit
    int totalPerMinute = 300;  // 0: no limit
};

// Writes "YYYY-MM-DD hh:mm:ss.mmm cockpit-server: <text>" and a line end in one write.
void Log(const std::string& text);
// printf-style.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line that the peer at the address (IPv4, host byte order) causes: counted against the
// limits, left out (and counted) beyond them.
void LogPeer(uint32_t peerAddress, const std::string& text);
void LogPeerf(uint32_t peerAddress, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A line about an accepted write: under an allowance of its own (peerPerMinute), so that the
// writes of allowed peers neither flood the log nor silence the lines about other peers. What
// it leaves out is counted and said, with the last line left out, in one line per
// kLogSummarySeconds.
void LogWrite(const std::string& text);

// The limits of LogPeer and LogWrite from now on (the defaults until set).
void SetLogLimits(const LogLimits& limits);

// Waits until every line logged so far (and what was left out, said in its summary line) has
// been written, at most timeoutMs; false when the log's reader did not take them in time.
bool FlushLog(int timeoutMs);

// Sends every line (without its line end) to the sink at once, from the thread that logs it,
// instead of the queue; an empty sink goes back to stderr. For tests that look at the log.
void SetLogSink(std::function<void(const std::string& line)> sink);

// A request or reply text as it can stand in a log line: at most 60 characters, bytes outside
// printable ASCII as \xNN, quotes and backslashes escaped.
std::string Printable(const std::string& text);

}  // namespace server
