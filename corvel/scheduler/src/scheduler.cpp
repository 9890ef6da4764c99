#include "worker.hpp"

#include <corvel_scheduler/saturating.hpp>
#include <corvel_scheduler/services/model_store.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace corvel_serving::frontend::iteration_scheduler {

namespace sat = corvel_scheduler::saturating;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Errors

InferenceError scheduler_stopped_error() {
    return service_unavailable("iteration scheduler stopped");
}

InferenceError queue_full_error() {
    auto e = InferenceError::from_kind(429, InferenceErrorKind::RateLimitExceeded,
                                       "generation queue is full; retry later");
    e.retry_after_secs = 1;
    return e;
}

InferenceError closed_reply_error() {
    return service_unavailable("iteration scheduler stopped: receiving on a closed channel");
}

InferenceError service_unavailable(std::string_view message) {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message);
}

InferenceError invalid_value(std::string_view message) {
    return InferenceError::from_kind(400, InferenceErrorKind::InvalidValue, message);
}

// ---------------------------------------------------------------------------------------------
// Cache runtime context

CacheRuntimeContext::CacheRuntimeContext(std::string operation_id, Clock::time_point deadline,
                                         const CancellationToken* cancellation)
    : operation_id_(std::move(operation_id)),
      deadline_(deadline),
      state_(std::make_shared<std::atomic<uint8_t>>(kActive)) {
    if (cancellation != nullptr) cancellation_ = *cancellation;
}

Result<void> CacheRuntimeContext::ensure_active() const {
    uint8_t expected = kActive;
    if (cancellation_ && cancellation_->is_cancelled()) {
        state_->compare_exchange_strong(expected, kCancelled);
    } else if (Clock::now() >= deadline_) {
        state_->compare_exchange_strong(expected, kDeadlineExceeded);
    }
    switch (state_->load()) {
        case kActive:
            return {};
        case kCancelled:
            return std::unexpected(InferenceError::from_kind(
                client_closed_request_status(), InferenceErrorKind::RequestCancelled,
                fmt::format("cache runtime operation {} was cancelled", operation_id_)));
        case kDeadlineExceeded:
            return std::unexpected(InferenceError::from_kind(
                504, InferenceErrorKind::Timeout,
                fmt::format("cache runtime operation {} exceeded its deadline", operation_id_)));
        default:
            return std::unexpected(service_unavailable(
                fmt::format("cache runtime operation {} entered an invalid state", operation_id_)));
    }
}

// ---------------------------------------------------------------------------------------------
// Direct replies

DirectIterationChannel::DirectIterationChannel() {
    auto [tx, rx] = aio::channel<DirectResult>(1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

namespace direct_reply {

InferenceError unanswered_reply_error() {
    return service_unavailable("iteration scheduler dropped the request without answering");
}

DirectReply& DirectReply::operator=(DirectReply&& o) noexcept {
    if (this != &o) {
        drop_unanswered();
        sender_ = std::exchange(o.sender_, std::nullopt);
    }
    return *this;
}

DirectReply::~DirectReply() {
    drop_unanswered();
}

void DirectReply::send(DirectResult result) {
    if (!sender_) return;
    auto sender = std::move(*sender_);
    sender_.reset();
    (void)sender.blocking_send(std::move(result));
}

void DirectReply::drop_unanswered() {
    if (!sender_) return;
    auto sender = std::move(*sender_);
    sender_.reset();
    (void)sender.try_send(std::unexpected(unanswered_reply_error()));
}

}  // namespace direct_reply

namespace direct_execution {

Result<void> activity_check(const std::optional<CancellationToken>& cancellation,
                            const std::optional<Clock::time_point>& deadline) {
    if (cancellation && cancellation->is_cancelled())
        return std::unexpected(InferenceError::from_kind(
            client_closed_request_status(), InferenceErrorKind::RequestCancelled,
            "request cancelled during scheduler iteration"));
    if (deadline && Clock::now() >= *deadline)
        return std::unexpected(InferenceError::from_kind(
            504, InferenceErrorKind::Timeout,
            "cache operation deadline exceeded during scheduler iteration"));
    return {};
}

}  // namespace direct_execution

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

std::string_view trim(std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())))
        v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
        v.remove_suffix(1);
    return v;
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

