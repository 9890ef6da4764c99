// Activations passed between pipeline stages: frames, their descriptors and the boundary a
// stage consumes or produces, with their native records and the boundary's JSON form.
#pragma once

#include <corvel_runtime/error.hpp>

#include <corvel_ffi/abi.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel_runtime::activation {

inline constexpr uint32_t kMaxParts = CORVEL_ACTIVATION_MAX_PARTS;
inline constexpr uint32_t kBoundaryVersion = 2;
inline constexpr uint32_t kFrameVersion = 2;

using Identity = std::array<uint8_t, 32>;

struct ActivationPartDesc {
    Identity identity{};
    uint32_t ggml_type = 0;
    uint32_t rank = 0;
    int32_t token_axis = 0;
    uint32_t flags = 0;
    std::array<int64_t, 4> dimensions{};
    std::array<uint64_t, 4> byte_strides{};
    uint64_t payload_offset = 0;
    uint64_t payload_bytes = 0;

    corvel_activation_part_desc as_raw() const;
    static ActivationPartDesc from_raw(const corvel_activation_part_desc& raw);
    friend bool operator==(const ActivationPartDesc&, const ActivationPartDesc&) = default;
};

struct ActivationDesc {
    uint32_t version = 0;
    int32_t stage_index = -1;
    int32_t layer_start = 0;
    int32_t layer_end = 0;
    uint32_t token_count = 0;
    uint32_t frame_flags = 0;
    uint32_t part_count = 0;
    uint64_t payload_bytes = 0;
    Identity frontier_identity{};
    std::array<ActivationPartDesc, kMaxParts> parts{};

    // The used parts; "activation part count exceeds maximum" above 16.
    error::Result<std::span<const ActivationPartDesc>> used_parts() const;
    corvel_activation_desc as_raw() const;
    static ActivationDesc from_raw(const corvel_activation_desc& raw);
    friend bool operator==(const ActivationDesc&, const ActivationDesc&) = default;
};

// An output descriptor record prepared for the runtime to fill: version 0, stage -1, rest zero.
corvel_activation_desc empty_output_desc();

struct ActivationFrame {
    std::vector<uint8_t> payload;
    ActivationDesc desc;
};

struct ActivationBoundaryDesc {
    uint32_t version = kBoundaryVersion;
    uint32_t part_count = 0;
    Identity frontier_identity{};
    std::array<ActivationPartDesc, kMaxParts> parts{};

    static ActivationBoundaryDesc from_raw(const corvel_activation_boundary_desc& raw);
    corvel_activation_boundary_desc as_raw() const;

    // Every used part has an element type the stage transport carries (F32, F16, I32, BF16).
    error::Result<void> validate_transport_types() const;
    // Payload bytes of a frame of `token_count` tokens; none when a non-token extent is dynamic.
    error::Result<std::optional<uint64_t>> payload_bytes_hint(std::string_view label,
                                                              uint32_t token_count) const;
    // Elements per token of part 0.
    error::Result<int32_t> primary_token_width(std::string_view label) const;

    // JSON object with the field names as keys; all 16 parts are written.
    std::string to_json() const;
    std::string debug() const;
    friend bool operator==(const ActivationBoundaryDesc&, const ActivationBoundaryDesc&) = default;
};

// JSON of an optional boundary ("null" when absent).
std::string boundary_json(const std::optional<ActivationBoundaryDesc>& boundary);
std::string part_json(const ActivationPartDesc& part);

// Bytes per element of a transportable type; none for other types.
std::optional<uint64_t> transport_element_size(uint32_t ggml_type);

}  // namespace corvel_runtime::activation
