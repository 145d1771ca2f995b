// The HTTP side of the server, on Boost.Beast and Asio: a few event loops, each on a thread of its
// own, run the HTTP connections and the browser gauges' WebSockets, each connection as a chain
// of asynchronous operations on one loop.
#include "server/http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/zlib.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "server/log.h"
#include "server/server.h"

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Bytes of a decompressed file that are made at a time and shared by the connections that send
// them.
constexpr size_t kPieceBytes = 64 * 1024;

// The decompressed form of a gzip file, made piece by piece as far as its furthest reader has
// come. Pieces never move once made, so a connection sends straight from them; the whole goes
// when its last reader does.
class Inflated {
public:
    Inflated(std::shared_ptr<const std::string> gzip, size_t start, size_t length)
        : gzip_(std::move(gzip)), pieces_((length + kPieceBytes - 1) / kPieceBytes), length_(length) {
        inflater_.reset(15);
        stream_.next_in = gzip_->data() + start;
        stream_.avail_in = gzip_->size() - start;
    }

    // The piece that holds byte `offset`: false when the compressed copy does not hold it.
    bool Piece(size_t offset, const char*& data, size_t& size) {
        const size_t index = offset / kPieceBytes;
        std::lock_guard<std::mutex> lock(mutex_);
        while (made_ <= index) {
            if (!MakeNext()) return false;
        }
        const size_t pieceStart = index * kPieceBytes;
        data = pieces_[index].get() + (offset - pieceStart);
        size = std::min(kPieceBytes, length_ - pieceStart) - (offset - pieceStart);
        return true;
    }

private:
    bool MakeNext() {
        if (failed_ || made_ >= pieces_.size()) return false;
        const size_t size = std::min(kPieceBytes, length_ - made_ * kPieceBytes);
        auto piece = std::make_unique<char[]>(size);
        stream_.next_out = piece.get();
        stream_.avail_out = size;
        while (stream_.avail_out > 0) {
            beast::error_code error;
            inflater_.write(stream_, beast::zlib::Flush::none, error);
            if (error == beast::zlib::error::end_of_stream && stream_.avail_out == 0) break;
            if (error && error != beast::zlib::error::need_buffers) {
                failed_ = true;
                return false;
            }
            if (error == beast::zlib::error::need_buffers && stream_.avail_in == 0) {
                failed_ = true;
                return false;
            }
        }
        pieces_[made_++] = std::move(piece);
        return true;
    }

    const std::shared_ptr<const std::string> gzip_;
    std::mutex mutex_;
    beast::zlib::inflate_stream inflater_;
    beast::zlib::z_params stream_;
    std::vector<std::unique_ptr<char[]>> pieces_;
    size_t made_ = 0;
    bool failed_ = false;
    const size_t length_;
};

// Where the deflate data of a gzip file starts and how long its contents are: false when it is
// no gzip file (RFC 1952: a fixed header, optional fields, the data, CRC and size at the end).
bool GzipParts(const std::string& gzip, size_t& start, size_t& length) {
    if (gzip.size() < 18 || static_cast<unsigned char>(gzip[0]) != 0x1F ||
        static_cast<unsigned char>(gzip[1]) != 0x8B || gzip[2] != 8)
        return false;
    const unsigned flags = static_cast<unsigned char>(gzip[3]);
    size_t at = 10;
    auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(gzip[i])); };
    if (flags & 0x04) {  // extra field
        if (at + 2 > gzip.size()) return false;
        at += 2 + (byte(at) | byte(at + 1) << 8);
    }
    for (const unsigned text : {0x08u, 0x10u}) {  // name, comment: zero-terminated
        if (!(flags & text)) continue;
        const size_t zero = gzip.find('\0', at);
        if (zero == std::string::npos) return false;
        at = zero + 1;
    }
    if (flags & 0x02) at += 2;  // header CRC
    if (at + 8 > gzip.size()) return false;
    start = at;
    const size_t end = gzip.size() - 4;
    length = byte(end) | byte(end + 1) << 8 | byte(end + 2) << 16 | byte(end + 3) << 24;
    return true;
}

