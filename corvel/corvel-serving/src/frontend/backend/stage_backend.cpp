#include <corvel_serving/frontend/backend/stage_backend.hpp>

#include <corvel_serving/frontend/generation/chat_stream_parser.hpp>
#include <corvel_serving/frontend/generation/execution.hpp>
#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/generation_flow/text_generation.hpp>
#include <corvel_serving/frontend/local_generation/token_generation.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/request.hpp>
#include <corvel_serving/runtime_state/loading.hpp>

#include <corvel_runtime/model.hpp>
#include <corvel_scheduler/services/model_store.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace corvel_serving::frontend::backend {

namespace svc = services;
namespace flow = generation_flow::text_generation;
namespace execution = generation::execution;
namespace parsing = generation::parsing;
using api::backend::CancellationToken;
using api::backend::InferenceRequestContext;
using api::errors::InferenceErrorKind;
using json = support::json::Value;

namespace {

// The request-defaults record of a backend without deployment defaults.
const generation::EmbeddedOpenAiRequestDefaults& no_defaults() {
    static const generation::EmbeddedOpenAiRequestDefaults d;
    return d;
}

svc::GenerationTokenLimit token_limit_for(std::optional<uint32_t> max_tokens) {
    return max_tokens ? svc::GenerationTokenLimit::requested(*max_tokens)
                      : svc::GenerationTokenLimit::rest_of_context();
}

svc::InferenceGenerationIds ids_for(const std::optional<std::string>& prompt_cache_key) {
    return svc::InferenceGenerationIds::new_with_trust(svc::CacheHints{prompt_cache_key},
                                                       std::nullopt, false, std::nullopt);
}

uint32_t saturating_u32(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

api::common::Usage usage_of(const generation::GeneratedText& g) {
    api::common::Usage u;
    u.prompt_tokens = g.prompt_tokens;
    u.completion_tokens = g.completion_tokens;
    u.total_tokens = saturating_u32(uint64_t{g.prompt_tokens} + g.completion_tokens);
    return u;
}

support::json::Object timings_of(const generation::GeneratedText& g) {
    support::json::Object t;
    t.insert_or_assign("queue_ms", json(g.queue_wait_ms));
    t.insert_or_assign("prompt_ms", json(g.prompt_ms));
    t.insert_or_assign("predicted_ms", json(g.decode_ms));
    t.insert_or_assign("prompt_n", json(uint64_t{g.prompt_tokens}));
    t.insert_or_assign("predicted_n", json(uint64_t{g.completion_tokens}));
    return t;
}

// A chat request checked, rendered and tokenised: everything a run needs before admission.
struct PreparedChat {
    api::backend::GenerationRequest request;
    request::ChatTemplateOptions options;
    prompting::PreparedGenerationPrompt prompt;
    prompting::PreparedTextPrompt tokens;
    svc::SamplingConfig sampling;
    svc::InferenceGenerationIds ids;
};

struct PreparedCompletion {
    api::completions::CompletionRequest request;
    prompting::PreparedTextPrompt tokens;
    std::string prompt;
    svc::SamplingConfig sampling;
    svc::InferenceGenerationIds ids;
};

}  // namespace

// ---- admission ------------------------------------------------------------------------------

StageOpenAiBackend::AdmissionPermit::AdmissionPermit(generation::GenerationAdmissionPermit permit,
                                                     std::shared_ptr<std::atomic<uint64_t>> active)
    : permit_(std::move(permit)), active_(std::move(active)) {
    active_->fetch_add(1);
}

StageOpenAiBackend::AdmissionPermit::~AdmissionPermit() {
    active_->fetch_sub(1);
}

StageOpenAiBackend::StageOpenAiBackend(State state, StageBackendSettings settings)
    : state_(std::move(state)), settings_(settings) {
    generation::GenerationAdmissionSettings a;
    a.generation_concurrency = std::max<size_t>(settings_.generation_concurrency, 1);
    a.context_window = std::max<uint64_t>(
        state_.kv_capacity_tokens != 0 ? state_.kv_capacity_tokens
                                       : uint64_t{state_.context_size} * a.generation_concurrency,
        1);
    a.queue_capacity = settings_.queue_capacity;
    a.admission_timeout = settings_.admission_timeout;
    admission_ = generation::GenerationAdmission::create(a, {});
}

std::shared_ptr<StageOpenAiBackend> StageOpenAiBackend::create(State state,
                                                               StageBackendSettings settings) {
    state.generation_concurrency_limit = std::max<size_t>(settings.generation_concurrency, 1);
    auto backend =
        std::shared_ptr<StageOpenAiBackend>(new StageOpenAiBackend(std::move(state), settings));
    auto attributes = support::json::Object{};
    attributes.insert_or_assign("rorov_avido.served_model", json(backend->state_.served_model_id));
    attributes.insert_or_assign("rorov_avido.generation_concurrency",
                                json(uint64_t{backend->state_.generation_concurrency_limit}));
    attributes.insert_or_assign("rorov_avido.generation_queue_capacity",
                                json(uint64_t{backend->admission_->queue_capacity()}));
    attributes.insert_or_assign("rorov_avido.generation_admission_timeout_secs",
                                json(static_cast<uint64_t>(settings.admission_timeout.count())));
    backend->state_.telemetry.emit("stage.openai_server_start", std::move(attributes));
    return backend;
}

uint64_t StageOpenAiBackend::queued_generations() const {
    return admission_->controller()->queue()->waiting();
}

Result<std::shared_ptr<StageOpenAiBackend::AdmissionPermit>>
StageOpenAiBackend::acquire_generation_admission(const svc::InferenceGenerationIds& ids,
                                                 const CancellationToken& token,
                                                 uint64_t prompt_tokens, uint64_t max_tokens) {
    auto permit = admission_->acquire(prompt_tokens, max_tokens, {}, &token);
    if (!permit) {
        auto attributes = svc::openai_identity_attrs(state_, state_.mode.label(), ids);
        attributes.insert_or_assign("rorov_avido.generation_queue_depth",
                                    json(uint64_t{queued_generations()}));
        attributes.insert_or_assign("rorov_avido.generation_queue_capacity",
                                    json(uint64_t{admission_->queue_capacity()}));
        attributes.insert_or_assign("rorov_avido.generation_admission_status", json("rejected"));
        attributes.insert_or_assign("rorov_avido.generation_admission_error",
                                    json(permit.error().message));
        state_.telemetry.emit("stage.openai_generation_admission_rejected", std::move(attributes));
        return std::unexpected(std::move(permit.error()));
    }
    auto admitted = std::make_shared<AdmissionPermit>(std::move(*permit), active_);
    if (state_.telemetry.enabled()) {
        auto attributes = svc::openai_identity_attrs(state_, state_.mode.label(), ids);
        const uint64_t depth = queued_generations();
        attributes.insert_or_assign("rorov_avido.generation_queue_depth", json(depth));
        attributes.insert_or_assign("corvel.scheduler.admission_waiting", json(depth));
        attributes.insert_or_assign("rorov_avido.generation_queue_capacity",
                                    json(uint64_t{admission_->queue_capacity()}));
        attributes.insert_or_assign("rorov_avido.generation_waited_in_queue",
                                    json(admitted->permit().waited_in_queue));
        attributes.insert_or_assign("rorov_avido.generation_active",
                                    json(uint64_t{active_->load()}));
        state_.telemetry.emit("stage.openai_generation_admit", std::move(attributes));
    }
    return admitted;
}

void StageOpenAiBackend::observe_generation_completed(const generation::GeneratedText& generated,
                                                      const AdmissionPermit& permit) {
    if (auto observer = svc::generation_stats_observer()) {
        auto stats = state_.generation_stats(generated, "none", false,
                                             generated.prompt_ms + generated.decode_ms);
        stats.queue_wait_ms = generated.queue_wait_ms;
        stats.total_ms += generated.queue_wait_ms;
        observer->observe(stats);
    }
    const uint64_t computed_prompt = generated.suffix_prefill_tokens != 0
                                         ? generated.suffix_prefill_tokens
                                         : generated.prompt_tokens;
    admission_->observe_completed(permit.permit(), generated.prompt_tokens,
                                  generated.completion_tokens, computed_prompt, generated.prompt_ms,
                                  generated.decode_ms);
}

void StageOpenAiBackend::observe_generation_failed() {
    (void)admission_->observe_failed();
}

// ---- preparation ----------------------------------------------------------------------------

namespace {

Result<PreparedChat> prepare_chat(const svc::StageOpenAiBackend& state,
                                  api::backend::GenerationRequest request) {
    if (auto ok = parsing::ensure_requested_model(state.served_model_id, request.model); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = request::ensure_chat_runtime_features_supported(request); !ok)
        return std::unexpected(std::move(ok.error()));
    auto options = request::chat_template_options(request, no_defaults());
    if (!options) return std::unexpected(std::move(options.error()));
    auto sampling = request::chat_sampling_config(request, no_defaults());
    if (!sampling) return std::unexpected(std::move(sampling.error()));
    auto ids = ids_for(request.prompt_cache_key);
    auto prompt = prompting::prepare_chat_prompt(state, request, *options);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    auto tokens = prompting::prepare_text_prompt(state, prompt->prompt,
                                                 token_limit_for(request.max_tokens), ids);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return PreparedChat{std::move(request), std::move(*options),  std::move(*prompt),
                        std::move(*tokens), std::move(*sampling), std::move(ids)};
}

Result<PreparedCompletion> prepare_completion(const svc::StageOpenAiBackend& state,
                                              api::completions::CompletionRequest request) {
    if (auto ok = parsing::ensure_requested_model(state.served_model_id, request.model); !ok)
        return std::unexpected(std::move(ok.error()));
    std::string prompt;
    if (const auto* text =
            std::get_if<api::completions::CompletionPrompt::Text>(&request.prompt.shape)) {
        prompt = *text;
    } else if (const auto* list =
                   std::get_if<api::completions::CompletionPrompt::TextList>(&request.prompt.shape);
               list != nullptr && list->size() == 1) {
        prompt = list->front();
    } else {
        return std::unexpected(
            InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature,
                                      "this model serves one text prompt per completion request"));
    }
    if (request.n.value_or(1) != 1 || request.best_of.value_or(1) != 1)
        return std::unexpected(
            InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature,
                                      "this model generates one choice per request"));
    auto sampling = request::completion_sampling_config(request);
    if (!sampling) return std::unexpected(std::move(sampling.error()));
    auto ids = ids_for(request.prompt_cache_key);
    auto tokens =
        prompting::prepare_text_prompt(state, prompt, token_limit_for(request.max_tokens), ids);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return PreparedCompletion{std::move(request), std::move(*tokens), std::move(prompt),
                              std::move(*sampling), std::move(ids)};
}

