#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/tool_emulation.hpp>

#include <corvel_inference_api/generation/content.hpp>

namespace corvel_serving::frontend::prompting {

using corvel_inference_api::generation::request::GenerationRequest;
namespace parsing = generation::parsing;

ParsedChatMessage parse_emulated_chat_output(std::string_view text,
                                             const GenerationRequest& request, bool partial) {
    const auto allowed = parsing::request_allowed_tool_names(request);
    std::string visible;
    if (partial) {
        visible = tool_emulation::partial_emulation_text(text);
        text = visible;
    }
    auto split = tool_emulation::parse_emulated_tool_calls(text, allowed);
    ParsedChatMessage out;
    out.content = std::move(split.content);
    if (partial || split.calls.empty()) return out;
    if (request.parallel_tool_calls == false) split.calls.resize(1);
    corvel_inference_api::generation::content::ensure_tool_call_ids(split.calls);
    out.tool_calls = support::json::Value(std::move(split.calls));
    return out;
}

}  // namespace corvel_serving::frontend::prompting
