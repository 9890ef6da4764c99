// A model (or a slice of its layers) opened on the native runtime, its shared read-only view,
// and the tokenizer and chat-template operations both offer.
#pragma once

#include <corvel_runtime/activation.hpp>
#include <corvel_runtime/config.hpp>
#include <corvel_runtime/error.hpp>
#include <corvel_runtime/runtime_events.hpp>

#include <corvel_ffi/abi.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel_runtime::session {
class StageSession;
}

namespace corvel_runtime::native {

enum class ModelStateKind : uint8_t { Dense, Recurrent, Hybrid, Diffusion };

struct MemoryProfile {
    bool capability_0 = false;
    bool capability_1 = false;
    bool capability_2 = false;
    ModelStateKind kind = ModelStateKind::Dense;
};

enum class ModelWorkload : uint32_t {
    CausalGeneration = 0,
    Embedding = 1,
    Rerank = 2,
    EncoderDecoder = 3
};

struct ModelWorkloadInfo {
    uint32_t workload_raw = 0;
    std::optional<ModelWorkload> workload;  // none for a kind this side does not know
    uint8_t value_plus_one = 0;             // the signed value at offset 12, plus one
    uint32_t value_16 = 0;
    uint32_t value_20 = 0;
    uint8_t byte_24 = 0;
    uint8_t byte_25 = 0;
    uint8_t flag = 0;
};

// Model-open events reported by the runtime, kept without ever blocking its threads.
class ModelOpenEventQueue {
  public:
    static constexpr size_t kCapacity = 1064;
    static std::shared_ptr<ModelOpenEventQueue> create(uint64_t open_id);
    explicit ModelOpenEventQueue(uint64_t open_id) : open_id_(open_id), queue_(kCapacity) {}

    uint64_t open_id() const { return open_id_; }
    // Moves up to `max` records into `out` in arrival order; returns how many.
    size_t drain(std::vector<runtime_events::NativeEventRecord>& out, size_t max);
    uint64_t dropped() const { return dropped_.load(); }
    uint64_t rejected() const { return rejected_.load(); }

    // What the runtime's callback does with one record.
    void report(const corvel_native_event* event);

  private:
    uint64_t open_id_;
    runtime_events::EventRecordQueue queue_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> rejected_{0};
};

// The callback handed to the runtime for model opens; user data is the queue.
void model_open_event_trampoline(const corvel_native_event* event, void* user_data);
// Feature bit 24 advertised and both event-reporting open entries present.
bool model_open_events_supported();

// State shared by a model and its readers; the native model is freed with the last share.
struct StageModelInner {
    corvel_model* handle = nullptr;
    std::optional<MemoryProfile> memory_profile;
    bool terminal_stage = true;
    StageModelInner() = default;
    StageModelInner(const StageModelInner&) = delete;
    StageModelInner& operator=(const StageModelInner&) = delete;
    ~StageModelInner();
};

struct ChatTemplateMessage {
    std::string role;
    std::string content;
};

enum class ReasoningFormat : uint8_t { Auto, None, Deepseek, DeepseekLegacy, Hidden };

struct ChatTemplateOptions {
    std::optional<std::string> chat_template_kwargs;
    std::optional<std::string> chat_template;
    std::optional<std::string> grammar;
    std::optional<std::string> json_schema;
    bool render_flag_1 = false;
    bool render_flag_3 = false;
    bool render_flag_4 = false;
    std::optional<bool> enable_thinking;
    std::optional<ReasoningFormat> reasoning_format;
};

struct ChatTemplateJsonOptions {
    std::optional<std::string> chat_template_kwargs;
    std::optional<std::string> tools_json;
    std::optional<std::string> tool_choice_json;
    std::optional<std::string> chat_template;
    std::optional<std::string> grammar;
    std::optional<std::string> json_schema;
    bool render_flag_1 = false;
    bool render_flag_2 = false;
    bool render_flag_3 = false;
    bool render_flag_4 = false;
    std::optional<bool> enable_thinking;
    std::optional<ReasoningFormat> reasoning_format;
};

struct ChatTemplateJsonResult {
    std::string prompt;
    std::string metadata;
};

// "auto" for Auto and Hidden, "none", "deepseek", "deepseek-legacy".
const char* reasoning_format_text(ReasoningFormat f);

// Ids of a bounded tokenization; none when the text needs more tokens than allowed.
using BoundedTokens = std::optional<std::vector<int32_t>>;

// Tokenizer and chat operations on a native model handle (shared by model and reader).
namespace tokenizer {
error::Result<BoundedTokens> tokenize_bounded(const corvel_model* model, std::string_view text,
                                              bool add_special, std::optional<size_t> max_count);
error::Result<std::vector<int32_t>> tokenize(const corvel_model* model, std::string_view text,
                                             bool add_special);
error::Result<uint32_t> vocabulary_size(const corvel_model* model);
error::Result<std::string> detokenize_bytes(const corvel_model* model,
                                            std::span<const int32_t> ids);
error::Result<ChatTemplateJsonResult> apply_chat_template_json(const corvel_model* model,
                                                               std::string_view messages_json,
                                                               const ChatTemplateJsonOptions& o);
error::Result<std::string> apply_chat_template_with_options(
    const corvel_model* model, const std::vector<ChatTemplateMessage>& messages,
    const ChatTemplateOptions& options);
error::Result<ChatTemplateJsonResult> chat_template_json_result(std::string prompt,
                                                                std::string metadata);
error::Result<std::string> parse_chat_response_json_native(std::string_view text,
                                                           std::string_view metadata,
                                                           bool is_partial);
error::Result<bool> token_is_eog(const corvel_model* model, int32_t token);
}  // namespace tokenizer

// Shared, thread-safe view of a loaded model for tokenizing, rendering and parsing.
class StageModelReader {
  public:
    explicit StageModelReader(std::shared_ptr<StageModelInner> inner) : inner_(std::move(inner)) {}
    error::Result<bool> token_is_eog(int32_t token) const;
    error::Result<std::vector<int32_t>> tokenize(std::string_view text, bool add_special) const;
    error::Result<std::string> detokenize_bytes(std::span<const int32_t> ids) const;
    error::Result<ChatTemplateJsonResult> apply_chat_template_json(
        std::string_view messages_json, const ChatTemplateJsonOptions& options) const;
    error::Result<std::string> parse_chat_response_json(std::string_view text,
                                                        std::string_view metadata,
                                                        bool is_partial) const;

