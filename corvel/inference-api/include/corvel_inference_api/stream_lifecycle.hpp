// Streamed answers: the shared record of one stream (captured usage, and the flags that give the
// stream exactly one terminal event), the observation of a backend's stream, and the body of
// every server-sent-event answer, which reports a dropped stream and cancels the backend when
// the client goes away.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvel_inference_api/backend.hpp"
#include "corvel_inference_api/lifecycle.hpp"
#include "support/async/cancellation.hpp"
#include "support/http/message.hpp"

namespace corvel_inference_api::stream_lifecycle {

using lifecycle::InferenceLifecycleContext;
using lifecycle::InferenceLifecycleObserver;
using lifecycle::InferenceOperation;
using lifecycle::InferenceUsage;

// Marks a response whose end its stream reports (the request middleware then stays silent).
struct StreamingResponse {};

// Copies are handles on one record: the observer, the flags and the usage are shared; the
// context and the operation are copied.
class StreamLifecycle {
  public:
    StreamLifecycle(std::shared_ptr<InferenceLifecycleObserver> observer,
                    InferenceLifecycleContext context, InferenceOperation operation);

    // Replaces the usage captured before. Emits nothing.
    void capture_usage(const InferenceUsage& usage);
    [[nodiscard]] std::optional<InferenceUsage> captured_usage() const;
    // Once per stream, unless another terminal event came first: ResponseCompleted with the
    // captured usage (when there is one), then StreamFinished Completed 200 with its terminal
    // usage.
    void finish_success();
    // The body produced its natural end ("[DONE]", or the Messages message_stop).
    void mark_completed() { shared_->completed.store(true); }
    [[nodiscard]] bool is_completed() const { return shared_->completed.load(); }
    [[nodiscard]] bool is_failed() const { return shared_->failed.load(); }

    // The per-item steps of observing a backend stream: StreamStarted before the first item;
    // an error item sets the failed flag and, first of the terminal events, StreamFinished Failed.
    void started();
    void failed(std::uint16_t status);
    // The body went away: nothing after a failure, success after the natural end, otherwise
    // StreamCancelled (the request's token was already cancelled) or StreamDropped.
    void dropped(bool token_was_cancelled);

    [[nodiscard]] const InferenceLifecycleContext& context() const { return context_; }
    [[nodiscard]] InferenceOperation operation() const { return operation_; }
    [[nodiscard]] const std::shared_ptr<InferenceLifecycleObserver>& observer() const {
        return shared_->observer;
    }

  private:
    struct Shared {
        std::shared_ptr<InferenceLifecycleObserver> observer;
        std::atomic<bool> terminal_recorded{false};
        std::atomic<bool> failed{false};
        std::atomic<bool> completed{false};
        mutable std::mutex lock;
        std::optional<InferenceUsage> usage;
    };
    // True for the one caller that records the terminal event.
    bool claim_terminal() { return !shared_->terminal_recorded.exchange(true); }

    std::shared_ptr<Shared> shared_;
    InferenceLifecycleContext context_;
    InferenceOperation operation_;
};

// A backend stream seen through its lifecycle (observe_backend_stream): items pass unchanged.
template <class T>
class ObservedStream {
  public:
    ObservedStream(std::unique_ptr<backend::ResultStream<T>> inner, StreamLifecycle lifecycle)
        : inner_(std::move(inner)), lifecycle_(std::move(lifecycle)) {}

    std::optional<errors::Result<T>> next() {
        auto item = inner_->next();
        if (!item) return item;
        if (first_) {
            first_ = false;
            lifecycle_.started();
        }
        if (!*item) lifecycle_.failed(item->error().status);
        return item;
    }
    [[nodiscard]] StreamLifecycle& lifecycle() { return lifecycle_; }

  private:
    std::unique_ptr<backend::ResultStream<T>> inner_;
    StreamLifecycle lifecycle_;
    bool first_ = true;
};

template <class T>
ObservedStream<T> observe_backend_stream(std::unique_ptr<backend::ResultStream<T>> stream,
                                         StreamLifecycle lifecycle) {
    return ObservedStream<T>(std::move(stream), std::move(lifecycle));
}

// The events of one streamed answer, made lazily: `next` appends the events of the next step
// (one backend item, or the head or tail of the stream) and answers false once the stream has
// ended. It runs on a blocking thread and may block on the backend.
class SseSource {
  public:
    virtual ~SseSource() = default;
    virtual bool next(std::vector<support::http::SseEvent>& out) = 0;
};

// The streamed answer: 200 "text/event-stream" with "no-cache", a keep-alive comment after 15
// seconds without an event, the StreamingResponse marker. Its body (the cancel-on-drop stream)
// pulls `source` on a blocking thread; when the stream ends without a failure it records
// success, and when the body goes away (at its end, or earlier because `client` fired or the
// connection stopped taking events) it reports the drop and cancels `cancellation`, which stops
// the backend. Must be called on a runtime thread.
support::http::Response sse_response(std::unique_ptr<SseSource> source,
                                     backend::CancellationToken cancellation,
                                     StreamLifecycle lifecycle,
                                     const support::async::CancellationToken& client);

}  // namespace corvel_inference_api::stream_lifecycle
