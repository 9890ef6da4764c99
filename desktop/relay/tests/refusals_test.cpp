#include "relay/refusals.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/async/runtime.hpp"

namespace relay {
namespace {

namespace async = support::async;

Outcome<RelayResponse> reply(std::uint16_t status, std::string body) {
    RelayResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(Refusals, ClassifiesFinishedExchanges) {
    struct Case {
        const char* name;
        Outcome<RelayResponse> result;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"federated note", std::unexpected(std::string("Federated sign-in is required")),
         "sign-in"},
        {"other error", std::unexpected(std::string(kNotConfirmed)), std::nullopt},
        {"401 sign-in", reply(401, "authentication required\n"), "sign-in"},
        {"401 without the line feed", reply(401, "authentication required"), std::nullopt},
        {"403 evidence", reply(403, "evidence rejected\n"), "sign-in"},
        {"403 denied", reply(403, "authorization denied\n"), "access"},
        {"403 membership", reply(403, R"({"error":"relay_membership_required"})"), "access"},
        {"403 membership words", reply(403, R"({"error":"relay membership required"})"), "access"},
        {"403 banned", reply(403, R"({"error":"blocked: you are banned from this community"})"),
         "access"},
        {"403 other JSON", reply(403, R"({"error":"rate limited"})"), std::nullopt},
        {"403 plain", reply(403, "no"), std::nullopt},
        {"200 denied body", reply(200, "authorization denied\n"), std::nullopt},
    };
    const auto url = *Url::parse("https://relay.example:8443/events");
    for (const auto& c : cases) {
        RefusalChannel channel;
        auto sub = channel.subscribe();
        observe_refusal(channel, url, c.result);
        channel.close();
        async::Runtime rt({.worker_threads = 1});
        auto got = rt.block_on(sub.next());
        if (c.refusal) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, (Refusal{"https://relay.example:8443", *c.refusal})) << c.name;
        } else {
            EXPECT_FALSE(got) << c.name;
        }
    }
}

TEST(Refusals, WatcherForwardsInOrderAndKeepsTheNewestSixteen) {
    RefusalChannel channel;
    channel.publish({"https://early.example", "access"});  // nobody subscribed yet: dropped
    auto sub = channel.subscribe();
    for (int i = 0; i < 17; ++i)
        channel.publish({"https://r" + std::to_string(i), "sign-in"});
    channel.close();

    std::vector<std::string> emitted;
    int calls = 0;
    async::Runtime rt({.worker_threads = 1});
    rt.block_on(watch(std::move(sub), [&](std::string_view event, const json::Value& payload) {
        EXPECT_EQ(event, "relay-refusal");
        emitted.push_back(json::to_string(payload));
        // The main window is closed for every other event: the watcher goes on.
        return ++calls % 2 == 0;
    }));
    ASSERT_EQ(emitted.size(), 16u);
    EXPECT_EQ(emitted.front(), R"({"community":"https://r1","refusal":"sign-in"})");
    EXPECT_EQ(emitted.back(), R"({"community":"https://r16","refusal":"sign-in"})");
}

TEST(Refusals, WatcherWaitsForLaterRefusals) {
    RefusalChannel channel;
    async::Runtime rt({.worker_threads = 2});
    std::atomic<int> seen{0};
    auto done = rt.spawn(watch(channel.subscribe(), [&](std::string_view, const json::Value&) {
        ++seen;
        return true;
    }));
    for (int i = 0; i < 3; ++i) {
        channel.publish({"https://a.example", "access"});
        for (int w = 0; w < 200 && seen.load() <= i; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen.load(), 3);
    channel.close();
    EXPECT_TRUE(done.blocking_join());
}

}  // namespace
}  // namespace relay
