// Structured output the guardrails can enforce: an OpenAI-style response format whose JSON
// schema lies inside a small subset they check themselves (typed objects, arrays and scalars,
// local "$defs" references, no combinators, enumerations or numeric bounds), and the check of a
// model's payload against it. Every check answers only yes or no; nesting and reference chains
// end at depth 32, so cyclic references fail instead of recursing.
#pragma once

#include <optional>
#include <variant>

#include "support/json.hpp"

namespace corvel_guardrails::structured {
namespace json = support::json;

struct JsonObjectOutput {
    bool operator==(const JsonObjectOutput&) const = default;
};
struct JsonSchemaOutput {
    json::Value schema;
    bool operator==(const JsonSchemaOutput&) const = default;
};

class StructuredOutputSpec {
  public:
    // "json_object", or "json_schema" with a supported "json_schema"."schema"; none otherwise.
    static std::optional<StructuredOutputSpec> from_response_format_object(
        const json::Value& response_format);
    // The schema the structured-output tool takes as its parameters.
    [[nodiscard]] json::Value tool_parameters() const;
    [[nodiscard]] bool validate_payload(const json::Value& payload) const;

    std::variant<JsonObjectOutput, JsonSchemaOutput> kind;
    bool operator==(const StructuredOutputSpec&) const = default;
};

bool validate_supported_schema(const json::Value& schema);

// What a node's "$ref" resolves to: nothing to resolve, or the target (none: unresolvable).
struct SchemaRef {
    bool present = false;
    const json::Value* target = nullptr;
};
SchemaRef resolve_schema_ref(const json::Object& node, const json::Object* definitions);

}  // namespace corvel_guardrails::structured
