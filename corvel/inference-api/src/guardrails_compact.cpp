#include "corvel_inference_api/guardrails/compact.hpp"

namespace corvel_inference_api::guardrails {

namespace compact = corvel_guardrails::compact;
using backend::GenerationRequest;
using backend::InferenceRequestContext;
using errors::InferenceError;
using errors::InferenceErrorKind;
using generation::content::GenerationMessage;

CompactingInferenceBackend::CompactingInferenceBackend(
    CompactionConfig config, std::shared_ptr<backend::InferenceBackend> inner)
    : ForwardingBackend(std::move(inner)), config_(config) {}

errors::Result<GenerationRequest> CompactingInferenceBackend::compact_request(
    GenerationRequest request) const {
    std::vector<support::json::Value> messages;
    messages.reserve(request.messages.size());
    for (const auto& m : request.messages)
        messages.push_back(m.to_value());
    auto mode = compact::compaction_mode(request.extra.find("vuvi_compact"));
    auto compacted = compact::compact_messages(std::move(messages), mode, config_);
    std::vector<GenerationMessage> out;
    out.reserve(compacted.size());
    for (const auto& value : compacted) {
        auto message = GenerationMessage::read_json(value);
        if (!message)
            return std::unexpected(InferenceError::from_kind(
                500, InferenceErrorKind::InternalServerError,
                "deserialize compacted messages: " + message.error().to_string()));
        out.push_back(std::move(*message));
    }
    request.messages = std::move(out);
    return request;
}

errors::Result<backend::GenerationResponse>
CompactingInferenceBackend::chat_completion_with_context(GenerationRequest request,
                                                         InferenceRequestContext context) {
    auto compacted = compact_request(std::move(request));
    if (!compacted) return std::unexpected(std::move(compacted.error()));
    return inner().chat_completion_with_context(std::move(*compacted), std::move(context));
}
errors::Result<backend::GenerationStream> CompactingInferenceBackend::chat_completion_stream(
    GenerationRequest request, InferenceRequestContext context) {
    auto compacted = compact_request(std::move(request));
    if (!compacted) return std::unexpected(std::move(compacted.error()));
    return inner().chat_completion_stream(std::move(*compacted), std::move(context));
}

}  // namespace corvel_inference_api::guardrails
