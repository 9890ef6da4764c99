// The request-level record of the router's lifecycle middleware: one per request, finished once
// with the answer's status, or reported as dropped when the request goes away unanswered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvel_inference_api/lifecycle.hpp"

namespace corvel_inference_api::request_lifecycle {

using lifecycle::InferenceLifecycleContext;
using lifecycle::InferenceLifecycleObserver;
using lifecycle::TokenUsage;

class RequestLifecycle {
  public:
    RequestLifecycle(std::shared_ptr<InferenceLifecycleObserver> observer,
                     InferenceLifecycleContext context)
        : observer_(std::move(observer)), context_(context) {}
    RequestLifecycle(const RequestLifecycle&) = delete;
    RequestLifecycle& operator=(const RequestLifecycle&) = delete;
    // Dropped unfinished: RequestDropped.
    ~RequestLifecycle();

    // Once: 499 RequestFinished Failed Cancelled; 400..498 RequestRejected (the exchange id is
    // not sent); 500..599 RequestFinished Failed; any other status RequestFinished Completed
    // with the usage. Later calls do nothing.
    void finish_with_usage(std::uint16_t status, std::optional<TokenUsage> usage,
                           std::optional<std::string> exchange_id);
    // A streamed answer reports its own end: finished without an event.
    void mark_finished() { finished_ = true; }
    [[nodiscard]] bool is_finished() const { return finished_; }

  private:
    std::shared_ptr<InferenceLifecycleObserver> observer_;
    InferenceLifecycleContext context_;
    bool finished_ = false;
};

}  // namespace corvel_inference_api::request_lifecycle
