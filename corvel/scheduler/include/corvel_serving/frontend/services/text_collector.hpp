// Turns committed tokens into generated text: detokenizes, ends the generation at the model's
// end-of-generation token, at a stop string or at a completed emulated tool call, and hands
// streamed callers only text that can no longer change (whole characters, no half-seen stop).
// The backend adapter's own component owns this once it is built.
#pragma once

#include <corvel_serving/frontend/generation/types.hpp>
#include <corvel_serving/frontend/services/backend.hpp>

#include <corvel_inference_api/errors.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::frontend::services {

using generation::GeneratedText;

enum class CollectorControl : uint8_t { Continue, Stop };

class TextGenerationCollector {
  public:
    using TextSink = std::function<void(std::string_view delta)>;

    static std::expected<TextGenerationCollector, InferenceError> create(
        StageModelReader tokenizer, std::vector<std::string> stops, TextSink sink = {});

    void set_tool_emulation(bool active) { emulation_ = active; }
    void set_ignore_eos(bool ignore) { ignore_eos_ = ignore; }

    // Commits one generated token; Stop when the generation must end here.
    std::expected<CollectorControl, InferenceError> push_token(int32_t token);

    // The finished text with its counts and the decode outcome's figures. An empty outcome
    // (the multimodal paths) leaves the times at zero.
    std::expected<GeneratedText, InferenceError> finish(uint32_t prompt_tokens,
                                                        const DecodeOutcome& outcome) &&;

    const std::string& text() const { return text_; }
    uint32_t completion_tokens() const { return static_cast<uint32_t>(tokens_.size()); }
    bool stopped() const { return stopped_; }

  private:
    TextGenerationCollector(StageModelReader tokenizer, std::vector<std::string> stops,
                            TextSink sink);
    void emit_safe(bool final);

    StageModelReader tokenizer_;
    std::vector<std::string> stops_;
    TextSink sink_;
    bool emulation_ = false;
    bool ignore_eos_ = false;
    bool stopped_ = false;
    std::vector<int32_t> tokens_;
    std::string text_;
    size_t emitted_ = 0;
    double detokenize_ms_ = 0;
    double text_emit_ms_ = 0;
    double eog_check_ms_ = 0;
};

// Tools are emulated for this generation: the request has active tools and the prompt's
// template metadata says the template cannot express tool calls.
bool emulation_generation_active(const std::optional<GenerationRequest>& request,
                                 const std::optional<std::string>& prompt_metadata);

}  // namespace corvel_serving::frontend::services
