// The chat path end to end on the tiny fixture models: a chat request rendered by the model's
// chat template, generated through the scheduler worker on the blocking pool, parsed and turned
// into the response; tool emulation in the rendered prompt; the flow's refusals; the blocking
// worker's cancellation, failure and release order.
#include "generation/test_support.hpp"
#include "scheduler_test_support.hpp"

#include <corvel_serving/frontend/generation/execution.hpp>
#include <corvel_serving/frontend/generation/hooks.hpp>
#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/generation_flow/paths.hpp>
#include <corvel_serving/frontend/generation_flow/text_generation.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/request.hpp>

#include <fstream>
#include <sstream>

namespace {

using namespace generation_test;
namespace frontend = corvel_serving::frontend;
namespace svc = frontend::services;
namespace flow = frontend::generation_flow::text_generation;
namespace execution = frontend::generation::execution;
namespace parsing = frontend::generation::parsing;
using corvel_inference_api::backend::InferenceRequestContext;
using corvel_inference_api::common::FinishReason;

// A serving backend of one fixture model on the local runtime.
struct Backend {
    support::async::Runtime async{support::async::RuntimeOptions{.worker_threads = 2}};
    svc::StageOpenAiBackend backend;

    explicit Backend(const std::string& path, uint32_t ctx = 512,
                     std::shared_ptr<svc::MediaProjector> projector = nullptr) {
        scheduler_test::load_standin();
        corvel_runtime::config::RuntimeConfig c;
        c.layer_start = 0;
        c.layer_end = 4;
        c.ctx_size = ctx;
        c.lane_count = 1;
        auto model =
            corvel_runtime::native::StageModel::open_path_with_optional_event_queue(path, c);
        EXPECT_TRUE(model.has_value());
        backend.runtime = std::make_shared<svc::SharedRuntime>(svc::RuntimeState(
            std::move(*model), svc::RuntimeState::Options{.projector = projector}));
        backend.scheduler = svc::IterationScheduler::start(backend.runtime);
        backend.served_model_id = backend.model_name = "tiny";
        backend.context_size = ctx;
        backend.async = async.handle();
        backend.telemetry = svc::Telemetry::create(svc::TelemetryLevel::Debug);
    }
};

struct Prepared {
    GenerationRequest request;
    frontend::request::ChatTemplateOptions options;
    svc::SamplingConfig sampling;
};

Prepared prepare(std::string_view body) {
    Prepared p;
    p.request = chat(body);
    const frontend::generation::EmbeddedOpenAiRequestDefaults defaults;
    auto options = frontend::request::chat_template_options(p.request, defaults);
    EXPECT_TRUE(options.has_value());
    auto sampling = frontend::request::chat_sampling_config(p.request, defaults);
    EXPECT_TRUE(sampling.has_value()) << message_of(sampling);
    p.options = *options;
    p.sampling = *sampling;
    return p;
}

std::expected<frontend::prompting::PreparedGenerationPrompt, InferenceError> render(
    const svc::StageOpenAiBackend& backend, const Prepared& p) {
    auto handle = frontend::prompting::prepare_chat_prompt_offloaded(backend, p.request, p.options,
                                                                     InferenceRequestContext{});
    return execution::join_worker(handle, "chat prompt preparation task failed");
}

flow::TextGenerationInput input_for(const Prepared& p,
                                    frontend::prompting::PreparedGenerationPrompt prompt) {
    flow::TextGenerationInput in;
    in.prompt = std::move(prompt);
    in.token_limit = p.request.max_tokens
                         ? svc::GenerationTokenLimit::requested(*p.request.max_tokens)
                         : svc::GenerationTokenLimit::rest_of_context();
    in.stop = p.request.stop;
    in.sampling = p.sampling;
    in.request = p.request;
    in.ids = svc::InferenceGenerationIds::new_with_trust({}, std::nullopt, false, std::nullopt);
    return in;
}

// Generation on the blocking pool, holding a guard the way an admitted request does.
std::expected<flow::GeneratedText, InferenceError> generate(const svc::StageOpenAiBackend& backend,
                                                            flow::TextGenerationInput in,
                                                            InferenceRequestContext context = {}) {
    auto handle = execution::run_blocking_generation_worker(
        backend.async, context, std::make_shared<int>(1),
        [&backend, in = std::move(in)](execution::CancellationToken token) mutable {
            in.cancellation = token;
            return execution::cancelled_generation_result(
                token, flow::generate_text(backend, std::move(in)));
        });
    return execution::join_worker(handle, "generation task failed");
}

TEST(ChatFlow, ChatRequestBecomesTemplatedPromptGenerationAndResponse) {
    Backend b(std::string(fixtures()["scripted"].as_string()));
    const auto p =
        prepare(R"({"model":"tiny","messages":[{"role":"system","content":"Be brief."},)"
                R"({"role":"user","content":"Say hello"}],"temperature":0,"max_tokens":32})");
    auto prompt = render(b.backend, p);
    ASSERT_TRUE(prompt.has_value()) << message_of(prompt);
    // Thinking is off unless the request or the deployment turns it on.
    EXPECT_EQ(prompt->prompt,
              "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nSay hello<|im_end|>\n"
              "<|im_start|>assistant\n<think>\n\n</think>\n\n");
    ASSERT_TRUE(prompt->metadata.has_value());
    EXPECT_FALSE(prompt->history_prompt.has_value());  // no recurrent prefix cache

    std::string streamed;
    auto in = input_for(p, *prompt);
    in.on_text = [&](std::string_view delta) { streamed += delta; };
    auto generated = generate(b.backend, std::move(in));
    ASSERT_TRUE(generated.has_value()) << message_of(generated);
    const std::string script(fixtures()["script_text"].as_string());
    EXPECT_EQ(generated->text, script);
    EXPECT_EQ(streamed, generated->text);
    EXPECT_EQ(generated->finish_reason, FinishReason::Stop);  // ended at the model's end token
    EXPECT_EQ(generated->completion_tokens, fixtures()["script_tokens"].as_array().size());
    EXPECT_GT(generated->prompt_tokens, 10u);

    auto parsed = parsing::parse_chat_output_with_reader(
        svc::lock_runtime(*b.backend.runtime)->reader(), generated->text, p.request,
        *prompt->metadata, false);
    ASSERT_TRUE(parsed.has_value()) << message_of(parsed);
    auto response = parsing::generation_response_from_generated_text("tiny", *generated, *parsed);
    ASSERT_EQ(response.choices.size(), 1u);
    // The template's parser trims the answer around its (empty) thinking block.
    EXPECT_EQ(response.choices[0].message.content, "Hello from the tiny model!");
    EXPECT_FALSE(response.choices[0].message.tool_calls.has_value());
    EXPECT_EQ(response.choices[0].finish_reason, FinishReason::Stop);
    EXPECT_EQ(response.usage.completion_tokens, generated->completion_tokens);

    // Every runtime step went through the scheduler worker, and the session was ended.
    const auto labels = b.backend.scheduler->labels();
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(labels.front(), "openai-local-prefill");
    EXPECT_EQ(labels.back(), "local-session-drop");
    EXPECT_EQ(svc::lock_runtime(*b.backend.runtime)->session_stats().open_sessions, 0u);
    // The token-admission phase and the summary were reported.
    bool admit = false, summary = false;
    for (const auto& e : b.backend.telemetry.events()) {
        admit |= e.name == "stage.openai_generation_token_admit";
        summary |= e.name == "stage.openai_generation_summary";
    }
    EXPECT_TRUE(admit);
    EXPECT_TRUE(summary);
}

TEST(ChatFlow, StopStringsTokenLimitAndLogprobs) {
    Backend b(std::string(fixtures()["scripted"].as_string()));
    const std::string script(fixtures()["script_text"].as_string());
    struct Case {
        std::string extra;
        std::string text;
        FinishReason finish;
    } cases[] = {
        {R"("stop":["tiny"])", " Hello from the ", FinishReason::Stop},
        {R"("max_tokens":2)", "", FinishReason::Length},  // text checked by token count below
        {R"("stop":"zzz")", script, FinishReason::Stop},
    };
    for (const auto& c : cases) {
        const auto p = prepare(R"({"model":"tiny","messages":[{"role":"user","content":"x"}],)"
                               R"("temperature":0,)"
                               + c.extra + "}");
        auto prompt = render(b.backend, p);
        ASSERT_TRUE(prompt.has_value());
        std::string streamed;
        auto in = input_for(p, *prompt);
        in.on_text = [&](std::string_view d) { streamed += d; };
        auto g = generate(b.backend, std::move(in));
        ASSERT_TRUE(g.has_value()) << c.extra << ": " << message_of(g);
        EXPECT_EQ(g->finish_reason, c.finish) << c.extra;
        EXPECT_EQ(streamed, g->text) << c.extra;  // a half-seen stop string is never streamed
        if (c.finish == FinishReason::Length) {
            EXPECT_EQ(g->completion_tokens, 2u);
            EXPECT_TRUE(script.starts_with(g->text)) << g->text;
        } else {
            EXPECT_EQ(g->text, c.text) << c.extra;
        }
    }

    const auto p = prepare(R"({"model":"tiny","messages":[{"role":"user","content":"x"}],)"
                           R"("temperature":0,"logprobs":true,"top_logprobs":2})");
    auto prompt = render(b.backend, p);
    ASSERT_TRUE(prompt.has_value());
    auto g = generate(b.backend, input_for(p, *prompt));
    ASSERT_TRUE(g.has_value()) << message_of(g);
    ASSERT_TRUE(g->logprobs.has_value());
    ASSERT_EQ(g->logprobs->size(), g->completion_tokens);  // the end token is not reported
    std::string joined;
    for (const auto& t : *g->logprobs) {
        joined += t.text;
        EXPECT_LE(t.top.size(), 2u);
    }
    EXPECT_EQ(joined, g->text);
}

TEST(ChatFlow, ToolEmulationRewritesThePrompt) {
    Backend b(std::string(fixtures()["scripted"].as_string()));
    const std::string tools =
        R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{}}}])";
    const auto with_tools = prepare(
        R"({"model":"tiny","messages":[{"role":"user","content":"Weather?"}],)" + tools + "}");
    auto emulated = render(b.backend, with_tools);
    ASSERT_TRUE(emulated.has_value()) << message_of(emulated);
    // The template cannot express tool calls, so the tools reach the model as an instruction
    // inside the conversation, and the native render is given no tools.
    EXPECT_NE(emulated->prompt.find("get_weather"), std::string::npos) << emulated->prompt;
    EXPECT_EQ(emulated->metadata->find("tools_ignored"), std::string::npos);
    EXPECT_TRUE(svc::emulation_generation_active(with_tools.request, emulated->metadata));

    for (const char* off : {R"("tools":[])", R"("tool_choice":"none",)"}) {
        std::string body = R"({"model":"tiny","messages":[{"role":"user","content":"Weather?"}],)";
        body += off;
        if (std::string_view(off).ends_with(",")) body += tools;
        body += "}";
        const auto p = prepare(body);
        auto plain = render(b.backend, p);
        ASSERT_TRUE(plain.has_value()) << body;
        EXPECT_EQ(plain->prompt.find("get_weather"), std::string::npos) << body;
        EXPECT_FALSE(svc::emulation_generation_active(p.request, plain->metadata)) << body;
    }
}

