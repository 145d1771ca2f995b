// The simulator link client against an in-process host behind a fake transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes/fake_ipc_host.h"
#include "simdata/fpcuser.h"

namespace {

// The link keeps its state in globals such as BlockBase, NextRecord and HostWindow, so a link left
// open by one test would carry over into the next. Each test therefore gets a new fake host, and
// the link is closed behind it.
class IpcLinkTest : public ::testing::Test {
protected:
    // Installs the fake but leaves the link closed, so that a test of the open itself can prepare
    // the host first.
    void SetUp() override { plat::SetIpcTransport(&host); }
    void TearDown() override {
        // The close comes before the transport is taken away, because it releases the atom,
        // mapping and view through the fake host, which is still alive here as a member of the
        // fixture.
        IpcLinkClose();
        plat::SetIpcTransport(nullptr);
    }

    // Opens with no particular simulator asked for, then zeroes the counters and the write log so
    // that a test counts its own traffic and not the handshake's. The recorded atom and mapping
    // names are kept. A failed assert leaves this helper only, not the calling test.
    void Open() {
        uint32_t code = 99;
        ASSERT_TRUE(IpcLinkOpen(0, code));
        ASSERT_EQ(code, kFpcOk);
        host.exchanges = host.messagesSent = 0;
        host.sleptMs = 0;
        host.writes.clear();
    }

    // Nothing of a failed open is left behind.
    void ExpectClosedAndReleased() {
        EXPECT_EQ(BlockBase, nullptr);
        EXPECT_EQ(NextRecord, nullptr);
        EXPECT_EQ(MappingHandle, nullptr);
        EXPECT_EQ(BlockAtom, 0);
        EXPECT_EQ(HostWindow, nullptr);
    }

    FakeIpcHost host;
};

// The id is printed without a prefix or leading zeros, so 0x1F gives "1F". The open must then use
// one and the same name for the atom and for the mapping.
TEST_F(IpcLinkTest, BlockNameIsUpperCaseHexOfTheProcessId) {
    char name[64];
    FpcBlockName(0xABC, name, sizeof name);
    EXPECT_STREQ(name, "FsasmLib:IPC:ABC:1");
    FpcBlockName(0x1F, name, sizeof name);
    EXPECT_STREQ(name, "FsasmLib:IPC:1F:1");

    Open();
    ASSERT_EQ(host.atomNames.size(), 1u);
    EXPECT_EQ(host.atomNames[0], "FsasmLib:IPC:ABC:1");
    ASSERT_EQ(host.mappingNames.size(), 1u);
    EXPECT_EQ(host.mappingNames[0], "FsasmLib:IPC:ABC:1");
}

TEST_F(IpcLinkTest, OpenHandshakesAndWritesTheClientVersionOnce) {
    // The upper half is the 0xFADE mark, the lower half the simulator id 7. The client version
    // goes to 0x330A, which is 0x3308 + 2 and so overlaps the mark: an identity read placed after
    // that write would find 1004 where 0xFADE is expected.
    host.Put32(0x3308, 0xFADE0007);
    uint32_t code = 99;
    ASSERT_TRUE(IpcLinkOpen(0, code));
    EXPECT_EQ(code, kFpcOk);
    EXPECT_EQ(host.exchanges, 1);
    // An attempt costs one pause of 100 ms, even when the first one succeeds.
    EXPECT_EQ(host.sleptMs, 100u);
    EXPECT_EQ(HostVersion, 0x19980005u);
    EXPECT_EQ(SimulatorId, 7u);
    EXPECT_EQ(host.Get16(0x330A), 1004u);
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0].offset, 0x330Au);
    EXPECT_EQ(host.writes[0].bytes.size(), 2u);
    EXPECT_NE(BlockBase, nullptr);
    EXPECT_EQ(NextRecord, BlockBase);
}

