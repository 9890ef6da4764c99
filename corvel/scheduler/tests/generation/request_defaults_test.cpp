// Request defaults: resolution with its per-key report, package profiles, applying defaults,
// live cells, chat template options and validation.
#include <corvel_serving/frontend/generation/request_defaults.hpp>
#include <corvel_serving/frontend/request.hpp>

#include "generation/test_support.hpp"

#include <thread>

namespace {

using namespace generation_test;
namespace gen = corvel_serving::frontend::generation;
namespace request = corvel_serving::frontend::request;
namespace services = corvel_serving::frontend::services;
using gen::DeploymentReasoningBudget;
using gen::EmbeddedOpenAiRequestDefaults;
using gen::ReasoningSwitch;
using Effort = corvel_inference_api::common::ReasoningEffort;

EmbeddedOpenAiRequestDefaults with_profiles() {
    EmbeddedOpenAiRequestDefaults d;
    services::GenerationRequestDefaults pkg;
    pkg.selection.default_profile = "balanced";
    pkg.selection.reasoning_enabled = "think";
    pkg.selection.reasoning_disabled = "fast";
    services::GenerationProfile think;
    think.temperature = 0.6;
    think.max_tokens = 8192;
    think.reasoning = services::GenerationReasoningDefaults{
        std::nullopt, services::GenerationReasoningFormat::Deepseek,
        services::GenerationReasoningBudgetLevel::Medium};
    services::GenerationProfile fast;
    fast.temperature = 0.2;
    fast.top_k = 20;
    services::GenerationProfile balanced;
    balanced.top_p = 0.9;
    pkg.profiles = {{"think", think}, {"fast", fast}, {"balanced", balanced}};
    d.package_generation_defaults = pkg;
    return d;
}

TEST(RequestDefaultsResolution, SourcesPerKey) {
    EmbeddedOpenAiRequestDefaults d = with_profiles();
    d.top_k = 20;
    d.reasoning_enabled = ReasoningSwitch::On;
    auto r = gen::resolve_chat_request_defaults(
        chat(R"({"model":"m","messages":[],"max_completion_tokens":64,"top_k":null,
                 "repetition_penalty":1.1})"),
        d);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const auto& src = r->diagnostics.generation_default_sources;
    EXPECT_EQ(src.at("max_tokens"), "request");
    EXPECT_EQ(r->diagnostics.max_tokens_source, "request");
    EXPECT_EQ(src.at("top_k"), "deployment");
    EXPECT_EQ(src.at("repeat_penalty"), "request");
    EXPECT_EQ(src.at("temperature"), "package");
    EXPECT_EQ(src.at("reasoning_format"), "package");
    EXPECT_EQ(src.at("reasoning_budget"), "package");
    EXPECT_EQ(src.at("reasoning_enabled"), "deployment");
    EXPECT_EQ(src.at("seed"), "fallback");
    EXPECT_EQ(r->diagnostics.generation_profile, "think");
    EXPECT_EQ(r->diagnostics.reasoning_budget_source, "package");
    EXPECT_EQ(r->effective.temperature, 0.6f);
    EXPECT_EQ(r->effective.top_k, 20);  // the deployment's own value stays
    EXPECT_EQ(r->effective.reasoning_budget,
              DeploymentReasoningBudget::effort_level(Effort::Medium));
    EXPECT_EQ(src.size(), 27u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : src)
        keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "dry");
}

