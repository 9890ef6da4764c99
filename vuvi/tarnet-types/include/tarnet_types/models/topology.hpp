#pragma once
// Expert layout of mixture-of-experts models.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnet_types::models::topology {

struct ModelMoeInfo {
    std::uint32_t expert_count = 0;
    std::uint32_t used_expert_count = 0;
    std::optional<std::uint32_t> min_experts_per_node;
    std::optional<std::string> source;
    std::optional<std::string> ranking_source;
    std::vector<std::uint32_t> ranking;  // expert ids, best first
    std::optional<std::uint32_t> ranking_prompt_count;
    std::optional<std::uint32_t> ranking_tokens;
    std::optional<std::string> ranking_layer_scope;
    std::optional<std::string> ranking_origin;

    friend bool operator==(const ModelMoeInfo&, const ModelMoeInfo&) = default;
};

struct ModelTopology {
    std::optional<ModelMoeInfo> moe;
    friend bool operator==(const ModelTopology&, const ModelTopology&) = default;
};

}  // namespace tarnet_types::models::topology