flow::TextGenerationInput chat_input(PreparedChat& p) {
    flow::TextGenerationInput in;
    in.prompt = p.prompt;
    in.token_limit = svc::GenerationTokenLimit::requested(p.tokens.token_limit);
    in.prepared_tokens = p.tokens;
    in.stop = p.request.stop;
    in.sampling = p.sampling;
    in.request = p.request;
    in.ids = p.ids;
    return in;
}

flow::TextGenerationInput completion_input(PreparedCompletion& p) {
    flow::TextGenerationInput in;
    in.prompt.prompt = p.prompt;
    in.token_limit = svc::GenerationTokenLimit::requested(p.tokens.token_limit);
    in.prepared_tokens = p.tokens;
    in.stop = p.request.stop;
    in.sampling = p.sampling;
    in.ids = p.ids;
    return in;
}

Result<api::backend::GenerationResponse> chat_response(const svc::StageOpenAiBackend& state,
                                                       const PreparedChat& p,
                                                       const generation::GeneratedText& g) {
    std::optional<parsing::ParsedChatMessage> parsed;
    if (p.prompt.metadata) {
        auto reader = svc::lock_runtime(*state.runtime)->reader();
        auto message = parsing::parse_chat_output_with_reader(reader, g.text, p.request,
                                                              *p.prompt.metadata, false);
        if (!message) return std::unexpected(std::move(message.error()));
        parsed = parsing::apply_reasoning_visibility(std::move(*message), p.options);
    }
    return parsing::generation_response_from_generated_text(state.served_model_id, g,
                                                            std::move(parsed));
}

}  // namespace