TEST(RequestDefaultsResolution, ReasoningSwitchSelectsTheProfile) {
    const struct {
        const char* fields;
        std::optional<DeploymentReasoningBudget> budget;
        std::optional<std::string> profile;
    } cases[] = {
        {"", std::nullopt, "fast"},  // nothing says on: off
        {"", DeploymentReasoningBudget::token_count(0), "fast"},
        {"", DeploymentReasoningBudget::token_count(10), "think"},
        {"", DeploymentReasoningBudget::unrestricted(), "think"},
        {R"(,"reasoning_effort":"none")", DeploymentReasoningBudget::unrestricted(), "fast"},
        {R"(,"thinking_budget":512)", std::nullopt, "think"},
        {R"(,"chat_template_kwargs":{"enable_thinking":true})", std::nullopt, "think"},
    };
    for (const auto& c : cases) {
        auto d = with_profiles();
        d.reasoning_budget = c.budget;
        auto r = gen::resolve_chat_request_defaults(
            chat(std::string(R"({"model":"m","messages":[])") + c.fields + "}"), d);
        ASSERT_TRUE(r.has_value()) << c.fields;
        EXPECT_EQ(r->diagnostics.generation_profile, c.profile) << c.fields;
    }

    auto none = gen::resolve_chat_request_defaults(
        chat(R"({"model":"m","messages":[],"reasoning_effort":"none"})"), with_profiles());
    EXPECT_EQ(none->diagnostics.generation_default_sources.at("reasoning_enabled"), "request");
    EXPECT_EQ(none->diagnostics.generation_default_sources.at("reasoning_budget"), "request");

    // Chat requests never fall back to the default profile; completions do.
    auto only_default = with_profiles();
    only_default.package_generation_defaults->selection.reasoning_disabled.reset();
    auto c =
        gen::resolve_chat_request_defaults(chat(R"({"model":"m","messages":[]})"), only_default);
    EXPECT_FALSE(c->diagnostics.generation_profile);
    auto completion = corvel_inference_api::completions::CompletionRequest::from_json_text(
        R"({"model":"m","prompt":"x","reasoning_effort":"high"})");
    auto t = gen::resolve_completion_request_defaults(*completion, only_default);
    EXPECT_EQ(t.diagnostics.generation_profile, "balanced");
    EXPECT_EQ(t.diagnostics.reasoning_budget_source, "not_applicable");
    EXPECT_EQ(t.diagnostics.generation_default_sources.size(), 24u);
    EXPECT_EQ(t.effective.top_p, 0.9f);

    auto dangling = with_profiles();
    dangling.package_generation_defaults->selection.reasoning_disabled = "missing";
    auto d = gen::resolve_chat_request_defaults(chat(R"({"model":"m","messages":[]})"), dangling);
    EXPECT_FALSE(d->diagnostics.generation_profile);
    for (const auto& [k, v] : d->diagnostics.generation_default_sources)
        EXPECT_NE(v, "package") << k;
}

TEST(RequestDefaultsResolution, RequestErrorsAreReturned) {
    auto r = gen::resolve_chat_request_defaults(
        chat(R"({"model":"m","messages":[],"reasoning_budget_tokens":-2})"), {});
    EXPECT_EQ(message_of(r), "reasoning_budget_tokens must be -1 or greater");
    auto k = gen::resolve_chat_request_defaults(
        chat(R"({"model":"m","messages":[],"chat_template_kwargs":[1]})"), {});
    EXPECT_EQ(message_of(k), "chat_template_kwargs must be an object");
}

TEST(PackageProfiles, FillsOnlyUnsetSettings) {
    services::GenerationProfile p;
    p.dry = services::GenerationDryDefaults{0.8, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt};
    p.xtc = services::GenerationXtcDefaults{0.25, std::nullopt};
    p.logit_bias = std::map<std::string, double>{};
    p.reasoning = services::GenerationReasoningDefaults{services::GenerationReasoningEnabled::On,
                                                        std::nullopt, uint32_t{2048}};
    p.repeat_last_n = int64_t{1} << 40;
    EmbeddedOpenAiRequestDefaults e;
    gen::apply_package_profile(e, p);
    ASSERT_TRUE(e.dry);
    EXPECT_EQ(e.dry->multiplier, 0.8f);
    EXPECT_EQ(e.dry->base, 1.75f);
    EXPECT_EQ(e.dry->allowed_length, 2);
    EXPECT_EQ(e.dry->penalty_last_n, 64);
    EXPECT_EQ(e.dry->sequence_breakers, (std::vector<std::string>{"\n", ":", "\"", "*"}));
    EXPECT_EQ(e.xtc, (gen::XtcDefaults{0.25f, 0.1f}));
    ASSERT_TRUE(e.logit_bias);
    EXPECT_TRUE(e.logit_bias->empty());
    EXPECT_EQ(e.reasoning_budget, DeploymentReasoningBudget::token_count(2048));
    EXPECT_EQ(e.reasoning_enabled, ReasoningSwitch::On);
    EXPECT_EQ(e.repeat_last_n, 2147483647);

    EmbeddedOpenAiRequestDefaults own;
    own.dry = corvel_runtime::types::DrySamplingConfig{};
    own.dry->multiplier = 0.1f;
    gen::apply_package_profile(own, p);
    EXPECT_EQ(own.dry->multiplier, 0.1f);
}

