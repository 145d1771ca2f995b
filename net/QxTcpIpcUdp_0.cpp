#include "net/QxTcpIpcUdp_0.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/app_error.h"
#include "common/text.h"

const TQxGuid IID_IQxSocketInterface{};

namespace {


// The fixed text and the longest 32-bit number, 11 characters with its sign, fit the buffer; the
// error text is appended outside it, so its length does not matter.
std::string SocketErrorMessage(int32_t error, const std::string& text) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Socket error: %d, as text: ", static_cast<int>(error));
    return buffer + text;
}

}  // namespace

std::string QxSocketErrorText(int32_t error) {
    const char* text = plat::WinSockTableText(error);
    return text ? text : "Not a WinSock error";
}

// A sign counts as a non-digit, so SetPort looks up "-1" as a service name instead of converting
// it.
bool IsAllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A text that InetAddr cannot read is looked up as a host name. An empty or blank text gives an
// empty result without an error, so callers that need an address must test for that first, as
// SetAddress does.
std::string ResolveAddress(const std::string& text) {
    const std::string trimmed = Trim(text);
    if (trimmed.empty()) return {};
    plat::SocketLayer& sockets = plat::Sockets();
    if (sockets.InetAddr(trimmed.c_str()) == plat::kInAddrNone) {
        uint32_t address = 0;
        if (!sockets.GetHostByName(trimmed.c_str(), address))
            RaiseError("Invalid address: " + trimmed);
        return sockets.InetNtoa(address);
    }
    // inet_addr also takes a lone number ("1234") as an address; only dotted texts count.
    if (trimmed.find('.') == std::string::npos) RaiseError("Invalid address: " + trimmed);
    return trimmed;
}

void StartSocketLibrary() {
    static bool started = false;
    if (started) return;
    const int result = plat::Sockets().Startup(0x0101);
    if (result != 0) {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "WSAStartup error #%d", result);
        RaiseError(buffer);
    }
    // Set only after success, so a start-up that raised is tried again on the next call.
    started = true;
}

// --- TQxIpSocket ---------------------------------------------------------------------------

TQxIpSocket::TQxIpSocket(IQxSocketOwner* owner) : owner_(owner) {}

// Calls Close, not Disconnect, so that no handler runs with a sender that is being destroyed.
TQxIpSocket::~TQxIpSocket() { Close(); }

int32_t TQxIpSocket::QueryInterface(const TQxGuid& iid, void** object) {
    if (std::memcmp(&iid, &IID_IQxSocketInterface, sizeof iid) == 0) {
        *object = static_cast<IQxSocketInterface*>(this);
        // The reference is taken on behalf of the caller, who must Release it.
        AddRef();
        return kQxOk;
    }
    *object = nullptr;
    return kQxNoInterface;
}

// Call this straight after the failed socket call: the last error is read here for the number and
// again in GetLastErrorText for the text, and another call in between could change it.
void TQxIpSocket::RaiseSocketError() {
    const int error = plat::Sockets().LastError();
    RaiseError(SocketErrorMessage(error, GetLastErrorText()));
}

bool TQxIpSocket::CanSend() {
    const plat::TimeVal probe{0, 10};
    const int n = plat::Sockets().Select(handle_, true, &probe);
    if (n == plat::kSocketError) RaiseSocketError();
    return n > 0;
}

void TQxIpSocket::Disconnect() {
    if (!active_) return;
    // Close clears active_ before the handler runs, so a handler that calls Disconnect again
    // returns at once, and one that connects anew finds the old handle gone.
    Close();
    if (OnDisconnect) OnDisconnect(this);
}

// Bounded like every connect of the client: the platform's own connect waits for minutes on a
// server that never answers.
int32_t TQxIpSocket::ConnectPeer() {
    return plat::Sockets().ConnectWithin(handle_, peerAddress_, TQxTcpBlockClient::kConnectLimitMs);
}

