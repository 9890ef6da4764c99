// What the scheduler needs of the stage protocol: its records, and the stage message in the
// form the runtime operations execute it.
#pragma once

#include <corvel_protocol/binary/types.hpp>
#include <corvel_protocol/config.hpp>
#include <corvel_runtime/activation.hpp>
#include <corvel_runtime/session.hpp>
#include <corvel_runtime/types.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel_scheduler::services {

// The stage configuration, the message kinds, the state header, the sampling settings a
// message carries and the reply statistics are the stage protocol's own.
using corvel_protocol::binary::types::StageReplyStats;
using corvel_protocol::binary::types::StageSamplingConfig;
using corvel_protocol::binary::types::StageStateHeader;
using corvel_protocol::binary::types::WireMessageKind;
using corvel_protocol::config::PeerConfig;
using corvel_protocol::config::StageConfig;

using StageNativeMtpDraft = corvel_runtime::native_mtp::NativeMtpDraft;

// A stage message as the runtime operations take it: the activation frame decoded for the
// runtime instead of its wire bytes.
struct StageWireMessage {
    WireMessageKind kind = WireMessageKind::DecodeEmbd;
    std::vector<int32_t> tokens;
    int32_t pos_start = 0;
    int32_t token_count = 0;
    StageStateHeader state;
    std::optional<StageSamplingConfig> sampling;
    std::optional<std::string> chat_sampling_metadata;
    std::optional<corvel_runtime::activation::ActivationFrame> activation;
};

// An error of kind "invalid data" carrying `message`.
inline corvel_runtime::error::Error invalid_data(std::string message) {
    return corvel_runtime::error::Error(std::move(message));
}

}  // namespace corvel_scheduler::services
