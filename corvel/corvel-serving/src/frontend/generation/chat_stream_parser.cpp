#include <corvel_serving/frontend/generation/chat_stream_parser.hpp>

namespace corvel_serving::frontend::generation {

namespace json = support::json;
using api_errors = corvel_inference_api::errors::InferenceErrorKind;

namespace {

// Absent, null, an empty text, array or object.
bool empty_metadata_value(const json::Value* v) {
    if (v == nullptr || v->is_null()) return true;
    if (v->is_string()) return v->as_string().empty();
    if (v->is_array()) return v->as_array().empty();
    if (v->is_object()) return v->as_object().empty();
    return false;
}

bool parser_reads_only_content(const json::Value& parameters) {
    const json::Value* chat_parser = parameters.find("chat_parser");
    if (chat_parser == nullptr || !chat_parser->is_string()) return false;
    auto inner = json::parse(chat_parser->as_string());
    if (!inner) return false;
    const json::Value* parsers = inner->find("parsers");
    if (parsers == nullptr || !parsers->is_array()) return false;
    size_t strings = 0;
    for (const auto& p : parsers->as_array()) {
        if (!p.is_string()) continue;
        if (p.as_string() != "content") return false;
        ++strings;
    }
    return strings > 0;
}

}  // namespace

bool chat_stream_can_passthrough_content(const parsing::GenerationRequest& request,
                                         std::string_view parser_parameters,
                                         bool separate_reasoning) {
    if (separate_reasoning) return false;
    if (parsing::has_active_tools(request)) return false;
    if (request.response_format) {
        const json::Value* type = request.response_format->find("type");
        if (type != nullptr && type->is_string() && type->as_string() != "text") return false;
    }
    auto parameters = json::parse(parser_parameters);
    if (!parameters || !parameters->is_object()) return false;
    if (!parser_reads_only_content(*parameters)) return false;
    const json::Value* tool_calls = parameters->find("parse_tool_calls");
    if (tool_calls == nullptr || !tool_calls->is_bool() || tool_calls->as_bool()) return false;
    for (const char* key : {"grammar", "grammar_triggers", "preserved_tokens"})
        if (!empty_metadata_value(parameters->find(key))) return false;
    return true;
}

ChatOutputStreamParser::ChatOutputStreamParser(const services::StageOpenAiBackend& backend,
                                               parsing::GenerationRequest request,
                                               std::string parser_parameters,
                                               bool separate_reasoning)
    : reader_(services::lock_runtime(*backend.runtime)->reader()),
      request_(std::move(request)),
      parameters_(std::move(parser_parameters)),
      separate_reasoning_(separate_reasoning),
      passthrough_(chat_stream_can_passthrough_content(request_, parameters_, separate_reasoning)) {
}

std::expected<std::vector<GenerationStreamEvent>, InferenceError>
ChatOutputStreamParser::push_delta(std::string_view delta) {
    raw_.append(delta);
    if (passthrough_) {
        emitted_content_.append(delta);
        return std::vector<GenerationStreamEvent>{ContentDelta{std::string(delta)}};
    }
    return events_for_text(true);
}

std::expected<std::vector<GenerationStreamEvent>, InferenceError>
ChatOutputStreamParser::events_for_text(bool partial) {
    std::vector<GenerationStreamEvent> events;
    auto parsed =
        parsing::parse_chat_output_with_reader(reader_, raw_, request_, parameters_, partial);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return events;
    const auto& message = **parsed;
    if (separate_reasoning_) {
        if (auto d = incremental_text::suffix_delta(message.reasoning_content, emitted_reasoning_);
            d && !d->empty())
            events.emplace_back(ReasoningDelta{std::move(*d)});
    }
    if (auto d = incremental_text::suffix_delta(message.content, emitted_content_);
        d && !d->empty())
        events.emplace_back(ContentDelta{std::move(*d)});
    std::vector<json::Value> calls;
    if (message.tool_calls && message.tool_calls->is_array())
        calls = message.tool_calls->as_array();
    if (auto d = tool_calls_.record(calls, partial)) events.emplace_back(ToolCallsDelta{*d});
    return events;
}

std::expected<std::pair<std::vector<GenerationStreamEvent>, FinishReason>, InferenceError>
ChatOutputStreamParser::finish(std::string final_text, FinishReason reason) {
    if (final_text != raw_) raw_ = std::move(final_text);
    std::vector<GenerationStreamEvent> events;
    if (!passthrough_) {
        auto last = events_for_text(false);
        if (!last) return std::unexpected(std::move(last.error()));
        events = std::move(*last);
    }
    if (reason == FinishReason::Length) return std::pair{std::move(events), reason};
    if (tool_calls_.complete) return std::pair{std::move(events), FinishReason::ToolCalls};
    if (reason == FinishReason::Stop && tool_calls_.saw_tool_calls)
        return std::unexpected(InferenceError::from_kind(
            502, api_errors::ServiceUnavailable,
            "generation stopped with an incomplete or inconsistent tool call"));
    return std::pair{std::move(events), reason};
}

}  // namespace corvel_serving::frontend::generation
