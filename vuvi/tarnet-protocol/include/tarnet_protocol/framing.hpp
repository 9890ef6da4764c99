// Length-prefixed frames of vuvi streams: a 4-byte little-endian length, then that many bytes.
//
// The framing knows no transport. `FrameReader` is fed whatever bytes arrive and says how many
// it wants next, so an asynchronous stream drives it as easily as a blocking one; the
// `ByteReader` and `ByteWriter` interfaces are the smallest a stream half must offer for the
// blocking helpers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "support/encoding.hpp"

namespace tarnet_protocol::framing {

// 8 MiB; a frame of exactly this length is accepted.
inline constexpr std::size_t kMaxControlFrameBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kLengthPrefixBytes = 4;

struct FrameError {
    enum class Kind {
        too_large,        // declared or given length above the limit
        ended_in_length,  // the stream ended inside the 4-byte length
        ended_in_body,    // the stream ended inside the body
        transport,        // the stream's own read or write error
    };
    Kind kind;
    std::string message;
};

// The receive half of a stream. `read_some` fills at most `out.size()` bytes and returns how
// many it read; 0 means the stream has ended.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    virtual std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) = 0;
};

// The send half of a stream: writes all bytes or fails.
class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// Reads one frame incrementally. The length is checked against the limit as soon as its four
// bytes are in, before any body byte is taken or any body storage allocated.
class FrameReader {
  public:
    explicit FrameReader(std::size_t max_len = kMaxControlFrameBytes) : max_len_(max_len) {}

    // Bytes the reader wants next: the rest of the length, then the rest of the body; 0 once
    // the frame is complete.
    std::size_t wanted() const;
    // Takes at most `wanted()` bytes from the front of `bytes` and returns how many it took.
    std::expected<std::size_t, FrameError> feed(std::span<const std::uint8_t> bytes);
    bool done() const { return have_len_ && body_.size() == len_; }
    // The body of a complete frame; the reader starts over for the next frame.
    support::Bytes take();
    // The error for a stream that ends now.
    FrameError ended() const;

  private:
    std::size_t max_len_;
    std::uint8_t prefix_[kLengthPrefixBytes] = {};
    std::size_t prefix_have_ = 0;
    bool have_len_ = false;
    std::size_t len_ = 0;
    support::Bytes body_;
};

// Reads one frame of at most `max_len` bytes from a stream.
std::expected<support::Bytes, FrameError> read_frame(ByteReader& in, std::size_t max_len);
// Reads one control frame (at most 8 MiB).
std::expected<support::Bytes, FrameError> read_len_prefixed(ByteReader& in);

// The 4-byte prefix and the payload in one buffer; refuses a payload over 8 MiB.
std::expected<support::Bytes, FrameError> encode_len_prefixed(
    std::span<const std::uint8_t> payload);
// Writes one control frame; a payload over 8 MiB is refused before anything is written.
std::expected<void, FrameError> write_len_prefixed(ByteWriter& out,
                                                   std::span<const std::uint8_t> payload);

}  // namespace tarnet_protocol::framing
