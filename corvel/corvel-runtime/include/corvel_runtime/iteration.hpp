// One scheduler iteration: the requests of many sessions of one model in one batched native
// call, or one after the other when the batch cannot go through the runtime at once.
#pragma once

#include <corvel_runtime/activation.hpp>
#include <corvel_runtime/session.hpp>
#include <corvel_runtime/types.hpp>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace corvel_runtime::activation {

struct IterationBatchRequest {
    std::span<const int32_t> tokens;
    std::span<const int32_t> positions;
    const types::SamplingConfig* sampling = nullptr;
    const ActivationFrame* input_frame = nullptr;
    session::StageSession* session = nullptr;
    bool sampled = false;
    bool decode = false;
};

struct IterationSample {
    size_t request_index = 0;
    int32_t token = 0;
    friend bool operator==(const IterationSample&, const IterationSample&) = default;
};

struct IterationBatchOutput {
    std::vector<ActivationFrame> frames;
    std::vector<IterationSample> samples;
};

inline constexpr size_t kMaxReadoutTokens = 256;

namespace iteration_execution {
error::Result<void> validate_serial_decode_request(const IterationBatchRequest& request);
// Samples as the runtime reported them, checked against the batch.
error::Result<std::vector<IterationSample>> collect_iteration_samples(
    std::span<const size_t> indices, std::span<const int32_t> tokens, size_t sample_count,
    size_t request_count);
// Terminal stages must report finite log-probabilities not above zero; other stages' lists
// are cleared.
error::Result<void> validate_score_outputs(std::span<const IterationBatchRequest> requests,
                                           std::vector<std::vector<float>>& scores);
// Whether the batch must run request by request.
bool needs_serial_path(std::span<const IterationBatchRequest> requests);
}  // namespace iteration_execution

}  // namespace corvel_runtime::activation

namespace corvel_runtime::session {

using activation::IterationBatchOutput;
using activation::IterationBatchRequest;

error::Result<IterationBatchOutput> iteration_batch_sampled(
    std::span<const IterationBatchRequest> requests);
error::Result<std::pair<IterationBatchOutput, std::vector<std::vector<float>>>>
iteration_batch_sampled_raw(std::span<const IterationBatchRequest> requests,
                            std::span<const uint64_t> capacities,
                            std::span<const std::vector<int32_t>> readouts);
error::Result<std::pair<IterationBatchOutput, std::vector<std::vector<float>>>>
iteration_batch_scored(std::span<const IterationBatchRequest> requests,
                       std::span<const std::vector<int32_t>> readouts);
// Token (-1 when not sampled) and output frame of one request run on its own.
error::Result<std::pair<int32_t, activation::ActivationFrame>> execute_one_iteration_request(
    const IterationBatchRequest& request);

}  // namespace corvel_runtime::session