bool scheduler_safe_mode_from_value(std::optional<std::string_view> value) {
    if (!value) return false;
    std::string v(trim(*value));
    for (char& c : v)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

uint64_t decode_groups_from(std::optional<std::string_view> env, std::optional<size_t> caller) {
    if (env) {
        std::string_view v = trim(*env);
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        if (v.empty()) return 1;
        uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return 1;
            if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return 1;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        return std::max<uint64_t>(n, 1);
    }
    return caller && *caller != 0 ? *caller : 1;
}

uint64_t stage_recurrent_bytes(const services::StageConfig& stage) {
    // The model file, else the first file of the stage's package parts.
    std::optional<std::string> path = stage.model_path;
    if (!path && !stage.package_part_paths.empty()) path = stage.package_part_paths.front();
    if (!path) return 0;
    const auto meta = services::scan_gguf_compact_meta(*path);
    if (!meta) return 0;
    const auto layers = meta->recurrent_bytes_per_native_sequence_by_layer();
    if (stage.layer_start >= stage.layer_end || stage.layer_end > layers.size()) return 0;
    uint64_t total = 0;
    for (uint32_t l = stage.layer_start; l < stage.layer_end; ++l)
        total = sat::add(total, layers[l]);
    return total;
}

SchedulerSettings derive_scheduler_settings(const SchedulerInputs& in) {
    SchedulerSettings out;
    out.safe_mode = scheduler_safe_mode_from_value(in.safe_mode_env);
    out.decode_groups = decode_groups_from(in.decode_groups_env, in.pipeline_decode_groups);
    out.max_active = in.continuous_batching && !out.safe_mode ? in.lane_count : 1;
    out.recurrent_bytes = in.recurrent_bytes;
    const uint64_t max_active = std::max<uint64_t>(out.max_active, 1);

    const uint64_t batch = in.n_batch.value_or(2048);
    uint64_t max_batch_tokens = batch == 0 ? 1 : std::min<uint64_t>(batch, 2048);
    if (in.micro_batch_stage) {
        const uint64_t micro = in.n_ubatch ? std::max<uint64_t>(*in.n_ubatch, 1) : 512;
        max_batch_tokens = std::min(max_batch_tokens, micro);
    }
    uint64_t prefill_chunk = in.n_ubatch.value_or(256);
    prefill_chunk = std::min(prefill_chunk, max_batch_tokens);
    if (prefill_chunk == 0) prefill_chunk = 1;

    corvel_scheduler::config::SchedulerConfig c;
    c.memory_components.push_back({"kv-cells", std::max<uint64_t>(in.context_cells, 1), 0, 1, 0});
    if (in.recurrent_bytes > 0) {
        const uint64_t product = sat::mul(sat::mul(2, in.recurrent_bytes), out.max_active);
        const uint64_t capacity =
            product > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? sat::kMax
                                                                                 : product;
        c.memory_components.push_back({"recurrent-state", capacity, 0, 0, in.recurrent_bytes});
    }
    c.idle_wait = std::chrono::nanoseconds(0);
    c.max_active_sequences = max_active;
    c.reserved_sequence_slots = 0;
    c.max_waiting_sequences = std::max<uint64_t>(in.generation_concurrency, 1);
    c.max_batch_tokens = max_batch_tokens;
    c.max_prefill_chunk_tokens = prefill_chunk;
    c.max_prefill_sequences = in.recurrent_bytes > 0 ? 1 : sat::kMax;
    c.max_consecutive_prefill_iterations = 1;
    c.cache_aging_weight = 4096;
    c.mixed_prefill_decode = in.recurrent_bytes == 0;
    c.cache_aware_ordering = true;
    out.config = c.normalized();
    out.max_direct_batch_requests =
        std::max<uint64_t>((max_active + out.decode_groups - 1) / out.decode_groups, 1);
    out.command_queue_capacity =
        std::max<uint64_t>(sat::add(in.generation_concurrency, out.max_active), 8);
    return out;
}

Result<IterationScheduler> IterationScheduler::create(services::RuntimeHandle runtime,
                                                      const services::StageConfig& stage,
                                                      size_t generation_concurrency,
                                                      bool continuous_batching,
                                                      std::optional<size_t> pipeline_decode_groups,
                                                      services::Telemetry telemetry) {
    SchedulerInputs in;
    std::shared_ptr<services::StageComputeMeter> meter;
    {
        auto guard = services::lock_runtime(*runtime);
        in.lane_count = guard->lane_count();
        in.context_cells = guard->ctx_size();
        meter = guard->compute_meter();
    }
    in.generation_concurrency = generation_concurrency;
    in.continuous_batching = continuous_batching;
    in.pipeline_decode_groups = pipeline_decode_groups;
    in.safe_mode_env = env_value("CORVEL_ITERATION_SCHEDULER_SAFE_MODE");
    in.decode_groups_env = env_value("CORVEL_PIPELINE_DECODE_GROUPS");
    in.recurrent_bytes = stage_recurrent_bytes(stage);
    in.n_batch = stage.n_batch;
    in.n_ubatch = stage.n_ubatch;
    in.micro_batch_stage =
        !stage.activation_import_identities.empty() && !stage.activation_export_identities.empty();
    SchedulerSettings settings = derive_scheduler_settings(in);

    std::optional<services::Telemetry> sink;
    if (telemetry.enabled()) sink = telemetry;
    if (sink) {
        services::Attributes a;
        a["corvel.scheduler.safe_mode"] = settings.safe_mode;
        a["corvel.scheduler.command_queue_capacity"] = settings.command_queue_capacity;
        a["corvel.scheduler.max_active_sequences"] = settings.max_active;
        a["corvel.scheduler.max_consecutive_prefill_iterations"] =
            settings.config.max_consecutive_prefill_iterations;
        a["corvel.scheduler.mixed_prefill_decode"] = settings.config.mixed_prefill_decode;
        a["corvel.scheduler.cache_policy"] = "weighted_lpm_aging_dfs_waiting_prefix";
        sink->emit("stage.scheduler_start", std::move(a));
    }

    auto [tx, rx] = aio::channel<SchedulerCommand>(settings.command_queue_capacity);
    WorkerInit init;
    init.commands = std::move(rx);
    init.kv_capacity = settings.config.memory_components.empty()
                           ? 1
                           : settings.config.memory_components.front().capacity;
    init.settings = settings;
    init.telemetry = std::move(sink);
    init.runtime = std::move(runtime);
    init.compute_meter = std::move(meter);

    auto shared = std::make_shared<IterationSchedulerShared>();
    shared->commands = std::move(tx);
    shared->max_direct_batch_tokens = settings.config.max_batch_tokens;
    try {
        std::thread worker([init = std::move(init)]() mutable {
            SchedulerWorker w(std::move(init));
            w.run();
        });
        // Linux keeps at most 15 bytes of a thread name.
        ::pthread_setname_np(worker.native_handle(),
                             std::string("corvel-iteration-scheduler").substr(0, 15).c_str());
        shared->worker.emplace(std::move(worker));
    } catch (const std::system_error& e) {
        return std::unexpected(
            service_unavailable(fmt::format("spawn iteration scheduler worker: {}", e.what())));
    }
    return IterationScheduler(std::move(shared));
}

IterationScheduler::IterationScheduler(const IterationScheduler& o) : shared_(o.shared_) {
    if (shared_) shared_->handle_count.fetch_add(1);
}

IterationScheduler& IterationScheduler::operator=(const IterationScheduler& o) {
    if (this != &o) {
        IterationScheduler copy(o);
        *this = std::move(copy);
    }
    return *this;
}

IterationScheduler& IterationScheduler::operator=(IterationScheduler&& o) noexcept {
    if (this != &o) {
        release();
        shared_ = std::move(o.shared_);
    }
    return *this;
}

IterationScheduler::~IterationScheduler() {
    release();
}

void IterationScheduler::release() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    if (shared->handle_count.fetch_sub(1) != 1) return;
    (void)shared->commands.blocking_send(SchedulerCommand(StopCommand{}));
    std::optional<std::thread> worker;
    {
        std::lock_guard lk(shared->worker_lock);
        worker.swap(shared->worker);
    }
    if (!worker || !worker->joinable()) return;
    if (worker->get_id() == std::this_thread::get_id()) {
        worker->detach();  // the worker is dropping its own last handle: it ends by itself
    } else {
        worker->join();
    }
}

