#include "corvel_protocol/validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvel_protocol/admission.hpp"

namespace proto = corvel_protocol::proto;
namespace validation = corvel_protocol::validation;
namespace admission = corvel_protocol::admission;
using support::Bytes;

namespace {

const std::string kDigest(64, 'c');

proto::StageAdmissionDescriptor descriptor(std::uint32_t start, std::uint32_t end) {
    proto::StageAdmissionDescriptor d;
    d.version = 1;
    d.package_id = "sha256:" + std::string(64, 'a');
    d.plan_id = "corvel-plan:v1:" + std::string(64, 'b');
    d.layer_start = start;
    d.layer_end = end;
    d.resident_tensor_ids = {"blk.10.attn_q.weight", "blk.10.ffn_up.weight"};
    d.profiles.push_back({"decode",
                          "graph",
                          "profile",
                          "slice",
                          "snapshot",
                          "config",
                          "cpu",
                          {"frontier.in"},
                          {"frontier.out"},
                          {"bind.in"},
                          {"bind.out"}});
    d.execution_contract = "contract";
    d.kv_graph_state = "dense";
    return d;
}

proto::StageTopologyStage topology_stage(std::uint32_t index, std::uint32_t start,
                                         std::uint32_t end) {
    return {"stage-" + std::to_string(index),
            index,
            Bytes(32, static_cast<std::uint8_t>(index + 1)),
            start,
            end,
            "10.0.0." + std::to_string(index) + ":7000"};
}

// Stage 1 of layers [10, 20) in a three-stage topology over [0, 30).
proto::LoadStage load_stage() {
    proto::LoadStage load;
    load.topology_id = "topo";
    load.run_id = "run";
    load.model_id = "model";
    load.package_ref = "hf://org/model";
    load.stage_id = "stage-1";
    load.stage_index = 1;
    load.layer_start = 10;
    load.layer_end = 20;
    load.bind_addr = "10.0.0.1:7000";
    load.load_mode = proto::StageLoadMode::runtime_slice;
    load.source_resolution_policy = proto::SourceResolution::normal;
    load.admission = descriptor(10, 20);
    load.participant_set_hash = "participants";
    load.topology_hash = "topology";
    load.activation_codec = proto::ActivationCodec::raw_f32_v1;
    load.activation_codec_policy = proto::ActivationCodecPolicy::fixed;
    load.topology_stages = {topology_stage(0, 0, 10), topology_stage(1, 10, 20),
                            topology_stage(2, 20, 30)};
    return load;
}

proto::StageControlRequest request_with(proto::LoadStage load, bool local = false) {
    proto::StageControlRequest r{16, Bytes(32, 9), {}};
    if (local) {
        r.command.emplace<proto::StageControlRequest::command_load_local>(std::move(load));
    } else {
        r.command.emplace<proto::StageControlRequest::command_load>(std::move(load));
    }
    return r;
}

proto::LoadStage local_load() {
    auto load = load_stage();
    load.source_resolution_policy = proto::SourceResolution::local_required;
    load.package_ref = "local-gguf://sha256/" + kDigest;
    load.source_model_sha256 = kDigest;
    return load;
}

std::string outcome(const validation::Status& s) {
    return s ? std::string("ok") : s.error().message();
}

struct LoadCase {
    std::string name;
    std::function<void(proto::LoadStage&)> change;
    std::string expected;
    bool local = false;
};

TEST(StageControlValidation, LoadCommandsTableOfRules) {
    const std::string topo = "invalid generation-11 topology stage list: ";
    const std::string adm = "invalid stage admission descriptor: ";
    const std::vector<LoadCase> cases = {
        {"valid load", [](auto&) {}, "ok"},
        {"missing hashes", [](auto& l) { l.topology_hash.clear(); },
         "generation 11 stage load requires participant and topology hashes"},
        {"missing admission", [](auto& l) { l.admission.reset(); },
         "generation 11 stage load/status requires an admission descriptor"},
        {"admission range differs", [](auto& l) { l.admission = descriptor(10, 21); },
         adm + "descriptor layer range does not match load range"},
        {"codec 0", [](auto& l) { l.activation_codec = proto::ActivationCodec{}; },
         "unsupported generation-11 activation codec 0"},
        {"codec 8", [](auto& l) { l.activation_codec = proto::ActivationCodec{8}; },
         "unsupported generation-11 activation codec 8"},
        {"automatic policy needs raw",
         [](auto& l) {
             l.activation_codec = proto::ActivationCodec::f16_rne_v1;
             l.activation_codec_policy = proto::ActivationCodecPolicy::auto_lossless_v1;
         },
         "unsupported generation-11 activation codec policy 2"},
        {"automatic policy with raw",
         [](auto& l) {
             l.activation_codec_policy = proto::ActivationCodecPolicy::auto_lossless_v1;
         },
         "ok"},
        {"policy 0", [](auto& l) { l.activation_codec_policy = proto::ActivationCodecPolicy{}; },
         "unsupported generation-11 activation codec policy 0"},
        {"policy 3", [](auto& l) { l.activation_codec_policy = proto::ActivationCodecPolicy{3}; },
         "unsupported generation-11 activation codec policy 3"},
        {"no stages", [](auto& l) { l.topology_stages.clear(); },
         topo + "canonical stage list is required"},
        {"index gap", [](auto& l) { l.topology_stages[2].stage_index = 3; },
         topo + "stage indexes must be ordered and contiguous from zero"},
        {"missing bind address", [](auto& l) { l.topology_stages[0].bind_addr.clear(); },
         topo + "stage id and bind address are required"},
        {"second entry for the stage", [](auto& l) { l.topology_stages[2].stage_id = "stage-1"; },
         topo + "stage ids must be unique"},
        {"repeated node", [](auto& l) { l.topology_stages[2].node_id = Bytes(32, 1); },
         topo + "stage node ids must be unique"},
        {"short node id", [](auto& l) { l.topology_stages[1].node_id = Bytes(31, 7); },
         "invalid endpoint_id length: expected 32, got 31"},
        {"empty range", [](auto& l) { l.topology_stages[2].layer_start = 30; },
         topo + "stage layer ranges must be non-empty"},
        {"layer gap",
         [](auto& l) {
             l.topology_stages[1].layer_start = 11;
             l.layer_start = 11;
             l.admission = descriptor(11, 20);
         },
         topo + "stage layer ranges must be contiguous"},
        {"entry differs from load", [](auto& l) { l.topology_stages[1].bind_addr = "x:1"; },
         topo + "current stage entry does not match load assignment"},
        {"stage absent", [](auto& l) { l.stage_id = "stage-9"; },
         topo + "current stage must appear exactly once"},
        {"local policy on load",
         [](auto& l) { l.source_resolution_policy = proto::SourceResolution::local_required; },
         "local-required source resolution requires the fail-closed local command"},
        {"local reference on load",
         [](auto& l) { l.package_ref = "local-gguf://sha256/" + kDigest; },
         "local-required source resolution requires the fail-closed local command"},
        {"policy 7 on load",
         [](auto& l) { l.source_resolution_policy = proto::SourceResolution{7}; },
         "unsupported source resolution policy 7"},
        {"upper-case source digest",
         [](auto& l) { l.source_model_sha256 = std::string(63, 'a') + "A"; },
         "invalid source model sha256 length: expected 64 lowercase hex chars, got 64"},
        {"short source digest", [](auto& l) { l.source_model_sha256 = "abc"; },
         "invalid source model sha256 length: expected 64 lowercase hex chars, got 3"},
        {"valid local load", [](auto& l) { l = local_load(); }, "ok", true},
        {"local load needs local policy",
         [](auto& l) {
             l = local_load();
             l.source_resolution_policy = proto::SourceResolution::normal;
         },
         "strict local load requires local-required source policy", true},
        {"local load needs content address",
         [](auto& l) {
             l = local_load();
             l.package_ref = "hf://org/model";
         },
         "strict local load requires a content-addressed GGUF reference", true},
        {"local load needs runtime slice",
         [](auto& l) {
             l = local_load();
             l.load_mode = proto::StageLoadMode::artifact_slice;
         },
         "local-required source resolution requires RuntimeSlice load mode, got 3", true},
        {"local load needs source digest",
         [](auto& l) {
             l = local_load();
             l.source_model_sha256.reset();
         },
         "local-required source resolution requires a source model sha256", true},
        {"local digests differ",
         [](auto& l) {
             l = local_load();
             l.source_model_sha256 = std::string(64, 'd');
         },
         "strict local load requires a content-addressed GGUF reference", true},
        {"local load with projector",
         [](auto& l) {
             l = local_load();
             l.projector_path = "/models/mmproj.gguf";
         },
         "strict local load cannot carry a projector path", true},
    };
    for (const auto& c : cases) {
        auto load = load_stage();
        c.change(load);
        EXPECT_EQ(outcome(validation::validate_stage_control_request(request_with(load, c.local))),
                  c.expected)
            << c.name;
    }
}

TEST(StageControlValidation, EnvelopeAndInventoryRules) {
    auto r = request_with(load_stage());
    r.gen = 15;
    r.requester_id.clear();  // never looked at: the generation comes first
    EXPECT_EQ(outcome(validation::validate_stage_control_request(r)),
              "bad corvel stage generation: expected 16, got 15");
    r.gen = 16;
    EXPECT_EQ(outcome(validation::validate_stage_control_request(r)),
              "invalid endpoint_id length: expected 32, got 0");
    r.requester_id = Bytes(32, 1);
    r.command = {};
    EXPECT_EQ(outcome(validation::validate_stage_control_request(r)),
              "stage control command is required but missing");
    r.command.emplace<proto::StageControlRequest::command_stop>();
    EXPECT_EQ(outcome(validation::validate_stage_control_request(r)), "ok");

    struct Inventory {
        proto::SourceResolution policy;
        std::optional<std::string> expected;
        std::string outcome;
    };
    const std::vector<Inventory> inventories = {
        {proto::SourceResolution::normal, std::nullopt, "ok"},
        {proto::SourceResolution::normal, kDigest, "ok"},
        {proto::SourceResolution::normal, "xyz",
         "invalid source model sha256 length: expected 64 lowercase hex chars, got 3"},
        {proto::SourceResolution::local_required, std::nullopt,
         "local-required source resolution requires a source model sha256"},
        {proto::SourceResolution::local_required, kDigest, "ok"},
        {proto::SourceResolution{}, std::nullopt, "unsupported source resolution policy 0"},
    };
    for (const auto& i : inventories) {
        proto::GetLayerInventory inv;
        inv.source_resolution_policy = i.policy;
        inv.expected_source_model_sha256 = i.expected;
        r.command.emplace<proto::StageControlRequest::command_inventory>(inv);
        EXPECT_EQ(outcome(validation::validate_stage_control_request(r)), i.outcome);
    }
}

TEST(StageControlValidation, AdmissionDescriptorRules) {
    const std::string adm = "invalid stage admission descriptor: ";
    using Change = std::function<void(proto::StageAdmissionDescriptor&)>;
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](auto&) {}, "ok"},
        {[](auto& d) { d.version = 2; }, adm + "unsupported descriptor version"},
        {[](auto& d) { d.kv_graph_state = "Dense"; }, adm + "unsupported graph state summary"},
        {[](auto& d) { d.kv_graph_state.clear(); }, "ok"},
        {[](auto& d) { d.package_id = "sha256:" + std::string(64, 'A'); },
         adm + "package_id must be a canonical sha256 digest"},
        {[](auto& d) { d.plan_id = "corvel-plan:v2:" + std::string(64, 'b'); },
         adm + "plan_id must be a canonical native semantic digest"},
        {[](auto& d) { d.layer_end = d.layer_start; }, adm + "layer range must be non-empty"},
        {[](auto& d) { std::swap(d.resident_tensor_ids[0], d.resident_tensor_ids[1]); },
         adm + "resident tensor ids must be non-empty, strictly sorted, and unique"},
        {[](auto& d) { d.resident_tensor_ids.clear(); },
         adm + "resident tensor ids must be non-empty, strictly sorted, and unique"},
        {[](auto& d) { d.profiles.push_back(d.profiles[0]); },
         adm + "profiles must be non-empty, strictly sorted by profile_id, and unique"},
        {[](auto& d) { d.profiles[0].backend_id.clear(); },
         adm + "profile identities are required"},
        {[](auto& d) { d.profiles[0].activation_import_bindings.clear(); },
         adm
             + "activation frontier identities and bindings must be paired, non-empty, and "
               "unique within each edge"},
        {[](auto& d) {
             d.sidecars = {{proto::StageAdmissionSidecarKind::mmproj, "b", std::nullopt},
                           {proto::StageAdmissionSidecarKind::mmproj, "a", "a"}};
         },
         "ok"},
        {[](auto& d) {
             d.sidecars = {{proto::StageAdmissionSidecarKind::mmproj, "a", "a"},
                           {proto::StageAdmissionSidecarKind::mmproj, "b", std::nullopt}};
         },
         adm + "sidecars must be strictly sorted and unique"},
        {[](auto& d) {
             d.sidecars = {{proto::StageAdmissionSidecarKind{}, "a", std::nullopt}};
         },
         adm + "sidecar kind and artifact_id are required"},
    };
    for (const auto& [change, expected] : cases) {
        auto d = descriptor(10, 20);
        change(d);
        EXPECT_EQ(outcome(validation::validate_stage_admission_descriptor(d)), expected);
    }
}

