#include "corvel_inference_api/anthropic/normalize.hpp"

#include <vector>

#include "corvel_inference_api/anthropic/protocol.hpp"
#include "corvel_inference_api/anthropic/translate.hpp"
#include "corvel_inference_api/chat.hpp"
#include "support/propagate.hpp"

namespace corvel_inference_api::anthropic::normalize {
namespace json = support::json;

errors::Status normalize_messages_request(json::Value& body) {
    auto request = protocol::AnthropicMessagesRequest::read_json(body);
    if (!request)
        return std::unexpected(errors::InferenceError::invalid_value("invalid Messages request: "
                                                                     + request.error().message));
    ZZ_ASSIGN_OR_RETURN(auto generation,
                        translate::messages_request_to_generation(std::move(*request)));
    if (auto st = generation.validate(); !st) return st;
    json::Value chat = chat::ChatCompletionRequest::from(std::move(generation)).to_value();
    // Members the translation left absent do not appear at all; nested nulls stay.
    std::vector<std::string> nulls;
    for (const auto& [key, value] : chat.as_object())
        if (value.is_null()) nulls.push_back(key);
    for (const auto& key : nulls)
        chat.as_object().erase(key);
    body = std::move(chat);
    return {};
}

}  // namespace corvel_inference_api::anthropic::normalize
