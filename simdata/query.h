#pragma once
// The query protocol of the cockpit data server and the program's one connection to it.
#include <cstdint>
#include <string>

class TQxTcpBlockClient;
class TQxDataExchange;

// Present only in network mode; made by InitGauge, destroyed by KillGaugeWindow.
extern TQxTcpBlockClient* DataClient;
extern TQxDataExchange* DataExchange;

double QueryServerValue(int32_t offset, const std::string& sizeText, const std::string& typeText);

// The frame's conversion of a server value: the nearest whole number, halves to the even
// neighbour, as a signed 32-bit integer; a value beyond that range raises a range error.
int32_t RoundServerValue(double value);
