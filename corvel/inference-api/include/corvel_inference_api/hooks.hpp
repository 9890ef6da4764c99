// What the request checks need of the hooks module: the media of the last user message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvel_inference_api/generation/content.hpp"

namespace corvel_inference_api::hooks {

// The first media part (image, audio or video; inline data as a data URL) of the last message
// whose role is exactly "user", when that message's content is a list of parts.
std::optional<std::string> first_chat_media(
    const std::vector<generation::content::GenerationMessage>& messages);

}  // namespace corvel_inference_api::hooks
