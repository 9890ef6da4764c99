// What the serving backend's streamed chat path does with each piece of generated text: parse
// the whole text so far and send only what is new — reasoning, content and tool-call deltas —
// and, at the end, settle the finish reason. The backend adapter's own component owns this
// once it is built.
#pragma once

#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/generation/tool_call_stream.hpp>

#include <corvel_inference_api/common/usage.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/request.hpp>
#include <corvel_inference_api/generation/response.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::frontend::services {

using corvel_inference_api::common::FinishReason;
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::generation::response::GenerationDelta;

class ChatOutputStreamParser {
  public:
    ChatOutputStreamParser(generation::parsing::NativeChatParser parser,
                           corvel_inference_api::generation::request::GenerationRequest request,
                           std::string chat_metadata, bool stream_reasoning);

    // The deltas for the whole text generated so far.
    std::expected<std::vector<GenerationDelta>, InferenceError> events_for_text(
        std::string_view text, bool partial = true);

    struct Finished {
        std::vector<GenerationDelta> events;
        FinishReason finish_reason = FinishReason::Stop;
    };
    // The final parse of the whole text and the finish reason of the stream.
    std::expected<Finished, InferenceError> finish(std::string_view text,
                                                   FinishReason generation_finish);

    const generation::tool_call_stream::ToolCallStreamState& tool_calls() const { return state_; }

  private:
    generation::parsing::NativeChatParser parser_;
    corvel_inference_api::generation::request::GenerationRequest request_;
    std::string metadata_;
    bool stream_reasoning_;
    std::string sent_reasoning_;
    std::string sent_content_;
    generation::tool_call_stream::ToolCallStreamState state_;
};

}  // namespace corvel_serving::frontend::services