TEST(ChatFlow, HistoryPromptOnlyForRecurrentPrefixCaches) {
    struct Recurrent : svc::KvStageIntegration {
        svc::StagePrefixCachePayload payload() const override {
            return svc::StagePrefixCachePayload::KvRecurrent;
        }
        std::expected<std::shared_ptr<void>, svc::RuntimeError> reserve_resident_capacity(
            const std::string&, uint64_t) override {
            ++reservations;
            return std::shared_ptr<void>();
        }
        std::expected<uint64_t, svc::RuntimeError> evict_resident_prefix_for_decode_batch(
            svc::RuntimeState&, const std::string&) override {
            return 0;
        }
        int reservations = 0;
    };
    Backend b(std::string(fixtures()["scripted"].as_string()));
    auto kv = std::make_shared<Recurrent>();
    b.backend.kv = kv;
    const auto p = prepare(R"({"model":"tiny","messages":[{"role":"user","content":"x"}],)"
                           R"("temperature":0})");
    auto prompt = render(b.backend, p);
    ASSERT_TRUE(prompt.has_value());
    ASSERT_TRUE(prompt->history_prompt.has_value());
    EXPECT_EQ(*prompt->history_prompt, "<|im_start|>user\nx<|im_end|>\n");
    EXPECT_TRUE(prompt->prompt.starts_with(*prompt->history_prompt));
    auto g = generate(b.backend, input_for(p, *prompt));
    ASSERT_TRUE(g.has_value()) << message_of(g);
    EXPECT_EQ(kv->reservations, 1);

    auto no_prompt = p;
    no_prompt.options.add_generation_prompt = false;
    auto rendered = render(b.backend, no_prompt);
    ASSERT_TRUE(rendered.has_value());
    EXPECT_FALSE(rendered->history_prompt.has_value());
}