TEST(StageControlValidation, ResponsesCheckEveryStatus) {
    auto status_admitted = [](std::uint32_t start, std::uint32_t end) {
        proto::StageStatus s;
        s.model_id = "model";
        s.layer_start = start;
        s.layer_end = end;
        s.activation_codec = proto::ActivationCodec::bf16_rne_v1;
        s.activation_codec_policy = proto::ActivationCodecPolicy::fixed;
        s.admission_state.emplace<proto::StageStatus::admission_state_admitted>(
            proto::StageAdmissionAdmitted{descriptor(10, 20)});
        return s;
    };
    proto::StageStatus idle;
    idle.admission_state.emplace<proto::StageStatus::admission_state_idle>();

    auto with_statuses = [](std::vector<proto::StageStatus> list) {
        proto::StageControlResponse r{16, {}};
        r.response.emplace<proto::StageControlResponse::response_statuses>(
            proto::StageStatusList{std::move(list)});
        return validation::validate_stage_control_response(r);
    };
    EXPECT_EQ(outcome(with_statuses({idle, status_admitted(10, 20)})), "ok");
    auto named_idle = idle;
    named_idle.model_id = "model";
    EXPECT_EQ(outcome(with_statuses({named_idle})),
              "invalid stage admission descriptor: idle status must not identify a model");
    EXPECT_EQ(outcome(with_statuses({status_admitted(10, 21)})),
              "invalid stage admission descriptor: descriptor layer range does not match status "
              "range");
    auto policy = status_admitted(10, 20);
    policy.activation_codec_policy = proto::ActivationCodecPolicy::auto_lossless_v1;
    EXPECT_EQ(outcome(with_statuses({idle, policy})),
              "unsupported generation-11 activation codec policy 2");
    EXPECT_EQ(outcome(with_statuses({proto::StageStatus{}})),
              "generation 11 stage load/status requires an admission descriptor");

    proto::StageControlResponse ready{16, {}};
    ready.response.emplace<proto::StageControlResponse::response_ready>();
    EXPECT_EQ(outcome(validation::validate_stage_control_response(ready)),
              "generation 11 stage load/status requires an admission descriptor");
    proto::StageControlResponse none{16, {}};
    EXPECT_EQ(outcome(validation::validate_stage_control_response(none)),
              "stage control response is required but missing");
    proto::StageControlResponse inventory{16, {}};
    inventory.response.emplace<proto::StageControlResponse::response_inventory>()
        .source_model_sha256 = std::string(64, 'F');
    EXPECT_EQ(outcome(validation::validate_stage_control_response(inventory)),
              "invalid source model sha256 length: expected 64 lowercase hex chars, got 64");
    inventory.gen = 0;
    EXPECT_EQ(outcome(validation::validate_stage_control_response(inventory)),
              "bad corvel stage generation: expected 16, got 0");
}

