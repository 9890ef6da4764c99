// The process-wide output and audit sinks swapped while other threads emit through them and
// spinners start and stop. Under ./dev tsan this is a race check; everywhere it checks that
// no event is lost to a swap and that concurrent audit lines never tear.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/json.hpp"
#include "support/testing/temp_dir.hpp"
#include "tarnet_events/audit/audit.hpp"
#include "tarnet_events/console.hpp"
#include "tarnet_events/output.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnet_events;

class CountingSink : public OutputSink {
  public:
    explicit CountingSink(bool quiet) : quiet_(quiet) {}
    IoResult emit_event(OutputEvent) override {
        count.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    bool console_output_suppressed() override { return quiet_; }
    std::atomic<uint64_t> count{0};

  private:
    bool quiet_;
};

TEST(Concurrency, SinksSwapWhileThreadsEmitAndSpinnersRun) {
    const support::testing::TempDir tmp("tarnet-events-stress");
    const fs::path& dir = tmp.path();
    // Every sink ever installed stays reachable here so its count can be summed.
    std::vector<std::shared_ptr<CountingSink>> sinks{std::make_shared<CountingSink>(true)};
    set_output_sink(sinks.back());
    constexpr int kEmitters = 4, kEach = 300;
    std::atomic<int> audit_failures{0};
    // Emitters keep going until every swap has happened, so that on a loaded machine the
    // swaps cannot all land after the emitters are done.
    std::atomic<bool> swaps_done{false};
    std::atomic<uint64_t> emitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kEmitters; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach || !swaps_done.load(); ++k) {
                emitted.fetch_add(1, std::memory_order_relaxed);
                (void)emit_event(output_events::Info{"event " + std::to_string(k), std::nullopt});
                auto e =
                    audit::AuditEvent::create(audit::AuditCategory::System, "stress",
                                              audit::AuditOutcome::Success, audit::AuditLevel::Info)
                        .with_metadata("thread", support::json::Value(t));
                if (!audit::emit_audit(std::move(e))) ++audit_failures;
                if (k % 50 == 0) flush_output();
            }
        });
    }
    threads.emplace_back([&] {
        // The last swap installs a file sink, and the swapper waits until an emitter has gone
        // on past it, so that at least one audit line lands in a file however the threads were
        // scheduled.
        for (int k = 0; k <= 40; ++k) {
            auto sink = std::make_shared<CountingSink>(k % 4 != 0);
            sinks.push_back(sink);
            set_output_sink(sink);
            if (k % 3 == 0 && k != 40) {
                audit::set_audit_sink(nullptr);
            } else {
                // Small files so that rotation runs while others write.
                auto file =
                    audit::FileAuditSink::create({dir / ("audit-" + std::to_string(k) + ".log"),
                                                  2048, 3, audit::AuditLevel::Info});
                if (!file) {
                    ++audit_failures;
                    continue;
                }
                audit::set_audit_sink(*file);
            }
            std::this_thread::yield();
        }
        for (const auto before = emitted.load(); emitted.load() <= before;)
            std::this_thread::yield();
        swaps_done = true;
    });
    threads.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
            auto spinner = terminal_progress::start_spinner("working");
            (void)interactive_tui_active();
            if (k % 2) spinner.finish();
        }
    });
    for (auto& th : threads)
        th.join();
    audit::set_audit_sink(nullptr);
    set_output_sink(nullptr);
    uint64_t total = 0;
    for (const auto& s : sinks)
        total += s->count.load();
    EXPECT_EQ(total, emitted.load()) << "an output event was lost to a swap";
    EXPECT_EQ(audit_failures.load(), 0);
    size_t lines = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line); ++lines) {
            auto v = support::json::parse(line);
            ASSERT_TRUE(v.has_value()) << entry.path() << ": " << line;
            EXPECT_EQ(v->as_object().find("action")->as_string(), "stress");
        }
    }
    EXPECT_GT(lines, 0u);
}

}  // namespace
