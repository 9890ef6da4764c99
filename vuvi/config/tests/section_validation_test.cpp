// The checks of every configuration section: each rule, given a document that breaks it, makes
// the first finding of the whole validation, with the rule's message at the rule's path.

#include <gtest/gtest.h>

#include "tarnet_config/section_validation.hpp"
#include "tarnet_config/store.hpp"
#include "tarnet_config/validate.hpp"

namespace {

using namespace tarnet_config;
using diagnostic::ConfigDiagnostic;
using diagnostic::ConfigDiagnosticCode;
using diagnostic::ConfigDiagnosticSeverity;

model::VuviConfig structural(std::string_view doc) {
    auto c = store::parse_config_toml_structural(doc);
    EXPECT_TRUE(c) << (c ? "" : c.error().render()) << "\n" << doc;
    return c ? *c : model::VuviConfig{};
}

struct Rule {
    std::string body;     // appended to the section header
    std::string message;  // of the first finding; empty: no finding at all
    std::string path;     // rendered path of the first finding
};

void check_rules(std::string_view header, const std::vector<Rule>& rules) {
    for (const auto& r : rules) {
        std::string doc = std::string(header) + r.body;
        SCOPED_TRACE(doc);
        auto ds = validate::validate_config_diagnostics(structural(doc));
        if (r.message.empty()) {
            EXPECT_TRUE(ds.empty()) << diagnostic::legacy_validation_error_text(ds);
            continue;
        }
        ASSERT_FALSE(ds.empty());
        EXPECT_EQ(ds[0].message, r.message);
        ASSERT_TRUE(ds[0].path);
        EXPECT_EQ(ds[0].path->render(), r.path);
        EXPECT_EQ(ds[0].severity, ConfigDiagnosticSeverity::Error);
    }
}

constexpr std::string_view kRange = " must be between ";

TEST(SectionValidationTest, RequestDefaults) {
    const std::string P = "defaults.request_defaults";
    auto at = [&](std::string_view k) { return P + "." + std::string(k); };
    const std::string samplers =
        "penalties, dry, top_n_sigma, top_k, typical_p, typ_p, top_p, min_p, xtc, temperature, "
        "temp";
    check_rules(
        "[defaults.request_defaults]\n",
        {
            {"", "", ""},
            {"[defaults.request_defaults.dry]\n[defaults.request_defaults.xtc]\n", "", ""},
            {"max_tokens = 1\nstop = []\ntemperature = 0.0\ntop_k = 0\n", "", ""},
            {"max_tokens = 0\nlogprobs = true\n",
             at("max_tokens") + std::string(kRange) + "1 and 10000000, got 0", at("max_tokens")},
            {"max_tokens = 10000001\n",
             at("max_tokens") + std::string(kRange) + "1 and 10000000, got 10000001",
             at("max_tokens")},
            {"stop = \"  \"\n", at("stop") + " must not be empty when set", at("stop")},
            {"stop = [\"a\", \" \"]\n", at("stop") + " must not be empty when set", at("stop")},
            {"temperature = -0.1\n", at("temperature") + " must be greater than or equal to 0.0",
             at("temperature")},
            {"top_p = nan\n", at("top_p") + " must be between 0.0 and 1.0", at("top_p")},
            {"top_k = -1\n", P + ".top_k must be greater than or equal to 0", at("top_k")},
            {"min_p = 1.5\n", at("min_p") + " must be between 0.0 and 1.0", at("min_p")},
            {"typical_p = -1.0\n", at("typical_p") + " must be between 0.0 and 1.0",
             at("typical_p")},
            {"top_nsigma = -1.5\n",
             P + ".top_nsigma must be finite and greater than or equal to -1", at("top_nsigma")},
            {"top_nsigma = inf\n", P + ".top_nsigma must be finite and greater than or equal to -1",
             at("top_nsigma")},
            {"dynatemp_range = -1.0\n",
             at("dynatemp_range") + " must be greater than or equal to 0.0", at("dynatemp_range")},
            {"dynatemp_exponent = -1.0\n",
             at("dynatemp_exponent") + " must be greater than or equal to 0.0",
             at("dynatemp_exponent")},
            {"repeat_penalty = -1.0\n",
             at("repeat_penalty") + " must be greater than or equal to 0.0", at("repeat_penalty")},
            {"repeat_last_n = -2\n", P + ".repeat_last_n must be greater than or equal to -1",
             at("repeat_last_n")},
            {"presence_penalty = -0.5\n",
             at("presence_penalty") + " must be greater than or equal to 0.0",
             at("presence_penalty")},
            {"frequency_penalty = -0.5\n",
             at("frequency_penalty") + " must be greater than or equal to 0.0",
             at("frequency_penalty")},
            {"[defaults.request_defaults.dry]\nmultiplier = -inf\n",
             at("dry.multiplier") + " must be finite", at("dry.multiplier")},
            {"[defaults.request_defaults.dry]\nmultiplier = -0.1\n",
             at("dry.multiplier") + " must be greater than or equal to 0.0", at("dry.multiplier")},
            {"[defaults.request_defaults.dry]\nbase = nan\n", at("dry.base") + " must be finite",
             at("dry.base")},
            {"[defaults.request_defaults.dry]\nbase = 0.0\n",
             at("dry.base") + " must be greater than 0.0", at("dry.base")},
            {"[defaults.request_defaults.dry]\nallowed_length = -1\n",
             P + ".dry.allowed_length must be greater than or equal to 0",
             at("dry.allowed_length")},
            {"[defaults.request_defaults.dry]\npenalty_last_n = -2\n",
             P + ".dry.penalty_last_n must be greater than or equal to -1",
             at("dry.penalty_last_n")},
            {"[defaults.request_defaults.dry]\nsequence_breakers = "
             "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"\"]\n",
             P + ".dry.sequence_breakers must not contain empty values",
             at("dry.sequence_breakers")},
            {"[defaults.request_defaults.dry]\nsequence_breakers = "
             "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\"]\n",
             P + ".dry.sequence_breakers supports at most 8 values shorter than 16 bytes",
             at("dry.sequence_breakers")},
            {"[defaults.request_defaults.dry]\nsequence_breakers = [\"0123456789abcdef\"]\n",
             P + ".dry.sequence_breakers supports at most 8 values shorter than 16 bytes",
             at("dry.sequence_breakers")},
            {"[defaults.request_defaults.dry]\nsequence_breakers = [\" \"]\n", "", ""},
            {"[defaults.request_defaults.xtc]\nprobability = 2.0\n",
             at("xtc.probability") + " must be between 0.0 and 1.0", at("xtc.probability")},
            {"[defaults.request_defaults.xtc]\nthreshold = -0.5\n",
             at("xtc.threshold") + " must be between 0.0 and 1.0", at("xtc.threshold")},
            {"mirostat_mode = 0\n", P + ".mirostat_mode must be one of: disabled, 1, 2",
             at("mirostat_mode")},
            {"mirostat_mode = \"0\"\n", at("mirostat_mode") + " must be one of: disabled, 1, 2",
             at("mirostat_mode")},
            {"mirostat_mode = \"DISABLED\"\n", "", ""},
            {"mirostat_entropy = 0.0\n", at("mirostat_entropy") + " must be greater than 0.0",
             at("mirostat_entropy")},
            {"mirostat_learning_rate = -1.0\n",
             at("mirostat_learning_rate") + " must be greater than 0.0",
             at("mirostat_learning_rate")},
            {"samplers = [\"top_k\", \" \"]\n", at("samplers") + " must not be empty when set",
             at("samplers")},
            {"samplers = [\"top_k\",\"top_k\",\"top_k\",\"top_k\",\"top_k\",\"top_k\","
             "\"top_k\",\"top_k\",\"top_k\",\"top_k\",\"top_k\",\"top_k\",\"top_k\","
             "\"top_k\",\"top_k\",\"top_k\",\"top_k\"]\n",
             P + ".samplers supports at most 16 entries", at("samplers")},
            {"samplers = [\"TOP_K\", \"top-k\"]\n", at("samplers") + " must be one of: " + samplers,
             at("samplers")},
            {"sampler_sequence = \"e d s k y p m x t\"\n", "", ""},
            {"sampler_sequence = \"edK\"\n",
             P + ".sampler_sequence contains unsupported sampler code 'K'", at("sampler_sequence")},
            {"sampler_sequence = \"e\\u200b\"\n",
             P + ".sampler_sequence contains unsupported sampler code '\\u{200b}'",
             at("sampler_sequence")},
            {"[defaults.request_defaults.backend_sampling]\n",
             P + ".backend_sampling is documented-rejected and must not be set",
             at("backend_sampling")},
            {"reasoning_format = \"auto \"\n",
             at("reasoning_format")
                 + " must be one of: auto, none, deepseek, deepseek-legacy, hidden",
             at("reasoning_format")},
            {"reasoning_enabled = \"maybe\"\n",
             at("reasoning_enabled") + " must be one of: auto, off, on", at("reasoning_enabled")},
            {"reasoning_budget = \"huge\"\n",
             at("reasoning_budget") + " must be one of: auto, low, medium, high, unrestricted",
             at("reasoning_budget")},
            {"reasoning_enabled = true\nreasoning_budget = 1024\n", "", ""},
            {"chat_template_file = \"a\\tb\"\n",
             at("chat_template_file") + " must not contain control characters",
             at("chat_template_file")},
            {"chat_template_file = \"\\ta.jinja\\t\"\n", "", ""},
            {"chat_template = \"\"\nchat_template_file = \"\"\n",
             P + ".chat_template and " + P + ".chat_template_file cannot both be set", P},
            {"chat_template_kwargs = 1\n", P + ".chat_template_kwargs must be a table",
             at("chat_template_kwargs")},
            {"prefill_assistant = 1\n", P + ".prefill_assistant must be a string or table",
             at("prefill_assistant")},
            {"[defaults.request_defaults.grammar]\n[defaults.request_defaults.json_schema]\n",
             P + ".grammar must be a string", at("grammar")},
            {"json_schema = \"{}\"\n", P + ".json_schema must be a table", at("json_schema")},
            {"grammar = \"root ::= x\"\n[defaults.request_defaults.json_schema]\n",
             P + ".grammar and " + P + ".json_schema cannot both be set", P},
            {"logprobs = false\n", P + ".logprobs is documented-rejected and must not be set",
             at("logprobs")},
        });
    // The same rules under a model entry, at the entry's own path.
    check_rules(
        "[[models]]\nmodel = \"org/m:Q4\"\n[[models]]\nmodel = \"org/n:Q4\"\n"
        "[models.request_defaults]\n",
        {{"max_tokens = 0\n",
          "models[1].request_defaults.max_tokens must be between 1 and 10000000, got 0",
          "models[1].request_defaults.max_tokens"}});
}

TEST(SectionValidationTest, RequestDefaultsPenaltyWindowWarnings) {
    auto ds = validate::validate_config_diagnostics(
        structural("[defaults.request_defaults]\nrepeat_last_n = -1\n[[models]]\nmodel = "
                   "\"org/m:Q4\"\n[models.request_defaults.dry]\npenalty_last_n = -1\n"));
    ASSERT_EQ(ds.size(), 2u) << diagnostic::legacy_validation_error_text(ds);
    for (const auto& d : ds) {
        EXPECT_EQ(d.severity, ConfigDiagnosticSeverity::Warning);
        EXPECT_FALSE(d.is_error());
    }
    EXPECT_EQ(ds[0].path->render(), "defaults.request_defaults.repeat_last_n");
    EXPECT_EQ(ds[1].path->render(), "models[0].request_defaults.dry.penalty_last_n");
}

TEST(SectionValidationTest, Speculative) {
    const std::string P = "defaults.speculative";
    auto at = [&](std::string_view k) { return P + "." + std::string(k); };
    const std::string identifier =
        " must be a model identifier (e.g. \"Qwen/Qwen3-0.6B:Q4_K_M\"), not a bare file path; use "
        "the legacy `draft_model_path` key for local paths";
    check_rules(
        "[defaults.speculative]\n",
        {
            {"", "", ""},
            {"mode = \"Draft\"\n", "", ""},
            {"strategy = \"   \"\n", at("strategy") + " must not be empty when set",
             at("strategy")},
            {"mode = \" draft\"\n", at("mode") + " must be one of: auto, disabled, draft",
             at("mode")},
            {"draft_model = \"model.gguf\"\n", at("draft_model") + identifier, at("draft_model")},
            {"draft_model = \"a:b/c\"\n", at("draft_model") + identifier, at("draft_model")},
            {"draft_model = \"org/../model:Q4\"\n",
             at("draft_model") + " must not contain absolute or parent-directory path components",
             at("draft_model")},
            {"draft_model = \"org/m\\u0007:Q4\"\n",
             at("draft_model") + " must not contain control characters", at("draft_model")},
            {"draft_model_path = \"model.gguf\"\n", "", ""},
            {"draft_hf_repo = \"org/repo\"\n",
             at("draft_hf_file") + " must be set when " + at("draft_hf_repo") + " is set",
             at("draft_hf_file")},
            {"draft_hf_file = \"m.gguf\"\n",
             at("draft_hf_repo") + " must be set when " + at("draft_hf_file") + " is set",
             at("draft_hf_repo")},
            {"draft_hf_repo = \"org//repo\"\ndraft_hf_file = \"m.gguf\"\n",
             at("draft_hf_repo") + " must not contain absolute or parent-directory path components",
             at("draft_hf_repo")},
            {"draft_selection_policy = \"always\"\n",
             at("draft_selection_policy") + " must be one of: manual, auto",
             at("draft_selection_policy")},
            {"pairing_fault = \"ignore\"\n",
             at("pairing_fault")
                 + " must be one of: warn_disable, fail-open, fail-closed, fail_open, fail_closed",
             at("pairing_fault")},
            {"draft_min_tokens = 10000001\n",
             at("draft_min_tokens") + std::string(kRange) + "0 and 10000000, got 10000001",
             at("draft_min_tokens")},
            {"draft_max_tokens = 0\n",
             at("draft_max_tokens") + std::string(kRange) + "1 and 10000000, got 0",
             at("draft_max_tokens")},
            {"draft_min_tokens = 5\ndraft_max_tokens = 4\n",
             P + ".draft_min_tokens must be less than or equal to " + P + ".draft_max_tokens",
             at("draft_min_tokens")},
            {"draft_acceptance_threshold = 1.0000001\n",
             at("draft_acceptance_threshold") + " must be between 0.0 and 1.0",
             at("draft_acceptance_threshold")},
            {"draft_split_probability = nan\n",
             at("draft_split_probability") + " must be between 0.0 and 1.0",
             at("draft_split_probability")},
            {"draft_gpu_layers = -2\n", P + ".draft_gpu_layers must be at least -1",
             at("draft_gpu_layers")},
            {"draft_threads = 0\n", at("draft_threads") + " must be at least 1 when set",
             at("draft_threads")},
            {"draft_cache_type_k = \"q8\"\n",
             at("draft_cache_type_k")
                 + " must be one of: auto, f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1",
             at("draft_cache_type_k")},
            {"draft_cache_type_v = \"\"\n",
             at("draft_cache_type_v") + " must not be empty when set", at("draft_cache_type_v")},
            {"ngram_min = 0\n", at("ngram_min") + std::string(kRange) + "1 and 10000000, got 0",
             at("ngram_min")},
            {"ngram_max = 0\n", at("ngram_max") + std::string(kRange) + "1 and 10000000, got 0",
             at("ngram_max")},
            {"ngram_min = 5\nngram_max = 4\n",
             P + ".ngram_max must be greater than or equal to " + P + ".ngram_min",
             at("ngram_max")},
            {"spec_default = \"yes\"\n", at("spec_default") + " must be one of: auto",
             at("spec_default")},
            {"mode = \"draft\"\n",
             P + ".draft_selection_policy must be set when " + P
                 + ".mode = \"draft\" and no explicit draft model source is configured",
             at("draft_selection_policy")},
            {"mode = \"draft\"\ndraft_selection_policy = \"auto\"\n", "", ""},
            {"ngram_proposer = \"tree\"\n", at("ngram_proposer") + " must be one of: cache, suffix",
             at("ngram_proposer")},
            {"ngram_proposer = \"suffix\"\nngram_min = 2\n",
             P + ".ngram_min must be at least 3 for the suffix proposer", at("ngram_min")},
            {"ngram_proposer = \"Suffix\"\nngram_min = 2\n", "", ""},
            {"strategy = \"ngram-suffix\"\nngram_max = 65\n",
             P + ".ngram_max must not exceed 64 for the suffix proposer", at("ngram_max")},
            {"ngram_max_proposal_tokens = 0\n",
             at("ngram_max_proposal_tokens") + std::string(kRange) + "1 and 10000000, got 0",
             at("ngram_max_proposal_tokens")},
            {"extension_max_tokens = 0\n",
             at("extension_max_tokens") + std::string(kRange) + "1 and 10000000, got 0",
             at("extension_max_tokens")},
            {"native_mtp_reject_cooldown_tokens = 10000001\n",
             at("native_mtp_reject_cooldown_tokens") + std::string(kRange)
                 + "0 and 10000000, got 10000001",
             at("native_mtp_reject_cooldown_tokens")},
            {"native_mtp_suppress_cooldown_draft_limit = 10000001\n",
             at("native_mtp_suppress_cooldown_draft_limit") + std::string(kRange)
                 + "0 and 10000000, got 10000001",
             at("native_mtp_suppress_cooldown_draft_limit")},
            {"verify_window_min_tokens = 0\n",
             at("verify_window_min_tokens") + std::string(kRange) + "1 and 10000000, got 0",
             at("verify_window_min_tokens")},
            {"verify_window_max_tokens = 0\n",
             at("verify_window_max_tokens") + std::string(kRange) + "1 and 10000000, got 0",
             at("verify_window_max_tokens")},
            {"verify_window_min_tokens = 9\nverify_window_max_tokens = 8\n",
             P + ".verify_window_min_tokens must be less than or equal to " + P
                 + ".verify_window_max_tokens",
             at("verify_window_min_tokens")},
            {"verify_window_pipeline_depth = 65\n",
             at("verify_window_pipeline_depth") + std::string(kRange) + "1 and 64, got 65",
             at("verify_window_pipeline_depth")},
            {"verify_window_runahead_tokens = -1\n",
             at("verify_window_runahead_tokens") + " must fit in a 32-bit unsigned integer, got -1",
             at("verify_window_runahead_tokens")},
            {"verify_window_runahead_tokens = 4097\n",
             at("verify_window_runahead_tokens") + std::string(kRange) + "0 and 4096, got 4097",
             at("verify_window_runahead_tokens")},
            {"verify_window_runahead_tokens = \"auto \"\n",
             at("verify_window_runahead_tokens") + " must be an integer or \"auto\"",
             at("verify_window_runahead_tokens")},
            {"verify_window_runahead_tokens = \"AUTO\"\ngate = \"maybe\"\n", "", ""},
            {"ngram_fallback = \"retry\"\n", at("ngram_fallback") + " must be one of: draft, none",
             at("ngram_fallback")},
        });
}

TEST(SectionValidationTest, LegacyDraftModelPathWarning) {
    auto ds = validate::validate_config_diagnostics(structural(
        "[[models]]\nmodel = \"org/m:Q4\"\n[models.speculative]\ndraft_model_path = \"org/d:Q4\"\n"
        "[[models]]\nmodel = \"org/n:Q4\"\n[models.speculative]\ndraft_model_path = \"d.gguf\"\n"));
    // Only a model identifier under the legacy key is warned about; a local path belongs there.
    ASSERT_EQ(ds.size(), 1u) << diagnostic::legacy_validation_error_text(ds);
    EXPECT_EQ(ds[0].code, ConfigDiagnosticCode::AliasApplied);
    EXPECT_EQ(ds[0].severity, ConfigDiagnosticSeverity::Warning);
    EXPECT_EQ(ds[0].message, "draft_model_path is deprecated; rename to draft_model");
    EXPECT_EQ(ds[0].path->render(), "models[0].speculative.draft_model_path");
}

TEST(SectionValidationTest, StageServing) {
    const std::string P = "defaults.corvel";
    auto at = [&](std::string_view k) { return P + "." + std::string(k); };
    const std::string schedule =
        P + ".prefill_chunk_schedule must contain only comma-separated positive integers";
    check_rules(
        "[defaults.corvel]\n",
        {
            {"stage_model_path = \"a\\u0000b\"\n",
             at("stage_model_path") + " must not contain NUL bytes", at("stage_model_path")},
            {"stage_model_path = \"a\\tb\"\n",
             at("stage_model_path") + " must not contain control characters",
             at("stage_model_path")},
            {"source_policy = \"  \"\n", at("source_policy") + " must not be empty when set",
             at("source_policy")},
            {"source_policy = \" fallback\"\nopenai_frontend_mode = {}\n",
             at("source_policy") + " must be one of: fallback, local-required",
             at("source_policy")},
            {"openai_frontend_mode = {}\n",
             P + ".openai_frontend_mode is documented-rejected and must not be set",
             at("openai_frontend_mode")},
            {"lifecycle_startup_timeout_ms = 0\n",
             at("lifecycle_startup_timeout_ms") + " must be at least 1 when set",
             at("lifecycle_startup_timeout_ms")},
            {"lifecycle_health_interval_ms = 0\n",
             at("lifecycle_health_interval_ms") + " must be at least 1 when set",
             at("lifecycle_health_interval_ms")},
            {"prefill_chunking = \"ramp\"\n",
             at("prefill_chunking") + " must be one of: auto, fixed, schedule, adaptive-ramp",
             at("prefill_chunking")},
            {"activation_codec = \"fp4\"\n",
             at("activation_codec")
                 + " must be one of: lossless, f16, bf16, s8-row, fp8-e4m3-row, fp8-e4m3-block32, "
                   "fp8-e5m2-row, f32",
             at("activation_codec")},
            {"prefill_chunk_schedule = \" \"\n",
             at("prefill_chunk_schedule") + " must not be empty when set",
             at("prefill_chunk_schedule")},
            {"prefill_chunk_schedule = \"512,,1024\"\n", schedule, at("prefill_chunk_schedule")},
            {"prefill_chunk_schedule = \"512,0\"\n", schedule, at("prefill_chunk_schedule")},
            {"prefill_chunk_schedule = \"4294967296\"\n", schedule, at("prefill_chunk_schedule")},
            {"prefill_chunk_schedule = \"512, +1024\"\nsource_policy = \"LOCAL-REQUIRED\"\n"
             "prefill_chunk_size = 0\n",
             "", ""},
        });
}

TEST(SectionValidationTest, AdvancedServerOverrides) {
    const std::pair<std::string, std::string> keys[] = {
        {"host", "\"\""},     {"port", "0"},     {"reuse_port", "false"}, {"timeout", "1"},
        {"metrics", "false"}, {"slots", "true"}, {"props", "true"},       {"api_prefix", "\"/v\""},
    };
    std::vector<Rule> rules;
    for (const auto& [key, value] : keys)
        rules.push_back(
            {key + " = " + value + "\napi_prefix = \"/x\"\n",
             "models[0].advanced.server." + key + " is documented-rejected and must not be set",
             "models[0].advanced.server." + key});
    rules.back().body = "api_prefix = \"/v\"\n";
    rules.push_back({"alias = \"fast\"\n", "", ""});
    check_rules("[[models]]\nmodel = \"org/m:Q4\"\n[models.advanced.server]\n", rules);
    auto ds =
        validate::validate_config_diagnostics(structural("[defaults.advanced.server]\nport = 1\n"));
    ASSERT_FALSE(ds.empty());
    EXPECT_EQ(ds[0].code, ConfigDiagnosticCode::RejectedField);
    EXPECT_EQ(ds[0].path->render(), "defaults.advanced.server.port");
}

TEST(SectionValidationTest, Multimodal) {
    const std::string P = "defaults.multimodal";
    auto at = [&](std::string_view k) { return P + "." + std::string(k); };
    check_rules(
        "[defaults.multimodal]\n",
        {
            {"mmproj = \"a\\u0000b\"\n", at("mmproj") + " must not contain NUL bytes",
             at("mmproj")},
            {"mmproj = \"a\\tb\"\n", at("mmproj") + " must not contain control characters",
             at("mmproj")},
            {"mmproj_url = \"not a url\"\n",
             at("mmproj_url") + " must be a valid URL (http:// or https://)", at("mmproj_url")},
            {"mmproj_url = \"ftp://h/p\"\n",
             at("mmproj_url") + " must use http:// or https:// scheme", at("mmproj_url")},
            {"mmproj_offload = \" \"\n", at("mmproj_offload") + " must not be empty when set",
             at("mmproj_offload")},
            {"mmproj_offload = \"on\"\n", at("mmproj_offload") + " must be one of: auto",
             at("mmproj_offload")},
            {"image_min_tokens = 0\n",
             at("image_min_tokens") + std::string(kRange) + "1 and 10000000, got 0",
             at("image_min_tokens")},
            {"image_max_tokens = 10000001\n",
             at("image_max_tokens") + std::string(kRange) + "1 and 10000000, got 10000001",
             at("image_max_tokens")},
            {"image_min_tokens = 600\nimage_max_tokens = 500\n",
             P + ".image_min_tokens must be less than or equal to " + P + ".image_max_tokens",
             at("image_min_tokens")},
            {"image_marker = \"\"\n",
             P + ".image_marker is not supported because mtmd removed custom image markers; use "
                 + P + ".media_marker",
             at("image_marker")},
            {"media_marker = \"\"\n", P + ".media_marker must not be empty", at("media_marker")},
            {"batch_max_tokens = 2147483648\n",
             at("batch_max_tokens") + std::string(kRange) + "1 and 2147483647, got 2147483648",
             at("batch_max_tokens")},
            {"glm_dsa_policy = \"AUTO\"\n", P + ".glm_dsa_policy must be \"auto\" or \"v1\"",
             at("glm_dsa_policy")},
            {"generation_signal_window = 4097\n",
             at("generation_signal_window") + std::string(kRange) + "1 and 4096, got 4097",
             at("generation_signal_window")},
            {"embeddings = {}\n", P + ".embeddings is documented-rejected and must not be set",
             at("embeddings")},
            {"reranking = false\n", P + ".reranking is documented-rejected and must not be set",
             at("reranking")},
            {"pooling = \"mean\"\n", P + ".pooling is documented-rejected and must not be set",
             at("pooling")},
            {"vocoder = 1\n", P + ".vocoder is documented-rejected and must not be set",
             at("vocoder")},
            {"media_marker = \" \"\nmmproj_offload = \"Auto\"\nglm_dsa_policy = \"v1\"\n", "", ""},
        });
    // The pair check against the hardware section runs before the section check.
    check_rules(
        "[defaults.hardware]\nmmproj = \"/a.gguf\"\nmmproj_offload = \"auto\"\n"
        "[defaults.multimodal]\n",
        {
            {"mmproj = \"/b.gguf\"\n",
             "defaults.multimodal.mmproj must match defaults.hardware.mmproj when both "
             "are set",
             "defaults.multimodal.mmproj"},
            {"mmproj_offload = \"AUTO\"\n",
             "defaults.multimodal.mmproj_offload must match "
             "defaults.hardware.mmproj_offload when both are set",
             "defaults.multimodal.mmproj_offload"},
            {"mmproj = \"/a.gguf\"\nmmproj_offload = \"auto\"\n", "", ""},
        });
}

TEST(SectionValidationTest, Hardware) {
    const std::string S = "defaults.hardware";
    auto at = [&](std::string_view k) { return S + "." + std::string(k); };
    const std::string components = " must not contain absolute or parent-directory path components";
    check_rules(
        "[defaults.hardware]\n",
        {
            {"device = \" \"\n", at("device") + " must not be empty when set", at("device")},
            {"gpu_layers = -2\n", S + ".gpu_layers must be at least -1", at("gpu_layers")},
            {"gpu_layers = 2147483648\n", S + ".gpu_layers must be at most 2147483647",
             at("gpu_layers")},
            {"gpu_layers = \"all\"\n", at("gpu_layers") + " must be one of: auto",
             at("gpu_layers")},
            {"stage_layer_start = 3\n",
             S + ".stage_layer_end must be set when " + S + ".stage_layer_start is set",
             at("stage_layer_end")},
            {"stage_layer_start = 5\nstage_layer_end = 5\n",
             S + ".stage_layer_end must be greater than " + S + ".stage_layer_start",
             at("stage_layer_end")},
            {"stage_layer_end = 5\n",
             S + ".stage_layer_start must be set when " + S + ".stage_layer_end is set",
             at("stage_layer_start")},
            {"placement = \" pooled\"\n",
             at("placement") + " must be one of: auto, pooled, separated", at("placement")},
            {"tensor_split = []\n", S + ".tensor_split must contain at least one ratio",
             at("tensor_split")},
            {"tensor_split = [0.5, -0.5]\n",
             S + ".tensor_split must contain only non-negative ratios", at("tensor_split")},
            {"tensor_split = \" \"\n", at("tensor_split") + " must not be empty when set",
             at("tensor_split")},
            {"split_mode = \"column\"\n",
             at("split_mode") + " must be one of: auto, none, layer, row, tensor",
             at("split_mode")},
            {"cpu_moe = \"yes\"\n", at("cpu_moe") + " must be one of: auto", at("cpu_moe")},
            {"rpc_backend = false\n", S + ".rpc_backend is documented-rejected and must not be set",
             at("rpc_backend")},
            {"fit_context = \"no\"\n", at("fit_context") + " must be one of: auto",
             at("fit_context")},
            {"safety_margin_gb = -0.5\n",
             at("safety_margin_gb") + " must be greater than or equal to 0.0",
             at("safety_margin_gb")},
            {"hf_repo = \"org/repo\"\nhf_file = \" \"\n",
             at("hf_file") + " must be set when " + at("hf_repo") + " is set", at("hf_file")},
            {"hf_file = \"m.gguf\"\n",
             at("hf_repo") + " must be set when " + at("hf_file") + " is set", at("hf_repo")},
            {"hf_repo = \"org/repo/\"\nhf_file = \"m.gguf\"\n", at("hf_repo") + components,
             at("hf_repo")},
            {"hf_repo = \"org/repo\"\nhf_file = \"a\\\\m.gguf\"\n", at("hf_file") + components,
             at("hf_file")},
            {"model_path = \"a\\tb\"\n", at("model_path") + " must not contain control characters",
             at("model_path")},
            {"mmproj = \"a\\u0000\"\n", at("mmproj") + " must not contain NUL bytes", at("mmproj")},
            {"mmproj_offload = \"x\"\n", at("mmproj_offload") + " must be one of: auto",
             at("mmproj_offload")},
            {"mmap = \"x\"\n", at("mmap") + " must be one of: auto", at("mmap")},
            {"warmup = \"x\"\n", at("warmup") + " must be one of: auto", at("warmup")},
            {"lora_adapters = [\"a\", \"\"]\n", at("lora_adapters") + " must not be empty when set",
             at("lora_adapters")},
            {"control_vectors = [\" \"]\n", at("control_vectors") + " must not be empty when set",
             at("control_vectors")},
        });
}

TEST(SectionValidationTest, Throughput) {
    const std::string S = "models[0].throughput";
    auto at = [&](std::string_view k) { return S + "." + std::string(k); };
    check_rules(
        "[[models]]\nmodel = \"org/m:Q4\"\n[models.throughput]\n",
        {
            {"parallel = 0\n", S + ".parallel must be at least 1, got 0", at("parallel")},
            {"pipeline_decode_groups = 0\n",
             S + ".pipeline_decode_groups must be at least 1, got 0", at("pipeline_decode_groups")},
            {"continuous_batching = \"x\"\n", at("continuous_batching") + " must be one of: auto",
             at("continuous_batching")},
            {"threads_http = 4\n", S + ".threads_http is documented-rejected and must not be set",
             at("threads_http")},
            {"poll = \"spin\"\n", at("poll") + " must be one of: auto, busy, sleep", at("poll")},
            {"cpu_affinity = \"\"\n", at("cpu_affinity") + " must not be empty when set",
             at("cpu_affinity")},
            {"cpu_affinity = [\"0-3\", \" \"]\n",
             at("cpu_affinity") + " must not be empty when set", at("cpu_affinity")},
            {"slot_prompt_similarity = -0.1\n", S + ".slot_prompt_similarity must be non-negative",
             at("slot_prompt_similarity")},
            {"sleep_idle_seconds = 10\n",
             S + ".sleep_idle_seconds is documented-rejected and must not be set",
             at("sleep_idle_seconds")},
            {"tuning_profile = \"fast\"\n",
             at("tuning_profile") + " must be one of: throughput, balanced, saver",
             at("tuning_profile")},
        });
    // The legacy flat `parallel` of a row is checked as the throughput section's.
    check_rules("[[models]]\nmodel = \"org/m:Q4\"\n",
                {{"parallel = 0\n", S + ".parallel must be at least 1, got 0", at("parallel")}});
}

TEST(SectionValidationTest, GpuAssignment) {
    const std::string auto_msg = " must not be set when gpu.assignment = \"auto\"";
    const std::string pinned_msg =
        " must be set to a non-empty value when gpu.assignment = \"pinned\"";
    const Rule rules[] = {
        {"[gpu]\nparallel = 0\n", "gpu.parallel must be at least 1, got 0", "gpu.parallel"},
        {"[defaults.hardware]\ndevice = \"cuda:0\"\n", "defaults.hardware.device" + auto_msg,
         "defaults.hardware.device"},
        {"[[models]]\nmodel = \"org/m:Q4\"\ngpu_id = \"1\"\n",
         "models[0].hardware.device" + auto_msg, "models[0].hardware.device"},
        {"[gpu]\nassignment = \"pinned\"\n[defaults.hardware]\ndevice = \"auto\"\n",
         "defaults.hardware.device must not be \"auto\" when gpu.assignment = \"pinned\"",
         "defaults.hardware.device"},
        {"[gpu]\nassignment = \"pinned\"\n[defaults.hardware]\ndevice = "
         "\"cuda:0\"\n[[models]]\nmodel "
         "= \"org/m:Q4\"\n",
         "", ""},
        {"[gpu]\nassignment = \"pinned\"\n[defaults.hardware]\ngpu_layers = 1\n[[models]]\nmodel = "
         "\"org/m:Q4\"\n",
         "models[0].hardware.device" + pinned_msg, "models[0].hardware.device"},
    };
    check_rules("", std::vector<Rule>(std::begin(rules), std::end(rules)));
}

TEST(SectionValidationTest, ModelFitAndPrefixCache) {
    const std::string P = "defaults.model_fit";
    auto at = [&](std::string_view k) { return P + "." + std::string(k); };
    const std::string cache_types =
        " must be one of: auto, f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1";
    check_rules(
        "[defaults.model_fit]\n",
        {
            {"ctx_size = 1000000\ncache_type_k = \"Q8_0\"\nkv_offload = \"AUTO\"\n", "", ""},
            {"ctx_size = 1000001\n",
             at("ctx_size") + std::string(kRange) + "1 and 1000000, got 1000001", at("ctx_size")},
            {"ctx_size = 0\n", at("ctx_size") + std::string(kRange) + "1 and 1000000, got 0",
             at("ctx_size")},
            {"batch = 0\nubatch = 20000000\n",
             at("batch") + std::string(kRange) + "1 and 10000000, got 0", at("batch")},
            {"ubatch = 0\n", at("ubatch") + std::string(kRange) + "1 and 10000000, got 0",
             at("ubatch")},
            {"batch = 256\nubatch = 512\n",
             P + ".ubatch must be less than or equal to " + P + ".batch", at("ubatch")},
            {"cache_type_k = \"q8\"\n", at("cache_type_k") + cache_types, at("cache_type_k")},
            {"cache_type_k = \" q8_0\"\n", at("cache_type_k") + cache_types, at("cache_type_k")},
            {"cache_type_v = \" \"\n", at("cache_type_v") + " must not be empty when set",
             at("cache_type_v")},
            {"kv_offload = \"yes\"\n", at("kv_offload") + " must be one of: auto",
             at("kv_offload")},
            {"kv_unified = \"yes\"\n", at("kv_unified") + " must be one of: auto",
             at("kv_unified")},
            {"prompt_cache = \"yes\"\n", at("prompt_cache") + " must be one of: auto",
             at("prompt_cache")},
            {"context_shift = \"yes\"\n", at("context_shift") + " must be one of: auto",
             at("context_shift")},
            {"prompt_cache = false\ncache_idle_slots = 2\n",
             P + ".cache_idle_slots requires " + P + ".prompt_cache = true",
             at("cache_idle_slots")},
            {"prompt_cache = \"auto\"\ncache_idle_slots = 2\n", "", ""},
            {"[defaults.model_fit.prefix_cache]\nenabled = true\nmax_entries = 0\n",
             at("prefix_cache.max_entries") + std::string(kRange) + "1 and 10000000, got 0",
             at("prefix_cache.max_entries")},
            {"[defaults.model_fit.prefix_cache]\nenabled = true\nmin_tokens = 10000001\n",
             at("prefix_cache.min_tokens") + std::string(kRange) + "1 and 10000000, got 10000001",
             at("prefix_cache.min_tokens")},
            {"[defaults.model_fit.prefix_cache]\nenabled = true\nshared_stride_tokens = 0\n",
             at("prefix_cache.shared_stride_tokens") + std::string(kRange)
                 + "1 and 10000000, got 0",
             at("prefix_cache.shared_stride_tokens")},
            {"[defaults.model_fit.prefix_cache]\nenabled = true\nshared_record_limit = 0\n",
             at("prefix_cache.shared_record_limit") + std::string(kRange) + "1 and 10000000, got 0",
             at("prefix_cache.shared_record_limit")},
            {"[defaults.model_fit.prefix_cache]\nenabled = false\nmax_entries = 0\n", "", ""},
            {"ctx_size = 4096\nkeep_tokens = 8192\n",
             P + ".keep_tokens must be less than or equal to " + P + ".ctx_size",
             at("keep_tokens")},
            {"keep_tokens = 0\n", at("keep_tokens") + std::string(kRange) + "1 and 1000000, got 0",
             at("keep_tokens")},
            {"checkpoint_interval = 0\n",
             at("checkpoint_interval") + std::string(kRange) + "1 and 10000000, got 0",
             at("checkpoint_interval")},
            {"checkpoint_count = 0\n",
             at("checkpoint_count") + std::string(kRange) + "1 and 10000000, got 0",
             at("checkpoint_count")},
            {"lookup_cache_static = \"a\\u0085b\"\n",
             at("lookup_cache_static") + " must not contain control characters",
             at("lookup_cache_static")},
            {"lookup_cache_dynamic = \"a\\u0000b\"\n",
             at("lookup_cache_dynamic") + " must not contain NUL bytes",
             at("lookup_cache_dynamic")},
        });
}

TEST(SectionValidationTest, Topology) {
    const std::string digest =
        "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"";
    const std::string stage0 =
        "[[models.topology.stages]]\nlayer_start = 0\nlayer_end = 10\nnode = { endpoint_id = "
        "\"e1\" }\n";
    const std::string stage1 =
        "[[models.topology.stages]]\nlayer_start = 10\nlayer_end = 20\nnode = { hostname = "
        "\"h2\" }\n";
    struct Case {
        std::string doc;
        std::vector<std::pair<std::string, std::string>> findings;  // path, message
    };
    const std::string T = "models[0].topology";
    const Case cases[] = {
        {"[[models]]\nmodel = \"org/m:Q4\"\n", {}},
        {"[[models]]\nmodel = \"org/m@abc123:Q4\"\n[models.topology]\nmode = \"locked\"\n"
         "manifest_sha256 = "
             + digest + "\n" + stage0 + stage1,
         {}},
        {"[[models]]\nmodel = \"org/m\"\n[models.topology]\nmode = \"locked\"\n",
         {{T + ".manifest_sha256", T + ".manifest_sha256 is required when topology is configured"},
          {T + ".stages", T + ".stages is required when topology is configured"},
          {"models[0].model",
           "models[0].model requires an explicit immutable revision when topology is "
           "configured"}}},
        {"[[models]]\nmodel = \"org/m@abc123:Q4\"\n[models.topology]\nmanifest_sha256 = "
         "\"ABC\"\nstages = []\n",
         {{T + ".mode", T + ".mode is required when topology is configured"},
          {T + ".manifest_sha256",
           T + ".manifest_sha256 must be 64 lowercase hexadecimal characters"},
          {T + ".stages", T + ".stages requires at least two stages"}}},
        {"[[models]]\nmodel = \"org/m@MAIN:Q4\"\n[models.topology]\nmode = \"locked\"\n"
         "manifest_sha256 = "
             + digest + "\n"
             + "[[models.topology.stages]]\nlayer_start = 1\nlayer_end = 1\nnode = { endpoint_id = "
               "\"e\", hostname = \"h\" }\n"
             + "[[models.topology.stages]]\nlayer_start = 2\nlayer_end = 3\nnode = { hostname = "
               "\" \" }\n",
         {{T + ".stages[0].node",
           T + ".stages[0].node requires exactly one of endpoint_id or hostname"},
          {T + ".stages[0].layer_start",
           T + ".stages[0].layer_start must equal contiguous boundary 0"},
          {T + ".stages[0].layer_end", T + ".stages[0].layer_end must be greater than layer_start"},
          {T + ".stages[1].node",
           T + ".stages[1].node requires exactly one of endpoint_id or hostname"},
          {T + ".stages[1].layer_start",
           T + ".stages[1].layer_start must equal contiguous boundary 1"},
          {"models[0].model",
           "models[0].model requires an explicit immutable revision when topology is "
           "configured"}}},
        // A defaults topology inherited by two entries is reported once, at the defaults' path.
        {"[defaults.topology]\nmode = \"locked\"\n[[models]]\nmodel = \"org/a@v1:Q4\"\n[[models]]\n"
         "model = \"org/b@v1:Q4\"\n",
         {{"defaults.topology.manifest_sha256",
           "defaults.topology.manifest_sha256 is required when topology is configured"},
          {"defaults.topology.stages",
           "defaults.topology.stages is required when topology is configured"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto ds = validate::validate_config_diagnostics(structural(c.doc));
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& d : ds)
            got.emplace_back(d.path ? d.path->render() : "", d.message);
        EXPECT_EQ(got, c.findings);
    }
}

TEST(SectionValidationTest, ModelEntries) {
    check_rules(
        "[[models]]\nmodel = \"org/m:Q4\"\n",
        {
            {"provider = \"audio\"\n[models.source]\nlocal_dir = \"/m\"\nrevision = \"v1\"\n",
             "local_dir cannot be combined with remote source overrides", "models[0]"},
            {"provider = \" \"\n", "models[0].provider must not be empty when set",
             "models[0].provider"},
            {"provider = \"p\"\nvariant = \"\"\n", "models[0].variant must not be empty when set",
             "models[0].variant"},
            {"provider = \"p\"\n[models.hardware]\nmmap = \"x\"\n",
             "provider models use their own options and request_defaults, not built-in "
             "runtime controls",
             "models[0]"},
            {"[models.options]\nbeam = 1\n", "provider model options require provider",
             "models[0]"},
            {"mmproj = \" \"\n", "models[0].multimodal.mmproj must not be empty when set",
             "models[0].multimodal.mmproj"},
            {"provider = \"p\"\n[models.request_defaults]\nanything = 1\n", "", ""},
        });
    // Entries differing only in a profile setting are two profiles of one model.
    auto ds = validate::validate_config_diagnostics(
        structural("[[models]]\nmodel = \"org/m:Q4\"\n[[models]]\nmodel = \"org/m:Q4\"\n"
                   "[models.model_fit]\nctx_size = 4096\n"));
    ASSERT_EQ(ds.size(), 1u) << diagnostic::legacy_validation_error_text(ds);
    EXPECT_EQ(
        ds[0].message,
        "duplicate public served identity: models[0] and models[1] both publish \"org/m:Q4\"");
}

TEST(SectionValidationTest, PluginEntries) {
    const std::string binding =
        "[[plugin.operation_bindings]]\nname = \"store\"\nprovider = \"blobs\"\nprofile = "
        "\"default\"\nsetup_operation = \"open\"\nsetup_input_json = \"{}\"\noperations = "
        "[\"put\"]\n";
    check_rules(
        "[[plugin]]\nname = \"ok\"\n[[plugin]]\nname = \"scribe\"\n",
        {
            {"url = \" https://h:1/v1 \"\n", "", ""},
            {"url = \"relative/path\"\n",
             "plugin[1].url must be an absolute http:// or https:// URL", "plugin[1].url"},
            {"url = \"tcp://h:1\"\n",
             "plugin[1].url must be an absolute http:// or https:// URL; tcp:// plugin control is "
             "unsupported because it has no authenticated capability handshake",
             "plugin[1].url"},
            {"[plugin.startup]\nconnect_timeout_secs = 0\ninit_timeout_secs = 0\n",
             "plugin[1].startup.connect_timeout_secs must be at least 1 when set",
             "plugin[1].startup.connect_timeout_secs"},
            {"[plugin.startup]\ninit_timeout_secs = 0\n",
             "plugin[1].startup.init_timeout_secs must be at least 1 when set",
             "plugin[1].startup.init_timeout_secs"},
            {binding + binding, "binding names must be unique", "plugin[1].operation_bindings"},
            {"[[plugin.operation_bindings]]\nname = \"self\"\nprovider = \"scribe\"\nprofile = "
             "\"default\"\nsetup_operation = \"open\"\nsetup_input_json = \"{}\"\noperations = "
             "[\"put\"]\n",
             "self bindings are not permitted", "plugin[1].operation_bindings"},
            {"models = [\"a\", \" \"]\n", "plugin[1].models[1] must be a non-empty model id",
             "plugin[1].models[1]"},
            {"[plugin.openai_exchange_grant]\n",
             "plugin[1].openai_exchange_grant: lifecycle grants require endpoints and phases",
             "plugin[1].openai_exchange_grant"},
        });
}

TEST(SectionValidationTest, LoggingAndRuntime) {
    check_rules(
        "", {
                {"[logging]\nreplay_capacity = 0\n",
                 "logging.replay_capacity must be between 1 and 10000, got 0",
                 "logging.replay_capacity"},
                {"[logging.webhook]\nenabled = true\n",
                 "logging.webhook.url is required when logging.webhook.enabled is true",
                 "logging.webhook.url"},
                {"[logging.audit]\nenabled = true\n",
                 "logging.audit.log_path must be set when logging.audit.enabled is true",
                 "logging.audit.log_path"},
                {"[runtime]\ndrain_timeout_secs = 400\n",
                 "runtime.drain_timeout_secs must not exceed runtime.drain_timeout_max_secs",
                 "runtime.drain_timeout_secs"},
                {"[runtime.native_runtime]\nselection = \"tpu\"\n",
                 "runtime.native_runtime.selection must be one of recommended, cpu, metal, cuda "
                 "or cudaNN, rocm, vulkan, exact:<id>, or tarnet-<id>",
                 "runtime.native_runtime.selection"},
                {"[runtime.kv_cache.disk]\nmode = \"fixed\"\n",
                 "runtime.kv_cache.disk.budget_mib is required when mode = \"fixed\"",
                 "runtime.kv_cache.disk.budget_mib"},
            });
}

}  // namespace