Result<void> IterationScheduler::enqueue_command(SchedulerCommand command) const {
    auto sent = shared_->commands.try_send(std::move(command));
    if (sent) return {};
    if (sent.error().error == aio::AsyncError::full) return std::unexpected(queue_full_error());
    return std::unexpected(scheduler_stopped_error());
}

// ---------------------------------------------------------------------------------------------
// Scheduled generation

Result<GenerationTimings> IterationScheduler::generate(
    const std::string& request_id, std::span<const int32_t> prompt_tokens, SharedSampling sampling,
    std::optional<std::string> chat_metadata, const CancellationToken* cancellation,
    uint32_t max_tokens, const std::function<Result<TokenControl>(int32_t)>& callback) const {
    ScheduledRequest r;
    r.request_id = request_id;
    r.prompt_tokens.assign(prompt_tokens.begin(), prompt_tokens.end());
    r.sampling = std::move(sampling);
    r.chat_metadata = std::move(chat_metadata);
    r.max_tokens = max_tokens;
    return run_generation(std::move(r), cancellation, false, nullptr, &callback);
}

Result<GenerationTimings> IterationScheduler::resume_generation(
    const std::string& request_id, std::span<const int32_t> prompt_tokens,
    std::span<const int32_t> generated_tokens, SharedSampling sampling,
    const CancellationToken* cancellation, uint32_t max_tokens, ResumeProgress progress) const {
    ScheduledRequest r;
    r.request_id = request_id;
    r.prompt_tokens.assign(prompt_tokens.begin(), prompt_tokens.end());
    r.generated_tokens.assign(generated_tokens.begin(), generated_tokens.end());
    r.sampling = std::move(sampling);
    r.max_tokens = max_tokens;
    r.sampling_ready = true;
    r.keep_session = true;
    return run_generation(std::move(r), cancellation, true, &progress, &progress.callback);
}

