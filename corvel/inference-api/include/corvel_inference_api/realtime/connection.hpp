// The realtime transcription socket: GET /v1/realtime upgraded to a WebSocket, one connection
// per socket. The connection owns the session configuration, opens one backend transcription
// session when the first audio or commit has somewhere to go, forwards audio and commands to
// it, and writes every server event through one bounded outgoing queue drained by one writer.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvel_inference_api/backend.hpp"
#include "support/http/message.hpp"

namespace corvel_inference_api::realtime {

// Largest message (and frame) a client may send.
inline constexpr std::size_t kMaxClientMessageBytes = 1024 * 1024;
// Messages waiting for the socket's writer.
inline constexpr std::size_t kOutgoingQueueCapacity = 256;

// The endpoint's query, read as application/x-www-form-urlencoded; `model` is the only key
// read, and given twice it is an error. "?model=" counts as present.
struct RealtimeQuery {
    std::optional<std::string> model;
    static std::expected<RealtimeQuery, std::string> read(std::string_view query);
};

// The event type as error texts quote it: between double quotes, with quotes, backslashes and
// control characters escaped (\t, \r, \n, \0, otherwise \u{hex}).
std::string quoted(std::string_view text);

// The answer to an upgrade request: 101 with the connection to run once the upgrade completes,
// or a plain-text refusal (400 for a query that cannot be read or a broken handshake, 426 for
// another WebSocket version). Only `backend` and the query's model go with the connection.
support::http::Response accept(std::shared_ptr<backend::InferenceBackend> backend,
                               const support::http::Request& upgrade);

}  // namespace corvel_inference_api::realtime
