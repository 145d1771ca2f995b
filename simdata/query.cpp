#include "simdata/query.h"

#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"

TQxTcpBlockClient* DataClient = nullptr;
TQxDataExchange* DataExchange = nullptr;

// Placeholder: the query protocol replaces this body.
double QueryServerValue(int32_t, const std::string&, const std::string&) { return 0.0; }

// Placeholder: the query protocol replaces this body.
int32_t RoundServerValue(double value) { return static_cast<int32_t>(value); }
