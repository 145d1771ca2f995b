#include "server/flightgear_protocol.h"

#include <charconv>

namespace server {

namespace flightgear {

void LineReader::Add(std::string_view bytes) {
    for (const char c : bytes) {
        if (discarding_) {
            if (c == '\n') discarding_ = false;
            continue;
        }
        if (c == '\n') {
            if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
            lines_.push_back({std::move(pending_), false});
            pending_.clear();
            continue;
        }
        pending_ += c;
        if (pending_.size() > kMaxLine) {
            pending_.clear();
            discarding_ = true;
            lines_.push_back({std::string(), true});
        }
    }
}

std::optional<LineReader::Line> LineReader::Next() {
    if (lines_.empty()) return std::nullopt;
    Line line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void LineReader::Clear() {
    pending_.clear();
    discarding_ = false;
    lines_.clear();
}

std::optional<double> ParseValue(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    // from_chars takes no plus sign; one plus sign before the number is fine.
    if (line.size() > 1 && line[0] == '+' && line[1] != '-' && line[1] != '+') line.remove_prefix(1);
    // from_chars would also take "inf", "nan" and hexadecimal forms; a value is plain decimal.
    if (line.empty()) return std::nullopt;
    for (const char c : line)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E' || c == '+'))
            return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value,
                                              std::chars_format::general);
    if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
    return value;
}

namespace {

bool IsPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (const char c : path)
        if (c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '=') return false;
    return true;
}

}  // namespace

PropertyLine ParsePropertyLine(std::string_view line) {
    using Kind = PropertyLine::Kind;
    PropertyLine out;
    for (;;) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.substr(0, 2) != "/>") break;
        line.remove_prefix(2);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) {
        out.kind = Kind::kBlank;
        return out;
    }
    if (line.substr(0, 6) == "Error:") {
        out.kind = Kind::kError;
        out.value = std::string(line.substr(6));
        return out;
    }
    if (line.substr(0, 10) == "subscribe ") {
        const std::string_view path = line.substr(10);
        if (IsPath(path)) {
            out.kind = Kind::kEcho;
            out.path = std::string(path);
        }
        return out;
    }
    const size_t reply = line.find(" = '");
    if (reply != std::string_view::npos) {
        // PATH = 'VALUE' (TYPE): the value runs to the last quote, which a " (" follows.
        const std::string_view path = line.substr(0, reply);
        const std::string_view rest = line.substr(reply + 4);
        const size_t close = rest.rfind("' (");
        if (IsPath(path) && close != std::string_view::npos && rest.back() == ')') {
            out.kind = Kind::kReply;
            out.path = std::string(path);
            out.value = std::string(rest.substr(0, close));
        }
        return out;
    }
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos && IsPath(line.substr(0, equals))) {
        out.kind = Kind::kPush;
        out.path = std::string(line.substr(0, equals));
        out.value = std::string(line.substr(equals + 1));
    }
    return out;
}

std::string SubscribeRequest(std::string_view path) {
    std::string request = "subscribe ";
    request += path;
    request += "\r\n";
    return request;
}

std::string GetRequest(std::string_view path) {
    std::string request = "get ";
    request += path;
    request += "\r\n";
    return request;
}

std::string SetRequest(std::string_view path, double value) {
    char number[64];
    const auto [end, error] = std::to_chars(number, number + sizeof number, value);
    std::string request = "set ";
    request += path;
    request += " ";
    request.append(number, error == std::errc() ? end : number);
    request += "\r\n";
    return request;
}

}  // namespace flightgear

}  // namespace server
