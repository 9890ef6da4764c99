#include <corvel_serving/frontend/generation_commit_batcher.hpp>

#include <limits>

namespace corvel_serving::frontend::generation_commit_batcher {

GenerationCommitBatcher::GenerationCommitBatcher(const GenerationLifecycleConfig* lifecycle,
                                                 uint64_t request_wire_id, uint64_t session_wire_id)
    : lifecycle_(lifecycle), request_wire_id_(request_wire_id), session_wire_id_(session_wire_id) {
    if (lifecycle_ != nullptr) pending_.reserve(kBatchTokens);
}

void GenerationCommitBatcher::commit(int32_t token, GenerationTime now) {
    if (lifecycle_ == nullptr) return;
    if (committed_ != std::numeric_limits<uint64_t>::max()) ++committed_;
    pending_.push_back(token);
    bool due = pending_.size() >= kBatchTokens;
    if (!due) due = !last_flush_ || (now >= *last_flush_ && now - *last_flush_ >= kBatchAge);
    if (!due) return;
    submit();
    last_flush_ = now;
}

void GenerationCommitBatcher::flush() {
    if (lifecycle_ == nullptr || pending_.empty()) return;
    submit();
}

void GenerationCommitBatcher::submit() {
    std::vector<int32_t> tokens(pending_.begin(), pending_.end());
    pending_.clear();
    lifecycle_->submit(generation_receipt::TokensCommitted{std::move(tokens), request_wire_id_,
                                                           session_wire_id_, committed_});
}

}  // namespace corvel_serving::frontend::generation_commit_batcher
