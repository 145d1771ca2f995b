#include "host_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simdata/flight_script.h"

namespace simhost {
namespace {

void Put(std::vector<uint8_t>& space, uint32_t offset, uint64_t value, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) space[(offset + i) & 0xFFFF] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: sim-host [--class FS98MAIN|UIPCMAIN] [--version HEX] [--identity HEX]\n"
                 "                [--fixed ALTITUDE_FT PRESSURE_MBx16] [--lights WORD]\n"
                 "                [--no-answer] [--answer N]\n"
                 "                [--delay-ms N] [--quit-after N] [--truncate-at N] [--verbose]\n"
                 "                [--stamp]\n");
}

bool Number(const char* text, uint64_t& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return end && *end == 0 && end != text;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](uint64_t& value) { return i + 1 < argc && Number(argv[++i], value); };
        uint64_t v = 0, w = 0;
        if (a == "--class" && i + 1 < argc) {
            o.windowClass = argv[++i];
        } else if (a == "--version" && next(v)) {
            o.version = static_cast<uint32_t>(v);
        } else if (a == "--identity" && next(v)) {
            o.identity = static_cast<uint32_t>(v);
        } else if (a == "--fixed" && i + 2 < argc) {
            char* end = nullptr;
            long altitude = std::strtol(argv[++i], &end, 0);
            if (!end || *end) { Usage(); return false; }
            if (!Number(argv[++i], w)) { Usage(); return false; }
            o.fixedValues = true;
            o.altitude = static_cast<int32_t>(altitude);
            o.pressure = static_cast<uint16_t>(w);
        } else if (a == "--lights" && next(v) && v <= 0xFFFF) {
            o.lights = static_cast<uint16_t>(v);
        } else if (a == "--no-answer") {
            o.noAnswer = true;
        } else if (a == "--answer" && next(v)) {
            o.answer = v;
        } else if (a == "--delay-ms" && next(v)) {
            o.delayMs = static_cast<uint32_t>(v);
        } else if (a == "--quit-after" && next(v)) {
            o.quitAfter = v;
        } else if (a == "--truncate-at" && next(v)) {
            o.truncateAt = v;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--stamp") {
            o.stamp = true;
        } else {
            Usage();
            return false;
        }
    }
    return true;
}

HostCore::HostCore(const Options& options)
    : options_(options), offsets_(0x10000, 0), written_(0x10000, false),
      start_(std::chrono::steady_clock::now()) {
    Put(offsets_, 0x3304, options_.version, 4);
    Put(offsets_, 0x3308, options_.identity, 4);
    Refresh();
}

void HostCore::Refresh() {
    int32_t altitude = options_.altitude;
    uint16_t pressure = options_.pressure;
    if (!options_.fixedValues) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        flight::FlightSample sample = flight::FlightAt(seconds);
        altitude = sample.altitudeFeet;
        pressure = sample.pressureSetting;
    }
    Serve(0x3324, static_cast<uint32_t>(altitude), 4);
    Serve(0x0330, pressure, 2);
    Serve(0x0D0C, options_.lights, 2);
}

void HostCore::Serve(uint32_t offset, uint64_t value, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t at = (offset + i) & 0xFFFF;
        if (!written_[at]) offsets_[at] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t HostCore::Perform(uint8_t* block, uint32_t size) {
    Refresh();
    uint64_t at = 0;
    int records = 0;
    std::string reads;  // the offsets read, for the verbose line
    while (at + 4 <= size) {
        uint8_t* record = block + at;
        uint32_t kind = Get32(record);
        uint32_t header = kind == 1 ? 16 : kind == 2 ? 12 : 0;
        if (header == 0 || at + header > size) break;
        uint32_t offset = Get32(record + 4);
        uint64_t length = Get32(record + 8);
        if (at + header + length > size) break;
        uint8_t* data = record + header;
        if (kind == 1) {
            char text[16];
            std::snprintf(text, sizeof text, " 0x%04X", offset);
            reads += text;
            for (uint64_t i = 0; i < length; ++i) data[i] = offset + i < 0x10000 ? offsets_[offset + i] : 0;
        } else {
            uint64_t value = 0;
            for (uint64_t i = 0; i < length; ++i) {
                // The simulator's version and identity (0x3304 to 0x330B) are its own: a
                // client's version, written to 0x330A, upper half of the identity, is taken
                // but not kept, or the next client would find another simulator there.
                const uint64_t at = offset + i;
                if (at < 0x10000 && !(at >= 0x3304 && at < 0x330C)) {
                    offsets_[at] = data[i];
                    written_[at] = true;
                }
                if (i < 8) value |= static_cast<uint64_t>(data[i]) << (8 * i);
            }
            std::printf("write 0x%04X %llu %llu", offset, static_cast<unsigned long long>(length),
                        static_cast<unsigned long long>(value));
            if (options_.stamp) {
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
                std::printf(" at %lld", static_cast<long long>(us));
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        ++records;
        at += header + length;
    }
    ++exchanges_;
    if (options_.verbose) {
        std::printf("exchange %llu records %d reads%s\n", static_cast<unsigned long long>(exchanges_),
                    records, reads.c_str());
        std::fflush(stdout);
    }
    return options_.answer;
}

}  // namespace simhost
