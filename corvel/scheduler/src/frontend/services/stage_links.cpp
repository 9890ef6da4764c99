#include <corvel_serving/frontend/generation/persistent_lanes.hpp>
#include <corvel_serving/frontend/services/backend.hpp>
#include <corvel_serving/frontend/services/stage_links.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <corvel_protocol/binary/activation.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace corvel_serving::frontend::services {

using corvel_inference_api::errors::InferenceErrorKind;
namespace codec = corvel_protocol::binary::codec;

namespace {

namespace lanes = generation::persistent_lanes;

// A lane's socket as both halves of its stage connection; the stream stays the lane's.
class TcpStageConnection final : public StageConnection {
  public:
    explicit TcpStageConnection(corvel_scheduler::services::TcpStream stream)
        : stream_(std::move(stream)), io_(stream_.fd()) {}
    std::expected<size_t, support::IoError> read_some(std::span<uint8_t> out) override {
        return io_.read_some(out);
    }
    std::expected<void, support::IoError> write_all(std::span<const uint8_t> bytes) override {
        return io_.write_all(bytes);
    }
    corvel_scheduler::services::TcpStream take_stream() { return std::move(stream_); }

  private:
    corvel_scheduler::services::TcpStream stream_;
    corvel_protocol::binary::FdStream io_;
};

class TcpLanePool final : public PersistentStageLanePool {
  public:
    explicit TcpLanePool(std::shared_ptr<lanes::PersistentStageLanePool> pool)
        : pool_(std::move(pool)) {}

    std::expected<StageLane, InferenceError> checkout(const InferenceGenerationIds& ids) override {
        corvel_scheduler::services::InferenceGenerationIds wire;
        wire.session_id = ids.session_wire_id;
        wire.request_id = ids.request_wire_id;
        auto lane = pool_->checkout(wire);
        if (!lane) return std::unexpected(std::move(lane.error()));
        return StageLane{lane->first,
                         std::make_unique<TcpStageConnection>(std::move(lane->second))};
    }
    void return_lane(StageLane lane) override {
        auto* tcp = dynamic_cast<TcpStageConnection*>(lane.connection.get());
        if (tcp == nullptr) return;
        pool_->return_lane(lane.id, tcp->take_stream());
    }
    void replace_lane(uint64_t lane_id) override { pool_->replace_lane(lane_id); }
    size_t lane_count() const override { return pool_->capacity(); }

  private:
    std::shared_ptr<lanes::PersistentStageLanePool> pool_;
};

}  // namespace

std::shared_ptr<PersistentStageLanePool> persistent_tcp_lane_pool(
    std::shared_ptr<lanes::PersistentStageLanePool> pool) {
    if (!pool) return nullptr;
    return std::make_shared<TcpLanePool>(std::move(pool));
}

std::chrono::nanoseconds WireCondition::transfer_time(uint64_t bytes) const {
    if (!(bandwidth_bytes_per_second > 0)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(bytes) * 1e9 / bandwidth_bytes_per_second));
}

void WireCondition::apply(uint64_t bytes) const {
    const auto wait = propagation_delay + transfer_time(bytes);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

std::expected<ForwardedMessage, RuntimeError> forwarded_stage_message_timed(
    const ForwardingSettings& settings, StageWireMessage message,
    const StageActivationFrame& frame) {
    const auto start = std::chrono::steady_clock::now();
    auto encoded = corvel_protocol::binary::activation::encode_activation_frame(
        settings.codec, frame.descriptor(), frame.payload);
    if (!encoded)
        return std::unexpected(
            RuntimeError("encode activation frame").with_cause(encoded.error().to_string()));
    ForwardedMessage out;
    out.encoded_bytes = encoded->size();
    message.activation = std::move(*encoded);
    message.state.activation_codec = settings.codec;
    message.state.source_stage_index = static_cast<int32_t>(frame.producer_stage);
    out.message = std::move(message);
    out.encode_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return out;
}

corvel_protocol::binary::Status write_stage_message_conditioned(
    corvel_protocol::binary::ByteSink& out, const StageWireMessage& message,
    const WireCondition& condition) {
    condition.apply(message.estimated_wire_bytes());
    return codec::write_stage_message(out, message);
}

std::expected<StageReply, InferenceError> receive_embedded_stage_reply_one_of(
    corvel_protocol::binary::ByteSource& connection, PredictionReceiver* direct,
    std::initializer_list<WireReplyKind> accepted) {
    auto accept = [&](StageReply reply) -> std::expected<StageReply, InferenceError> {
        if (std::find(accepted.begin(), accepted.end(), reply.kind) != accepted.end()) return reply;
        return std::unexpected(InferenceError::from_kind(
            502, InferenceErrorKind::ServiceUnavailable,
            fmt::format("unexpected downstream reply {}",
                        corvel_protocol::binary::types::name(reply.kind))));
    };
    if (direct != nullptr) {
        if (auto early = direct->try_receive()) return accept(std::move(*early));
    }
    auto reply = codec::recv_reply(connection);
    if (!reply) return std::unexpected(util::openai_io_error(reply.error()));
    return accept(std::move(*reply));
}

}  // namespace corvel_serving::frontend::services
