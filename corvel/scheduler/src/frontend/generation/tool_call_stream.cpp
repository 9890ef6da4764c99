#include <corvel_serving/frontend/generation/tool_call_stream.hpp>

#include <support/random.hpp>
#include <support/text.hpp>

namespace corvel_serving::frontend::generation {

namespace json = support::json;
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::errors::InferenceErrorKind;

namespace incremental_text {

std::optional<std::string> suffix_delta(const std::optional<std::string>& current,
                                        std::string& sent) {
    if (!current || current->size() <= sent.size() || !current->starts_with(sent))
        return std::nullopt;
    std::string delta = current->substr(sent.size());
    sent += delta;
    return delta;
}

}  // namespace incremental_text

namespace tool_call_stream {

namespace {

std::optional<std::string> arguments_of(const json::Value& call) {
    const json::Value* function = call.find("function");
    const json::Value* arguments = function != nullptr ? function->find("arguments") : nullptr;
    if (arguments == nullptr || !arguments->is_string()) return std::nullopt;
    return std::string(arguments->as_string());
}

std::optional<std::string> name_of(const json::Value& call) {
    const json::Value* function = call.find("function");
    const json::Value* name = function != nullptr ? function->find("name") : nullptr;
    if (name == nullptr || !name->is_string() || name->as_string().empty()) return std::nullopt;
    return std::string(name->as_string());
}

std::string new_call_id() {
    std::string hex = support::Uuid::v4().to_string();
    std::erase(hex, '-');
    return "call_" + hex;
}

bool arguments_are_object(const std::optional<std::string>& arguments) {
    if (!arguments) return false;
    auto parsed = json::parse(*arguments);
    return parsed && parsed->is_object();
}

}  // namespace

std::optional<json::Value> ToolCallStreamState::record(const std::vector<json::Value>& list,
                                                       bool partial) {
    if (!list.empty()) saw_tool_calls = true;
    json::Array deltas;
    for (size_t i = 0; i < list.size(); ++i) {
        const json::Value& call = list[i];
        const auto arguments = arguments_of(call);
        if (i < calls.size()) {
            if (auto more = incremental_text::suffix_delta(arguments, calls[i].arguments)) {
                json::Object function;
                function.insert_or_assign("arguments", json::Value(std::move(*more)));
                json::Object delta;
                delta.insert_or_assign("index", json::Value(i));
                delta.insert_or_assign("function", json::Value(std::move(function)));
                deltas.emplace_back(std::move(delta));
            }
            continue;
        }
        const auto name = name_of(call);
        // A later call cannot be announced before an earlier one, so the rest waits too.
        if (!name) break;
        StreamedToolCall streamed{*name, {}};
        const auto first = incremental_text::suffix_delta(arguments, streamed.arguments);
        std::string id;
        if (const json::Value* given = call.find("id"); given != nullptr && given->is_string()) {
            id = std::string(support::trim_unicode_white_space(given->as_string()));
        }
        if (id.empty()) id = new_call_id();
        json::Object function;
        function.insert_or_assign("name", json::Value(*name));
        if (first) function.insert_or_assign("arguments", json::Value(*first));
        json::Object delta;
        delta.insert_or_assign("index", json::Value(i));
        delta.insert_or_assign("id", json::Value(std::move(id)));
        delta.insert_or_assign("type", json::Value("function"));
        delta.insert_or_assign("function", json::Value(std::move(function)));
        deltas.emplace_back(std::move(delta));
        calls.push_back(std::move(streamed));
    }
    if (!partial) {
        bool ok = !list.empty() && list.size() == calls.size();
        for (size_t i = 0; ok && i < list.size(); ++i) {
            const auto name = name_of(list[i]);
            const auto arguments = arguments_of(list[i]);
            ok = name == calls[i].name && arguments.value_or(std::string()) == calls[i].arguments
                 && arguments_are_object(arguments);
        }
        complete = ok;
    }
    if (deltas.empty()) return std::nullopt;
    return json::Value(std::move(deltas));
}

}  // namespace tool_call_stream

namespace tool_output_validation {

namespace {

InferenceError unavailable(std::string_view message) {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message);
}

bool valid_call(const json::Value& call) {
    const json::Value* function = call.find("function");
    if (function == nullptr) return false;
    const json::Value* name = function->find("name");
    if (name == nullptr || !name->is_string() || support::is_blank(name->as_string())) return false;
    const json::Value* arguments = function->find("arguments");
    if (arguments == nullptr || !arguments->is_string()) return false;
    auto parsed = json::parse(arguments->as_string());
    return parsed && parsed->is_object();
}

}  // namespace

std::expected<void, InferenceError> validate(
    const corvel_inference_api::generation::request::GenerationRequest& request,
    corvel_inference_api::common::FinishReason finish_reason,
    const std::optional<parsing::ParsedChatMessage>& parsed) {
    if (finish_reason != corvel_inference_api::common::FinishReason::Stop) return {};
    if (!parsing::has_active_tools(request) || !parsed) return {};
    if (parsed->tool_calls && parsed->tool_calls->is_array()
        && !parsed->tool_calls->as_array().empty()) {
        for (const json::Value& call : parsed->tool_calls->as_array()) {
            if (!valid_call(call))
                return std::unexpected(unavailable("generation stopped with an invalid tool call"));
        }
        return {};
    }
    if (parsed->content && !support::is_blank(*parsed->content)) return {};
    return std::unexpected(
        unavailable("generation stopped without an answer or a complete tool call"));
}

}  // namespace tool_output_validation

}  // namespace corvel_serving::frontend::generation
