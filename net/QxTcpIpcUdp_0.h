#pragma once
// The TCP library: the socket interface, the IP socket, the error texts and the blocking client.
#include <cstdint>
#include <string>

class TQxTcpBlockClient {
public:
    TQxTcpBlockClient();
    ~TQxTcpBlockClient();
    TQxTcpBlockClient(const TQxTcpBlockClient&) = delete;
    TQxTcpBlockClient& operator=(const TQxTcpBlockClient&) = delete;

    bool Connect();
    bool IsConnected();
    std::string GetServerAddress();
    void SetServerAddress(const std::string& address);
    std::string GetServerPort();
    void SetServerPort(const std::string& port);
    bool SendBlock(const void* data, int32_t length);
    bool SendText(const std::string& text);
    bool ReceiveBlock(const uint8_t*& data, int32_t& length, int32_t timeoutSeconds);
};
