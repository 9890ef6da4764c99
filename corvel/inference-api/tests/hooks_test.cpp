// Hook outcomes applied to chat requests, media found in them, the composite policy and the
// terminal guard's exactly-once report.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "corvel_inference_api/composite_hooks.hpp"
#include "corvel_inference_api/hooks.hpp"
#include "corvel_inference_api/hooks/terminal_stream.hpp"
#include "corvel_inference_api/log.hpp"
#include "test_util.hpp"

namespace {
using namespace corvel_inference_api;
using namespace corvel_inference_api::hooks;
using composite_hooks::CompositeOpenAiHookPolicy;
using generation::content::read_messages;
using generation::response::GenerationEvent;
using test_util::J;
namespace json = support::json;

GenerationRequest request_with(std::string_view messages, std::string_view extra = "{}") {
    GenerationRequest r;
    r.model = "m";
    r.messages = read_messages(J(messages)).value();
    r.extra = *J(extra).get_object();
    return r;
}

std::string messages_json(const GenerationRequest& r) {
    json::Array out;
    for (const auto& m : r.messages)
        out.push_back(m.to_value());
    return json::to_string(json::Value(std::move(out)));
}

TEST(HookOutcome, InjectionsGoToTheLastUserMessageInFront) {
    struct Case {
        const char* messages;
        ChatHookOutcome outcome;
        const char* expected;
    };
    const Case cases[] = {
        {R"([{"role":"user","content":"U"}])", ChatHookOutcome{},
         R"([{"content":"U","role":"user"}])"},
        {R"([{"role":"user","content":"U"}])", ChatHookOutcome::injected(""),
         R"([{"content":"U","role":"user"}])"},
        {R"([{"role":"system","content":"S"},{"role":"user","content":"U"},)"
         R"({"role":"assistant","content":"A"}])",
         ChatHookOutcome::injected("T"),
         R"([{"content":"S","role":"system"},{"content":"TU","role":"user"},)"
         R"({"content":"A","role":"assistant"}])"},
        {R"([{"role":"system","content":"S"}])", ChatHookOutcome::injected("T"),
         R"([{"content":"S","role":"system"},{"content":"T","role":"user"}])"},
        {R"([{"role":"user","content":[{"type":"text","text":"U"}]}])",
         ChatHookOutcome::injected("T"),
         R"([{"content":[{"text":"T","type":"text"},{"text":"U","type":"text"}],"role":"user"}])"},
        {R"([{"role":"user"}])", ChatHookOutcome::injected("T"),
         R"([{"content":"T","role":"user"}])"},
        {R"([{"role":"user","content":{"odd":1}}])", ChatHookOutcome::injected("T"),
         R"([{"content":"T","role":"user"}])"},
    };
    for (const auto& c : cases) {
        auto r = request_with(c.messages);
        apply_chat_hook_outcome(r, c.outcome);
        EXPECT_EQ(messages_json(r), test_util::compact(c.expected)) << c.messages;
    }
}

TEST(HookOutcome, ConsumedMediaLeavesOnlyWhileTheVeryPartIsThere) {
    const char* msgs = R"([{"role":"user","content":[{"type":"text","text":"look"},)"
                       R"({"type":"image_url","image_url":{"url":"http://x/a.png"}}]}])";
    auto r = request_with(msgs);
    auto media = first_chat_media(r.messages);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->url, "http://x/a.png");
    EXPECT_EQ(media->text, "look");
    EXPECT_EQ(media->part_index, 1u);
    EXPECT_EQ(media->kind, ChatMediaKind::Image);
    apply_chat_hook_outcome(r, ChatHookOutcome::injected_with_consumed_media(*media, "seen"));
    EXPECT_EQ(messages_json(r),
              test_util::compact(R"([{"content":[{"text":"seen","type":"text"},)"
                                 R"({"text":"look","type":"text"}],"role":"user"}])"));

