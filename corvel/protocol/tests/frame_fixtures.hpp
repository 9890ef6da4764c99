// Activation frames for the tests: dense parts of given shapes with payloads of real-looking
// values.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "corvel_protocol/binary/activation.hpp"

namespace corvel_protocol::testing {

namespace act = binary::activation;

// A dense part; dimensions beyond `rank` are 1.
inline act::StageActivationPartDesc dense_part(std::uint8_t id, std::uint32_t type,
                                               std::vector<std::int64_t> dims,
                                               std::int32_t token_axis) {
    act::StageActivationPartDesc p;
    p.identity.fill(id);
    p.ggml_type = type;
    p.rank = static_cast<std::uint32_t>(dims.size());
    p.token_axis = token_axis;
    std::uint64_t esize = (type == act::kTypeF16 || type == act::kTypeBF16) ? 2 : 4;
    std::uint64_t stride = esize;
    for (std::size_t i = 0; i < 4; ++i) {
        p.dimensions[i] = i < dims.size() ? dims[i] : 1;
        p.byte_strides[i] = stride;
        stride *= static_cast<std::uint64_t>(p.dimensions[i]);
    }
    p.payload_bytes = stride;
    return p;
}

// Lays the parts out back to back and fills the payload: F32 parts with hidden-state-like
// values (or small integers), other parts with a byte pattern.
inline act::StageActivationFrame make_frame(std::vector<act::StageActivationPartDesc> parts,
                                            std::uint32_t tokens, bool integers = false,
                                            unsigned seed = 1) {
    act::StageActivationFrame f;
    f.version = act::kFrameVersion;
    f.producer_stage = 1;
    f.layer_start = 10;
    f.layer_end = 20;
    f.token_count = tokens;
    f.sequence_count = 1;
    f.frontier_identity.fill(0xf0);
    std::uint64_t at = 0;
    for (auto& p : parts) {
        p.payload_offset = at;
        at += p.payload_bytes;
    }
    f.parts = std::move(parts);
    f.payload_bytes = at;
    f.payload.resize(at);
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (const auto& p : f.parts) {
        std::uint8_t* out = f.payload.data() + p.payload_offset;
        if (p.ggml_type != act::kTypeF32) {
            for (std::uint64_t i = 0; i < p.payload_bytes; ++i)
                out[i] = static_cast<std::uint8_t>(rng());
            continue;
        }
        for (std::uint64_t i = 0; i < p.payload_bytes / 4; ++i) {
            float v =
                integers ? static_cast<float>(static_cast<int>(rng() % 255) - 127) : normal(rng);
            std::memcpy(out + 4 * i, &v, 4);
        }
    }
    return f;
}

// One F32 part of `width` x `tokens`, tokens on axis 1: the hidden state between two stages.
inline act::StageActivationFrame hidden_state(std::uint32_t width, std::uint32_t tokens,
                                              bool integers = false, unsigned seed = 1) {
    return make_frame({dense_part(1, act::kTypeF32, {width, tokens}, 1)}, tokens, integers, seed);
}

}  // namespace corvel_protocol::testing
