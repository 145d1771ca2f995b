// The link's frame exchange (IpcLinkProcess for a frame's two reads: altitude, pressure
// setting) against the true limit of an exchange between two processes, and against its own
// transport without records (the registered message with a block that holds no records, and the
// host's answer). Prints the medians and the ratios. A host must be running (run.sh).
//
// On Linux the true limit is a plain ping-pong on a Unix-domain stream socket with a child
// process, of a request and an answer as large as the stand-in transport's (a 32-byte header
// with a 24-byte block name; a 16-byte answer), without shared memory; with --peer-core N the
// child runs on core N (the host's core when run.sh pins, so that each side has one core, as
// the link's two processes have). The host's share of the link exchange is printed apart: the
// stand-in host's stat of the block's file per message and the client's fstat of its block per
// exchange, each timed alone here. On Windows the true limit is a bare SendMessageTimeout
// ping-pong between a window of this process and a window of a child process (this program
// started again with --peer) whose procedure answers at once, with the flags of the link's own
// exchange.
//
// usage: ipc_bench [rounds] [--peer-core N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#ifdef _WIN32
constexpr const char* kPeerClass = "TavroIpcBenchPeer";
UINT pingMessage = 0;
HWND peerWindow = nullptr;
HWND ownWindow = nullptr;
PROCESS_INFORMATION peerProcess{};

LRESULT CALLBACK PeerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == pingMessage && pingMessage != 0) return 1;
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeWindow(const char* className) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = PeerProcedure;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = className;
    RegisterClassA(&wc);
    return CreateWindowExA(0, className, className, WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// The child: one hidden window that answers the ping until it is closed.
int RunPeer() {
    pingMessage = RegisterWindowMessageA("TavroIpcBenchPing");
    if (MakeWindow(kPeerClass) == nullptr) return 1;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
}

void StartPlainPeer() {
    pingMessage = RegisterWindowMessageA("TavroIpcBenchPing");
    ownWindow = MakeWindow("TavroIpcBenchSender");
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string command = std::string("\"") + path + "\" --peer";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &peerProcess)) {
        std::exit(1);
    }
    for (int i = 0; i < 1000 && peerWindow == nullptr; ++i) {
        peerWindow = FindWindowA(kPeerClass, nullptr);
        if (peerWindow == nullptr) Sleep(10);
    }
    if (peerWindow == nullptr) std::exit(1);
}

void StopPlainPeer() {
    PostMessageA(peerWindow, WM_CLOSE, 0, 0);
    WaitForSingleObject(peerProcess.hProcess, 10000);
    CloseHandle(peerProcess.hProcess);
    CloseHandle(peerProcess.hThread);
    DestroyWindow(ownWindow);
}

bool PlainRoundTrip() {
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(peerWindow, pingMessage, 0, 0, SMTO_BLOCK, kFpcSendTimeoutMs,
                               &result) != 0 &&
           result == 1;
}
#else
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

int peerCore = -1;

void StartPlainPeer() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::exit(1);
    plainPid = fork();
    if (plainPid == 0) {
        close(pair[0]);
        if (peerCore >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(peerCore, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(1);
        }
        PlainPeer(pair[1]);
    }
    close(pair[1]);
    plainSocket = pair[0];
}

void StopPlainPeer() {
    close(plainSocket);
    waitpid(plainPid, nullptr, 0);
}

// The host's share: what the stand-in host's stat of the block's file (one per message) and
// the client's fstat of its block (one per exchange) cost, each a median of many, on a block
// made here like the link's (32,768 bytes of POSIX shared memory).
void PrintHostShare(double frameMedian) {
    const std::string name = "/tavro-ipc-bench-" + std::to_string(getpid());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 32768) != 0) return;
    const std::string path = "/dev/shm" + name;
    std::vector<double> stats, fstats;
    for (int i = 0; i < 20000; ++i) {
        struct stat info {};
        auto a = Clock::now();
        const int r1 = stat(path.c_str(), &info);
        auto b = Clock::now();
        const int r2 = fstat(fd, &info);
        auto c = Clock::now();
        if (r1 != 0 || r2 != 0) break;
        stats.push_back(Micros(a, b));
        fstats.push_back(Micros(b, c));
    }
    close(fd);
    shm_unlink(name.c_str());
    if (stats.empty()) return;
    const double host = Median(stats), client = Median(fstats);
    std::printf("host's share (in the link exchange): the stand-in's stat per message %.2f us, "
                "the client's fstat per exchange %.2f us; link exchange without them %.1f us\n",
                host, client, frameMedian - host - client);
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
#ifdef _WIN32
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return RunPeer();
#endif
    int rounds = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--peer-core") == 0 && i + 1 < argc) {
#ifndef _WIN32
            peerCore = std::atoi(argv[++i]);
#else
            ++i;
#endif
        } else {
            rounds = std::atoi(argv[i]);
        }
    }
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
    StartPlainPeer();
    for (int i = 0; i < 200; ++i) PlainRoundTrip();
    // Interleaved rounds, so that a change in the machine's load touches all alike.
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < perRound; ++i) {
            auto a = Clock::now();
            bool ok = PlainRoundTrip();
            auto b = Clock::now();
            if (!ok) return 1;
            plain.push_back(Micros(a, b));
        }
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
    StopPlainPeer();
    const double frameMedian = Median(frame), rawMedian = Median(raw), plainMedian = Median(plain);
    std::printf("exchanges: %zu each\n", frame.size());
    std::printf("IpcLinkProcess, two reads: median %.1f us\n", frameMedian);
#ifdef _WIN32
    std::printf("bare SendMessageTimeout ping-pong between windows of two processes: median "
                "%.1f us\n", plainMedian);
#else
    std::printf("plain Unix-socket ping-pong between two processes (%zu + %zu bytes): median "
                "%.1f us\n", kRequestBytes, kAnswerBytes, plainMedian);
#endif
    std::printf("IpcLinkProcess / plain ping-pong: %.3f (goal <= 1.2)\n", frameMedian / plainMedian);
    std::printf("the link's transport without records: median %.1f us; IpcLinkProcess / it: "
                "%.3f\n", rawMedian, frameMedian / rawMedian);
#ifndef _WIN32
    PrintHostShare(frameMedian);
#endif
    IpcLinkClose();
    return 0;
}
