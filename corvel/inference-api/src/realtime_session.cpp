#include "corvel_inference_api/realtime/session.hpp"

#include <bit>
#include <cstring>

namespace corvel_inference_api::realtime {

std::pair<RealtimeTranscriptionSession, RealtimeTranscriptionSession::BackendEnds>
RealtimeTranscriptionSession::channels() {
    auto [input_tx, input_rx] = support::async::channel<RealtimeInput>(kSessionQueueCapacity);
    auto [output_tx, output_rx] = support::async::channel<RealtimeOutput>(kSessionQueueCapacity);
    RealtimeTranscriptionSession session{std::move(input_tx), std::move(output_rx)};
    BackendEnds ends{std::move(input_rx), std::move(output_tx)};
    return {std::move(session), std::move(ends)};
}

namespace {

// The even-length front of `bytes` as little-endian samples, copied as one block.
std::vector<std::int16_t> decode(std::string_view bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    if constexpr (std::endian::native == std::endian::little) {
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    } else {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i])
                                           | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
    }
    return out;
}

}  // namespace

std::vector<std::int16_t> PcmCarry::samples(std::string_view bytes) {
    const bool had = pending;
    pending = false;
    if (!had) {
        if (bytes.size() % 2 == 1) {
            pending = true;
            byte = static_cast<std::uint8_t>(bytes.back());
            bytes.remove_suffix(1);
        }
        return decode(bytes);
    }
    // A held-back byte costs one copy of the chunk into a buffer one byte longer.
    std::string joined;
    joined.reserve(bytes.size() + 1);
    joined.push_back(static_cast<char>(byte));
    joined.append(bytes);
    std::string_view working = joined;
    if (working.size() % 2 == 1) {
        pending = true;
        byte = static_cast<std::uint8_t>(working.back());
        working.remove_suffix(1);
    }
    return decode(working);
}

}  // namespace corvel_inference_api::realtime
