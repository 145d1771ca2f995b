#pragma once
// The query protocol of the cockpit data server and the program's one connection to it.
#include <cstdint>
#include <optional>
#include <string>

class TQxTcpBlockClient;
class TQxDataExchange;

// Present only in network mode; made by InitGauge (through ConnectNewDataClient), destroyed by
// KillGaugeWindow.
extern TQxTcpBlockClient* DataClient;
extern TQxDataExchange* DataExchange;

// Makes a new DataExchange and DataClient, sets the client's port and then its address, and
// connects once (a blocking connect); true when the client is connected. A pair left over from
// an earlier window is one that never connected or lost its connection (a connected pair is
// released with its window): it is released first, so that re-creating the window while the
// server is down does not leak a pair on every step. It has no connection, so this fires no
// event.
bool ConnectNewDataClient(const std::string& address, const std::string& port);

// The time-out of one wait for the reply, and the number of waits before the query gives up.
constexpr int32_t kReplyWaitSeconds = 5;
constexpr int kReplyWaits = 3;

// Sends "<offset>,<size>,<type>" and its zero byte and gives the number of the reply. It gives 0
// without a connection, when the send fails, when the connection closes, and when no reply comes
// within kReplyWaits waits (the connection is then closed); the main loop reconnects. A reply
// that is not a number raises EConvertError.
double QueryServerValue(int32_t offset, const std::string& sizeText, const std::string& typeText);

// The status request of our own cockpit server: "?status" and its zero byte, a form no item
// request has. Its reply is kStatusValues while the server's source has values, kStatusNoValues
// while it has none; any other reply (an older or another server answers 0, as to any request
// it does not know) means the server cannot tell, and it is not asked again on that
// connection.
inline constexpr const char* kStatusRequest = "?status";
constexpr int kStatusIntervalMs = 1000;
// How long the status request's answer is waited for. A server that leaves it unanswered that
// long is one that does not know it: the connection is closed (the main loop connects anew) and
// that server (address and port) is not asked again while the gauge runs.
constexpr int32_t kStatusReplyWaitSeconds = 1;

// Asks the status request, at most once every kStatusIntervalMs on a connection whose server
// answers it, never again on one whose server does not, nor of a server that left it
// unanswered. A reply that is not a number is no error here.
void RefreshServerStatus();
// Forgets what the status request told: a new connection is asked anew.
void ForgetServerStatus();
// Whether the gauge has no data from the server: no connection, the last request got no reply,
// or the server said its source has no values.
bool ServerDataMissing();

// Asks an item that not every server knows (the simulator's lights word): the request is the
// item request above, but its reply is waited for kOptionalReplyWaitSeconds only. A server
// that leaves it unanswered that long does not know it: the connection is closed (its next
// bytes could be that late answer; the main loop connects afresh) and that server (address and
// port) is not asked for the item again while the gauge runs. Gives the reply as a whole
// number (RoundServerValue); nothing without a connection, without a reply, for a server that
// is not asked, and for a reply that is no number or beyond the 32-bit range, which raises
// nothing. The wait is twice as long as the status request's: a server that knows the item
// may hold its first answer until its source's next refresh (half a second at most).
constexpr int32_t kOptionalReplyWaitSeconds = 2;
std::optional<int32_t> QueryOptionalServerValue(int32_t offset, const std::string& sizeText,
                                                const std::string& typeText);

// Asks the server to set an item: "<offset>,<size>,<type>=<value>" and its zero byte, a form
// that no read request has. The reply is the value the server now holds, or 0 when it refused
// or did not understand the request (a server that knows no writes answers 0 or a text that is
// no number). Gives that number; 0 without a connection, on every failure of the query above,
// and for a reply that is not a number, which raises nothing: a write is never retried, and
// the frame's reads show what the server holds.
double WriteServerValue(int32_t offset, const std::string& sizeText, const std::string& typeText,
                        int64_t value);

// The frame's conversion of a server value: the nearest whole number, halves to the even
// neighbour, as a signed 32-bit integer; a value beyond that range raises a range error.
int32_t RoundServerValue(double value);
