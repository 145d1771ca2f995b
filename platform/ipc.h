#pragma once
// The simulator link transport: what the FSUIPC client needs from the platform to hand its
// shared block to the simulator's host window. On Windows these are the real Win32 calls; on
// Linux a local stand-in gives the same outcomes (see platform/posix/ipc.cpp):
//
//   host window      a listener on the abstract Unix-domain socket
//                    "\0tavro-sim/<session>/<class>", where the session (the stand-in's
//                    desktop) is $TAVRO_SIM_SESSION, else $DISPLAY; the handle names one
//                    connection to it, so a host that has gone (or was restarted) leaves the
//                    old handle invalid, as a destroyed window would
//   message number   the same number in every process for the same name
//   global atom      a table in this process; the message carries the atom's name with it
//   named mapping    POSIX shared memory "/tavro-sim.<name>" ('/' in the name becomes '_'),
//                    created with O_CREAT|O_EXCL, so a taken name is "already exists"; every
//                    holder keeps a shared flock on it, and a name that nobody holds (left by
//                    a process that died) is removed and created anew
//   send             the request and the answer on the connection; no answer within the time-out
//                    leaves the last error 0, a host that has gone gives a non-zero last error
//
// Tests install their own transport with SetIpcTransport.
#include <cstdint>
#include <string>

namespace plat {

using IpcWindow = void*;    // a host window; nullptr for none
using IpcMapping = void*;   // a named file mapping; nullptr for none

// Win32 last-error values that the link looks at or produces.
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorInvalidWindowHandle = 1400;
constexpr uint32_t kErrorTimeout = 1460;

class IpcTransport {
public:
    virtual ~IpcTransport() = default;

    // FindWindowExA(no parent, no child after, className, no title): a top-level window of that
    // class, or nullptr.
    virtual IpcWindow FindHostWindow(const char* className) = 0;
    // RegisterWindowMessageA: the same number in every process for the same name; 0 on failure.
    virtual uint32_t RegisterMessage(const char* name) = 0;
    // GlobalAddAtomA: a non-zero atom whose name the host can read back; 0 on failure.
    virtual uint16_t AddGlobalAtom(const char* name) = 0;
    virtual void DeleteGlobalAtom(uint16_t atom) = 0;
    // CreateFileMappingA(paging file, PAGE_READWRITE, size, name). nullptr on failure. When the
    // name was taken, a handle may still come back and alreadyExists is set (the caller closes it).
    virtual IpcMapping CreateNamedMapping(const char* name, uint32_t size, bool& alreadyExists) = 0;
    // MapViewOfFile(FILE_MAP_WRITE, all of it): the block, or nullptr on failure.
    virtual uint8_t* MapWholeView(IpcMapping mapping) = 0;
    virtual void UnmapView(uint8_t* view) = 0;
    virtual void CloseMapping(IpcMapping mapping) = 0;
    // SendMessageTimeoutA(window, message, wParam, lParam, SMTO_BLOCK, timeoutMs, &answer):
    // true when the host answered in time, with its answer.
    virtual bool SendMessageWithTimeout(IpcWindow window, uint32_t message, uintptr_t wParam,
                                        intptr_t lParam, uint32_t timeoutMs,
                                        uintptr_t& answer) = 0;
    // GetLastError as it stands after the last call.
    virtual uint32_t LastError() = 0;
    virtual void Sleep(uint32_t milliseconds) = 0;
    virtual uint32_t CurrentProcessId() = 0;
};

// The transport in use: the target's real one unless a test installed another.
IpcTransport& Ipc();
// Installs a transport (tests); nullptr goes back to the real one.
void SetIpcTransport(IpcTransport* transport);

// The Linux stand-in's names and wire format, shared by the client and the stand-in host
// (tools/sim-host). They are plain data and computations, defined on both targets.

// Message number for a registered name: 0xC000..0xFFFF, as Win32 gives them.
uint32_t StandInMessageNumber(const char* name);
// Abstract socket name (without its leading zero byte) of the host window of a class.
std::string StandInSocketName(const char* className);
// Shared-memory object name for a mapping name.
std::string StandInShmName(const char* mappingName);

// One message: this header, then nameLength bytes, the name of the atom in wParam (if any).
// The host answers each with a StandInAnswer of the same sequence number. Host byte order.
constexpr uint32_t kStandInRequestMagic = 0x54535251;  // "QRST"
constexpr uint32_t kStandInAnswerMagic = 0x54534E41;   // "ANST"
constexpr uint32_t kStandInMaxName = 255;
struct StandInRequest {
    uint32_t magic = kStandInRequestMagic;
    uint32_t sequence = 0;
    uint32_t message = 0;
    uint32_t nameLength = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};
struct StandInAnswer {
    uint32_t magic = kStandInAnswerMagic;
    uint32_t sequence = 0;
    uint64_t answer = 0;
};

#ifndef _WIN32
// Writes all bytes to a stand-in socket (client or host side), retrying short and interrupted
// writes and never raising SIGPIPE; false when the peer has gone.
bool StandInSendAll(int fd, const void* data, size_t length);
#endif

}  // namespace plat
