#include "corvel_protocol/validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace corvel_protocol::validation {

using Code = StageFrameError::Code;

namespace {

std::unexpected<StageFrameError> fail(Code code, std::int64_t value = 0) {
    return std::unexpected(StageFrameError{code, value, {}});
}
std::unexpected<StageFrameError> topology(std::string_view detail) {
    return std::unexpected(StageFrameError{Code::InvalidTopologyStages, 0, std::string(detail)});
}
std::unexpected<StageFrameError> admission(std::string_view detail) {
    return std::unexpected(
        StageFrameError{Code::InvalidAdmissionDescriptor, 0, std::string(detail)});
}

bool is_hex(char c, bool lower_only) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
           || (!lower_only && c >= 'A' && c <= 'F');
}

bool has_prefix_and_lower_hex(std::string_view text, std::string_view prefix) {
    return text.size() == prefix.size() + 64 && text.starts_with(prefix)
           && is_lowercase_sha256_hex(text.substr(prefix.size()));
}

// A present source digest must be 64 lowercase hex characters.
Status check_source_sha(const std::optional<std::string>& sha) {
    if (sha && !is_lowercase_sha256_hex(*sha)) {
        return fail(Code::InvalidSourceModelSha256, static_cast<std::int64_t>(sha->size()));
    }
    return {};
}

Status check_codec(proto::ActivationCodec codec, proto::ActivationCodecPolicy policy) {
    auto c = static_cast<std::int32_t>(codec);
    auto p = static_cast<std::int32_t>(policy);
    if (c < 1 || c > 7) return fail(Code::UnsupportedActivationCodec, c);
    if (!(p == 1 || (p == 2 && c == 1))) return fail(Code::UnsupportedActivationCodecPolicy, p);
    return {};
}

Status check_inventory(const proto::GetLayerInventory& inv) {
    auto policy = static_cast<std::int32_t>(inv.source_resolution_policy);
    if (policy == 1) return check_source_sha(inv.expected_source_model_sha256);
    if (policy == 2) {
        if (!inv.expected_source_model_sha256) return fail(Code::MissingSourceModelSha256);
        return check_source_sha(inv.expected_source_model_sha256);
    }
    return fail(Code::UnsupportedSourceResolutionPolicy, policy);
}

Status check_load(const proto::LoadStage& load, bool local) {
    if (load.participant_set_hash.empty() || load.topology_hash.empty()) {
        return fail(Code::MissingParticipantHashes);
    }
    if (!load.admission) return fail(Code::MissingAdmissionDescriptor);
    if (auto ok = validate_stage_admission_descriptor(*load.admission); !ok) return ok;
    if (load.admission->layer_start != load.layer_start
        || load.admission->layer_end != load.layer_end) {
        return admission("descriptor layer range does not match load range");
    }
    if (auto ok = check_codec(load.activation_codec, load.activation_codec_policy); !ok) return ok;
    if (auto ok = validate_topology_stages(load); !ok) return ok;
    if (local) return validate_local_source_load(load);
    auto policy = static_cast<std::int32_t>(load.source_resolution_policy);
    if (policy == 2 || load.package_ref.starts_with(kLocalGgufPrefix)) {
        return fail(Code::LocalRequiredNeedsLoadLocal);
    }
    if (policy == 1) return check_source_sha(load.source_model_sha256);
    return fail(Code::UnsupportedSourceResolutionPolicy, policy);
}

Status check_status(const proto::StageStatus& status) {
    switch (status.admission_state.index()) {
        case proto::StageStatus::admission_state_idle:
            if (!status.model_id.empty()) return admission("idle status must not identify a model");
            return {};
        case proto::StageStatus::admission_state_admitted: {
            const auto& admitted =
                std::get<proto::StageStatus::admission_state_admitted>(status.admission_state);
            if (!admitted.descriptor) return fail(Code::MissingAdmissionDescriptor);
            if (auto ok = validate_stage_admission_descriptor(*admitted.descriptor); !ok) return ok;
            if (admitted.descriptor->layer_start != status.layer_start
                || admitted.descriptor->layer_end != status.layer_end) {
                return admission("descriptor layer range does not match status range");
            }
            return check_codec(status.activation_codec, status.activation_codec_policy);
        }
        default:
            return fail(Code::MissingAdmissionDescriptor);
    }
}

