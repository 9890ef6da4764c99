// The serving runtime's error value: a top message and a chain of causes.
#pragma once

#include <corvel_ffi/dynamic.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_runtime::error {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    // A failed native call; its display is the native error's own display.
    explicit Error(corvel_ffi::NativeError native)
        : message_(native.display()), native_(std::move(native)) {}

    // Top message only.
    const std::string& display() const { return message_; }
    // Whole chain joined by ": " (the form used in log notes).
    std::string alternate() const;
    const std::vector<std::string>& causes() const { return causes_; }
    // The native failure behind this error, when it is one.
    const std::optional<corvel_ffi::NativeError>& native() const { return native_; }

    // A new error with `context` on top and this error's chain below it.
    Error context(std::string context) const;

    // A serial batch that failed after `executed` requests had completed; the inner error
    // becomes the cause chain.
    static Error partial_batch(const Error& inner, size_t executed);
    // The number of completed requests when this error is a partial batch failure.
    std::optional<size_t> partial_batch_executed() const { return executed_; }
    Error with_cause(std::string cause) &&;

  private:
    std::string message_;
    std::vector<std::string> causes_;
    std::optional<corvel_ffi::NativeError> native_;
    std::optional<size_t> executed_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

// Text in double quotes with escapes, the way a debug print shows a string.
std::string debug_quote(std::string_view text);

}  // namespace corvel_runtime::error
