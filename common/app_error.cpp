#include "common/app_error.h"

#include <utility>

__attribute__((noinline)) AppError::AppError(std::string kind, std::string message,
                                             const void* address)
    : std::runtime_error(message),
      kind_(std::move(kind)),
      message_(std::move(message)),
      address_(address ? address : __builtin_return_address(0)) {}

// Both raise helpers are kept out of line so that the recorded address lies in the code that
// asked for the error, not in this file.
__attribute__((noinline)) void RaiseError(const std::string& message) {
    throw AppError("Exception", message, __builtin_return_address(0));
}

__attribute__((noinline)) void RaiseConvertError(const std::string& message) {
    throw AppError("EConvertError", message, __builtin_return_address(0));
}
