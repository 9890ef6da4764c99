// Several threads at once on the serving runtime's shared state: one model serving sessions
// and batches while the same file is opened and closed again, and native log routing and the
// process event reporter changed while lines and events arrive. Run under ./dev tsan these
// are race checks; everywhere they also check that results do not depend on the interleaving.
#include "runtime_test_support.hpp"

#include <corvel_runtime/iteration.hpp>
#include <corvel_runtime/logging.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/runtime_events.hpp>

#include <atomic>
#include <thread>

namespace {

using namespace corvel_runtime;
using native::StageModel;
namespace dyn = corvel_ffi::dynamic;
using corvel_runtime_test::format_path;
using corvel_runtime_test::generate;

config::RuntimeConfig cfg() {
    config::RuntimeConfig c;
    c.layer_start = 0;
    c.layer_end = 4;
    c.ctx_size = 128;
    c.lane_count = 4;
    return c;
}

TEST(Concurrency, OneModelServesBatchesFromSeveralThreadsWhileItsFileIsOpenedAgain) {
    corvel_runtime_test::load_standin();
    const auto path = format_path("q8_0");
    auto m = StageModel::open_path_with_optional_event_queue(path, cfg()).value();
    const std::vector<std::string> prompts = {"The quick brown fox", "one two three"};
    std::vector<std::vector<int32_t>> prompt_tokens, reference;
    for (const auto& p : prompts) {
        prompt_tokens.push_back(m.tokenize(p, false).value());
        reference.push_back(generate(m, prompt_tokens.back(), 4));
    }
    constexpr int kBatchThreads = 4;
    std::vector<std::vector<std::vector<int32_t>>> outs(kBatchThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kBatchThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<session::StageSession> sessions;
            for (size_t k = 0; k < prompts.size(); ++k)
                sessions.push_back(m.create_session().value());
            auto toks = prompt_tokens;
            outs[static_cast<size_t>(t)].resize(prompts.size());
            for (int step = 0; step < 4; ++step) {
                const auto reqs = corvel_runtime_test::sampled_requests(sessions, toks, step > 0);
                auto out = session::iteration_batch_sampled(reqs);
                if (!out) {
                    ++failures;
                    return;
                }
                for (const auto& s : out->samples) {
                    outs[static_cast<size_t>(t)][s.request_index].push_back(s.token);
                    toks[s.request_index] = {s.token};
                }
            }
        });
    }
    // Opens and closes of the same file run beside the batches, some with their own event
    // queue.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 3; ++k) {
                auto queue = t == 0 ? native::ModelOpenEventQueue::create(100 + k) : nullptr;
                auto other = StageModel::open_path_with_optional_event_queue(path, cfg(), queue);
                if (!other || other->tokenize("one two three", false).value() != prompt_tokens[1])
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& o : outs)
        EXPECT_EQ(o, reference);
}

TEST(Concurrency, LogRoutingAndTheEventReporterChangeWhileLinesAndEventsArrive) {
    corvel_runtime_test::load_standin();
    support::testing::TempDir dir;
    const auto path = format_path("f32");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Runtime lines (model opens) and lines of our own reach the routing callback from
    // several threads.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                if (!StageModel::open_path_with_optional_event_queue(path, cfg())) ++failures;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; !stop.load() || k < 200; ++k) {
                logging::write_native_log(k % 5 == 0 ? 4 : 2,
                                          "llama_context:  CPU compute buffer size =  12.00 MiB\n",
                                          nullptr);
                logging::write_native_log_note_with_mask("note " + std::to_string(t),
                                                         logging::kMaskModel);
                if (k > 5000) break;
            }
        });
    }
    // Consumers come and go, forwarding is switched, the file moves, and the process
    // reporter is installed and cleared.
    threads.emplace_back([&] {
        for (int k = 0; k < 200; ++k) {
            auto rx = logging::register_filtered_native_logs();
            logging::set_filtered_native_logs_enabled(k % 2 == 0);
            while (rx.try_recv()) {
            }
            (void)logging::measured_native_buffers();
            if (k % 3 == 0) logging::unregister_filtered_native_logs();
        }
    });
    threads.emplace_back([&] {
        for (int k = 0; k < 50; ++k) {
            if (!logging::redirect_native_logs_to_file(dir.path() / (k % 2 ? "a.log" : "b.log")))
                ++failures;
            if (k % 4 == 0) logging::suppress_native_logs();
        }
    });
    threads.emplace_back([&] {
        std::vector<runtime_events::NativeEventRecord> records;
        for (int k = 0; k < 50; ++k) {
            (void)runtime_events::install_runtime_event_reporter();
            (void)runtime_events::drain_runtime_events(records, 64);
            if (k % 2 == 0) (void)dyn::corvel_clear_runtime_event_reporter();
        }
    });
    for (size_t k = 0; k < threads.size(); ++k) {
        if (k == 2) stop.store(true);  // the writers run at least until the openers are done
        threads[k].join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Routing still works once the dust settles.
    auto rx = logging::register_filtered_native_logs();
    logging::set_filtered_native_logs_enabled(true);
    logging::write_native_log_note_with_mask("settled", logging::kMaskModel);
    auto e = rx.try_recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message, "tarnet: settled");
    logging::unregister_filtered_native_logs();
    logging::set_filtered_native_logs_enabled(false);
    logging::suppress_native_logs();
    (void)dyn::corvel_clear_runtime_event_reporter();
}

}  // namespace