int32_t TQxIpSocket::BeginConnectPeer(plat::SocketHandle handle) {
    return plat::Sockets().ConnectBegin(handle, peerAddress_);
}

bool TQxIpSocket::SendData(const void* data, int32_t length) {
    if (!active_) RaiseError("No connection established");
    plat::SocketLayer& sockets = plat::Sockets();
    // Ten probes with doubling sleeps after each failed one: 1 + 2 + ... + 512 = 1,023 ms. The
    // layer probes and sends in one step, so a socket with room costs one call.
    constexpr int kProbes = 10;
    uint32_t delay = 1;
    for (int failed = 0;;) {
        int sent = 0;
        switch (sockets.SendIfWritable(handle_, data, length, sent)) {
        case plat::SendResult::kSent:
            return true;
        case plat::SendResult::kProbeFailed:
            // Does not return, so control cannot fall into the next case.
            RaiseSocketError();
        case plat::SendResult::kFailed:
            // The error text is fetched before Disconnect, whose shutdown and close calls could
            // replace the last error.
            ReportError("TcpSend went wrong, Message: " + GetLastErrorText());
            Disconnect();
            return false;
        case plat::SendResult::kNotWritable:
            // Leaves the switch only; the loop goes on to the sleep below.
            break;
        }
        ++failed;
        sockets.Sleep(delay);
        delay *= 2;
        // Tested after the sleep, so the tenth failed probe still waits its 512 ms before the send
        // is given up. The connection stays open in that case, unlike after a failed send.
        if (failed == kProbes) return false;
    }
}

// Waits up to one second. When nothing arrives, length keeps the value the caller passed in, so
// look at ok first.
const uint8_t* TQxIpSocket::ReceiveData(int32_t& length, bool& ok) {
    ok = false;
    if (!WaitForData(1)) return nullptr;
    return ReceiveAvailable(length, ok);
}

const uint8_t* TQxIpSocket::ReceiveAvailable(int32_t& length, bool& ok) {
    ok = false;
    plat::SocketLayer& sockets = plat::Sockets();
    uint32_t announced = 0;
    length = 0;
    if (sockets.IoctlReadable(handle_, announced) != 0) {
        ReportError("Ioctl went wrong, message: " + GetLastErrorText());
        return nullptr;
    }
    // The layer's count is unsigned 32-bit and length is signed; without the cap, a count above
    // INT32_MAX would turn negative.
    const int32_t count = announced > INT32_MAX ? INT32_MAX : static_cast<int32_t>(announced);
    length = count;
    // A socket found readable with no bytes to read has reached the end of its stream, so the
    // result is null with length 0 and no error report.
    if (count == 0) return nullptr;
    uint8_t* block = receive_.Reserve(static_cast<size_t>(count));
    const int r = sockets.Recv(handle_, block, count, 0);
    if (r < 0) ReportError("TcpRcv went wrong, message: " + GetLastErrorText());
    length = r < 0 ? -1 : r;
    ok = length > 0;
    return block;
}

// Translates the layer's result into ready, length and ok. While ready is false, length is left
// untouched, and that covers both a missing socket and a time-out. Once ready is true, ok false
// means the stream has ended or the read failed, with length 0 or -1. A failed wait raises instead
// of returning.
const uint8_t* TQxIpSocket::WaitAndReceive(int32_t timeoutSeconds, int32_t& length, bool& ok,
                                           bool& ready) {
    ok = false;
    ready = false;
    if (handle_ == plat::kInvalidSocket) return nullptr;
    const plat::TimeVal timeout{timeoutSeconds, 0};
    int received = 0;
    const plat::ReceiveResult result = plat::Sockets().ReceiveWithin(
        handle_, timeoutSeconds >= 0 ? &timeout : nullptr, receive_, received);
    switch (result) {
    case plat::ReceiveResult::kTimedOut:
        return nullptr;
    case plat::ReceiveResult::kWaitFailed:
        RaiseSocketError();
    case plat::ReceiveResult::kCountFailed:
        ready = true;
        length = 0;
        ReportError("Ioctl went wrong, message: " + GetLastErrorText());
        return nullptr;
    case plat::ReceiveResult::kClosed:
        ready = true;
        length = 0;
        return nullptr;
    case plat::ReceiveResult::kFailed:
        ready = true;
        length = -1;
        ReportError("TcpRcv went wrong, message: " + GetLastErrorText());
        return receive_.Data();
    case plat::ReceiveResult::kReceived:
        break;
    }
    ready = true;
    length = received;
    ok = length > 0;
    return receive_.Data();
}

