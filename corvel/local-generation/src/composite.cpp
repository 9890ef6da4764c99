#include <corvel_serving/frontend/native_mtp/composite.hpp>

#include <algorithm>
#include <cassert>

namespace corvel_serving::frontend::native_mtp {

std::expected<CompositeProposal, InferenceError>
CompositeProposalProvider::propose_with_ngram_extension(
    std::span<const int32_t> native, std::span<const int32_t> history, uint64_t cap,
    uint64_t extension_budget, speculative::HistoryNgramProposer* proposer) const {
    ContinuationFn continuation;
    if (proposer != nullptr)
        continuation = [proposer](std::span<const int32_t> h, std::span<const int32_t> c,
                                  size_t n) { return proposer->propose(h, c, n); };
    return propose_with_continuation(native, history, cap, extension_budget, continuation);
}

std::expected<CompositeProposal, InferenceError>
CompositeProposalProvider::propose_with_continuation(std::span<const int32_t> native,
                                                     std::span<const int32_t> history, uint64_t cap,
                                                     uint64_t extension_budget,
                                                     const ContinuationFn& continuation) const {
    CompositeProposal out;
    const auto kept = native.first(std::min<size_t>(native.size(), cap));
    out.tokens.assign(kept.begin(), kept.end());
    out.native_length = kept.size();
    if (!enabled || extension_budget == 0 || max_extension_tokens == 0) return out;
    const uint64_t room = cap > kept.size() ? cap - kept.size() : 0;
    const uint64_t n = std::min({room, max_extension_tokens, extension_budget});
    std::vector<int32_t> found;
    if (continuation) {
        auto r = continuation(history, kept, n);
        if (!r) return std::unexpected(std::move(r.error()));
        found = std::move(*r);
    }
    const uint64_t usable = std::min<uint64_t>(n, found.size());
    out.ngram_continuation_available = usable > 0;
    // A single n-gram token is not worth a verify row unless the budget is one token.
    if (usable >= std::min<uint64_t>(extension_budget, 2))
        out.tokens.insert(out.tokens.end(), found.begin(),
                          found.begin() + static_cast<ptrdiff_t>(usable));
    out.extension_length = out.tokens.size() - out.native_length;
    return out;
}

BufferedCompositeProposal::BufferedCompositeProposal(CompositeProposal proposal)
    : proposal_(std::move(proposal)), pending_(proposal_.tokens.begin(), proposal_.tokens.end()) {}

bool BufferedCompositeProposal::accept_window(std::span<const int32_t> chunk,
                                              std::optional<int32_t> boundary) {
    for (size_t k = 0; k < chunk.size() && !pending_.empty(); ++k)
        pending_.pop_front();
    consumed_ += chunk.size();
    if (boundary && !pending_.empty()) {
        if (pending_.front() == *boundary) {
            pending_.pop_front();
            consumed_ += 1;
        } else {
            pending_.clear();
            return true;
        }
    }
    return false;
}

void BufferedCompositeProposal::reject_window(uint64_t accepted) {
    // The accepted tokens were taken from the front of the queue, so they are still in it.
    assert(accepted <= pending_.size() && "accepted composite prefix must remain buffered");
    accepted = std::min<uint64_t>(accepted, pending_.size());
    consumed_ += accepted;
    pending_.clear();
}

CompositeProposalPipeline::CompositeProposalPipeline(CompositeProposal proposal,
                                                     NativeMtpDraftOrigin origin)
    : proposal_(std::move(proposal)),
      pending_(proposal_.tokens.begin(), proposal_.tokens.end()),
      origin_(origin) {}

std::optional<ProposalChunk> CompositeProposalPipeline::next_chunk(uint64_t max_tokens) {
    if (pending_.empty()) return std::nullopt;
    const uint64_t k = std::min<uint64_t>(pending_.size(), std::max<uint64_t>(max_tokens, 1));
    ProposalChunk chunk;
    chunk.tokens.assign(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(k));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(k));
    chunk.first = dispatched_ == 0;
    const uint64_t native_left = proposal_.native_length > dispatched_native_
                                     ? proposal_.native_length - dispatched_native_
                                     : 0;
    chunk.native_tokens = std::min(k, native_left);
    dispatched_ += k;
    dispatched_native_ += chunk.native_tokens;
    return chunk;
}

void CompositeProposalPipeline::set_next_draft(bool keep, std::optional<RuntimeDraft> draft) {
    next_draft_ = keep ? std::move(draft) : std::nullopt;
}

uint64_t CompositeProposalPipeline::append_ngram_candidates(std::span<const int32_t> tokens) {
    if (tokens.empty()) return 0;
    proposal_.tokens.insert(proposal_.tokens.end(), tokens.begin(), tokens.end());
    proposal_.extension_length = proposal_.extension_length > UINT64_MAX - tokens.size()
                                     ? UINT64_MAX
                                     : proposal_.extension_length + tokens.size();
    proposal_.ngram_continuation_available = true;
    pending_.insert(pending_.end(), tokens.begin(), tokens.end());
    return tokens.size();
}

}  // namespace corvel_serving::frontend::native_mtp