// Sidecars order by kind, then name (absent first, then bytes), then artifact id.
auto sidecar_key(const proto::StageAdmissionSidecar& s) {
    return std::make_tuple(static_cast<std::int32_t>(s.kind), s.name.has_value(),
                           s.name.value_or(std::string()), s.artifact_id);
}

}  // namespace

std::string StageFrameError::message() const {
    switch (code) {
        case Code::BadGeneration:
            return fmt::format("bad corvel stage generation: expected {}, got {}",
                               kStageControlGeneration, value);
        case Code::InvalidEndpointIdLength:
            return fmt::format("invalid endpoint_id length: expected 32, got {}", value);
        case Code::InvalidArtifactDigestLength:
            return fmt::format("invalid artifact sha256 length: expected 64 hex chars, got {}",
                               value);
        case Code::InvalidSourceModelSha256:
            return fmt::format(
                "invalid source model sha256 length: expected 64 lowercase hex chars, got {}",
                value);
        case Code::MissingSourceModelSha256:
            return "local-required source resolution requires a source model sha256";
        case Code::StrictLoadNeedsLocalRequired:
            return "strict local load requires local-required source policy";
        case Code::LocalRequiredNeedsLoadLocal:
            return "local-required source resolution requires the fail-closed local command";
        case Code::StrictLoadWithProjector:
            return "strict local load cannot carry a projector path";
        case Code::LocalRequiredNeedsRuntimeSlice:
            return fmt::format(
                "local-required source resolution requires RuntimeSlice load mode, got {}", value);
        case Code::StrictLoadNeedsContentAddressedGguf:
            return "strict local load requires a content-addressed GGUF reference";
        case Code::UnsupportedSourceResolutionPolicy:
            return fmt::format("unsupported source resolution policy {}", value);
        case Code::UnsafeArtifactPath:
            return "artifact relative_path must be a safe relative path";
        case Code::ArtifactOffsetBeyondSize:
            return "artifact offset exceeds expected artifact size";
        case Code::MissingCommand:
            return "stage control command is required but missing";
        case Code::MissingResponse:
            return "stage control response is required but missing";
        case Code::MissingAdmissionDescriptor:
            return "generation 11 stage load/status requires an admission descriptor";
        case Code::MissingParticipantHashes:
            return "generation 11 stage load requires participant and topology hashes";
        case Code::UnsupportedActivationCodec:
            return fmt::format("unsupported generation-11 activation codec {}", value);
        case Code::UnsupportedActivationCodecPolicy:
            return fmt::format("unsupported generation-11 activation codec policy {}", value);
        case Code::InvalidTopologyStages:
            return fmt::format("invalid generation-11 topology stage list: {}", detail);
        case Code::InvalidAdmissionDescriptor:
            return fmt::format("invalid stage admission descriptor: {}", detail);
        case Code::MissingTransportTarget:
            return "stage transport target is required but missing";
        case Code::MissingArtifactTransferTarget:
            return "stage artifact transfer target is required but missing";
    }
    return "stage frame error";
}

bool is_lowercase_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return is_hex(c, true); });
}

bool unique_nonempty_values(const std::vector<std::string>& values) {
    std::set<std::string_view> seen;
    for (const auto& v : values) {
        if (v.empty() || !seen.insert(v).second) return false;
    }
    return true;
}

bool strictly_sorted_nonempty(const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].empty()) return false;
        if (i > 0 && !(values[i - 1] < values[i])) return false;
    }
    return true;
}

Status validate_stage_control_request(const proto::StageControlRequest& request) {
    if (request.gen != kStageControlGeneration) return fail(Code::BadGeneration, request.gen);
    if (request.requester_id.size() != kNodeIdBytes) {
        return fail(Code::InvalidEndpointIdLength,
                    static_cast<std::int64_t>(request.requester_id.size()));
    }
    using R = proto::StageControlRequest;
    switch (request.command.index()) {
        case R::command_stop:
        case R::command_status:
        case R::command_claim_coordinator:
            return {};
        case R::command_inventory:
            return check_inventory(std::get<R::command_inventory>(request.command));
        case R::command_load:
            return check_load(std::get<R::command_load>(request.command), false);
        case R::command_load_local:
            return check_load(std::get<R::command_load_local>(request.command), true);
        default:
            return fail(Code::MissingCommand);
    }
}

