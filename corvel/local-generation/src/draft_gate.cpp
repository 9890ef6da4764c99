#include <corvel_serving/frontend/draft_gate.hpp>

#include <support/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvel_serving::frontend::speculation_gate {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::seconds;

Clock or_steady(Clock clock) {
    if (clock) return clock;
    return [] { return std::chrono::steady_clock::now(); };
}

// Time that runs backwards counts as none.
std::chrono::steady_clock::duration elapsed(TimePoint from, TimePoint now) {
    return now > from ? now - from : std::chrono::steady_clock::duration::zero();
}

const char* boolean(bool b) {
    return b ? "true" : "false";
}

}  // namespace

GateSettings GateSettings::from(const speculative::SpeculativeDecodeConfig& c) {
    return {c.gate, c.gate_min_window_s, c.gate_min_requests, c.gate_decisive_margin,
            c.gate_cooldown_s};
}

bool speculation_gate_enabled(const GateSettings& settings) {
    const char* raw = std::getenv("CORVEL_SPECULATION_GATE");
    if (raw == nullptr) return settings.gate;
    std::string v(support::trim_ascii_white_space(raw));
    for (auto& c : v)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string format_rate(double rate) {
    char buf[64];
    const double mag = std::fabs(rate);
    if (!std::isfinite(rate)) return std::isnan(rate) ? "NaN" : (rate > 0 ? "inf" : "-inf");
    if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        const auto e = s.find('e');
        std::string mantissa = s.substr(0, e), exponent = s.substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            if (exponent[0] == '-') sign = "-";
            exponent.erase(0, 1);
        }
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        return mantissa + "e" + sign + exponent;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string to_string(const GateDecision& d) {
    if (const auto* t = std::get_if<GateTrial>(&d))
        return fmt::format("Trial {{ enable: {}, baseline: {} }}", boolean(t->enable),
                           format_rate(t->baseline));
    if (const auto* k = std::get_if<GateKeep>(&d))
        return fmt::format("Keep {{ speculating: {}, baseline: {}, observed: {} }}",
                           boolean(k->speculating), format_rate(k->baseline),
                           format_rate(k->observed));
    const auto& r = std::get<GateRevert>(d);
    return fmt::format("Revert {{ enable: {}, baseline: {}, observed: {} }}", boolean(r.enable),
                       format_rate(r.baseline), format_rate(r.observed));
}

std::string to_string(const SearchDecision& d) {
    if (const auto* t = std::get_if<SearchTry>(&d))
        return fmt::format("Try {{ rung_windows: {} }}", t->rung_windows);
    return fmt::format("Settle {{ rung_windows: {} }}", std::get<SearchSettle>(d).rung_windows);
}

SpeculationGovernor::SpeculationGovernor(GateSettings s, std::atomic<bool>& speculating,
                                         Clock clock)
    : speculating_(speculating),
      clock_(or_steady(std::move(clock))),
      min_requests_(std::max<uint64_t>(s.min_requests, 1)),
      margin_(s.decisive_margin > 0 ? s.decisive_margin : 0.05),
      min_window_(seconds(s.min_window_s == 0 ? 60 : s.min_window_s)),
      cooldown_(seconds(s.cooldown_s)) {
    speculating_.store(true);
}

bool SpeculationGovernor::is_trialling() const {
    std::lock_guard guard(lock_);
    return trial_.has_value();
}

std::optional<GateDecision> SpeculationGovernor::record_sample(double rate, bool speculated) {
    std::lock_guard guard(lock_);
    const bool mode = speculating_.load();
    const TimePoint now = clock_();
    auto open_window = [&] {
        window_started_ = now;
        window_sum_ = 0;
        window_samples_ = 0;
        window_speculating_ = mode;
    };
    if (!window_started_) {
        next_trial_at_ = now + cooldown_;
        open_window();
    } else if (window_speculating_ != mode) {
        open_window();
        if (!next_trial_at_) next_trial_at_ = now + cooldown_;
        return std::nullopt;
    }
    if (speculated != mode) return std::nullopt;
    window_sum_ += rate;
    window_samples_ += 1;
    if (elapsed(*window_started_, now) < min_window_ || window_samples_ < min_requests_)
        return std::nullopt;
    const double mean = window_sum_ / static_cast<double>(window_samples_);
    open_window();
    const auto trial = std::exchange(trial_, std::nullopt);
    if (!trial) {
        if (now < *next_trial_at_) return std::nullopt;
        trial_ = GateTrial{!mode, mean};
        speculating_.store(!mode);
        return GateTrial{!mode, mean};
    }
    next_trial_at_ = now + cooldown_;
    if (mean > (1 + margin_) * trial->baseline) {
        speculating_.store(trial->enable);
        return GateKeep{trial->enable, trial->baseline, mean};
    }
    speculating_.store(!trial->enable);
    return GateRevert{!trial->enable, trial->baseline, mean};
}

std::optional<std::string> SpeculationGovernor::record(const services::GateSample& sample) {
    auto decision = record_sample(sample.tokens_per_second, sample.speculated);
    if (!decision) return std::nullopt;
    return to_string(*decision);
}

std::shared_ptr<services::SpeculationGate> make_speculation_gate(
    const speculative::SpeculativeDecodeConfig& config, Clock clock) {
    const auto settings = GateSettings::from(config);
    const bool proposes =
        config.ngram_proposer || config.native_mtp.enabled || config.dflash.has_value();
    if (!speculation_gate_enabled(settings) || !proposes) return nullptr;
    auto gate = std::make_shared<services::SpeculationGate>();
    gate->governor = std::make_shared<SpeculationGovernor>(settings, gate->open, std::move(clock));
    return gate;
}

RunaheadGovernor::RunaheadGovernor(Clock clock) : clock_(or_steady(std::move(clock))) {}

std::optional<SearchDecision> RunaheadGovernor::record_sample(double rate, bool speculated,
                                                              bool gate_idle) {
    std::lock_guard guard(lock_);
    const TimePoint now = clock_();
    if (!(rate > 0) || !speculated || !gate_idle) return std::nullopt;
    if (settled_until_) {
        if (now < *settled_until_) return std::nullopt;
        settled_until_.reset();
        best_.reset();
        current_ = 0;
        rung_windows_.store(kRungWindows[0]);
        window_rung_ = 0;
        window_started_ = now;
        window_sum_ = 0;
        window_samples_ = 0;
        return SearchTry{kRungWindows[0]};
    }
    if (!window_started_ || window_rung_ != current_) {
        window_rung_ = current_;
        window_started_ = now;
        window_sum_ = 0;
        window_samples_ = 0;
    }
    window_sum_ += rate;
    window_samples_ += 1;
    if (elapsed(*window_started_, now) < seconds(60) || window_samples_ < 3) return std::nullopt;
    const double mean = window_sum_ / static_cast<double>(window_samples_);
    window_started_.reset();
    if (!best_ || mean > 1.05 * best_->second) best_ = std::pair(current_, mean);
    if (current_ + 1 < std::size(kRungWindows)) {
        ++current_;
        rung_windows_.store(kRungWindows[current_]);
        return SearchTry{kRungWindows[current_]};
    }
    current_ = best_->first;
    rung_windows_.store(kRungWindows[current_]);
    settled_until_ = now + seconds(1800);
    return SearchSettle{kRungWindows[current_]};
}

std::optional<std::string> RunaheadGovernor::record(const services::RunaheadSample& sample) {
    auto decision = record_sample(sample.tokens_per_second, sample.speculated, sample.settled);
    if (!decision) return std::nullopt;
    return to_string(*decision);
}

speculative::SpeculativeDecodeConfig runahead_after_search(
    const speculative::SpeculativeDecodeConfig& config, const RunaheadGovernor* governor) {
    if (!config.verify_window.runahead_auto || governor == nullptr) return config;
    const uint64_t windows = governor->rung_windows();
    const uint64_t per = config.verify_window.max_tokens;
    const uint64_t budget = per != 0 && windows > UINT64_MAX / per ? UINT64_MAX : windows * per;
    if (budget == config.verify_window.runahead_max_tokens) return config;
    auto out = config;
    out.verify_window.runahead_max_tokens = budget;
    return out;
}

}  // namespace corvel_serving::frontend::speculation_gate