// The queued read puts NextRecord 18 bytes past BlockBase (a 16-byte header and 2 bytes of data),
// so a second open that reset the queue or mapped another block would show. The refusal has to
// come before any message is sent.
TEST_F(IpcLinkTest, OpenWhileOpenChangesNothing) {
    Open();
    uint16_t value = 0;
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkRead(0x0330, 2, &value, code));
    uint8_t* base = BlockBase;
    uint8_t* next = NextRecord;
    uint32_t version = HostVersion, simulator = SimulatorId;
    EXPECT_FALSE(IpcLinkOpen(0, code));
    EXPECT_EQ(code, kFpcOpen);
    EXPECT_EQ(BlockBase, base);
    EXPECT_EQ(NextRecord, next);
    EXPECT_EQ(HostVersion, version);
    EXPECT_EQ(SimulatorId, simulator);
    EXPECT_EQ(host.messagesSent, 0);
}

// The open goes through window, registration, atom, mapping and view in that order, and each row
// breaks one step. What the earlier steps made must be released once, and nothing else. With the
// name taken, a mapping handle still comes back, so it has to be closed although the open fails.
TEST_F(IpcLinkTest, FailedPlatformStepsOfTheOpen) {
    struct Case {
        const char* name;
        void (*setUp)(FakeIpcHost&);
        uint32_t code;
        bool atomMade;
        bool mappingMade;
        // False in each row: the view is the last of these steps, so when one of them fails there
        // is no view to unmap.
        bool viewMade;
    } cases[] = {
        {"no host window", [](FakeIpcHost& h) { h.windowClasses.clear(); }, kFpcNoHost, false, false, false},
        {"register fails", [](FakeIpcHost& h) { h.registerFails = true; }, kFpcRegisterFailed, false, false, false},
        {"atom fails", [](FakeIpcHost& h) { h.atomFails = true; }, kFpcAtomFailed, false, false, false},
        {"mapping fails", [](FakeIpcHost& h) { h.mappingFails = true; }, kFpcMappingFailed, true, false, false},
        {"name taken", [](FakeIpcHost& h) { h.mappingTaken = true; }, kFpcMappingFailed, true, true, false},
        {"view fails", [](FakeIpcHost& h) { h.viewFails = true; }, kFpcViewFailed, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIpcHost fresh;
        // The transport points at a host that lives for one pass of the loop, so the fixture's
        // host is put back before the pass ends.
        plat::SetIpcTransport(&fresh);
        c.setUp(fresh);
        uint32_t code = 99;
        EXPECT_FALSE(IpcLinkOpen(0, code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(fresh.messagesSent, 0);
        EXPECT_EQ(fresh.atomsDeleted, c.atomMade ? 1 : 0);
        EXPECT_EQ(fresh.mappingsClosed, c.mappingMade ? 1 : 0);
        EXPECT_EQ(fresh.viewsUnmapped, c.viewMade ? 1 : 0);
        EXPECT_EQ(BlockBase, nullptr);
        EXPECT_EQ(BlockAtom, 0);
        EXPECT_EQ(MappingHandle, nullptr);
        // After a failed registration the window found stays until the next open or close.
        EXPECT_EQ(HostWindow != nullptr, c.code == kFpcRegisterFailed);
        // Runs while the transport is still this pass's host, and clears the window that a failed
        // registration leaves behind, so the next row starts from a closed link.
        IpcLinkClose();
        plat::SetIpcTransport(&host);
    }
}

// A host passes with a version of at least 0x19980005, 0xFADE in the upper half of the identity
// and, if one was asked for, the right simulator in the lower half. The two rows without the mark
// use version 0x20000000, so the version cannot be what fails them. Which bad-host code comes back
// depends on the window class found, with UIPCMAIN taking precedence.
TEST_F(IpcLinkTest, HandshakeChecksVersionIdentityAndSimulator) {
    struct Case {
        const char* name;
        std::set<std::string> classes;
        uint32_t version;
        uint32_t identity;
        // 0 accepts any simulator; any other value must equal the lower half of the identity, so 8
        // against 0xFADE0007 fails and 7 passes.
        uint32_t required;
        uint32_t code;
    } cases[] = {
        {"old version via UIPCMAIN", {"UIPCMAIN"}, 0x19980004, 0xFADE0001, 0, kFpcBadHost},
        {"old version via FS98MAIN", {"FS98MAIN"}, 0x19980004, 0xFADE0001, 0, kFpcBadHostFs98},
        {"both windows: UIPCMAIN wins", {"UIPCMAIN", "FS98MAIN"}, 0x19980004, 0xFADE0001, 0, kFpcBadHost},
        {"lowest good version", {"FS98MAIN"}, 0x19980005, 0xFADE0001, 0, kFpcOk},
        {"no 0xFADE mark", {"UIPCMAIN"}, 0x20000000, 0xFADF0007, 0, kFpcBadHost},
        {"no 0xFADE mark via FS98MAIN", {"FS98MAIN"}, 0x20000000, 0x00000007, 0, kFpcBadHostFs98},
        {"wrong simulator", {"UIPCMAIN"}, 0x19980005, 0xFADE0007, 8, kFpcWrongSimulator},
        {"the simulator asked for", {"UIPCMAIN"}, 0x19980005, 0xFADE0007, 7, kFpcOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIpcHost fresh;
        plat::SetIpcTransport(&fresh);
        fresh.windowClasses = c.classes;
        fresh.Put32(0x3304, c.version);
        fresh.Put32(0x3308, c.identity);
        uint32_t code = 99;
        EXPECT_EQ(IpcLinkOpen(c.required, code), c.code == kFpcOk);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(BlockBase != nullptr, c.code == kFpcOk);
        if (c.code == kFpcOk) { EXPECT_EQ(SimulatorId, c.identity & 0xFFFF); }
        // The handshake needs the whole link in place, so unlike a failed platform step its
        // failure has an atom, a view and a mapping to release, once each.
        if (c.code != kFpcOk) {
            EXPECT_EQ(fresh.atomsDeleted, 1);
            EXPECT_EQ(fresh.viewsUnmapped, 1);
            EXPECT_EQ(fresh.mappingsClosed, 1);
        }
        IpcLinkClose();
        plat::SetIpcTransport(&host);
    }
}

TEST_F(IpcLinkTest, HostThatLeavesTheHandshakeEmptyGetsFiveAttempts) {
    for (const char* windowClass : {"UIPCMAIN", "FS98MAIN"}) {
        SCOPED_TRACE(windowClass);
        FakeIpcHost fresh;
        plat::SetIpcTransport(&fresh);
        fresh.windowClasses = {windowClass};
        // Zeros stand for a host that answers but fills nothing in. That is tried again, and only
        // after the last attempt does it become a bad-host code.
        fresh.Put32(0x3304, 0);
        fresh.Put32(0x3308, 0);
        uint32_t code = 99;
        EXPECT_FALSE(IpcLinkOpen(0, code));
        EXPECT_EQ(code, std::string(windowClass) == "UIPCMAIN" ? kFpcBadHost : kFpcBadHostFs98);
        EXPECT_EQ(fresh.exchanges, 5);
        // Five attempts at 100 ms each give the 500; the bound is a minimum, so a longer wait
        // would pass too.
        EXPECT_GE(fresh.sleptMs, 500u);
        ASSERT_EQ(fresh.writes.size(), 1u);  // the client version in the first attempt only
        EXPECT_EQ(fresh.writes[0].offset, 0x330Au);
        EXPECT_EQ(fresh.Get16(0x330A), 1004u);
        EXPECT_EQ(BlockBase, nullptr);
        plat::SetIpcTransport(&host);
    }
}

// When the exchange itself fails, the caller must get the reason for that and not a bad-host code,
// since nothing was learned about the host. The mapping made before the handshake is still
// released.
TEST_F(IpcLinkTest, FailedHandshakeExchangePassesItsCodeOn) {
    struct Case {
        FakeIpcHost::Answer answer;
        uintptr_t value;
        uint32_t code;
    } cases[] = {
        {FakeIpcHost::Answer::Timeout, 0, kFpcTimeout},
        {FakeIpcHost::Answer::Gone, 0, kFpcSendFailed},
        {FakeIpcHost::Answer::Value, 0, kFpcBadAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FakeIpcHost fresh;
        plat::SetIpcTransport(&fresh);
        fresh.answer = c.answer;
        fresh.answerValue = c.value;
        uint32_t code = 99;
        EXPECT_FALSE(IpcLinkOpen(0, code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(BlockBase, nullptr);
        EXPECT_EQ(fresh.mappingsClosed, 1);
        plat::SetIpcTransport(&host);
    }
}

// The code is reset between the calls so that each one has to set kFpcNotOpen itself. The
// destination keeps 0x55 and the host sees no message, so the check for an open link comes before
// any other work.
TEST_F(IpcLinkTest, ClosedLinkRefusesEverything) {
    uint32_t value = 0x55;
    uint32_t code = 0;
    EXPECT_FALSE(IpcLinkRead(0x3324, 4, &value, code));
    EXPECT_EQ(code, kFpcNotOpen);
    code = 0;
    EXPECT_FALSE(IpcLinkWrite(0x330A, 2, &value, code));
    EXPECT_EQ(code, kFpcNotOpen);
    code = 0;
    EXPECT_FALSE(IpcLinkProcess(code));
    EXPECT_EQ(code, kFpcNotOpen);
    EXPECT_EQ(host.messagesSent, 0);
    EXPECT_EQ(value, 0x55u);
    IpcLinkClose();  // on a closed link: harmless
    ExpectClosedAndReleased();
    EXPECT_EQ(host.mappingsClosed, 0);
}

// An empty queue is reported as a failure with its own code, so callers that may have queued
// nothing must tell kFpcEmptyQueue from a real error.
TEST_F(IpcLinkTest, ProcessWithEmptyQueueSendsNothing) {
    Open();
    uint32_t code = 0;
    EXPECT_FALSE(IpcLinkProcess(code));
    EXPECT_EQ(code, kFpcEmptyQueue);
    EXPECT_EQ(host.messagesSent, 0);
}

// A read only queues a record; the value arrives when IpcLinkProcess sends the block and copies
// the data areas out. The first record takes 16 + 4 = 20 bytes and the second 16 + 2 = 18, which
// puts the terminator at byte 38.
TEST_F(IpcLinkTest, TwoReadsDeliverInOneExchange) {
    Open();
    host.Put32(0x3324, static_cast<uint32_t>(-250));
    host.Put32(0x0330, 16208);
    int32_t altitude = 0;
    uint16_t pressure = 0;
    uint32_t code = 99;
    ASSERT_TRUE(IpcLinkRead(0x3324, 4, &altitude, code));
    EXPECT_EQ(code, kFpcOk);
    ASSERT_TRUE(IpcLinkRead(0x0330, 2, &pressure, code));
    ASSERT_TRUE(IpcLinkProcess(code));
    EXPECT_EQ(code, kFpcOk);
    EXPECT_EQ(host.messagesSent, 1);
    EXPECT_EQ(altitude, -250);
    EXPECT_EQ(pressure, 16208);
    EXPECT_EQ(NextRecord, BlockBase);
    // The block as sent: two read records with zeroed data areas and the terminator.
    const uint8_t* b = host.lastBlock.data();
    uint32_t words[4];
    // The destination field: the caller's address where addresses are 4 bytes wide, else the
    // read's place in the queue.
    const bool narrow = sizeof(void*) == 4;
    // Records are packed without padding, so a header can start at an odd address or one not
    // divisible by 4; memcpy reads it without an aligned pointer.
    std::memcpy(words, b, 16);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0x3324u);
    EXPECT_EQ(words[2], 4u);
    auto field = [](const void* address) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    };
    // Places in the queue count from 1, so the first read carries 1 and the second 2. A 64-bit
    // address would not fit the 4-byte field.
    EXPECT_EQ(words[3], narrow ? field(&altitude) : 1u);
    std::memcpy(words, b + 20, 16);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0x0330u);
    EXPECT_EQ(words[2], 2u);
    EXPECT_EQ(words[3], narrow ? field(&pressure) : 2u);
    std::memcpy(words, b + 38, 4);
    EXPECT_EQ(words[0], 0u);
}

// A wrong answer ends the exchange after one message, while a time-out or a failed send is tried
// ten times with 100 ms after each, 1000 ms in all. Either way the queue is dropped, so a failed
// read has to be queued again by the caller.
TEST_F(IpcLinkTest, FailedExchangesLeaveDestinationsAndEmptyTheQueue) {
    struct Case {
        FakeIpcHost::Answer answer;
        uintptr_t value;
        uint32_t code;
        int sends;
    } cases[] = {
        {FakeIpcHost::Answer::Value, 0, kFpcBadAnswer, 1},
        {FakeIpcHost::Answer::Value, 2, kFpcBadAnswer, 1},
        {FakeIpcHost::Answer::Timeout, 0, kFpcTimeout, 10},
        {FakeIpcHost::Answer::Gone, 0, kFpcSendFailed, 10},
    };
    Open();
    host.Put32(0x3324, 1234);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        host.answer = c.answer;
        host.answerValue = c.value;
        host.messagesSent = 0;
        host.sleptMs = 0;
        // Lives for one pass only. A read kept in the queue after a failure would deliver into a
        // variable that no longer exists at the next exchange.
        int32_t altitude = 77;
        uint32_t code = 0;
        ASSERT_TRUE(IpcLinkRead(0x3324, 4, &altitude, code));
        EXPECT_FALSE(IpcLinkProcess(code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(altitude, 77);
        EXPECT_EQ(host.messagesSent, c.sends);
        if (c.sends == 10) { EXPECT_EQ(host.sleptMs, 1000u); }  // a pause after every failure
        EXPECT_EQ(NextRecord, BlockBase);
        EXPECT_NE(BlockBase, nullptr);  // the link stays open
    }
    // The next exchange works again once the host answers.
    host.answer = FakeIpcHost::Answer::Perform;
    int32_t altitude = 0;
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkRead(0x3324, 4, &altitude, code));
    ASSERT_TRUE(IpcLinkProcess(code));
    EXPECT_EQ(altitude, 1234);
}

// A read of no bytes is still a record with a 16-byte header, and a null destination is accepted
// even with a size. Both must be stepped over correctly for the walk to reach the records behind
// them.
TEST_F(IpcLinkTest, ReadsWithoutBytesOrWithoutDestination) {
    Open();
    host.Put32(0x3324, 0x11223344);
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkRead(0x3324, 0, nullptr, code));
    EXPECT_EQ(NextRecord - BlockBase, 16);
    ASSERT_TRUE(IpcLinkRead(0x3324, 4, nullptr, code));
    EXPECT_EQ(NextRecord - BlockBase, 16 + 20);
    uint32_t value = 0;
    ASSERT_TRUE(IpcLinkRead(0x3324, 0, &value, code));
    ASSERT_TRUE(IpcLinkProcess(code));
    EXPECT_EQ(value, 0u);
    // The host filled the data area of the read without destination; nothing else was copied.
    uint32_t filled;
    // The second record starts at 16, so its data lies at 16 + 16 = 32. The bytes can still be
    // read after the exchange because emptying the queue moves NextRecord back without clearing
    // them.
    std::memcpy(&filled, BlockBase + 32, 4);
    EXPECT_EQ(filled, 0x11223344u);
}

// Header, data and the 4-byte terminator must fit in 32,512 bytes: 16 + 32,492 + 4 for a read, 12
// + 32,496 + 4 for a write. The huge sizes catch a sum that wraps in 32 bits: 12 + 0xFFFFFFF0 + 4
// comes to 0 and would seem to fit.
TEST_F(IpcLinkTest, SizeLimitsOnEmptyQueue) {
    Open();
    static uint8_t buffer[32768];
    struct Case {
        bool write;
        uint32_t size;
        bool fits;
    } cases[] = {
        {false, 32492, true}, {false, 32493, false}, {false, 0xFFFFFFFF, false},
        {true, 32496, true},  {true, 32497, false},  {true, 0xFFFFFFF0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.write ? "write " : "read ") << c.size);
        uint32_t code = 99;
        bool ok = c.write ? IpcLinkWrite(0x100, c.size, buffer, code)
                          : IpcLinkRead(0x100, c.size, buffer, code);
        EXPECT_EQ(ok, c.fits);
        EXPECT_EQ(code, c.fits ? kFpcOk : kFpcTooLarge);
        if (!c.fits) { EXPECT_EQ(NextRecord, BlockBase); }  // a refused record is not queued
        // Empties the queue for the next row. After a refused record there is nothing to send, so
        // the call fails with kFpcEmptyQueue, and the || makes sure the code is looked at only
        // after the call has set it.
        ASSERT_TRUE(IpcLinkProcess(code) || code == kFpcEmptyQueue);
    }
}

TEST_F(IpcLinkTest, RefusedRecordKeepsTheQueue) {
    Open();
    uint32_t code = 0;
    int32_t altitude = 0;
    ASSERT_TRUE(IpcLinkRead(0x3324, 4, &altitude, code));
    static uint8_t buffer[32768];
    EXPECT_FALSE(IpcLinkRead(0x100, 32492, buffer, code));  // 20 bytes queued already
    EXPECT_EQ(code, kFpcTooLarge);
    // The largest read that fits behind the first: 20 + 16 + 32,472 + 4 = 32,512. The same read
    // with 32,492 bytes was refused above, and that refusal must leave the 20 queued bytes as they
    // were.
    EXPECT_TRUE(IpcLinkRead(0x100, 32472, buffer, code));
    EXPECT_EQ(NextRecord - BlockBase, 20 + 16 + 32472);
}

TEST_F(IpcLinkTest, BlockFullOfEmptyReadsStillExchanges) {
    Open();
    uint32_t code = 0;
    uint8_t sink[4] = {};
    int accepted = 0;
    while (IpcLinkRead(0x3324, 0, sink, code)) ++accepted;
    EXPECT_EQ(code, kFpcTooLarge);
    // The last read is accepted at 2030 * 16 = 32,480 bytes queued, as 32,480 + 20 = 32,500. The
    // next would need 32,496 + 20 = 32,516. The 4 bytes kept back in this check are what lets the
    // exchange still add its terminator.
    EXPECT_EQ(accepted, 2031);  // 16-byte headers while queued + 20 <= 32,512
    EXPECT_TRUE(IpcLinkProcess(code));
    EXPECT_EQ(NextRecord, BlockBase);
}

// A write record has no destination field, so its header is 12 bytes against 16 for a read. A walk
// that stepped over both kinds alike would look for the read in the wrong place.
TEST_F(IpcLinkTest, WriteBeforeReadPlacesTheReadsData) {
    Open();
    host.Put32(0x3324, 4321);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    int32_t altitude = 0;
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkWrite(0x2000, 5, bytes, code));
    ASSERT_TRUE(IpcLinkRead(0x3324, 4, &altitude, code));
    ASSERT_TRUE(IpcLinkProcess(code));
    int32_t inBlock;
    // The write ends at 12 + 5 = 17, the read's header at 33, and its data follows there,
    // unaligned.
    std::memcpy(&inBlock, BlockBase + 12 + 5 + 16, 4);
    EXPECT_EQ(inBlock, 4321);
    EXPECT_EQ(altitude, 4321);
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0].bytes, std::vector<uint8_t>(bytes, bytes + 5));
}

