// Extension readers, sampler extensions, request sampling settings, stop sequences and the
// error mapping.
#include <corvel_scheduler/services/stage_transport.hpp>
#include <corvel_serving/frontend/request.hpp>
#include <corvel_serving/frontend/stop_sequences.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <support/digest.hpp>

#include "generation/test_support.hpp"

#include <cmath>
#include <limits>

namespace {

using namespace generation_test;
namespace request = corvel_serving::frontend::request;
namespace util = corvel_serving::frontend::util;
using corvel_runtime::types::ReasoningBudget;
using corvel_runtime::types::SamplingConfig;

request::Result<SamplingConfig> sampling(std::string_view body) {
    return request::chat_sampling_config(chat(body), {});
}

TEST(ExtensionReaders, TypesNullsAndLimits) {
    const auto extra = object(R"({"n": null, "s": "40", "f": 40.5, "w": 40.0, "big": 2147483648,
        "i": 1, "neg": -7, "b": true})");
    EXPECT_FALSE(*request::optional_i32_extra(extra, "n"));
    EXPECT_FALSE(*request::optional_f32_extra(extra, "n"));
    EXPECT_FALSE(*request::optional_bool_extra(extra, "n"));
    EXPECT_FALSE(*request::optional_string_extra(extra, "missing"));
    for (std::string_view key : {"s", "f", "w", "big"})
        EXPECT_EQ(message_of(request::optional_i32_extra(extra, key)),
                  std::string(key) + " must be an integer");
    EXPECT_EQ(**request::optional_i32_extra(extra, "neg"), -7);
    EXPECT_EQ(**request::optional_f32_extra(extra, "i"), 1.0f);
    EXPECT_EQ(message_of(request::optional_f32_extra(extra, "s")), "s must be a number");
    EXPECT_EQ(message_of(request::optional_bool_extra(extra, "i")), "i must be a boolean");
    EXPECT_EQ(message_of(request::optional_string_extra(extra, "b")), "b must be a string");

    json::Object grammar;
    grammar.insert_or_assign("grammar", std::string(1048576, 'a'));
    EXPECT_TRUE(request::bounded_optional_string_extra(grammar, "grammar").has_value());
    grammar.insert_or_assign("grammar", std::string(1048577, 'a'));
    EXPECT_EQ(message_of(request::bounded_optional_string_extra(grammar, "grammar")),
              "grammar exceeds the 1048576-byte limit");
}

TEST(ExtensionReaders, ObjectsSchemasAndMediaParts) {
    EXPECT_EQ(
        message_of(request::ensure_allowed_object_keys(object(R"({"b":1,"a":2})"), "dry", {"b"})),
        "dry contains unknown field a");
    EXPECT_TRUE(request::ensure_allowed_object_keys(object("{}"), "dry", {}).has_value());
    EXPECT_EQ(message_of(request::structured_output_json(object(R"({"json_schema": []})"))),
              "json_schema must be an object");
    EXPECT_EQ(message_of(request::structured_output_json(object(R"({"json_schema": "x"})"))),
              "json_schema must be an object");
    EXPECT_EQ(**request::structured_output_json(object(R"({"json_schema": {}})")), "{}");
    EXPECT_EQ(**request::structured_output_json(
                  object(R"({"json_schema": {"type": "object", "properties": {}}})")),
              R"({"properties":{},"type":"object"})");
    EXPECT_FALSE(*request::structured_output_json(object(R"({"json_schema": null})")));
    EXPECT_TRUE(request::is_media_part("input_image"));
    EXPECT_TRUE(request::is_media_part("audio_url"));
    EXPECT_FALSE(request::is_media_part("Image"));
    EXPECT_FALSE(request::is_media_part("text"));
}

