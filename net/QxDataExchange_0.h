#pragma once
#include <cstdint>

// A small object with an owned memory block, made beside the data client.
class TQxDataExchange {
public:
    TQxDataExchange();
    ~TQxDataExchange();
    TQxDataExchange(const TQxDataExchange&) = delete;
    TQxDataExchange& operator=(const TQxDataExchange&) = delete;

private:
    void* block_ = nullptr;
    int32_t first_ = 0;
    int32_t second_ = 0;
    int32_t third_ = 0;
    int32_t fourth_ = 512;
};