// Without a socket the answer is false, not an error, so a caller that must tell this from a
// time-out has to check the handle. A null time-out pointer makes the wait endless.
bool TQxIpSocket::WaitForData(int32_t timeoutSeconds) {
    if (handle_ == plat::kInvalidSocket) return false;
    const plat::TimeVal timeout{timeoutSeconds, 0};
    const int n = plat::Sockets().Select(handle_, false, timeoutSeconds >= 0 ? &timeout : nullptr);
    if (n == plat::kSocketError) RaiseSocketError();
    return n > 0;
}

// Without a socket this is the text that was set; with one, the peer is asked and peerAddress_ is
// overwritten by the answer. An attached socket that has no peer yet therefore raises.
std::string TQxIpSocket::GetPort() {
    if (handle_ == plat::kInvalidSocket) return portText_;
    if (plat::Sockets().GetPeerName(handle_, peerAddress_) != 0) RaiseError(GetLastErrorText());
    return IntToStr(plat::NetToHost16(peerAddress_.port));
}

void TQxIpSocket::SetPort(const std::string& text) {
    // Comes before the text is looked at, so even a blank text ends an open connection, though it
    // leaves the stored port as it was.
    if (active_) Disconnect();
    const std::string trimmed = Trim(text);
    if (trimmed.empty()) return;
    if (IsAllDigits(trimmed)) {
        const int32_t value = StrToInt(trimmed);
        // Only the low 16 bits are used: "70000" gives port 4464, while portText_ keeps "70000".
        // Digits beyond the 32-bit range raise in StrToInt before anything is stored.
        peerAddress_.port = plat::HostToNet16(static_cast<uint16_t>(value & 0xFFFF));
        portText_ = trimmed;
        return;
    }
    uint16_t port = 0;
    if (!plat::Sockets().GetServByName(trimmed.c_str(), port)) RaiseError("Invalid port: " + trimmed);
    // The looked-up port is already in network byte order, so it is stored as it is and converted
    // only for the text.
    peerAddress_.port = port;
    portText_ = IntToStr(plat::NetToHost16(port));
}

std::string TQxIpSocket::GetAddress() {
    if (handle_ == plat::kInvalidSocket) return addressText_;
    plat::SocketLayer& sockets = plat::Sockets();
    if (sockets.GetPeerName(handle_, peerAddress_) != 0) RaiseError(GetLastErrorText());
    return sockets.InetNtoa(peerAddress_.address);
}

void TQxIpSocket::SetAddress(const std::string& text) {
    if (active_) Disconnect();
    if (Trim(text).empty()) return;
    // ResolveAddress raises before the assignment takes place, so a bad address leaves the
    // previous text and peer address in force.
    addressText_ = ResolveAddress(text);
    peerAddress_.address = plat::Sockets().InetAddr(addressText_.c_str());
    peerAddress_.family = plat::kAfInet;
}

// Returns -1 when nothing is open, otherwise the layer's close result. Resetting the handle makes
// a second Close harmless, which the destructor relies on after an earlier Disconnect.
int32_t TQxIpSocket::Close() {
    if (handle_ == plat::kInvalidSocket) return -1;
    plat::SocketLayer& sockets = plat::Sockets();
    sockets.Shutdown(handle_, plat::kSdBoth);
    const int32_t r = sockets.CloseSocket(handle_);
    active_ = false;
    handle_ = plat::kInvalidSocket;
    receive_.ForgetTimeout();
    return r;
}

