#pragma once
// Records of the vuvi model catalog: models usable through this node and who serves them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_model_artifact/capabilities.hpp"
#include "support/json.hpp"
#include "tarnet_types/vuvi.hpp"

namespace tarnet_types::models::discovery {

using tarnet_types::vuvi::ModelRuntimeDescriptor;
using tarnet_types::vuvi::ModelWorkloadClass;
using tarnet_types::vuvi::ServedModelMetadata;

enum class VuviModelKind { Llm, Model, Virtual, Unknown };
enum class VuviModelAvailability { Available, Unavailable, Unknown };

std::string_view to_wire(VuviModelKind k);
std::string_view to_wire(VuviModelAvailability a);

struct VuviModelProvider {
    std::string provider_id;
    bool local = false;
    std::optional<std::string> endpoint_id;
    std::optional<std::string> plugin;
    std::optional<ModelWorkloadClass> workload_class;
    bool available = false;
    std::vector<std::string> operations;
    std::optional<corvel_model_artifact::capabilities::ModelCapabilities> capabilities;
    std::optional<ServedModelMetadata> metadata;
    std::optional<ModelRuntimeDescriptor> runtime;
    std::optional<support::json::Value> thinking;
    std::optional<support::json::Value> requires_;
};

struct VuviModel {
    std::string id;
    std::string display_name;
    VuviModelKind kind = VuviModelKind::Unknown;
    std::optional<ModelWorkloadClass> workload_class;
    VuviModelAvailability availability = VuviModelAvailability::Unknown;
    std::vector<std::string> operations;
    std::optional<ServedModelMetadata> metadata;
    std::vector<VuviModelProvider> providers;
    std::optional<support::json::Value> virtual_model;

    // A chat entry with at least one available causal-generation provider.
    bool is_available_llm() const;
};

struct VuviModelPage {
    std::vector<VuviModel> data;
    std::optional<std::string> next_cursor;
};

inline constexpr std::uint64_t kDefaultPageSize = 100;
inline constexpr std::uint64_t kMaxPageSize = 500;

struct VuviModelQuery {
    std::optional<ModelWorkloadClass> workload_class;
    std::optional<VuviModelKind> kind;
    std::optional<bool> available;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cursor;
};

// JSON value trees (object keys kept in record order).
support::json::Value to_json(const ServedModelMetadata& m);
support::json::Value to_json(const ModelRuntimeDescriptor& r);
support::json::Value to_json(const corvel_model_artifact::capabilities::ModelCapabilities& c);
support::json::Value to_json(const VuviModelProvider& p);
support::json::Value to_json(const VuviModel& m);
support::json::Value to_json(const VuviModelPage& p);

// Compact JSON text.
std::string to_json_string(const VuviModelProvider& p);
std::string to_json_string(const VuviModel& m);
std::string to_json_string(const VuviModelPage& p);

support::json::Result<std::optional<ModelWorkloadClass>> deserialize_workload_filter(
    const support::json::Value& v);
support::json::Result<VuviModelKind> read_model_kind(const support::json::Value& v);
support::json::Result<VuviModelQuery> read_model_query(const support::json::Value& v);

}  // namespace tarnet_types::models::discovery