Status validate_topology_stages(const proto::LoadStage& load) {
    const auto& stages = load.topology_stages;
    if (stages.empty()) return topology("canonical stage list is required");
    std::size_t matches = 0;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const auto& stage = stages[i];
        if (stage.stage_index != i) {
            return topology("stage indexes must be ordered and contiguous from zero");
        }
        if (stage.stage_id.empty() || stage.bind_addr.empty()) {
            return topology("stage id and bind address are required");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (stages[j].stage_id == stage.stage_id) return topology("stage ids must be unique");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (stages[j].node_id == stage.node_id) {
                return topology("stage node ids must be unique");
            }
        }
        if (stage.node_id.size() != kNodeIdBytes) {
            return fail(Code::InvalidEndpointIdLength,
                        static_cast<std::int64_t>(stage.node_id.size()));
        }
        if (stage.layer_start >= stage.layer_end) {
            return topology("stage layer ranges must be non-empty");
        }
        if (i > 0 && stage.layer_start != stages[i - 1].layer_end) {
            return topology("stage layer ranges must be contiguous");
        }
        if (stage.stage_id == load.stage_id) {
            if (stage.stage_index != load.stage_index || stage.layer_start != load.layer_start
                || stage.layer_end != load.layer_end || stage.bind_addr != load.bind_addr) {
                return topology("current stage entry does not match load assignment");
            }
            ++matches;
        }
    }
    if (matches != 1) return topology("current stage must appear exactly once");
    return {};
}

Status validate_local_source_load(const proto::LoadStage& load) {
    if (load.source_resolution_policy != proto::SourceResolution::local_required) {
        return fail(Code::StrictLoadNeedsLocalRequired);
    }
    if (!has_prefix_and_lower_hex(load.package_ref, kLocalGgufPrefix)) {
        return fail(Code::StrictLoadNeedsContentAddressedGguf);
    }
    if (load.load_mode != proto::StageLoadMode::runtime_slice) {
        return fail(Code::LocalRequiredNeedsRuntimeSlice,
                    static_cast<std::int32_t>(load.load_mode));
    }
    if (!load.source_model_sha256) return fail(Code::MissingSourceModelSha256);
    if (auto ok = check_source_sha(load.source_model_sha256); !ok) return ok;
    if (*load.source_model_sha256
        != std::string_view(load.package_ref).substr(kLocalGgufPrefix.size())) {
        return fail(Code::StrictLoadNeedsContentAddressedGguf);
    }
    if (load.projector_path) return fail(Code::StrictLoadWithProjector);
    return {};
}

Status validate_stage_admission_descriptor(const proto::StageAdmissionDescriptor& d) {
    if (d.version != 1) return admission("unsupported descriptor version");
    if (!d.kv_graph_state.empty() && d.kv_graph_state != "dense" && d.kv_graph_state != "recurrent"
        && d.kv_graph_state != "full-state") {
        return admission("unsupported graph state summary");
    }
    if (!has_prefix_and_lower_hex(d.package_id, "sha256:")) {
        return admission("package_id must be a canonical sha256 digest");
    }
    if (!has_prefix_and_lower_hex(d.plan_id, "corvel-plan:v1:")) {
        return admission("plan_id must be a canonical native semantic digest");
    }
    if (d.layer_start >= d.layer_end) return admission("layer range must be non-empty");
    if (d.resident_tensor_ids.empty() || !strictly_sorted_nonempty(d.resident_tensor_ids)) {
        return admission("resident tensor ids must be non-empty, strictly sorted, and unique");
    }
    bool profiles_sorted = !d.profiles.empty();
    for (std::size_t i = 0; profiles_sorted && i < d.profiles.size(); ++i) {
        if (d.profiles[i].profile_id.empty()
            || (i > 0 && !(d.profiles[i - 1].profile_id < d.profiles[i].profile_id))) {
            profiles_sorted = false;
        }
    }
    if (!profiles_sorted) {
        return admission("profiles must be non-empty, strictly sorted by profile_id, and unique");
    }
    for (const auto& p : d.profiles) {
        if (p.graph_identity.empty() || p.profile_identity.empty() || p.slice_identity.empty()
            || p.source_snapshot_identity.empty() || p.graph_configuration_id.empty()
            || p.backend_id.empty()) {
            return admission("profile identities are required");
        }
        if (!unique_nonempty_values(p.activation_imports)
            || !unique_nonempty_values(p.activation_exports)
            || !unique_nonempty_values(p.activation_import_bindings)
            || !unique_nonempty_values(p.activation_export_bindings)
            || p.activation_imports.size() != p.activation_import_bindings.size()
            || p.activation_exports.size() != p.activation_export_bindings.size()) {
            return admission(
                "activation frontier identities and bindings must be paired, non-empty, and "
                "unique within each edge");
        }
    }
    for (std::size_t i = 0; i < d.sidecars.size(); ++i) {
        const auto& s = d.sidecars[i];
        if (s.artifact_id.empty() || s.kind != proto::StageAdmissionSidecarKind::mmproj) {
            return admission("sidecar kind and artifact_id are required");
        }
        if (i > 0 && !(sidecar_key(d.sidecars[i - 1]) < sidecar_key(s))) {
            return admission("sidecars must be strictly sorted and unique");
        }
    }
    return {};
}