    // Stale references remove nothing.
    auto stale = [&](auto change) {
        auto copy = request_with(msgs);
        ChatMediaRef ref = *media;
        change(copy, ref);
        auto before = messages_json(copy);
        apply_chat_hook_outcome(copy, ChatHookOutcome{{ConsumeMedia{ref}}});
        return before == messages_json(copy);
    };
    EXPECT_TRUE(stale([](auto&, ChatMediaRef& ref) { ref.url = "http://x/b.png"; }));
    EXPECT_TRUE(stale([](auto&, ChatMediaRef& ref) { ref.kind = ChatMediaKind::Audio; }));
    EXPECT_TRUE(stale([](auto&, ChatMediaRef& ref) { ref.message_index = 3; }));
    EXPECT_TRUE(stale([](auto&, ChatMediaRef& ref) { ref.part_index = 2; }));
    EXPECT_TRUE(stale([](GenerationRequest& r, auto&) { r.messages[0].role = "assistant"; }));
}

TEST(HookOutcome, HooksFlagPrefersCorvelHooks) {
    struct Case {
        const char* extra;
        bool enabled;
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"({"corvel_hooks":true})", true},
             {R"({"corvel_hooks":false,"vuvo_rudor":true})", false},
             {R"({"corvel_hooks":"true"})", false},
             {R"({"vuvo_rudor":true})", true},
             {R"({"vuvo_rudor":1})", false},
             {R"({})", false},
         })
        EXPECT_EQ(chat_corvel_hooks_enabled(request_with("[]", c.extra)), c.enabled) << c.extra;
}

