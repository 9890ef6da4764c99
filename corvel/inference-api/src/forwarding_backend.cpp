#include "corvel_inference_api/forwarding_backend.hpp"

#include "corvel_inference_api/audio.hpp"
#include "corvel_inference_api/embeddings.hpp"
#include "corvel_inference_api/models.hpp"
#include "corvel_inference_api/rerank.hpp"

namespace corvel_inference_api::backend {

std::shared_ptr<http_exchange::HttpExchangePolicy> ForwardingBackend::http_exchange_policy() const {
    return inner_->http_exchange_policy();
}
errors::Result<std::vector<models::ModelObject>> ForwardingBackend::models() {
    return inner_->models();
}
errors::Result<std::uint32_t> ForwardingBackend::count_chat_tokens(
    GenerationRequest request, InferenceRequestContext context) {
    return inner_->count_chat_tokens(std::move(request), std::move(context));
}
errors::Result<GenerationResponse> ForwardingBackend::chat_completion(GenerationRequest request) {
    return chat_completion_with_context(std::move(request), InferenceRequestContext{});
}
errors::Result<GenerationResponse> ForwardingBackend::chat_completion_with_context(
    GenerationRequest request, InferenceRequestContext context) {
    return inner_->chat_completion_with_context(std::move(request), std::move(context));
}
errors::Result<GenerationStream> ForwardingBackend::chat_completion_stream(
    GenerationRequest request, InferenceRequestContext context) {
    return inner_->chat_completion_stream(std::move(request), std::move(context));
}
errors::Result<completions::CompletionResponse> ForwardingBackend::completion(
    completions::CompletionRequest request) {
    return inner_->completion_with_context(std::move(request), InferenceRequestContext{});
}
errors::Result<completions::CompletionResponse> ForwardingBackend::completion_with_context(
    completions::CompletionRequest request, InferenceRequestContext context) {
    return inner_->completion_with_context(std::move(request), std::move(context));
}
errors::Result<CompletionStream> ForwardingBackend::completion_stream(
    completions::CompletionRequest request, InferenceRequestContext context) {
    return inner_->completion_stream(std::move(request), std::move(context));
}
errors::Result<system_one::SystemOneResponse> ForwardingBackend::system_one(
    system_one::SystemOneRequest request, InferenceRequestContext context) {
    return inner_->system_one(std::move(request), std::move(context));
}
errors::Result<embeddings::EmbeddingResponse> ForwardingBackend::embeddings(
    embeddings::EmbeddingsRequest request, InferenceRequestContext context) {
    return inner_->embeddings(std::move(request), std::move(context));
}
errors::Result<rerank::RerankResponse> ForwardingBackend::rerank(rerank::RerankRequest request,
                                                                 InferenceRequestContext context) {
    return inner_->rerank(std::move(request), std::move(context));
}
errors::Result<audio::AudioResponse> ForwardingBackend::audio_speech(
    audio::AudioSpeechRequest request, InferenceRequestContext context) {
    return inner_->audio_speech(std::move(request), std::move(context));
}
errors::Result<audio::AudioTranscriptionResponse> ForwardingBackend::audio_transcription(
    audio::AudioTranscriptionRequest request, InferenceRequestContext context) {
    return inner_->audio_transcription(std::move(request), std::move(context));
}
errors::Result<audio::AudioTranscriptionResponse> ForwardingBackend::audio_translation(
    audio::AudioTranscriptionRequest request, InferenceRequestContext context) {
    return inner_->audio_translation(std::move(request), std::move(context));
}
errors::Result<std::shared_ptr<realtime::RealtimeTranscriptionSession>>
ForwardingBackend::realtime_transcription(
    std::shared_ptr<const realtime::RealtimeTranscriptionConfig> config,
    InferenceRequestContext context) {
    return inner_->realtime_transcription(std::move(config), std::move(context));
}

}  // namespace corvel_inference_api::backend
