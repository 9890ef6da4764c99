#include "corvel_protocol/stage_messages.hpp"

#include <gtest/gtest.h>

#include "support_testing/proto_fields.hpp"

namespace pb = support::protobuf;
namespace proto = corvel_protocol::proto;
using support::Bytes;

using support_testing::concat;

namespace {

#define CHECK_MESSAGE(Name)                                                                   \
    support_testing::check_against_protoc<proto::Name>("corvel.stage.v1", ZZ_STAGE_PROTO_DIR, \
                                                       "stage.proto", #Name)

TEST(StageMessages, EveryMessageMatchesTheProtoFileFieldByField) {
    CHECK_MESSAGE(LayerRange);
    CHECK_MESSAGE(StageDevice);
    CHECK_MESSAGE(StagePeer);
    CHECK_MESSAGE(StageTopologyStage);
    CHECK_MESSAGE(StageDFlashDraftSource);
    CHECK_MESSAGE(StageDFlashPlan);
    CHECK_MESSAGE(StageLoadRuntimeSettings);
    CHECK_MESSAGE(StageAdmissionSidecar);
    CHECK_MESSAGE(StageAdmissionProfile);
    CHECK_MESSAGE(StageAdmissionDescriptor);
    CHECK_MESSAGE(StageAdmissionAdmitted);
    CHECK_MESSAGE(ActivationPartDescriptor);
    CHECK_MESSAGE(ActivationBoundaryDescriptor);
    CHECK_MESSAGE(LoadStage);
    CHECK_MESSAGE(StopStage);
    CHECK_MESSAGE(GetStageStatus);
    CHECK_MESSAGE(GetLayerInventory);
    CHECK_MESSAGE(ClaimCoordinator);
    CHECK_MESSAGE(StageIdle);
    CHECK_MESSAGE(StageDFlashDraftStatus);
    CHECK_MESSAGE(StageStatus);
    CHECK_MESSAGE(StageStatusList);
    CHECK_MESSAGE(StageReady);
    CHECK_MESSAGE(LayerInventory);
    CHECK_MESSAGE(CoordinatorClaimAccepted);
    CHECK_MESSAGE(StageTransportOpen);
    CHECK_MESSAGE(StageControlRequest);
    CHECK_MESSAGE(StageControlResponse);
    CHECK_MESSAGE(StageArtifactTransferRequest);
    CHECK_MESSAGE(StageArtifactTransferResponse);
}

Bytes id_of(std::uint8_t b) {
    return Bytes(32, b);
}

// The oneof members the table-driven check cannot reach, every explicit-presence rule and the
// two-byte keys of high field numbers, against bytes written out by hand.
TEST(StageMessages, FixedNumbersGiveTheseExactBytes) {
    Bytes a = id_of(0xaa);
    EXPECT_EQ(pb::encode(proto::StageTransportOpen{16, a, "t", "r", "s"}),
              concat({{0x08, 0x10, 0x12, 0x20}, a, {0x1a, 1, 't', 0x22, 1, 'r', 0x2a, 1, 's'}}));

    // load_local is field 8; source_resolution_policy (44) takes a two-byte key.
    proto::LoadStage load;
    load.stage_id = "s";
    load.source_resolution_policy = proto::SourceResolution::local_required;
    proto::StageControlRequest request{16, a, {}};
    request.command.emplace<proto::StageControlRequest::command_load_local>(load);
    EXPECT_EQ(pb::encode(request),
              concat({{0x08, 0x10, 0x12, 0x20}, a, {0x42, 6, 0x3a, 1, 's', 0xe0, 0x02, 0x02}}));
    request.command.emplace<proto::StageControlRequest::command_claim_coordinator>(
        proto::ClaimCoordinator{.coordinator_term = 7, .lease_until_unix_ms = 300});
    EXPECT_EQ(pb::encode(request),
              concat({{0x08, 0x10, 0x12, 0x20}, a, {0x3a, 5, 0x38, 7, 0x50, 0xac, 0x02}}));

    // An idle status of defaults is field 34 alone: 92 02 00; a refused ready is field 2 alone.
    proto::StageStatus idle;
    idle.admission_state.emplace<proto::StageStatus::admission_state_idle>();
    EXPECT_EQ(pb::encode(idle), (Bytes{0x92, 0x02, 0x00}));
    proto::StageReady ready{false, idle, std::nullopt};
    EXPECT_EQ(pb::encode(ready), (Bytes{0x12, 0x03, 0x92, 0x02, 0x00}));
    proto::StageControlResponse response{16, {}};
    response.response.emplace<proto::StageControlResponse::response_claim_accepted>(
        proto::CoordinatorClaimAccepted{true, proto::ClaimCoordinator{}, "no"});
    EXPECT_EQ(pb::encode(response),
              (Bytes{0x08, 0x10, 0x2a, 0x08, 0x08, 0x01, 0x12, 0x00, 0x1a, 0x02, 'n', 'o'}));
    proto::StageStatus admitted;
    admitted.admission_state.emplace<proto::StageStatus::admission_state_admitted>();
    EXPECT_EQ(pb::encode(admitted), (Bytes{0x9a, 0x02, 0x00}));

    // Optional flags set to false are written; unset ones are not.
    proto::LoadStage flags;
    EXPECT_TRUE(pb::encode(flags).empty());
    flags.native_mtp_enabled = false;
    flags.mmap = false;
    flags.mlock = false;
    flags.projector_use_gpu = false;
    flags.last_stage_decode_batch = false;
    EXPECT_EQ(pb::encode(flags), (Bytes{0xf8, 0x01, 0x00, 0x80, 0x02, 0x00, 0x88, 0x02, 0x00, 0x90,
                                        0x02, 0x00, 0xa8, 0x03, 0x00}));

    // split_mode -1 is the ten-byte varint; the policy is plain field 12.
    proto::StageLoadRuntimeSettings settings;
    settings.split_mode = -1;
    settings.activation_codec_policy = proto::ActivationCodecPolicy::fixed;
    EXPECT_EQ(pb::encode(settings), (Bytes{0x38, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0x01, 0x60, 0x01}));
    auto settings_back = pb::decode<proto::StageLoadRuntimeSettings>(pb::encode(settings));
    ASSERT_TRUE(settings_back);
    EXPECT_EQ(settings_back->split_mode, -1);

    // A DFlash plan with only target layers: field 54 holding one packed field 1.
    proto::LoadStage with_plan;
    with_plan.dflash = proto::StageDFlashPlan{.target_layers = {1, 2, 300}};
    EXPECT_EQ(pb::encode(with_plan), (Bytes{0xb2, 0x03, 0x06, 0x0a, 0x04, 0x01, 0x02, 0xac, 0x02}));

    // Sidecar names: absent writes nothing, empty writes 1a 00.
    proto::StageAdmissionSidecar sidecar{proto::StageAdmissionSidecarKind::mmproj, "a", {}};
    EXPECT_EQ(pb::encode(sidecar), (Bytes{0x08, 0x01, 0x12, 0x01, 'a'}));
    sidecar.name = "";
    EXPECT_EQ(pb::encode(sidecar), (Bytes{0x08, 0x01, 0x12, 0x01, 'a', 0x1a, 0x00}));

    // token_axis is zigzag: -1 is the single byte 01; a dimension of -1 takes ten bytes.
    proto::ActivationPartDescriptor part;
    part.token_axis = -1;
    part.dimensions = {-1};
    EXPECT_EQ(pb::encode(part), (Bytes{0x20, 0x01, 0x32, 0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0x01}));
    EXPECT_TRUE(pb::encode(proto::StageAdmissionDescriptor{}).empty());
    EXPECT_TRUE(pb::encode(proto::StageAdmissionAdmitted{}).empty());

    // expected_size 0 is written and reads back as set; accepted false is left out.
    proto::StageArtifactTransferRequest transfer;
    transfer.expected_size = 0;
    EXPECT_EQ(pb::encode(transfer), (Bytes{0x50, 0x00}));
    EXPECT_EQ(pb::decode<proto::StageArtifactTransferRequest>(Bytes{0x50, 0x00})->expected_size,
              std::optional<std::uint64_t>(0));
    EXPECT_EQ(pb::encode(proto::StageArtifactTransferResponse{16, false, 5, {}, {}}),
              (Bytes{0x08, 0x10, 0x18, 0x05}));

    // Repeated messages one occurrence each, in order; source model kind 0 is left out.
    proto::LayerInventory inventory;
    inventory.ready_ranges = {{0, 10}, {10, 20}, {20, 30}};
    EXPECT_EQ(pb::encode(inventory), (Bytes{0x2a, 0x02, 0x10, 0x0a, 0x2a, 0x04, 0x08, 0x0a, 0x10,
                                            0x14, 0x2a, 0x04, 0x08, 0x14, 0x10, 0x1e}));
    auto inventory_back = pb::decode<proto::LayerInventory>(pb::encode(inventory));
    ASSERT_TRUE(inventory_back);
    EXPECT_EQ(inventory_back->ready_ranges, inventory.ready_ranges);
    EXPECT_EQ(inventory_back->source_model_kind, proto::SourceModelKind::unknown);
    EXPECT_TRUE(pb::encode(proto::GetStageStatus{}).empty());
}

TEST(StageMessages, DecodingFollowsTheOneofAndMergeRules) {
    // An empty buffer is a request with gen 0, no requester and no command.
    auto empty = pb::decode<proto::StageControlRequest>(Bytes{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->gen, 0u);
    EXPECT_TRUE(empty->requester_id.empty());
    EXPECT_EQ(empty->command.index(), 0u);

    // load then load_local: the last member wins and starts fresh.
    Bytes load_then_local = {0x1a, 0x03, 0x3a, 0x01, 'x', 0x42, 0x03, 0x1a, 0x01, 'm'};
    auto last = pb::decode<proto::StageControlRequest>(load_then_local);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->command.index(), proto::StageControlRequest::command_load_local);
    const auto& local = std::get<proto::StageControlRequest::command_load_local>(last->command);
    EXPECT_EQ(local.model_id, "m");
    EXPECT_EQ(local.stage_id, "");

    // Two loads merge field by field; repeated entries append.
    Bytes two_loads = {0x1a, 0x05, 0x3a, 0x01, 'x', 0x48, 0x03,
                       0x1a, 0x05, 0x1a, 0x01, 'm', 0x48, 0x09};
    auto merged = pb::decode<proto::StageControlRequest>(two_loads);
    ASSERT_TRUE(merged);
    const auto& load = std::get<proto::StageControlRequest::command_load>(merged->command);
    EXPECT_EQ(load.stage_id, "x");
    EXPECT_EQ(load.model_id, "m");
    EXPECT_EQ(load.layer_start, 9u);

    // A descriptor field met twice merges into the first.
    Bytes twice = {0x0a, 0x02, 0x08, 0x01, 0x0a, 0x02, 0x20, 0x05};
    auto admitted = pb::decode<proto::StageAdmissionAdmitted>(twice);
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(admitted->descriptor);
    EXPECT_EQ(admitted->descriptor->version, 1u);
    EXPECT_EQ(admitted->descriptor->layer_start, 5u);

    // Unknown numbers are skipped; packed and unpacked repeated numbers read alike.
    auto skipped = pb::decode<proto::StageControlRequest>(Bytes{0x48, 0x07, 0x08, 0x10});
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->gen, 16u);
    auto unpacked = pb::decode<proto::StageDFlashPlan>(Bytes{0x08, 0x01, 0x08, 0x02, 0x08, 0x03});
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->target_layers, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(StageMessages, DecodeErrorsNameTheMessageAndField) {
    struct Case {
        Bytes bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{0x10, 0x05},
         "StageControlRequest.requester_id: invalid wire type: Varint (expected "
         "LengthDelimited)"},
        {{0x12, 0x05, 'a'}, "StageControlRequest.requester_id: buffer underflow"},
        {{0x18, 0x01},
         "StageControlRequest.command: invalid wire type: Varint (expected "
         "LengthDelimited)"},
        {{0x00, 0x01}, "invalid tag value: 0"},
        {{0x0f}, "invalid wire type value: 7"},
        {{0x1a, 0x05, 0x9a, 0x03, 0x02, 0x1a, 0x05},
         "StageTopologyStage.node_id: LoadStage.topology_stages: StageControlRequest.command: "
         "buffer underflow"},
        {{0x1a, 0x03, 0x1a, 0x01, 0xff},
         "LoadStage.model_id: StageControlRequest.command: invalid string value: data is not "
         "UTF-8 encoded"},
        {{0x08, 0x80, 0x80}, "StageControlRequest.gen: invalid varint"},
    };
    for (const auto& c : cases) {
        auto r = pb::decode<proto::StageControlRequest>(c.bytes);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), "failed to decode Protobuf message: " + c.message);
    }
    // Groups nested past the limit inside an unknown field end the decode.
    Bytes deep(101, 0x4b);
    deep.insert(deep.end(), 101, 0x4c);
    auto too_deep = pb::decode<proto::StageControlRequest>(deep);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().description(), "recursion limit reached");
}

}  // namespace
