// A backend that passes every operation to the backend it wraps, unchanged: the base of wrappers
// that act on a few operations only (compaction, guardrails).
#pragma once

#include <memory>

#include "corvel_inference_api/backend.hpp"

namespace corvel_inference_api::backend {

class ForwardingBackend : public InferenceBackend {
  public:
    explicit ForwardingBackend(std::shared_ptr<InferenceBackend> inner)
        : inner_(std::move(inner)) {}

    std::shared_ptr<http_exchange::HttpExchangePolicy> http_exchange_policy() const override;
    errors::Result<std::vector<models::ModelObject>> models() override;
    errors::Result<std::uint32_t> count_chat_tokens(GenerationRequest request,
                                                    InferenceRequestContext context) override;
    // Through this wrapper's own `chat_completion_with_context`, with a fresh context.
    errors::Result<GenerationResponse> chat_completion(GenerationRequest request) override;
    errors::Result<GenerationResponse> chat_completion_with_context(
        GenerationRequest request, InferenceRequestContext context) override;
    errors::Result<GenerationStream> chat_completion_stream(
        GenerationRequest request, InferenceRequestContext context) override;
    // The wrapped backend's `completion_with_context`, with a fresh context.
    errors::Result<completions::CompletionResponse> completion(
        completions::CompletionRequest request) override;
    errors::Result<completions::CompletionResponse> completion_with_context(
        completions::CompletionRequest request, InferenceRequestContext context) override;
    errors::Result<CompletionStream> completion_stream(completions::CompletionRequest request,
                                                       InferenceRequestContext context) override;
    errors::Result<system_one::SystemOneResponse> system_one(
        system_one::SystemOneRequest request, InferenceRequestContext context) override;
    errors::Result<embeddings::EmbeddingResponse> embeddings(
        embeddings::EmbeddingsRequest request, InferenceRequestContext context) override;
    errors::Result<rerank::RerankResponse> rerank(rerank::RerankRequest request,
                                                  InferenceRequestContext context) override;
    errors::Result<audio::AudioResponse> audio_speech(audio::AudioSpeechRequest request,
                                                      InferenceRequestContext context) override;
    errors::Result<audio::AudioTranscriptionResponse> audio_transcription(
        audio::AudioTranscriptionRequest request, InferenceRequestContext context) override;
    errors::Result<audio::AudioTranscriptionResponse> audio_translation(
        audio::AudioTranscriptionRequest request, InferenceRequestContext context) override;
    errors::Result<std::shared_ptr<realtime::RealtimeTranscriptionSession>> realtime_transcription(
        std::shared_ptr<const realtime::RealtimeTranscriptionConfig> config,
        InferenceRequestContext context) override;

  protected:
    [[nodiscard]] InferenceBackend& inner() const { return *inner_; }

  private:
    std::shared_ptr<InferenceBackend> inner_;
};

}  // namespace corvel_inference_api::backend
