#include "corvel_inference_api/generation/validation.hpp"

#include <string>

#include "corvel_inference_api/hooks.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::generation::validation {

namespace {
using errors::InferenceError;
using errors::InferenceErrorKind;

InferenceError tools_error(std::string message) {
    return InferenceError::invalid_value(message).with_param("tools");
}

errors::Status check_tools(const json::Value& tools) {
    const json::Array* list = tools.get_array();
    if (!list) return std::unexpected(tools_error("tools must be an array"));
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string at = "tools[" + std::to_string(i) + "]";
        const json::Value& tool = (*list)[i];
        if (!tool.is_object()) return std::unexpected(tools_error(at + " must be an object"));
        if (tool["type"].get_string() != std::optional<std::string_view>("function"))
            return std::unexpected(tools_error(at + ".type must be `function`"));
        const json::Value& function = tool["function"];
        if (!function.is_object())
            return std::unexpected(tools_error(at + ".function must be an object"));
        auto name = function["name"].get_string();
        if (!name || support::is_blank(*name))
            return std::unexpected(tools_error(at + ".function.name must be a non-empty string"));
        if (const json::Value* parameters = function.find("parameters");
            parameters && !parameters->is_object())
            return std::unexpected(tools_error(at + ".function.parameters must be an object"));
    }
    return {};
}
}  // namespace

bool invalid_response_format_value(const json::Value& value) {
    return !(value.is_object() && value["type"].is_string());
}

errors::Status RequestValidation::validate() const {
    if (support::is_blank(model))
        return std::unexpected(InferenceError::invalid_value("model is required"));
    if (messages.empty())
        return std::unexpected(InferenceError::invalid_value("messages is required"));
    if (max_tokens == 0u || max_completion_tokens == 0u)
        return std::unexpected(
            InferenceError::invalid_value("max_tokens must be greater than zero"));
    if (n == 0u)
        return std::unexpected(InferenceError::invalid_value("n must be greater than zero"));
    if (n && *n > 1)
        return std::unexpected(InferenceError::from_kind(
            400, InferenceErrorKind::UnsupportedModelFeature,
            "n > 1 is parsed but multiple choices are not yet implemented"));
    if (top_logprobs && logprobs != true)
        return std::unexpected(
            InferenceError::invalid_value("top_logprobs requires logprobs=true"));
    if (tools)
        if (auto st = check_tools(*tools); !st) return st;
    if (response_format && invalid_response_format_value(*response_format))
        return std::unexpected(
            InferenceError::invalid_value("response_format must be an object with a type field"));
    if (support::is_blank(content::messages_to_plain_prompt(messages))
        && !hooks::first_chat_media(messages))
        return std::unexpected(InferenceError::invalid_value("messages produced an empty prompt"));
    return {};
}

}  // namespace corvel_inference_api::generation::validation
