// Compares IpcLinkProcess for a frame's two reads (altitude, pressure setting) with a raw round
// trip of the same transport: the registered message with a block that holds no records, and
// the host's answer. Prints both medians and their ratio. A host must be running (run.sh).
//
// On Linux it also measures the true limit of such an exchange between two processes: a plain
// ping-pong on a Unix-domain stream socket with a child process, of a request and an answer as
// large as the stand-in transport's (a 32-byte header with a 24-byte block name; a 16-byte
// answer), without shared memory, and prints the frame exchange against it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/ipc.h"
#include "simdata/fpcuser.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

bool FrameExchange() {
    int32_t altitude = 0;
    uint16_t pressure = 0;
    uint32_t code = 0;
    IpcLinkRead(0x3324, 4, &altitude, code);
    IpcLinkRead(0x0330, 2, &pressure, code);
    return IpcLinkProcess(code);
}

bool RawRoundTrip() {
    std::memset(BlockBase, 0, 4);  // the terminator alone: no records
    uintptr_t answer = 0;
    return plat::Ipc().SendMessageWithTimeout(HostWindow, IpcMessageId, BlockAtom, 0, kFpcSendTimeoutMs,
                                              answer) &&
           answer == 1;
}

#ifndef _WIN32
constexpr size_t kRequestBytes = 32 + 24;
constexpr size_t kAnswerBytes = 16;

bool ReadAll(int fd, char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = read(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The child's side: answer every request until the socket closes.
[[noreturn]] void PlainPeer(int fd) {
    char request[kRequestBytes];
    char answer[kAnswerBytes] = {1};
    while (ReadAll(fd, request, sizeof request)) {
        if (write(fd, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) break;
    }
    _exit(0);
}

int plainSocket = -1;
pid_t plainPid = -1;

void StartPlainPeer() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::exit(1);
    plainPid = fork();
    if (plainPid == 0) {
        close(pair[0]);
        PlainPeer(pair[1]);
    }
    close(pair[1]);
    plainSocket = pair[0];
}

void StopPlainPeer() {
    close(plainSocket);
    waitpid(plainPid, nullptr, 0);
}

bool PlainRoundTrip() {
    char request[kRequestBytes] = {2};
    char answer[kAnswerBytes];
    return write(plainSocket, request, sizeof request) == static_cast<ssize_t>(sizeof request) &&
           ReadAll(plainSocket, answer, sizeof answer) && answer[0] == 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int perRound = 500;
    uint32_t code = 0;
    if (!IpcLinkOpen(0, code)) {
        std::fprintf(stderr, "ipc_bench: the link did not open (code %u); is sim-host running?\n", code);
        return 1;
    }
    for (int i = 0; i < 200; ++i) {
        if (!FrameExchange() || !RawRoundTrip()) {
            std::fprintf(stderr, "ipc_bench: an exchange failed\n");
            return 1;
        }
    }
    std::vector<double> frame, raw, plain;
#ifndef _WIN32
    StartPlainPeer();
    for (int i = 0; i < 200; ++i) PlainRoundTrip();
#endif
    // Interleaved rounds, so that a change in the machine's load touches all alike.
    for (int r = 0; r < rounds; ++r) {
#ifndef _WIN32
        for (int i = 0; i < perRound; ++i) {
            auto a = Clock::now();
            bool ok = PlainRoundTrip();
            auto b = Clock::now();
            if (!ok) return 1;
            plain.push_back(Micros(a, b));
        }
#endif
        for (int i = 0; i < perRound; ++i) {
            auto a = Clock::now();
            bool ok = FrameExchange();
            auto b = Clock::now();
            if (!ok) return 1;
            frame.push_back(Micros(a, b));
        }
        for (int i = 0; i < perRound; ++i) {
            auto a = Clock::now();
            bool ok = RawRoundTrip();
            auto b = Clock::now();
            if (!ok) return 1;
            raw.push_back(Micros(a, b));
        }
    }
    double frameMedian = Median(frame), rawMedian = Median(raw);
    std::printf("exchanges: %zu each\n", frame.size());
    std::printf("IpcLinkProcess, two reads: median %.1f us\n", frameMedian);
    std::printf("raw round trip, no records: median %.1f us\n", rawMedian);
    std::printf("ratio: %.3f\n", frameMedian / rawMedian);
#ifndef _WIN32
    StopPlainPeer();
    const double plainMedian = Median(plain);
    std::printf("plain Unix-socket ping-pong between two processes (%zu + %zu bytes): median "
                "%.1f us\n", kRequestBytes, kAnswerBytes, plainMedian);
    std::printf("IpcLinkProcess / plain ping-pong: %.3f (goal <= 1.2)\n", frameMedian / plainMedian);
#endif
    IpcLinkClose();
    return 0;
}
