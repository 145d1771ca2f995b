#pragma once
#include <cstdint>

// A small object with an owned memory block, made beside the data client. The program only
// makes and destroys it; the accessors let the values it was made with be seen.
class TQxDataExchange {
public:
    TQxDataExchange();
    ~TQxDataExchange();
    TQxDataExchange(const TQxDataExchange&) = delete;
    TQxDataExchange& operator=(const TQxDataExchange&) = delete;

    const void* Block() const { return block_; }
    int32_t First() const { return first_; }
    int32_t Second() const { return second_; }
    int32_t Third() const { return third_; }
    int32_t Fourth() const { return fourth_; }

private:
    void* block_ = nullptr;
    int32_t first_ = 0;
    int32_t second_ = 0;
    int32_t third_ = 0;
    int32_t fourth_ = 512;
};