Result<GenerationTimings> IterationScheduler::run_generation(
    ScheduledRequest request, const CancellationToken* cancellation, bool resumed,
    ResumeProgress* progress, const std::function<Result<TokenControl>(int32_t)>* callback) const {
    const auto start = Clock::now();
    std::optional<Clock::time_point> first_token_at;
    auto [tx, rx] = aio::unbounded_channel<SchedulerEvent>();
    request.events = std::move(tx);
    const std::string request_id = request.request_id;
    if (auto sent = enqueue_command(SchedulerCommand(SubmitCommand{std::move(request)})); !sent)
        return std::unexpected(std::move(sent.error()));
    auto withdraw = [&] {
        (void)shared_->commands.try_send(SchedulerCommand(CancelCommand{request_id}));
    };
    for (;;) {
        if (cancellation != nullptr && cancellation->is_cancelled()) {
            withdraw();
            return std::unexpected(service_unavailable("request cancelled"));
        }
        auto event = rx.blocking_recv(std::chrono::milliseconds(10));
        if (!event) {
            if (event.error() == aio::AsyncError::timed_out) continue;
            return std::unexpected(
                service_unavailable("iteration scheduler stopped before generation completed"));
        }
        if (auto* t = std::get_if<TokenEvent>(&*event)) {
            if (!first_token_at) first_token_at = Clock::now();
            if (progress != nullptr) {
                progress->last_token = t->token;
                progress->generated_count = sat::add(progress->generated_count, 1);
                progress->tokens.push_back(t->token);
            }
            auto control = (*callback)(t->token);
            if (!control) {
                (void)t->control.try_send(TokenControl::Stop);
                withdraw();
                return std::unexpected(std::move(control.error()));
            }
            (void)t->control.try_send(*control);
            t->control.reset();
            continue;
        }
        if (auto* e = std::get_if<ErrorEvent>(&*event)) return std::unexpected(std::move(e->error));
        const auto total = Clock::now() - start;
        GenerationTimings out;
        if (resumed) {
            out.first_token_ms = 0;
            out.decode_ms = std::max(ms(total), 0.0);
        } else if (!first_token_at) {
            out.first_token_ms = ms(total);
            out.decode_ms = 0;
        } else {
            out.first_token_ms = std::max(ms(*first_token_at - start), 0.0);
            out.decode_ms = std::max(ms(total) - out.first_token_ms, 0.0);
        }
        return out;
    }
}

// ---------------------------------------------------------------------------------------------
// Direct iterations and readout waves

namespace {

uint64_t direct_token_limit(uint64_t max_direct_batch_tokens) {
    return std::min<uint64_t>(max_direct_batch_tokens, 2048);
}

Result<void> validate_direct(std::span<const int32_t> tokens, uint64_t limit) {
    if (tokens.empty())
        return std::unexpected(invalid_value("scheduler iteration requires at least one token"));
    if (tokens.size() > limit)
        return std::unexpected(invalid_value(fmt::format(
            "scheduler iteration exceeds the {}-token configured iteration limit", limit)));
    return {};
}

}  // namespace

