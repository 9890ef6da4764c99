#pragma once
// Automatic model choice: narrow ready models by what a request needs, prefer large ones and
// draw one weighted by throughput, with a fixed share of uniform exploration.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvel_model_artifact/capabilities.hpp"
#include "tarnet_types/router.hpp"

namespace tarnet_host_runtime::network::router {

struct RoutingCandidate {
    std::optional<double> params_b;           // parameter count in billions, when known
    std::optional<double> tokens_per_second;  // measured throughput
    std::uint64_t throughput_samples = 0;
    std::string name;
    corvel_model_artifact::capabilities::ModelCapabilities capabilities;
};

std::optional<std::string> pick_model_classified(
    const tarnet_types::router::RequestClassification& classification,
    const std::vector<RoutingCandidate>& candidates);

// Same as pick_model_classified with an explicit seed instead of the clock's sub-second part.
std::optional<std::string> pick_model_classified_with_seed(
    const tarnet_types::router::RequestClassification& classification,
    const std::vector<RoutingCandidate>& candidates, std::uint64_t seed);

// `candidates` should not be empty; an empty list gives an empty name.
std::string pick_weighted(const std::vector<RoutingCandidate>& candidates, std::uint64_t seed);

bool is_small_parameter_model(const RoutingCandidate& candidate);

// Candidates able to read the request's images and audio; nothing when media is needed and no
// candidate supports it.
std::optional<std::vector<RoutingCandidate>> filter_media_compatible_candidates(
    const std::vector<RoutingCandidate>& candidates,
    const tarnet_types::router::MediaRequirements& media);

}  // namespace tarnet_host_runtime::network::router
