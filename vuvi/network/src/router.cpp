#include "tarnet_host_runtime/network/router.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tarnet_host_runtime::network::router {

namespace cap = corvel_model_artifact::capabilities;
using tarnet_types::router::Category;

namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

std::uint64_t splitmix_out(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double unit(std::uint64_t x) {
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string pick_weighted(const std::vector<RoutingCandidate>& candidates, std::uint64_t seed) {
    const std::size_t n = candidates.size();
    if (n == 0) return {};  // callers pass a non-empty list; never index an empty one
    const std::uint64_t x2 = splitmix_out(seed + 2 * kGamma);
    const std::uint64_t x3 = splitmix_out(seed + 3 * kGamma);
    if (unit(x2) < 0.15) return candidates[x3 % n].name;

    std::vector<double> weights;
    weights.reserve(n);
    double total = 0.0;
    for (const auto& c : candidates) {
        double w = 25.0;
        if (c.throughput_samples >= 3)
            w = std::clamp(c.tokens_per_second.value_or(25.0), 5.0, 100.0);
        weights.push_back(w);
        total += w;
    }
    if (!(total > 0.0)) return candidates[x3 % n].name;
    const double target = unit(x3) * total;
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        running += weights[i];
        if (running > target) return candidates[i].name;
    }
    return candidates.back().name;
}

bool is_small_parameter_model(const RoutingCandidate& candidate) {
    if (candidate.params_b) return std::isfinite(*candidate.params_b) && *candidate.params_b < 10.0;
    const std::string& s = candidate.name;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] < '1' || s[i] > '9') continue;
        if (i > 0) {
            char p = s[i - 1];
            if (is_ascii_alpha(p) || is_ascii_digit(p) || p == '.') continue;
        }
        if (i + 1 >= s.size() || (s[i + 1] != 'b' && s[i + 1] != 'B')) continue;
        if (i + 2 < s.size() && is_ascii_digit(s[i + 2])) continue;
        return true;
    }
    return false;
}

std::optional<std::string> pick_model_classified_with_seed(
    const tarnet_types::router::RequestClassification& classification,
    const std::vector<RoutingCandidate>& candidates, std::uint64_t seed) {
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() == 1) return candidates.front().name;

    std::vector<RoutingCandidate> narrowed;
    auto keep_if = [&](auto pred) {
        for (const auto& c : candidates)
            if (pred(c)) narrowed.push_back(c);
    };
    if (classification.needs_tools) {
        keep_if([](const RoutingCandidate& c) { return cap::is_present(c.capabilities.tool_use); });
    } else if (classification.category == Category::Reasoning) {
        keep_if(
            [](const RoutingCandidate& c) { return cap::is_present(c.capabilities.reasoning); });
    } else if (classification.category == Category::Image) {
        keep_if([](const RoutingCandidate& c) { return cap::is_present(c.capabilities.vision); });
    } else {
        narrowed = candidates;
    }
    if (narrowed.empty()) narrowed = candidates;

    std::vector<RoutingCandidate> large, small;
    for (auto& c : narrowed)
        (is_small_parameter_model(c) ? small : large).push_back(std::move(c));
    if (!large.empty()) return pick_weighted(large, seed);
    return pick_weighted(small, seed + kGamma);
}

std::optional<std::string> pick_model_classified(
    const tarnet_types::router::RequestClassification& classification,
    const std::vector<RoutingCandidate>& candidates) {
    std::uint64_t seed = 0;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() > 0) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        seed = static_cast<std::uint64_t>(ns % 1'000'000'000);
    }
    return pick_model_classified_with_seed(classification, candidates, seed);
}

std::optional<std::vector<RoutingCandidate>> filter_media_compatible_candidates(
    const std::vector<RoutingCandidate>& candidates,
    const tarnet_types::router::MediaRequirements& media) {
    std::vector<RoutingCandidate> kept;
    for (const auto& c : candidates) {
        if (media.needs_image && c.capabilities.vision != cap::CapabilityLevel::Supported) continue;
        if (media.needs_audio && c.capabilities.audio != cap::CapabilityLevel::Supported) continue;
        kept.push_back(c);
    }
    if (!kept.empty()) return kept;
    if (media.needs_image || media.needs_audio) return std::nullopt;
    return candidates;
}

}  // namespace tarnet_host_runtime::network::router
