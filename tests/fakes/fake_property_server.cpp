#include "fakes/fake_property_server.h"

#include <stdexcept>

#include "fakes/fake_socket_layer.h"

namespace {
plat::SocketLayer& S() { return plat::RealSockets(); }

void Close(plat::SocketHandle& h) {
    if (h != plat::kInvalidSocket) S().CloseSocket(h);
    h = plat::kInvalidSocket;
}

bool Readable(plat::SocketHandle h) {
    plat::TimeVal tv{0, 20000};
    return S().Select(h, false, &tv) > 0;
}

void Send(plat::SocketHandle h, const std::string& text) {
    S().Send(h, text.data(), static_cast<int>(text.size()), 0);
}
}  // namespace

PropertyServer::PropertyServer(uint16_t port) {
    EnsureSocketLibrary();
    Listen(port);
    thread_ = std::thread([this] { Serve(); });
}

PropertyServer::~PropertyServer() {
    stop_ = true;
    thread_.join();
    Close(listener_);
}

void PropertyServer::SetValue(const std::string& path, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[path] = value;
    if (client_ != plat::kInvalidSocket && subscribed_.count(path) && !stall)
        Send(client_, path + "=" + value + "\r\n");
}

void PropertyServer::SendLine(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (client_ != plat::kInvalidSocket) Send(client_, text);
}

void PropertyServer::Listen(uint16_t port) {
    listener_ = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    plat::SockAddrIn a;
    a.address = S().InetAddr("127.0.0.1");
    a.port = plat::HostToNet16(port);
    if (S().Bind(listener_, a) != 0 || S().Listen(listener_, 4) != 0 ||
        S().GetSockName(listener_, a) != 0)
        throw std::runtime_error("property server: cannot listen");
    port_ = plat::NetToHost16(a.port);
}

std::string PropertyServer::Answer(const std::string& line) {
    if (line == "data") sawData = true;
    if (line.rfind("subscribe ", 0) == 0) {
        ++subscriptions;
        const std::string path = line.substr(10);
        if (stall) return "";
        if (path == kTied) return line + "\r\nError:Tied properties cannot register listeners\r\n/> ";
        subscribed_.insert(path);
        return line + "\r\n/> ";
    }
    if (line.rfind("get ", 0) != 0) return "";
    ++gets;
    if (stall || ignoreGets) return "";
    if (junkReplies > 0) {
        --junkReplies;
        return "this is not a number\r\n/> ";
    }
    const std::string path = line.substr(4);
    const auto it = values_.find(path);
    return path + " = '" + (it == values_.end() ? "" : it->second) + "' (" +
           (it == values_.end() ? "unknown" : "double") + ")\r\n/> ";
}

void PropertyServer::Serve() {
    while (!stop_) {
        if (!Readable(listener_)) continue;
        plat::SocketHandle c = S().Accept(listener_);
        if (c == plat::kInvalidSocket) continue;
        ++connections;
        {
            std::lock_guard lock(mutex_);
            client_ = c;
            subscribed_.clear();
        }
        std::string pending;
        bool open = true;
        while (open && !stop_) {
            if (endless) Send(c, std::string(4096, '7'));
            if (!Readable(c)) continue;
            char buffer[512];
            const int n = S().Recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            if (pending.find("get " + std::string(kRunning)) != std::string::npos) ++rounds;
            size_t end;
            std::string out;
            std::lock_guard lock(mutex_);
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.rfind("get ", 0) == 0 && closeNext.exchange(false)) {
                    open = false;
                    break;
                }
                out += Answer(line);
            }
            if (!out.empty()) Send(c, out);
        }
        {
            std::lock_guard lock(mutex_);
            client_ = plat::kInvalidSocket;
        }
        Close(c);
    }
}
