// Decode throughput of the fixture model with 1, 8 and 32 concurrent greedy generations: driven
// through the iteration scheduler (one thread per generation, the worker batching their steps)
// and driven directly as the same batch on the runtime state's batched iteration. Each run
// prefills a 16-token prompt per generation, generates kTokens tokens and gives the sessions
// back; tokens_per_second counts generated tokens.
#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_runtime/model.hpp>

#include <benchmark/benchmark.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace services = corvel_scheduler::services;
namespace its = corvel_serving::frontend::iteration_scheduler;

constexpr uint32_t kTokens = 64;

services::RuntimeHandle make_runtime(uint32_t lanes) {
    static bool loaded = [] {
        auto r = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_BENCH_BUNDLE);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            std::abort();
        }
        return true;
    }();
    (void)loaded;
    corvel_runtime::config::RuntimeConfig c;
    c.layer_end = 4;
    c.ctx_size = 4096;
    c.lane_count = lanes;
    auto m = corvel_runtime::native::StageModel::open_path_with_optional_event_queue(
        std::string(CORVEL_BENCH_FIXTURES) + "/tiny-f32.gguf", c);
    if (!m) std::abort();
    services::RuntimeState::Options o;
    o.lane_count = lanes;
    o.ctx_size = 4096;
    auto rt = std::make_shared<services::SharedRuntime>(services::RuntimeState(std::move(*m), o));
    // Sessions are opened before timing starts, as a serving backend does when it starts.
    auto guard = services::lock_runtime(*rt);
    if (!guard->prewarm_idle_sessions(lanes)) std::abort();
    guard.unlock();
    return rt;
}

std::vector<int32_t> prompt_of(size_t i) {
    std::vector<int32_t> p;
    for (int k = 0; k < 16; ++k)
        p.push_back(32 + static_cast<int32_t>((k * 7 + i * 13) % 200));
    return p;
}

void BM_DirectBatch(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto rt = make_runtime(static_cast<uint32_t>(n));
    std::vector<std::string> ids;
    std::vector<std::vector<int32_t>> prompts;
    for (size_t i = 0; i < n; ++i) {
        ids.push_back("direct-" + std::to_string(i));
        prompts.push_back(prompt_of(i));
    }
    std::vector<std::vector<int32_t>> next(n);
    for (auto _ : state) {
        auto guard = services::lock_runtime(*rt);
        std::vector<services::RuntimeIterationBatchRequest> reqs(n);
        for (size_t i = 0; i < n; ++i)
            reqs[i] = {ids[i], prompts[i], {}, nullptr, nullptr, true, false};
        for (uint32_t step = 0; step < kTokens; ++step) {
            auto out = guard->iteration_batch_with_readouts(reqs, nullptr);
            if (!out) std::abort();
            for (const auto& s : out->first.samples)
                next[s.request_index] = {s.token};
            for (size_t i = 0; i < n; ++i)
                reqs[i] = {ids[i], next[i], {}, nullptr, nullptr, true, true};
        }
        for (const auto& id : ids)
            (void)guard->drop_session_timed(id);
    }
    state.counters["tokens_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * n * kTokens), benchmark::Counter::kIsRate);
}

void BM_Scheduler(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto rt = make_runtime(static_cast<uint32_t>(n));
    services::StageConfig stage;
    stage.layer_end = 4;
    auto telemetry = services::Telemetry::create(std::getenv("SCHED_BENCH_DEBUG")
                                                     ? services::TelemetryLevel::Debug
                                                     : services::TelemetryLevel::Off);
    auto sched = its::IterationScheduler::create(rt, stage, n, true, std::nullopt, telemetry);
    if (!sched) std::abort();
    std::vector<std::vector<int32_t>> prompts;
    for (size_t i = 0; i < n; ++i)
        prompts.push_back(prompt_of(i));
    // Persistent generation threads: each run releases them together and waits for all.
    std::barrier sync(static_cast<std::ptrdiff_t>(n + 1));
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i, handle = *sched] {
            const std::string id = "gen-" + std::to_string(i);
            const std::function<its::Result<services::TokenControl>(int32_t)> cb =
                [](int32_t) -> its::Result<services::TokenControl> {
                return services::TokenControl::Continue;
            };
            for (;;) {
                sync.arrive_and_wait();
                if (done.load()) return;
                auto r =
                    handle.generate(id, prompts[i], nullptr, std::nullopt, nullptr, kTokens, cb);
                if (!r) failed = true;
                sync.arrive_and_wait();
            }
        });
    }
    std::shared_ptr<services::StageComputeMeter> meter;
    {
        auto guard = services::lock_runtime(*rt);
        meter = guard->compute_meter();
    }
    const auto before = meter->snapshot();
    for (auto _ : state) {
        sync.arrive_and_wait();  // start
        sync.arrive_and_wait();  // all finished
    }
    const auto after = meter->snapshot();
    done = true;
    sync.arrive_and_wait();
    for (auto& t : threads)
        t.join();
    if (failed) state.SkipWithError("a generation failed");
    // Time the worker held the runtime lock for native calls, per run.
    state.counters["native_ms_per_run"] =
        static_cast<double>(after.busy_ns - before.busy_ns) / 1e6
        / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    if (telemetry.debug()) {
        double step = 0, exec = 0, count = 0;
        for (const auto& e : telemetry.drain()) {
            if (e.name != "stage.scheduler_iteration") continue;
            step += e.attributes.at("corvel.scheduler.step_ms").as_double();
            exec += e.attributes.at("corvel.scheduler.execution_ms").as_double();
            ++count;
        }
        state.counters["turn_step_ms"] = step / std::max(count, 1.0);
        state.counters["turn_exec_ms"] = exec / std::max(count, 1.0);
    }
    state.counters["native_calls_per_run"] =
        static_cast<double>(after.compute_runs - before.compute_runs)
        / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["tokens_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * n * kTokens), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DirectBatch)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scheduler)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