TEST(SamplerExtensions, LogitBias) {
    const struct {
        const char* bias;
        std::string expected;
    } cases[] = {
        {R"({"50256": -100})", "ok"},
        {R"({"50256": -100.5})", "logit_bias is outside the supported range"},
        {R"({"x": 1})", "logit_bias token IDs must be integers"},
        {R"({"": 1})", "logit_bias token IDs must be integers"},
        {R"({"+": 1})", "logit_bias token IDs must be integers"},
        {R"({"2147483648": 1})", "logit_bias token IDs must be integers"},
        {R"({"-1": 1})", "logit_bias token IDs must be greater than or equal to zero"},
        {R"({"-2147483648": 1})", "logit_bias token IDs must be greater than or equal to zero"},
        {R"({"1": null})", "logit_bias values must be numbers"},
        {R"({"1": "2"})", "logit_bias values must be numbers"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(request::parse_logit_bias(object(c.bias))), c.expected) << c.bias;

    auto signs =
        request::parse_logit_bias(object(R"({"1": 1, "01": 2, "+1": 3, "-0": 4, "+7": 5})"));
    ASSERT_TRUE(signs.has_value());
    std::vector<std::pair<int32_t, float>> got;
    for (const auto& b : *signs)
        got.emplace_back(b.token, b.bias);
    // Ascending byte order of the keys: "+1" < "+7" < "-0" < "01" < "1".
    EXPECT_EQ(got,
              (std::vector<std::pair<int32_t, float>>{{1, 3}, {7, 5}, {0, 4}, {1, 2}, {1, 1}}));

    json::Object full, over;
    for (int i = 0; i < 257; ++i) {
        if (i < 256) full.insert_or_assign(std::to_string(i), json::Value(1));
        over.insert_or_assign(i == 0 ? std::string("not a number") : std::to_string(i),
                              json::Value(1));
    }
    EXPECT_TRUE(request::parse_logit_bias(full).has_value());
    EXPECT_EQ(message_of(request::parse_logit_bias(over)),
              "logit_bias supports at most 256 entries");
}

TEST(SamplerExtensions, DryXtcAndMirostat) {
    auto dry = [](std::string_view text) {
        const auto v = parse(text);
        return request::parse_dry_sampling(&v);
    };
    const corvel_runtime::types::DrySamplingConfig defaults;
    EXPECT_EQ(*request::parse_dry_sampling(nullptr), defaults);
    EXPECT_EQ(*dry("null"), defaults);
    EXPECT_EQ(*dry("{}"), defaults);
    EXPECT_TRUE(dry(R"({"sequence_breakers": []})")->sequence_breakers.empty());
    EXPECT_EQ(message_of(dry("[]")), "dry must be an object");
    EXPECT_EQ(message_of(dry(R"({"multiplier": 1, "zeta": 2, "alpha": 1})")),
              "dry contains unknown field alpha");
    EXPECT_TRUE(dry(R"({"sequence_breakers": ["123456789012345"]})").has_value());
    EXPECT_EQ(message_of(dry(R"({"sequence_breakers": ["1234567890123456"]})")),
              "dry.sequence_breakers entry exceeds maximum length");
    EXPECT_EQ(message_of(dry(R"({"sequence_breakers": ["a","a","a","a","a","a","a","a",1]})")),
              "dry.sequence_breakers contains too many entries");
    EXPECT_EQ(message_of(dry(R"({"sequence_breakers": [1]})")),
              "dry.sequence_breakers must contain strings");
    EXPECT_EQ(message_of(dry(R"({"sequence_breakers": "x"})")),
              "dry.sequence_breakers must be an array");
    EXPECT_EQ(message_of(dry(R"({"allowed_length": 2.0})")),
              "dry.allowed_length must be an integer");
    EXPECT_EQ(message_of(dry(R"({"base": "1"})")), "dry.base must be a number");

    auto xtc = [](std::string_view text) {
        const auto v = parse(text);
        return request::parse_xtc_sampling(&v);
    };
    EXPECT_EQ(*xtc(R"({"probability": 0.5, "threshold": null})"), std::make_pair(0.5f, 0.1f));
    EXPECT_EQ(message_of(xtc("1")), "xtc must be an object");
    EXPECT_EQ(message_of(xtc(R"({"p": 1})")), "xtc contains unknown field p");

    EXPECT_EQ(message_of(request::validate_mirostat_sampling(3, 5, 0.1f)),
              "mirostat_mode must be one of: 0 (disabled), 1, 2");
    EXPECT_EQ(message_of(request::validate_mirostat_sampling(-1, 5, 0.1f)),
              "mirostat_mode must be one of: 0 (disabled), 1, 2");
    EXPECT_EQ(message_of(request::validate_mirostat_sampling(0, 0, 0.1f)),
              "mirostat_entropy is outside the supported range");
    EXPECT_EQ(message_of(request::validate_mirostat_sampling(2, 5, NAN)),
              "mirostat_learning_rate is outside the supported range");
}

TEST(SamplerExtensions, SamplerOrder) {
    using V = std::vector<std::string>;
    auto order = [](std::string_view extra) { return request::parse_sampler_order(object(extra)); };
    EXPECT_EQ(*order("{}"), SamplingConfig{}.samplers);
    EXPECT_EQ(*order(R"({"samplers": ["temp", "typ_p"]})"), (V{"temperature", "typical_p"}));
    EXPECT_EQ(*order(R"({"samplers": null, "sampler_sequence": "k t"})"),
              (V{"top_k", "temperature"}));
    EXPECT_EQ(*order(R"({"samplers": ["top_k"], "sampler_sequence": "z"})"), (V{"top_k"}));
    EXPECT_EQ(*order(R"({"samplers": []})"), V{});
    EXPECT_EQ(*order(R"({"sampler_sequence": ""})"), V{});
    EXPECT_EQ(*order(R"({"sampler_sequence": "edskypmxt"})"), SamplingConfig{}.samplers);
    EXPECT_EQ(*order("{\"sampler_sequence\": \"k\\u3000t\\u00a0p\"}"),
              (V{"top_k", "temperature", "top_p"}));
    const struct {
        const char* extra;
        const char* message;
    } errors[] = {
        {R"({"samplers": ["Temperature"]})", "samplers contains an unsupported sampler name"},
        {R"({"samplers": [1]})", "samplers must contain strings"},
        {R"({"samplers": "top_k"})", "samplers must be an array"},
        {R"({"samplers": ["a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a"]})",
         "samplers contains too many entries"},
        {R"({"sampler_sequence": "kkkkkkkkkkkkkkkkk"})",
         "sampler_sequence contains too many entries"},
        {R"({"sampler_sequence": "kz"})", "sampler_sequence contains an unsupported sampler code"},
        {R"({"sampler_sequence": ["k"]})", "sampler_sequence must be a string"},
    };
    for (const auto& e : errors)
        EXPECT_EQ(message_of(order(e.extra)), e.message) << e.extra;
}

TEST(SamplingSettings, DefaultsAndTheEnabledRule) {
    auto plain = sampling(R"({"model":"m","messages":[]})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->temperature, 0.8f);
    EXPECT_EQ(plain->top_p, 0.95f);
    EXPECT_EQ(plain->top_k, 40);
    EXPECT_EQ(plain->min_p, 0.05f);
    EXPECT_EQ(plain->penalty_last_n, 64);
    EXPECT_TRUE(plain->enabled);
    EXPECT_FALSE(plain->top_logprobs);

    const std::string neutral =
        R"({"model":"m","messages":[],"temperature":1,"top_p":1,"top_k":0,"min_p":0)";
    const struct {
        std::string extra;
        bool enabled;
    } cases[] = {
        {"", false},
        {R"(,"ignore_eos":true)", true},
        {R"(,"seed":7)", true},
        {R"(,"repeat_last_n":-1)", false},
        {R"(,"samplers":["penalties","dry","top_n_sigma","top_k","typical_p","top_p","min_p","xtc","temperature"])",
         false},
        {R"(,"samplers":["dry","penalties","top_n_sigma","top_k","typical_p","top_p","min_p","xtc","temperature"])",
         true},
        {R"(,"dry":{"multiplier":0})", false},
        {R"(,"dry":{"sequence_breakers":["\n"]})", true},
        {R"(,"logit_bias":{"5":0})", true},
        {R"(,"xtc":{"threshold":0.1})", false},
        {R"(,"mirostat_mode":1)", true},
    };
    for (const auto& c : cases) {
        auto s = sampling(neutral + c.extra + "}");
        ASSERT_TRUE(s.has_value()) << c.extra << " " << s.error().message;
        EXPECT_EQ(s->enabled, c.enabled) << c.extra;
    }
    // A temperature of 0 is greedy on purpose, not neutral.
    EXPECT_TRUE(
        sampling(R"({"model":"m","messages":[],"temperature":0,"top_p":1,"top_k":0,"min_p":0})")
            ->enabled);
}

TEST(SamplingSettings, ReadsAndRefusals) {
    auto s = sampling(R"({"model":"m","messages":[],"repeat_penalty":1.2,"repetition_penalty":1.5,
        "repeat_last_n":-1,"dry":{"penalty_last_n":-1},"seed":4294967295,"adaptive":null})");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->repeat_penalty, 1.2f);
    EXPECT_EQ(s->penalty_last_n, 64);
    EXPECT_EQ(s->dry.penalty_last_n, 64);
    EXPECT_EQ(s->seed, 4294967295u);
    EXPECT_EQ(sampling(R"({"model":"m","messages":[],"repetition_penalty":1.5})")->repeat_penalty,
              1.5f);

    const struct {
        const char* fields;
        const char* message;
        const char* code;
    } cases[] = {
        {R"("adaptive":0.5,"top_k":"x")", "adaptive is parsed but not yet implemented",
         "unsupported_model_feature"},
        {R"("backend_sampling":{})", "backend_sampling is parsed but not yet implemented",
         "unsupported_model_feature"},
        {R"("repetition_penalty":101)", "repeat_penalty is outside the supported range",
         "invalid_value"},
        {R"("top_k":40.0)", "top_k must be an integer", "invalid_value"},
        {R"("top_k":-1)", "top_k must be greater than or equal to zero", "invalid_value"},
        {R"("repeat_last_n":-2)", "repeat_last_n must be greater than or equal to -1",
         "invalid_value"},
        {R"("ignore_eos":"yes")", "ignore_eos must be a boolean", "invalid_value"},
        {R"("temperature":100.5)", "temperature is outside the supported range", "invalid_value"},
        {R"("presence_penalty":-2.01)", "presence_penalty is outside the supported range",
         "invalid_value"},
        {R"("min_p":1.5)", "min_p is outside the supported range", "invalid_value"},
        {R"("top_nsigma":-1.5)", "top_nsigma is outside the supported range", "invalid_value"},
        {R"("dynatemp_exponent":1e39)", "dynatemp_exponent is outside the supported range",
         "invalid_value"},
        {R"("dry":{"base":0})", "dry.base is outside the supported range", "invalid_value"},
        {R"("dry":{"multiplier":-0.5})", "dry.multiplier is outside the supported range",
         "invalid_value"},
        {R"("dry":{"allowed_length":-1})",
         "dry.allowed_length must be greater than or equal to zero", "invalid_value"},
        {R"("dry":{"penalty_last_n":-2})", "dry.penalty_last_n must be greater than or equal to -1",
         "invalid_value"},
        {R"("xtc":{"probability":1.5})", "xtc.probability is outside the supported range",
         "invalid_value"},
        {R"("mirostat_mode":0,"mirostat_entropy":0)",
         "mirostat_entropy is outside the supported range", "invalid_value"},
        {R"("seed":4294967296)", "seed exceeds u32 range", "invalid_value"},
    };
    for (const auto& c : cases) {
        auto r = sampling(std::string(R"({"model":"m","messages":[],)") + c.fields + "}");
        ASSERT_FALSE(r.has_value()) << c.fields;
        EXPECT_EQ(r.error().message, c.message) << c.fields;
        EXPECT_EQ(r.error().code, c.code) << c.fields;
        EXPECT_EQ(r.error().status, 400);
    }
    EXPECT_TRUE(sampling(R"({"model":"m","messages":[],"temperature":100})").has_value());
    EXPECT_TRUE(sampling(R"({"model":"m","messages":[],"presence_penalty":-2})").has_value());
}

TEST(SamplingSettings, LogprobsAndReasoningBudget) {
    auto lp = sampling(R"({"model":"m","messages":[],"logprobs":true,"temperature":1,"top_p":1,
        "top_k":0,"min_p":0})");
    ASSERT_TRUE(lp.has_value());
    EXPECT_EQ(lp->temperature, 0.0f);
    EXPECT_TRUE(lp->enabled);
    EXPECT_EQ(lp->top_logprobs, 0u);
    auto kept = sampling(R"({"model":"m","messages":[],"logprobs":true,"top_logprobs":5})");
    EXPECT_EQ(kept->temperature, 0.8f);
    EXPECT_EQ(kept->top_logprobs, 5u);

    using B = ReasoningBudget;
    using D = corvel_serving::frontend::generation::DeploymentReasoningBudget;
    using S = corvel_serving::frontend::generation::ReasoningSwitch;
    const auto empty = chat(R"({"model":"m","messages":[]})");
    auto budget_with = [&](std::optional<D> budget, std::optional<S> sw) {
        corvel_serving::frontend::generation::EmbeddedOpenAiRequestDefaults d;
        d.reasoning_budget = budget;
        d.reasoning_enabled = sw;
        return request::chat_sampling_config(empty, d)->reasoning_budget;
    };
    EXPECT_EQ(budget_with(std::nullopt, std::nullopt), B::capped(4096));
    EXPECT_EQ(budget_with(std::nullopt, S::Off), B::explicit_tokens(0));
    EXPECT_EQ(budget_with(D::automatic(), S::Off), B::explicit_tokens(0));
    EXPECT_EQ(budget_with(D::unrestricted(), S::Off), B::unrestricted());
    EXPECT_EQ(budget_with(D::token_count(300), std::nullopt), B::explicit_tokens(300));
    EXPECT_EQ(budget_with(D::effort_level(corvel_inference_api::common::ReasoningEffort::Xhigh),
                          std::nullopt),
              B::capped(8192));
    EXPECT_EQ(request::chat_sampling_config(
                  chat(R"({"model":"m","messages":[],"reasoning_effort":"minimal"})"), {})
                  ->reasoning_budget,
              B::capped(1024));

    auto completion = corvel_inference_api::completions::CompletionRequest::from_json_text(
        R"({"model":"m","prompt":"x","logprobs":3,"temperature":1,"top_p":1,"top_k":0,"min_p":0})");
    ASSERT_TRUE(completion.has_value());
    auto c = request::completion_sampling_config(*completion);
    EXPECT_EQ(c->top_logprobs, 3u);
    EXPECT_EQ(c->temperature, 0.0f);
    EXPECT_EQ(c->reasoning_budget, B::unrestricted());
}

