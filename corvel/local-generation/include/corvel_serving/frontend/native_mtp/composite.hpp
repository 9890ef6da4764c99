// Composite proposals: a native MTP draft extended with the history n-gram proposer's
// continuation, buffered across sequential verify windows or cut into chunks for pipelined
// ones. With an empty native part the same machinery carries pure n-gram proposals.
#pragma once

#include <corvel_serving/frontend/draft_decoding/ngram.hpp>
#include <corvel_serving/frontend/native_mtp/native_mtp.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace corvel_serving::frontend::native_mtp {

struct CompositeProposal {
    std::vector<int32_t> tokens;
    uint64_t native_length = 0;
    uint64_t extension_length = 0;
    bool ngram_continuation_available = false;
};

// The continuation source: (history, context, most tokens) -> tokens.
using ContinuationFn = std::function<std::expected<std::vector<int32_t>, InferenceError>(
    std::span<const int32_t>, std::span<const int32_t>, size_t)>;

struct CompositeProposalProvider {
    uint64_t max_extension_tokens = 0;
    bool enabled = false;

    static CompositeProposalProvider from_options(const NativeMtpDecodeOptions& options) {
        return {options.ngram_max_proposal_tokens, options.ngram_extension_enabled};
    }
    std::expected<CompositeProposal, InferenceError> propose_with_ngram_extension(
        std::span<const int32_t> native, std::span<const int32_t> history, uint64_t cap,
        uint64_t extension_budget, speculative::HistoryNgramProposer* proposer) const;
    std::expected<CompositeProposal, InferenceError> propose_with_continuation(
        std::span<const int32_t> native, std::span<const int32_t> history, uint64_t cap,
        uint64_t extension_budget, const ContinuationFn& continuation) const;
};

class BufferedCompositeProposal {
  public:
    explicit BufferedCompositeProposal(CompositeProposal proposal);
    // After a window whose chunk was accepted whole and whose boundary token was committed:
    // true when the boundary token left the proposal (the rest is dropped).
    bool accept_window(std::span<const int32_t> chunk, std::optional<int32_t> boundary);
    // After any other window: the accepted prefix is verified, the rest dropped.
    void reject_window(uint64_t accepted);

    const CompositeProposal& proposal() const { return proposal_; }
    const std::deque<int32_t>& pending() const { return pending_; }
    uint64_t consumed() const { return consumed_; }

  private:
    CompositeProposal proposal_;
    std::deque<int32_t> pending_;
    uint64_t consumed_ = 0;
};

struct ProposalChunk {
    std::vector<int32_t> tokens;
    uint64_t native_tokens = 0;
    bool first = false;
};

class CompositeProposalPipeline {
  public:
    CompositeProposalPipeline(CompositeProposal proposal, NativeMtpDraftOrigin origin);
    std::optional<ProposalChunk> next_chunk(uint64_t max_tokens);
    void set_next_draft(bool keep, std::optional<RuntimeDraft> draft);
    uint64_t append_ngram_candidates(std::span<const int32_t> tokens);

    const CompositeProposal& proposal() const { return proposal_; }
    const std::optional<RuntimeDraft>& next_draft() const { return next_draft_; }
    uint64_t dispatched() const { return dispatched_; }
    uint64_t dispatched_native() const { return dispatched_native_; }
    NativeMtpDraftOrigin origin() const { return origin_; }
    uint64_t driver_counter = 0;  // kept for the pipeline's driver

  private:
    CompositeProposal proposal_;
    std::deque<int32_t> pending_;
    std::optional<RuntimeDraft> next_draft_;
    uint64_t dispatched_ = 0;
    uint64_t dispatched_native_ = 0;
    NativeMtpDraftOrigin origin_;
};

}  // namespace corvel_serving::frontend::native_mtp
