// The stand-in runtime called from several threads at once: one model shared by threads that
// run batches while the same file is opened and freed, with the log callback and the process
// event reporter changing underneath, and the threaded matrix product called concurrently.
// Under ./dev tsan these are race checks; everywhere they check that results do not depend on
// the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "model.hpp"
#include "test_support.hpp"

namespace {

using namespace corvel_ffi_test;

// Two callbacks, each installed with its own user data: a line that reaches one of them with
// the other's user data counts as a mismatch.
int g_tag_a = 0, g_tag_b = 0;
std::atomic<int> g_log_lines{0}, g_mismatched{0};
void line_a(int32_t, const char*, void* user) {
    g_log_lines.fetch_add(1, std::memory_order_relaxed);
    if (user != &g_tag_a) g_mismatched.fetch_add(1);
}
void line_b(int32_t, const char*, void* user) {
    g_log_lines.fetch_add(1, std::memory_order_relaxed);
    if (user != &g_tag_b) g_mismatched.fetch_add(1);
}
std::atomic<int> g_events{0};
void count_event(const corvel_native_event*, void*) {
    g_events.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::vector<int32_t>> run_batches(corvel_model* m,
                                              const std::vector<std::vector<int32_t>>& prompts,
                                              int steps, std::atomic<int>& failures) {
    std::vector<SessionPtr> sessions;
    for (size_t k = 0; k < prompts.size(); ++k)
        sessions.push_back(new_session(m));
    auto toks = prompts;
    std::vector<std::vector<int32_t>> outs(prompts.size());
    for (int step = 0; step < steps; ++step) {
        const auto run = run_batch(sampled_requests(sessions, toks), prompts.size());
        if (run.status != CORVEL_OK || run.samples.size() != prompts.size()) {
            ++failures;
            return outs;
        }
        for (const auto& [idx, token] : run.samples) {
            outs[idx].push_back(token);
            toks[idx] = {token};
        }
    }
    return outs;
}

TEST(Concurrency, SharedModelRunsBatchesFromSeveralThreadsBesideOpensAndCallbackChanges) {
    load_standin();
    const std::string path = fixtures()["formats"]["q8_0"];
    auto m = open_model(path);
    const std::vector<std::vector<int32_t>> prompts = {tokenize(m.get(), "The quick brown fox"),
                                                       tokenize(m.get(), "one two three")};
    std::atomic<int> failures{0};
    const auto reference = run_batches(m.get(), prompts, 4, failures);
    std::vector<std::vector<std::vector<int32_t>>> outs(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < outs.size(); ++t)
        threads.emplace_back([&, t] { outs[t] = run_batches(m.get(), prompts, 4, failures); });
    threads.emplace_back([&] {
        for (int k = 0; k < 4; ++k) {
            corvel_model* other = nullptr;
            const auto c = config();
            corvel_error* e = nullptr;
            if (!corvel_ffi::check(dyn::corvel_model_open(path.c_str(), &c, &other, &e), e))
                ++failures;
            dyn::corvel_model_free(other, nullptr);
        }
    });
    threads.emplace_back([&] {
        corvel_runtime_event_reporter_v1 reporter{1, sizeof reporter, &count_event, nullptr};
        for (int k = 0; k < 50; ++k) {
            if (k % 3 == 2) {
                dyn::llama_log_set(nullptr, nullptr);
            } else {
                dyn::llama_log_set(k % 3 ? &line_b : &line_a, k % 3 ? &g_tag_b : &g_tag_a);
            }
            if (k % 2) {
                (void)dyn::corvel_set_runtime_event_reporter(&reporter);
            } else {
                (void)dyn::corvel_clear_runtime_event_reporter();
            }
            std::this_thread::yield();
        }
        dyn::llama_log_set(nullptr, nullptr);
        (void)dyn::corvel_clear_runtime_event_reporter();
    });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_mismatched.load(), 0) << "a log line reached a callback with another's data";
    for (const auto& o : outs)
        EXPECT_EQ(o, reference);
}

TEST(Concurrency, ThreadedMatrixProductsCalledAtOnceMatchTheOneTokenProducts) {
    // Large enough that each call splits its rows over worker threads.
    constexpr size_t kRows = 512, kCols = 2048, kTokens = 8;
    std::vector<float> weights(kRows * kCols);
    for (size_t i = 0; i < weights.size(); ++i)
        weights[i] = static_cast<float>((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    corvel_standin::Weight w;
    w.type = CORVEL_TYPE_F32;
    w.cols = kCols;
    w.rows = kRows;
    w.row_bytes = kCols * 4;
    w.data = reinterpret_cast<const uint8_t*>(weights.data());
    std::vector<float> in(kTokens * kCols);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>((i * 40503u) % 997) / 500.0f - 1.0f;
    // One token at a time stays on the calling thread.
    std::vector<float> expected(kTokens * kRows);
    for (size_t t = 0; t < kTokens; ++t)
        corvel_standin::matmul(w, in.data() + t * kCols, 1, expected.data() + t * kRows);
    std::vector<std::vector<float>> outs(4, std::vector<float>(kTokens * kRows));
    std::vector<std::thread> threads;
    for (auto& out : outs)
        threads.emplace_back([&] { corvel_standin::matmul(w, in.data(), kTokens, out.data()); });
    for (auto& th : threads)
        th.join();
    for (const auto& out : outs)
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), expected.size() * 4), 0);
}

}  // namespace
