// The HTTP side of the server, on Boost.Beast and Asio: one thread runs every HTTP connection and
// every browser gauge's WebSocket, each as a chain of asynchronous operations.
#include "server/http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "server/server.h"

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

struct PageFile {
    std::filesystem::path path;
    std::filesystem::path gzipPath;  // empty when there is no gzip copy
    std::string type;
};

std::string ContentType(const std::string& name) {
    const std::string extension = std::filesystem::path(name).extension().string();
    if (extension == ".html") return "text/html; charset=utf-8";
    if (extension == ".js") return "text/javascript; charset=utf-8";
    if (extension == ".wasm") return "application/wasm";
    if (extension == ".png") return "image/png";
    if (extension == ".css") return "text/css; charset=utf-8";
    if (extension == ".json") return "application/json";
    return "application/octet-stream";
}

bool ReadWholeFile(const std::filesystem::path& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return false;
    contents = std::move(out).str();
    return true;
}

// What a target names, before any file is looked at: a name of the page, one of the fixed
// endpoints, or a refusal. The query string is no part of the name.
enum class TargetCheck { kOk, kTooLong, kRefused };

TargetCheck CheckTarget(std::string_view target, std::string& path) {
    if (target.size() > kMaxTargetBytes) return TargetCheck::kTooLong;
    path = std::string(target.substr(0, target.find('?')));
    // Only plain names below the root: no dot segments, no encoded bytes (an encoded dot or
    // slash included), no separators of another system, no drive or scheme, no empty segment.
    if (path.empty() || path.front() != '/') return TargetCheck::kRefused;
    if (path.find("..") != std::string::npos || path.find('%') != std::string::npos ||
        path.find('\\') != std::string::npos || path.find("//") != std::string::npos ||
        path.find(':') != std::string::npos)
        return TargetCheck::kRefused;
    for (const char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return TargetCheck::kRefused;
    return TargetCheck::kOk;
}

bool AcceptsGzip(const http::request<http::empty_body>& request) {
    const auto field = request.find(http::field::accept_encoding);
    if (field == request.end()) return false;
    const std::string_view value(field->value().data(), field->value().size());
    return value.find("gzip") != std::string_view::npos;
}

}  // namespace

class HttpService::Impl {
public:
    Impl(std::string root, HttpHooks hooks, int threads)
        : root_(std::move(root)), hooks_(std::move(hooks)) {
        for (int i = 0; i < std::max(1, threads); ++i) loops_.push_back(std::make_unique<Loop>());
    }

    void ListFiles() {
        files_.clear();
        if (root_.empty()) return;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
            if (!entry.is_regular_file(error)) continue;
            const std::string name = entry.path().filename().string();
            if (name.size() > 3 && name.ends_with(".gz")) continue;
            PageFile file;
            file.path = entry.path();
            file.type = ContentType(name);
            std::filesystem::path gzip = entry.path();
            gzip += ".gz";
            if (std::filesystem::is_regular_file(gzip, error)) file.gzipPath = gzip;
            files_[name] = file;
        }
    }

    const HttpHooks& Hooks() const { return hooks_; }
    const std::map<std::string, PageFile>& Files() const { return files_; }
    bool HasPage() const { return files_.count("index.html") != 0; }

    void Start() {
        for (auto& loop : loops_) {
            Loop& mine = *loop;
            mine.work.emplace(net::make_work_guard(mine.context));
            mine.thread = std::thread([this, &mine] {
                for (;;) {
                    try {
                        mine.context.run();
                        return;
                    } catch (const std::exception& e) {
                        // A handler's failure ends its own connection only.
                        if (hooks_.log) hooks_.log(std::string("http: ") + e.what());
                    }
                }
            });
        }
    }

    void Stop() {
        for (auto& loop : loops_) {
            loop->work.reset();
            loop->context.stop();
        }
        for (auto& loop : loops_)
            if (loop->thread.joinable()) loop->thread.join();
    }

    void Adopt(plat::SocketHandle socket, std::string initial, uint64_t id, const std::string& peer,
               std::shared_ptr<void> hold);

