// Conventions every native call of the serving runtime follows: status and error object to one
// error value, checked C strings, and the error lines the runtime logs on the calling thread.
#pragma once

#include <corvel_runtime/error.hpp>

#include <corvel_ffi/abi.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvel_runtime::native {

using error::Error;
using error::Result;

// Turns a status and the content of an error slot into success or a NativeError-backed error.
// The error object, when present, is released exactly once on every path.
Result<void> ensure_ok(corvel_status status, corvel_error* error);

// Releases an error object the caller will not convert (e.g. before a size-query retry).
void release_error(corvel_error*& error);

// A NUL-terminated copy of `text`, or "{label} contains an interior NUL byte".
Result<std::string> c_string(std::string_view text, std::string_view label);

// The raw bytes of the path, NUL-terminated; no text encoding is required of the path.
Result<std::string> path_to_cstring(const std::filesystem::path& path, std::string_view label);

// Absent stays absent; present text is converted like a path.
Result<std::optional<std::string>> optional_c_string(const std::optional<std::string>& text,
                                                     std::string_view label);
inline const char* c_ptr(const std::optional<std::string>& s) {
    return s ? s->c_str() : nullptr;
}

// "{field} exceeds i32" unless `value` fits a signed 32-bit field.
Result<int32_t> to_i32(uint64_t value, std::string_view field);

// At most this many error-level native log lines are kept per thread.
inline constexpr size_t kMaxNativeErrorLines = 4;

// Appends to this thread's list while it holds fewer than four lines.
void record_native_error_line(std::string line);
void clear_last_native_error();
// Takes this thread's lines: none gives `error` back unchanged; otherwise a new error whose top
// message is `error`'s plain display and whose cause is the lines joined by "; ".
Error with_last_native_error(Error error);

}  // namespace corvel_runtime::native