TEST(ApplyingDefaults, WritesOnlyWhereTheRequestIsSilent) {
    EmbeddedOpenAiRequestDefaults d;
    d.max_tokens = 512;
    d.min_p = 0.1f;
    d.repeat_penalty = 1.3f;
    d.temperature = 0.7f;
    d.grammar = json::Value("root ::= \"a\"");
    d.json_schema = parse(R"({"type":"object"})");
    d.stop = std::vector<std::string>{"END"};
    d.reasoning_format = corvel_runtime::native::ReasoningFormat::DeepseekLegacy;
    d.xtc = gen::XtcDefaults{0.5f, 0.1f};

    auto r = chat(R"({"model":"m","messages":[],"max_completion_tokens":64,"min_p":null,
        "repetition_penalty":1.2,"json_schema":{"type":"string"},"temperature":0.3})");
    ASSERT_TRUE(gen::apply_chat_request_defaults(r, d).has_value());
    EXPECT_FALSE(r.max_tokens);
    EXPECT_EQ(r.temperature, 0.3f);
    EXPECT_EQ(json::to_string(r.extra["min_p"]), "0.10000000149011612");
    EXPECT_FALSE(r.extra.contains("repeat_penalty"));
    EXPECT_FALSE(r.extra.contains("grammar"));
    EXPECT_EQ(json::to_string(r.extra["json_schema"]), R"({"type":"string"})");
    EXPECT_EQ(r.stop->values(), (std::vector<std::string_view>{"END"}));
    EXPECT_EQ(r.extra["reasoning_format"].as_string(), "deepseek-legacy");
    EXPECT_EQ(json::to_string(r.extra["xtc"]),
              R"({"probability":0.5,"threshold":0.10000000149011612})");

    auto plain = chat(R"({"model":"m","messages":[]})");
    ASSERT_TRUE(gen::apply_chat_request_defaults(plain, d).has_value());
    EXPECT_EQ(plain.max_tokens, 512u);
    EXPECT_EQ(plain.temperature, 0.7f);
    EXPECT_TRUE(plain.extra.contains("grammar"));
    EXPECT_TRUE(plain.extra.contains("json_schema"));

    auto completion = *corvel_inference_api::completions::CompletionRequest::from_json_text(
        R"({"model":"m","prompt":"x","temperature":0.2})");
    gen::apply_shared_request_defaults(gen::SharedDefaultsView::of(completion), d);
    EXPECT_EQ(completion.temperature, 0.2f);
    EXPECT_EQ(json::to_string(completion.extra["repeat_penalty"]), "1.2999999523162842");
}

TEST(ApplyingDefaults, SystemPromptAndPrefill) {
    EmbeddedOpenAiRequestDefaults d;
    d.system_prompt = "Be brief.";
    auto developer = chat(R"({"model":"m","messages":[{"role":"developer","content":"x"},
        {"role":"user","content":"hi"}]})");
    ASSERT_TRUE(gen::apply_chat_request_defaults(developer, d).has_value());
    ASSERT_EQ(developer.messages.size(), 3u);
    EXPECT_EQ(developer.messages[0].role, "system");
    EXPECT_EQ(*developer.messages[0].content->text(), "Be brief.");

    auto with_system = chat(R"({"model":"m","messages":[{"role":"user","content":"hi"},
        {"role":"system","content":"own"}]})");
    ASSERT_TRUE(gen::apply_chat_request_defaults(with_system, d).has_value());
    EXPECT_EQ(with_system.messages.size(), 2u);
    EXPECT_EQ(*with_system.messages[1].content->text(), "own");

    auto bad_prompt = chat(R"({"model":"m","messages":[],"system_prompt":5})");
    EXPECT_EQ(message_of(gen::apply_chat_request_defaults(bad_prompt, {})),
              "system_prompt must be a string");

    const struct {
        const char* prefill;
        const char* message;
    } cases[] = {
        {R"("Sure")", nullptr},
        {R"({"role":"assistant","content":"Partial"})", nullptr},
        {R"({"role":"user","content":"x"})", "prefill_assistant message role must be assistant"},
        {"42", "prefill_assistant must be a string or chat message object"},
        {R"({"content":"x"})", "prefill_assistant must be a string or chat message object"},
    };
    for (const auto& c : cases) {
        auto r = chat(
            std::string(
                R"({"model":"m","messages":[{"role":"user","content":"hi"}],"prefill_assistant":)")
            + c.prefill + "}");
        auto ok = gen::apply_chat_request_defaults(r, {});
        if (c.message) {
            EXPECT_EQ(message_of(ok), c.message) << c.prefill;
            continue;
        }
        ASSERT_TRUE(ok.has_value()) << c.prefill;
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.messages[1].role, "assistant");
    }
}

