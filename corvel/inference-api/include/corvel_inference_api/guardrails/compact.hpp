// A backend wrapper that compacts a chat conversation before it reaches the wrapped backend;
// every other operation passes through untouched.
#pragma once

#include <memory>

#include "corvel_guardrails/compact.hpp"
#include "corvel_inference_api/backend.hpp"

namespace corvel_inference_api::guardrails {

using corvel_guardrails::compact::CompactionConfig;

class CompactingInferenceBackend final : public backend::InferenceBackend {
  public:
    CompactingInferenceBackend(CompactionConfig config,
                               std::shared_ptr<backend::InferenceBackend> inner);

    // The request with its messages compacted by its "vuvi_compact" mode; 500 when the
    // messages do not convert to JSON and back.
    [[nodiscard]] errors::Result<backend::GenerationRequest> compact_request(
        backend::GenerationRequest request) const;

    std::shared_ptr<http_exchange::HttpExchangePolicy> http_exchange_policy() const override;
    errors::Result<std::vector<models::ModelObject>> models() override;
    errors::Result<std::uint32_t> count_chat_tokens(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;
    errors::Result<backend::GenerationResponse> chat_completion(
        backend::GenerationRequest request) override;
    errors::Result<backend::GenerationResponse> chat_completion_with_context(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;
    errors::Result<backend::GenerationStream> chat_completion_stream(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;
    errors::Result<completions::CompletionResponse> completion(
        completions::CompletionRequest request) override;
    errors::Result<completions::CompletionResponse> completion_with_context(
        completions::CompletionRequest request, backend::InferenceRequestContext context) override;
    errors::Result<backend::CompletionStream> completion_stream(
        completions::CompletionRequest request, backend::InferenceRequestContext context) override;
    errors::Result<decisions::SystemOneResponse> system_one(
        decisions::SystemOneRequest request) override;
    errors::Result<embeddings::EmbeddingResponse> embeddings(
        embeddings::EmbeddingsRequest request, backend::InferenceRequestContext context) override;
    errors::Result<rerank::RerankResponse> rerank(
        rerank::RerankRequest request, backend::InferenceRequestContext context) override;
    errors::Result<audio::AudioResponse> audio_speech(
        audio::AudioSpeechRequest request, backend::InferenceRequestContext context) override;
    errors::Result<audio::AudioTranscriptionResponse> audio_transcription(
        audio::AudioTranscriptionRequest request,
        backend::InferenceRequestContext context) override;
    errors::Result<audio::AudioTranscriptionResponse> audio_translation(
        audio::AudioTranscriptionRequest request,
        backend::InferenceRequestContext context) override;
    errors::Result<std::shared_ptr<realtime::RealtimeTranscriptionSession>> realtime_transcription(
        std::shared_ptr<const realtime::RealtimeTranscriptionConfig> config,
        backend::InferenceRequestContext context) override;

  private:
    CompactionConfig config_;
    std::shared_ptr<backend::InferenceBackend> inner_;
};

}  // namespace corvel_inference_api::guardrails
