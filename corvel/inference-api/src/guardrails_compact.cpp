#include "corvel_inference_api/guardrails/compact.hpp"

#include "corvel_inference_api/audio.hpp"
#include "corvel_inference_api/embeddings.hpp"
#include "corvel_inference_api/models.hpp"
#include "corvel_inference_api/rerank.hpp"

namespace corvel_inference_api::guardrails {

namespace compact = corvel_guardrails::compact;
using backend::GenerationRequest;
using backend::InferenceRequestContext;
using errors::InferenceError;
using errors::InferenceErrorKind;
using generation::content::GenerationMessage;

CompactingInferenceBackend::CompactingInferenceBackend(
    CompactionConfig config, std::shared_ptr<backend::InferenceBackend> inner)
    : config_(config), inner_(std::move(inner)) {}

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

std::shared_ptr<http_exchange::HttpExchangePolicy>
CompactingInferenceBackend::http_exchange_policy() const {
    return inner_->http_exchange_policy();
}
errors::Result<std::vector<models::ModelObject>> CompactingInferenceBackend::models() {
    return inner_->models();
}
errors::Result<std::uint32_t> CompactingInferenceBackend::count_chat_tokens(
    GenerationRequest request, InferenceRequestContext context) {
    return inner_->count_chat_tokens(std::move(request), std::move(context));
}
errors::Result<backend::GenerationResponse> CompactingInferenceBackend::chat_completion(
    GenerationRequest request) {
    return chat_completion_with_context(std::move(request), InferenceRequestContext{});
}
errors::Result<backend::GenerationResponse>
CompactingInferenceBackend::chat_completion_with_context(GenerationRequest request,
                                                         InferenceRequestContext context) {
    auto compacted = compact_request(std::move(request));
    if (!compacted) return std::unexpected(std::move(compacted.error()));
    return inner_->chat_completion_with_context(std::move(*compacted), std::move(context));
}
errors::Result<backend::GenerationStream> CompactingInferenceBackend::chat_completion_stream(
    GenerationRequest request, InferenceRequestContext context) {
    auto compacted = compact_request(std::move(request));
    if (!compacted) return std::unexpected(std::move(compacted.error()));
    return inner_->chat_completion_stream(std::move(*compacted), std::move(context));
}
errors::Result<completions::CompletionResponse> CompactingInferenceBackend::completion(
    completions::CompletionRequest request) {
    return inner_->completion_with_context(std::move(request), InferenceRequestContext{});
}
errors::Result<completions::CompletionResponse> CompactingInferenceBackend::completion_with_context(
    completions::CompletionRequest request, InferenceRequestContext context) {
    return inner_->completion_with_context(std::move(request), std::move(context));
}
errors::Result<backend::CompletionStream> CompactingInferenceBackend::completion_stream(
    completions::CompletionRequest request, InferenceRequestContext context) {
    return inner_->completion_stream(std::move(request), std::move(context));
}
errors::Result<decisions::SystemOneResponse> CompactingInferenceBackend::system_one(
    decisions::SystemOneRequest request) {
    return inner_->system_one(std::move(request));
}
errors::Result<embeddings::EmbeddingResponse> CompactingInferenceBackend::embeddings(
    embeddings::EmbeddingsRequest request, InferenceRequestContext context) {
    return inner_->embeddings(std::move(request), std::move(context));
}
errors::Result<rerank::RerankResponse> CompactingInferenceBackend::rerank(
    rerank::RerankRequest request, InferenceRequestContext context) {
    return inner_->rerank(std::move(request), std::move(context));
}
errors::Result<audio::AudioResponse> CompactingInferenceBackend::audio_speech(
    audio::AudioSpeechRequest request, InferenceRequestContext context) {
    return inner_->audio_speech(std::move(request), std::move(context));
}
errors::Result<audio::AudioTranscriptionResponse> CompactingInferenceBackend::audio_transcription(
    audio::AudioTranscriptionRequest request, InferenceRequestContext context) {
    return inner_->audio_transcription(std::move(request), std::move(context));
}
errors::Result<audio::AudioTranscriptionResponse> CompactingInferenceBackend::audio_translation(
    audio::AudioTranscriptionRequest request, InferenceRequestContext context) {
    return inner_->audio_translation(std::move(request), std::move(context));
}
errors::Result<std::shared_ptr<realtime::RealtimeTranscriptionSession>>
CompactingInferenceBackend::realtime_transcription(
    std::shared_ptr<const realtime::RealtimeTranscriptionConfig> config,
    InferenceRequestContext context) {
    return inner_->realtime_transcription(std::move(config), std::move(context));
}

}  // namespace corvel_inference_api::guardrails
