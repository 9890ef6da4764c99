// Committed tokens reported to the lifecycle ingress in batches: the first token at once, later
// ones every 100 ms or every 256 tokens, and the tail when the generation loop ends.
#pragma once

#include <corvel_serving/frontend/generation_receipt.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvel_serving::frontend::generation_commit_batcher {

using generation_receipt::GenerationLifecycleConfig;
using generation_receipt::GenerationTime;

class GenerationCommitBatcher {
  public:
    static constexpr size_t kBatchTokens = 256;
    static constexpr std::chrono::milliseconds kBatchAge{100};

    // Without a lifecycle configuration the batcher does nothing at all.
    GenerationCommitBatcher(const GenerationLifecycleConfig* lifecycle, uint64_t request_wire_id,
                            uint64_t session_wire_id);
    GenerationCommitBatcher(const GenerationCommitBatcher&) = delete;
    GenerationCommitBatcher& operator=(const GenerationCommitBatcher&) = delete;
    ~GenerationCommitBatcher() { flush(); }

    // `now`: time since a fixed point of the generation; only differences matter.
    void commit(int32_t token, GenerationTime now);
    void flush();

  private:
    void submit();

    const GenerationLifecycleConfig* lifecycle_;
    std::vector<int32_t> pending_;
    std::optional<GenerationTime> last_flush_;
    uint64_t request_wire_id_;
    uint64_t session_wire_id_;
    uint64_t committed_ = 0;
};

}  // namespace corvel_serving::frontend::generation_commit_batcher
