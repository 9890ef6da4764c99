// A backend wrapper that compacts a chat conversation before it reaches the wrapped backend;
// every other operation passes through untouched.
#pragma once

#include <memory>

#include "corvel_guardrails/compact.hpp"
#include "corvel_inference_api/forwarding_backend.hpp"

namespace corvel_inference_api::guardrails {

using corvel_guardrails::compact::CompactionConfig;

class CompactingInferenceBackend final : public backend::ForwardingBackend {
  public:
    CompactingInferenceBackend(CompactionConfig config,
                               std::shared_ptr<backend::InferenceBackend> inner);

    // The request with its messages compacted by its "vuvi_compact" mode; 500 when the
    // messages do not convert to JSON and back.
    [[nodiscard]] errors::Result<backend::GenerationRequest> compact_request(
        backend::GenerationRequest request) const;

    errors::Result<backend::GenerationResponse> chat_completion_with_context(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;
    errors::Result<backend::GenerationStream> chat_completion_stream(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;

  private:
    CompactionConfig config_;
};

}  // namespace corvel_inference_api::guardrails