TEST(SamplingSettings, RequestReasoningBudget) {
    using B = ReasoningBudget;
    const struct {
        const char* fields;
        std::optional<B> budget;
        const char* message;
    } cases[] = {
        {R"("thinking_budget":0)", B::explicit_tokens(0), nullptr},
        {R"("thinking_budget":512)", B::explicit_tokens(512), nullptr},
        {R"("reasoning_budget_tokens":100,"thinking_budget":200)", B::explicit_tokens(100),
         nullptr},
        {R"("reasoning_budget_tokens":-1)", B::unrestricted(), nullptr},
        {R"("reasoning_budget_tokens":-2)", std::nullopt,
         "reasoning_budget_tokens must be -1 or greater"},
        {R"("thinking_budget":40.0)", std::nullopt, "thinking_budget must be an integer"},
        {R"("chat_template_kwargs":{"enable_thinking":false},"reasoning_budget_tokens":4000)",
         B::explicit_tokens(0), nullptr},
        {R"("reasoning":{"max_tokens":77})", B::explicit_tokens(77), nullptr},
        {R"("reasoning_effort":"low")", B::capped(1024), nullptr},
        {R"("reasoning_effort":"medium")", B::capped(4096), nullptr},
        {R"("reasoning_effort":"max")", B::capped(8192), nullptr},
        {R"("reasoning_effort":"none")", B::explicit_tokens(0), nullptr},
        {R"("reasoning":{"effort":"high"})", B::capped(8192), nullptr},
    };
    for (const auto& c : cases) {
        auto r = request::request_reasoning_budget(
            chat(std::string(R"({"model":"m","messages":[],)") + c.fields + "}"));
        if (c.message) {
            EXPECT_EQ(message_of(r), c.message) << c.fields;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.fields << " " << r.error().message;
        EXPECT_EQ(*r, c.budget) << c.fields;
    }
    EXPECT_FALSE(*request::request_reasoning_budget(chat(R"({"model":"m","messages":[]})")));
}

TEST(SamplingSettings, FeatureCheck) {
    const struct {
        const char* fields;
        const char* message;
        const char* code;
    } cases[] = {
        {R"("top_logprobs":2)", "top_logprobs requires logprobs to be true", "invalid_value"},
        {R"("top_logprobs":2,"logprobs":false,"stream":true)",
         "top_logprobs requires logprobs to be true", "invalid_value"},
        {R"("logprobs":true,"stream":true)",
         "streamed chat logprobs are not implemented yet; request them without stream",
         "unsupported_model_feature"},
        {R"("logprobs":true,"corvel_hooks":true)",
         "logprobs are not implemented yet for requests with corvel_hooks",
         "unsupported_model_feature"},
        {R"("logprobs":true,"top_logprobs":21)", "top_logprobs must be at most 20",
         "invalid_value"},
        {R"("logprobs":true,"top_logprobs":20)", nullptr, nullptr},
        {R"("stop":"x")", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = request::ensure_chat_runtime_features_supported(
            chat(std::string(R"({"model":"m","messages":[],)") + c.fields + "}"));
        if (!c.message) {
            EXPECT_TRUE(r.has_value()) << c.fields;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.fields;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().code, c.code);
    }
}

TEST(SamplingSettings, WireForm) {
    SamplingConfig off;
    EXPECT_FALSE(request::wire_sampling_config(off));
    auto s = *sampling(R"({"model":"m","messages":[],"ignore_eos":true,"seed":9,"top_k":3})");
    s.reasoning_budget = ReasoningBudget::capped(100);
    EXPECT_FALSE(request::wire_sampling_config(s));
    s.resolve_reasoning_budget(50);
    auto w = request::wire_sampling_config(s);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->flags, 3u);
    EXPECT_EQ(w->seed, 9u);
    EXPECT_EQ(w->top_k, 3);
    EXPECT_EQ(w->reasoning_budget, 25);
    EXPECT_TRUE(w->ignore_eos);
    s.reasoning_budget = ReasoningBudget::explicit_tokens(4000000000u);
    EXPECT_EQ(request::wire_sampling_config(s)->reasoning_budget, 2147483647);
    for (int i = 0; i < 300; ++i)
        s.logit_bias.push_back({i, 1.0f});
    EXPECT_EQ(request::wire_sampling_config(s)->logit_bias.size(), 256u);
}

// What stage 0 puts on the wire is what a downstream stage samples with.
TEST(SamplingSettings, WireFormReadBackByTheDownstreamStage) {
    namespace stage = corvel_scheduler::services;
    auto s = *sampling(
        R"({"model":"m","messages":[],"temperature":0.7,"top_p":0.9,"top_k":5,"seed":11,)"
        R"("min_p":0.05,"presence_penalty":0.5,"frequency_penalty":0.25,"repeat_penalty":1.1,)"
        R"("logit_bias":{"7":-2.5}})");
    s.resolve_reasoning_budget(50);
    s.dry.multiplier = 0.8f;
    s.xtc_probability = 0.5f;
    s.penalty_last_n = 128;
    auto w = request::wire_sampling_config(s);
    ASSERT_TRUE(w);
    auto back = stage::runtime_sampling_config(w, 4096);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->enabled);
    EXPECT_EQ(back->seed, 11u);
    EXPECT_FLOAT_EQ(back->temperature, 0.7f);
    EXPECT_FLOAT_EQ(back->top_p, 0.9f);
    EXPECT_EQ(back->top_k, 5);
    EXPECT_FLOAT_EQ(back->min_p, 0.05f);
    EXPECT_FLOAT_EQ(back->repeat_penalty, 1.1f);
    EXPECT_EQ(back->penalty_last_n, 128);
    EXPECT_EQ(back->dry, s.dry);
    EXPECT_FLOAT_EQ(back->xtc_probability, 0.5f);
    EXPECT_EQ(back->samplers, s.samplers);
    EXPECT_EQ(back->reasoning_budget, s.reasoning_budget);
    ASSERT_EQ(back->logit_bias.size(), 1u);
    EXPECT_EQ(back->logit_bias[0].token, 7);
    EXPECT_FLOAT_EQ(back->logit_bias[0].bias, -2.5f);
    EXPECT_FALSE(back->ignore_eos);

    // Penalty windows never reach past the stage's context.
    EXPECT_EQ(stage::runtime_sampling_config(w, 100)->penalty_last_n, 100);
    // Either form of ignore_eos counts; without the sampling bit the stage samples greedily.
    auto flagged = *w;
    flagged.flags |= 2u;
    EXPECT_TRUE(stage::runtime_sampling_config(flagged, 4096)->ignore_eos);
    auto marked = *w;
    marked.ignore_eos = true;
    EXPECT_TRUE(stage::runtime_sampling_config(marked, 4096)->ignore_eos);
    auto greedy = *w;
    greedy.flags = 2u;
    EXPECT_FALSE(stage::runtime_sampling_config(greedy, 4096));
    EXPECT_FALSE(stage::runtime_sampling_config(std::nullopt, 4096));
}