TEST(ApplyingDefaults, MessageContentToGenerationText) {
    using corvel_inference_api::generation::content::MessageContent;
    std::vector<services::MediaInput> media;
    const auto parts = MessageContent::read_json(parse(R"([
        {"type":"text","text":"A"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,aGVsbG8="}},
        {"type":"text","text":"B"},
        {"type":"input_audio","input_audio":{"data":"YWJj","format":"wav"}},
        {"type":"refusal","text":"ignored"}])"));
    auto text = gen::message_content_to_generation_text(parts, "<M>", media);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, "A\n<M>\nB\n<M>");
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(std::string(media[0].bytes.begin(), media[0].bytes.end()), "hello");
    EXPECT_EQ(std::string(media[1].bytes.begin(), media[1].bytes.end()), "abc");

    const struct {
        const char* part;
        const char* message;
        const char* code;
    } errors[] = {
        {R"({"type":"image_url","image_url":{"url":"https://x/y.png"}})",
         "remote multimodal URLs must be fetched by vuvi before reaching corvel",
         "unsupported_model_feature"},
        {R"({"type":"image"})", "media content block 'image' is missing url or data",
         "invalid_value"},
        {R"({"type":"image","image":{"data":"!!"}})",
         "invalid media base64: Invalid symbol 33, offset 0.", "invalid_value"},
    };
    for (const auto& e : errors) {
        std::vector<services::MediaInput> none;
        auto r = gen::message_content_to_generation_text(
            MessageContent::read_json(parse(std::string("[") + e.part + "]")), "<M>", none);
        ASSERT_FALSE(r.has_value()) << e.part;
        EXPECT_EQ(r.error().message, e.message);
        EXPECT_EQ(r.error().code, e.code);
    }

    std::vector<services::MediaInput> full(16);
    EXPECT_EQ(message_of(gen::message_content_to_generation_text(
                  MessageContent::read_json(parse(R"([{"type":"image","image":{"data":"YWJj"}}])")),
                  "<M>", full)),
              "a request may include at most 16 media parts");
}

TEST(LiveDefaults, ReplaceCaptureAndRestore) {
    EmbeddedOpenAiRequestDefaults a, b, c;
    a.max_tokens = 1;
    b.max_tokens = 2;
    c.max_tokens = 3;
    const uint64_t scope = 0x5eed0001;
    auto first = std::make_unique<gen::LiveRequestDefaults>(
        gen::LiveRequestDefaults::register_defaults(scope, "model", a));
    auto second = gen::LiveRequestDefaults::register_defaults(scope, "model", a);
    auto other_scope = gen::LiveRequestDefaults::register_defaults(scope + 1, "model", a);

    const auto before = second.snapshot();
    EXPECT_EQ(before, second.snapshot());  // the same record until replaced
    auto previous = gen::capture_live_request_defaults(scope, "model");
    EXPECT_EQ(gen::replace_live_request_defaults(scope, "model", b), 2u);
    EXPECT_EQ(before->max_tokens, 1u);  // a request's snapshot keeps its record
    EXPECT_EQ(second.snapshot()->max_tokens, 2u);
    EXPECT_EQ(other_scope.snapshot()->max_tokens, 1u);

    first.reset();  // a backend dropped between capture and restore is skipped
    gen::restore_live_request_defaults(std::move(previous));
    EXPECT_EQ(second.snapshot()->max_tokens, 1u);

    EXPECT_EQ(gen::replace_live_request_defaults(scope, "gone", c), 0u);
    { auto temporary = gen::LiveRequestDefaults::register_defaults(scope, "temporary", a); }
    EXPECT_EQ(gen::replace_live_request_defaults(scope, "temporary", c), 0u);
    EXPECT_TRUE(gen::live_cells(scope, "temporary").empty());
}

