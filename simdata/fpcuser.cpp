// The simulator link client. The record logic (queueing, the fit tests, the terminator and the
// walk over the host's answer) works on the mapped 32,768-byte block; everything that reaches
// the host goes through the platform's transport.
#include "simdata/fpcuser.h"

#include <cstdio>
#include <cstring>

const char* const kFpcMessageName = "FsasmLib:IPC";

plat::IpcWindow HostWindow = nullptr;
uint32_t IpcMessageId = 0;
uint16_t BlockAtom = 0;
plat::IpcMapping MappingHandle = nullptr;
uint8_t* BlockBase = nullptr;
uint8_t* NextRecord = nullptr;
uint32_t HostVersion = 0;
uint32_t SimulatorId = 0;
uint32_t ClientVersion = 1004;

namespace {

// A read record's destination field is 4 bytes wide. Where addresses are 4 bytes wide (the
// 32-bit Windows build) it holds the caller's address, as hosts have always seen it; where they
// are wider it holds the read's place in the queue (1, 2, ...). It is 0 for a read without a
// destination. Either way the copies go to the destinations kept here, in queue order, never to
// an address that came back in the block.
// A plain array (no destructor), so that a close during static destruction finds it intact.
struct QueuedRead {
    void* destination;
    uint32_t size;
};
constexpr size_t kMaxQueuedReads = kFpcQueueLimit / kFpcReadHeader;
QueuedRead queuedReads[kMaxQueuedReads];
size_t queuedReadCount = 0;

void Put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t Get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint32_t DestinationField(const void* destination, size_t place) {
    if (destination == nullptr) return 0;
    if constexpr (sizeof(void*) == 4)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(destination));
    return static_cast<uint32_t>(place);
}

uint64_t QueuedBytes() { return static_cast<uint64_t>(NextRecord - BlockBase); }

bool Fail(uint32_t& resultCode, uint32_t code) {
    resultCode = code;
    return false;
}

// Copies the answered reads into their destinations, in queue order. The block comes back from
// another process, so nothing in it is trusted: the walk ends at the terminator, at a record of
// an unknown kind, or at a record that does not lie wholly inside the block; the copies made up
// to there stay. A read never delivers more bytes than it asked for.
void CopyAnsweredReads(const QueuedRead* reads, size_t readCount) {
    uint64_t at = 0;
    size_t readIndex = 0;
    while (at + 4 <= kFpcBlockSize) {
        const uint8_t* record = BlockBase + at;
        uint32_t kind = Get32(record);
        if (kind == kFpcKindRead) {
            if (at + kFpcReadHeader > kFpcBlockSize) return;
            uint64_t size = Get32(record + 8);
            if (at + kFpcReadHeader + size > kFpcBlockSize) return;
            uint32_t destinationField = Get32(record + 12);
            if (readIndex < readCount) {
                const QueuedRead& read = reads[readIndex];
                uint64_t count = size < read.size ? size : read.size;
                if (destinationField != 0 && read.destination != nullptr && count > 0)
                    std::memcpy(read.destination, record + kFpcReadHeader, count);
            }
            ++readIndex;
            at += kFpcReadHeader + size;
        } else if (kind == kFpcKindWrite) {
            if (at + kFpcWriteHeader > kFpcBlockSize) return;
            uint64_t size = Get32(record + 8);
            if (at + kFpcWriteHeader + size > kFpcBlockSize) return;
            at += kFpcWriteHeader + size;
        } else {
            return;  // the terminator, or a kind that cannot be stepped over
        }
    }
}

// The module closes its link at program end.
struct LinkFinaliser {
    ~LinkFinaliser() { IpcLinkClose(); }
} linkFinaliser;

}  // namespace

void FpcBlockName(uint32_t processId, char* out, uint32_t outSize) {
    std::snprintf(out, outSize, "%s:%X:%X", kFpcMessageName, static_cast<unsigned>(processId), 1u);
}

