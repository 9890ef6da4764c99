// The automatic vuvi choice of a node started in automatic mode: join the best of the public
// meshes found, or found a vuvi of its own with default models for its GPU memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnet_host_runtime/network/nostr/listing.hpp"
#include "tarnet_host_runtime/network/nostr/model_packs.hpp"

namespace tarnet_host_runtime::network::nostr {

inline constexpr std::string_view kDefaultVuviName = "tarnet";

struct AutoJoin {
    // (invite token, the vuvi), best first.
    std::vector<std::pair<std::string, DiscoveredVuvi>> candidates;
};
struct AutoStartNew {
    std::vector<std::string> models;
};
using AutoDecision = std::variant<AutoJoin, AutoStartNew>;

// True for the default vuvi: no name, or "tarnet" in any ASCII case.
bool is_auto_eligible(const DiscoveredVuvi& vuvi);
std::int64_t score_vuvi(const DiscoveredVuvi& vuvi, const std::optional<std::string>& last_vuvi_id);

// Reads the last vuvi id (a file), so it belongs on a blocking worker.
AutoDecision smart_auto(const std::vector<DiscoveredVuvi>& found,
                        const std::optional<std::string>& asked_name, double vram_gb,
                        const ModelStore& store);
// The same with an explicit last vuvi id (no file access).
AutoDecision smart_auto_with(const std::vector<DiscoveredVuvi>& found,
                             const std::optional<std::string>& asked_name, double vram_gb,
                             const ModelStore& store,
                             const std::optional<std::string>& last_vuvi_id);

}  // namespace tarnet_host_runtime::network::nostr