// ---- runs -----------------------------------------------------------------------------------

Result<std::vector<api::models::ModelObject>> StageOpenAiBackend::models() {
    auto model = api::models::ModelObject::create(state_.served_model_id);
    if (!model) return std::unexpected(InferenceError::internal("served model id is not valid"));
    return std::vector<api::models::ModelObject>{std::move(*model)};
}

Result<api::backend::GenerationResponse> StageOpenAiBackend::chat_completion(
    api::backend::GenerationRequest request) {
    return chat_completion_with_context(std::move(request), InferenceRequestContext{});
}

Result<StageOpenAiBackend::Admitted> StageOpenAiBackend::admit(
    const svc::InferenceGenerationIds& ids, const InferenceRequestContext& context,
    uint64_t prompt_tokens, uint64_t max_tokens) {
    context.publish_exchange_id(ids.session_id);
    const auto queued_at = std::chrono::steady_clock::now();
    auto permit =
        acquire_generation_admission(ids, context.cancellation, prompt_tokens, max_tokens);
    if (!permit) return std::unexpected(std::move(permit.error()));
    return Admitted{std::move(*permit), std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - queued_at)
                                            .count()};
}

template <class Input>
Result<generation::GeneratedText> StageOpenAiBackend::run_collected(
    Admitted admitted, Input input, const InferenceRequestContext& context) {
    input.cancellation = context.cancellation;
    auto generated = execution::cancelled_generation_result(
        context.cancellation, flow::generate_text(state_, std::move(input)));
    if (!generated) {
        observe_generation_failed();
        return std::unexpected(std::move(generated.error()));
    }
    generated->queue_wait_ms = admitted.queue_ms;
    observe_generation_completed(*generated, *admitted.permit);
    return generated;
}