// A host that leaves the block in a state no honest host would: the walk stops at the first
// record it cannot trust, keeps the copies made before it, and writes no destination past the
// size its read asked for.
TEST_F(IpcLinkTest, HostileBlockEndsTheWalkSafely) {
    auto set32 = [](uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); };
    struct Case {
        const char* name;
        // A std::function and not a plain function pointer, because the rows' lambdas capture
        // set32.
        std::function<void(uint8_t*)> spoil;
        bool firstCopied;
        bool secondCopied;
    } cases[] = {
        {"first size past the end", [&](uint8_t* b) { set32(b + 8, 0x7FFFFFF0); }, false, false},
        {"first size wraps 32 bits", [&](uint8_t* b) { set32(b + 8, 0xFFFFFFF8); }, false, false},
        {"second size past the end", [&](uint8_t* b) { set32(b + 20 + 8, 32768); }, true, false},
        {"unknown kind second", [&](uint8_t* b) { set32(b + 20, 7); }, true, false},
        {"terminator replaced by a huge write", [&](uint8_t* b) { set32(b + 40, 2); set32(b + 48, 0x10000); }, true, true},
        {"terminator replaced by reads to the end",
         [&](uint8_t* b) {
             // Fills the block from byte 40 with reads of size 0 that all name the first read as
             // destination. The last one ends at 32,760, too near the end for another header, so
             // the walk has to be bounded by the block and not by a terminator.
             for (uint32_t at = 40; at + 16 <= 32768; at += 16) {
                 set32(b + at, 1);
                 set32(b + at + 8, 0);
                 set32(b + at + 12, 1);
             }
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIpcHost fresh;
        plat::SetIpcTransport(&fresh);
        uint32_t code = 0;
        ASSERT_TRUE(IpcLinkOpen(0, code));
        fresh.Put32(0x3324, 0xA1A2A3A4);
        fresh.Put32(0x3328, 0xB1B2B3B4);
        // Set after the open, so that the handshake's own exchange is not spoiled.
        fresh.afterPerform = c.spoil;
        uint32_t first[3] = {0, 0, 0xCCCCCCCC};   // the read asks for 4 bytes into first[1]
        uint32_t second[3] = {0, 0, 0xCCCCCCCC};
        ASSERT_TRUE(IpcLinkRead(0x3324, 4, &first[1], code));
        ASSERT_TRUE(IpcLinkRead(0x3328, 4, &second[1], code));
        // The exchange counts as successful even when the walk stops early, so a true result does
        // not prove that each destination was filled.
        EXPECT_TRUE(IpcLinkProcess(code));
        EXPECT_EQ(first[1], c.firstCopied ? 0xA1A2A3A4u : 0u);
        EXPECT_EQ(second[1], c.secondCopied ? 0xB1B2B3B4u : 0u);
        EXPECT_EQ(first[0], 0u);
        EXPECT_EQ(first[2], 0xCCCCCCCCu);
        EXPECT_EQ(second[2], 0xCCCCCCCCu);
        IpcLinkClose();
        plat::SetIpcTransport(&host);
    }
}

// The size in the block can no longer be relied on after the exchange, so the number of bytes to
// copy has to come from what the caller asked for.
TEST_F(IpcLinkTest, HostThatGrowsAReadDeliversOnlyTheAskedBytes) {
    Open();
    host.Put32(0x3324, 0x01020304);
    host.Put32(0x3328, 0x05060708);
    // The host reports 8 bytes for a read of 2 and fills them; the record still lies inside the
    // block, so the walk goes on, but the destination gets its 2 bytes only.
    host.afterPerform = [](uint8_t* b) {
        uint32_t eight = 8;
        // Bytes 8 to 11 are the size field of the first record, behind the kind and the offset.
        std::memcpy(b + 8, &eight, 4);
    };
    uint16_t small[3] = {0xEEEE, 0, 0xEEEE};
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkRead(0x3324, 2, &small[1], code));
    ASSERT_TRUE(IpcLinkProcess(code));
    EXPECT_EQ(small[0], 0xEEEE);
    // The lower half of 0x01020304, as the host's memory is little-endian. The 0xEEEE on both
    // sides shows that no neighbour was overwritten.
    EXPECT_EQ(small[1], 0x0304);
    EXPECT_EQ(small[2], 0xEEEE);
}

}  // namespace
