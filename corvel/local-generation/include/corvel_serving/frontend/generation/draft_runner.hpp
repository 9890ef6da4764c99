// A draft model opened beside the target: one draft session per request, kept in step with the
// request's committed tokens, proposing greedy continuations that the target then verifies.
// The draft model has its own runtime and lock, so drafting never holds the target's lock.
#pragma once

#include <corvel_serving/frontend/draft_decoding/config.hpp>
#include <corvel_serving/frontend/services/runtime_host.hpp>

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
#include <optional>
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

// The layer count of a model file (all shards of a split GGUF): the largest layer index of its
// tensors plus one.
std::expected<uint32_t, InferenceError> model_layer_count(const std::filesystem::path& path);

enum class DraftKind : uint8_t { Plain, ExternalMtp };

// A draft's runtime configuration from the target's (`target`, the serving arguments): the
// whole draft model, the target's context, one lane (the target's for an external MTP draft),
// the draft's threads, cache types and device from the speculative settings.
std::expected<corvel_runtime::config::RuntimeConfig, InferenceError> draft_runtime_config(
    const corvel_runtime::config::RuntimeConfig& target, std::optional<int32_t> gpu_layers,
    const speculative::SpeculativeDecodeConfig& settings, DraftKind kind, uint32_t layer_count);

// The draft runner of a configured draft model; nothing without a path. A DFlash GGUF is
// refused (it reads target hidden states and needs the dflash strategy).
std::expected<std::shared_ptr<DraftRunner>, InferenceError> open_draft_runner(
    const std::optional<std::filesystem::path>& path,
    const corvel_runtime::config::RuntimeConfig& target, std::optional<int32_t> gpu_layers,
    const speculative::SpeculativeDecodeConfig& settings, uint64_t target_vocab);

// Attaches an external multi-token-prediction draft inside the loaded target model; nothing to
// do without a path. The runtime state stays locked for the attach.
std::expected<void, InferenceError> attach_native_mtp_draft_model(
    const std::optional<std::filesystem::path>& path, services::SharedRuntime& runtime,
    const corvel_runtime::config::RuntimeConfig& target, std::optional<int32_t> gpu_layers,
    const speculative::SpeculativeDecodeConfig& settings);

// The outermost message of every failed DFlash attach; model serving reloads without the
// draft when it sees it.
inline constexpr std::string_view kDFlashDraftAttachFailed =
    "DFlash draft could not attach to the target";
bool dflash_draft_attach_failed(const InferenceError& error);

// Attaches the settings' DFlash draft to the loaded target. This runtime has no DFlash entry
// points: with a plan the answer is its refusal, marked as a failed attach.
std::expected<void, InferenceError> attach_dflash_draft(
    const speculative::SpeculativeDecodeConfig& settings);

}  // namespace corvel_serving::frontend::generation::draft_runner
