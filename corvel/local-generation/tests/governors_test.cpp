// The speculation gate's measuring, trial, keep and revert cycle and its environment switch;
// the run-ahead governor's search over its four rungs; the decisions' text form.
#include <corvel_serving/frontend/draft_gate.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace sg = corvel_serving::frontend::speculation_gate;
namespace spec = corvel_serving::frontend::speculative;
using namespace std::chrono_literals;

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    sg::Clock fn() {
        return [this] { return now; };
    }
};

TEST(SpeculationGate, EnvironmentOverridesTheSettingsSwitch) {
    const sg::GateSettings on{true, 60, 8, 0.05, 1800}, off{false, 60, 8, 0.05, 1800};
    unsetenv("CORVEL_SPECULATION_GATE");
    EXPECT_TRUE(sg::speculation_gate_enabled(on));
    EXPECT_FALSE(sg::speculation_gate_enabled(off));
    for (auto [value, expected] : {std::pair{" TRUE ", true},
                                   {"Yes", true},
                                   {"1", true},
                                   {"on", true},
                                   {"", false},
                                   {"   ", false},
                                   {"2", false},
                                   {"enabled", false}}) {
        setenv("CORVEL_SPECULATION_GATE", value, 1);
        EXPECT_EQ(sg::speculation_gate_enabled(off), expected) << '"' << value << '"';
        EXPECT_EQ(sg::speculation_gate_enabled(on), expected) << '"' << value << '"';
    }
    unsetenv("CORVEL_SPECULATION_GATE");
}

TEST(SpeculationGate, TrialsAfterCooldownAndKeepsOnlyDecisiveGains) {
    FakeClock clock;
    std::atomic<bool> speculating{true};
    // Windows of at least 10 s and 2 requests, margin 10 %, cooldown 100 s.
    sg::SpeculationGovernor gate({true, 10, 2, 0.10, 100}, speculating, clock.fn());
    auto sample = [&](double rate, bool speculated) {
        clock.now += 6s;
        return gate.record_sample(rate, speculated);
    };
    // Windows complete but no trial before the cooldown; the other mode's samples never count.
    for (int k = 0; k < 16; ++k)
        EXPECT_FALSE(sample(100, true).has_value()) << k;
    EXPECT_FALSE(sample(50, false).has_value());
    // The next completed window becomes the baseline: the mode flips to not speculating.
    std::optional<sg::GateDecision> d;
    while (!(d = sample(100, true)))
        ;
    ASSERT_TRUE(std::holds_alternative<sg::GateTrial>(*d));
    EXPECT_EQ(sg::to_string(*d), "Trial { enable: false, baseline: 100.0 }");
    EXPECT_FALSE(speculating.load());
    EXPECT_TRUE(gate.is_trialling());
    // The first sample after the flip only restarts the window; exactly 10 % better reverts.
    EXPECT_FALSE(sample(110, false).has_value());
    EXPECT_FALSE(sample(110, false).has_value());
    d = sample(110, false);
    ASSERT_TRUE(d && std::holds_alternative<sg::GateRevert>(*d));
    EXPECT_EQ(sg::to_string(*d), "Revert { enable: true, baseline: 100.0, observed: 110.0 }");
    EXPECT_TRUE(speculating.load());
    EXPECT_FALSE(gate.is_trialling());

    // After the next cooldown a decisive trial keeps its mode.
    clock.now += 200s;
    EXPECT_FALSE(sample(100, true).has_value());  // mode changed: restarts the window
    EXPECT_FALSE(sample(100, true).has_value());
    d = sample(100, true);
    ASSERT_TRUE(d && std::holds_alternative<sg::GateTrial>(*d));
    EXPECT_FALSE(sample(200, false).has_value());
    EXPECT_FALSE(sample(200, false).has_value());
    d = sample(200, false);
    ASSERT_TRUE(d && std::holds_alternative<sg::GateKeep>(*d));
    EXPECT_EQ(sg::to_string(*d), "Keep { speculating: false, baseline: 100.0, observed: 200.0 }");
    EXPECT_FALSE(speculating.load());
}

TEST(SpeculationGate, ZeroSettingsTakeTheirFloorsAndCooldownZeroTrialsAtOnce) {
    FakeClock clock;
    std::atomic<bool> speculating{true};
    sg::SpeculationGovernor gate({true, 0, 0, 0.0, 0}, speculating, clock.fn());
    EXPECT_FALSE(gate.record_sample(10, true).has_value());  // window of 60 s not yet over
    clock.now += 59s;
    EXPECT_FALSE(gate.record_sample(10, true).has_value());
    clock.now += 1s;
    auto d = gate.record_sample(10, true);
    ASSERT_TRUE(d && std::holds_alternative<sg::GateTrial>(*d));

    spec::SpeculativeDecodeConfig none;
    EXPECT_EQ(sg::make_speculation_gate(none), nullptr);  // nothing proposes: no gate
    none.native_mtp.enabled = true;
    auto made = sg::make_speculation_gate(none);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->open.load());
}

TEST(RunaheadGovernor, SearchesFourRungsSettlesAndSearchesAgain) {
    FakeClock clock;
    sg::RunaheadGovernor g(clock.fn());
    spec::SpeculativeDecodeConfig config;
    config.verify_window.runahead_auto = true;
    auto feed = [&](double rate) {
        std::optional<sg::SearchDecision> d;
        for (int k = 0; k < 4 && !d; ++k) {  // 3 samples and 60 s
            clock.now += 25s;
            d = g.record_sample(rate, true, true);
        }
        return d;
    };
    // Refused samples: not speculated, gate trialling, rate not positive.
    EXPECT_FALSE(g.record_sample(10, false, true).has_value());
    EXPECT_FALSE(g.record_sample(10, true, false).has_value());
    EXPECT_FALSE(g.record_sample(0, true, true).has_value());
    std::vector<uint64_t> budgets;
    const double rates[] = {100, 105, 120, 125};  // 105 and 125 are not more than 5 % better
    std::vector<std::string> decisions;
    for (double r : rates) {
        budgets.push_back(sg::runahead_after_search(config, &g).verify_window.runahead_max_tokens);
        auto d = feed(r);
        ASSERT_TRUE(d.has_value());
        decisions.push_back(sg::to_string(*d));
    }
    EXPECT_EQ(budgets, (std::vector<uint64_t>{0, 12, 24, 48}));
    EXPECT_EQ(decisions,
              (std::vector<std::string>{"Try { rung_windows: 3 }", "Try { rung_windows: 6 }",
                                        "Try { rung_windows: 12 }", "Settle { rung_windows: 6 }"}));
    EXPECT_EQ(g.rung_windows(), 6u);
    clock.now += 1700s;
    EXPECT_FALSE(g.record_sample(10, true, true).has_value());
    clock.now += 200s;
    auto again = g.record_sample(10, true, true);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(sg::to_string(*again), "Try { rung_windows: 0 }");
    config.verify_window.runahead_auto = false;
    EXPECT_EQ(sg::runahead_after_search(config, &g), config);
}

TEST(Decisions, RatesUseShortestRoundTripDigits) {
    EXPECT_EQ(sg::format_rate(41.0), "41.0");
    EXPECT_EQ(sg::format_rate(0.1), "0.1");
    EXPECT_EQ(sg::format_rate(1e16), "1e16");
    EXPECT_EQ(sg::format_rate(1.5e-5), "1.5e-5");
    EXPECT_EQ(sg::format_rate(12345.678), "12345.678");
}

}  // namespace
