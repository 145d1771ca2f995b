// Placeholder: a client that never connects. The TCP library replaces this file.
#include "net/QxTcpIpcUdp_0.h"

TQxTcpBlockClient::TQxTcpBlockClient() = default;
TQxTcpBlockClient::~TQxTcpBlockClient() = default;
bool TQxTcpBlockClient::Connect() { return false; }
bool TQxTcpBlockClient::IsConnected() { return false; }
std::string TQxTcpBlockClient::GetServerAddress() { return "<unknown>"; }
void TQxTcpBlockClient::SetServerAddress(const std::string&) {}
std::string TQxTcpBlockClient::GetServerPort() { return "<unset>"; }
void TQxTcpBlockClient::SetServerPort(const std::string&) {}
bool TQxTcpBlockClient::SendBlock(const void*, int32_t) { return false; }
bool TQxTcpBlockClient::SendText(const std::string&) { return false; }
bool TQxTcpBlockClient::ReceiveBlock(const uint8_t*& data, int32_t& length, int32_t) {
    data = nullptr;
    length = 0;
    return false;
}
