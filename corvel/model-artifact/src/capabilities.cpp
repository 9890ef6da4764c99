#include "corvel_model_artifact/capabilities.hpp"

namespace corvel_model_artifact::capabilities {

std::string_view to_string(CapabilityLevel level) {
    switch (level) {
        case CapabilityLevel::None:
            return "none";
        case CapabilityLevel::Likely:
            return "likely";
        case CapabilityLevel::Supported:
            return "supported";
    }
    return "none";
}

std::optional<CapabilityLevel> capability_level_from_string(std::string_view text) {
    if (text == "none") return CapabilityLevel::None;
    if (text == "likely") return CapabilityLevel::Likely;
    if (text == "supported") return CapabilityLevel::Supported;
    return std::nullopt;
}

}  // namespace corvel_model_artifact::capabilities
