#include "corvel_inference_api/request_lifecycle.hpp"

namespace corvel_inference_api::request_lifecycle {

using namespace lifecycle;

RequestLifecycle::~RequestLifecycle() {
    if (finished_) return;
    finished_ = true;
    if (observer_) observer_->observe(InferenceLifecycleEvent{events::RequestDropped{context_}});
}

void RequestLifecycle::finish_with_usage(std::uint16_t status, std::optional<TokenUsage> usage,
                                         std::optional<std::string> exchange_id) {
    if (finished_) return;
    finished_ = true;
    if (!observer_) return;
    if (status >= 400 && status <= 498) {
        observer_->observe(InferenceLifecycleEvent{
            events::RequestRejected{context_, status, rejection_reason_for(status)}});
    } else if (status == 499 || (status >= 500 && status <= 599)) {
        observer_->observe(InferenceLifecycleEvent{events::RequestFinished{
            InferenceOutcome::failed(status), std::move(exchange_id), context_}});
    } else {
        observer_->observe(InferenceLifecycleEvent{
            events::RequestFinished{InferenceOutcome::completed(status, std::move(usage)),
                                    std::move(exchange_id), context_}});
    }
}

}  // namespace corvel_inference_api::request_lifecycle
