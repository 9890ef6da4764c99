#include <corvel_serving/frontend/generation/execution.hpp>

#include <fmt/format.h>

namespace corvel_serving::frontend::generation::execution {

using corvel_inference_api::errors::InferenceErrorKind;

InferenceError task_failure_error(std::string_view prefix,
                                  const support::async::JoinError& failure) {
    std::string text = failure.message;
    if (failure.exception) {
        try {
            std::rethrow_exception(failure.exception);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            if (text.empty()) text = "unknown failure";
        }
    }
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                     fmt::format("{}: {}", prefix, text));
}

InferenceError request_cancelled_error() {
    return InferenceError::from_kind(499, InferenceErrorKind::RequestCancelled,
                                     "request cancelled");
}

}  // namespace corvel_serving::frontend::generation::execution
