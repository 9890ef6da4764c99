// The events of a streamed generation run and the bounded channel that carries them from the
// decode thread to the client's stream: a slow client makes the decode thread wait (the channel
// holds 16 events), a client that went away makes it drop events instead of waiting forever.
#pragma once

#include <corvel_inference_api/backend.hpp>
#include <corvel_inference_api/common/usage.hpp>
#include <corvel_inference_api/completions.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/response.hpp>

#include <support/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace corvel_serving::frontend::generation {

using corvel_inference_api::backend::CancellationToken;
using corvel_inference_api::common::FinishReason;
using corvel_inference_api::errors::InferenceError;

struct ContentDelta {
    std::string text;
};
struct ReasoningDelta {
    std::string text;
};
struct ToolCallsDelta {
    support::json::Value calls;  // JSON array of tool-call delta objects
};
struct UsageEvent {
    corvel_inference_api::common::Usage usage;
    std::optional<support::json::Object> timings;
};
struct DoneEvent {
    FinishReason reason = FinishReason::Stop;
};

// One item of a streamed generation run, in the order the variants are listed.
using GenerationStreamEvent =
    std::variant<ContentDelta, ReasoningDelta, ToolCallsDelta, UsageEvent, DoneEvent>;
using StreamItem = std::expected<GenerationStreamEvent, InferenceError>;

inline constexpr size_t kStreamChannelCapacity = 16;

// The channel between one decode thread and one client stream.
class StreamChannel {
  public:
    explicit StreamChannel(CancellationToken token, size_t capacity = kStreamChannelCapacity);
    StreamChannel(const StreamChannel&) = delete;
    StreamChannel& operator=(const StreamChannel&) = delete;

    // Waits while the channel is full; false (the item dropped) once the receiver is gone or
    // the request is cancelled.
    bool send(StreamItem item);
    // No more items; the receiver sees the end after what is queued.
    void close();
    // The receiver stops reading; a waiting sender is released.
    void close_receiver();
    // The next item, or nothing at the end of the run or once the request is cancelled.
    std::optional<StreamItem> receive();

    bool receiver_gone() const;

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<StreamItem> items_;
    size_t capacity_;
    bool closed_ = false;
    bool receiver_closed_ = false;
    CancellationToken token_;
    CancellationToken::Registration wake_;
};

// The decode thread's end of a channel: sends events, and makes sure the run ends with exactly
// one terminal item (Done or an error) even when its owner leaves early.
class StreamEventSender {
  public:
    explicit StreamEventSender(std::shared_ptr<StreamChannel> channel)
        : channel_(std::move(channel)) {}
    StreamEventSender(StreamEventSender&&) noexcept = default;
    StreamEventSender& operator=(StreamEventSender&&) = delete;
    StreamEventSender(const StreamEventSender&) = delete;
    // Unterminated: the receiver sees a 502 "generation stream ended without a terminal event".
    ~StreamEventSender();

    bool send(GenerationStreamEvent event);
    // Terminal items; later sends are ignored.
    void finish(FinishReason reason);
    void fail(InferenceError error);
    bool terminated() const { return terminated_; }

  private:
    std::shared_ptr<StreamChannel> channel_;
    bool terminated_ = false;
};

// Client streams over a channel: chat completion chunks and text completion chunks. Reasoning
// deltas become the chunk's reasoning content; tool-call deltas its tool calls.
corvel_inference_api::backend::GenerationStream chat_event_stream(
    std::shared_ptr<StreamChannel> channel, std::string model);
corvel_inference_api::backend::CompletionStream completion_chunk_stream(
    std::shared_ptr<StreamChannel> channel, std::string model);

}  // namespace corvel_serving::frontend::generation