std::string TQxIpSocket::GetLastErrorText() { return QxSocketErrorText(plat::Sockets().LastError()); }

plat::SocketHandle TQxIpSocket::GetHandle() { return handle_; }

// Takes over the handle, which Close will later close. A handle already held is disconnected
// first, with its event; passing kInvalidSocket does only that. active_ becomes true here, before
// any connect has been made.
void TQxIpSocket::AttachHandle(plat::SocketHandle handle) {
    if (handle_ != plat::kInvalidSocket) Disconnect();
    if (handle != plat::kInvalidSocket) {
        handle_ = handle;
        active_ = true;
        receive_.ForgetTimeout();
    }
}

void TQxIpSocket::SetName(const std::string& text) {
    if (owner_)
        owner_->SetOwnerName(text);
    else
        name_ = text;
}

std::string TQxIpSocket::GetName() { return owner_ ? owner_->GetOwnerName() : name_; }

// An owner takes precedence: OnError is not called while there is one. With neither, the text is
// dropped.
void TQxIpSocket::ReportError(const std::string& text) {
    if (owner_)
        owner_->ReportError(text);
    else if (OnError)
        OnError(text);
}

// --- TQxTcpBlockClient ---------------------------------------------------------------------

TQxTcpBlockClient::TQxTcpBlockClient() {
    // The new object starts with a count of zero; SocketIntf below takes the one reference that
    // keeps it alive. The plain pointer is kept for members outside the interface, such as OnError
    // and WaitAndReceive, and must not be deleted.
    Socket = new TQxIpSocket(nullptr);
    // The handler holds this, which stays valid because the client cannot be copied or moved and
    // owns the socket. The client's own OnDisconnect is read when the event fires, so it may be
    // set or changed at any time.
    Socket->OnDisconnect = [this](void* sender) { SocketDisconnected(sender); };
    SocketIntf = TQxIntf<IQxSocketInterface>(Socket);
}

// Releasing the only counted reference destroys the socket, which closes an open connection
// without any event.
TQxTcpBlockClient::~TQxTcpBlockClient() {
    AbandonConnect();
    Socket = nullptr;
    SocketIntf.Reset();
}

void TQxTcpBlockClient::SocketDisconnected(void* sender) {
    if (OnDisconnect) OnDisconnect(sender);
}

plat::SocketHandle TQxTcpBlockClient::NewStreamSocket() {
    if (GetServerAddress() == "<unknown>") RaiseError("Server-address not set.");
    if (GetServerPort() == "<unset>") RaiseError("Server-port not set");
    const plat::SocketHandle handle =
        plat::Sockets().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (handle == plat::kInvalidSocket)
        RaiseError("Invalid socket returned, message: " + SocketIntf->GetLastErrorText());
    return handle;
}

bool TQxTcpBlockClient::Connect() {
    if (IsConnected()) return true;
    AbandonConnect();
    SocketIntf->AttachHandle(NewStreamSocket());
    if (SocketIntf->ConnectPeer() == 0) return true;
    SocketIntf->Close();
    return false;
}

TQxConnectProgress TQxTcpBlockClient::StartConnect() {
    if (IsConnected()) return TQxConnectProgress::kConnected;
    AbandonConnect();
    const plat::SocketHandle handle = NewStreamSocket();
    plat::SocketLayer& sockets = plat::Sockets();
    if (Socket->BeginConnectPeer(handle) == 0) {
        SocketIntf->AttachHandle(handle);
        return TQxConnectProgress::kConnected;
    }
    if (sockets.LastError() == plat::kWsaEWouldBlock) {
        pending_ = handle;
        pendingSince_ = std::chrono::steady_clock::now();
        // A server on this machine has answered already (accepted or refused): that outcome
        // counts for this call.
        return ContinueConnect(0);
    }
    sockets.Shutdown(handle, plat::kSdBoth);
    sockets.CloseSocket(handle);
    return TQxConnectProgress::kFailed;
}

