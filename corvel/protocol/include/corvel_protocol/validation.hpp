// The checks a node runs on a decoded stage-control or artifact-transfer message before it acts
// on it, and on a reply before it trusts it. Pure functions: each stops at the first broken rule
// and returns one `StageFrameError`, whose text is what the peer or the log sees.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_protocol/stage_messages.hpp"

namespace corvel_protocol::validation {

// The stage-control protocol generation every envelope carries.
inline constexpr std::uint32_t kStageControlGeneration = 16;
inline constexpr std::size_t kNodeIdBytes = 32;
inline constexpr std::string_view kLocalGgufPrefix = "local-gguf://sha256/";

struct StageFrameError {
    enum class Code : std::uint8_t {
        BadGeneration,                // value: the message's gen
        InvalidEndpointIdLength,      // value: byte length
        InvalidArtifactDigestLength,  // value: byte length
        InvalidSourceModelSha256,     // value: byte length
        MissingSourceModelSha256,
        StrictLoadNeedsLocalRequired,
        LocalRequiredNeedsLoadLocal,
        StrictLoadWithProjector,
        LocalRequiredNeedsRuntimeSlice,  // value: load_mode
        StrictLoadNeedsContentAddressedGguf,
        UnsupportedSourceResolutionPolicy,  // value: policy
        UnsafeArtifactPath,
        ArtifactOffsetBeyondSize,
        MissingCommand,
        MissingResponse,
        MissingAdmissionDescriptor,
        MissingParticipantHashes,
        UnsupportedActivationCodec,        // value: codec
        UnsupportedActivationCodecPolicy,  // value: policy
        InvalidTopologyStages,             // detail
        InvalidAdmissionDescriptor,        // detail
        MissingTransportTarget,
        MissingArtifactTransferTarget,
    };

    Code code = Code::MissingCommand;
    std::int64_t value = 0;
    std::string detail;

    // The display text, e.g. "bad corvel stage generation: expected 16, got 15".
    std::string message() const;
    friend bool operator==(const StageFrameError&, const StageFrameError&) = default;
};

using Status = std::expected<void, StageFrameError>;

Status validate_stage_control_request(const proto::StageControlRequest& request);
Status validate_stage_control_response(const proto::StageControlResponse& response);
Status validate_stage_admission_descriptor(const proto::StageAdmissionDescriptor& descriptor);
Status validate_topology_stages(const proto::LoadStage& load);
Status validate_local_source_load(const proto::LoadStage& load);
Status validate_stage_artifact_transfer_request(const proto::StageArtifactTransferRequest& request);
Status validate_stage_artifact_transfer_response(
    const proto::StageArtifactTransferResponse& response);
// A transport open names the stage it wants: gen 16, a 32-byte requester, and non-empty
// topology, run and stage ("stage transport target is required but missing").
Status validate_stage_transport_open(const proto::StageTransportOpen& open);
Status validate_safe_relative_artifact_path(std::string_view path);
Status validate_artifact_digest(std::string_view digest);

// True when every entry is non-empty and no two are equal (an empty list is true).
bool unique_nonempty_values(const std::vector<std::string>& values);
// True when every entry is non-empty and each is strictly below the next in byte order.
bool strictly_sorted_nonempty(const std::vector<std::string>& values);
// 64 characters of 0-9 and a-f.
bool is_lowercase_sha256_hex(std::string_view text);

}  // namespace corvel_protocol::validation
