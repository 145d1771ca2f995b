#pragma once
// The TCP library: the socket interface, the IP socket, the error texts and the blocking client.
//
// TQxIpSocket wraps one IPv4 stream socket of the platform's socket layer together with the
// address and port it talks to. Other code reaches it only through IQxSocketInterface, whose
// reference count decides the object's lifetime. TQxTcpBlockClient is the client side of one
// TCP connection in which every operation blocks until it is done or its time-out has passed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sockets.h"

// An interface identifier.
struct TQxGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
};

constexpr int32_t kQxOk = 0;
constexpr int32_t kQxNoInterface = static_cast<int32_t>(0x80004002u);

// The base reference-counted interface: query for an interface, add and release a reference.
class IQxInterface {
public:
    virtual int32_t QueryInterface(const TQxGuid& iid, void** object) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;

protected:
    ~IQxInterface() = default;
};

// A counted interface reference: holds one reference while it points at an object.
template <class T>
class TQxIntf {
public:
    TQxIntf() = default;
    explicit TQxIntf(T* object) : object_(object) {
        if (object_) object_->AddRef();
    }
    TQxIntf(const TQxIntf& other) : TQxIntf(other.object_) {}
    TQxIntf& operator=(const TQxIntf& other) {
        TQxIntf copy(other);
        std::swap(object_, copy.object_);
        return *this;
    }
    ~TQxIntf() { Reset(); }
    void Reset() {
        T* object = object_;
        object_ = nullptr;
        if (object) object->Release();
    }
    T* operator->() const { return object_; }
    T* Get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// The error event: a handler that takes the message text.
using TQxErrorEvent = std::function<void(const std::string& message)>;
// The notify event: a handler that takes the sender object.
using TQxNotifyEvent = std::function<void(void* sender)>;

// The socket interface; its identifier is all zeros.
class IQxSocketInterface : public IQxInterface {
public:
    virtual void Disconnect() = 0;
    // The platform's connect result: 0 when connected.
    virtual int32_t ConnectPeer() = 0;
    virtual bool SendData(const void* data, int32_t length) = 0;
    // The bytes available now; length gets their count (-1 when the receive failed), ok whether
    // the count is above zero. The block belongs to the socket and lives until its next receive.
    virtual const uint8_t* ReceiveData(int32_t& length, bool& ok) = 0;
    // Bytes or the end of the stream readable within the time-out; negative waits without limit.
    virtual bool WaitForData(int32_t timeoutSeconds) = 0;
    virtual std::string GetPort() = 0;
    virtual void SetAddress(const std::string& text) = 0;
    virtual std::string GetAddress() = 0;
    virtual std::string GetLastErrorText() = 0;
    virtual plat::SocketHandle GetHandle() = 0;
    virtual void AttachHandle(plat::SocketHandle handle) = 0;
    virtual void SetPort(const std::string& text) = 0;
    virtual int32_t Close() = 0;
    virtual void SetName(const std::string& text) = 0;
    virtual std::string GetName() = 0;

protected:
    ~IQxSocketInterface() = default;
};

extern const TQxGuid IID_IQxSocketInterface;

// An object that a socket can belong to: it takes the socket's error reports and its name.
class IQxSocketOwner {
public:
    virtual void ReportError(const std::string& text) = 0;
    virtual std::string GetOwnerName() = 0;
    virtual void SetOwnerName(const std::string& text) = 0;

protected:
    ~IQxSocketOwner() = default;
};

// The reference-counted object base: the count starts at zero, and the object destroys itself
// when the last counted reference is released.
template <class Interface>
class TQxInterfacedObject : public Interface {
public:
    int32_t AddRef() override { return ++refCount_; }
    int32_t Release() override {
        const int32_t count = --refCount_;
        if (count == 0) delete this;
        return count;
    }
    int32_t RefCount() const { return refCount_; }

protected:
    virtual ~TQxInterfacedObject() = default;

private:
    int32_t refCount_ = 0;
};

class TQxIpSocket : public TQxInterfacedObject<IQxSocketInterface> {
public:
    explicit TQxIpSocket(IQxSocketOwner* owner = nullptr);
    TQxIpSocket(const TQxIpSocket&) = delete;
    TQxIpSocket& operator=(const TQxIpSocket&) = delete;

    int32_t QueryInterface(const TQxGuid& iid, void** object) override;

    // Writable right now (a 10-microsecond probe).
    virtual bool CanSend();
    void Disconnect() override;
    int32_t ConnectPeer() override;
    // Starts a connect of `handle` to this socket's address (the socket layer's ConnectBegin).
    int32_t BeginConnectPeer(plat::SocketHandle handle);
    bool SendData(const void* data, int32_t length) override;
    const uint8_t* ReceiveData(int32_t& length, bool& ok) override;
    bool WaitForData(int32_t timeoutSeconds) override;
    std::string GetPort() override;
    void SetPort(const std::string& text) override;
    std::string GetAddress() override;
    void SetAddress(const std::string& text) override;
    int32_t Close() override;