TEST(StageControlValidation, ArtifactTransfersAndPaths) {
    auto request = [] {
        proto::StageArtifactTransferRequest r;
        r.gen = 16;
        r.requester_id = Bytes(32, 3);
        r.topology_id = "t";
        r.run_id = "r";
        r.stage_id = "s";
        r.package_ref = "hf://org/model";
        r.manifest_sha256 = std::string(64, 'A');  // either case
        r.relative_path = "blobs/model.gguf";
        r.offset = 10;
        r.expected_size = 10;
        return r;
    };
    using Change = std::function<void(proto::StageArtifactTransferRequest&)>;
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](auto&) {}, "ok"},
        {[](auto& r) { r.offset = 11; }, "artifact offset exceeds expected artifact size"},
        {[](auto& r) {
             r.expected_size.reset();
             r.offset = 1'000'000;
         },
         "ok"},
        {[](auto& r) { r.package_ref = "hf:/"; },
         "stage artifact transfer target is required but missing"},
        {[](auto& r) { r.run_id.clear(); },
         "stage artifact transfer target is required but missing"},
        {[](auto& r) { r.manifest_sha256 = "abc"; },
         "invalid artifact sha256 length: expected 64 hex chars, got 3"},
        {[](auto& r) { r.expected_sha256 = std::string(63, 'a') + "g"; },
         "invalid artifact sha256 length: expected 64 hex chars, got 64"},
        {[](auto& r) { r.relative_path = "../secrets"; },
         "artifact relative_path must be a safe relative path"},
    };
    for (const auto& [change, expected] : cases) {
        auto r = request();
        change(r);
        EXPECT_EQ(outcome(validation::validate_stage_artifact_transfer_request(r)), expected);
    }
    EXPECT_EQ(outcome(validation::validate_stage_artifact_transfer_response(
                  {16, true, 5, std::string(64, 'e'), {}})),
              "ok");
    EXPECT_EQ(
        outcome(validation::validate_stage_artifact_transfer_response({16, true, 5, "e", {}})),
        "invalid artifact sha256 length: expected 64 hex chars, got 1");

    for (std::string_view ok : {"a/b.gguf", "a/./b", "a//b", "model.gguf", "a/b/"}) {
        EXPECT_TRUE(validation::validate_safe_relative_artifact_path(ok)) << ok;
    }
    for (std::string_view bad : {"/a", "./a", "a/../b", "..", "", "   ", ".", "a/.."}) {
        EXPECT_FALSE(validation::validate_safe_relative_artifact_path(bad)) << bad;
    }

    proto::StageTransportOpen open{16, Bytes(32, 1), "t", "r", ""};
    EXPECT_EQ(outcome(validation::validate_stage_transport_open(open)),
              "stage transport target is required but missing");
    open.stage_id = "s";
    EXPECT_EQ(outcome(validation::validate_stage_transport_open(open)), "ok");
}