TQxConnectProgress TQxTcpBlockClient::ContinueConnect(uint32_t waitMs) {
    if (pending_ == plat::kInvalidSocket)
        return IsConnected() ? TQxConnectProgress::kConnected : TQxConnectProgress::kFailed;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - pendingSince_)
                             .count();
    const uint32_t rest = elapsed >= kConnectLimitMs ? 0 : kConnectLimitMs - static_cast<uint32_t>(elapsed);
    plat::SocketLayer& sockets = plat::Sockets();
    if (sockets.ConnectFinish(pending_, std::min(waitMs, rest)) == 0) {
        const plat::SocketHandle handle = pending_;
        pending_ = plat::kInvalidSocket;
        SocketIntf->AttachHandle(handle);
        return TQxConnectProgress::kConnected;
    }
    if (sockets.LastError() == plat::kWsaEWouldBlock && waitMs < rest) return TQxConnectProgress::kPending;
    AbandonConnect();
    return TQxConnectProgress::kFailed;
}

void TQxTcpBlockClient::AbandonConnect() {
    if (pending_ == plat::kInvalidSocket) return;
    plat::SocketLayer& sockets = plat::Sockets();
    sockets.Shutdown(pending_, plat::kSdBoth);
    sockets.CloseSocket(pending_);
    pending_ = plat::kInvalidSocket;
}

bool TQxTcpBlockClient::IsConnected() { return SocketIntf->GetHandle() != plat::kInvalidSocket; }

std::string TQxTcpBlockClient::GetServerAddress() { return SocketIntf->GetAddress(); }
void TQxTcpBlockClient::SetServerAddress(const std::string& address) {
    AbandonConnect();
    SocketIntf->SetAddress(address);
}
std::string TQxTcpBlockClient::GetServerPort() { return SocketIntf->GetPort(); }
void TQxTcpBlockClient::SetServerPort(const std::string& port) {
    AbandonConnect();
    SocketIntf->SetPort(port);
}

bool TQxTcpBlockClient::SendBlock(const void* data, int32_t length) {
    return SocketIntf->SendData(data, length);
}

bool TQxTcpBlockClient::SendText(const std::string& text) {
    // c_str() carries the terminating zero byte, which goes out with the text.
    return SendBlock(text.c_str(), static_cast<int32_t>(text.size()) + 1);
}

// A time-out returns false and leaves the connection open. The end of the stream also returns
// false, but closes the connection and fires OnDisconnect, so IsConnected afterwards tells the two
// apart.
bool TQxTcpBlockClient::ReceiveBlock(const uint8_t*& data, int32_t& length, int32_t timeoutSeconds) {
    data = nullptr;
    length = 0;
    bool ok = false;
    bool ready = false;
    // The wait and the receive in one step: the socket found readable is read at once.
    data = Socket->WaitAndReceive(timeoutSeconds, length, ok, ready);
    if (ready) {
        if (!ok) SocketIntf->Disconnect();
        return data != nullptr;
    }
    // WaitAndReceive gives the same answer for a missing socket as for a time-out; this check
    // turns the first into an error.
    if (SocketIntf->GetHandle() == plat::kInvalidSocket) RaiseError("No connection established");
    return false;
}

void TQxTcpBlockClient::Disconnect() { SocketIntf->Disconnect(); }

// The handler is stored on the socket object, which lasts as long as the client, so it stays in
// place across reconnects.
void TQxTcpBlockClient::SetOnError(TQxErrorEvent handler) { Socket->OnError = std::move(handler); }
TQxErrorEvent TQxTcpBlockClient::GetOnError() { return Socket->OnError; }
