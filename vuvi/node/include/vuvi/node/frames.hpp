// Length-prefixed frames on the transport's stream halves: the framing of the wire protocol
// driven by asynchronous reads, so a length over the limit is refused before any body byte.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "support/async.hpp"
#include "support/encoding.hpp"
#include "tarnet_protocol/framing.hpp"
#include "tarnet_transport/transport.hpp"

namespace vuvi::node {

using tarnet_protocol::framing::FrameError;

// One frame of at most `max_len` bytes; nullopt when the stream ends cleanly before it begins.
support::async::Task<std::expected<std::optional<support::Bytes>, FrameError>> read_next_frame(
    tarnet_transport::RecvStream& in, std::size_t max_len);
// One frame of at most `max_len` bytes; a stream that ends first is an error.
support::async::Task<std::expected<support::Bytes, FrameError>> read_frame(
    tarnet_transport::RecvStream& in, std::size_t max_len);
// One control frame (at most 8 MiB).
support::async::Task<std::expected<support::Bytes, FrameError>> read_len_prefixed(
    tarnet_transport::RecvStream& in);
// The 4-byte length and the payload; a payload over 8 MiB is refused before anything is written.
support::async::Task<std::expected<void, std::string>> write_len_prefixed(
    tarnet_transport::SendStream& out, std::span<const std::uint8_t> payload);

}  // namespace vuvi::node
