// Quantization a safetensors checkpoint is converted to while the runtime loads it.
#pragma once

#include <corvel_runtime/error.hpp>

#include <cstdint>
#include <string_view>

namespace corvel_runtime::checkpoint {

enum class CheckpointQuantization : uint8_t {
    Preserve,
    F32,
    F16,
    Bf16,
    Q1_0,
    Q2_0,
    Q4_0,
    Q4_1,
    Q5_0,
    Q5_1,
    IQ2XXS,
    IQ2XS,
    IQ2S,
    IQ2M,
    IQ1S,
    IQ1M,
    TQ1_0,
    TQ2_0,
    Q2K,
    Q2KS,
    IQ3XS,
    IQ3XXS,
    IQ3S,
    IQ3M,
    Q3KS,
    Q3KM,
    Q3KL,
    IQ4NL,
    IQ4XS,
    Q4KS,
    Q4KM,
    Q5KS,
    Q5KM,
    Q6K,
    Q8_0,
    Mxfp4Moe,
};
inline constexpr size_t kCheckpointQuantizationCount = 36;

// Parses configuration or command-line text: everything but ASCII letters and digits is
// dropped and letters are upper-cased before the lookup.
error::Result<CheckpointQuantization> parse_checkpoint_quantization(std::string_view text);

// Variant name (its debug text), e.g. "Q4KM".
std::string_view variant_name(CheckpointQuantization q);
// Display name used in the list of valid values, e.g. "Q4_K_M".
std::string_view display_name(CheckpointQuantization q);
// Model file-type code handed to the runtime; -1 keeps the checkpoint's own tensor types.
int32_t file_type(CheckpointQuantization q);
bool requires_imatrix(CheckpointQuantization q);

}  // namespace corvel_runtime::checkpoint