private:
    // One event loop per thread, each with connections of its own: a connection's handlers all
    // run on its loop's thread, so an exchange never waits for another thread to wake up.
    struct Loop {
        net::io_context context{1};
        std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
        std::thread thread;
    };

    const std::string root_;
    const HttpHooks hooks_;
    std::map<std::string, PageFile> files_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<size_t> nextLoop_{0};
};

namespace {

// One browser gauge: the WebSocket on /query. Requests are answered in the order they came; the
// next message is read once the replies to the last one are sent, so a gauge that does not read
// its replies stops being served instead of piling them up.
class WebSocketGauge : public std::enable_shared_from_this<WebSocketGauge> {
public:
    WebSocketGauge(HttpService::Impl& service, beast::tcp_stream&& stream, uint64_t id, std::string peer,
                   std::shared_ptr<void> hold)
        : service_(service), socket_(std::move(stream)), id_(id), peer_(std::move(peer)),
          hold_(std::move(hold)), idleCheck_(socket_.get_executor()) {}

    void Start(http::request<http::empty_body> request) {
        beast::get_lowest_layer(socket_).expires_never();
        // The handshake has its time limit; the idle limit is checked every few seconds
        // instead of with a timer set again for every message.
        websocket::stream_base::timeout timeouts =
            websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = std::chrono::seconds(kRequestSeconds);
        timeouts.idle_timeout = websocket::stream_base::none();
        socket_.set_option(timeouts);
        socket_.read_message_max(kMaxWebSocketMessage);
        socket_.binary(true);
        userAgent_ = std::string(request[http::field::user_agent]);
        socket_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error) return;
            self->gauge_ = self->service_.Hooks().gauge(self->id_, self->peer_, self->userAgent_);
            self->lastMessage_ = std::chrono::steady_clock::now();
            self->CheckIdle();
            self->Read();
        });
    }

private:
    static constexpr auto kIdleCheck = std::chrono::seconds(5);

    // The check holds the gauge weakly: a gauge whose connection has ended goes at once.
    void CheckIdle() {
        idleCheck_.expires_after(kIdleCheck);
        idleCheck_.async_wait([weak = weak_from_this()](beast::error_code error) {
            const auto self = weak.lock();
            if (error || !self) return;
            if (std::chrono::steady_clock::now() - self->lastMessage_ <
                std::chrono::seconds(kWebSocketIdleSeconds)) {
                self->CheckIdle();
                return;
            }
            if (self->service_.Hooks().log)
                self->service_.Hooks().log("browser gauge " + std::to_string(self->id_) + " (" +
                                           self->peer_ + ") closed: no request for " +
                                           std::to_string(kWebSocketIdleSeconds) + " s");
            beast::error_code ignored;
            beast::get_lowest_layer(self->socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->socket_).close();
        });
    }

    void Read() {
        socket_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, size_t) {
            self->OnRead(error);
        });
    }

    void OnRead(beast::error_code error) {
        if (error) {
            if (error == websocket::error::message_too_big && service_.Hooks().log)
                service_.Hooks().log("browser gauge " + std::to_string(id_) + " (" + peer_ +
                                     ") closed: a message of more than " +
                                     std::to_string(kMaxWebSocketMessage) + " bytes");
            return;
        }
        lastMessage_ = std::chrono::steady_clock::now();
        input_ += beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        size_t start = 0;
        for (;;) {
            const size_t zero = input_.find('\0', start);
            if (zero == std::string::npos) break;
            output_ += gauge_->Answer(std::string_view(input_).substr(start, zero - start));
            output_.push_back('\0');
            start = zero + 1;
        }
        input_.erase(0, start);
        if (input_.size() > kMaxRequestLength) {
            if (service_.Hooks().log)
                service_.Hooks().log("browser gauge " + std::to_string(id_) + " (" + peer_ +
                                     ") closed: a request of more than " +
                                     std::to_string(kMaxRequestLength) + " bytes without its zero byte");
            socket_.async_close(websocket::close_code::policy_error,
                                [self = shared_from_this()](beast::error_code) {});
            return;
        }
        if (output_.empty()) {
            Read();
            return;
        }
        socket_.async_write(net::buffer(output_), [self = shared_from_this()](beast::error_code e, size_t) {
            self->output_.clear();
            if (!e) self->Read();
        });
    }

    HttpService::Impl& service_;
    websocket::stream<beast::tcp_stream> socket_;
    beast::flat_buffer buffer_;
    std::string input_;
    std::string output_;
    const uint64_t id_;
    const std::string peer_;
    const std::shared_ptr<void> hold_;
    std::string userAgent_;
    std::unique_ptr<BrowserGauge> gauge_;
    net::steady_timer idleCheck_;
    std::chrono::steady_clock::time_point lastMessage_;
};

