#pragma once
// The errors that the program raises: a kind name (as shown in the top-level report) and a
// message text. They end the program: the handler at the top of the program entry turns one into
// the "Application Error" report and exit status 1. The only other place that catches them is the
// window procedure, which keeps one raised while the window system is calling it and raises it
// again once control is back in the program's own code (RaisePendingWindowError).
#include <stdexcept>
#include <string>

class AppError : public std::runtime_error {
public:
    // Records the address of the code that raised the error, for the report; without one, the
    // caller of this constructor.
    AppError(std::string kind, std::string message, const void* address = nullptr);
    const std::string& Kind() const noexcept { return kind_; }
    const std::string& Message() const noexcept { return message_; }
    const void* RaiseAddress() const noexcept { return address_; }

private:
    std::string kind_;
    std::string message_;
    const void* address_;
};

// The general error of the program and the TCP library.
[[noreturn]] void RaiseError(const std::string& message);
// A text that is not a number ("'%s' is not a valid integer value" and the like).
[[noreturn]] void RaiseConvertError(const std::string& message);