struct PageFile {
    std::string type;
    std::string etag;  // of the contents; the gzip form's has "-gzip" before its closing quote
    // The file's bytes as they are on disk, or its gzip copy's.
    std::shared_ptr<const std::string> bytes;
    bool compressed = false;
    size_t gzipStart = 0;  // with `compressed`: where the deflate data starts
    size_t length = 0;     // the contents' length (decompressed)
    std::mutex inflatedMutex;
    std::weak_ptr<Inflated> inflated;

    std::shared_ptr<Inflated> Decompressed() {
        std::lock_guard<std::mutex> lock(inflatedMutex);
        auto shared = inflated.lock();
        if (!shared) {
            shared = std::make_shared<Inflated>(bytes, gzipStart, length);
            inflated = shared;
        }
        return shared;
    }
};

std::string ContentType(const std::string& name) {
    const std::string extension = std::filesystem::path(name).extension().string();
    if (extension == ".html") return "text/html; charset=utf-8";
    if (extension == ".js") return "text/javascript; charset=utf-8";
    if (extension == ".wasm") return "application/wasm";
    if (extension == ".png") return "image/png";
    if (extension == ".css") return "text/css; charset=utf-8";
    if (extension == ".json") return "application/json";
    if (extension == ".webmanifest") return "application/manifest+json";
    if (extension == ".svg") return "image/svg+xml";
    if (extension == ".mp4") return "video/mp4";
    if (extension == ".webm") return "video/webm";
    return "application/octet-stream";
}

// The bytes of a regular file that is no link, opened so that a link put in its place since it
// was listed is not followed either.
bool ReadRegularFile(const std::filesystem::path& path, std::string& contents) {
#ifdef _WIN32
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::regular)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return false;
    contents = std::move(out).str();
    return true;
#else
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    contents.clear();
    if (ok) contents.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
#endif
}

// A strong validator of the bytes: their FNV-1a hash and length.
std::string EntityTag(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    char text[48];
    std::snprintf(text, sizeof text, "\"%016llx-%zx\"", static_cast<unsigned long long>(hash), bytes.size());
    return text;
}

std::string_view FieldValue(const http::request<http::empty_body>& request, http::field field) {
    const auto it = request.find(field);
    if (it == request.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether If-None-Match names the tag (weak comparison: a W/ prefix does not matter; "*" names
// any).
bool NoneMatchNames(std::string_view header, std::string_view tag) {
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == '\t' || header[at] == ','))
            ++at;
        if (at >= header.size()) break;
        if (header[at] == '*') return true;
        if (header.substr(at, 2) == "W/") at += 2;
        if (at >= header.size() || header[at] != '"') return false;
        const size_t close = header.find('"', at + 1);
        if (close == std::string_view::npos) return false;
        if (header.substr(at, close + 1 - at) == tag) return true;
        at = close + 1;
    }
    return false;
}

// A qvalue (RFC 9110 12.4.2): "0" to "1", at most three decimals; -1 when malformed.
double QValue(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return -1;
    if (text.size() == 1) return text[0] - '0';
    if (text[1] != '.') return -1;
    double value = text[0] - '0';
    double scale = 0.1;
    for (const char c : text.substr(2)) {
        if (c < '0' || c > '9' || (text[0] == '1' && c != '0')) return -1;
        value += (c - '0') * scale;
        scale /= 10;
    }
    return value;
}

