#pragma once
// An in-process simulator host behind a fake link transport: it owns one 32,768-byte block as
// "the mapping", performs the read and write records of each message on a 64 KiB offset space,
// and can be told to fail any platform step or to answer like a broken or hostile host.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/ipc.h"

class FakeIpcHost final : public plat::IpcTransport {
public:
    enum class Answer { Perform, Timeout, Gone, Value };

    FakeIpcHost();
    ~FakeIpcHost() override;

    // Setup.
    std::set<std::string> windowClasses{"UIPCMAIN"};
    uint32_t processId = 0xABC;
    bool registerFails = false;
    bool atomFails = false;
    bool mappingFails = false;
    bool mappingTaken = false;  // the name is taken: a handle comes back with "already exists"
    bool viewFails = false;
    Answer answer = Answer::Perform;
    uintptr_t answerValue = 0;  // for Answer::Value
    // Runs after the records were performed, on the block as the client will see it.
    std::function<void(uint8_t* block)> afterPerform;

    // The offset space; the handshake values are placed there by the constructor.
    std::vector<uint8_t> offsets;
    void Put(uint32_t offset, const void* data, uint32_t size);
    void Put32(uint32_t offset, uint32_t value) { Put(offset, &value, 4); }
    uint32_t Get16(uint32_t offset) const;

    // What happened.
    struct Write { uint32_t offset; std::vector<uint8_t> bytes; };
    std::vector<Write> writes;
    int messagesSent = 0;       // every send, answered or not
    int exchanges = 0;          // messages that were performed
    uint32_t sleptMs = 0;
    std::vector<std::string> atomNames;    // names given to AddGlobalAtom
    std::vector<std::string> mappingNames; // names given to CreateNamedMapping
    int atomsDeleted = 0;
    int viewsUnmapped = 0;
    int mappingsClosed = 0;
    std::vector<uint8_t> lastBlock;  // the block as the host saw it at the last message
    uint8_t* block() { return block_; }

    // plat::IpcTransport
    plat::IpcWindow FindHostWindow(const char* className) override;
    uint32_t RegisterMessage(const char* name) override;
    uint16_t AddGlobalAtom(const char* name) override;
    void DeleteGlobalAtom(uint16_t atom) override;
    plat::IpcMapping CreateNamedMapping(const char* name, uint32_t size, bool& alreadyExists) override;
    uint8_t* MapWholeView(plat::IpcMapping mapping) override;
    void UnmapView(uint8_t* view) override;
    void CloseMapping(plat::IpcMapping mapping) override;
    bool SendMessageWithTimeout(plat::IpcWindow window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam, uint32_t timeoutMs, uintptr_t& answer) override;
    uint32_t LastError() override { return lastError_; }
    void Sleep(uint32_t milliseconds) override { sleptMs += milliseconds; }
    uint32_t CurrentProcessId() override { return processId; }

private:
    void Perform();
    uint8_t* block_;
    uint32_t lastError_ = 0;
    int handleTag_ = 0;
};
