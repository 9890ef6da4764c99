#include "vuvi/node/frames.hpp"

#include <array>

namespace vuvi::node {

namespace aio = support::async;
namespace framing = tarnet_protocol::framing;

aio::Task<std::expected<std::optional<support::Bytes>, FrameError>> read_next_frame(
    tarnet_transport::RecvStream& in, std::size_t max_len) {
    framing::FrameReader reader(max_len);
    std::array<std::uint8_t, 16 * 1024> buf{};
    bool began = false;
    // Reads never take more than the reader wants, so bytes of a next frame stay in the stream.
    while (!reader.done()) {
        const std::size_t want = std::min(reader.wanted(), buf.size());
        auto got = co_await in.read(std::span<std::uint8_t>(buf.data(), want));
        if (!got)
            co_return std::unexpected(
                FrameError{FrameError::Kind::transport, got.error().to_string()});
        if (*got == 0) {
            if (!began) co_return std::nullopt;
            co_return std::unexpected(reader.ended());
        }
        began = true;
        auto fed = reader.feed(std::span<const std::uint8_t>(buf.data(), *got));
        if (!fed) co_return std::unexpected(fed.error());
    }
    co_return reader.take();
}

aio::Task<std::expected<support::Bytes, FrameError>> read_frame(tarnet_transport::RecvStream& in,
                                                                std::size_t max_len) {
    framing::FrameReader reader(max_len);
    auto r = co_await read_next_frame(in, max_len);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::unexpected(reader.ended());
    co_return std::move(**r);
}

aio::Task<std::expected<support::Bytes, FrameError>> read_len_prefixed(
    tarnet_transport::RecvStream& in) {
    co_return co_await read_frame(in, framing::kMaxControlFrameBytes);
}

aio::Task<std::expected<void, std::string>> write_len_prefixed(
    tarnet_transport::SendStream& out, std::span<const std::uint8_t> payload) {
    auto framed = framing::encode_len_prefixed(payload);
    if (!framed) co_return std::unexpected(framed.error().message);
    auto w = co_await out.write_all(std::span<const std::uint8_t>(*framed));
    if (!w) co_return std::unexpected(w.error().to_string());
    co_return std::expected<void, std::string>{};
}

}  // namespace vuvi::node
