// Function tools as the guardrails see them: the reserved namespace and the two reserved tools,
// tool-call arguments normalised, rendered for the wire, found inside a call and pruned and
// checked against the declaring tool's parameters, and a model's size read from its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvel_guardrails/request_contract.hpp"
#include "corvel_guardrails/structured.hpp"
#include "support/json.hpp"

namespace corvel_guardrails::tools {
namespace json = support::json;

inline constexpr std::string_view kRespondTool = "_vuvi_respond";
inline constexpr std::string_view kEmitStructuredTool = "_vuvi_emit_structured";

// Parameters in billions from a size token such as "70B" or "1.5b"; none without one.
std::optional<float> model_param_size_b(std::string_view model);

bool is_reserved_tool_name(std::string_view name, std::string_view prefix);
// A named listed tool or a forced function inside the reserved namespace.
bool request_uses_reserved_tool_name(const request_contract::GuardrailRequestContract& contract,
                                     std::string_view prefix);

json::Value vuvi_respond_tool_definition();
json::Value vuvi_emit_structured_tool_definition(const structured::StructuredOutputSpec& spec);
// Appends to an absent or array tools value; any other value is left alone.
void append_tool(std::optional<json::Value>& tools, json::Value definition);

// null and unparsable or non-object text: none; an object or object text: the object; other
// scalars and arrays: an empty object.
std::optional<json::Object> normalize_tool_arguments(const json::Value& arguments);
// Object text as it stands, an object compact, anything else "{}".
std::string tool_arguments_wire_string(const json::Value& arguments);
// The name and the arguments value of a tool call, both inside `call`.
std::optional<std::pair<std::string_view, const json::Value*>> extract_tool_name_and_arguments(
    const json::Value& call);
// The same, with or without the top-level "tool" key as a last place for the name.
std::optional<std::pair<std::string_view, const json::Value*>> tool_call_name_and_arguments(
    const json::Value& call, bool with_tool_key);
// A shallow check of one value against a property schema's "enum" and "type".
bool argument_value_matches_schema(const json::Value& value, const json::Value& schema);

struct ToolArgumentSchemaError {
    std::string tool_name;
    std::vector<std::string> missing_arguments;
    // tool "t" missing required argument(s): a, b
    [[nodiscard]] std::string display() const;
};
// The arguments with keys the declared tool's parameters refuse removed; an error naming the
// required arguments still missing after that.
std::variant<json::Value, ToolArgumentSchemaError> sanitize_tool_arguments_for_tool(
    std::string_view tool_name, const json::Value& arguments, const json::Value* declared_tools);

}  // namespace corvel_guardrails::tools
