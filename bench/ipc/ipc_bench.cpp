// Compares IpcLinkProcess for a frame's two reads (altitude, pressure setting) with a raw round
// trip of the same transport: the registered message with a block that holds no records, and
// the host's answer. Prints both medians and their ratio. A host must be running (run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    std::vector<double> frame, raw;
    // Interleaved rounds, so that a change in the machine's load touches both alike.
    for (int r = 0; r < rounds; ++r) {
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
    IpcLinkClose();
    return 0;
}