bool IpcLinkOpen(uint32_t requiredSimulator, uint32_t& resultCode) {
    if (BlockBase != nullptr) return Fail(resultCode, kFpcOpen);
    HostVersion = 0;
    SimulatorId = 0;
    plat::IpcTransport& ipc = plat::Ipc();

    bool foundAsFs98 = false;
    HostWindow = ipc.FindHostWindow("UIPCMAIN");
    if (HostWindow == nullptr) {
        HostWindow = ipc.FindHostWindow("FS98MAIN");
        foundAsFs98 = true;
    }
    if (HostWindow == nullptr) return Fail(resultCode, kFpcNoHost);

    IpcMessageId = ipc.RegisterMessage(kFpcMessageName);
    if (IpcMessageId == 0) return Fail(resultCode, kFpcRegisterFailed);

    char blockName[64];
    FpcBlockName(ipc.CurrentProcessId(), blockName, sizeof blockName);
    BlockAtom = ipc.AddGlobalAtom(blockName);
    if (BlockAtom == 0) {
        IpcLinkClose();
        return Fail(resultCode, kFpcAtomFailed);
    }
    bool alreadyExists = false;
    MappingHandle = ipc.CreateNamedMapping(blockName, kFpcBlockSize, alreadyExists);
    if (MappingHandle == nullptr || alreadyExists) {
        IpcLinkClose();
        return Fail(resultCode, kFpcMappingFailed);
    }
    BlockBase = ipc.MapWholeView(MappingHandle);
    if (BlockBase == nullptr) {
        IpcLinkClose();
        return Fail(resultCode, kFpcViewFailed);
    }
    NextRecord = BlockBase;
    queuedReadCount = 0;

    for (int attempt = 0; attempt < kFpcHandshakeAttempts && (HostVersion == 0 || SimulatorId == 0);
         ++attempt) {
        uint32_t code = kFpcOk;
        bool ok = IpcLinkRead(kFpcOffsetHostVersion, 4, &HostVersion, code) &&
                  IpcLinkRead(kFpcOffsetSimulatorId, 4, &SimulatorId, code) &&
                  (attempt > 0 || IpcLinkWrite(kFpcOffsetClientVersion, 2, &ClientVersion, code)) &&
                  IpcLinkProcess(code);
        if (!ok) {
            IpcLinkClose();
            return Fail(resultCode, code);
        }
        ipc.Sleep(kFpcPauseMs);
    }

    if (HostVersion < kFpcMinHostVersion || (SimulatorId >> 16) != kFpcIdentityMark) {
        IpcLinkClose();
        return Fail(resultCode, foundAsFs98 ? kFpcBadHostFs98 : kFpcBadHost);
    }
    SimulatorId &= 0xFFFF;
    if (requiredSimulator != 0 && requiredSimulator != SimulatorId) {
        IpcLinkClose();
        return Fail(resultCode, kFpcWrongSimulator);
    }
    resultCode = kFpcOk;
    return true;
}

bool IpcLinkRead(uint32_t offset, uint32_t size, void* destination, uint32_t& resultCode) {
    if (BlockBase == nullptr) return Fail(resultCode, kFpcNotOpen);
    if (QueuedBytes() + size + kFpcReadHeader + 4 > kFpcQueueLimit)
        return Fail(resultCode, kFpcTooLarge);
    queuedReads[queuedReadCount++] = QueuedRead{destination, size};
    Put32(NextRecord, kFpcKindRead);
    Put32(NextRecord + 4, offset);
    Put32(NextRecord + 8, size);
    Put32(NextRecord + 12, DestinationField(destination, queuedReadCount));
    NextRecord += kFpcReadHeader;
    if (size > 0) {
        std::memset(NextRecord, 0, size);
        NextRecord += size;
    }
    resultCode = kFpcOk;
    return true;
}

bool IpcLinkWrite(uint32_t offset, uint32_t size, const void* source, uint32_t& resultCode) {
    if (BlockBase == nullptr) return Fail(resultCode, kFpcNotOpen);
    if (QueuedBytes() + size + kFpcWriteHeader + 4 > kFpcQueueLimit)
        return Fail(resultCode, kFpcTooLarge);
    Put32(NextRecord, kFpcKindWrite);
    Put32(NextRecord + 4, offset);
    Put32(NextRecord + 8, size);
    NextRecord += kFpcWriteHeader;
    if (size > 0) {
        if (source) std::memcpy(NextRecord, source, size);
        else std::memset(NextRecord, 0, size);
        NextRecord += size;
    }
    resultCode = kFpcOk;
    return true;
}

bool IpcLinkProcess(uint32_t& resultCode) {
    if (BlockBase == nullptr) return Fail(resultCode, kFpcNotOpen);
    if (NextRecord == BlockBase) return Fail(resultCode, kFpcEmptyQueue);
    Put32(NextRecord, kFpcKindEnd);
    NextRecord = BlockBase;
    size_t readCount = queuedReadCount;  // the queue is empty from here on, whatever happens
    queuedReadCount = 0;

    plat::IpcTransport& ipc = plat::Ipc();
    bool answered = false;
    uintptr_t answer = 0;
    for (int attempt = 0; attempt < kFpcSendTries && !answered; ++attempt) {
        answered = ipc.SendMessageWithTimeout(HostWindow, IpcMessageId, BlockAtom, 0,
                                              kFpcSendTimeoutMs, answer);
        if (!answered) ipc.Sleep(kFpcPauseMs);
    }
    if (!answered) return Fail(resultCode, ipc.LastError() == 0 ? kFpcTimeout : kFpcSendFailed);
    if (answer != 1) return Fail(resultCode, kFpcBadAnswer);
    CopyAnsweredReads(queuedReads, readCount);
    resultCode = kFpcOk;
    return true;
}

void IpcLinkClose() {
    plat::IpcTransport* ipc = nullptr;
    HostWindow = nullptr;
    IpcMessageId = 0;
    NextRecord = nullptr;
    queuedReadCount = 0;
    if (BlockAtom != 0) {
        ipc = &plat::Ipc();
        ipc->DeleteGlobalAtom(BlockAtom);
        BlockAtom = 0;
    }
    if (BlockBase != nullptr) {
        if (!ipc) ipc = &plat::Ipc();
        ipc->UnmapView(BlockBase);
        BlockBase = nullptr;
    }
    if (MappingHandle != nullptr) {
        if (!ipc) ipc = &plat::Ipc();
        ipc->CloseMapping(MappingHandle);
        MappingHandle = nullptr;
    }
}
