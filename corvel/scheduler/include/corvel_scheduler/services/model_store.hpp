// What the scheduler needs of the model store: the compact metadata of a GGUF file, enough to
// size a model's recurrent state per native sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvel_scheduler::services {

struct GgufCompactMeta {
    std::string architecture;
    uint64_t block_count = 0;
    uint64_t ssm_conv_kernel = 0;
    uint64_t ssm_inner_size = 0;
    uint64_t ssm_state_size = 0;
    uint64_t wkv_head_size = 0;
    uint64_t embedding_length = 0;

    // Bytes of recurrent state one native sequence needs in each layer (0 where none).
    std::vector<uint64_t> recurrent_bytes_per_native_sequence_by_layer() const;
};

// Absent when the file cannot be read or parsed as GGUF.
std::optional<GgufCompactMeta> scan_gguf_compact_meta(const std::filesystem::path& path);

}  // namespace corvel_scheduler::services