TEST(ChatFlow, Refusals) {
    Backend b(std::string(fixtures()["scripted"].as_string()));
    const auto p = prepare(R"({"model":"tiny","messages":[{"role":"user","content":"x"}]})");
    auto prompt = render(b.backend, p);
    ASSERT_TRUE(prompt.has_value());

    auto empty = input_for(p, *prompt);
    empty.prompt.prompt.clear();
    EXPECT_EQ(message_of(flow::generate_text(b.backend, std::move(empty))),
              "request prompt/messages produced no text");

    auto media = input_for(p, *prompt);
    media.prompt.media.push_back({{1, 2, 3}});
    media.sampling.top_logprobs = 1;
    auto refused = flow::generate_text(b.backend, std::move(media));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message, "logprobs are not implemented yet for requests with media");

    auto cancelled = input_for(p, *prompt);
    cancelled.cancellation.emplace();
    cancelled.cancellation->cancel();
    auto c = flow::generate_text(b.backend, std::move(cancelled));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().status, 502);
    EXPECT_EQ(c.error().message, "request cancelled");

    auto too_long = input_for(p, *prompt);
    too_long.prompt.prompt = std::string(4000, 'a');
    EXPECT_EQ(flow::generate_text(b.backend, std::move(too_long)).error().status, 400);

    Backend embed(std::string(fixtures()["embedding"].as_string()));
    auto e = flow::generate_text(embed.backend, input_for(p, *prompt));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message,
              "model workload is Embedding; chat and completion endpoints require a generative "
              "model");
}