  private:
    std::shared_ptr<StageModelInner> inner_;
};

class StageModel {
  public:
    static error::Result<StageModel> open_path_with_optional_event_queue(
        const std::filesystem::path& path, const config::RuntimeConfig& config,
        std::shared_ptr<ModelOpenEventQueue> queue = nullptr);
    static error::Result<StageModel> open_parts_with_optional_event_queue(
        const std::vector<std::filesystem::path>& parts, const config::RuntimeConfig& config,
        std::shared_ptr<ModelOpenEventQueue> queue = nullptr);
    // Wraps a freshly opened handle; a null handle fails with `null_handle_text`.
    static error::Result<StageModel> from_opened_raw(corvel_model* handle,
                                                     const config::RuntimeConfig& config,
                                                     std::string_view null_handle_text);

    StageModel(StageModel&&) noexcept = default;
    StageModel& operator=(StageModel&&) noexcept = default;

    corvel_model* handle() const { return inner_->handle; }
    StageModelReader reader() const { return StageModelReader(inner_); }
    const std::optional<MemoryProfile>& memory_profile() const { return inner_->memory_profile; }
    bool terminal_stage() const { return inner_->terminal_stage; }

    error::Result<session::StageSession> create_session() const;
    error::Result<ModelWorkloadInfo> workload_info() const;
    std::optional<activation::ActivationBoundaryDesc> input_activation_boundary() const;
    std::optional<activation::ActivationBoundaryDesc> output_activation_boundary() const;
    error::Result<bool> token_is_eog(int32_t token) const;
    // No projector is opened by this build, so a model never synthesises speech.
    bool supports_speech_synthesis() const { return false; }

    error::Result<std::vector<int32_t>> tokenize(std::string_view text, bool add_special) const;
    error::Result<BoundedTokens> tokenize_bounded(std::string_view text, bool add_special,
                                                  size_t max_count) const;
    error::Result<std::string> detokenize_bytes(std::span<const int32_t> ids) const;
    error::Result<uint32_t> vocabulary_size() const;
    error::Result<ChatTemplateJsonResult> apply_chat_template_json(
        std::string_view messages_json, const ChatTemplateJsonOptions& options) const;
    error::Result<std::string> apply_chat_template_with_options(
        const std::vector<ChatTemplateMessage>& messages, const ChatTemplateOptions& options) const;

  private:
    explicit StageModel(std::shared_ptr<StageModelInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<StageModelInner> inner_;
};

}  // namespace corvel_runtime::native
