// The wiring manifest: model-scope settings that parse but have no runtime consumer, are
// rejected by policy, or fail later when a model loads.
#pragma once

#include <string_view>
#include <vector>

namespace tarnet_config::wiring_validation {

enum class WiringBehavior { None, Rejected, FailsDownstream, NotSupported };

struct WiringManifestRow {
    std::string_view path;
    std::string_view owner;
    std::string_view reason;
    WiringBehavior behavior;
};

// 300 rows in table order.
const std::vector<WiringManifestRow>& wiring_manifest();

}  // namespace tarnet_config::wiring_validation
