// A serving backend of one fixture model on the stand-in runtime, and greedy generations on
// it through the local decode loop.
#pragma once

#include <corvel_serving/frontend/local_generation/token_generation.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_runtime/model.hpp>
#include <support/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace local_test {

namespace frontend = corvel_serving::frontend;
namespace svc = frontend::services;
namespace lg = frontend::local_generation;
namespace spec = frontend::speculative;
namespace json = support::json;

inline const json::Value& fixtures() {
    static const json::Value info = [] {
        std::ifstream in(std::string(CORVEL_TEST_FIXTURES) + "/fixtures.json");
        std::stringstream ss;
        ss << in.rdbuf();
        return *json::parse(ss.str());
    }();
    return info;
}

inline std::string fixture(std::string_view format) {
    return std::string(fixtures()["formats"][format].as_string());
}

inline corvel_runtime::config::RuntimeConfig runtime_config(
    uint32_t ctx = 512, std::optional<uint32_t> batch = std::nullopt) {
    corvel_runtime::config::RuntimeConfig c;
    c.n_batch = batch;
    c.layer_start = 0;
    c.layer_end = 4;
    c.ctx_size = ctx;
    c.lane_count = 2;
    return c;
}

struct Backend {
    svc::StageOpenAiBackend backend;

    explicit Backend(const std::string& path, uint32_t ctx = 512,
                     std::optional<uint32_t> batch = std::nullopt) {
        auto loaded = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE);
        EXPECT_TRUE(loaded.has_value());
        auto model = corvel_runtime::native::StageModel::open_path_with_optional_event_queue(
            path, runtime_config(ctx, batch));
        EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().display());
        backend.runtime = std::make_shared<svc::SharedRuntime>(
            svc::RuntimeState(std::move(*model), svc::RuntimeState::Options{}));
        backend.scheduler = svc::IterationScheduler::start(backend.runtime);
        backend.served_model_id = backend.model_name = "tiny";
        backend.context_size = ctx;
        backend.telemetry = svc::Telemetry::create(svc::TelemetryLevel::Summaries);
    }
    uint32_t vocab() const {
        return *svc::lock_runtime(*backend.runtime)->model().vocabulary_size();
    }
    std::vector<int32_t> tokenize(std::string_view text) const {
        return *svc::lock_runtime(*backend.runtime)->reader().tokenize(text, false);
    }
    bool is_eog(int32_t t) const {
        return *svc::lock_runtime(*backend.runtime)->reader().token_is_eog(t);
    }
};

struct Generated {
    std::vector<int32_t> tokens;
    svc::DecodeOutcome outcome;
};

// Greedy generation of up to `max_tokens` tokens, stopping at an end-of-generation token.
inline std::expected<Generated, frontend::local_generation::InferenceError> generate(
    const Backend& b, const lg::LocalGenerationEngine& engine, std::vector<int32_t> prompt,
    uint32_t max_tokens, spec::SpeculativeDecodeConfig settings, bool native_mtp = false) {
    static uint64_t next_id = 1;
    lg::LocalGeneration g;
    g.prompt_tokens = std::move(prompt);
    g.speculative = std::move(settings);
    g.ids = svc::InferenceGenerationIds::new_with_trust({}, std::nullopt, false, std::nullopt);
    g.ids.session_id = "test-" + std::to_string(next_id++);
    g.max_tokens = max_tokens;
    g.native_mtp = native_mtp;
    Generated out;
    auto outcome = lg::generate_local_tokens(
        b.backend, engine, std::move(g),
        [&](int32_t t) -> std::expected<frontend::linear_proposal::TokenControl,
                                        frontend::local_generation::InferenceError> {
            out.tokens.push_back(t);
            return b.is_eog(t) ? frontend::linear_proposal::TokenControl::Stop
                               : frontend::linear_proposal::TokenControl::Continue;
        });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    out.outcome = std::move(*outcome);
    return out;
}

}  // namespace local_test
