// Greedy decode throughput of the local decode loop on the fixture models, plain and with
// n-gram and draft-model speculation, on prompts whose continuation repeats: the cycle model
// (its continuation repeats exactly) and the tiny model on a repetitive prompt (its greedy
// continuation falls into a loop). tokens_per_second counts generated tokens over the whole
// generation (prefill included); accept_rate is accepted / proposed draft tokens.
#include <corvel_serving/frontend/local_generation/token_generation.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_runtime/model.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace frontend = corvel_serving::frontend;
namespace svc = frontend::services;
namespace lg = frontend::local_generation;
namespace spec = frontend::speculative;

constexpr uint32_t kTokens = 128;

corvel_runtime::config::RuntimeConfig config() {
    corvel_runtime::config::RuntimeConfig c;
    c.layer_end = 4;
    c.ctx_size = 1024;
    c.lane_count = 2;
    return c;
}

std::string fixture(const char* name) {
    return std::string(CORVEL_BENCH_FIXTURES) + "/" + name;
}

svc::StageOpenAiBackend make_backend(const std::string& path) {
    static bool loaded = [] {
        auto r = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_BENCH_BUNDLE);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            std::abort();
        }
        return true;
    }();
    (void)loaded;
    auto m =
        corvel_runtime::native::StageModel::open_path_with_optional_event_queue(path, config());
    if (!m) std::abort();
    svc::StageOpenAiBackend b;
    b.runtime = std::make_shared<svc::SharedRuntime>(
        svc::RuntimeState(std::move(*m), svc::RuntimeState::Options{}));
    b.scheduler = svc::IterationScheduler::start(b.runtime);
    b.telemetry = svc::Telemetry::create(svc::TelemetryLevel::Off);
    return b;
}

enum Mode { kPlain = 0, kNgram = 1, kDraft = 2 };

// args: model (0 cycle, 1 tiny), mode.
void BM_GreedyDecode(benchmark::State& state) {
    const bool cycle = state.range(0) == 0;
    const auto mode = static_cast<Mode>(state.range(1));
    const std::string target = fixture(cycle ? "cycle.gguf" : "tiny-f32.gguf");
    auto backend = make_backend(target);
    const auto prompt = *svc::lock_runtime(*backend.runtime)
                             ->reader()
                             .tokenize(cycle ? " Hello from" : "1234 5678 answer", false);
    lg::LocalGenerationOptions options;
    if (mode == kNgram) {
        options.speculative.effective_strategy = "ngram-suffix";
        options.speculative.ngram_proposer =
            spec::NgramProposerSettings{spec::NgramProposerKind::Suffix, 3, 16, 8};
    } else if (mode == kDraft) {
        options.speculative.effective_strategy = "draft";
        options.speculative.verify_window.max_tokens = 8;
        // The cycle model's draft has one block of its four; the tiny model's draft is its
        // own 8-bit quantisation (as costly as the target).
        auto runner = frontend::generation::draft_runner::DraftRunner::open(
            fixture(cycle ? "cycle-draft.gguf" : "tiny-q8_0.gguf"), config(),
            *svc::lock_runtime(*backend.runtime)->model().vocabulary_size());
        if (!runner) std::abort();
        options.draft_runner = *runner;
    }
    auto engine = lg::LocalGenerationEngine::create(options);
    if (!engine) std::abort();
    uint64_t generated = 0, proposed = 0, accepted = 0, n = 0;
    for (auto _ : state) {
        lg::LocalGeneration g;
        g.prompt_tokens = prompt;
        g.speculative = options.speculative;
        g.ids.session_id = "bench-" + std::to_string(n++);
        g.max_tokens = kTokens;
        auto out = lg::generate_local_tokens(
            backend, **engine, std::move(g),
            [&](int32_t)
                -> std::expected<frontend::linear_proposal::TokenControl, lg::InferenceError> {
                ++generated;
                return frontend::linear_proposal::TokenControl::Continue;
            });
        if (!out) std::abort();
        if (out->speculation) {
            proposed += out->speculation->proposed_tokens;
            accepted += out->speculation->accepted_tokens;
        }
    }
    state.counters["tokens_per_second"] =
        benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
    state.counters["accept_rate"] =
        proposed == 0 ? 0.0 : static_cast<double>(accepted) / static_cast<double>(proposed);
}

BENCHMARK(BM_GreedyDecode)
    ->ArgNames({"tiny", "mode"})
    ->ArgsProduct({{0, 1}, {kPlain, kNgram, kDraft}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