TEST(HookMedia, UrlsAndMimeTypesOfParts) {
    struct Case {
        const char* part;
        std::optional<std::string> url;
        ChatMediaKind kind = ChatMediaKind::Image;
    };
    const Case cases[] = {
        {R"({"type":"input_audio","input_audio":{"data":"D","format":" .MP3"}})",
         "data:audio/mpeg;base64,D", ChatMediaKind::Audio},
        {R"({"type":"input_audio","input_audio":{"data":"D","format":"mp4"}})",
         "data:audio/mp4;base64,D", ChatMediaKind::Audio},
        {R"({"type":"video","video":{"data":"D","format":"mp4"}})", "data:video/mp4;base64,D",
         ChatMediaKind::Video},
        {R"({"type":"image","url":{"data":"D","format":"m4a"}})", "data:image/png;base64,D"},
        {R"({"type":"image","image":{"data":"D","format":"webm"}})", "data:video/webm;base64,D"},
        {R"({"type":"audio","audio":{"data":"D","format":"webm"}})", "data:audio/webm;base64,D",
         ChatMediaKind::Audio},
        {R"({"type":"image","image":{"data":"D","mime_type":" image/x "}})",
         "data:image/x;base64,D"},
        {R"({"type":"image","image":{"data":"D","media_type":"image/y","format":"png"}})",
         "data:image/y;base64,D"},
        {R"({"type":"image","image":{"data":"D","format":"..."}})", "data:image/png;base64,D"},
        {R"({"type":"video_url","video_url":{"data":"D"}})", "data:video/mp4;base64,D",
         ChatMediaKind::Video},
        {R"({"type":"image","image":{"data":"  data:x;base64,D"}})", "  data:x;base64,D"},
        {R"({"type":"document","image_url":"u"})", std::nullopt},
        {R"({"type":"image","audio":{"url":"a"}})", "a", ChatMediaKind::Image},
        {R"({"type":"image","image_url":{"other":1},"url":"later"})", "later"},
        {R"({"type":"image","image_url":7})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto part = generation::content::MessageContentPart::read_json(J(c.part)).value();
        auto media = media_from_part(2, 5, part, "t");
        ASSERT_EQ(media.has_value(), c.url.has_value()) << c.part;
        if (!media) continue;
        EXPECT_EQ(media->url, *c.url) << c.part;
        EXPECT_EQ(media->kind, c.kind) << c.part;
        EXPECT_EQ(media->message_index, 2u);
        EXPECT_EQ(media->part_index, 5u);
        EXPECT_EQ(media->text, "t");
    }
}

TEST(HookOutcome, TerminalLabelsAndInjectedText) {
    GenerationResponse response;
    EXPECT_EQ(terminal_outcome_label(terminal::Completed{&response}), "completed");
    EXPECT_EQ(terminal_outcome_label(terminal::StreamCompleted{}), "completed");
    EXPECT_EQ(terminal_outcome_label(terminal::BackendError{504, "x"}), "timed_out");
    EXPECT_EQ(terminal_outcome_label(terminal::BackendError{500, "x"}), "backend_error");
    EXPECT_EQ(terminal_outcome_label(terminal::HookFailure{403, "x"}), "policy_denied");
    EXPECT_EQ(terminal_outcome_label(terminal::HookFailure{500, "x"}), "internal_hook_failure");
    EXPECT_EQ(terminal_outcome_label(terminal::ClientCancelled{}), "client_cancelled");

    ChatHookOutcome outcome{{InjectText{"a"}, InjectText{""}, ConsumeMedia{}, InjectText{"b"}}};
    EXPECT_EQ(hook_injected_text(outcome), "ab");
    EXPECT_EQ(hook_injected_text(ChatHookOutcome{{InjectText{""}}}), std::nullopt);
}

// A member that records what reaches it and answers as told.
struct Recorder final : InferenceHookPolicy {
    std::string name;
    std::vector<std::string>* calls;
    std::optional<std::string> inject;
    std::optional<errors::InferenceError> fail;
    std::optional<CapsuleMarker> marker;
    bool lifecycle = false;
    std::chrono::milliseconds terminal_delay{0};

    mutable std::mutex lock;
    mutable std::vector<std::string> terminals;  // "exchange:label"
    mutable std::vector<GenerationRequest> terminal_requests;

    Recorder(std::string n, std::vector<std::string>* c) : name(std::move(n)), calls(c) {}
    void note(std::string what) const {
        if (calls) calls->push_back(name + ":" + what);
    }
    bool requires_exchange_lifecycle() const override {
        note("lifecycle");
        return lifecycle;
    }
    errors::Result<void> admit_effective_chat_completion(const GenerationRequest&,
                                                         const ChatExchangeRoute&) const override {
        note("admit");
        if (fail) return std::unexpected(*fail);
        return {};
    }
    errors::Result<ChatHookOutcome> before_chat_completion(GenerationRequest&) const override {
        note("before");
        if (fail) return std::unexpected(*fail);
        return inject ? ChatHookOutcome::injected(*inject) : ChatHookOutcome{};
    }
    errors::Result<ChatHookOutcome> mid_generation(GenerationRequest&,
                                                   const MidGenerationSignal& s) const override {
        note("mid" + std::to_string(s.generated_tokens));
        return inject ? ChatHookOutcome::injected(*inject) : ChatHookOutcome{};
    }
    std::optional<CapsuleMarker> capsule_marker_for_response(
        const GenerationRequest&, const GenerationResponse&) const override {
        note("capsule");
        return marker;
    }
    void on_chat_completion_terminal(const GenerationRequest& request, std::string_view exchange,
                                     const ChatTerminalOutcome& outcome) const override {
        std::this_thread::sleep_for(terminal_delay);
        std::lock_guard g(lock);
        terminals.push_back(std::string(exchange) + ":"
                            + std::string(terminal_outcome_label(outcome)));
        terminal_requests.push_back(request);
        if (const auto* e = std::get_if<terminal::BackendError>(&outcome))
            terminals.back() += ":" + std::to_string(e->status) + ":" + e->message;
    }
    std::vector<std::string> reported() const {
        std::lock_guard g(lock);
        return terminals;
    }
    bool wait_reports(std::size_t n) const {
        for (int i = 0; i < 500; ++i) {
            if (reported().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST(CompositeHooks, MembersChainInOrderAndStopAtTheFirstError) {
    std::vector<std::string> calls;
    auto a = std::make_shared<Recorder>("A", &calls);
    auto b = std::make_shared<Recorder>("B", &calls);
    a->inject = "X";
    b->inject = "Y";
    auto composite = CompositeOpenAiHookPolicy::create({a, b});

    auto r = request_with(R"([{"role":"user","content":"U"}])");
    auto outcome = composite->before_chat_completion(r);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->actions.empty());
    EXPECT_EQ(messages_json(r), test_util::compact(R"([{"content":"YXU","role":"user"}])"));

    MidGenerationSignal signal;
    signal.generated_tokens = 40;
    ASSERT_TRUE(composite->mid_generation(r, signal));
    EXPECT_EQ(calls, (std::vector<std::string>{"A:before", "B:before", "A:mid40", "B:mid40"}));

    // B fails after A changed the request: A's change stays, B's error is the answer.
    calls.clear();
    b->fail = errors::InferenceError::invalid_value("B says no");
    auto r2 = request_with(R"([{"role":"user","content":"U"}])");
    auto refused = composite->before_chat_completion(r2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "B says no");
    EXPECT_EQ(messages_json(r2), test_util::compact(R"([{"content":"XU","role":"user"}])"));

    // A fails first: B is never asked, in the chat hook and in admission.
    calls.clear();
    a->fail = errors::InferenceError::invalid_value("A says no");
    EXPECT_EQ(composite->before_chat_completion(r2).error().message, "A says no");
    EXPECT_EQ(composite->admit_effective_chat_completion(r2, {"m", "e"}).error().message,
              "A says no");
    EXPECT_EQ(calls, (std::vector<std::string>{"A:before", "A:admit"}));
}

TEST(CompositeHooks, MarkersLifecycleAndTerminalReports) {
    std::vector<std::string> calls;
    auto a = std::make_shared<Recorder>("A", &calls);
    auto b = std::make_shared<Recorder>("B", &calls);
    b->marker = CapsuleMarker{"cap-b", "n"};
    b->lifecycle = true;
    auto composite = CompositeOpenAiHookPolicy::create({a, b});
    GenerationRequest r;
    GenerationResponse response;
    EXPECT_EQ(composite->capsule_marker_for_response(r, response)->capsule_id, "cap-b");
    a->marker = CapsuleMarker{"cap-a", "n"};
    calls.clear();
    EXPECT_EQ(composite->capsule_marker_for_response(r, response)->capsule_id, "cap-a");
    EXPECT_EQ(calls, (std::vector<std::string>{"A:capsule"}));
    EXPECT_TRUE(composite->requires_exchange_lifecycle());
    EXPECT_FALSE(composite->observes_dispatched_request());

    composite->on_chat_completion_terminal(r, "ex", terminal::StreamCompleted{});
    EXPECT_EQ(a->reported(), (std::vector<std::string>{"ex:completed"}));
    EXPECT_EQ(b->reported(), (std::vector<std::string>{"ex:completed"}));

    auto empty = CompositeOpenAiHookPolicy::create({});
    EXPECT_FALSE(empty->requires_exchange_lifecycle());
    EXPECT_EQ(empty->http_exchange_policy(), nullptr);
    EXPECT_TRUE(empty->admit_effective_chat_completion(r, {}));
    EXPECT_EQ(empty->before_chat_completion(r).value(), ChatHookOutcome{});
    EXPECT_FALSE(empty->capsule_marker_for_response(r, response));
}

// A stream of the given events, then the given end.
struct ListStream final : backend::ResultStream<GenerationEvent> {
    std::vector<errors::Result<GenerationEvent>> items;
    std::size_t at = 0;
    std::optional<errors::Result<GenerationEvent>> next() override {
        if (at == items.size()) return std::nullopt;
        return items[at++];
    }
};

std::unique_ptr<ListStream> events(int n, std::optional<errors::InferenceError> error = {}) {
    auto s = std::make_unique<ListStream>();
    for (int i = 0; i < n; ++i)
        s->items.push_back(GenerationEvent::delta("m", std::to_string(i)));
    if (error) s->items.push_back(std::unexpected(*error));
    return s;
}

TEST(TerminalGuard, ReportsExactlyOnce) {
    auto policy = std::make_shared<Recorder>("P", nullptr);
    ScopedTaskRunner runner(detached_thread_runner());
    {
        TerminalGuard guard(request_with(R"([{"role":"user","content":"hi"}])"), "ex1", policy);
        std::move(guard).fire(terminal::HookFailure{403, "no"});
    }
    {
        // Released unfired inside a runner: ClientCancelled with its request and id.
        TerminalGuard guard(GenerationRequest{}, "ex2", policy);
        guard.set_request(request_with(R"([{"role":"user","content":"later"}])"));
    }
    ASSERT_TRUE(policy->wait_reports(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(policy->reported(),
              (std::vector<std::string>{"ex1:policy_denied", "ex2:client_cancelled"}));
    EXPECT_EQ(messages_json(policy->terminal_requests[1]),
              test_util::compact(R"([{"content":"later","role":"user"}])"));
}

TEST(TerminalGuard, ReleasedWithoutRunnerOnlyLogs) {
    auto policy = std::make_shared<Recorder>("P", nullptr);
    std::vector<std::string> logged;
    log::set_sink([&](const log::Record& r) {
        if (r.level == log::Level::Debug) logged.emplace_back(r.message);
    });
    { TerminalGuard guard(GenerationRequest{}, "ex", policy); }
    log::set_sink({});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(policy->reported().empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("terminal callback"), std::string::npos);
}

TEST(TerminalGuard, StreamReportsBeforeItsLastItem) {
    auto policy = std::make_shared<Recorder>("P", nullptr);
    {
        auto stream =
            TerminalGuardedChatStream::pinned(events(3), TerminalGuard({}, "done", policy));
        for (int i = 0; i < 3; ++i) {
            auto item = stream->next();
            ASSERT_TRUE(item && item->has_value());
            EXPECT_TRUE(policy->reported().empty());
        }
        EXPECT_FALSE(stream->next());
        EXPECT_EQ(policy->reported(), (std::vector<std::string>{"done:completed"}));
    }
    {
        auto stream = TerminalGuardedChatStream::pinned(
            events(1, errors::InferenceError::from_kind(
                          503, errors::InferenceErrorKind::ServiceUnavailable, "overloaded")),
            TerminalGuard({}, "err", policy));
        ASSERT_TRUE(stream->next()->has_value());
        auto error = stream->next();
        ASSERT_TRUE(error && !error->has_value());
        EXPECT_EQ(error->error().message, "overloaded");
        EXPECT_EQ(policy->reported().back(), "err:backend_error:503:overloaded");
        EXPECT_FALSE(stream->next());  // passes through, nothing reported twice
    }
    EXPECT_EQ(policy->reported().size(), 2u);
}

TEST(TerminalGuard, DroppedStreamReportsCancelAndSlowReportsAreBounded) {
    auto policy = std::make_shared<Recorder>("P", nullptr);
    ScopedTaskRunner runner(detached_thread_runner());
    {
        auto stream =
            TerminalGuardedChatStream::pinned(events(3), TerminalGuard({}, "gone", policy));
        ASSERT_TRUE(stream->next());
    }
    ASSERT_TRUE(policy->wait_reports(1));
    EXPECT_EQ(policy->reported(), (std::vector<std::string>{"gone:client_cancelled"}));

    policy->terminal_delay = std::chrono::milliseconds(3000);
    auto stream = TerminalGuardedChatStream::pinned(events(0), TerminalGuard({}, "slow", policy));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream->next());
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(policy->reported().size(), 1u);  // not waited for
    ASSERT_TRUE(policy->wait_reports(2));      // the report went on alone and still arrived
    EXPECT_EQ(policy->reported().back(), "slow:completed");
}

}  // namespace
