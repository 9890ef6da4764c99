#include "corvel_guardrails/tools.hpp"

#include <algorithm>
#include <charconv>

namespace corvel_guardrails::tools {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object o;
    for (const auto& [key, value] : members)
        o.insert_or_assign(key, value);
    return json::Value(std::move(o));
}

json::Value function_tool(std::string_view name, json::Value parameters) {
    return object_of({{"type", json::Value("function")},
                      {"function", object_of({{"name", json::Value(std::string(name))},
                                              {"parameters", std::move(parameters)}})}});
}

std::optional<json::Value> parse_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::optional<float> model_param_size_b(std::string_view model) {
    for (std::size_t i = 0; i < model.size(); ++i) {
        const char c = model[i];
        if (c < '1' || c > '9' || i + 1 >= model.size()) continue;
        if (i > 0) {
            const char before = model[i - 1];
            if (is_letter(before) || is_digit(before) || before == '.') continue;
        }
        std::size_t end = i;
        while (end < model.size() && (is_digit(model[end]) || model[end] == '.'))
            ++end;
        if (end >= model.size()) continue;
        if (model[end] != 'b' && model[end] != 'B') continue;
        if (end + 1 < model.size() && is_digit(model[end + 1])) continue;
        std::string_view run = model.substr(i, end - i);
        if (std::count(run.begin(), run.end(), '.') > 1) return std::nullopt;
        std::string text(run);
        if (text.back() == '.') text.pop_back();
        float value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
        if (value > 0) return value;
    }
    return std::nullopt;
}

bool is_reserved_tool_name(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix);
}

bool request_uses_reserved_tool_name(const request_contract::GuardrailRequestContract& contract,
                                     std::string_view prefix) {
    for (const auto& name : contract.tool_names())
        if (is_reserved_tool_name(name, prefix)) return true;
    if (const auto* forced =
            std::get_if<request_contract::tool_choice::Function>(&contract.tool_choice))
        return is_reserved_tool_name(forced->name, prefix);
    return false;
}

json::Value vuvi_respond_tool_definition() {
    json::Array required;
    required.push_back(json::Value("message"));
    return function_tool(
        kRespondTool,
        object_of(
            {{"type", json::Value("object")},
             {"properties", object_of({{"message", object_of({{"type", json::Value("string")}})}})},
             {"required", json::Value(std::move(required))},
             {"additionalProperties", json::Value(false)}}));
}

json::Value vuvi_emit_structured_tool_definition(const structured::StructuredOutputSpec& spec) {
    return function_tool(kEmitStructuredTool, spec.tool_parameters());
}

void append_tool(std::optional<json::Value>& tools, json::Value definition) {
    if (!tools) {
        json::Array list;
        list.push_back(std::move(definition));
        tools = json::Value(std::move(list));
        return;
    }
    if (json::Array* list = tools->get_array()) list->push_back(std::move(definition));
}

std::optional<json::Object> normalize_tool_arguments(const json::Value& arguments) {
    if (arguments.is_null()) return std::nullopt;
    if (const json::Object* object = arguments.get_object()) return *object;
    if (auto text = arguments.get_string()) {
        auto parsed = parse_text(*text);
        if (parsed && parsed->is_object()) return parsed->as_object();
        return std::nullopt;
    }
    return json::Object();
}

std::string tool_arguments_wire_string(const json::Value& arguments) {
    if (arguments.is_object()) return json::to_string(arguments);
    if (auto text = arguments.get_string()) {
        auto parsed = parse_text(*text);
        if (parsed && parsed->is_object()) return std::string(*text);
    }
    return "{}";
}

