#include <corvel_serving/frontend/generation_receipt.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <corvel_inference_api/errors.hpp>

#include <limits>

namespace corvel_serving::frontend::generation_receipt {

using corvel_inference_api::errors::InferenceErrorKind;

namespace {

void count(const SharedCounter& counter) {
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
}

SharedCounter new_counter() {
    return std::make_shared<std::atomic<uint64_t>>(0);
}

constexpr std::string_view kTokenIdsTag{"corvel-generation-token-ids-v1\0", 31};

}  // namespace

uint64_t micros(GenerationTime time) {
    const auto n = time.count();
    if (n <= 0) return 0;
    const auto secs = static_cast<uint64_t>(n / 1'000'000'000);
    const auto nanos = static_cast<uint64_t>(n % 1'000'000'000);
    if (secs > (std::numeric_limits<uint64_t>::max() - nanos / 1000) / 1'000'000)
        return std::numeric_limits<uint64_t>::max();
    return secs * 1'000'000 + nanos / 1000;
}

// ---- composite ingress ----------------------------------------------------------------------

std::expected<void, std::string> CompositeGenerationLifecycleIngress::try_submit(
    GenerationLifecycleObservation o) {
    std::expected<void, std::string> first;
    for (const auto& ingress : ingresses_) {
        auto result = ingress->try_submit(o);
        if (!result && first) first = std::move(result);
    }
    return first;
}

uint64_t CompositeGenerationLifecycleIngress::delivery_failures() const {
    uint64_t sum = 0;
    for (const auto& ingress : ingresses_)
        sum += ingress->delivery_failures();
    return sum;
}

void CompositeGenerationLifecycleIngress::receipt_unavailable(uint64_t request_wire_id,
                                                              uint64_t session_wire_id) {
    for (const auto& ingress : ingresses_)
        ingress->receipt_unavailable(request_wire_id, session_wire_id);
}

// ---- configurations -------------------------------------------------------------------------

GenerationLifecycleConfig GenerationLifecycleConfig::from_ingress(SharedIngress ingress) {
    return {std::move(ingress), new_counter()};
}

void GenerationLifecycleConfig::submit(GenerationLifecycleObservation o) const {
    if (!ingress->try_submit(std::move(o))) count(delivery_failures);
}

GenerationReceiptConfig GenerationReceiptConfig::from_lifecycle_ingress(SharedIngress ingress) {
    return {std::move(ingress), new_counter(), new_counter(), false};
}

GenerationReceiptObservation GenerationReceiptConfig::observation(size_t limit) const {
    return GenerationReceiptObservation(observation_failures, limit);
}

void GenerationReceiptConfig::begin(GenerationStart start) const {
    submit(std::move(start));
}

void GenerationReceiptConfig::submit(GenerationLifecycleObservation o) const {
    if (!ingress->try_submit(std::move(o))) count(delivery_failures);
}

// ---- receipt observation --------------------------------------------------------------------

GenerationReceiptObservation::GenerationReceiptObservation(SharedCounter failures, size_t limit)
    : failures_(std::move(failures)), limit_(limit) {
    const size_t reserve = std::min<size_t>(limit, 4096);
    tokens_.reserve(reserve);
    times_.reserve(reserve);
}

void GenerationReceiptObservation::record_token(int32_t token, GenerationTime time) {
    if (!valid_) return;
    if (tokens_.size() >= limit_ || (!times_.empty() && time < times_.back())) {
        valid_ = false;
        count(failures_);
        return;
    }
    tokens_.push_back(token);
    times_.push_back(time);
}

// ---- lifecycle state ------------------------------------------------------------------------

GenerationLifecycleState::GenerationLifecycleState(
    const std::optional<GenerationLifecycleConfig>& config, uint64_t request_wire_id,
    uint64_t session_wire_id, std::optional<std::string> agent_session,
    std::optional<RequestIdBytes> request_id, std::span<const int32_t> prompt_token_ids)
    : config_(config), request_wire_id_(request_wire_id), session_wire_id_(session_wire_id) {
    if (!config_) return;
    auto prompt = std::make_shared<const std::vector<int32_t>>(prompt_token_ids.begin(),
                                                               prompt_token_ids.end());
    prompt_token_count_ = prompt->size();
    config_->submit(GenerationStart{std::move(prompt), request_wire_id, session_wire_id,
                                    std::move(agent_session), request_id});
}

GenerationLifecycleState::GenerationLifecycleState(GenerationLifecycleState&& o) noexcept
    : config_(std::exchange(o.config_, std::nullopt)),
      first_commit_us_(o.first_commit_us_),
      last_commit_us_(o.last_commit_us_),
      request_wire_id_(o.request_wire_id_),
      session_wire_id_(o.session_wire_id_),
      prompt_token_count_(o.prompt_token_count_),
      committed_(o.committed_),
      finish_reason_(o.finish_reason_) {}

GenerationLifecycleState::~GenerationLifecycleState() {
    if (config_) config_->submit(Aborted{request_wire_id_, session_wire_id_});
}

void GenerationLifecycleState::commit(int32_t token, GenerationTime time) {
    if (!config_) return;
    if (committed_ != std::numeric_limits<uint64_t>::max()) ++committed_;
    const uint64_t t = micros(time);
    if (!first_commit_us_) first_commit_us_ = t;
    last_commit_us_ = t;
    config_->submit(TokensCommitted{{token}, request_wire_id_, session_wire_id_, committed_});
}

void GenerationLifecycleState::finish(bool completed) {
    auto config = std::exchange(config_, std::nullopt);
    if (!config) return;
    if (completed) {
        config->submit(Finished{first_commit_us_, last_commit_us_, request_wire_id_,
                                session_wire_id_, prompt_token_count_, committed_,
                                finish_reason_ == kFinishUnset ? kFinishLength : finish_reason_});
    } else {
        config->submit(Aborted{request_wire_id_, session_wire_id_});
    }
}

void GenerationLifecycleState::mark_stop() {
    if (config_) finish_reason_ = kFinishStop;
}

void GenerationLifecycleState::mark_cancelled() {
    if (config_ && finish_reason_ == kFinishUnset) finish_reason_ = kFinishCancelled;
}

// ---- receipts -------------------------------------------------------------------------------

support::Digest32 token_ids_digest(std::span<const int32_t> prompt_token_ids) {
    support::Blake3 hasher;
    hasher.update(kTokenIdsTag);
    std::array<uint8_t, 8> count_le{};
    const uint64_t n = prompt_token_ids.size();
    for (size_t i = 0; i < 8; ++i)
        count_le[i] = static_cast<uint8_t>(n >> (8 * i));
    hasher.update(count_le);
    std::vector<uint8_t> ids;
    ids.reserve(prompt_token_ids.size() * 4);
    for (int32_t id : prompt_token_ids) {
        const auto u = static_cast<uint32_t>(id);
        for (size_t i = 0; i < 4; ++i)
            ids.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
    hasher.update(ids);
    return hasher.finalize();
}

std::expected<GenerationReceipt, InferenceError> build_generation_receipt(
    GenerationReceiptRuntime& runtime, FinishedGenerationObservation finished) {
    const auto& o = finished.observation;
    if (!o.model_generation_time())
        return std::unexpected(
            InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                      "generation receipt is missing model-generation timing"));
    GenerationReceipt r;
    r.token_times_us.reserve(o.times().size());
    for (GenerationTime t : o.times())
        r.token_times_us.push_back(micros(t));
    if (!r.token_times_us.empty()) r.first_token_time_us = r.token_times_us.front();
    r.model_generation_time_us = micros(*o.model_generation_time());
    r.finish_reason = o.finish_reason() == kFinishUnset ? kFinishLength : o.finish_reason();
    auto position = runtime.canonical_session_position(finished.session_id);
    if (!position) return std::unexpected(util::openai_backend_error(position.error()));
    r.canonical_session_position = *position;
    if (finished.config.include_state_digest) {
        auto state = runtime.export_full_state(finished.session_id);
        if (!state) return std::unexpected(util::openai_backend_error(state.error()));
        r.state_digest = std::make_pair(support::blake3(*state), uint64_t{state->size()});
    }
    static const std::vector<int32_t> kNone;
    const std::vector<int32_t>& prompt =
        finished.prompt_token_ids ? *finished.prompt_token_ids : kNone;
    r.token_ids_digest = token_ids_digest(prompt);
    r.prompt_token_count = prompt.size();
    r.prompt_token_ids = std::move(finished.prompt_token_ids);
    r.generated_token_ids = o.tokens();
    r.generated_token_ids.shrink_to_fit();
    r.token_times_us.shrink_to_fit();
    r.request_wire_id = finished.request_wire_id;
    r.session_wire_id = finished.session_wire_id;
    r.agent_session = std::move(finished.agent_session);
    r.request_id = finished.request_id;
    return r;
}

void deliver_generation_receipt_outcome(const GenerationReceiptConfig& config,
                                        uint64_t request_wire_id, uint64_t session_wire_id,
                                        std::expected<GenerationReceipt, InferenceError> outcome) {
    if (outcome) {
        config.submit(std::move(*outcome));
    } else {
        config.ingress->receipt_unavailable(request_wire_id, session_wire_id);
    }
}

}  // namespace corvel_serving::frontend::generation_receipt
