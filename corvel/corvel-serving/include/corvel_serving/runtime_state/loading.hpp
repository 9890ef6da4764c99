// A stage configuration turned into a loaded runtime: the native runtime configuration derived
// field by field (with precise refusals), the model opened from its parts or its path, and the
// workload checked against the stage (non-chat models only on an unsplit full model).
#pragma once

#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <corvel_protocol/config.hpp>
#include <corvel_runtime/config.hpp>
#include <corvel_runtime/error.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvel_serving::runtime_state {

using StageConfig = corvel_protocol::config::StageConfig;
using corvel_runtime::config::RuntimeConfig;
template <class T>
using Result = corvel_runtime::error::Result<T>;

// What the caller adds to the stage configuration.
struct RuntimeOverrides {
    std::optional<uint64_t> threads;
    std::optional<uint64_t> batch_threads;
    int32_t passthrough_value = 0;
    corvel_runtime::config::MtpSource mtp_source = corvel_runtime::config::MtpSource::Disabled;
};

// Reads no environment. The first failure is returned: the cache types (K first), the thread
// counts, the host expert range, the checkpoint quantization.
Result<RuntimeConfig> runtime_config_from_stage_config(const StageConfig& stage,
                                                       const RuntimeOverrides& overrides);

// The runtime of an opened model, after the workload checks; the lane count this stage gets.
struct LoadedRuntime {
    frontend::services::RuntimeHandle runtime;
    uint32_t lane_count = 0;
};

// Nothing (and no error) when the stage names no model file.
Result<std::optional<LoadedRuntime>> load_runtime_with_overrides(const StageConfig& stage,
                                                                 const RuntimeOverrides& overrides);
Result<LoadedRuntime> runtime_from_loaded_model(const StageConfig& stage,
                                                corvel_runtime::native::StageModel model);

}  // namespace corvel_serving::runtime_state
