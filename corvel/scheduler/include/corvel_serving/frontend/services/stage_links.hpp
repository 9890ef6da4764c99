// What stage 0's generation paths need of the binary stage transport and the persistent lane
// pool: a lane's connection to the next stage, the pool that lends lanes, the simulated wire
// condition of a link, the forwarder that puts an activation frame into a message, the hub that
// returns predictions straight from the last stage, and the reply reader. These are the
// smallest honest forms; the transport's own component replaces them.
#pragma once

#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <corvel_inference_api/errors.hpp>
#include <corvel_protocol/binary/codec.hpp>
#include <corvel_protocol/binary/stream.hpp>
#include <corvel_protocol/binary/types.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace corvel_serving::frontend::generation::persistent_lanes {
class PersistentStageLanePool;
}

namespace corvel_serving::frontend::services {

using corvel_inference_api::errors::InferenceError;
using corvel_protocol::binary::codec::StageReply;
using corvel_protocol::binary::types::StageWireMessage;
using corvel_protocol::binary::types::WireReplyKind;

// Both halves of a lane's connection to the next stage.
class StageConnection : public corvel_protocol::binary::ByteSource,
                        public corvel_protocol::binary::ByteSink {};

struct StageLane {
    uint64_t id = 0;
    std::unique_ptr<StageConnection> connection;
};

struct InferenceGenerationIds;

class PersistentStageLanePool {
  public:
    virtual ~PersistentStageLanePool() = default;
    virtual std::expected<StageLane, InferenceError> checkout(
        const InferenceGenerationIds& ids) = 0;
    // A healthy lane goes back for later generations.
    virtual void return_lane(StageLane lane) = 0;
    // The lane must not be reused; the pool opens a fresh one in its place.
    virtual void replace_lane(uint64_t lane_id) = 0;
    virtual size_t lane_count() const = 0;
};

// Lanes of the scheduler's persistent TCP lane pool, lent to the generation paths: a lane's
// connection is the lane's blocking socket; a lane that comes back goes to the pool's idle list.
std::shared_ptr<PersistentStageLanePool> persistent_tcp_lane_pool(
    std::shared_ptr<generation::persistent_lanes::PersistentStageLanePool> pool);

// A link's simulated delay and bandwidth; both zero for an unconditioned link.
struct WireCondition {
    std::chrono::nanoseconds propagation_delay{0};
    double bandwidth_bytes_per_second = 0;  // 0: unlimited
    std::chrono::nanoseconds transfer_time(uint64_t bytes) const;
    // Waits the delay and the transfer time of `bytes`.
    void apply(uint64_t bytes) const;
};

struct ForwardingSettings {
    corvel_protocol::config::StageActivationCodec codec =
        corvel_protocol::config::StageActivationCodec::RawF32V1;
};

struct ForwardedMessage {
    StageWireMessage message;
    uint64_t encoded_bytes = 0;
    double encode_ms = 0;
};

// The message with the frame encoded as its activation payload.
std::expected<ForwardedMessage, RuntimeError> forwarded_stage_message_timed(
    const ForwardingSettings& settings, StageWireMessage message,
    const StageActivationFrame& frame);

// Applies the link's condition and writes one message.
corvel_protocol::binary::Status write_stage_message_conditioned(
    corvel_protocol::binary::ByteSink& out, const StageWireMessage& message,
    const WireCondition& condition);

// Predictions the last stage sends straight back for one generation.
class PredictionReceiver {
  public:
    virtual ~PredictionReceiver() = default;
    // A reply that has arrived, without waiting.
    virtual std::optional<StageReply> try_receive() = 0;
};

class PredictionReturnHub {
  public:
    virtual ~PredictionReturnHub() = default;
    virtual std::expected<std::shared_ptr<PredictionReceiver>, RuntimeError> register_generation(
        uint64_t request_wire_id, uint64_t session_wire_id) = 0;
};

// The first reply of an accepted kind, from the direct return when one has arrived there,
// else from the connection.
std::expected<StageReply, InferenceError> receive_embedded_stage_reply_one_of(
    corvel_protocol::binary::ByteSource& connection, PredictionReceiver* direct,
    std::initializer_list<WireReplyKind> accepted);

}  // namespace corvel_serving::frontend::services
