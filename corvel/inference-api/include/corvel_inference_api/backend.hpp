// The interface every inference backend implements, and what travels with a request into it:
// the cancellation token, the request context and pull-style result streams.
//
// Calls are plain blocking calls: a backend is shared by all request tasks and must be safe to
// call from several threads at once. The router runs each call off its event loop, bounds it
// with its time-out and, when the time-out passes or the client goes away, cancels the request's
// token; a backend polls `is_cancelled` (or registers `on_cancel`) and stops promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel_events/identifiers.hpp"
#include "corvel_inference_api/audio.hpp"
#include "corvel_inference_api/completions.hpp"
#include "corvel_inference_api/embeddings.hpp"
#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/generation/request.hpp"
#include "corvel_inference_api/generation/response.hpp"
#include "corvel_inference_api/models.hpp"
#include "corvel_inference_api/rerank.hpp"
#include "corvel_inference_api/system_one.hpp"

namespace corvel_inference_api::http_exchange {
class HttpExchangePolicy;  // raw-exchange observation, offered by the serving backend
}
namespace corvel_inference_api::guardrails {
class GuardrailTelemetrySink;
}
namespace corvel_inference_api::realtime {
class RealtimeTranscriptionConfig;
class RealtimeTranscriptionSession;
}  // namespace corvel_inference_api::realtime

namespace corvel_inference_api::backend {

using corvel_events::identifiers::RequestId;
using generation::request::GenerationRequest;
using generation::response::GenerationEvent;
using generation::response::GenerationResponse;

// A shared one-way cancellation flag; every copy sees and changes the same state.
class CancellationToken {
    struct State;

  public:
    CancellationToken();

    // Sets the flag. Only the call that changed it wakes the waiters and runs the callbacks;
    // returns whether this call did.
    bool cancel() const;
    [[nodiscard]] bool is_cancelled() const;
    // Blocks until the token is cancelled.
    void wait() const;
    // True when the token was cancelled within `timeout`.
    bool wait_for(std::chrono::nanoseconds timeout) const;

    // Keeps a callback registered with the token; dropping it unregisters the callback, waiting
    // for it to finish when another thread is running it at that moment.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

      private:
        friend class CancellationToken;
        Registration(std::weak_ptr<State> state, std::uint64_t id)
            : state_(std::move(state)), id_(id) {}
        void reset();
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // Runs `callback` once when the token is cancelled, on the cancelling thread; at once, on
    // this thread, when it already is. This is how an event loop connects its own wake-up.
    [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

    bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

  private:
    std::shared_ptr<State> state_;
};

// A write-once text cell shared by every copy of a request context.
class ExchangeIdCell {
  public:
    ExchangeIdCell();
    // False when the cell already holds an id (the first id stays).
    bool set(std::string id) const;
    [[nodiscard]] std::optional<std::string> get() const;

  private:
    struct State {
        mutable std::mutex lock;
        std::optional<std::string> id;
    };
    std::shared_ptr<State> state_;
};

// A 16-byte execution scope id; its text form is the 32 lower-case hexadecimal digits.
struct InferenceExecutionScope {
    corvel_events::identifiers::UuidBytes bytes{};
    [[nodiscard]] std::string to_string() const;
    bool operator==(const InferenceExecutionScope&) const = default;
};

// One per request. A copy shares the cancellation token and the exchange-id cell and copies the
// other fields.
struct InferenceRequestContext {
    std::shared_ptr<guardrails::GuardrailTelemetrySink> guardrail_telemetry;
    CancellationToken cancellation;
    ExchangeIdCell exchange_id;
    std::optional<RequestId> request_id;
    std::optional<InferenceExecutionScope> execution_scope;
    bool stream = false;
    bool agent_session = false;

    [[nodiscard]] bool is_cancelled() const { return cancellation.is_cancelled(); }
    void cancel() const { cancellation.cancel(); }
    // Stores the exchange id once: every copy sees the first one published.
    void publish_exchange_id(std::string id) const { exchange_id.set(std::move(id)); }

    // A fresh context carrying only the request id.
    static InferenceRequestContext with_request_id(RequestId request_id);
};

// A fresh context for a request: its id and the two flags, nothing else set.
InferenceRequestContext request_context(RequestId request_id, bool agent_session_present,
                                        bool streaming);

// A pull-style stream of results. `next` blocks until an item is ready and returns nothing once
// the stream has ended; after the request's token is cancelled it returns promptly. A stream
// belongs to one consumer at a time but may move between threads.
template <class T>
class ResultStream {
  public:
    virtual ~ResultStream() = default;
    virtual std::optional<errors::Result<T>> next() = 0;
};

using GenerationStream = std::unique_ptr<ResultStream<GenerationEvent>>;
using CompletionStream = std::unique_ptr<ResultStream<completions::CompletionChunk>>;

// A stream fed by a producer thread (a scheduler worker, say): `push` items, then `close`.
// `next` also ends once the token is cancelled.
template <class T>
class ChannelStream final : public ResultStream<T> {
    struct Shared {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<errors::Result<T>> items;
        bool closed = false;
        CancellationToken token;
    };