    std::string GetLastErrorText() override;
    plat::SocketHandle GetHandle() override;
    void AttachHandle(plat::SocketHandle handle) override;
    void SetName(const std::string& text) override;
    std::string GetName() override;
    void ReportError(const std::string& text);
    // ReceiveData without its wait, for a caller that has just found the socket readable.
    const uint8_t* ReceiveAvailable(int32_t& length, bool& ok);
    // WaitForData(timeoutSeconds) and, when it found the socket readable, ReceiveAvailable, as
    // one step of the socket layer (which may need fewer system calls for it). `ready` tells
    // whether the wait found the socket readable; the other results are ReceiveAvailable's.
    const uint8_t* WaitAndReceive(int32_t timeoutSeconds, int32_t& length, bool& ok,
                                  bool& ready);

    TQxErrorEvent OnError;
    TQxNotifyEvent OnDisconnect;

protected:
    ~TQxIpSocket() override;

private:
    [[noreturn]] void RaiseSocketError();

    std::string name_ = "<_blocking_client>";
    plat::SocketHandle handle_ = plat::kInvalidSocket;
    bool active_ = false;
    plat::SockAddrIn peerAddress_{};
    std::string portText_ = "<unset>";
    std::string addressText_ = "<unknown>";
    // Kept from one receive to the next: a query's reply of a few bytes costs no allocation
    // once the first has been taken.
    plat::ReceiveBuffer receive_;
    IQxSocketOwner* owner_ = nullptr;
};

// The text of a WinSock error number; "Not a WinSock error" for a number without a row.
std::string QxSocketErrorText(int32_t error);
// An address text as a dotted address text; a host name becomes its first IPv4 address.
std::string ResolveAddress(const std::string& text);
// Not empty and only the characters 0 to 9.
bool IsAllDigits(const std::string& text);
// The library's start-up: WinSock 1.1. Runs once; later calls do nothing. A failure raises
// "WSAStartup error #<number>".
void StartSocketLibrary();

// How a connection attempt stands.
enum class TQxConnectProgress { kConnected, kPending, kFailed };

class TQxTcpBlockClient {
public:
    // The longest that one connection attempt takes: a server whose machine is off, or whose
    // firewall drops the attempt, would otherwise hold a connect for the system's minutes.
    static constexpr uint32_t kConnectLimitMs = 1000;

    TQxTcpBlockClient();
    virtual ~TQxTcpBlockClient();
    TQxTcpBlockClient(const TQxTcpBlockClient&) = delete;
    TQxTcpBlockClient& operator=(const TQxTcpBlockClient&) = delete;

    // Connects, waiting at most kConnectLimitMs; true when connected.
    bool Connect();
    // The same attempt without the wait, for a caller whose thread has other work: starts it
    // (kConnected or kFailed when it ended at once, as with a server on this machine). ContinueConnect waits up to waitMs for an attempt
    // under way; one that has taken kConnectLimitMs is given up (kFailed). While an attempt is
    // under way the client is not connected; the checks and errors are Connect's.
    TQxConnectProgress StartConnect();
    TQxConnectProgress ContinueConnect(uint32_t waitMs);
    bool IsConnecting() const { return pending_ != plat::kInvalidSocket; }
    bool IsConnected();
    std::string GetServerAddress();
    void SetServerAddress(const std::string& address);
    std::string GetServerPort();
    void SetServerPort(const std::string& port);
    bool SendBlock(const void* data, int32_t length);
    bool SendText(const std::string& text);
    // Waits up to the time-out (whole seconds; negative without limit) for received bytes and
    // takes all that are there. data points into the socket's buffer until the next receive.
    bool ReceiveBlock(const uint8_t*& data, int32_t& length, int32_t timeoutSeconds);
    // Closes the connection from this side (OnDisconnect fires); nothing when not connected.
    void Disconnect();

    virtual void SetOnError(TQxErrorEvent handler);
    virtual TQxErrorEvent GetOnError();

    TQxNotifyEvent OnDisconnect;

private:
    void SocketDisconnected(void* sender);
    // Raises Connect's errors for a missing address or port, and makes the stream socket.
    plat::SocketHandle NewStreamSocket();
    // Closes an attempt under way, if any.
    void AbandonConnect();

    TQxIntf<IQxSocketInterface> SocketIntf;
    TQxIpSocket* Socket = nullptr;
    // The socket of an attempt under way: the socket object takes it once it is connected.
    plat::SocketHandle pending_ = plat::kInvalidSocket;
    std::chrono::steady_clock::time_point pendingSince_{};
};
