// The one error type of the binary stage protocol: a kind a caller can test and a fixed
// lower-case text. A writer refuses what it was given with `invalid_input`; a reader refuses a
// peer's bytes with `invalid_data`; a stream that ends inside a frame is `unexpected_eof`; the
// stream's own failure passes through unchanged as `stream`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/io_error.hpp"

namespace corvel_protocol::binary {

enum class ErrorKind : std::uint8_t {
    invalid_input,
    invalid_data,
    unexpected_eof,
    stream,
};

struct Error {
    ErrorKind kind = ErrorKind::invalid_data;
    std::string message;
    support::IoError stream_error{};  // set when kind is `stream`

    [[nodiscard]] const std::string& to_string() const { return message; }
    friend bool operator==(const Error& a, const Error& b) {
        return a.kind == b.kind && a.message == b.message;
    }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Error invalid_data(std::string_view text) {
    return {ErrorKind::invalid_data, std::string(text), {}};
}
inline Error invalid_input(std::string_view text) {
    return {ErrorKind::invalid_input, std::string(text), {}};
}
// The text every short read reports.
inline constexpr std::string_view kShortReadText = "failed to fill whole buffer";
inline Error unexpected_eof(std::string_view text = kShortReadText) {
    return {ErrorKind::unexpected_eof, std::string(text), {}};
}
inline Error stream_failure(support::IoError error) {
    std::string text = error.message;
    return {ErrorKind::stream, std::move(text), std::move(error)};
}

// `checked_i32_len`: a signed count that must be 0 to `max`.
inline Result<std::uint64_t> checked_i32_len(std::int32_t value, std::uint64_t max,
                                             std::string_view negative_text,
                                             std::string_view too_large_text) {
    if (value < 0) return std::unexpected(invalid_data(negative_text));
    if (static_cast<std::uint64_t>(value) > max)
        return std::unexpected(invalid_data(too_large_text));
    return static_cast<std::uint64_t>(value);
}

// `checked_u32_len`: an unsigned count that must be at most `max`.
inline Result<std::uint64_t> checked_u32_len(std::uint32_t value, std::uint64_t max,
                                             std::string_view text) {
    if (value > max) return std::unexpected(invalid_data(text));
    return value;
}

}  // namespace corvel_protocol::binary