  public:
    explicit ChannelStream(CancellationToken token) : shared_(std::make_shared<Shared>()) {
        shared_->token = token;
        // Wakes a consumer blocked in next() when the request is cancelled.
        registration_ = token.on_cancel([weak = std::weak_ptr<Shared>(shared_)] {
            if (auto s = weak.lock()) {
                std::lock_guard g(s->lock);
                s->ready.notify_all();
            }
        });
    }

    // The producer's end; it stays valid after the stream itself is gone.
    class Sender {
      public:
        void push(errors::Result<T> item) const {
            std::lock_guard g(shared_->lock);
            if (shared_->closed) return;
            shared_->items.push_back(std::move(item));
            shared_->ready.notify_all();
        }
        void close() const {
            std::lock_guard g(shared_->lock);
            shared_->closed = true;
            shared_->ready.notify_all();
        }
        // True once the consumer stopped caring: the token is cancelled.
        [[nodiscard]] bool is_cancelled() const { return shared_->token.is_cancelled(); }

      private:
        friend class ChannelStream;
        explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
        std::shared_ptr<Shared> shared_;
    };

    [[nodiscard]] Sender sender() const { return Sender(shared_); }

    std::optional<errors::Result<T>> next() override {
        std::unique_lock g(shared_->lock);
        shared_->ready.wait(g, [&] {
            return !shared_->items.empty() || shared_->closed || shared_->token.is_cancelled();
        });
        if (shared_->token.is_cancelled() || shared_->items.empty()) return std::nullopt;
        auto item = std::move(shared_->items.front());
        shared_->items.pop_front();
        return item;
    }

  private:
    std::shared_ptr<Shared> shared_;
    CancellationToken::Registration registration_;
};

// The backend behind every route. Operations in slot order; `models`, `chat_completion` and
// `chat_completion_stream` have no default. Every other default either forwards (the
// `_with_context` forms drop the context) or refuses at once with 400 UnsupportedModelFeature
// naming the endpoint.
class InferenceBackend {
  public:
    virtual ~InferenceBackend() = default;

    // Raw-exchange observation; none by default.
    virtual std::shared_ptr<http_exchange::HttpExchangePolicy> http_exchange_policy() const;
    virtual errors::Result<std::vector<models::ModelObject>> models() = 0;
    // Tokens of the prompt the backend would render; nothing is generated.
    virtual errors::Result<std::uint32_t> count_chat_tokens(GenerationRequest request,
                                                            InferenceRequestContext context);
    virtual errors::Result<GenerationResponse> chat_completion(GenerationRequest request) = 0;
    // Must stop once the context is cancelled, publish the exchange id into the context and
    // report usage in the response.
    virtual errors::Result<GenerationResponse> chat_completion_with_context(
        GenerationRequest request, InferenceRequestContext context);
    // The error case is a stream that cannot be started; the exchange id, when there is one, is
    // published before the stream is returned; usage arrives in stream events.
    virtual errors::Result<GenerationStream> chat_completion_stream(
        GenerationRequest request, InferenceRequestContext context) = 0;
    virtual errors::Result<completions::CompletionResponse> completion(
        completions::CompletionRequest request);
    virtual errors::Result<completions::CompletionResponse> completion_with_context(
        completions::CompletionRequest request, InferenceRequestContext context);
    virtual errors::Result<CompletionStream> completion_stream(
        completions::CompletionRequest request, InferenceRequestContext context);
    virtual errors::Result<system_one::SystemOneResponse> system_one(
        system_one::SystemOneRequest request, InferenceRequestContext context);
    virtual errors::Result<embeddings::EmbeddingResponse> embeddings(
        embeddings::EmbeddingsRequest request, InferenceRequestContext context);
    virtual errors::Result<rerank::RerankResponse> rerank(rerank::RerankRequest request,
                                                          InferenceRequestContext context);
    virtual errors::Result<audio::AudioResponse> audio_speech(audio::AudioSpeechRequest request,
                                                              InferenceRequestContext context);
    virtual errors::Result<audio::AudioTranscriptionResponse> audio_transcription(
        audio::AudioTranscriptionRequest request, InferenceRequestContext context);
    virtual errors::Result<audio::AudioTranscriptionResponse> audio_translation(
        audio::AudioTranscriptionRequest request, InferenceRequestContext context);
    virtual errors::Result<std::shared_ptr<realtime::RealtimeTranscriptionSession>>
    realtime_transcription(std::shared_ptr<const realtime::RealtimeTranscriptionConfig> config,
                           InferenceRequestContext context);
};

}  // namespace corvel_inference_api::backend
