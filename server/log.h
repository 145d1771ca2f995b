#pragma once
// The server's log: one line per event on stderr, each with the local date and time to the
// millisecond. Safe to call from any thread (sources log from their own).
#include <functional>
#include <string>

namespace server {

// Writes "YYYY-MM-DD hh:mm:ss.mmm cockpit-server: <text>" and a line end in one write.
void Log(const std::string& text);
// printf-style.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends every line (without its line end) to the sink instead of stderr; an empty sink goes
// back to stderr. For tests that look at the log.
void SetLogSink(std::function<void(const std::string& line)> sink);

// A request or reply text as it can stand in a log line: at most 60 characters, bytes outside
// printable ASCII as \xNN, quotes and backslashes escaped.
std::string Printable(const std::string& text);

}  // namespace server