TEST(BlockingWorker, CancellationFailuresAndReleaseOrder) {
    support::async::Runtime async{support::async::RuntimeOptions{.worker_threads = 1}};

    // A generation that finishes after its request was cancelled reports the cancellation.
    InferenceRequestContext context;
    auto finished_late = execution::run_blocking_generation_worker(
        async.handle(), context, execution::NoGuard{},
        [context](execution::CancellationToken token) {
            context.cancel();
            return execution::cancelled_generation_result(token,
                                                          std::expected<int, InferenceError>(7));
        });
    auto late = execution::join_worker(finished_late, "generation task failed");
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().status, 499);
    EXPECT_EQ(late.error().message, "request cancelled");

    // A throw inside the work is the caller's 502, and the process goes on.
    auto thrown = execution::run_blocking_generation_worker(
        async.handle(), InferenceRequestContext{}, execution::NoGuard{},
        [](execution::CancellationToken) -> std::expected<int, InferenceError> {
            throw std::runtime_error("template exploded");
        });
    auto failed = execution::join_worker(thrown, "chat prompt preparation task failed");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().status, 502);
    EXPECT_EQ(failed.error().message, "chat prompt preparation task failed: template exploded");

    // The admission guard is released last, after the work's state and the context.
    std::vector<std::string> order;
    std::mutex lock;
    struct Note {
        std::vector<std::string>* order;
        std::mutex* lock;
        std::string name;
        Note(std::vector<std::string>* o, std::mutex* l, std::string n)
            : order(o), lock(l), name(std::move(n)) {}
        Note(Note&& other) noexcept : order(other.order), lock(other.lock), name(other.name) {
            other.order = nullptr;
        }
        ~Note() {
            if (order == nullptr) return;
            std::lock_guard g(*lock);
            order->push_back(name);
        }
    };
    {
        auto handle = execution::run_blocking_generation_worker(
            async.handle(), InferenceRequestContext{}, Note(&order, &lock, "guard"),
            [state = Note(&order, &lock, "work")](execution::CancellationToken) {
                return std::expected<int, InferenceError>(1);
            });
        EXPECT_EQ(*execution::join_worker(handle, "generation task failed"), 1);
    }
    std::lock_guard g(lock);
    EXPECT_EQ(order, (std::vector<std::string>{"work", "guard"}));
}

// A hook policy that counts its calls and answers with a fixed outcome.
class Policy final : public corvel_inference_api::hooks::InferenceHookPolicy {
  public:
    corvel_inference_api::hooks::ChatHookOutcome outcome;
    std::optional<InferenceError> fail;
    mutable int after_prefill_calls = 0, mid_calls = 0;
    mutable corvel_inference_api::hooks::MidGenerationSignal last_window;
    corvel_inference_api::errors::Result<corvel_inference_api::hooks::ChatHookOutcome>
    after_prefill(GenerationRequest&, double, double) const override {
        ++after_prefill_calls;
        if (fail) return std::unexpected(*fail);
        return outcome;
    }
    corvel_inference_api::errors::Result<corvel_inference_api::hooks::ChatHookOutcome>
    mid_generation(GenerationRequest&,
                   const corvel_inference_api::hooks::MidGenerationSignal& window) const override {
        ++mid_calls;
        last_window = window;
        if (fail) return std::unexpected(*fail);
        return outcome;
    }
};