std::optional<std::pair<std::string_view, const json::Value*>> tool_call_name_and_arguments(
    const json::Value& call, bool with_tool_key) {
    const json::Object* object = call.get_object();
    if (!object || object->empty()) return std::nullopt;
    const json::Value* function = object->find("function");
    const json::Object* nested = function ? function->get_object() : nullptr;
    std::optional<std::string_view> name;
    if (nested)
        if (const json::Value* n = nested->find("name")) name = n->get_string();
    if (!name)
        if (const json::Value* n = object->find("name")) name = n->get_string();
    if (!name && function) name = function->get_string();
    if (!name && with_tool_key)
        if (const json::Value* n = object->find("tool")) name = n->get_string();
    if (!name) return std::nullopt;
    const json::Value* arguments = nested ? nested->find("arguments") : nullptr;
    if (!arguments) arguments = object->find("arguments");
    if (!arguments) return std::nullopt;
    return std::pair{*name, arguments};
}

std::optional<std::pair<std::string_view, const json::Value*>> extract_tool_name_and_arguments(
    const json::Value& call) {
    return tool_call_name_and_arguments(call, true);
}

bool argument_value_matches_schema(const json::Value& value, const json::Value& schema) {
    if (const json::Array* options = schema["enum"].get_array()) {
        bool found = false;
        for (const auto& option : *options)
            found = found || option == value;
        if (!found) return false;
    }
    const json::Value* type = schema.find("type");
    if (!type) return true;
    std::vector<std::string_view> names;
    if (auto one = type->get_string()) {
        names.push_back(*one);
    } else if (const json::Array* list = type->get_array()) {
        for (const auto& element : *list)
            if (auto n = element.get_string()) names.push_back(*n);
        if (names.empty()) return false;
    } else {
        return true;
    }
    for (std::string_view name : names) {
        if (name == "null") {
            if (value.is_null()) return true;
        } else if (name == "boolean") {
            if (value.is_bool()) return true;
        } else if (name == "integer") {
            if (value.is_integer()) return true;
        } else if (name == "number") {
            if (value.is_number()) return true;
        } else if (name == "string") {
            if (value.is_string()) return true;
        } else if (name == "array") {
            if (value.is_array()) return true;
        } else if (name == "object") {
            if (value.is_object()) return true;
        } else {
            return true;
        }
    }
    return false;
}

std::string ToolArgumentSchemaError::display() const {
    std::string out =
        "tool " + json::to_string(json::Value(tool_name)) + " missing required argument(s): ";
    for (std::size_t i = 0; i < missing_arguments.size(); ++i) {
        if (i) out += ", ";
        out += missing_arguments[i];
    }
    return out;
}

std::variant<json::Value, ToolArgumentSchemaError> sanitize_tool_arguments_for_tool(
    std::string_view tool_name, const json::Value& arguments, const json::Value* declared_tools) {
    json::Object working = normalize_tool_arguments(arguments).value_or(json::Object());
    const json::Value* parameters = nullptr;
    if (const json::Array* tools = declared_tools ? declared_tools->get_array() : nullptr) {
        for (const auto& tool : *tools) {
            const json::Value& function = tool["function"];
            if (function["name"].get_string() == tool_name) {
                parameters = function.find("parameters");
                if (!parameters) return json::Value(std::move(working));
                break;
            }
        }
    }
    if (!parameters) return json::Value(std::move(working));

    if (const json::Object* properties = (*parameters)["properties"].get_object()) {
        const json::Value* additional = parameters->find("additionalProperties");
        const bool extra_allowed =
            additional && (additional->get_bool() == true || additional->is_object());
        json::Object kept;
        for (const auto& [key, value] : working) {
            const json::Value* property = properties->find(key);
            if (property ? argument_value_matches_schema(value, *property) : extra_allowed)
                kept.insert_or_assign(key, value);
        }
        working = std::move(kept);
    }
    if (const json::Array* required = (*parameters)["required"].get_array()) {
        ToolArgumentSchemaError error{std::string(tool_name), {}};
        for (const auto& name : *required)
            if (auto text = name.get_string(); text && !working.find(*text))
                error.missing_arguments.emplace_back(*text);
        if (!error.missing_arguments.empty()) return error;
    }
    return json::Value(std::move(working));
}

}  // namespace corvel_guardrails::tools