// One HTTP connection: requests one after another (keep-alive), each answered in full before
// the next is read.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(HttpService::Impl& service, tcp::socket&& socket, uint64_t id, std::string peer,
                   std::shared_ptr<void> hold)
        : service_(service), stream_(std::move(socket)), id_(id), peer_(std::move(peer)),
          hold_(std::move(hold)) {}

    void Start(const std::string& initial) {
        const size_t copied = net::buffer_copy(buffer_.prepare(initial.size()), net::buffer(initial));
        buffer_.commit(copied);
        ReadRequest();
    }

private:
    void ReadRequest() {
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
        parser_->body_limit(0);
        stream_.expires_after(std::chrono::seconds(first_ ? kRequestSeconds : kKeepAliveSeconds));
        first_ = false;
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, size_t) {
            self->OnRequest(error);
        });
    }

    void OnRequest(beast::error_code error) {
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == net::error::operation_aborted) {
            Close();
            return;
        }
        if (error == http::error::body_limit) {
            // A request with a body: nothing here takes one.
            const http::verb method = parser_->get().method();
            SendError(method == http::verb::get || method == http::verb::head
                          ? http::status::payload_too_large
                          : http::status::method_not_allowed,
                      parser_->get().version(), true);
            return;
        }
        if (error) {
            // A header past its bound or a request that does not parse: told once, then closed.
            const bool tooLarge = error == http::error::header_limit || error == http::error::buffer_overflow;
            SendError(tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request,
                      11, true);
            return;
        }
        http::request<http::empty_body> request = parser_->release();
        const unsigned version = request.version();
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            SendError(http::status::method_not_allowed, version, true);
            return;
        }
        std::string path;
        const std::string_view target(request.target().data(), request.target().size());
        switch (CheckTarget(target, path)) {
            case TargetCheck::kTooLong: SendError(http::status::uri_too_long, version, true); return;
            case TargetCheck::kRefused: SendError(http::status::bad_request, version, true); return;
            case TargetCheck::kOk: break;
        }
        if (path == "/query") {
            if (!websocket::is_upgrade(request)) {
                SendError(http::status::upgrade_required, version, !request.keep_alive());
                return;
            }
            auto gauge = std::make_shared<WebSocketGauge>(service_, std::move(stream_), id_, peer_, hold_);
            gauge->Start(std::move(request));
            return;
        }
        const bool head = request.method() == http::verb::head;
        if (path == "/status" || path == "/status.json") {
            // The document is built elsewhere (at most a few times a second, for every
            // connection at once); the answer goes out on this connection's loop.
            const bool json = path == "/status.json";
            const bool keepAlive = request.keep_alive();
            service_.Hooks().status(json, [self = shared_from_this(), json, version, keepAlive,
                                           head](std::shared_ptr<const std::string> document) {
                net::post(self->stream_.get_executor(), [self, json, version, keepAlive, head,
                                                         document = std::move(document)] {
                    if (!document) {
                        self->SendError(http::status::service_unavailable, version, true);
                        return;
                    }
                    self->Send(http::status::ok, version, keepAlive,
                               json ? "application/json" : "text/html; charset=utf-8", *document,
                               head, false);
                });
            });
            return;
        }
        const std::string name = path == "/" ? "index.html" : path.substr(1);
        const auto file = service_.Files().find(name);
        if (file == service_.Files().end()) {
            SendError(http::status::not_found, version, !request.keep_alive());
            return;
        }
        const bool gzip = !file->second.gzipPath.empty() && AcceptsGzip(request);
        std::string contents;
        if (!ReadWholeFile(gzip ? file->second.gzipPath : file->second.path, contents)) {
            SendError(http::status::internal_server_error, version, true);
            return;
        }
        Send(http::status::ok, version, request.keep_alive(), file->second.type, std::move(contents),
             head, gzip);
    }

    void SendError(http::status status, unsigned version, bool close) {
        const std::string text = std::to_string(static_cast<unsigned>(status)) + " " +
                                 std::string(http::obsolete_reason(status)) + "\n";
        Send(status, version, !close, "text/plain; charset=utf-8", text, false, false);
    }

    void Send(http::status status, unsigned version, bool keepAlive, const std::string& type,
              std::string body, bool head, bool gzip) {
        auto response = std::make_shared<http::response<http::string_body>>(status, version);
        response->set(http::field::server, "cockpit-server");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-cache");
        response->set("X-Content-Type-Options", "nosniff");
        if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
        if (gzip) response->set(http::field::content_encoding, "gzip");
        response->set(http::field::vary, "Accept-Encoding");
        response->keep_alive(keepAlive);
        const size_t length = body.size();
        response->body() = std::move(body);
        response->prepare_payload();
        if (head) {
            response->body().clear();
            response->content_length(length);
        }
        stream_.expires_after(std::chrono::seconds(kKeepAliveSeconds));
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](beast::error_code error, size_t) {
                              if (error || !response->keep_alive()) {
                                  self->Close();
                                  return;
                              }
                              self->ReadRequest();
                          });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    HttpService::Impl& service_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kMaxHeaderBytes};
    std::optional<http::request_parser<http::empty_body>> parser_;
    const uint64_t id_;
    const std::string peer_;
    const std::shared_ptr<void> hold_;
    bool first_ = true;
};

}  // namespace

