#include <corvel_serving/frontend/generation/stream_events.hpp>

namespace corvel_serving::frontend::generation {

namespace api = corvel_inference_api;
using api::errors::InferenceErrorKind;

StreamChannel::StreamChannel(CancellationToken token, size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), token_(std::move(token)) {
    // A cancelled request releases a sender waiting for room and a receiver waiting for items.
    wake_ = token_.on_cancel([this] {
        std::lock_guard g(lock_);
        changed_.notify_all();
    });
}

bool StreamChannel::send(StreamItem item) {
    std::unique_lock g(lock_);
    changed_.wait(
        g, [&] { return items_.size() < capacity_ || receiver_closed_ || token_.is_cancelled(); });
    if (receiver_closed_ || closed_ || token_.is_cancelled()) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
}

void StreamChannel::close() {
    std::lock_guard g(lock_);
    closed_ = true;
    changed_.notify_all();
}

void StreamChannel::close_receiver() {
    std::lock_guard g(lock_);
    receiver_closed_ = true;
    items_.clear();
    changed_.notify_all();
}

std::optional<StreamItem> StreamChannel::receive() {
    std::unique_lock g(lock_);
    changed_.wait(g, [&] { return !items_.empty() || closed_ || token_.is_cancelled(); });
    if (token_.is_cancelled() || items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
}

bool StreamChannel::receiver_gone() const {
    std::lock_guard g(lock_);
    return receiver_closed_ || token_.is_cancelled();
}

StreamEventSender::~StreamEventSender() {
    if (!channel_) return;
    if (!terminated_)
        channel_->send(std::unexpected(
            InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                      "generation stream ended without a terminal event")));
    channel_->close();
}

bool StreamEventSender::send(GenerationStreamEvent event) {
    if (terminated_) return false;
    return channel_->send(std::move(event));
}

void StreamEventSender::finish(FinishReason reason) {
    if (terminated_) return;
    terminated_ = true;
    channel_->send(DoneEvent{reason});
    channel_->close();
}

void StreamEventSender::fail(InferenceError error) {
    if (terminated_) return;
    terminated_ = true;
    channel_->send(std::unexpected(std::move(error)));
    channel_->close();
}

namespace {

template <class Chunk>
class ChannelResultStream final : public api::backend::ResultStream<Chunk> {
  public:
    ChannelResultStream(std::shared_ptr<StreamChannel> channel, std::string model)
        : channel_(std::move(channel)), model_(std::move(model)) {}
    ~ChannelResultStream() override { channel_->close_receiver(); }

    std::optional<api::errors::Result<Chunk>> next() override {
        auto item = channel_->receive();
        if (!item) return std::nullopt;
        if (!*item) return api::errors::Result<Chunk>(std::unexpected(std::move(item->error())));
        return std::visit([&](auto& e) { return convert(e); }, **item);
    }

  private:
    api::errors::Result<Chunk> convert(ContentDelta& e) {
        if constexpr (std::is_same_v<Chunk, api::backend::GenerationEvent>) {
            return api::backend::GenerationEvent::delta(model_, e.text);
        } else {
            return Chunk::delta(model_, e.text);
        }
    }
    // A chat chunk whose delta carries only what `fill` sets.
    template <class Fill>
    api::backend::GenerationEvent chat_delta(Fill fill) {
        auto event = api::backend::GenerationEvent::delta(model_, "");
        event.choices.at(0).delta.content.reset();
        fill(event.choices.at(0).delta);
        return event;
    }
    api::errors::Result<Chunk> convert(ReasoningDelta& e) {
        if constexpr (std::is_same_v<Chunk, api::backend::GenerationEvent>) {
            return chat_delta([&](auto& d) { d.reasoning_content = std::move(e.text); });
        } else {
            // A text completion has no reasoning channel: its text is the completion's text.
            return Chunk::delta(model_, e.text);
        }
    }
    api::errors::Result<Chunk> convert(ToolCallsDelta& e) {
        if constexpr (std::is_same_v<Chunk, api::backend::GenerationEvent>) {
            return chat_delta([&](auto& d) { d.tool_calls = std::move(e.calls); });
        } else {
            return std::unexpected(api::errors::InferenceError::internal(
                "tool calls cannot be streamed as a text completion"));
        }
    }
    api::errors::Result<Chunk> convert(UsageEvent& e) {
        return Chunk::usage_with_timings(model_, e.usage, std::move(e.timings));
    }
    api::errors::Result<Chunk> convert(DoneEvent& e) {
        return Chunk::done_with_reason(model_, e.reason);
    }

    std::shared_ptr<StreamChannel> channel_;
    std::string model_;
};

}  // namespace

api::backend::GenerationStream chat_event_stream(std::shared_ptr<StreamChannel> channel,
                                                 std::string model) {
    return std::make_unique<ChannelResultStream<api::backend::GenerationEvent>>(std::move(channel),
                                                                                std::move(model));
}

api::backend::CompletionStream completion_chunk_stream(std::shared_ptr<StreamChannel> channel,
                                                       std::string model) {
    return std::make_unique<ChannelResultStream<api::completions::CompletionChunk>>(
        std::move(channel), std::move(model));
}

}  // namespace corvel_serving::frontend::generation
