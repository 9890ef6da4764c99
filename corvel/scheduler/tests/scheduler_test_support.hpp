// Shared helpers of the scheduler tests: the stand-in runtime, the tiny fixture model behind a
// runtime state, and greedy reference generations.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_runtime/model.hpp>
#include <support/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace scheduler_test {

namespace services = corvel_scheduler::services;
namespace its = corvel_serving::frontend::iteration_scheduler;

// A TCP listener on an ephemeral loopback port: its descriptor and port.
inline std::pair<int, uint16_t> listen_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 16);
    return {fd, ntohs(a.sin_port)};
}

inline void load_standin() {
    auto loaded = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

inline std::string fixture_path(std::string_view format) {
    std::ifstream in(std::string(CORVEL_TEST_FIXTURES) + "/fixtures.json");
    std::stringstream ss;
    ss << in.rdbuf();
    static const auto info = *support::json::parse(ss.str());
    return std::string(info["formats"][format].as_string());
}

inline corvel_runtime::native::StageModel open_model(uint32_t lanes, uint32_t ctx) {
    corvel_runtime::config::RuntimeConfig c;
    c.layer_start = 0;
    c.layer_end = 4;
    c.ctx_size = ctx;
    c.lane_count = lanes;
    auto m = corvel_runtime::native::StageModel::open_path_with_optional_event_queue(
        fixture_path("f32"), c);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().alternate());
    return std::move(*m);
}

inline services::RuntimeHandle make_runtime(uint32_t lanes, uint32_t ctx = 1024) {
    services::RuntimeState::Options o;
    o.lane_count = lanes;
    o.ctx_size = ctx;
    return std::make_shared<services::SharedRuntime>(
        services::RuntimeState(open_model(lanes, ctx), o));
}

// Greedy tokens after `prompt` on a fresh session, decoded one call at a time.
inline std::vector<int32_t> reference(const corvel_runtime::native::StageModel& m,
                                      const std::vector<int32_t>& prompt, size_t n) {
    auto s = m.create_session().value();
    EXPECT_TRUE(s.prefill_chunk(prompt).has_value());
    std::vector<int32_t> out{s.sample_current(nullptr).value()};
    while (out.size() < n)
        out.push_back(s.decode_step(out.back()).value());
    return out;
}

inline std::vector<int32_t> tokenize(const corvel_runtime::native::StageModel& m,
                                     const std::string& text) {
    return m.tokenize(text, false).value();
}

inline its::IterationScheduler make_scheduler(services::RuntimeHandle rt, size_t concurrency,
                                              services::Telemetry telemetry = {}) {
    services::StageConfig stage;
    stage.stage_id = "test-stage";
    stage.layer_end = 4;
    auto s = its::IterationScheduler::create(std::move(rt), stage, concurrency, true, std::nullopt,
                                             std::move(telemetry));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
}

// Occupies the worker with an operation until release(), so later commands queue up behind it.
class WorkerHold {
  public:
    explicit WorkerHold(const its::IterationScheduler& sched) {
        thread_ = std::thread([this, handle = sched] {
            (void)handle.execute_runtime("block",
                                         [this](services::RuntimeState&) -> its::Result<its::Unit> {
                                             entered_.count_down();
                                             hold_.wait();
                                             return its::Unit{};
                                         });
        });
        entered_.wait();
    }
    ~WorkerHold() { release(); }
    void release() {
        if (!thread_.joinable()) return;
        hold_.count_down();
        thread_.join();
    }

  private:
    std::latch hold_{1}, entered_{1};
    std::thread thread_;
};

// Prompts tokenized on the runtime's model and their greedy continuations.
struct Prompts {
    std::vector<std::vector<int32_t>> tokens, expected;
    Prompts(const services::RuntimeHandle& rt, const std::vector<std::string>& texts, size_t n) {
        auto guard = services::lock_runtime(*rt);
        for (const auto& text : texts) {
            tokens.push_back(tokenize(guard->model(), text));
            expected.push_back(reference(guard->model(), tokens.back(), n));
        }
    }
};

// A callback that collects every token and always continues.
struct Collector {
    std::vector<int32_t> tokens;
    std::function<its::Result<services::TokenControl>(int32_t)> callback() {
        return [this](int32_t t) -> its::Result<services::TokenControl> {
            tokens.push_back(t);
            return services::TokenControl::Continue;
        };
    }
};

}  // namespace scheduler_test