TEST(GenerationHooks, DriftTriggerTable) {
    namespace gen = frontend::generation;
    Backend b(std::string(fixtures()["scripted"].as_string()));
    auto policy = std::make_shared<Policy>();
    b.backend.hooks = policy;
    std::optional<GenerationRequest> request =
        chat(R"({"model":"tiny","messages":[{"role":"user","content":"x"}],"corvel_hooks":true})");
    const std::optional<support::async::Handle> async = b.backend.async;
    struct Case {
        uint64_t generated;
        std::optional<uint64_t> last;
        uint32_t window, ratio, events;
        bool fires;
    } cases[] = {
        {11, std::nullopt, 8, 8, 9, false},  // too early, whatever the window shows
        {12, std::nullopt, 8, 6, 0, true},   // 6 * 4 >= 8 * 3
        {12, std::nullopt, 8, 5, 0, false},
        {12, std::nullopt, 8, 5, 3, true},   // enough drift events
        {12, std::nullopt, 0, 0, 9, false},  // empty window
        {71, 40, 8, 8, 0, false},            // too soon after the last firing
        {72, 40, 8, 8, 0, true},
        {30, 40, 8, 8, 0, false},  // counted as 0 since the last firing
    };
    for (const auto& c : cases) {
        gen::GenerationHookState state{true, c.last};
        const int before = policy->mid_calls;
        gen::WindowSignal w{c.window, {1, 2, 3, 4}, c.ratio, c.events};
        auto r = gen::maybe_run_generation_hooks(b.backend, "s", request, async, c.generated, state,
                                                 std::nullopt, w);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());  // no text to inject
        EXPECT_EQ(policy->mid_calls - before, c.fires ? 1 : 0) << c.generated;
        EXPECT_EQ(state.last_mid_generation, c.fires ? std::optional(c.generated) : c.last);
    }
    EXPECT_EQ(policy->last_window.generated_tokens, 72u);
    // The window's statistics and counts reach the policy in their order.
    EXPECT_EQ(policy->last_window.mean_entropy, 1.0);
    EXPECT_EQ(policy->last_window.recent_margin, 4.0);
    EXPECT_EQ(policy->last_window.window_tokens, 8u);
    EXPECT_EQ(policy->last_window.high_entropy_tokens, 8u);
    EXPECT_EQ(policy->last_window.low_margin_tokens, 0u);

    // Requests that do not enable hooks never reach the policy.
    std::optional<GenerationRequest> plain =
        chat(R"({"model":"tiny","messages":[{"role":"user","content":"x"}]})");
    gen::GenerationHookState state;
    const int calls = policy->after_prefill_calls + policy->mid_calls;
    ASSERT_TRUE(gen::maybe_run_generation_hooks(b.backend, "s", plain, async, 100, state,
                                                gen::FirstTokenSignal{1, 1},
                                                gen::WindowSignal{8, {}, 8, 8})
                    .has_value());
    EXPECT_EQ(policy->after_prefill_calls + policy->mid_calls, calls);

    // A failing mid-generation hook fails the call and records no firing.
    policy->fail = InferenceError::invalid_value("policy says no");
    gen::GenerationHookState failing{true, std::nullopt};
    auto failed = gen::maybe_run_generation_hooks(b.backend, "s", request, async, 20, failing,
                                                  std::nullopt, gen::WindowSignal{8, {}, 8, 0});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "policy says no");
    EXPECT_FALSE(failing.last_mid_generation.has_value());
}

TEST(GenerationHooks, AfterPrefillInjectionSteersTheGeneration) {
    namespace gen = frontend::generation;
    namespace hk = corvel_inference_api::hooks;
    EXPECT_EQ(gen::parsing::hook_injected_text({{hk::InjectText{""}, hk::InjectText{""}}}),
              std::nullopt);
    EXPECT_EQ(gen::parsing::hook_injected_text({{hk::InjectText{"a"}, hk::ConsumeMedia{{}},
                                                 hk::InjectText{""}, hk::InjectText{"b"}}}),
              "ab");

    Backend b(std::string(fixtures()["scripted"].as_string()));
    auto policy = std::make_shared<Policy>();
    b.backend.hooks = policy;
    const auto p = prepare(R"({"model":"tiny","messages":[{"role":"user","content":"x"}],)"
                           R"("temperature":0,"max_tokens":40,"corvel_hooks":true})");
    auto prompt = render(b.backend, p);
    ASSERT_TRUE(prompt.has_value());

    // Without text the generation is the model's own; the hook runs once.
    auto plain = generate(b.backend, input_for(p, *prompt));
    ASSERT_TRUE(plain.has_value()) << message_of(plain);
    EXPECT_EQ(plain->text, std::string(fixtures()["script_text"].as_string()));
    EXPECT_EQ(policy->after_prefill_calls, 1);

    // Injected text ending in the script's trigger makes the model start its script over: the
    // text after the injection is the script again, and the injection itself is not output.
    policy->outcome.actions = {corvel_inference_api::hooks::InjectText{"ok\n"}};
    auto steered = generate(b.backend, input_for(p, *prompt));
    ASSERT_TRUE(steered.has_value()) << message_of(steered);
    EXPECT_EQ(policy->after_prefill_calls, 2);
    EXPECT_EQ(steered->text, std::string(fixtures()["script_text"].as_string()));

    // A failing after-prefill hook fails the generation with the policy's error.
    policy->fail = InferenceError::invalid_value("policy says no");
    EXPECT_EQ(message_of(generate(b.backend, input_for(p, *prompt))), "policy says no");
}

// ---- speculation record, statistics, encoder-decoder checks ----------------------------------

struct Gate final : svc::SpeculationGovernor {
    std::vector<svc::GateSample> samples;
    bool trialling = false;
    bool is_trialling() const override { return trialling; }
    std::optional<std::string> record(const svc::GateSample& s) override {
        samples.push_back(s);
        return "Close";
    }
};
struct Runahead final : svc::RunaheadGovernor {
    std::vector<svc::RunaheadSample> samples;
    std::optional<std::string> record(const svc::RunaheadSample& s) override {
        samples.push_back(s);
        return std::nullopt;
    }
    std::optional<svc::SpeculativeDecodeConfig> settings_after_search(
        const svc::SpeculativeDecodeConfig&) override {
        return std::nullopt;
    }
};

