#include "corvel_protocol/admission.hpp"

#include "support/propagate.hpp"

namespace corvel_protocol::admission {

namespace {

StageAdmissionProfile profile_from(proto::StageAdmissionProfile&& p) {
    return {std::move(p.profile_id),
            std::move(p.graph_identity),
            std::move(p.profile_identity),
            std::move(p.slice_identity),
            std::move(p.source_snapshot_identity),
            std::move(p.graph_configuration_id),
            std::move(p.backend_id),
            std::move(p.activation_imports),
            std::move(p.activation_exports),
            std::move(p.activation_import_bindings),
            std::move(p.activation_export_bindings)};
}

proto::StageAdmissionProfile profile_to(StageAdmissionProfile&& p) {
    proto::StageAdmissionProfile out;
    out.profile_id = std::move(p.profile_id);
    out.graph_identity = std::move(p.graph_identity);
    out.profile_identity = std::move(p.profile_identity);
    out.slice_identity = std::move(p.slice_identity);
    out.source_snapshot_identity = std::move(p.source_snapshot_identity);
    out.graph_configuration_id = std::move(p.graph_configuration_id);
    out.backend_id = std::move(p.backend_id);
    out.activation_imports = std::move(p.activation_imports);
    out.activation_exports = std::move(p.activation_exports);
    out.activation_import_bindings = std::move(p.activation_import_bindings);
    out.activation_export_bindings = std::move(p.activation_export_bindings);
    return out;
}

}  // namespace

std::expected<StageAdmissionDescriptor, validation::StageFrameError>
StageAdmissionDescriptor::from_proto(proto::StageAdmissionDescriptor m) {
    ZZ_RETURN_IF_ERROR(validation::validate_stage_admission_descriptor(m));
    StageAdmissionDescriptor d;
    d.version = m.version;
    d.package_id = std::move(m.package_id);
    d.plan_id = std::move(m.plan_id);
    d.execution_contract = std::move(m.execution_contract);
    d.layer_start = m.layer_start;
    d.layer_end = m.layer_end;
    d.resident_tensor_ids = std::move(m.resident_tensor_ids);
    for (auto& s : m.sidecars) {
        if (s.kind != proto::StageAdmissionSidecarKind::mmproj) {
            return std::unexpected(validation::StageFrameError{
                validation::StageFrameError::Code::InvalidAdmissionDescriptor, 0,
                "unsupported sidecar kind"});
        }
        d.sidecars.push_back(
            {StageAdmissionSidecarKind::Mmproj, std::move(s.artifact_id), std::move(s.name)});
    }
    for (auto& p : m.profiles)
        d.profiles.push_back(profile_from(std::move(p)));
    d.kv_graph_state = std::move(m.kv_graph_state);
    return d;
}

proto::StageAdmissionDescriptor StageAdmissionDescriptor::to_proto() && {
    proto::StageAdmissionDescriptor m;
    m.version = version;
    m.package_id = std::move(package_id);
    m.plan_id = std::move(plan_id);
    m.layer_start = layer_start;
    m.layer_end = layer_end;
    m.resident_tensor_ids = std::move(resident_tensor_ids);
    for (auto& s : sidecars) {
        m.sidecars.push_back({proto::StageAdmissionSidecarKind::mmproj, std::move(s.artifact_id),
                              std::move(s.name)});
    }
    for (auto& p : profiles)
        m.profiles.push_back(profile_to(std::move(p)));
    m.execution_contract = std::move(execution_contract);
    m.kv_graph_state = std::move(kv_graph_state);
    return m;
}

proto::StageAdmissionDescriptor StageAdmissionDescriptor::to_proto() const& {
    return StageAdmissionDescriptor(*this).to_proto();
}

StageAdmissionDescriptor StageAdmissionDescriptor::from_planned(const PlannedStageAdmission& plan) {
    StageAdmissionDescriptor d;
    d.version = 1;
    d.package_id = plan.package_content_digest;
    d.plan_id = plan.plan_digest;
    d.execution_contract = plan.execution_contract;
    d.layer_start = plan.layer_start;
    d.layer_end = plan.layer_end;
    d.resident_tensor_ids = plan.resident_tensor_ids;
    for (const auto& s : plan.sidecars)
        d.sidecars.push_back({StageAdmissionSidecarKind::Mmproj, s.artifact_id, s.name});
    d.profiles = plan.profiles;
    d.kv_graph_state = plan.kv_graph_state;
    return d;
}

}  // namespace corvel_protocol::admission