Result<SchedulerIterationOutcome> IterationScheduler::execute_direct_iteration(
    DirectIterationChannel& channel, std::string_view session_id,
    std::optional<uint64_t> prefix_len, std::span<const int32_t> tokens,
    std::span<const int32_t> positions, const SamplingConfig* sampling,
    std::optional<services::ActivationFrame> input_frame, bool sample, bool decode,
    std::optional<Clock::time_point> deadline, const CancellationToken* cancellation) const {
    if (auto ok = validate_direct(tokens, direct_token_limit(max_direct_batch_tokens())); !ok)
        return std::unexpected(std::move(ok.error()));
    if (!positions.empty() && positions.size() % tokens.size() != 0)
        return std::unexpected(
            invalid_value("scheduler iteration positions must be empty or token-major"));
    std::optional<CancellationToken> token;
    if (cancellation != nullptr) token = *cancellation;
    if (auto ok = direct_execution::activity_check(token, deadline); !ok)
        return std::unexpected(std::move(ok.error()));
    auto it = std::make_unique<DirectIteration>();
    it->prefix_len = prefix_len;
    it->reply = DirectReply(channel.sender());
    it->session_id = std::string(session_id);
    it->tokens.assign(tokens.begin(), tokens.end());
    it->positions.assign(positions.begin(), positions.end());
    if (sampling != nullptr) it->sampling = *sampling;
    it->input_frame = std::move(input_frame);
    it->enqueued_at = Clock::now();
    it->deadline = deadline;
    it->cancellation = token;
    it->sample = sample;
    it->decode = decode;
    if (auto sent = enqueue_command(SchedulerCommand(DirectIterationCommand{std::move(it)})); !sent)
        return std::unexpected(std::move(sent.error()));
    auto received = channel.receiver().blocking_recv();
    if (!received) return std::unexpected(closed_reply_error());
    if (auto ok = direct_execution::activity_check(token, deadline); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::move(*received);
}

Result<SchedulerIterationOutcome> IterationScheduler::execute_iteration(
    std::string_view session_id, std::span<const int32_t> tokens,
    std::span<const int32_t> positions, const SamplingConfig* sampling, bool sample,
    bool decode) const {
    DirectIterationChannel channel;
    return execute_direct_iteration(channel, session_id, std::nullopt, tokens, positions, sampling,
                                    std::nullopt, sample, decode, std::nullopt, nullptr);
}

Result<SchedulerIterationOutcome> IterationScheduler::execute_frame_iteration(
    std::string_view session_id, uint64_t prefix_len, std::span<const int32_t> tokens,
    std::span<const int32_t> positions, const SamplingConfig* sampling,
    services::ActivationFrame input_frame, bool sample) const {
    DirectIterationChannel channel;
    return execute_direct_iteration(channel, session_id, prefix_len, tokens, positions, sampling,
                                    std::move(input_frame), sample, true, std::nullopt, nullptr);
}

Result<std::vector<SchedulerIterationOutcome>> IterationScheduler::execute_readout_wave(
    std::vector<ReadoutIteration> wave) const {
    const uint64_t limit = direct_token_limit(max_direct_batch_tokens());
    for (const auto& m : wave) {
        if (auto ok = validate_direct(m.tokens, limit); !ok)
            return std::unexpected(std::move(ok.error()));
        const bool bad_readout =
            m.readout_tokens.size() > corvel_runtime::activation::kMaxReadoutTokens
            || std::any_of(m.readout_tokens.begin(), m.readout_tokens.end(),
                           [](int32_t t) { return t < 0; });
        if (bad_readout) return std::unexpected(invalid_value("invalid selected-token readout"));
    }
    std::vector<aio::Receiver<DirectResult>> receivers;
    std::optional<InferenceError> first_error;
    for (auto& m : wave) {
        auto [tx, rx] = aio::channel<DirectResult>(1);
        auto it = std::make_unique<DirectIteration>();
        it->prefix_len = m.prefix_len;
        it->reply = DirectReply(std::move(tx));
        it->session_id = std::string(m.session_id);
        it->tokens.assign(m.tokens.begin(), m.tokens.end());
        it->input_frame = std::move(m.input_frame);
        it->readout_tokens.emplace(m.readout_tokens.begin(), m.readout_tokens.end());
        it->enqueued_at = Clock::now();
        it->cancellation = std::move(m.cancellation);
        if (auto sent = enqueue_command(SchedulerCommand(DirectIterationCommand{std::move(it)}));
            !sent) {
            first_error = std::move(sent.error());
            break;
        }
        receivers.push_back(std::move(rx));
    }
    std::vector<SchedulerIterationOutcome> outcomes;
    for (auto& rx : receivers) {
        auto received = rx.blocking_recv();
        if (!received) {
            if (!first_error)
                first_error =
                    service_unavailable("readout scheduler stopped: receiving on a closed channel");
            continue;
        }
        if (!*received) {
            if (!first_error) first_error = std::move(received->error());
            continue;
        }
        outcomes.push_back(std::move(**received));
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    return outcomes;
}

}  // namespace corvel_serving::frontend::iteration_scheduler
