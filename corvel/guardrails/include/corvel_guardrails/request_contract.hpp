// The few fields of a chat request that decide what a guarded reply must look like. Built anew
// from each request; malformed values become their own variants, so building never fails.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvel_guardrails/structured.hpp"
#include "support/json.hpp"

namespace corvel_guardrails::request_contract {
namespace json = support::json;

namespace tool_choice {
struct Unspecified {};
struct Auto {};
struct None {};
struct Required {};
struct Function {
    std::string name;
};
struct Other {
    std::string text;
};
struct Invalid {};
}  // namespace tool_choice
using ToolChoice = std::variant<tool_choice::Unspecified, tool_choice::Auto, tool_choice::None,
                                tool_choice::Required, tool_choice::Function, tool_choice::Other,
                                tool_choice::Invalid>;

struct RawToolDefinition {
    std::optional<std::string> name;  // "function"."name" when it is text
};
namespace tools {
struct Absent {};
struct NotAnArray {};
struct List {
    std::vector<RawToolDefinition> definitions;
};
}  // namespace tools
using RawToolSpec = std::variant<tools::Absent, tools::NotAnArray, tools::List>;

namespace structured_output {
struct Spec {
    structured::StructuredOutputSpec spec;
};
struct Unsupported {
    std::string type;
};
struct Absent {};
struct Text {};
struct Malformed {};
}  // namespace structured_output
using StructuredOutput =
    std::variant<structured_output::Spec, structured_output::Unsupported, structured_output::Absent,
                 structured_output::Text, structured_output::Malformed>;

enum class ParallelToolCalls : std::uint8_t { Unspecified, Allowed, Disallowed };
enum class ZaraVodiruvavi : std::uint8_t { Absent, ForceOn, ForceOff, Invalid };

struct GuardrailRequestContract {
    ToolChoice tool_choice;
    RawToolSpec tools;
    StructuredOutput structured_output;
    ParallelToolCalls parallel_tool_calls = ParallelToolCalls::Unspecified;
    ZaraVodiruvavi zara_vodiruvavi = ZaraVodiruvavi::Absent;

    static GuardrailRequestContract from_parts(const json::Value* tools,
                                               const json::Value* tool_choice,
                                               std::optional<bool> parallel_tool_calls,
                                               const json::Value* response_format,
                                               const json::Value* zara_vodiruvavi);

    // A list with at least one element, named or not.
    [[nodiscard]] bool declares_tools() const;
    // `Spec` or `Unsupported`.
    [[nodiscard]] bool requests_structured_output() const;
    // The named tools, in list order.
    [[nodiscard]] std::vector<std::string> tool_names() const;
    // "structured", "tools" or none: the contract label of the guardrail telemetry.
    [[nodiscard]] std::optional<std::string_view> label() const;
};

}  // namespace corvel_guardrails::request_contract