Result<api::backend::GenerationResponse> StageOpenAiBackend::chat_completion_with_context(
    api::backend::GenerationRequest request, InferenceRequestContext context) {
    auto prepared = prepare_chat(state_, std::move(request));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto admitted =
        admit(prepared->ids, context, prepared->tokens.tokens.size(), prepared->tokens.token_limit);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    auto generated = run_collected(std::move(*admitted), chat_input(*prepared), context);
    if (!generated) return std::unexpected(std::move(generated.error()));
    return chat_response(state_, *prepared, *generated);
}

namespace {

// Runs one streamed generation on a blocking worker: settled text goes out as it comes (through
// the chat output parser when the request needs one), then the usage and the finish reason;
// any failure ends the stream with its error.
template <class Prepared, class MakeInput>
void spawn_streamed_run(std::shared_ptr<StageOpenAiBackend> backend, Prepared prepared,
                        MakeInput make_input, InferenceRequestContext context,
                        std::shared_ptr<StageOpenAiBackend::AdmissionPermit> permit,
                        std::shared_ptr<generation::StreamChannel> channel, double queue_ms,
                        std::shared_ptr<generation::ChatOutputStreamParser> parser) {
    auto sender = std::make_shared<generation::StreamEventSender>(channel);
    auto worker = execution::run_blocking_generation_worker(
        backend->state().async, context, permit,
        [backend, prepared = std::move(prepared), make_input, sender, permit, queue_ms,
         parser](CancellationToken token) mutable -> Result<bool> {
            auto input = make_input(prepared);
            // The decode stops when the request is cancelled, or when the parser fails.
            CancellationToken run;
            auto linked = token.on_cancel([run] { run.cancel(); });
            input.cancellation = run;
            std::optional<InferenceError> parse_failure;
            input.on_text = [&](std::string_view delta) {
                if (delta.empty() || parse_failure) return;
                if (!parser) {
                    sender->send(generation::ContentDelta{std::string(delta)});
                    return;
                }
                auto events = parser->push_delta(delta);
                if (!events) {
                    // The run cannot go on without a usable parse: stop it at the next token.
                    parse_failure = std::move(events.error());
                    run.cancel();
                    return;
                }
                for (auto& e : *events)
                    sender->send(std::move(e));
            };
            auto generated = flow::generate_text(backend->state(), std::move(input));
            if (parse_failure) generated = std::unexpected(std::move(*parse_failure));
            generated = execution::cancelled_generation_result(token, std::move(generated));
            if (!generated) {
                backend->observe_generation_failed();
                sender->fail(generated.error());
                return std::unexpected(std::move(generated.error()));
            }
            auto finish = generated->finish_reason;
            if (parser) {
                auto last = parser->finish(generated->text, finish);
                if (!last) {
                    sender->fail(last.error());
                    return std::unexpected(std::move(last.error()));
                }
                for (auto& e : last->first)
                    sender->send(std::move(e));
                finish = last->second;
            }
            generated->queue_wait_ms = queue_ms;
            backend->observe_generation_completed(*generated, *permit);
            sender->send(generation::UsageEvent{usage_of(*generated), timings_of(*generated)});
            sender->finish(finish);
            return true;
        });
    (void)worker;  // the run owns its sender; the handle is not awaited
}

}  // namespace

Result<api::backend::GenerationStream> StageOpenAiBackend::chat_completion_stream(
    api::backend::GenerationRequest request, InferenceRequestContext context) {
    auto prepared = prepare_chat(state_, std::move(request));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto admitted =
        admit(prepared->ids, context, prepared->tokens.tokens.size(), prepared->tokens.token_limit);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    auto channel = std::make_shared<generation::StreamChannel>(context.cancellation);
    auto stream = generation::chat_event_stream(channel, state_.served_model_id);
    std::shared_ptr<generation::ChatOutputStreamParser> parser;
    if (prepared->prompt.metadata
        && parsing::chat_output_parser_required(prepared->request, prepared->options)) {
        const auto format = prepared->options.reasoning_format;
        const bool separate_reasoning = format == request::ReasoningFormat::Auto
                                        || format == request::ReasoningFormat::Deepseek
                                        || format == request::ReasoningFormat::DeepseekLegacy;
        parser = std::make_shared<generation::ChatOutputStreamParser>(
            state_, prepared->request, *prepared->prompt.metadata, separate_reasoning);
    }
    spawn_streamed_run(shared_from_this(), std::move(*prepared), chat_input, context,
                       std::move(admitted->permit), channel, admitted->queue_ms, std::move(parser));
    return stream;
}

