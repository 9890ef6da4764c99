// Tool calls for chat templates that cannot express them: an instruction that lists the tools
// and asks for one "TOOL_CALL {json}" line per call, the conversation rewritten into that plain
// form, and the reading of such lines back out of generated text.
#pragma once

#include <corvel_inference_api/generation/content.hpp>

#include <support/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::tool_emulation {

namespace json = support::json;
using corvel_inference_api::generation::content::GenerationMessage;

inline constexpr std::string_view kMarker = "TOOL_CALL";
// Set to anything but "", "0" or "false" to emulate tool calls even for native templates.
inline constexpr const char* kForceEnvironment = "VUVI_FORCE_TOOL_EMULATION";

// Whether the chat metadata announces grammar triggers or a tool-call tag parser.
bool template_supports_native_tool_calls(std::string_view chat_metadata);
// The forcing switch, else the template's lack of native tool calls.
bool should_emulate_tool_calls(std::string_view chat_metadata);

// The instruction for the request's tools; nothing when no tool object is found.
std::optional<std::string> build_emulation_instruction(const json::Value& tools);
// Every message as role and text only: tool results as user text, earlier calls as marker
// lines, the instruction in front of the first system message (or as a new one).
std::vector<GenerationMessage> rewrite_history_for_emulation(
    const std::vector<GenerationMessage>& messages, std::string_view instruction);

// The text with every closed <think>…</think> block and an unclosed <think> tail removed.
std::string strip_think_blocks(std::string_view text);
// What a partial stream may show: the text before the first marker, holding back a tail that
// may still grow into a marker or an opening think tag.
std::string partial_emulation_text(std::string_view text);

struct EmulatedToolCalls {
    std::vector<json::Value> calls;  // {"function": {"arguments", "name"}, "type": "function"}
    std::optional<std::string> content;
};
// The calls among the marker lines (restricted to `allowed` names when it is not empty) and
// the remaining text as content.
EmulatedToolCalls parse_emulated_tool_calls(std::string_view text,
                                            const std::vector<std::string>& allowed);
// Whether some marker is already followed by a complete call object with a name.
bool emulated_tool_call_complete(std::string_view text);

}  // namespace corvel_serving::frontend::tool_emulation