TEST(SpeculationRecord, GateSettingsAndSamples) {
    namespace gf = frontend::generation_flow;
    svc::StageOpenAiBackend backend;
    backend.telemetry = svc::Telemetry::create(svc::TelemetryLevel::Summaries);
    backend.speculative = {"dflash", true, svc::DFlashProposal{8}, 3, 5};
    EXPECT_EQ(gf::gated_speculative(backend), backend.speculative);  // no gate
    backend.gate = std::make_shared<svc::SpeculationGate>();
    auto governor = std::make_shared<Gate>();
    backend.gate->governor = governor;
    backend.gate->open = false;
    const auto off = gf::gated_speculative(backend);
    EXPECT_EQ(off, (svc::SpeculativeDecodeConfig{"dflash", false, std::nullopt, std::nullopt,
                                                 std::nullopt}));
    EXPECT_TRUE(backend.speculative.dflash.has_value());  // the configured settings stay

    auto runahead = std::make_shared<Runahead>();
    backend.runahead = runahead;
    frontend::generation::GeneratedText g;
    g.completion_tokens = 50;
    g.decode_ms = 0;
    gf::record_speculation_outcome(backend, g, true);  // no decode time: nothing recorded
    g.decode_ms = 500;
    g.completion_tokens = 0;
    gf::record_speculation_outcome(backend, g, true);
    EXPECT_TRUE(governor->samples.empty());
    EXPECT_TRUE(runahead->samples.empty());

    g.completion_tokens = 50;
    governor->trialling = true;
    gf::record_speculation_outcome(backend, g, true);
    ASSERT_EQ(governor->samples.size(), 1u);
    EXPECT_DOUBLE_EQ(governor->samples[0].tokens_per_second, 100.0);
    EXPECT_EQ(governor->samples[0].proposed, 0u);  // no speculation statistics
    ASSERT_EQ(runahead->samples.size(), 1u);
    EXPECT_FALSE(runahead->samples[0].settled);  // the gate is trialling
    g.speculation = frontend::generation::InferenceSpeculativeStats{2, 30, 20, {}};
    governor->trialling = false;
    gf::record_speculation_outcome(backend, g, false);
    EXPECT_EQ(governor->samples[1].accepted, 20u);
    EXPECT_FALSE(governor->samples[1].speculated);
    EXPECT_TRUE(runahead->samples[1].settled);
    const auto events = backend.telemetry.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "stage.openai_speculation_gate");
    EXPECT_EQ(events[0].attributes.find("rorov_avido.spec.gate_decision")->as_string(), "Close");
    EXPECT_FALSE(events[0].attributes.find("rorov_avido.spec.gate_speculating")->as_bool());
}

struct Observer final : svc::GenerationStatsObserver {
    std::vector<svc::GenerationStats> seen;
    std::mutex lock;
    void observe(const svc::GenerationStats& s) override {
        std::lock_guard g(lock);
        seen.push_back(s);
    }
};

TEST(ChatFlow, StatisticsReachTheInstalledObserver) {
    auto observer = std::make_shared<Observer>();
    ASSERT_TRUE(svc::install_generation_stats_observer(observer));
    EXPECT_FALSE(svc::install_generation_stats_observer(std::make_shared<Observer>()));
    Backend b(std::string(fixtures()["scripted"].as_string()));
    b.backend.speculative.strategy = "history-ngram";
    const auto p = prepare(R"({"model":"tiny","messages":[{"role":"user","content":"x"}],)"
                           R"("temperature":0,"logprobs":true,"top_logprobs":1})");
    auto prompt = render(b.backend, p);
    ASSERT_TRUE(prompt.has_value());
    auto g = generate(b.backend, input_for(p, *prompt));
    ASSERT_TRUE(g.has_value()) << message_of(g);
    std::lock_guard lock(observer->lock);
    ASSERT_EQ(observer->seen.size(), 1u);
    const auto& s = observer->seen[0];
    EXPECT_EQ(s.model, "tiny");
    EXPECT_FALSE(s.split);
    EXPECT_FALSE(s.downstream_lanes.has_value());
    EXPECT_EQ(s.kv_hit_kind, "none");
    EXPECT_EQ(s.finish_reason, "stop");
    EXPECT_EQ(s.completion_tokens, g->completion_tokens);
    EXPECT_EQ(s.speculation_strategy, "history-ngram");
    EXPECT_FALSE(s.speculation_allowed);  // log-probabilities switch speculation off
    EXPECT_GT(s.total_ms, 0.0);
}

