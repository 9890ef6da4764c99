// Direct iterations: one native iteration a caller asks for on a session it manages itself,
// and the reply that answers every queued iteration exactly once.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/types.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler {

struct SchedulerIterationOutcome {
    std::optional<services::RuntimeSessionAlignStats> session_align;
    std::vector<float> readout;
    services::ActivationFrame output;
    uint64_t batch_size = 0;
    double queue_wait_ms = 0;
    double runtime_lock_wait_ms = 0;
    double runtime_lock_hold_ms = 0;
    int32_t sampled_token = -1;
};

using DirectResult = Result<SchedulerIterationOutcome>;

// The caller's capacity-1 channel; it holds both ends, every queued iteration a clone of the
// sending end.
class DirectIterationChannel {
  public:
    DirectIterationChannel();
    aio::Sender<DirectResult> sender() const { return tx_; }
    aio::Receiver<DirectResult>& receiver() { return rx_; }

  private:
    aio::Sender<DirectResult> tx_;
    aio::Receiver<DirectResult> rx_;
};

namespace direct_reply {

InferenceError unanswered_reply_error();

// Answers once: `send` uses the sender (waiting for room) and spends it; a reply dropped unsent
// tries to leave the unanswered-reply error without waiting.
class DirectReply {
  public:
    DirectReply() = default;
    explicit DirectReply(aio::Sender<DirectResult> sender) : sender_(std::move(sender)) {}
    DirectReply(DirectReply&& o) noexcept : sender_(std::exchange(o.sender_, std::nullopt)) {}
    DirectReply& operator=(DirectReply&& o) noexcept;
    DirectReply(const DirectReply&) = delete;
    DirectReply& operator=(const DirectReply&) = delete;
    ~DirectReply();

    void send(DirectResult result);
    bool spent() const { return !sender_.has_value(); }

  private:
    void drop_unanswered();
    std::optional<aio::Sender<DirectResult>> sender_;
};

}  // namespace direct_reply

using direct_reply::DirectReply;

struct DirectIteration {
    std::optional<uint64_t> prefix_len;
    DirectReply reply;
    std::string session_id;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    std::optional<SamplingConfig> sampling;
    std::optional<services::ActivationFrame> input_frame;
    std::optional<std::vector<int32_t>> readout_tokens;
    std::chrono::steady_clock::time_point enqueued_at;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<CancellationToken> cancellation;
    bool sample = false;
    bool decode = false;
};

namespace direct_execution {
// Cancellation first, then the deadline.
Result<void> activity_check(const std::optional<CancellationToken>& cancellation,
                            const std::optional<std::chrono::steady_clock::time_point>& deadline);
}  // namespace direct_execution

}  // namespace corvel_serving::frontend::iteration_scheduler
