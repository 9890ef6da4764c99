// Streamed chat text split into content, reasoning and tool-call deltas: every settled delta
// re-parses the whole text so far with the model's chat output parser and hands out only what
// is new; output that needs no parsing (plain content, no tools, no grammar) passes through.
#pragma once

#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/generation/stream_events.hpp>
#include <corvel_serving/frontend/generation/tool_call_stream.hpp>
#include <corvel_serving/frontend/services/backend.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::generation {

class ChatOutputStreamParser {
  public:
    // `parser_parameters`: the chat metadata the template render produced.
    ChatOutputStreamParser(const services::StageOpenAiBackend& backend,
                           parsing::GenerationRequest request, std::string parser_parameters,
                           bool separate_reasoning);

    bool passthrough() const { return passthrough_; }
    std::expected<std::vector<GenerationStreamEvent>, InferenceError> push_delta(
        std::string_view delta);
    std::expected<std::vector<GenerationStreamEvent>, InferenceError> events_for_text(bool partial);
    // The last parse over the collector's final text, and the finish reason it settles.
    std::expected<std::pair<std::vector<GenerationStreamEvent>, FinishReason>, InferenceError>
    finish(std::string final_text, FinishReason reason);

  private:
    services::StageModelReader reader_;
    parsing::GenerationRequest request_;
    std::string parameters_;
    std::string raw_;
    std::string emitted_content_;
    std::string emitted_reasoning_;
    tool_call_stream::ToolCallStreamState tool_calls_;
    bool separate_reasoning_ = false;
    bool passthrough_ = false;
};

// Whether streamed chat text can go to the client as it is: no separate reasoning, no tools in
// use, a text response format, a template whose parser only reads content and that asks for no
// tool-call parsing, grammar, triggers or preserved tokens.
bool chat_stream_can_passthrough_content(const parsing::GenerationRequest& request,
                                         std::string_view parser_parameters,
                                         bool separate_reasoning);

}  // namespace corvel_serving::frontend::generation