TEST(EncoderDecoder, ChecksCleanupGuardAndIds) {
    namespace gf = frontend::generation_flow;
    Backend b(std::string(fixtures()["scripted"].as_string()));
    auto collector =
        svc::TextGenerationCollector::create(svc::lock_runtime(*b.backend.runtime)->reader(), {});
    ASSERT_TRUE(collector.has_value());
    const auto ids = svc::InferenceGenerationIds::new_with_trust({}, std::nullopt, false, {});
    auto run = [&] {
        return gf::generate_encoder_decoder_tokens(b.backend, {1, 2}, 4, {}, std::nullopt,
                                                   std::nullopt, ids, *collector);
    };
    // A split stage is refused before anything runs.
    b.backend.stage.layer_end = 4;
    b.backend.stage.downstream.emplace();
    EXPECT_EQ(message_of(run()),
              "encoder-decoder models currently require an unsplit local runtime");
    b.backend.stage.downstream.reset();
    // The fixture is a decoder-only model.
    auto wrong = run();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().status, 400);

    // The guard ends the session when the body throws, and only then on its own.
    const std::string session = "guarded";
    auto open_session = [&] {
        auto guard = svc::lock_runtime(*b.backend.runtime);
        ASSERT_TRUE(guard->session(session).has_value());
    };
    open_session();
    EXPECT_THROW((gf::LocalSessionCleanupGuard::run(
                     gf::LocalSessionCleanupGuard(b.backend, session, ids),
                     []() -> int { throw std::runtime_error("body failed"); })),
                 std::runtime_error);
    EXPECT_FALSE(svc::lock_runtime(*b.backend.runtime)->has_session(session));
    open_session();
    auto [value, guard] = gf::LocalSessionCleanupGuard::run(
        gf::LocalSessionCleanupGuard(b.backend, session, ids), [] { return 5; });
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(guard.holds_backend());
    EXPECT_TRUE(svc::lock_runtime(*b.backend.runtime)->has_session(session));
    guard.cleanup();
    EXPECT_FALSE(guard.holds_backend());
    EXPECT_FALSE(svc::lock_runtime(*b.backend.runtime)->has_session(session));

    // Generation ids follow the context's request id and agent-session trust.
    InferenceRequestContext context;
    context.request_id = corvel_events::identifiers::RequestId::new_random();
    context.agent_session = true;
    const auto a = gf::generation_ids({}, "agent-1", context);
    const auto again = gf::generation_ids({}, "agent-1", context);
    EXPECT_EQ(a.session_wire_id, again.session_wire_id);  // trusted: stable across requests
    EXPECT_EQ(a.request_wire_id, again.request_wire_id);
    EXPECT_EQ(a.request_id, context.request_id->bytes());
    context.agent_session = false;
    EXPECT_NE(gf::generation_ids({}, "agent-1", context).session_wire_id, a.session_wire_id);
}

// ---- multimodal generation on the local runtime ---------------------------------------------

// Stands in for a vision projector: media become nothing, the text around the markers is
// prefilled, and an empty image is refused.
class TextOnlyProjector final : public svc::MediaProjector {
  public:
    explicit TextOnlyProjector(std::string model_path) : path_(std::move(model_path)) {}
    std::string default_marker() const override { return "<__media__>"; }
    std::expected<svc::MediaPrefill, svc::BackendError> prefill_media(
        svc::StageSession& session, std::string_view prompt,
        const std::vector<svc::MediaInput>& media, const svc::SamplingConfig* sampling) override {
        for (const auto& m : media)
            if (m.bytes.empty()) return std::unexpected(svc::MediaRejected{"image is empty"});
        std::string text(prompt);
        for (size_t at; (at = text.find("<__media__>")) != std::string::npos;)
            text.erase(at, std::string_view("<__media__>").size());
        auto tokens = tokenizer().tokenize(text, true);
        if (!tokens) return std::unexpected(tokens.error());
        if (auto r = session.prefill_chunked(*tokens); !r) return std::unexpected(r.error());
        auto first = session.sample_current(sampling);
        if (!first) return std::unexpected(first.error());
        return svc::MediaPrefill{tokens->size(), tokens->size(), *first};
    }
    std::expected<svc::MediaPrefillFrame, svc::BackendError> prefill_media_frame(
        svc::StageSession&, std::string_view, const std::vector<svc::MediaInput>&) override {
        return std::unexpected(svc::RuntimeError("no frames here"));
    }

  private:
    const corvel_runtime::native::StageModel& tokenizer() {
        if (!model_) {
            corvel_runtime::config::RuntimeConfig c;
            c.layer_start = 0;
            c.layer_end = 4;
            c.ctx_size = 64;
            c.lane_count = 1;
            model_.emplace(
                std::move(*corvel_runtime::native::StageModel::open_path_with_optional_event_queue(
                    path_, c)));
        }
        return *model_;
    }
    std::string path_;
    std::optional<corvel_runtime::native::StageModel> model_;
};

