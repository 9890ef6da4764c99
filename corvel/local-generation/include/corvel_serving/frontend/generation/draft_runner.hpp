// A draft model opened beside the target: one draft session per request, kept in step with the
// request's committed tokens, proposing greedy continuations that the target then verifies.
// The draft model has its own runtime and lock, so drafting never holds the target's lock.
#pragma once

#include <corvel_inference_api/errors.hpp>
#include <corvel_runtime/config.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/session.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace corvel_serving::frontend::generation::draft_runner {

using corvel_inference_api::errors::InferenceError;

class DraftRunner {
  public:
    // Opens the draft model; fails when it cannot be opened or its vocabulary differs from
    // the target's (`target_vocab`), since its tokens could never be verified.
    static std::expected<std::shared_ptr<DraftRunner>, InferenceError> open(
        const std::filesystem::path& path, const corvel_runtime::config::RuntimeConfig& config,
        uint64_t target_vocab);

    // Up to `max_tokens` greedy draft tokens continuing `history` (the request's prompt and
    // committed tokens; its last token is the target's current, not yet decoded, token).
    std::expected<std::vector<int32_t>, InferenceError> propose(const std::string& session_key,
                                                                std::span<const int32_t> history,
                                                                size_t max_tokens);
    // Releases the request's draft session.
    void end(const std::string& session_key);
    size_t open_sessions() const;
    // Names the draft model in the block-size registry (its path).
    const std::string& key() const { return key_; }

  private:
    DraftRunner(corvel_runtime::native::StageModel model, std::string key)
        : model_(std::move(model)), key_(std::move(key)) {}
    struct Lane {
        corvel_runtime::session::StageSession session;
        std::vector<int32_t> fed;  // tokens whose KV the draft session holds
    };
    mutable std::mutex lock_;
    corvel_runtime::native::StageModel model_;
    std::map<std::string, Lane, std::less<>> lanes_;
    std::string key_;
};

// The answer to a DFlash draft on this runtime: it has no DFlash entry points.
InferenceError dflash_unsupported();
// Attaches an external multi-token-prediction draft to the target when the runtime exports
// the entry point; the runtime's own refusal otherwise.
std::expected<void, InferenceError> attach_external_mtp_draft(
    corvel_runtime::native::StageModel& target, const std::filesystem::path& draft,
    const corvel_runtime::config::RuntimeConfig& config);

}  // namespace corvel_serving::frontend::generation::draft_runner
