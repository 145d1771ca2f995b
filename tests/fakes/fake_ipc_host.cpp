/*
 * Stands in for the simulator host, so that the link client runs its whole exchange inside one
 * process. The client's records arrive in a private block; a valid message makes the fake walk
 * them, filling reads from a 64 KB offset table and storing writes into it. Switches make single
 * steps of the open or the send fail, while counters and saved names record what the client did
 * and released.
 */
#include "fakes/fake_ipc_host.h"

#include <cstring>

namespace {
constexpr uint32_t kBlock = 0x8000;
constexpr uint16_t kAtom = 0xC123;
constexpr uint32_t kMessage = 0xC0DE;

// Copies bytes because records can start unaligned: a 2-byte write takes 14 bytes.
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

FakeIpcHost::FakeIpcHost() : offsets(0x10000, 0), block_(new uint8_t[kBlock]) {
    // The client must write its own terminator and clear its read areas, since no zeroes are left
    // here to hide an omission.
    std::memset(block_, 0xEE, kBlock);  // a fresh mapping is zeroed; garbage shows what the client left
    // These two values pass the client's handshake: exactly the lowest accepted version, and the
    // 0xFADE mark above simulator 1.
    Put32(0x3304, 0x19980005);
    Put32(0x3308, 0xFADE0001);
}

FakeIpcHost::~FakeIpcHost() { delete[] block_; }

void FakeIpcHost::Put(uint32_t offset, const void* data, uint32_t size) {
    std::memcpy(offsets.data() + offset, data, size);
}

uint32_t FakeIpcHost::Get16(uint32_t offset) const {
    return offsets[offset] | static_cast<uint32_t>(offsets[offset + 1]) << 8;
}

plat::IpcWindow FakeIpcHost::FindHostWindow(const char* className) {
    if (!windowClasses.count(className)) return nullptr;
    return std::string(className) == "UIPCMAIN" ? reinterpret_cast<void*>(0x100)
                                                : reinterpret_cast<void*>(0x200);
}

uint32_t FakeIpcHost::RegisterMessage(const char* name) {
    return registerFails || std::string(name) != "FsasmLib:IPC" ? 0 : kMessage;
}

uint16_t FakeIpcHost::AddGlobalAtom(const char* name) {
    atomNames.emplace_back(name);
    return atomFails ? 0 : kAtom;
}

void FakeIpcHost::DeleteGlobalAtom(uint16_t atom) {
    if (atom == kAtom) ++atomsDeleted;
}

plat::IpcMapping FakeIpcHost::CreateNamedMapping(const char* name, uint32_t size, bool& alreadyExists) {
    mappingNames.emplace_back(name);
    // A taken name still yields a handle, which the client has to close.
    alreadyExists = mappingTaken;
    if (mappingFails || size != kBlock) return nullptr;
    return &handleTag_;
}

uint8_t* FakeIpcHost::MapWholeView(plat::IpcMapping mapping) {
    if (viewFails || mapping != &handleTag_) return nullptr;
    return block_;
}

void FakeIpcHost::UnmapView(uint8_t* view) {
    if (view == block_) ++viewsUnmapped;
}

void FakeIpcHost::CloseMapping(plat::IpcMapping mapping) {
    if (mapping == &handleTag_) ++mappingsClosed;
}

bool FakeIpcHost::SendMessageWithTimeout(plat::IpcWindow window, uint32_t message, uintptr_t wParam,
                                         intptr_t lParam, uint32_t timeoutMs, uintptr_t& result) {
    ++messagesSent;
    if (window == nullptr || message != kMessage || wParam != kAtom || lParam != 0 ||
        timeoutMs != 2000) {
        // A non-zero error makes the client report 12 after its ten tries; the zero of Timeout
        // gives 11.
        lastError_ = plat::kErrorInvalidWindowHandle;
        return false;
    }
    switch (answer) {
    case Answer::Timeout: lastError_ = 0; return false;
    case Answer::Gone: lastError_ = plat::kErrorInvalidWindowHandle; return false;
    case Answer::Value: result = answerValue; return true;
    case Answer::Perform: break;
    }
    Perform();
    result = 1;
    return true;
}

void FakeIpcHost::Perform() {
    ++exchanges;
    // Saved before any read is filled in, so it shows the request as sent.
    lastBlock.assign(block_, block_ + kBlock);
    uint32_t at = 0;
    // Records run in queue order: the handshake reads 0x3308 before its write at 0x330A replaces
    // the mark.
    while (at + 4 <= kBlock) {
        uint32_t kind = Load32(block_ + at);
        if (kind == 1) {
            uint32_t offset = Load32(block_ + at + 4), size = Load32(block_ + at + 8);
            for (uint32_t i = 0; i < size; ++i) block_[at + 16 + i] = offsets[(offset + i) & 0xFFFF];
            at += 16 + size;
        } else if (kind == 2) {
            uint32_t offset = Load32(block_ + at + 4), size = Load32(block_ + at + 8);
            Write w{offset, std::vector<uint8_t>(block_ + at + 12, block_ + at + 12 + size)};
            for (uint32_t i = 0; i < size; ++i) offsets[(offset + i) & 0xFFFF] = w.bytes[i];
            writes.push_back(std::move(w));
            at += 12 + size;
        } else {
            break;
        }
    }
    if (afterPerform) afterPerform(block_);
}
