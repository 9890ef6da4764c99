// The two stream halves the binary stage codec reads and writes, and the adapters the stages
// need: memory buffers, a prefix in front of a stream (the already-read opening word of a
// connection), and a blocking file descriptor such as a connected TCP socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "corvel_protocol/binary/error.hpp"
#include "support/encoding.hpp"
#include "support/io_error.hpp"

namespace corvel_protocol::binary {

// The receive half. `read_some` fills at most `out.size()` bytes and returns how many it read;
// 0 means the stream has ended (never returned for an empty `out`).
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::expected<std::size_t, support::IoError> read_some(std::span<std::uint8_t> out) = 0;
};

// The send half: writes every byte or fails.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual std::expected<void, support::IoError> write_all(
        std::span<const std::uint8_t> bytes) = 0;
};

// Fills `out` completely; a stream that ends first is `unexpected_eof` "failed to fill whole
// buffer", the stream's own error passes through.
Status read_exact(ByteSource& in, std::span<std::uint8_t> out);
Status write_all(ByteSink& out, std::span<const std::uint8_t> bytes);

// Reads from a buffer the caller keeps alive.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::expected<std::size_t, support::IoError> read_some(std::span<std::uint8_t> out) override;
    std::size_t consumed() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Appends to a byte vector.
class VectorSink final : public ByteSink {
  public:
    std::expected<void, support::IoError> write_all(std::span<const std::uint8_t> bytes) override;
    support::Bytes& bytes() { return bytes_; }
    const support::Bytes& bytes() const { return bytes_; }

  private:
    support::Bytes bytes_;
};

// Gives the bytes of `prefix` first, then those of `rest`.
class PrefixedSource final : public ByteSource {
  public:
    PrefixedSource(std::span<const std::uint8_t> prefix, ByteSource& rest)
        : prefix_(prefix), rest_(rest) {}
    std::expected<std::size_t, support::IoError> read_some(std::span<std::uint8_t> out) override;

  private:
    std::span<const std::uint8_t> prefix_;
    std::size_t pos_ = 0;
    ByteSource& rest_;
};

// Both halves over a blocking descriptor the caller owns (interrupted calls are retried; a
// descriptor with a receive or send timeout reports it as the system's error).
class FdStream final : public ByteSource, public ByteSink {
  public:
    explicit FdStream(int fd);
    std::expected<std::size_t, support::IoError> read_some(std::span<std::uint8_t> out) override;
    std::expected<void, support::IoError> write_all(std::span<const std::uint8_t> bytes) override;

  private:
    int fd_;
    bool socket_ = false;
};

}  // namespace corvel_protocol::binary
