#include "tarnet_host_runtime/network/nostr/auto_choice.hpp"

#include <algorithm>

#include "tarnet_membership/identity_files.hpp"

namespace tarnet_host_runtime::network::nostr {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
               auto ly = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
               return lx == ly;
           });
}

}  // namespace

bool is_auto_eligible(const DiscoveredVuvi& vuvi) {
    return !vuvi.listing.name || ascii_iequal(*vuvi.listing.name, kDefaultVuviName);
}

std::int64_t score_vuvi(const DiscoveredVuvi& vuvi,
                        const std::optional<std::string>& last_vuvi_id) {
    const auto& l = vuvi.listing;
    std::int64_t score = is_auto_eligible(vuvi) ? 400 : 100;
    if (last_vuvi_id && l.vuvi_id && *l.vuvi_id == *last_vuvi_id) score += 500;
    if (l.max_clients != 0) {
        if (l.client_count < l.max_clients) {
            score += static_cast<std::int64_t>(
                std::min<std::uint64_t>(l.max_clients - l.client_count, 20));
        } else {
            score -= 1000;
        }
    }
    score += 5 * static_cast<std::int64_t>(std::min<std::uint64_t>(l.node_count, 10));
    score += 10 * static_cast<std::int64_t>(l.serving.size());
    score += 15 * static_cast<std::int64_t>(l.wanted.size());
    return score;
}

AutoDecision smart_auto_with(const std::vector<DiscoveredVuvi>& found,
                             const std::optional<std::string>& asked_name, double vram_gb,
                             const ModelStore& store,
                             const std::optional<std::string>& last_vuvi_id) {
    std::vector<std::pair<std::int64_t, const DiscoveredVuvi*>> scored;
    for (const auto& v : found) {
        bool candidate = asked_name ? (v.listing.name && ascii_iequal(*v.listing.name, *asked_name))
                                    : is_auto_eligible(v);
        if (candidate) scored.emplace_back(score_vuvi(v, last_vuvi_id), &v);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    AutoJoin join;
    for (const auto& [score, v] : scored)
        if (asked_name || score >= 1) join.candidates.emplace_back(v->listing.invite_token, *v);
    if (!join.candidates.empty()) return join;
    return AutoStartNew{default_models_for_vram(vram_gb, store)};
}

AutoDecision smart_auto(const std::vector<DiscoveredVuvi>& found,
                        const std::optional<std::string>& asked_name, double vram_gb,
                        const ModelStore& store) {
    return smart_auto_with(found, asked_name, vram_gb, store,
                           tarnet_membership::load_last_vuvi_id());
}

}  // namespace tarnet_host_runtime::network::nostr