void HttpService::Impl::Adopt(plat::SocketHandle handle, std::string initial, uint64_t id,
                              const std::string& peer, std::shared_ptr<void> hold) {
    net::io_context& context = loops_[nextLoop_++ % loops_.size()]->context;
    net::post(context, [this, &context, handle, initial = std::move(initial), id, peer,
                        hold = std::move(hold)]() mutable {
        tcp::socket socket(context);
        beast::error_code error;
        socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(handle), error);
        if (error) {
            plat::Sockets().CloseSocket(handle);
            return;
        }
        std::make_shared<HttpConnection>(*this, std::move(socket), id, peer, std::move(hold))->Start(initial);
    });
}

HttpService::HttpService(std::string webRoot, HttpHooks hooks, int threads)
    : impl_(std::make_unique<Impl>(std::move(webRoot), std::move(hooks), threads)) {}

HttpService::~HttpService() { Stop(); }

void HttpService::Start() {
    impl_->ListFiles();
    impl_->Start();
}

void HttpService::Stop() { impl_->Stop(); }

void HttpService::Adopt(plat::SocketHandle socket, std::string initial, uint64_t id,
                        const std::string& peer, std::shared_ptr<void> hold) {
    impl_->Adopt(socket, std::move(initial), id, peer, std::move(hold));
}

size_t HttpService::FileCount() const { return impl_->Files().size(); }

std::string FindWebRoot(const std::string& configured, const std::string& programPath) {
    if (!configured.empty()) return configured;
    std::error_code error;
    std::filesystem::path program = programPath;
#ifdef _WIN32
    char module[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    if (length > 0 && length < MAX_PATH) program = std::string(module, length);
#else
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) program = self;
#endif
    const std::filesystem::path folder = program.parent_path();
    for (const std::filesystem::path& candidate :
         {folder / "web", folder / ".." / "share" / "tavro-altimeter" / "web"}) {
        if (std::filesystem::is_regular_file(candidate / "index.html", error))
            return candidate.lexically_normal().string();
    }
    return "";
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string HtmlText(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace server
