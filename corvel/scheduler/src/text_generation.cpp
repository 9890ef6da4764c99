#include <corvel_scheduler/services/text_generation.hpp>

#include <support/json.hpp>

namespace corvel_scheduler::services {

using corvel_inference_api::errors::InferenceErrorKind;

namespace {
constexpr std::string_view kMediaRejected = "media input rejected";
}

InferenceError openai_backend_error(const RuntimeError& error) {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, error.display());
}

RuntimeError media_rejected(std::string message) {
    return RuntimeError(std::move(message)).with_cause(std::string(kMediaRejected));
}

InferenceError openai_media_error(const RuntimeError& error) {
    const auto& causes = error.causes();
    if (!causes.empty() && causes.back() == kMediaRejected)
        return InferenceError::from_kind(400, InferenceErrorKind::InvalidValue, error.display());
    return openai_backend_error(error);
}

InferenceError decision_error(const DecisionFailure& failure) {
    switch (failure.kind) {
        case DecisionFailure::Kind::InvalidRequest:
            return InferenceError::from_kind(400, InferenceErrorKind::InvalidValue,
                                             failure.error.display());
        case DecisionFailure::Kind::Unsupported:
            return InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature,
                                             failure.error.display());
        case DecisionFailure::Kind::Runtime:
            break;
    }
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                     failure.error.alternate());
}

std::optional<std::string> check_chat_metadata_grammar(std::string_view metadata) {
    auto parsed = support::json::parse(metadata);
    if (!parsed) return "chat sampling metadata is not valid JSON: " + parsed.error().to_string();
    if (!parsed->is_object()) return std::nullopt;
    const auto* grammar = parsed->find("grammar");
    if (grammar == nullptr || grammar->is_null()) return std::nullopt;
    if (!grammar->is_string()) return "chat sampling metadata grammar must be a string";
    // The grammar's own depth and expansion bounds are checked by the runtime when the
    // sampler is configured.
    return std::nullopt;
}

}  // namespace corvel_scheduler::services