TEST(MultimodalFlow, MediaRequestsGenerateThroughTheProjector) {
    const std::string path(fixtures()["scripted"].as_string());
    Backend b(path, 512, std::make_shared<TextOnlyProjector>(path));
    auto ingress = std::make_shared<RecordingIngress>();
    b.backend.receipts =
        frontend::generation_receipt::GenerationReceiptConfig::from_lifecycle_ingress(ingress);
    b.backend.lifecycle =
        frontend::generation_receipt::GenerationLifecycleConfig::from_ingress(ingress);
    const auto p = prepare(
        R"({"model":"tiny","messages":[{"role":"user","content":[{"type":"text","text":"Look"},)"
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAEC"}}]}],)"
        R"("temperature":0,"max_tokens":32})");
    auto prompt = render(b.backend, p);
    ASSERT_TRUE(prompt.has_value()) << message_of(prompt);
    ASSERT_EQ(prompt->media.size(), 1u);
    EXPECT_NE(prompt->prompt.find("<__media__>"), std::string::npos);

    std::string streamed;
    auto in = input_for(p, *prompt);
    in.on_text = [&](std::string_view d) { streamed += d; };
    auto g = generate(b.backend, std::move(in));
    ASSERT_TRUE(g.has_value()) << message_of(g);
    EXPECT_EQ(g->text, std::string(fixtures()["script_text"].as_string()));
    EXPECT_EQ(streamed, g->text);
    EXPECT_EQ(g->finish_reason, FinishReason::Stop);
    EXPECT_GT(g->prompt_tokens, 0u);
    EXPECT_EQ(svc::lock_runtime(*b.backend.runtime)->session_stats().open_sessions, 0u);
    const auto labels = b.backend.scheduler->labels();
    EXPECT_EQ(labels.front(), "openai-media-prefill");
    EXPECT_EQ(labels.back(), "local-session-drop");
    // Started, commits, the receipt, then the lifecycle's end.
    namespace gr = frontend::generation_receipt;
    ASSERT_FALSE(ingress->seen.empty());
    EXPECT_TRUE(std::holds_alternative<gr::GenerationStart>(ingress->seen.front()));
    const gr::GenerationReceipt* receipt = nullptr;
    for (const auto& o : ingress->seen)
        if (const auto* r = std::get_if<gr::GenerationReceipt>(&o)) receipt = r;
    ASSERT_NE(receipt, nullptr);
    // The end-of-generation token is committed too.
    EXPECT_EQ(receipt->generated_token_ids.size(), g->completion_tokens + 1);
    EXPECT_EQ(receipt->finish_reason, gr::kFinishStop);

    // Token limit 1: the prefill's token only, no decode step.
    auto one = input_for(p, *prompt);
    one.token_limit = svc::GenerationTokenLimit::requested(1);
    b.backend.telemetry = svc::Telemetry::create(svc::TelemetryLevel::Summaries);
    auto single = generate(b.backend, std::move(one));
    ASSERT_TRUE(single.has_value()) << message_of(single);
    EXPECT_EQ(single->completion_tokens, 1u);
    EXPECT_EQ(single->finish_reason, FinishReason::Length);
    std::vector<std::string> names;
    for (const auto& e : b.backend.telemetry.events()) {
        names.push_back(e.name);
        if (e.name == "stage.openai_decode") {
            EXPECT_EQ(e.attributes.find("rorov_avido.runtime_lock_acquires")->as_u64(), 0u);
            EXPECT_EQ(e.attributes.find("rorov_avido.runtime_sessions_before"), nullptr);
        }
    }
    // At the summary level the two phase events stay silent.
    EXPECT_EQ(names,
              (std::vector<std::string>{"stage.openai_kv_record_decision", "stage.openai_decode"}));
}

TEST(MultimodalFlow, Refusals) {
    const std::string path(fixtures()["scripted"].as_string());
    const auto p =
        prepare(R"({"model":"tiny","messages":[{"role":"user","content":[)"
                R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAEC"}}]}]})");
    {
        Backend plain(path);
        auto prompt = render(plain.backend, p);
        ASSERT_TRUE(prompt.has_value()) << message_of(prompt);
        auto g = generate(plain.backend, input_for(p, *prompt));
        ASSERT_FALSE(g.has_value());
        EXPECT_EQ(g.error().status, 400);
        EXPECT_EQ(g.error().message, "multimodal request requires a configured projector");
        EXPECT_EQ(svc::lock_runtime(*plain.backend.runtime)->session_stats().open_sessions, 0u);
    }
    Backend b(path, 512, std::make_shared<TextOnlyProjector>(path));
    auto prompt = render(b.backend, p);
    ASSERT_TRUE(prompt.has_value());
    auto rejected = input_for(p, *prompt);
    rejected.prompt.media[0].bytes.clear();
    auto r = generate(b.backend, std::move(rejected));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "image is empty");

    // Cancelled before the first token: the generation reports the cancellation and the
    // session is still ended.
    InferenceRequestContext context;
    context.cancel();
    auto c = generate(b.backend, input_for(p, *prompt), context);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().status, 499);
    EXPECT_EQ(svc::lock_runtime(*b.backend.runtime)->session_stats().open_sessions, 0u);
}

}  // namespace
