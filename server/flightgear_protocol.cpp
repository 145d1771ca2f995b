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
