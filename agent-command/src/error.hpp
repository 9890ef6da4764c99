// Errors of the agent command program: one-line display texts with enough kind information for
// discovery to tell a vanished server (404 or a refused connection) from an unreachable one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace agent_command {

enum class ErrorKind { Message, Os, Json, Status, Http };

struct Error {
    ErrorKind kind = ErrorKind::Message;
    std::string text;
    int code = 0;       // errno for Os, HTTP status for Status
    std::string cause;  // innermost cause when it differs from the text (empty when none)

    static Error message(std::string text) { return Error{ErrorKind::Message, std::move(text)}; }
    static Error os(int err);
    static Error status(int http_status);
    // The bound on one whole request: connect, ownership probe, send and the whole reply.
    static Error timeout();
    const std::string& innermost() const { return cause.empty() ? text : cause; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Display text of an operating-system error number, "<reason> (os error N)".
std::string os_error_text(int err);
// Standard reason phrase of an HTTP status, "<unknown status code>" when there is none.
std::string_view reason_phrase(int status);

}  // namespace agent_command