TEST(StageAdmissionDescriptor, ConvertsBothWaysAndFromAPlan) {
    auto message = descriptor(10, 20);
    message.sidecars = {{proto::StageAdmissionSidecarKind::mmproj, "mmproj-f16", "vision"}};
    auto d = admission::StageAdmissionDescriptor::from_proto(message);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->to_proto(), message);
    auto back = admission::StageAdmissionDescriptor::from_proto(d->to_proto());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *d);

    auto wrong = message;
    wrong.version = 2;
    auto refused = admission::StageAdmissionDescriptor::from_proto(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "invalid stage admission descriptor: unsupported descriptor version");

    auto reordered = *d;
    std::swap(reordered.resident_tensor_ids[0], reordered.resident_tensor_ids[1]);
    EXPECT_NE(reordered, *d);

    admission::PlannedStageAdmission plan;
    plan.package_content_digest = message.package_id;
    plan.plan_digest = message.plan_id;
    plan.execution_contract = "contract";
    plan.layer_start = 10;
    plan.layer_end = 20;
    plan.resident_tensor_ids = message.resident_tensor_ids;
    plan.sidecars = {{"mmproj-f16", "vision"}};
    plan.profiles = d->profiles;
    plan.kv_graph_state = "dense";
    auto planned = admission::StageAdmissionDescriptor::from_planned(plan);
    EXPECT_EQ(planned.version, 1u);
    EXPECT_EQ(planned, *d);
}

}  // namespace
