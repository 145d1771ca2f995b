#pragma once
// The simulator link (module FPCuser): request records in a shared block, handed to the host in
// one message. One link per process, opened at most once and closed at the end; every operation
// but IpcLinkClose reports a result code from 0 to 15 (FpcResult) and shows nothing.
#include <cstdint>

#include "platform/ipc.h"

bool IpcLinkOpen(uint32_t requiredSimulator, uint32_t& resultCode);
bool IpcLinkRead(uint32_t offset, uint32_t size, void* destination, uint32_t& resultCode);
bool IpcLinkWrite(uint32_t offset, uint32_t size, const void* source, uint32_t& resultCode);
bool IpcLinkProcess(uint32_t& resultCode);
void IpcLinkClose();

// Closes the link when it goes out of scope. The module holds one for the end of the process; the
// program entry holds another, so that the link is closed on every way out of the program before
// the static objects of the process are destroyed.
struct IpcLinkFinaliser {
    IpcLinkFinaliser() = default;
    IpcLinkFinaliser(const IpcLinkFinaliser&) = delete;
    IpcLinkFinaliser& operator=(const IpcLinkFinaliser&) = delete;
    ~IpcLinkFinaliser() { IpcLinkClose(); }
};

// Result codes.
enum FpcResult : uint32_t {
    kFpcOk = 0,
    kFpcOpen = 1,            // open: the link is already open
    kFpcNoHost = 2,          // open: no "UIPCMAIN" or "FS98MAIN" window
    kFpcRegisterFailed = 3,  // open: registering the message name failed
    kFpcAtomFailed = 4,      // open: adding the global atom failed
    kFpcMappingFailed = 5,   // open: creating the mapping failed, or its name was taken
    kFpcViewFailed = 6,      // open: mapping the block into memory failed
    kFpcBadHost = 7,         // open: version or identity wrong, host found as "UIPCMAIN"
    kFpcWrongSimulator = 8,  // open: another simulator than the one asked for
    kFpcNotOpen = 9,         // read, write, process: the link is not open
    kFpcEmptyQueue = 10,     // process: nothing queued
    kFpcTimeout = 11,        // process: all sends failed, last error 0
    kFpcSendFailed = 12,     // process: all sends failed, last error not 0
    kFpcBadAnswer = 13,      // process: the host answered other than 1
    kFpcBadHostFs98 = 14,    // open: as 7, host found as "FS98MAIN"
    kFpcTooLarge = 15,       // read, write: the record does not fit
};

// Layout and limits of the shared block.
constexpr uint32_t kFpcBlockSize = 0x8000;    // the mapping: 32,768 bytes
constexpr uint32_t kFpcQueueLimit = 0x7F00;   // records plus terminator: 32,512 bytes
constexpr uint32_t kFpcReadHeader = 16;
constexpr uint32_t kFpcWriteHeader = 12;
constexpr uint32_t kFpcKindEnd = 0;
constexpr uint32_t kFpcKindRead = 1;
constexpr uint32_t kFpcKindWrite = 2;
constexpr uint32_t kFpcMinHostVersion = 0x19980005;
constexpr uint32_t kFpcIdentityMark = 0xFADE;
constexpr uint32_t kFpcOffsetHostVersion = 0x3304;
constexpr uint32_t kFpcOffsetSimulatorId = 0x3308;
constexpr uint32_t kFpcOffsetClientVersion = 0x330A;
constexpr uint32_t kFpcSendTimeoutMs = 2000;
constexpr int kFpcSendTries = 10;
constexpr uint32_t kFpcPauseMs = 100;
constexpr int kFpcHandshakeAttempts = 5;
extern const char* const kFpcMessageName;   // "FsasmLib:IPC"

// Module state (module-wide, one link per process).
extern plat::IpcWindow HostWindow;
extern uint32_t IpcMessageId;
extern uint16_t BlockAtom;
extern plat::IpcMapping MappingHandle;
extern uint8_t* BlockBase;      // not null exactly while the link is open
extern uint8_t* NextRecord;     // where the next record goes; BlockBase when the queue is empty
extern uint32_t HostVersion;
extern uint32_t SimulatorId;
extern uint32_t ClientVersion;  // 1004; its low 16 bits are sent at every open

// The block name for a process id: "FsasmLib:IPC:<id in upper-case hex>:1".
void FpcBlockName(uint32_t processId, char* out, uint32_t outSize);