// Whether to send the gzip form: Accept-Encoding gives gzip (or x-gzip, or "*") a weight above
// zero and no less than that of the uncompressed form. Without the field, the uncompressed form.
bool PrefersGzip(const http::request<http::empty_body>& request) {
    const auto field = request.find(http::field::accept_encoding);
    if (field == request.end()) return false;
    double gzip = -1, identity = -1, any = -1;
    for (const auto& coding : http::ext_list(field->value())) {
        double q = 1;
        for (const auto& param : coding.second)
            if (EqualNoCase(std::string_view(param.first.data(), param.first.size()), "q"))
                q = QValue(std::string_view(param.second.data(), param.second.size()));
        if (q < 0) continue;
        const std::string_view name(coding.first.data(), coding.first.size());
        if (EqualNoCase(name, "gzip") || EqualNoCase(name, "x-gzip")) gzip = std::max(gzip, q);
        else if (EqualNoCase(name, "identity")) identity = q;
        else if (name == "*") any = q;
    }
    if (gzip < 0) gzip = any < 0 ? 0 : any;
    if (identity < 0) identity = any < 0 ? 1 : any;
    return gzip > 0 && gzip >= identity;
}

// A Host value as RFC 3986 writes an authority without user information: host and port.
bool PlausibleHost(std::string_view host) {
    for (const char c : host) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) continue;
        if (std::string_view("-._~!$&'()*+,;=:[]%").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// What a target names, before any file is looked at: a name of the page, one of the fixed
// endpoints, or a refusal. The query string is no part of the name; a target in absolute form
// gives its authority too.
enum class TargetCheck { kOk, kTooLong, kRefused };

TargetCheck CheckTarget(std::string_view target, std::string& path, std::string& authority) {
    if (target.size() > kMaxTargetBytes) return TargetCheck::kTooLong;
    constexpr std::string_view kScheme = "http://";
    if (target.size() >= kScheme.size() && EqualNoCase(target.substr(0, kScheme.size()), kScheme)) {
        const std::string_view rest = target.substr(kScheme.size());
        const size_t slash = rest.find_first_of("/?");
        authority = std::string(rest.substr(0, slash));
        if (authority.empty() || !PlausibleHost(authority) || authority.find('@') != std::string::npos)
            return TargetCheck::kRefused;
        if (slash == std::string_view::npos || rest[slash] == '?') {
            path = "/";
            return TargetCheck::kOk;
        }
        target = rest.substr(slash);
    }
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

std::string NotFoundPage(bool hasGauge) {
    std::string page =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Not found</title>"
        "<style>body{font-family:sans-serif;background:#111;color:#eee;margin:2em}"
        "a{color:#9cf}</style></head>\n<body><h1>Not found</h1>\n<p>This cockpit server has no "
        "page at this address.</p>\n";
    page += hasGauge ? "<p><a href=\"/\">Open the altimeter</a></p>\n"
                     : "<p>It serves no gauge page; <a href=\"/status\">its status</a> is here.</p>\n";
    return page + "</body></html>\n";
}

}  // namespace

class HttpService::Impl {
public:
    Impl(std::string root, HttpHooks hooks, int threads, HttpLimits limits)
        : root_(std::move(root)), hooks_(std::move(hooks)), limits_(limits),
          notFound_(NotFoundPage(false)) {
        for (int i = 0; i < std::max(1, threads); ++i) loops_.push_back(std::make_unique<Loop>());
    }

    // Reads the page's files: the regular files of the folder (no links, nothing below it); a
    // file NAME.gz stands for NAME, whether NAME is there or not.
    void ListFiles() {
        files_.clear();
        if (root_.empty()) return;
        std::error_code error;
        std::vector<std::string> leftOut;
        std::map<std::string, std::filesystem::path> plain, gzip;
        for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
            const std::string name = entry.path().filename().string();
            if (entry.symlink_status(error).type() != std::filesystem::file_type::regular) {
                leftOut.push_back(name);
                continue;
            }
            if (name.size() > 3 && name.ends_with(".gz")) gzip[name.substr(0, name.size() - 3)] = entry.path();
            else plain[name] = entry.path();
        }
        size_t held = 0;
        auto add = [&](const std::string& name, const std::filesystem::path& path, bool compressed) {
            auto bytes = std::make_shared<std::string>();
            auto file = std::make_unique<PageFile>();
            if (!ReadRegularFile(path, *bytes) ||
                (compressed && !GzipParts(*bytes, file->gzipStart, file->length))) {
                leftOut.push_back(path.filename().string());
                return false;
            }
            file->type = ContentType(name);
            file->compressed = compressed;
            if (!compressed) file->length = bytes->size();
            file->etag = EntityTag(*bytes);
            held += bytes->size();
            file->bytes = std::move(bytes);
            files_[name] = std::move(file);
            return true;
        };
        for (const auto& [name, path] : gzip) add(name, path, true);
        for (const auto& [name, path] : plain)
            if (!files_.count(name) && !add(name, path, false)) continue;
        notFound_ = NotFoundPage(HasPage());
        if (hooks_.log) {
            std::string line = "web page: " + std::to_string(files_.size()) + " files from " + root_ + " (" +
                               std::to_string(held / 1024) + " KB held)";
            if (!leftOut.empty()) {
                std::sort(leftOut.begin(), leftOut.end());
                line += "; left out, not a regular file or unreadable:";
                for (const std::string& name : leftOut) line += " " + Printable(name);
            }
            hooks_.log(line);
        }
    }

    const HttpHooks& Hooks() const { return hooks_; }
    const HttpLimits& Limits() const { return limits_; }
    PageFile* File(const std::string& name) const {
        const auto it = files_.find(name);
        return it == files_.end() ? nullptr : it->second.get();
    }
    size_t FileCount() const { return files_.size(); }
    bool HasPage() const { return files_.count("index.html") != 0; }
    const std::string& NotFound() const { return notFound_; }

    // The HTTP connections open now. When the last one goes, the memory that their sends took
    // (many small pieces all over the heap) is given back to the system at once.
    void ConnectionOpened() { ++connections_; }
    void ConnectionClosed() {
        if (--connections_ == 0) {
#ifdef __GLIBC__
            malloc_trim(0);
#endif
        }
    }

    void PeerLog(uint32_t address, const std::string& line) const {
        if (hooks_.peerLog) hooks_.peerLog(address, line);
    }

    void Start() {
        for (auto& loop : loops_) {
            // The reference stays valid in the thread, because loops_ is not changed after the
            // constructor.
            Loop& mine = *loop;
            // Without the guard, run would return as soon as a loop had no connection, and its
            // thread would end before the first one came.
            mine.work.emplace(net::make_work_guard(mine.context));
            mine.thread = std::thread([this, &mine] {
                // An exception leaves run but does not stop the context, so run is simply called
                // again and the other connections of the loop go on. A normal return means that
                // the loop was stopped.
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

    // All loops are told to stop before the first join, so they wind down together. May be called
    // twice, or without Start, because only joinable threads are joined. It must not be called
    // from a loop's own thread, which would then wait for itself.
    void Stop() {
        for (auto& loop : loops_) {
            loop->work.reset();
            loop->context.stop();
        }
        for (auto& loop : loops_)
            if (loop->thread.joinable()) loop->thread.join();
    }

    void Adopt(plat::SocketHandle socket, std::string initial, uint64_t id, const std::string& peer,
               std::shared_ptr<void> peerSlot, int64_t arrivingMs);

private:
    // One event loop per thread, each with connections of its own: a connection's handlers all
    // run on its loop's thread, so an exchange never waits for another thread to wake up.
    struct Loop {
        // The 1 tells Asio that a single thread runs this context.
        net::io_context context{1};
        // Optional so that Stop can let go of the guard and Start can make it.
        std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
        std::thread thread;
    };

    const std::string root_;
    const HttpHooks hooks_;
    const HttpLimits limits_;
    std::map<std::string, std::unique_ptr<PageFile>> files_;
    std::string notFound_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<size_t> nextLoop_{0};
    std::atomic<size_t> connections_{0};
};

namespace {

// One browser gauge: the WebSocket on /query. Requests are answered in the order they came; the
// next message is read once the replies to the last one are sent, so a gauge that does not read
// its replies stops being served instead of piling them up.
class WebSocketGauge : public std::enable_shared_from_this<WebSocketGauge> {
public:
    WebSocketGauge(HttpService::Impl& service, beast::tcp_stream&& stream, uint64_t id, std::string peer,
                   uint32_t address, std::shared_ptr<void> peerSlot)
        : service_(service), socket_(std::move(stream)), id_(id), peer_(std::move(peer)), address_(address),
          peerSlot_(std::move(peerSlot)), idleCheck_(socket_.get_executor()) {}

    void Start(http::request<http::empty_body> request) {
        beast::get_lowest_layer(socket_).expires_never();
        // The handshake has its time limit; the idle limit is checked every second instead of
        // with a timer set again for every message.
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
            self->lastRequest_ = std::chrono::steady_clock::now();
            if (self->service_.Limits().idleSeconds > 0) self->CheckIdle();
            self->Read();
        });
    }

private:
    static constexpr auto kIdleCheck = std::chrono::seconds(1);

    // The check holds the gauge weakly: a gauge whose connection has ended goes at once.
    void CheckIdle() {
        idleCheck_.expires_after(kIdleCheck);
        idleCheck_.async_wait([weak = weak_from_this()](beast::error_code error) {
            const auto self = weak.lock();
            if (error || !self) return;
            const int idleSeconds = self->service_.Limits().idleSeconds;
            if (std::chrono::steady_clock::now() - self->lastRequest_ < std::chrono::seconds(idleSeconds)) {
                self->CheckIdle();
                return;
            }
            self->service_.PeerLog(self->address_, "browser gauge " + std::to_string(self->id_) + " (" +
                                                       self->peer_ + ") closed: no request for " +
                                                       std::to_string(idleSeconds) + " s");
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
            if (error == websocket::error::message_too_big)
                service_.PeerLog(address_, "browser gauge " + std::to_string(id_) + " (" + peer_ +
                                               ") closed: a message of more than " +
                                               std::to_string(kMaxWebSocketMessage) + " bytes");
            return;
        }
        input_ += beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        size_t start = 0;
        for (;;) {
            const size_t zero = input_.find('\0', start);
            if (zero == std::string::npos) break;
            output_ += gauge_->Answer(std::string_view(input_).substr(start, zero - start));
            output_.push_back('\0');
            start = zero + 1;
            lastRequest_ = std::chrono::steady_clock::now();
        }
        input_.erase(0, start);
        if (input_.size() > kMaxRequestLength) {
            service_.PeerLog(address_, "browser gauge " + std::to_string(id_) + " (" + peer_ +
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
    const uint32_t address_;
    const std::shared_ptr<void> peerSlot_;
    std::string userAgent_;
    std::unique_ptr<BrowserGauge> gauge_;
    net::steady_timer idleCheck_;
    std::chrono::steady_clock::time_point lastRequest_;
};

// One HTTP connection: requests one after another (keep-alive), each answered in full before
// the next is read. A file's bytes are sent from the service's one copy of them.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(HttpService::Impl& service, tcp::socket&& socket, uint64_t id, std::string peer,
                   std::shared_ptr<void> peerSlot)
        : service_(service), stream_(std::move(socket)), id_(id), peer_(std::move(peer)),
          peerSlot_(std::move(peerSlot)) {
        beast::error_code error;
        const auto remote = stream_.socket().remote_endpoint(error);
        if (!error && remote.address().is_v4()) address_ = remote.address().to_v4().to_uint();
        service_.ConnectionOpened();
    }
    ~HttpConnection() { service_.ConnectionClosed(); }

    void Start(const std::string& initial, int64_t arrivingMs) {
        const size_t copied = net::buffer_copy(buffer_.prepare(initial.size()), net::buffer(initial));
        buffer_.commit(copied);
        const int64_t left = std::max<int64_t>(0, kRequestSeconds * int64_t{1000} - arrivingMs);
        ReadRequest(std::chrono::milliseconds(left));
    }

private:
    // The next request: its time counts from its first byte, which a keep-alive connection may
    // wait for a while.
    void AwaitRequest() {
        if (buffer_.size() > 0) {
            ReadRequest(std::chrono::seconds(kRequestSeconds));
            return;
        }
        buffer_.shrink_to_fit();
        stream_.expires_after(std::chrono::seconds(kKeepAliveSeconds));
        stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code error, size_t n) {
            if (error) {
                self->Close();
                return;
            }
            self->buffer_.commit(n);
            self->ReadRequest(std::chrono::seconds(kRequestSeconds));
        });
    }

    void ReadRequest(std::chrono::milliseconds timeLeft) {
        parser_.emplace();
        // One byte over the bound lets the exact count below decide.
        parser_->header_limit(static_cast<uint32_t>(kMaxHeaderBytes + 1));
        parser_->body_limit(0);
        stream_.expires_after(timeLeft);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, size_t bytes) {
                             self->OnRequest(error, bytes);
                         });
    }

    void OnRequest(beast::error_code error, size_t bytes) {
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
        if (error || bytes > kMaxHeaderBytes) {
            // A header past its bound or a request that does not parse: told once, then closed.
            const bool tooLarge = !error || error == http::error::header_limit ||
                                  error == http::error::buffer_overflow;
            SendError(tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request,
                      11, true);
            return;
        }
        http::request<http::empty_body> request = parser_->release();
        parser_.reset();
        const unsigned version = request.version();
        // One Host in HTTP/1.1, at most one before, and a value that can be an authority.
        const size_t hosts = request.count(http::field::host);
        if (hosts > 1 || (version >= 11 && hosts == 0) || !PlausibleHost(FieldValue(request, http::field::host))) {
            SendError(http::status::bad_request, version, true);
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            SendError(http::status::method_not_allowed, version, true);
            return;
        }
        std::string path;
        std::string authority(FieldValue(request, http::field::host));
        const std::string_view target(request.target().data(), request.target().size());
        switch (CheckTarget(target, path, authority)) {
            case TargetCheck::kTooLong: SendError(http::status::uri_too_long, version, true); return;
            case TargetCheck::kRefused: SendError(http::status::bad_request, version, true); return;
            case TargetCheck::kOk: break;
        }
        const bool keepAlive = request.keep_alive();
        if (path == "/query") {
            if (!websocket::is_upgrade(request)) {
                SendError(http::status::upgrade_required, version, !keepAlive);
                return;
            }
            // A browser sends the origin of the page that opens the socket: only this server's
            // own page may read the values and turn the knob.
            const auto origin = request.find(http::field::origin);
            if (origin != request.end()) {
                const std::string_view value(origin->value().data(), origin->value().size());
                const std::string own = "http://" + authority;
                if (!EqualNoCase(value, own)) {
                    service_.PeerLog(address_, "client " + std::to_string(id_) + " (" + peer_ +
                                                   ") refused: a WebSocket from the page of another site (" +
                                                   Printable(std::string(value)) + ")");
                    SendError(http::status::forbidden, version, true);
                    return;
                }
            }
            auto gauge = std::make_shared<WebSocketGauge>(service_, std::move(stream_), id_, peer_, address_,
                                                          peerSlot_);
            gauge->Start(std::move(request));
            return;
        }
        const bool head = request.method() == http::verb::head;
        if (path == "/status" || path == "/status.json") {
            // The document is built elsewhere (at most a few times a second, for every
            // connection at once); the answer goes out on this connection's loop.
            const bool json = path == "/status.json";
            service_.Hooks().status(json, [self = shared_from_this(), json, version, keepAlive,
                                           head](std::shared_ptr<const std::string> document) {
                net::post(self->stream_.get_executor(), [self, json, version, keepAlive, head,
                                                         document = std::move(document)] {
                    if (!document) {
                        self->SendError(http::status::service_unavailable, version, true);
                        return;
                    }
                    self->SendShared(version, keepAlive,
                                     json ? "application/json" : "text/html; charset=utf-8",
                                     std::move(document), head);
                });
            });
            return;
        }
        PageFile* file = service_.File(path == "/" ? "index.html" : path.substr(1));
        if (!file) {
            SendText(http::status::not_found, version, keepAlive, "text/html; charset=utf-8", service_.NotFound(),
                     head);
            return;
        }
        SendFile(*file, request, version, keepAlive, head);
    }

    void SendError(http::status status, unsigned version, bool close) {
        const std::string text = std::to_string(static_cast<unsigned>(status)) + " " +
                                 std::string(http::obsolete_reason(status)) + "\n";
        SendText(status, version, !close, "text/plain; charset=utf-8", text, false);
    }

    template <class Body>
    static void SetCommon(http::response<Body>& response, http::status status, bool keepAlive) {
        response.set(http::field::server, "cockpit-server");
        response.set(http::field::cache_control, "no-cache");
        response.set("X-Content-Type-Options", "nosniff");
        if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET, HEAD");
        response.set(http::field::vary, "Accept-Encoding");
        response.keep_alive(keepAlive);
    }

    void SendText(http::status status, unsigned version, bool keepAlive, const std::string& type,
                  std::string body, bool head) {
        auto response = std::make_shared<http::response<http::string_body>>(status, version);
        SetCommon(*response, status, keepAlive);
        response->set(http::field::content_type, type);
        const size_t length = body.size();
        response->body() = std::move(body);
        response->prepare_payload();
        if (head) {
            response->body().clear();
            response->content_length(length);
        }
        stream_.expires_after(std::chrono::seconds(kKeepAliveSeconds));
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, size_t) {
            self->AfterResponse(error, response->keep_alive());
        });
    }

    void SendFile(PageFile& file, const http::request<http::empty_body>& request, unsigned version,
                  bool keepAlive, bool head) {
        const bool gzip = file.compressed && PrefersGzip(request);
        std::string etag = file.etag;
        if (gzip) etag.insert(etag.size() - 1, "-gzip");
        const bool unchanged = NoneMatchNames(FieldValue(request, http::field::if_none_match), etag);
        response_.emplace(unchanged ? http::status::not_modified : http::status::ok, version);
        SetCommon(*response_, response_->result(), keepAlive);
        response_->set(http::field::etag, etag);
        if (!unchanged) {
            response_->set(http::field::content_type, file.type);
            if (gzip) response_->set(http::field::content_encoding, "gzip");
            response_->content_length(gzip ? file.bytes->size() : file.length);
        }
        bodyFile_ = file.bytes;
        inflated_ = gzip || !file.compressed || unchanged || head ? nullptr : file.Decompressed();
        bodyLength_ = unchanged || head ? 0 : (gzip ? file.bytes->size() : file.length);
        SendBody();
    }

    // A document that many requests share (the status), sent from its bytes as they stand:
    // no copy per request.
    void SendShared(unsigned version, bool keepAlive, const std::string& type,
                    std::shared_ptr<const std::string> document, bool head) {
        response_.emplace(http::status::ok, version);
        SetCommon(*response_, http::status::ok, keepAlive);
        response_->set(http::field::content_type, type);
        response_->content_length(document->size());
        bodyLength_ = head ? 0 : document->size();
        bodyFile_ = std::move(document);
        inflated_ = nullptr;
        SendBody();
    }

    // The header of response_, then bodyLength_ bytes of bodyFile_ (or inflated_).
    void SendBody() {
        sent_ = 0;
        response_->body().data = nullptr;
        response_->body().more = bodyLength_ > 0;
        serializer_.emplace(*response_);
        stream_.expires_after(std::chrono::seconds(kKeepAliveSeconds));
        http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) {
                self->Close();
                return;
            }
            self->SendPiece();
        });
    }

    // The body one piece after another, each from the shared bytes; the timeout is the reader's
    // for each piece.
    void SendPiece() {
        if (serializer_->is_done()) {
            FinishFile(beast::error_code{});
            return;
        }
        const char* data = nullptr;
        size_t size = 0;
        if (sent_ < bodyLength_) {
            if (inflated_) {
                if (!inflated_->Piece(sent_, data, size)) {
                    service_.PeerLog(address_, "client " + std::to_string(id_) + " (" + peer_ +
                                                   ") closed: a gzip copy of the page does not decompress");
                    Close();
                    return;
                }
            } else {
                data = bodyFile_->data() + sent_;
                size = bodyLength_ - sent_;
            }
        }
        sent_ += size;
        response_->body().data = const_cast<char*>(data);
        response_->body().size = size;
        response_->body().more = sent_ < bodyLength_;
        stream_.expires_after(std::chrono::seconds(kKeepAliveSeconds));
        http::async_write(stream_, *serializer_, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error == http::error::need_buffer) {
                self->SendPiece();
                return;
            }
            self->FinishFile(error);
        });
    }

    void FinishFile(beast::error_code error) {
        const bool keepAlive = response_->keep_alive();
        serializer_.reset();
        response_.reset();
        inflated_.reset();
        bodyFile_.reset();
        AfterResponse(error, keepAlive);
    }

    void AfterResponse(beast::error_code error, bool keepAlive) {
        if (error || !keepAlive) {
            Close();
            return;
        }
        AwaitRequest();
    }

    // The shutdown tells the client that no more data will come. Errors are ignored, as the client
    // may be gone already.
    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    HttpService::Impl& service_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    // The file being sent.
    std::optional<http::response<http::buffer_body>> response_;
    std::optional<http::response_serializer<http::buffer_body>> serializer_;
    std::shared_ptr<const std::string> bodyFile_;
    std::shared_ptr<Inflated> inflated_;
    size_t bodyLength_ = 0;
    size_t sent_ = 0;
    const uint64_t id_;
    const std::string peer_;
    uint32_t address_ = 0;
    const std::shared_ptr<void> peerSlot_;
};

}  // namespace

