#include "corvel_inference_api/generation/request.hpp"

#include "corvel_inference_api/common/agent_session.hpp"
#include "corvel_inference_api/generation/validation.hpp"

namespace corvel_inference_api::generation::request {

std::optional<std::string_view> GenerationRequest::agent_session() const {
    if (const json::Value* v = extra.find(common::kAgentSessionIdKey))
        if (auto s = v->get_string()) return *s;
    return std::nullopt;
}

errors::Status GenerationRequest::validate() const {
    validation::RequestValidation view{
        .model = model,
        .messages = messages,
        .max_tokens = max_tokens,
        .max_completion_tokens = max_completion_tokens,
        .n = n,
        .top_logprobs = top_logprobs,
        .logprobs = logprobs,
        .tools = tools ? &*tools : nullptr,
        .response_format = response_format ? &*response_format : nullptr,
    };
    return view.validate();
}

}  // namespace corvel_inference_api::generation::request
