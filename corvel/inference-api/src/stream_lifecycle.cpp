#include "corvel_inference_api/stream_lifecycle.hpp"

#include "support/async.hpp"

namespace corvel_inference_api::stream_lifecycle {

using namespace lifecycle;
namespace async = support::async;
namespace http = support::http;

StreamLifecycle::StreamLifecycle(std::shared_ptr<InferenceLifecycleObserver> observer,
                                 InferenceLifecycleContext context, InferenceOperation operation)
    : shared_(std::make_shared<Shared>()), context_(context), operation_(operation) {
    shared_->observer = std::move(observer);
}

void StreamLifecycle::capture_usage(const InferenceUsage& usage) {
    std::lock_guard g(shared_->lock);
    shared_->usage = usage;
}

std::optional<InferenceUsage> StreamLifecycle::captured_usage() const {
    std::lock_guard g(shared_->lock);
    return shared_->usage;
}

void StreamLifecycle::finish_success() {
    if (!claim_terminal()) return;
    auto usage = captured_usage();
    const auto& observer = shared_->observer;
    if (!observer) return;
    std::optional<TokenUsage> terminal;
    if (usage) {
        observer->observe(
            InferenceLifecycleEvent{events::ResponseCompleted{*usage, context_, operation_}});
        terminal = terminal_usage(*usage);
    }
    observer->observe(InferenceLifecycleEvent{events::StreamFinished{
        InferenceOutcome::completed(200, std::move(terminal)), context_, operation_}});
}

void StreamLifecycle::started() {
    if (shared_->observer)
        shared_->observer->observe(
            InferenceLifecycleEvent{events::StreamStarted{context_, operation_}});
}

void StreamLifecycle::failed(std::uint16_t status) {
    shared_->failed.store(true);
    if (!claim_terminal() || !shared_->observer) return;
    shared_->observer->observe(InferenceLifecycleEvent{
        events::StreamFinished{InferenceOutcome::failed(status), context_, operation_}});
}

void StreamLifecycle::dropped(bool token_was_cancelled) {
    if (shared_->failed.load()) return;
    if (shared_->completed.load()) {
        finish_success();
        return;
    }
    if (!claim_terminal() || !shared_->observer) return;
    if (token_was_cancelled) {
        shared_->observer->observe(
            InferenceLifecycleEvent{events::StreamCancelled{context_, operation_}});
    } else {
        shared_->observer->observe(
            InferenceLifecycleEvent{events::StreamDropped{context_, operation_}});
    }
}

namespace {

// Bounds how far the backend may run ahead of a slow client.
constexpr std::size_t kEventBuffer = 32;

// The body of a streamed answer. The pump drains the source on a blocking thread and hands the
// events to the connection; whichever comes first of the stream's own end, a connection that
// stopped taking events and the client going away performs the drop, once.
class CancelOnDropSseStream {
  public:
    CancelOnDropSseStream(std::unique_ptr<SseSource> inner, backend::CancellationToken cancellation,
                          StreamLifecycle lifecycle)
        : inner_(std::move(inner)),
          cancellation_(std::move(cancellation)),
          lifecycle_(std::move(lifecycle)) {}

    void drop() {
        if (dropped_.exchange(true)) return;
        bool was_cancelled = cancellation_.is_cancelled();
        lifecycle_.dropped(was_cancelled);
        cancellation_.cancel();
    }

    void pump(async::Sender<http::SseEvent> events) {
        std::vector<http::SseEvent> batch;
        for (;;) {
            batch.clear();
            bool more = !dropped_.load() && inner_->next(batch);
            for (auto& event : batch) {
                if (!events.blocking_send(std::move(event))) {
                    drop();
                    return;
                }
            }
            if (!more) break;
        }
        if (!dropped_.load() && !lifecycle_.is_failed()) lifecycle_.finish_success();
        events.reset();  // the answer ends
        drop();
    }

  private:
    std::unique_ptr<SseSource> inner_;
    backend::CancellationToken cancellation_;
    StreamLifecycle lifecycle_;
    std::atomic<bool> dropped_{false};
};

}  // namespace

http::Response sse_response(std::unique_ptr<SseSource> source,
                            backend::CancellationToken cancellation, StreamLifecycle lifecycle,
                            const async::CancellationToken& client) {
    auto [tx, rx] = async::channel<http::SseEvent>(kEventBuffer);
    auto body = std::make_shared<CancelOnDropSseStream>(std::move(source), std::move(cancellation),
                                                        std::move(lifecycle));
    async::spawn_blocking([body, tx = std::move(tx), client]() mutable {
        // A client that goes away while the backend is quiet must not wait for the next item.
        auto watch = client.on_cancel([body] { body->drop(); });
        body->pump(std::move(tx));
    }).detach();
    http::Response response = http::Response::sse(std::move(rx));
    response.extensions.insert(StreamingResponse{});
    return response;
}

}  // namespace corvel_inference_api::stream_lifecycle
