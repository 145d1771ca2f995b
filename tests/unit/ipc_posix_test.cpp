// The Linux stand-in's named mappings: a name is taken exactly while some process holds a
// mapping of it, as with Win32 mappings.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/ipc.h"

namespace {

std::string TestName(const char* what) {
    return std::string("tavro-test:") + what + ":" + std::to_string(getpid());
}

TEST(IpcPosixMapping, NameIsTakenWhileHeldAndViewsShareTheBytes) {
    plat::IpcTransport& ipc = plat::Ipc();
    std::string name = TestName("held");
    bool exists = true;
    plat::IpcMapping first = ipc.CreateNamedMapping(name.c_str(), 0x8000, exists);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(exists);

    plat::IpcMapping second = ipc.CreateNamedMapping(name.c_str(), 0x8000, exists);
    ASSERT_NE(second, nullptr);  // the existing object comes back, with "already exists"
    EXPECT_TRUE(exists);
    EXPECT_EQ(ipc.LastError(), plat::kErrorAlreadyExists);

    uint8_t* a = ipc.MapWholeView(first);
    uint8_t* b = ipc.MapWholeView(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a[0x7FFF], 0);  // a new mapping is zero-filled, all 32,768 bytes of it
    a[0x7FFF] = 0x5A;
    EXPECT_EQ(b[0x7FFF], 0x5A);
    ipc.UnmapView(a);
    ipc.UnmapView(b);
    ipc.CloseMapping(second);
    ipc.CloseMapping(first);

    plat::IpcMapping again = ipc.CreateNamedMapping(name.c_str(), 0x8000, exists);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(exists);
    ipc.CloseMapping(again);
}

TEST(IpcPosixMapping, NameLeftByADeadProcessIsFreeAgain) {
    std::string name = TestName("stale");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool exists = false;
        // Ends without closing, as a process that was killed would.
        _exit(plat::Ipc().CreateNamedMapping(name.c_str(), 0x8000, exists) && !exists ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);

    bool exists = true;
    plat::IpcMapping mapping = plat::Ipc().CreateNamedMapping(name.c_str(), 0x8000, exists);
    ASSERT_NE(mapping, nullptr);
    EXPECT_FALSE(exists);
    plat::Ipc().CloseMapping(mapping);
}

TEST(IpcPosixHost, NoHostWindowWithoutAListener) {
    EXPECT_EQ(plat::Ipc().FindHostWindow("TAVRO-NO-SUCH-CLASS"), nullptr);
    uintptr_t answer = 0;
    EXPECT_FALSE(plat::Ipc().SendMessageWithTimeout(reinterpret_cast<plat::IpcWindow>(0x4), 0xC000, 0, 0,
                                                    100, answer));
    EXPECT_NE(plat::Ipc().LastError(), 0u);  // not a window: a failure, not a time-out
}

}  // namespace
#endif
