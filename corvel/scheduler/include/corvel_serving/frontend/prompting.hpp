// Chat prompts: a chat request rendered by the model's chat template (with emulated tools when
// the template cannot express them), a rendered prompt tokenized with its token limit, and the
// emulated reading of generated text.
#pragma once

#include <corvel_serving/frontend/generation/parsing.hpp>

#include <corvel_inference_api/generation/request.hpp>

#include <string_view>

namespace corvel_serving::frontend::prompting {

using generation::parsing::ParsedChatMessage;

// The tool-emulation reading: calls only in the final parse, content always.
ParsedChatMessage parse_emulated_chat_output(
    std::string_view text,
    const corvel_inference_api::generation::request::GenerationRequest& request, bool partial);

}  // namespace corvel_serving::frontend::prompting
