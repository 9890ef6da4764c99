// The one I/O error type: what went wrong as a kind that callers can test, the text to show,
// and the operating system's error number when the failure came from a system call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

enum class IoErrorKind : std::uint8_t {
    not_found,
    permission_denied,
    already_exists,
    invalid_data,
    invalid_input,
    other,
};

std::string_view to_string(IoErrorKind kind);

// The kind that an errno value means.
IoErrorKind io_error_kind_of_errno(int code);

struct IoError {
    IoErrorKind kind = IoErrorKind::other;
    // The OS text in the form "No such file or directory (os error 2)", or our own sentence.
    std::string message;
    int os_code = 0;  // errno, 0 when the error is not from the OS

    [[nodiscard]] const std::string& to_string() const { return message; }
    // The operating system's own sentence ("No such file or directory") for an OS error, else
    // the message: for components whose messages show the bare system text.
    [[nodiscard]] std::string system_text() const;

    static IoError from_errno(int code);
    static IoError make(IoErrorKind kind, std::string message) {
        return {kind, std::move(message), 0};
    }
};

// strerror_r's text for an errno value.
std::string errno_text(int code);

}  // namespace support
