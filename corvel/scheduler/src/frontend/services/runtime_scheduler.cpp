#include <corvel_serving/frontend/services/runtime_scheduler.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <corvel_inference_api/errors.hpp>

namespace corvel_serving::frontend::services {

using corvel_inference_api::errors::InferenceErrorKind;

namespace {

constexpr size_t kLabelHistory = 4096;

// The runtime's frame in the stage wire's terms.
StageActivationFrame stage_frame(const corvel_runtime::activation::ActivationFrame& f) {
    StageActivationFrame out;
    out.version = f.desc.version;
    out.producer_stage = static_cast<uint32_t>(std::max(f.desc.stage_index, 0));
    out.layer_start = static_cast<uint32_t>(std::max(f.desc.layer_start, 0));
    out.layer_end = static_cast<uint32_t>(std::max(f.desc.layer_end, 0));
    out.token_count = f.desc.token_count;
    out.sequence_count = f.desc.token_count > 0 ? 1 : 0;
    out.payload_bytes = f.desc.payload_bytes;
    out.frontier_identity = f.desc.frontier_identity;
    for (uint32_t i = 0; i < f.desc.part_count && i < f.desc.parts.size(); ++i) {
        const auto& p = f.desc.parts[i];
        out.parts.push_back({p.identity, p.dimensions, p.byte_strides, p.payload_offset,
                             p.payload_bytes, p.ggml_type, p.rank, p.token_axis, p.flags});
    }
    out.payload = f.payload;
    return out;
}

}  // namespace

InferenceError scheduler_stopped_error() {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                     "iteration scheduler stopped: receiving on a closed channel");
}

std::shared_ptr<IterationScheduler> IterationScheduler::start(RuntimeHandle runtime) {
    return std::shared_ptr<IterationScheduler>(new IterationScheduler(std::move(runtime)));
}

IterationScheduler::IterationScheduler(RuntimeHandle runtime)
    : runtime_(std::move(runtime)), worker_([this] { work(); }) {}

IterationScheduler::~IterationScheduler() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
        ready_.notify_all();
    }
    worker_.join();
    for (auto& [label, op] : queue_)
        op(nullptr);
}

std::expected<void, InferenceError> IterationScheduler::enqueue(std::string label, Operation op) {
    std::lock_guard g(lock_);
    if (stopping_) return std::unexpected(scheduler_stopped_error());
    queue_.emplace_back(std::move(label), std::move(op));
    ready_.notify_all();
    return {};
}

void IterationScheduler::work() {
    std::unique_lock g(lock_);
    for (;;) {
        ready_.wait(g, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto [label, op] = std::move(queue_.front());
        queue_.pop_front();
        if (labels_.size() >= kLabelHistory) labels_.erase(labels_.begin());
        labels_.push_back(label);
        g.unlock();
        op(runtime_.get());
        g.lock();
    }
}

std::vector<std::string> IterationScheduler::labels() const {
    std::lock_guard g(lock_);
    return labels_;
}

std::expected<FrameIterationOutcome, InferenceError> IterationScheduler::execute_frame_iteration(
    const std::string& session_id, uint64_t position, std::vector<int32_t> tokens,
    const SamplingConfig* sampling) {
    auto result = execute_runtime_timed(
        "openai-frame-iteration",
        [&, tokens = std::move(tokens)](
            RuntimeState& state) -> std::expected<FrameIterationOutcome, InferenceError> {
            auto session = state.session(session_id);
            if (!session) return std::unexpected(util::openai_backend_error(session.error()));
            FrameIterationOutcome out;
            const uint64_t before = (*session)->token_count();
            if (before != position) {
                // The runtime holds the session at its own position; bring it to the caller's.
                if (auto ok = (*session)->trim_session(position); !ok)
                    return std::unexpected(util::openai_backend_error(ok.error()));
                out.realigned = std::make_pair(before, position);
            }
            std::vector<int32_t> positions;
            for (size_t i = 0; i < tokens.size(); ++i)
                positions.push_back(static_cast<int32_t>(position + i));
            auto frame =
                (*session)->prefill_chunk_frame_with_positions(tokens, positions, nullptr, 0);
            if (!frame) return std::unexpected(util::openai_backend_error(frame.error()));
            (void)sampling;
            out.frame = stage_frame(*frame);
            return out;
        });
    if (!result) return std::unexpected(std::move(result.error()));
    result->value.timing = result->timing;
    return std::move(result->value);
}

}  // namespace corvel_serving::frontend::services
