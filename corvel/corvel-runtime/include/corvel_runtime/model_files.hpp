// Model files before and around loading: safetensors checkpoints, split GGUF shards and a
// metadata-only view that lists a model file's tensors.
#pragma once

#include <corvel_runtime/error.hpp>

#include <corvel_ffi/abi.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_runtime::checkpoint {
// A directory (or a file inside one) holding "config.json" and "model.safetensors" or
// "model.safetensors.index.json"; GGUF files never are. Nothing is read.
bool is_safetensors_checkpoint(const std::filesystem::path& path);
}  // namespace corvel_runtime::checkpoint

namespace corvel_runtime::stage_planning {

struct ShardName {
    std::string_view base;
    std::string_view index;
    std::string_view total;
};
// "{base}-{5 digits}-of-{5 digits}.gguf" split into its three parts.
std::optional<ShardName> split_gguf_shard_info(std::string_view file_name);

// Every file of a model: the one path, or all shards when it names the first of several.
error::Result<std::vector<std::filesystem::path>> gguf_shard_paths(
    const std::filesystem::path& path);

}  // namespace corvel_runtime::stage_planning

namespace corvel_runtime::gguf_writer {

struct TensorInfo {
    std::string name;
    std::optional<int32_t> layer_index;
    uint32_t attribute = 0;
    uint32_t ggml_type = 0;
    uint64_t byte_size = 0;
    uint64_t element_count = 0;
};

// Metadata-only handle on a model file.
class ModelInfo {
  public:
    static error::Result<ModelInfo> open(const std::filesystem::path& path);
    ModelInfo(ModelInfo&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ModelInfo& operator=(ModelInfo&& other) noexcept;
    ModelInfo(const ModelInfo&) = delete;
    ModelInfo& operator=(const ModelInfo&) = delete;
    ~ModelInfo();

    error::Result<std::vector<TensorInfo>> tensors() const;
    error::Result<TensorInfo> tensor_at(uint64_t index) const;

  private:
    explicit ModelInfo(corvel_model_info* handle) : handle_(handle) {}
    corvel_model_info* handle_ = nullptr;
};

}  // namespace corvel_runtime::gguf_writer
