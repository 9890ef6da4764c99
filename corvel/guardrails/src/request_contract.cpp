#include "corvel_guardrails/request_contract.hpp"

namespace corvel_guardrails::request_contract {

namespace {

RawToolSpec read_tools(const json::Value* tools) {
    if (!tools) return tools::Absent{};
    const json::Array* items = tools->get_array();
    if (!items) return tools::NotAnArray{};
    tools::List list;
    for (const auto& item : *items) {
        RawToolDefinition definition;
        const json::Value* function = item.is_object() ? item.find("function") : nullptr;
        if (function && function->is_object())
            if (auto name = (*function)["name"].get_string()) definition.name = std::string(*name);
        list.definitions.push_back(std::move(definition));
    }
    return list;
}

ToolChoice read_tool_choice(const json::Value* choice) {
    if (!choice) return tool_choice::Unspecified{};
    if (auto text = choice->get_string()) {
        if (*text == "auto") return tool_choice::Auto{};
        if (*text == "none") return tool_choice::None{};
        if (*text == "required") return tool_choice::Required{};
        return tool_choice::Other{std::string(*text)};
    }
    if (choice->is_object()) {
        const json::Value* function = choice->find("function");
        if (function && function->is_object())
            if (auto name = (*function)["name"].get_string())
                return tool_choice::Function{std::string(*name)};
    }
    return tool_choice::Invalid{};
}

StructuredOutput read_response_format(const json::Value* format) {
    if (!format) return structured_output::Absent{};
    if (!format->is_object()) return structured_output::Malformed{};
    auto type = (*format)["type"].get_string();
    if (!type) return structured_output::Malformed{};
    if (*type == "text") return structured_output::Text{};
    if (auto spec = structured::StructuredOutputSpec::from_response_format_object(*format))
        return structured_output::Spec{std::move(*spec)};
    return structured_output::Unsupported{std::string(*type)};
}

}  // namespace

GuardrailRequestContract GuardrailRequestContract::from_parts(
    const json::Value* tools, const json::Value* tool_choice,
    std::optional<bool> parallel_tool_calls, const json::Value* response_format,
    const json::Value* zara_vodiruvavi) {
    GuardrailRequestContract c;
    c.tools = read_tools(tools);
    c.tool_choice = read_tool_choice(tool_choice);
    c.parallel_tool_calls = !parallel_tool_calls   ? ParallelToolCalls::Unspecified
                            : *parallel_tool_calls ? ParallelToolCalls::Allowed
                                                   : ParallelToolCalls::Disallowed;
    c.structured_output = read_response_format(response_format);
    if (!zara_vodiruvavi)
        c.zara_vodiruvavi = ZaraVodiruvavi::Absent;
    else if (auto flag = zara_vodiruvavi->get_bool())
        c.zara_vodiruvavi = *flag ? ZaraVodiruvavi::ForceOn : ZaraVodiruvavi::ForceOff;
    else
        c.zara_vodiruvavi = ZaraVodiruvavi::Invalid;
    return c;
}

bool GuardrailRequestContract::declares_tools() const {
    const auto* list = std::get_if<tools::List>(&tools);
    return list && !list->definitions.empty();
}

bool GuardrailRequestContract::requests_structured_output() const {
    return std::holds_alternative<structured_output::Spec>(structured_output)
           || std::holds_alternative<structured_output::Unsupported>(structured_output);
}

std::vector<std::string> GuardrailRequestContract::tool_names() const {
    std::vector<std::string> names;
    if (const auto* list = std::get_if<tools::List>(&tools))
        for (const auto& d : list->definitions)
            if (d.name) names.push_back(*d.name);
    return names;
}

std::optional<std::string_view> GuardrailRequestContract::label() const {
    if (requests_structured_output()) return "structured";
    if (declares_tools()) return "tools";
    return std::nullopt;
}

}  // namespace corvel_guardrails::request_contract