TEST(LiveDefaults, ReadersSeeWholeRecordsWhileTheNodeReplacesThem) {
    const uint64_t scope = 0x5eed0002;
    EmbeddedOpenAiRequestDefaults start;
    start.max_tokens = 0;
    start.stop = std::vector<std::string>{"0"};
    auto live = gen::LiveRequestDefaults::register_defaults(scope, "m", start);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 1; i <= 2000; ++i) {
            EmbeddedOpenAiRequestDefaults d;
            d.max_tokens = i;
            d.stop = std::vector<std::string>{std::to_string(i)};
            gen::replace_live_request_defaults(scope, "m", d);
        }
        done = true;
    });
    uint32_t last = 0;
    while (!done) {
        const auto snap = live.snapshot();
        ASSERT_EQ(snap->stop->front(), std::to_string(*snap->max_tokens));
        ASSERT_GE(*snap->max_tokens, last);
        last = *snap->max_tokens;
    }
    writer.join();
    EXPECT_EQ(live.snapshot()->max_tokens, 2000u);
}

TEST(ChatTemplateOptions, FromRequestAndDeployment) {
    auto options = [](std::string_view fields, const EmbeddedOpenAiRequestDefaults& d) {
        return request::chat_template_options(
            chat(std::string(R"({"model":"m","messages":[])") + std::string(fields) + "}"), d);
    };
    EmbeddedOpenAiRequestDefaults none;
    auto plain = options("", none);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->add_generation_prompt);
    EXPECT_TRUE(plain->jinja);
    EXPECT_FALSE(plain->enable_thinking);
    EXPECT_EQ(plain->reasoning_format, corvel_runtime::native::ReasoningFormat::Auto);
    EXPECT_FALSE(plain->chat_template_kwargs);

    EXPECT_TRUE(options(R"(,"prefill_assistant":null)", none)->add_generation_prompt);
    EXPECT_FALSE(options(R"(,"prefill_assistant":"x")", none)->add_generation_prompt);
    EXPECT_FALSE(options(R"(,"jinja":false)", none)->jinja);
    EXPECT_TRUE(options(R"(,"jinja":null)", none)->jinja);
    EXPECT_TRUE(options(R"(,"skip_chat_parsing":true)", none)->skip_chat_parsing);
    EXPECT_EQ(options(R"(,"reasoning_format":"hidden")", none)->reasoning_format,
              corvel_runtime::native::ReasoningFormat::Hidden);

    auto thinking = [&](std::optional<DeploymentReasoningBudget> budget) {
        EmbeddedOpenAiRequestDefaults d;
        d.reasoning_enabled = ReasoningSwitch::Auto;
        d.reasoning_budget = budget;
        return options("", d)->enable_thinking;
    };
    EXPECT_FALSE(thinking(DeploymentReasoningBudget::token_count(0)));
    EXPECT_FALSE(thinking(DeploymentReasoningBudget::effort_level(Effort::None)));
    EXPECT_TRUE(thinking(DeploymentReasoningBudget::effort_level(Effort::Low)));
    EXPECT_TRUE(thinking(DeploymentReasoningBudget::unrestricted()));

    EmbeddedOpenAiRequestDefaults budgeted;
    budgeted.reasoning_budget = DeploymentReasoningBudget::token_count(2048);
    budgeted.chat_template_kwargs = parse(R"({"custom": 1, "thinking_budget": 5})");
    EXPECT_EQ(*options("", budgeted)->chat_template_kwargs,
              R"({"custom":1,"reasoning_budget":2048,"thinking_budget":2048})");
    EXPECT_EQ(*options(R"(,"chat_template_kwargs":{"thinking_budget":7})", budgeted)
                   ->chat_template_kwargs,
              R"({"custom":1,"reasoning_budget":2048,"thinking_budget":7})");

    EmbeddedOpenAiRequestDefaults big;
    big.chat_template = std::string(1048576, 'x');
    EXPECT_TRUE(options("", big).has_value());
    big.chat_template->push_back('x');
    EXPECT_EQ(message_of(options("", big)), "chat_template exceeds the 1048576-byte limit");

    EmbeddedOpenAiRequestDefaults same;
    same.chat_template = "T";
    EXPECT_EQ(message_of(options(R"(,"chat_template":"T")", same)),
              "chat_template cannot be set per request on this server; the operator configures "
              "the chat template, or enables allow_request_chat_template");
    same.allow_request_chat_template = true;
    EXPECT_EQ(options(R"(,"chat_template":"U")", same)->chat_template, "U");

    const struct {
        const char* fields;
        const char* message;
    } errors[] = {
        {R"(,"reasoning_format":"Auto")",
         "reasoning_format must be auto, none, deepseek, deepseek-legacy, or hidden"},
        {R"(,"reasoning_format":1)", "reasoning_format must be a string"},
        {R"(,"jinja":"false")", "jinja must be a boolean"},
        {R"(,"skip_chat_parsing":1)", "skip_chat_parsing must be a boolean"},
        {R"(,"grammar":"root ::= x","json_schema":{"type":"object"})",
         "grammar and json_schema cannot both be set"},
        {R"x(,"grammar":"root ::= (((x)))","json_schema":[])x",
         "grammar and json_schema cannot both be set"},
        {R"(,"json_schema":"x")", "json_schema must be an object"},
        {R"(,"chat_template_kwargs":3)", "chat_template_kwargs must be an object"},
    };
    for (const auto& e : errors)
        EXPECT_EQ(message_of(options(e.fields, none)), e.message) << e.fields;
    EXPECT_TRUE(options(R"(,"grammar":"root ::= \"a\"","json_schema":null)", none).has_value());
    std::string deep = "root ::= " + std::string(257, '(') + "\"a\"" + std::string(257, ')');
    json::Object extra;
    extra.insert_or_assign("grammar", deep);
    auto deep_request = chat(R"({"model":"m","messages":[]})");
    deep_request.extra = extra;
    EXPECT_EQ(message_of(request::chat_template_options(deep_request, none)),
              "grammar nests groups more than 256 levels deep");

    EmbeddedOpenAiRequestDefaults bad_kwargs;
    bad_kwargs.chat_template_kwargs = json::Value("x");
    EXPECT_EQ(message_of(options("", bad_kwargs)), "chat_template_kwargs must be an object");
}

