#include "tarnet_protocol/framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fr = tarnet_protocol::framing;
using support::Bytes;

namespace {

// A receive half over fixed bytes, handing out at most `chunk` bytes per read.
class MemoryReader : public fr::ByteReader {
  public:
    MemoryReader(Bytes data, std::size_t chunk = SIZE_MAX)
        : data_(std::move(data)), chunk_(chunk) {}
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
        if (fail_after_ && consumed_ >= *fail_after_)
            return std::unexpected("stream reset by peer");
        std::size_t n = std::min({out.size(), chunk_, data_.size() - consumed_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(consumed_), n, out.begin());
        consumed_ += n;
        return n;
    }
    std::size_t consumed() const { return consumed_; }
    std::optional<std::size_t> fail_after_;

  private:
    Bytes data_;
    std::size_t chunk_;
    std::size_t consumed_ = 0;
};

class MemoryWriter : public fr::ByteWriter {
  public:
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        if (fail) return std::unexpected("connection lost");
        written.insert(written.end(), bytes.begin(), bytes.end());
        return {};
    }
    Bytes written;
    bool fail = false;
};

Bytes frame_of(std::uint32_t declared, std::size_t body_bytes) {
    Bytes b = {static_cast<std::uint8_t>(declared), static_cast<std::uint8_t>(declared >> 8),
               static_cast<std::uint8_t>(declared >> 16),
               static_cast<std::uint8_t>(declared >> 24)};
    for (std::size_t i = 0; i < body_bytes; ++i)
        b.push_back(static_cast<std::uint8_t>(i * 7));
    return b;
}

TEST(Framing, FramesUpToTheLimitAreReadAndOneByteMoreIsRefusedBeforeTheBody) {
    constexpr std::size_t limit = fr::kMaxControlFrameBytes;
    MemoryReader at_limit(frame_of(limit, limit), 100000);
    auto body = fr::read_len_prefixed(at_limit);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->size(), limit);
    EXPECT_EQ((*body)[limit - 1], static_cast<std::uint8_t>((limit - 1) * 7));

    MemoryReader over(frame_of(limit + 1, limit + 1));
    auto refused = fr::read_len_prefixed(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, fr::FrameError::Kind::too_large);
    EXPECT_EQ(refused.error().message, "control frame too large: 8388609 bytes");
    EXPECT_EQ(over.consumed(), 4u);  // nothing of the body was read

    MemoryReader huge(frame_of(0xffffffffu, 0));
    EXPECT_EQ(fr::read_len_prefixed(huge).error().message,
              "control frame too large: 4294967295 bytes");
}

TEST(Framing, ReadFrameAppliesTheCallersLimit) {
    MemoryReader ok(frame_of(100, 100), 1);
    ASSERT_TRUE(fr::read_frame(ok, 100));
    MemoryReader over(frame_of(101, 101));
    auto r = fr::read_frame(over, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "control frame too large: 101 bytes");
    EXPECT_EQ(over.consumed(), 4u);
}

TEST(Framing, StreamsThatEndEarlyOrFailSayWhere) {
    struct Case {
        Bytes input;
        fr::FrameError::Kind kind;
        std::string text;
    };
    std::vector<Case> cases = {
        {frame_of(10, 3), fr::FrameError::Kind::ended_in_body,
         "control frame ended after 3 of 10 bytes"},
        {frame_of(10, 0), fr::FrameError::Kind::ended_in_body,
         "control frame ended after 0 of 10 bytes"},
        {Bytes{0x05, 0x00}, fr::FrameError::Kind::ended_in_length,
         "control frame ended after 2 of 4 length bytes"},
        {Bytes{}, fr::FrameError::Kind::ended_in_length,
         "control frame ended after 0 of 4 length bytes"},
    };
    for (const auto& c : cases) {
        MemoryReader in(c.input, 1);
        auto r = fr::read_len_prefixed(in);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.text);
    }
    MemoryReader reset(frame_of(10, 10), 1);
    reset.fail_after_ = 6;
    auto r = fr::read_len_prefixed(reset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, fr::FrameError::Kind::transport);
    EXPECT_EQ(r.error().message, "stream reset by peer");
}

TEST(Framing, WritesPrefixAndPayloadAndRefusesOversizeBeforeWriting) {
    MemoryWriter out;
    Bytes payload = {1, 2, 3};
    ASSERT_TRUE(fr::write_len_prefixed(out, payload));
    EXPECT_EQ(out.written, (Bytes{3, 0, 0, 0, 1, 2, 3}));
    ASSERT_TRUE(fr::write_len_prefixed(out, {}));
    EXPECT_EQ(out.written.size(), 11u);

    Bytes big(fr::kMaxControlFrameBytes + 1);
    MemoryWriter none;
    auto r = fr::write_len_prefixed(none, big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "control frame too large: 8388609 bytes (max 8388608)");
    EXPECT_TRUE(none.written.empty());
    big.pop_back();
    ASSERT_TRUE(fr::write_len_prefixed(none, big));
    EXPECT_EQ(none.written.size(), fr::kMaxControlFrameBytes + 4);

    MemoryWriter broken;
    broken.fail = true;
    EXPECT_EQ(fr::write_len_prefixed(broken, payload).error().message, "connection lost");
}

TEST(Framing, IncrementalReaderTakesFramesBackToBackInAnyPieces) {
    Bytes stream;
    auto a = fr::encode_len_prefixed(Bytes{'a', 'b'});
    auto b = fr::encode_len_prefixed(Bytes{});
    auto c = fr::encode_len_prefixed(Bytes{'z'});
    for (const auto* f : {&*a, &*b, &*c})
        stream.insert(stream.end(), f->begin(), f->end());

    fr::FrameReader reader;
    std::vector<Bytes> frames;
    std::span<const std::uint8_t> rest(stream);
    while (!rest.empty()) {
        // Offer three bytes at a time; the reader takes only what belongs to the frame.
        auto piece = rest.first(std::min<std::size_t>(3, rest.size()));
        auto used = reader.feed(piece);
        ASSERT_TRUE(used);
        rest = rest.subspan(*used);
        if (reader.done()) frames.push_back(reader.take());
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (Bytes{'a', 'b'}));
    EXPECT_TRUE(frames[1].empty());
    EXPECT_EQ(frames[2], (Bytes{'z'}));
    EXPECT_EQ(reader.wanted(), 4u);
}

}  // namespace