TEST(StopSequences, ValidationValuesAndTrim) {
    namespace stops = corvel_serving::frontend::stop_sequences;
    using corvel_inference_api::common::StopSequence;
    std::vector<std::string> many(64, "x");
    EXPECT_TRUE(stops::validate_stop_sequences(StopSequence::from_values(many)).has_value());
    many.push_back("y");
    EXPECT_EQ(message_of(stops::validate_stop_sequences(StopSequence::from_values(many))),
              "stop supports at most 64 sequences");
    EXPECT_TRUE(
        stops::validate_stop_sequences(StopSequence::from_values({std::string(1024, 'a'), ""}))
            .has_value());
    // 512 two-byte characters and one more byte: 1025 bytes.
    std::string wide;
    for (int i = 0; i < 512; ++i)
        wide += "\xc3\xa9";
    EXPECT_EQ(message_of(stops::validate_stop_sequences(StopSequence::from_values({wide + "a"}))),
              "each stop sequence must be at most 1024 bytes");

    const auto metadata = R"({"additional_stops": ["<|im_end|>", "", 5]})";
    EXPECT_EQ(util::generation_stop_values(StopSequence::from_values({"a", ""}), metadata),
              (std::vector<std::string>{"a", "", "<|im_end|>"}));
    EXPECT_EQ(util::generation_stop_values(StopSequence::from_values({"a"}), "not json"),
              (std::vector<std::string>{"a"}));
    EXPECT_TRUE(util::generation_stop_values(std::nullopt, R"({"additional_stops": "x"})").empty());

    const std::vector<std::string> stops_list{"o w", "ll"};
    EXPECT_EQ(util::trim_at_stop("hello world", stops_list), "he");
    EXPECT_EQ(util::trim_at_stop("hello world", std::vector<std::string>{""}), "hello world");
}

