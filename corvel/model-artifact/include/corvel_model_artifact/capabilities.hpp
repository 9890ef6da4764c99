#pragma once
// What a model can do, graded per capability.

#include <optional>
#include <string_view>

namespace corvel_model_artifact::capabilities {

// Ordered grades; evidence only ever raises one.
enum class CapabilityLevel { None, Likely, Supported };

std::string_view to_string(CapabilityLevel level);
std::optional<CapabilityLevel> capability_level_from_string(std::string_view text);
inline bool is_present(CapabilityLevel level) {
    return level != CapabilityLevel::None;
}

struct ModelCapabilities {
    bool multimodal = false;
    CapabilityLevel vision = CapabilityLevel::None;
    CapabilityLevel audio = CapabilityLevel::None;
    CapabilityLevel reasoning = CapabilityLevel::None;
    CapabilityLevel tool_use = CapabilityLevel::None;
    bool moe = false;
    CapabilityLevel system_one = CapabilityLevel::None;

    friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

}  // namespace corvel_model_artifact::capabilities
