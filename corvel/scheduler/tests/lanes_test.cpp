#include "scheduler_test_support.hpp"

#include <corvel_serving/frontend/generation/persistent_lanes.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace corvel_serving::frontend::generation::persistent_lanes;
namespace services = corvel_scheduler::services;

// A next stage on loopback: answers every connection with a ready word and records the words
// its clients send after it.
class FakeStage {
  public:
    enum class Mode { Ready, BadMagic };
    explicit FakeStage(Mode mode, bool expect_marker) : mode_(mode), expect_marker_(expect_marker) {
        std::tie(listener_, port_) = scheduler_test::listen_loopback();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeStage() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        close_all();
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int markers() const { return markers_.load(); }
    // Closes this side of every connection accepted so far.
    void close_all() {
        std::lock_guard lk(lock_);
        for (int fd : clients_)
            ::close(fd);
        clients_.clear();
    }

  private:
    void serve() {
        while (!stop_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            ++accepted_;
            {
                // Recorded before the ready word goes out, so a client that saw it can rely on
                // close_all() reaching this connection.
                std::lock_guard lk(lock_);
                clients_.push_back(fd);
            }
            const uint8_t ready[4] = {0x59, 0x44, 0x52, 0x53};
            const uint8_t bad[4] = {'N', 'O', 'P', 'E'};
            (void)::send(fd, mode_ == Mode::Ready ? ready : bad, 4, MSG_NOSIGNAL);
            if (expect_marker_ && mode_ == Mode::Ready) {
                uint8_t word[4] = {0};
                if (::recv(fd, word, 4, MSG_WAITALL) == 4 && std::string(word, word + 4) == "SPLN")
                    ++markers_;
            }
        }
    }

    Mode mode_;
    bool expect_marker_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> markers_{0};
    std::mutex lock_;
    std::vector<int> clients_;
};

services::StageConfig stage_with(uint16_t port, bool marker) {
    services::StageConfig c;
    c.stage_id = "stage-0";
    c.stage_index = 0;
    c.downstream = services::PeerConfig{"stage-1", "127.0.0.1:" + std::to_string(port), 1, marker};
    return c;
}

size_t count(const std::vector<services::TelemetryEvent>& events, std::string_view name) {
    size_t n = 0;
    for (const auto& e : events)
        n += e.name == name;
    return n;
}

TEST(PersistentStageLanePool, NoDownstreamMeansNoPool) {
    auto telemetry = services::Telemetry::create(services::TelemetryLevel::On);
    auto pool = PersistentStageLanePool::create(services::StageConfig{}, 4, 1, telemetry);
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ(*pool, nullptr);
    EXPECT_TRUE(telemetry.drain().empty());
}

TEST(PersistentStageLanePool, OpensMarkedLanesAndReusesTheLastReturned) {
    FakeStage stage(FakeStage::Mode::Ready, true);
    auto telemetry = services::Telemetry::create(services::TelemetryLevel::On);
    auto created = PersistentStageLanePool::create(stage_with(stage.port(), true), 2, 2, telemetry);
    ASSERT_TRUE(created.has_value()) << created.error().alternate();
    auto pool = *created;
    EXPECT_EQ(pool->idle_count(), 2u);
    for (int i = 0; i < 100 && stage.markers() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stage.markers(), 2);  // "SPLN" followed the ready word on each lane
    auto events = telemetry.drain();
    EXPECT_EQ(count(events, "stage.openai_downstream_persistent_connect"), 2u);
    EXPECT_EQ(count(events, "stage.openai_downstream_pool_ready"), 1u);

    auto a = pool->checkout({1, 7, 9});
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(a->first, 1u);  // last in, first out
    auto b = pool->checkout({1, 7, 10});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->first, 0u);
    pool->return_lane(a->first, std::move(a->second));
    pool->return_lane(b->first, std::move(b->second));
    auto extra = pool->connect_lane(2, 2);
    ASSERT_TRUE(extra.has_value());
    pool->return_lane(extra->first, std::move(extra->second));
    EXPECT_EQ(pool->idle_count(), 3u);  // more than the capacity stays idle
    EXPECT_EQ(stage.accepted(), 3);
}

TEST(PersistentStageLanePool, ReplacesLanesThePeerClosed) {
    FakeStage stage(FakeStage::Mode::Ready, false);
    auto created = PersistentStageLanePool::create(stage_with(stage.port(), false), 1, 2, {});
    ASSERT_TRUE(created.has_value());
    auto pool = *created;
    stage.close_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto lane = pool->checkout({1, 1, 1});
    ASSERT_TRUE(lane.has_value()) << lane.error().message;
    EXPECT_EQ(lane->first, 1u);  // a fresh connection with a new id
    EXPECT_EQ(stage.accepted(), 2);
    lane->second.close();
    pool->replace_lane(lane->first);
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_EQ(stage.accepted(), 3);

    // A pool of no lanes opens one per checkout.
    auto empty = PersistentStageLanePool::create(stage_with(stage.port(), false), 0, 2, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->idle_count(), 0u);
    EXPECT_TRUE((*empty)->checkout({1, 2, 3}).has_value());
}

TEST(PersistentStageLanePool, RefusesAStageThatAnswersWithAnotherWord) {
    FakeStage stage(FakeStage::Mode::BadMagic, false);
    auto created = PersistentStageLanePool::create(stage_with(stage.port(), false), 1, 2, {});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().alternate(),
              "persistent downstream lane did not become ready: stage ready magic mismatch");
}

TEST(PersistentStageLanePool, LearnsThePrefillCostSplit) {
    FakeStage stage(FakeStage::Mode::Ready, false);
    auto pool = *PersistentStageLanePool::create(stage_with(stage.port(), false), 0, 2, {});
    EXPECT_FALSE(pool->prefill_transport_seed().has_value());
    pool->observe_prefill_transport({}, 0, 5, 1, 1);  // no tokens: ignored
    EXPECT_FALSE(pool->prefill_transport_estimate().has_value());
    services::StageReplyStats stats;
    stats[services::StageReplyStats::prefill_edge_write_us_max] = 4000;
    stats[services::StageReplyStats::prefill_edge_observation_count] = 2;
    pool->observe_prefill_transport(stats, 100, 0.0, 1.0, 2.0);
    auto e = pool->prefill_transport_estimate();
    ASSERT_TRUE(e.has_value());
    EXPECT_DOUBLE_EQ(e->compute_ms, 0.001);
    EXPECT_DOUBLE_EQ(e->edge_ms.first, 4.0);  // the larger of the two measurements
    EXPECT_DOUBLE_EQ(e->edge_ratio.first, 4.0 / 0.001);
    EXPECT_DOUBLE_EQ(e->edge_ratio.second, 2.0 / 0.001);
    EXPECT_EQ(e->samples, 2u);
    // A slower downstream stage becomes the compute stage; values blend 3:1.
    stats[services::StageReplyStats::prefill_compute_us] = 50'000;
    stats[services::StageReplyStats::prefill_compute_stage_index] = 3;
    stats[services::StageReplyStats::prefill_compute_token_count] = 100;
    pool->observe_prefill_transport(stats, 100, 10.0, 1.0, 2.0);
    e = pool->prefill_transport_estimate();
    EXPECT_EQ(e->compute_stage, 3u);
    EXPECT_DOUBLE_EQ(e->compute_ms, 0.001 * 0.75 + 50.0 * 0.25);
    EXPECT_EQ(e->samples, 4u);
    auto seed = pool->prefill_transport_seed();
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(std::get<0>(*seed), 1.0);
}

}  // namespace
