// The lifecycle records on their own: request finish reports, stream terminal events and usage,
// and the backend call wrapper's time-out, errors and reports.
#include <gtest/gtest.h>

#include "corvel_inference_api/backend_lifecycle.hpp"
#include "corvel_inference_api/request_lifecycle.hpp"
#include "corvel_inference_api/stream_lifecycle.hpp"
#include "router_fixture.hpp"

namespace {

using namespace router_testing;
using namespace api::lifecycle;
namespace ev = api::lifecycle::events;

InferenceLifecycleContext context() {
    return {RequestId::new_random(), InferenceFrontendRoute::ChatCompletions,
            InferenceRequestMethod::Post};
}

TEST(RequestFinish, OneEventChosenByTheStatus) {
    struct Case {
        std::uint16_t status;
        std::string event;
        std::optional<InferenceRejectionReason> reason;
        std::optional<InferenceFailureClass> failure;
    };
    const Case cases[] = {
        {200, "RequestFinished", std::nullopt, std::nullopt},
        {404, "RequestRejected", InferenceRejectionReason::NotFound, std::nullopt},
        {413, "RequestRejected", InferenceRejectionReason::PayloadTooLarge, std::nullopt},
        {401, "RequestRejected", InferenceRejectionReason::AdmissionDenied, std::nullopt},
        {405, "RequestRejected", InferenceRejectionReason::MethodNotAllowed, std::nullopt},
        {422, "RequestRejected", InferenceRejectionReason::InvalidRequest, std::nullopt},
        {499, "RequestFinished", std::nullopt, InferenceFailureClass::Cancelled},
        {500, "RequestFinished", std::nullopt, InferenceFailureClass::Internal},
        {503, "RequestFinished", std::nullopt, InferenceFailureClass::Other},
        {504, "RequestFinished", std::nullopt, InferenceFailureClass::Timeout},
    };
    for (const auto& c : cases) {
        auto observer = std::make_shared<RecordingObserver>();
        {
            api::request_lifecycle::RequestLifecycle life(observer, context());
            life.finish_with_usage(c.status, TokenUsage{1, 0, 1, 2}, "ex-1");
            life.finish_with_usage(200, std::nullopt, std::nullopt);
        }
        ASSERT_EQ(observer->names(), std::vector<std::string>{c.event}) << c.status;
        if (c.reason) {
            EXPECT_EQ(observer->first<ev::RequestRejected>()->reason, *c.reason);
        }
        if (c.event == "RequestFinished") {
            auto finished = *observer->first<ev::RequestFinished>();
            EXPECT_EQ(finished.exchange_id, "ex-1");
            if (c.failure) {
                EXPECT_EQ(finished.outcome,
                          (InferenceOutcome{InferenceOutcome::Failed{c.status, *c.failure}}));
            } else {
                EXPECT_EQ(finished.outcome,
                          InferenceOutcome::completed(200, TokenUsage{1, 0, 1, 2}));
            }
        }
    }
    auto observer = std::make_shared<RecordingObserver>();
    { api::request_lifecycle::RequestLifecycle dropped(observer, context()); }
    {
        api::request_lifecycle::RequestLifecycle streamed(observer, context());
        streamed.mark_finished();
    }
    EXPECT_EQ(observer->names(), std::vector<std::string>{"RequestDropped"});
}

TEST(TerminalUsage, OnlyConsistentUsageIsReported) {
    EXPECT_EQ(terminal_usage({10, 5, 15, 4}), (TokenUsage{10, 4, 5, 15}));
    EXPECT_EQ(terminal_usage({10, 5, 15, 12}), (TokenUsage{10, std::nullopt, 5, 15}));
    EXPECT_EQ(terminal_usage({10, 5, 16, std::nullopt}), std::nullopt);
    EXPECT_EQ(terminal_usage({4294967295u, 1, 0, std::nullopt}), std::nullopt) << "no overflow";
}

TEST(StreamEnd, ExactlyOneTerminalEvent) {
    auto observer = std::make_shared<RecordingObserver>();
    api::stream_lifecycle::StreamLifecycle life(observer, context(),
                                                InferenceOperation::ChatCompletionStream);
    life.capture_usage({1, 1, 2, std::nullopt});
    life.capture_usage({10, 5, 15, 4});
    life.mark_completed();
    auto copy = life;
    copy.finish_success();
    life.finish_success();
    life.dropped(false);
    EXPECT_EQ(observer->names(), (std::vector<std::string>{"ResponseCompleted", "StreamFinished"}));
    EXPECT_EQ(observer->first<ev::ResponseCompleted>()->usage, (InferenceUsage{10, 5, 15, 4}));
    EXPECT_EQ(observer->first<ev::StreamFinished>()->outcome,
              InferenceOutcome::completed(200, TokenUsage{10, 4, 5, 15}));

    // An error item, then the natural end: one failure and no success.
    auto failed_observer = std::make_shared<RecordingObserver>();
    api::stream_lifecycle::StreamLifecycle failing(failed_observer, context(),
                                                   InferenceOperation::MessagesStream);
    failing.started();
    failing.failed(503);
    failing.mark_completed();
    failing.dropped(true);
    failing.finish_success();
    EXPECT_EQ(failed_observer->names(),
              (std::vector<std::string>{"StreamStarted", "StreamFinished"}));
    EXPECT_EQ(failed_observer->first<ev::StreamFinished>()->outcome, InferenceOutcome::failed(503));

    // Dropped before the end: dropped, or cancelled when the token already was.
    for (bool cancelled : {false, true}) {
        auto o = std::make_shared<RecordingObserver>();
        api::stream_lifecycle::StreamLifecycle dropped(o, context(),
                                                       InferenceOperation::ChatCompletionStream);
        dropped.dropped(cancelled);
        dropped.dropped(cancelled);
        EXPECT_EQ(o->names(),
                  std::vector<std::string>{cancelled ? "StreamCancelled" : "StreamDropped"});
    }
}

TEST(BackendCall, TimeOutErrorsAndReports) {
    sa::Runtime rt;
    auto observer = std::make_shared<RecordingObserver>();
    auto ctx = context();
    using api::backend_lifecycle::call_backend;
    using api::backend_lifecycle::call_backend_with_context;
    using Result = api::errors::Result<int>;

    auto ok = rt.block_on(call_backend<int>(
        std::chrono::seconds(1), ctx, "models", [] { return Result(7); }, observer,
        InferenceOperation::Models));
    EXPECT_EQ(ok, Result(7));
    EXPECT_EQ(observer->names(), (std::vector<std::string>{"BackendStarted", "BackendFinished"}));
    EXPECT_EQ(observer->first<ev::BackendFinished>()->outcome, InferenceOutcome::completed(200));

    observer->clear();
    auto err = rt.block_on(call_backend<int>(
        std::nullopt, ctx, "models",
        [] {
            return Result(std::unexpected(api::errors::InferenceError::from_kind(
                504, api::errors::InferenceErrorKind::Timeout, "upstream")));
        },
        observer, InferenceOperation::Models));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "upstream");
    EXPECT_EQ(observer->first<ev::BackendFinished>()->outcome,
              (InferenceOutcome{InferenceOutcome::Failed{504, InferenceFailureClass::Timeout}}));

    // 1.5 s counts as 1500 ms; the request's token is cancelled; no observer is fine.
    auto request = api::backend::request_context(ctx.request_id, false, false);
    auto slow = [request] {
        request.cancellation.wait_for(std::chrono::seconds(10));
        return Result(1);
    };
    auto timed = rt.block_on(call_backend_with_context<int>(std::chrono::milliseconds(1500), ctx,
                                                            "models", request, slow, nullptr,
                                                            InferenceOperation::Models));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().status, 504);
    EXPECT_EQ(timed.error().message, "models timed out after 1500 ms");
    EXPECT_TRUE(request.is_cancelled());
}

}  // namespace