TEST(ChatTemplateOptions, ThinkingProbeOptions) {
    EmbeddedOpenAiRequestDefaults d;
    d.jinja = false;
    d.reasoning_budget = DeploymentReasoningBudget::effort_level(Effort::High);
    auto o = request::thinking_probe_options(d, std::nullopt, Effort::Low, std::string("T"));
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->chat_template, "T");
    EXPECT_EQ(*o->chat_template_kwargs, R"({"reasoning_effort":"low"})");
    EXPECT_EQ(o->enable_thinking, true);
    const auto flags = request::render_flags(*o);
    EXPECT_FALSE(flags.jinja);
    EXPECT_TRUE(flags.add_generation_prompt);
    EXPECT_TRUE(flags.parallel_tool_calls);
    EXPECT_FALSE(flags.skip_chat_parsing);
    EXPECT_FALSE(o->tools_json);
    EXPECT_FALSE(o->grammar);
    corvel_inference_api::common::ReasoningConfig off;
    off.enabled = false;
    EXPECT_EQ(request::thinking_probe_options(d, off, std::nullopt, std::nullopt)->enable_thinking,
              false);
}

TEST(RequestDefaultsValidation, RefusesWhatTheChatPathWouldRefuse) {
    EXPECT_TRUE(EmbeddedOpenAiRequestDefaults{}.validate().has_value());
    EmbeddedOpenAiRequestDefaults one;
    one.max_tokens = 1;
    EXPECT_TRUE(one.validate().has_value());
    EmbeddedOpenAiRequestDefaults zero;
    zero.max_tokens = 0;
    EXPECT_EQ(zero.validate().error(), "sampling max_tokens must be positive");

    auto starts = [](const EmbeddedOpenAiRequestDefaults& d, std::string_view prefix) {
        auto r = d.validate();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    };
    EmbeddedOpenAiRequestDefaults prefill;
    prefill.prefill_assistant = json::Value(42);
    starts(prefill, "invalid request defaults: InferenceError {");
    EmbeddedOpenAiRequestDefaults both;
    both.grammar = json::Value("root ::= \"a\"");
    both.json_schema = parse("{}");
    starts(both, "invalid chat defaults: ");
    EmbeddedOpenAiRequestDefaults hot;
    hot.temperature = 150;
    starts(hot, "invalid sampling defaults: ");
    EmbeddedOpenAiRequestDefaults sampler;
    sampler.samplers = std::vector<std::string>{"warp"};
    starts(sampler, "invalid sampling defaults: ");
    EmbeddedOpenAiRequestDefaults dangling = with_profiles();
    dangling.package_generation_defaults->selection.reasoning_disabled = "nowhere";
    EXPECT_TRUE(dangling.validate().has_value());
}

}  // namespace
