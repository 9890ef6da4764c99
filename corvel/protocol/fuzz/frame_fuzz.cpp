// Reads arbitrary bytes as binary stage message frames and as reply frames. The first byte
// picks the reader's codec configuration and budget. A frame that reads must write again (with
// its activation frame, now raw) and read back to the same bytes; every refusal must be the
// reader's own kind, never a writer's.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvel_protocol/binary/codec.hpp"

namespace {

namespace bin = corvel_protocol::binary;
namespace codec = corvel_protocol::binary::codec;
using corvel_protocol::config::StageActivationCodec;
using corvel_protocol::config::StageActivationCodecPolicy;

void check_refusal(const bin::Error& e) {
    if (e.kind != bin::ErrorKind::invalid_data && e.kind != bin::ErrorKind::unexpected_eof) {
        std::abort();
    }
    if (e.message.empty()) std::abort();
}

void messages(std::uint8_t config, std::span<const std::uint8_t> bytes) {
    auto configured = static_cast<StageActivationCodec>(config % 7);
    std::optional<StageActivationCodecPolicy> policy;
    if ((config >> 3) % 3 == 1) policy = StageActivationCodecPolicy::Fixed;
    if ((config >> 3) % 3 == 2) policy = StageActivationCodecPolicy::AutoLosslessV1;
    std::optional<std::uint64_t> budget;
    if (config & 0x80) budget = codec::kFrameBudgetBytes;

    bin::MemorySource in(bytes);
    for (int frames = 0; frames < 8 && in.remaining() > 0; ++frames) {
        auto m = codec::read_stage_message_inner(in, configured, policy, budget);
        if (!m) {
            check_refusal(m.error());
            return;
        }
        // What was read is kept raw, whatever codec the header names.
        m->state.activation_codec = StageActivationCodec::RawF32V1;
        bin::VectorSink first;
        if (!codec::write_stage_message(first, *m)) continue;
        bin::MemorySource again_in(first.bytes());
        auto again = codec::read_stage_message_inner(again_in, StageActivationCodec::RawF32V1,
                                                     std::nullopt, std::nullopt);
        if (!again || again_in.remaining() != 0) std::abort();
        bin::VectorSink second;
        if (!codec::write_stage_message(second, *again)) std::abort();
        if (second.bytes() != first.bytes()) std::abort();
    }
}

void replies(std::span<const std::uint8_t> bytes) {
    bin::MemorySource in(bytes);
    auto r = codec::recv_reply(in);
    if (!r) {
        check_refusal(r.error());
        return;
    }
    bin::VectorSink out;
    if (!codec::send_reply_message(out, *r)) std::abort();
    bin::MemorySource back_in(out.bytes());
    auto back = codec::recv_reply(back_in);
    if (!back) std::abort();
    bin::VectorSink again;
    if (!codec::send_reply_message(again, *back) || again.bytes() != out.bytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    messages(data[0], rest);
    replies(rest);
    return 0;
}