void HttpService::Impl::Adopt(plat::SocketHandle handle, std::string initial, uint64_t id,
                              const std::string& peer, std::shared_ptr<void> peerSlot, int64_t arrivingMs) {
    net::io_context& context = loops_[nextLoop_++ % loops_.size()]->context;
    net::post(context, [this, &context, handle, initial = std::move(initial), id, peer,
                        peerSlot = std::move(peerSlot), arrivingMs]() mutable {
        tcp::socket socket(context);
        beast::error_code error;
        socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(handle), error);
        if (error) {
            plat::Sockets().CloseSocket(handle);
            return;
        }
        std::make_shared<HttpConnection>(*this, std::move(socket), id, peer, std::move(peerSlot))
            ->Start(initial, arrivingMs);
    });
}

HttpService::HttpService(std::string webRoot, HttpHooks hooks, int threads, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(webRoot), std::move(hooks), threads, limits)) {}

HttpService::~HttpService() { Stop(); }

void HttpService::Start() {
    // Must come first: the loops' threads read the list without a lock.
    impl_->ListFiles();
    impl_->Start();
}

void HttpService::Stop() { impl_->Stop(); }

void HttpService::Adopt(plat::SocketHandle socket, std::string initial, uint64_t id,
                        const std::string& peer, std::shared_ptr<void> peerSlot, int64_t arrivingMs) {
    impl_->Adopt(socket, std::move(initial), id, peer, std::move(peerSlot), arrivingMs);
}

size_t HttpService::FileCount() const { return impl_->FileCount(); }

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
        // The packages carry the page's files as their gzip copies only.
        if (std::filesystem::is_regular_file(candidate / "index.html", error) ||
            std::filesystem::is_regular_file(candidate / "index.html.gz", error))
            return candidate.lexically_normal().string();
    }
    return "";
}

// The result includes the surrounding quotes. Bytes from 0x80 up are copied unchanged, so UTF-8
// text stays UTF-8.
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

// Each input character is replaced once, so the "&" of an inserted entity is not escaped again.
// Single quotes are left alone, so in an attribute the result belongs between double quotes.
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
