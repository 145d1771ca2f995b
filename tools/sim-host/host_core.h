#pragma once
// What the stand-in simulator does with a block it is handed, independent of how the block
// reaches it: the 64 KiB offset space, the handshake values, the served flight and the faults.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simhost {

struct Options {
    std::string windowClass = "FS98MAIN";
    uint32_t version = 0x19980005;     // served at 0x3304
    uint32_t identity = 0xFADE0008;    // served at 0x3308
    bool fixedValues = false;          // serve altitude/pressure below instead of the flight
    int32_t altitude = 0;              // feet, 0x3324
    uint16_t pressure = 16208;         // millibars x 16, 0x0330
    uint16_t lights = 0;               // the lights word, 0x0D0C (bit 5: the panel lights)
    bool noAnswer = false;             // take the message but never answer it
    uint64_t answer = 1;               // the answer to a performed message
    uint32_t delayMs = 0;              // wait this long before answering
    uint64_t quitAfter = 0;            // end after answering this many messages (0: never)
    uint64_t truncateAt = 0;           // Linux: cut the client's block to 0 bytes after
                                       // performing this exchange, before answering it (0: never)
    bool verbose = false;              // print a line for every message, with its reads
    bool stamp = false;                // end each write line with the monotonic clock (us)
};

// Parses the command line; on a bad argument prints the usage and returns false.
bool ParseOptions(int argc, char** argv, Options& options);

class HostCore {
public:
    explicit HostCore(const Options& options);

    // Performs the records of a block (kind 1 reads, kind 2 writes) up to the terminator, or up
    // to a record that does not fit in the block. Returns the answer for the message.
    uint64_t Perform(uint8_t* block, uint32_t size);

    const Options& options() const { return options_; }
    uint64_t exchanges() const { return exchanges_; }
    bool done() const { return options_.quitAfter != 0 && exchanges_ >= options_.quitAfter; }

private:
    void Refresh();
    // Puts a served value in place, leaving the bytes that a client wrote.
    void Serve(uint32_t offset, uint64_t value, uint32_t size);
    Options options_;
    std::vector<uint8_t> offsets_;
    // Bytes that a client wrote are the client's from then on: the served flight or fixed
    // values no longer replace them (a pressure setting set from a gauge stays set).
    std::vector<bool> written_;
    std::chrono::steady_clock::time_point start_;
    uint64_t exchanges_ = 0;
};

}  // namespace simhost
