#include "tarnet_protocol/framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "support/propagate.hpp"

namespace tarnet_protocol::framing {

namespace {

FrameError too_large_on_read(std::size_t len) {
    return {FrameError::Kind::too_large, fmt::format("control frame too large: {} bytes", len)};
}

}  // namespace

std::size_t FrameReader::wanted() const {
    if (!have_len_) return kLengthPrefixBytes - prefix_have_;
    return len_ - body_.size();
}

std::expected<std::size_t, FrameError> FrameReader::feed(std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    if (!have_len_) {
        std::size_t n = std::min(bytes.size(), kLengthPrefixBytes - prefix_have_);
        std::memcpy(prefix_ + prefix_have_, bytes.data(), n);
        prefix_have_ += n;
        used = n;
        if (prefix_have_ < kLengthPrefixBytes) return used;
        len_ = static_cast<std::size_t>(prefix_[0]) | static_cast<std::size_t>(prefix_[1]) << 8
               | static_cast<std::size_t>(prefix_[2]) << 16
               | static_cast<std::size_t>(prefix_[3]) << 24;
        if (len_ > max_len_) return std::unexpected(too_large_on_read(len_));
        have_len_ = true;
        body_.reserve(len_);
    }
    std::size_t n = std::min(bytes.size() - used, len_ - body_.size());
    body_.insert(body_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                 bytes.begin() + static_cast<std::ptrdiff_t>(used + n));
    return used + n;
}

support::Bytes FrameReader::take() {
    support::Bytes out = std::move(body_);
    body_ = {};
    prefix_have_ = 0;
    have_len_ = false;
    len_ = 0;
    return out;
}

FrameError FrameReader::ended() const {
    if (!have_len_) {
        return {FrameError::Kind::ended_in_length,
                fmt::format("control frame ended after {} of {} length bytes", prefix_have_,
                            kLengthPrefixBytes)};
    }
    return {FrameError::Kind::ended_in_body,
            fmt::format("control frame ended after {} of {} bytes", body_.size(), len_)};
}

std::expected<support::Bytes, FrameError> read_frame(ByteReader& in, std::size_t max_len) {
    FrameReader reader(max_len);
    std::array<std::uint8_t, 4> prefix{};
    // The prefix first, so that nothing of the body is read before the length is checked.
    while (!reader.done()) {
        std::size_t want = reader.wanted();
        std::span<std::uint8_t> dst;
        support::Bytes chunk;
        if (want <= prefix.size()) {
            dst = std::span(prefix).first(want);
        } else {
            chunk.resize(std::min<std::size_t>(want, 64 * 1024));
            dst = chunk;
        }
        auto got = in.read_some(dst);
        if (!got) return std::unexpected(FrameError{FrameError::Kind::transport, got.error()});
        if (*got == 0) return std::unexpected(reader.ended());
        ZZ_RETURN_IF_ERROR(reader.feed(dst.first(*got)));
    }
    return reader.take();
}

std::expected<support::Bytes, FrameError> read_len_prefixed(ByteReader& in) {
    return read_frame(in, kMaxControlFrameBytes);
}

namespace {

std::expected<std::array<std::uint8_t, 4>, FrameError> prefix_for(std::size_t len) {
    if (len > kMaxControlFrameBytes) {
        return std::unexpected(FrameError{
            FrameError::Kind::too_large,
            fmt::format("control frame too large: {} bytes (max {})", len, kMaxControlFrameBytes)});
    }
    return std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
        static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
}

}  // namespace

std::expected<support::Bytes, FrameError> encode_len_prefixed(
    std::span<const std::uint8_t> payload) {
    ZZ_ASSIGN_OR_RETURN(auto prefix, prefix_for(payload.size()));
    support::Bytes out;
    out.reserve(kLengthPrefixBytes + payload.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::expected<void, FrameError> write_len_prefixed(ByteWriter& out,
                                                   std::span<const std::uint8_t> payload) {
    ZZ_ASSIGN_OR_RETURN(auto prefix, prefix_for(payload.size()));
    if (auto ok = out.write_all(prefix); !ok) {
        return std::unexpected(FrameError{FrameError::Kind::transport, ok.error()});
    }
    if (payload.empty()) return {};
    if (auto ok = out.write_all(payload); !ok) {
        return std::unexpected(FrameError{FrameError::Kind::transport, ok.error()});
    }
    return {};
}

}  // namespace tarnet_protocol::framing