TEST(WireIdsAndErrors, StableIdsAndMapping) {
    EXPECT_NE(util::stable_wire_id({"a", "bc"}), util::stable_wire_id({"ab", "c"}));
    EXPECT_EQ(util::stable_wire_id({"openai-agent-session", "s1"}),
              util::stable_wire_id({"openai-agent-session", "s1"}));
    const auto empty = support::sha256(std::string_view());
    uint64_t expected = 0;
    for (int i = 0; i < 8; ++i)
        expected |= uint64_t{empty[i]} << (8 * i);
    EXPECT_EQ(util::stable_wire_id({}), expected);

    const auto inner = corvel_runtime::error::Error("inner cause");
    const auto outer = inner.context("decode failed");
    const auto backend = util::openai_backend_error(outer);
    EXPECT_EQ(backend.status, 502);
    EXPECT_EQ(backend.message, "decode failed");
    EXPECT_EQ(backend.code, "service_unavailable");
    EXPECT_EQ(backend.error_type, "server_error");

    using corvel_serving::frontend::services::BackendError;
    using corvel_serving::frontend::services::MediaRejected;
    const auto rejected = util::openai_media_error(BackendError(MediaRejected{"image too large"}));
    EXPECT_EQ(rejected.status, 400);
    EXPECT_EQ(rejected.message, "image too large");
    EXPECT_EQ(rejected.code, "invalid_value");
    EXPECT_EQ(util::openai_media_error(BackendError(outer)).status, 502);

    const auto io = util::openai_io_error(corvel_protocol::binary::unexpected_eof());
    EXPECT_EQ(io.status, 502);
    EXPECT_EQ(io.message, "failed to fill whole buffer");
}

}  // namespace
