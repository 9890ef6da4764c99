// The checked in-memory form of a stage admission: which package (by content digest), which
// native plan (by semantic digest), which execution contract, layer range, resident tensors,
// sidecar artifacts and execution profiles a stage is admitted to run. The coordinator builds
// one per stage from its admission plan, sends it in every stage load, and compares it with
// what the stage reports in its status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvel_protocol/stage_messages.hpp"
#include "corvel_protocol/validation.hpp"

namespace corvel_protocol::admission {

enum class StageAdmissionSidecarKind : std::uint8_t { Mmproj };

struct StageAdmissionSidecar {
    StageAdmissionSidecarKind kind = StageAdmissionSidecarKind::Mmproj;
    std::string artifact_id;
    std::optional<std::string> name;
    friend bool operator==(const StageAdmissionSidecar&, const StageAdmissionSidecar&) = default;
};

struct StageAdmissionProfile {
    std::string profile_id;
    std::string graph_identity;
    std::string profile_identity;
    std::string slice_identity;
    std::string source_snapshot_identity;
    std::string graph_configuration_id;
    std::string backend_id;
    std::vector<std::string> activation_imports;
    std::vector<std::string> activation_exports;
    std::vector<std::string> activation_import_bindings;
    std::vector<std::string> activation_export_bindings;
    friend bool operator==(const StageAdmissionProfile&, const StageAdmissionProfile&) = default;
};

// What the admission planner (model packages and stage admission) hands over for one stage;
// a planned profile carries further planning data that the descriptor does not keep.
struct PlannedStageSidecar {
    std::string artifact_id;
    std::optional<std::string> name;
};
struct PlannedStageAdmission {
    std::string package_content_digest;  // "sha256:" and 64 lowercase hex
    std::string plan_digest;             // "corvel-plan:v1:" and 64 lowercase hex
    std::string execution_contract;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    std::vector<std::string> resident_tensor_ids;
    std::vector<PlannedStageSidecar> sidecars;
    std::vector<StageAdmissionProfile> profiles;
    std::string kv_graph_state;
};

struct StageAdmissionDescriptor {
    std::uint32_t version = 1;
    std::string package_id;
    std::string plan_id;
    std::string execution_contract;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    std::vector<std::string> resident_tensor_ids;
    std::vector<StageAdmissionSidecar> sidecars;
    std::vector<StageAdmissionProfile> profiles;
    std::string kv_graph_state;  // "", "dense", "recurrent" or "full-state"

    // Validated on the way in: the first broken rule, as the stage-control checks word it.
    static std::expected<StageAdmissionDescriptor, validation::StageFrameError> from_proto(
        proto::StageAdmissionDescriptor message);
    // Not validated: the sending side trusts its plan, the receiving side checks.
    proto::StageAdmissionDescriptor to_proto() &&;
    proto::StageAdmissionDescriptor to_proto() const&;
    static StageAdmissionDescriptor from_planned(const PlannedStageAdmission& plan);

    // Equal in every field, lists element by element in order.
    friend bool operator==(const StageAdmissionDescriptor&,
                           const StageAdmissionDescriptor&) = default;
};

}  // namespace corvel_protocol::admission