Status validate_stage_control_response(const proto::StageControlResponse& response) {
    if (response.gen != kStageControlGeneration) return fail(Code::BadGeneration, response.gen);
    using R = proto::StageControlResponse;
    switch (response.response.index()) {
        case R::response_inventory:
            return check_source_sha(
                std::get<R::response_inventory>(response.response).source_model_sha256);
        case R::response_ready: {
            const auto& ready = std::get<R::response_ready>(response.response);
            if (!ready.status) return fail(Code::MissingAdmissionDescriptor);
            return check_status(*ready.status);
        }
        case R::response_statuses:
            for (const auto& status : std::get<R::response_statuses>(response.response).statuses) {
                if (auto ok = check_status(status); !ok) return ok;
            }
            return {};
        case R::response_claim_accepted:
            return {};
        default:
            return fail(Code::MissingResponse);
    }
}

Status validate_stage_artifact_transfer_request(const proto::StageArtifactTransferRequest& r) {
    if (r.gen != kStageControlGeneration) return fail(Code::BadGeneration, r.gen);
    if (r.requester_id.size() != kNodeIdBytes) {
        return fail(Code::InvalidEndpointIdLength,
                    static_cast<std::int64_t>(r.requester_id.size()));
    }
    if (r.topology_id.empty() || r.run_id.empty() || r.stage_id.empty() || r.package_ref.size() <= 4
        || !r.package_ref.starts_with("hf://")) {
        return fail(Code::MissingArtifactTransferTarget);
    }
    if (auto ok = validate_artifact_digest(r.manifest_sha256); !ok) return ok;
    if (r.expected_sha256) {
        if (auto ok = validate_artifact_digest(*r.expected_sha256); !ok) return ok;
    }
    if (r.expected_size && r.offset > *r.expected_size) return fail(Code::ArtifactOffsetBeyondSize);
    return validate_safe_relative_artifact_path(r.relative_path);
}

Status validate_stage_artifact_transfer_response(const proto::StageArtifactTransferResponse& r) {
    if (r.gen != kStageControlGeneration) return fail(Code::BadGeneration, r.gen);
    if (r.sha256) return validate_artifact_digest(*r.sha256);
    return {};
}

Status validate_stage_transport_open(const proto::StageTransportOpen& open) {
    if (open.gen != kStageControlGeneration) return fail(Code::BadGeneration, open.gen);
    if (open.requester_id.size() != kNodeIdBytes) {
        return fail(Code::InvalidEndpointIdLength,
                    static_cast<std::int64_t>(open.requester_id.size()));
    }
    if (open.topology_id.empty() || open.run_id.empty() || open.stage_id.empty()) {
        return fail(Code::MissingTransportTarget);
    }
    return {};
}

Status validate_artifact_digest(std::string_view digest) {
    if (digest.size() != 64
        || !std::ranges::all_of(digest, [](char c) { return is_hex(c, false); })) {
        return fail(Code::InvalidArtifactDigestLength, static_cast<std::int64_t>(digest.size()));
    }
    return {};
}

Status validate_safe_relative_artifact_path(std::string_view path) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    if (std::ranges::all_of(path, blank)) return fail(Code::UnsafeArtifactPath);
    if (path.starts_with('/')) return fail(Code::UnsafeArtifactPath);
    std::size_t components = 0;
    std::size_t at = 0;
    bool first = true;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (part == "..") return fail(Code::UnsafeArtifactPath);
        if (part == "." && first) return fail(Code::UnsafeArtifactPath);
        if (!part.empty() && part != ".") ++components;
        if (!part.empty()) first = false;
        at = end + 1;
    }
    if (components == 0) return fail(Code::UnsafeArtifactPath);
    return {};
}

}  // namespace corvel_protocol::validation
