// What the scheduler needs of the text generation flow: the mapping of runtime and decision
// failures onto inference errors, and the check of chat sampling metadata.
#pragma once

#include <corvel_scheduler/services/runtime_host.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvel_scheduler::services {

// 502 "server_error" / "service_unavailable" with the error's outermost message.
InferenceError openai_backend_error(const RuntimeError& error);
// A runtime error that says the runtime rejected a media input with `message`.
RuntimeError media_rejected(std::string message);
// A rejected media input becomes 400 "invalid_value" with its text; anything else as above.
InferenceError openai_media_error(const RuntimeError& error);
// Invalid request: 400 "invalid_value"; unsupported: 400 "unsupported_model_feature"; runtime:
// 502 with the message and every cause joined by ": ".
InferenceError decision_error(const DecisionFailure& failure);
// Nothing when the metadata is acceptable, else the problem's text.
std::optional<std::string> check_chat_metadata_grammar(std::string_view metadata);

}  // namespace corvel_scheduler::services
