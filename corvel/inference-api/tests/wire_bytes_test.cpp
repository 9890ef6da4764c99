#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "corvel_inference_api/wire_bytes.hpp"
#include "support/digest.hpp"

namespace {
using namespace corvel_inference_api::wire_bytes;

struct Recorder : WireBytesObserver {
    std::vector<std::uint64_t> offsets;
    std::vector<WireBytesCommitment> finished;
    int reject_call = -1;  // which try_chunk call answers false
    bool try_chunk(std::uint64_t offset, std::span<const std::uint8_t>) override {
        offsets.push_back(offset);
        return static_cast<int>(offsets.size()) - 1 != reject_call;
    }
    void finish(const WireBytesCommitment& c) override { finished.push_back(c); }
};

TEST(WireBytes, OneShotAndStreamedDigestsAgree) {
    auto empty = commit_wire_bytes(std::string_view{});
    EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty.to_json(),
              R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
              R"("byte_count":0,"incomplete":null,"side_stream_complete":true})");

    auto recorder = std::make_shared<Recorder>();
    WireBytesTap tap(recorder);
    tap.update("ab");
    tap.update("c");
    auto streamed = tap.finish();
    auto whole = commit_wire_bytes("abc");
    EXPECT_EQ(streamed, whole);
    EXPECT_EQ(streamed.byte_count, 3u);
    EXPECT_EQ(recorder->offsets, (std::vector<std::uint64_t>{0, 2}));

    // A second finish returns the same commitment and does not tell the observer again.
    EXPECT_EQ(tap.finish(WireBytesIncomplete::Timeout), streamed);
    EXPECT_EQ(recorder->finished.size(), 1u);
    tap.update("more");
    EXPECT_EQ(tap.finish().byte_count, 3u);
}

TEST(WireBytes, RejectedChunkMakesTheSideStreamIncomplete) {
    auto recorder = std::make_shared<Recorder>();
    recorder->reject_call = 1;
    WireBytesTap tap(recorder);
    for (auto chunk : {"a", "b", "c"})
        tap.update(chunk);
    auto c = tap.finish();
    EXPECT_FALSE(c.side_stream_complete);
    EXPECT_EQ(c.incomplete, std::nullopt);
}

TEST(WireBytes, ObservedBodyEndsOnceWithTheRightReason) {
    {
        auto recorder = std::make_shared<Recorder>();
        { auto body = observe_response_body(recorder, true); }
        ASSERT_EQ(recorder->finished.size(), 1u);
        EXPECT_EQ(recorder->finished[0].byte_count, 0u);
        EXPECT_EQ(recorder->finished[0].incomplete, std::nullopt);
    }
    {
        // Dropped in the middle: cancelled, with the digest of what was seen.
        auto recorder = std::make_shared<Recorder>();
        {
            auto body = observe_response_body(recorder, false);
            body.on_data(support::as_bytes("partial"), false);
        }
        ASSERT_EQ(recorder->finished.size(), 1u);
        EXPECT_EQ(recorder->finished[0].incomplete, WireBytesIncomplete::Cancelled);
        EXPECT_EQ(recorder->finished[0].sha256, support::sha256_hex("partial"));
        EXPECT_EQ(recorder->finished[0].to_json().find(R"("incomplete":"cancelled")")
                      != std::string::npos,
                  true);
    }
    {
        auto recorder = std::make_shared<Recorder>();
        auto body = observe_response_body(recorder, false);
        body.on_data(support::as_bytes("abc"), false);
        body.on_error();
        body.on_end();
        ASSERT_EQ(recorder->finished.size(), 1u);
        EXPECT_EQ(recorder->finished[0].incomplete, WireBytesIncomplete::TransportError);
        EXPECT_EQ(recorder->finished[0].byte_count, 3u);
    }
    {
        // The inner body reporting its end after the last data frame finishes the tap.
        auto recorder = std::make_shared<Recorder>();
        auto body = observe_response_body(recorder, false);
        body.on_data(support::as_bytes("x"), true);
        EXPECT_TRUE(body.is_finished());
        ASSERT_EQ(recorder->finished.size(), 1u);
        EXPECT_EQ(recorder->finished[0].incomplete, std::nullopt);
    }
}

}  // namespace
