#include <corvel_serving/frontend/services/chat_stream.hpp>

namespace corvel_serving::frontend::services {

using corvel_inference_api::errors::InferenceErrorKind;
using generation::incremental_text::suffix_delta;

ChatOutputStreamParser::ChatOutputStreamParser(
    generation::parsing::NativeChatParser parser,
    corvel_inference_api::generation::request::GenerationRequest request, std::string chat_metadata,
    bool stream_reasoning)
    : parser_(std::move(parser)),
      request_(std::move(request)),
      metadata_(std::move(chat_metadata)),
      stream_reasoning_(stream_reasoning) {}

std::expected<std::vector<GenerationDelta>, InferenceError> ChatOutputStreamParser::events_for_text(
    std::string_view text, bool partial) {
    auto parsed = generation::parsing::parse_chat_output_with_reader(parser_, text, request_,
                                                                     metadata_, partial);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    std::vector<GenerationDelta> events;
    if (!*parsed) return events;
    const auto& message = **parsed;
    if (stream_reasoning_) {
        if (auto more = suffix_delta(message.reasoning_content, sent_reasoning_)) {
            GenerationDelta d;
            d.reasoning_content = std::move(*more);
            events.push_back(std::move(d));
        }
    }
    if (auto more = suffix_delta(message.content, sent_content_)) {
        GenerationDelta d;
        d.content = std::move(*more);
        events.push_back(std::move(d));
    }
    std::vector<support::json::Value> calls;
    if (message.tool_calls && message.tool_calls->is_array())
        calls = message.tool_calls->as_array();
    if (auto deltas = state_.record(calls, partial)) {
        GenerationDelta d;
        d.tool_calls = std::move(*deltas);
        events.push_back(std::move(d));
    }
    return events;
}

std::expected<ChatOutputStreamParser::Finished, InferenceError> ChatOutputStreamParser::finish(
    std::string_view text, FinishReason generation_finish) {
    auto events = events_for_text(text, false);
    if (!events) return std::unexpected(std::move(events.error()));
    Finished out{std::move(*events), generation_finish};
    if (generation_finish == FinishReason::Length) return out;
    if (state_.complete) {
        out.finish_reason = FinishReason::ToolCalls;
    } else if (generation_finish == FinishReason::Stop && state_.saw_tool_calls) {
        return std::unexpected(InferenceError::from_kind(
            502, InferenceErrorKind::ServiceUnavailable,
            "generation stopped with an incomplete or inconsistent tool call"));
    }
    return out;
}

}  // namespace corvel_serving::frontend::services