Result<api::completions::CompletionResponse> StageOpenAiBackend::completion(
    api::completions::CompletionRequest request) {
    return completion_with_context(std::move(request), InferenceRequestContext{});
}

Result<api::completions::CompletionResponse> StageOpenAiBackend::completion_with_context(
    api::completions::CompletionRequest request, InferenceRequestContext context) {
    auto prepared = prepare_completion(state_, std::move(request));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto admitted =
        admit(prepared->ids, context, prepared->tokens.tokens.size(), prepared->tokens.token_limit);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    auto generated = run_collected(std::move(*admitted), completion_input(*prepared), context);
    if (!generated) return std::unexpected(std::move(generated.error()));
    return parsing::completion_response_from_generated_text(state_.served_model_id, *generated);
}

Result<api::backend::CompletionStream> StageOpenAiBackend::completion_stream(
    api::completions::CompletionRequest request, InferenceRequestContext context) {
    auto prepared = prepare_completion(state_, std::move(request));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto admitted =
        admit(prepared->ids, context, prepared->tokens.tokens.size(), prepared->tokens.token_limit);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    auto channel = std::make_shared<generation::StreamChannel>(context.cancellation);
    auto stream = generation::completion_chunk_stream(channel, state_.served_model_id);
    spawn_streamed_run(shared_from_this(), std::move(*prepared), completion_input, context,
                       std::move(admitted->permit), channel, admitted->queue_ms, nullptr);
    return stream;
}

// ---- loading --------------------------------------------------------------------------------

std::expected<std::shared_ptr<StageOpenAiBackend>, std::string> load_local_backend(
    const LocalModelSettings& settings, support::async::Handle async, svc::Telemetry telemetry) {
    auto meta = corvel_scheduler::services::scan_gguf_compact_meta(settings.model_path);
    if (!meta || meta->block_count == 0 || meta->block_count > std::numeric_limits<uint32_t>::max())
        return std::unexpected(fmt::format("{} is not a readable GGUF model with layers",
                                           settings.model_path.string()));
    corvel_protocol::config::StageConfig stage;
    stage.stage_id = "local";
    stage.model_path = settings.model_path.string();
    stage.layer_end = static_cast<uint32_t>(meta->block_count);
    stage.ctx_size = settings.ctx_size;
    stage.lane_count = std::max<uint32_t>(settings.lanes, 1);
    runtime_state::RuntimeOverrides overrides;
    overrides.threads = settings.threads;
    overrides.batch_threads = settings.threads;
    auto loaded = runtime_state::load_runtime_with_overrides(stage, overrides);
    if (!loaded)
        return std::unexpected(
            fmt::format("open {}: {}", settings.model_path.string(), loaded.error().alternate()));
    if (!*loaded) return std::unexpected(std::string("no model to load"));
    stage.lane_count = (*loaded)->lane_count;
    svc::StageOpenAiBackend state;
    state.served_model_id = settings.served_model_id.empty() ? settings.model_path.stem().string()
                                                             : settings.served_model_id;
    state.model_name = state.served_model_id;
    state.stage = stage;
    state.runtime = std::move((*loaded)->runtime);
    state.scheduler = svc::IterationScheduler::start(state.runtime);
    state.context_size = settings.ctx_size;
    state.kv_capacity_tokens = uint64_t{settings.ctx_size} * stage.lane_count;
    state.async = std::move(async);
    state.telemetry = std::move(telemetry);
    // Tokens are decoded by the local decode loop (prefill, the feature loop, receipts and
    // lifecycle reports); without speculative settings it decodes plainly.
    auto engine = local_generation::LocalGenerationEngine::create({});
    if (!engine) return std::unexpected(engine.error().body().message);
    local_generation::install_local_generation(state, std::move(*engine));
    StageBackendSettings backend;
    backend.generation_concurrency = stage.lane_count;
    backend.queue_capacity = settings.queue_capacity;
    backend.admission_timeout = settings.admission_timeout;
    return StageOpenAiBackend::create(std::move(state), backend);
}

}  // namespace corvel_serving::frontend::backend
