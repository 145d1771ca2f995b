// libFuzzer target for the simulator link's walk over the answered block. The client queues
// reads (into buffers of exactly their size, so that the sanitizer sees any byte beyond them)
// and writes; the host performs them and then overwrites the block with arbitrary bytes before
// it answers. The exchange still succeeds; every destination holds either what it held or, from
// its start, bytes that stand in the answered block, and a refused read's destination is left
// alone. A following exchange with an honest host reads its values exactly.
//
// Input: a count byte, two bytes per record (size, and the kind and null-destination bits), then
// the bytes that the host leaves at the start of the block.
//
// What it covers: the queueing limits and the walk over the first 4 KB of the answered block
// (the inputs are at most that long), with a host that always answers. What it cannot reach
// is in the unit tables of tests/unit/ipc_link_test.cpp: record headers that run past the end
// of the 32 KB block (HostileBlockEndsTheWalkSafely), and every failure of the host and of the
// platform (FailedPlatformStepsOfTheOpen, FailedHandshakeExchangePassesItsCodeOn,
// FailedExchangesLeaveDestinationsAndEmptyTheQueue, HostThatLeavesTheHandshakeEmptyGetsFiveAttempts).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fakes/fake_ipc_host.h"
#include "simdata/fpcuser.h"

namespace {

[[noreturn]] void Fail(const char* what, uint32_t detail = 0) {
    std::fprintf(stderr, "link_fuzz: %s (%u)\n", what, static_cast<unsigned>(detail));
    std::abort();
}

constexpr uint8_t kUntouched = 0xA5;

struct Destination {
    std::unique_ptr<uint8_t[]> bytes;  // exactly `size` bytes
    uint32_t size = 0;
    bool queued = false;
};

// The bytes of the host's offset space that the honest exchange reads: a pattern that tells
// offsets apart.
uint8_t PatternAt(uint32_t offset) { return static_cast<uint8_t>(offset * 7 + (offset >> 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t count = 1 + data[0] % 8;
    if (size < 1 + 2 * count) return 0;
    const uint8_t* answer = data + 1 + 2 * count;
    const size_t answerSize = std::min<size_t>(size - 1 - 2 * count, kFpcBlockSize);

    FakeIpcHost host;
    constexpr uint32_t kPatternAt = 0xF000;  // above every record's offsets
    for (uint32_t i = 0; i < 64; ++i) host.offsets[kPatternAt + i] = PatternAt(kPatternAt + i);
    plat::SetIpcTransport(&host);
    uint32_t code = kFpcOk;
    if (!IpcLinkOpen(0, code)) Fail("the link does not open", code);

    std::vector<Destination> reads;
    std::vector<std::unique_ptr<uint8_t[]>> sources;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t low = data[1 + 2 * i], high = data[2 + 2 * i];
        // Up to 8,191 bytes a record, so that some queues pass the limit.
        const uint32_t recordSize = (static_cast<uint32_t>(high & 0x1F) << 8) | low;
        // Records lie between the handshake values and the honest exchange's bytes at 0xF000.
        const uint32_t offset = 0x4000 + static_cast<uint32_t>(i) * 0x1400;
        if (high & 0x80) {
            sources.emplace_back(new uint8_t[recordSize]);
            std::memset(sources.back().get(), 0x5A, recordSize);
            const bool queued = IpcLinkWrite(offset, recordSize, sources.back().get(), code);
            if (!queued && code != kFpcTooLarge) Fail("a write was refused with", code);
            continue;
        }
        Destination read;
        read.size = recordSize;
        read.bytes.reset(new uint8_t[recordSize]);
        std::memset(read.bytes.get(), kUntouched, recordSize);
        // Some reads have no destination: the host fills them, nothing is copied.
        read.queued = IpcLinkRead(offset, recordSize, (high & 0x40) ? nullptr : read.bytes.get(), code);
        if (!read.queued && code != kFpcTooLarge) Fail("a read was refused with", code);
        reads.push_back(std::move(read));
    }

    host.afterPerform = [&](uint8_t* block) { std::memcpy(block, answer, answerSize); };
    if (!IpcLinkProcess(code)) {
        // Nothing queued (every record refused) is the only way the exchange may fail.
        if (code != kFpcEmptyQueue) Fail("the exchange failed with", code);
    }
    const uint8_t* block = host.block();
    for (const Destination& read : reads) {
        size_t end = read.size;
        while (end > 0 && read.bytes[end - 1] == kUntouched) --end;
        if (end == 0) continue;
        if (!read.queued) Fail("a refused read's destination changed", read.size);
        const uint8_t* found = static_cast<const uint8_t*>(
            memmem(block, kFpcBlockSize, read.bytes.get(), end));
        if (found == nullptr) Fail("a destination holds bytes that the block does not", read.size);
    }

    // An honest exchange afterwards: the walk left the link as it should be.
    host.afterPerform = nullptr;
    uint32_t version = 0;
    uint8_t pattern[64];
    std::memset(pattern, 0, sizeof pattern);
    if (!IpcLinkRead(kFpcOffsetHostVersion, 4, &version, code) ||
        !IpcLinkRead(kPatternAt, sizeof pattern, pattern, code) || !IpcLinkProcess(code))
        Fail("the next exchange failed with", code);
    if (version != kFpcMinHostVersion) Fail("the next exchange read a wrong version", version);
    for (uint32_t i = 0; i < sizeof pattern; ++i)
        if (pattern[i] != PatternAt(kPatternAt + i)) Fail("the next exchange read a wrong byte", i);

    IpcLinkClose();
    plat::SetIpcTransport(nullptr);
    return 0;
}
