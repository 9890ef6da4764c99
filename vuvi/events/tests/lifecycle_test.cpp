#include <gtest/gtest.h>

#include "tarnet_events/logging/envelope.hpp"
#include "tarnet_events/logging/events.hpp"
#include "tarnet_events/logging/presentation.hpp"
#include "tarnet_events/logging/proxy.hpp"
#include "tarnet_events/logging/replay.hpp"
#include "tarnet_events/output.hpp"

namespace json = support::json;
namespace lc = tarnet_events::logging::events::lifecycle;
using tarnet_events::logging::envelope::CanonicalEnvelope;
using tarnet_events::logging::envelope::CanonicalPresentationContext;
using tarnet_events::logging::events::LifecycleEvent;
using tarnet_events::logging::events::TokenUsage;
using tarnet_events::logging::identifiers::AttemptId;
using tarnet_events::logging::identifiers::EventId;
using tarnet_events::logging::replay::ReplayChannel;

namespace {

TEST(LifecycleEvent, WritesTypeThenPresentFields) {
    struct Case {
        LifecycleEvent event;
        const char* json;
    };
    const Case cases[] = {
        {lc::Admitted{}, R"({"type":"admitted"})"},
        {lc::BackendStreamFirstItem{}, R"({"type":"backend_stream_first_item"})"},
        {lc::AuditError{""}, R"({"type":"audit_error","message":""})"},
        {lc::Failed{"timeout", std::nullopt}, R"({"type":"failed","error":"timeout"})"},
        {lc::Completed{200, 1250, TokenUsage{12, {}, 40, 52}},
         R"({"type":"completed","status_code":200,"duration_ms":1250,"usage":{"prompt_tokens":12,"completion_tokens":40,"total_tokens":52}})"},
        {lc::StreamCompleted{std::nullopt, TokenUsage{}},
         R"({"type":"stream_completed","usage":{}})"},
        {lc::Admitted{std::string(""), std::nullopt}, R"({"type":"admitted","model":""})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.to_json_bytes(), c.json);
        auto back = LifecycleEvent::from_json_str(c.json);
        ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error().to_string();
        EXPECT_EQ(*back, c.event) << c.json;
    }
    // Every alternative without fields writes only its tag.
    for (std::size_t i = 0; i < 17; ++i) {
        auto type = tarnet_events::logging::events::lifecycle_type_text(i);
        if (type == "audit_error" || type == "failed") continue;
        auto parsed =
            LifecycleEvent::from_json_str(std::string(R"({"type":")") + std::string(type) + "\"}");
        ASSERT_TRUE(parsed.has_value()) << type;
        EXPECT_EQ(parsed->to_json_bytes(), std::string(R"({"type":")") + std::string(type) + "\"}");
        EXPECT_EQ(parsed->index(), i);
    }
}

TEST(LifecycleEvent, ReadsWithTheRightErrors) {
    struct Case {
        const char* text;
        const char* rewritten;  // null when the read must fail
        const char* error;
    };
    const Case cases[] = {
        {R"({"model":"m","type":"admitted"})", R"({"type":"admitted","model":"m"})", nullptr},
        {R"({"type":"admitted","model":null,"extra":1})", R"({"type":"admitted"})", nullptr},
        {R"({"type":"rejected"})", R"({"type":"rejected"})", nullptr},
        {R"(["attempt_completed",null,200])", R"({"type":"attempt_completed","status_code":200})",
         nullptr},
        {R"(["backend_stream_first_item"])", R"({"type":"backend_stream_first_item"})", nullptr},
        {R"({"type":"completed","status_code":0})", R"({"type":"completed","status_code":0})",
         nullptr},
        {R"({"type":"completed","status_code":65535})",
         R"({"type":"completed","status_code":65535})", nullptr},
        {R"({"type":"failed"})", nullptr, "missing field `error`"},
        {R"({"type":"admitted","type":"failed"})", nullptr, "duplicate field `type`"},
        {R"({"type":"stream_started","model":"a","model":"b"})", nullptr,
         "duplicate field `model`"},
        {R"(["attempt_completed",null])", nullptr,
         "invalid length 1, expected struct variant LifecycleEvent::AttemptCompleted with 2 "
         "elements"},
        {R"(["stream_started",null,null])", nullptr,
         "invalid length 2, expected 1 element in sequence"},
        {R"(["stream_chunk"])", nullptr,
         "invalid length 0, expected struct variant LifecycleEvent::StreamChunk with 1 element"},
        {R"(["backend_stream_first_item",1])", nullptr,
         "invalid length 1, expected 0 elements in sequence"},
        {R"([])", nullptr, "missing field `type`"},
        {R"({"model":"m"})", nullptr, "missing field `type`"},
        {R"("admitted")", nullptr,
         "invalid type: string \"admitted\", expected internally tagged enum LifecycleEvent"},
        {R"({"type":12})", nullptr, "invalid type: integer `12`, expected variant identifier"},
        {R"({"type":"completed","status_code":65536})", nullptr,
         "invalid value: integer `65536`, expected u16"},
        {R"({"type":"completed","status_code":-1})", nullptr,
         "invalid value: integer `-1`, expected u16"},
        {R"({"type":"attempt_started","attempt_id":"nope"})", nullptr,
         "invalid value: string \"nope\", expected a formatted UUID string"},
    };
    for (const auto& c : cases) {
        auto got = LifecycleEvent::from_json_str(c.text);
        if (c.rewritten) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
            EXPECT_EQ(got->to_json_bytes(), c.rewritten) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
    auto unknown = LifecycleEvent::from_json_str(R"({"type":"Admitted"})");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(
        unknown.error().message,
        "unknown variant `Admitted`, expected one of `admitted`, `route_selected`, "
        "`attempt_started`, "
        "`attempt_completed`, `attempt_failed`, `backend_stream_first_item`, `stream_started`, "
        "`stream_chunk`, `stream_completed`, `usage_recorded`, `stream_error`, `audit_error`, "
        "`completed`, `failed`, `rejected`, `cancelled`, `dropped`");
    auto trailing = LifecycleEvent::from_json_str(R"({"type":"admitted"} x)");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().message, "trailing characters");
}

TEST(LifecycleEvent, ReadEntriesAcceptsTheVariantIndex) {
    json::Object entries;
    entries.insert_or_assign("type", json::Value(12));
    auto got = LifecycleEvent::read_entries(entries);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type_text(), "completed");
    entries.insert_or_assign("type", json::Value(17));
    auto bad = LifecycleEvent::read_entries(entries);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message,
              "invalid value: integer `17`, expected variant index 0 <= i < 17");
}

CanonicalEnvelope sample_envelope() {
    CanonicalEnvelope env;
    env.event_id = EventId::new_random();
    env.channel = ReplayChannel::Operations;
    env.sequence = 42;
    env.occurred_at = "2025-01-02T03:04:05.678000000Z";
    env.event = lc::Completed{200, 1234, std::nullopt};
    return env;
}

TEST(CanonicalEnvelope, RoundTripsWithTheEventInline) {
    auto env = sample_envelope();
    auto text = env.to_json();
    EXPECT_EQ(
        text,
        R"({"schema_version":1,"event_id":")" + env.event_id.to_string() + R"(","request_id":")"
            + env.request_id.to_string()
            + R"(","channel":{"type":"operations"},"sequence":42,"occurred_at":"2025-01-02T03:04:05.678000000Z","type":"completed","status_code":200,"duration_ms":1234})");
    auto with_context = CanonicalEnvelope(env).with_presentation_context(
        CanonicalPresentationContext::from_parts("chat_completions", {}, {}, {}, {}, {}));
    auto back = CanonicalEnvelope::from_json_str(with_context.to_json());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, env);  // the context never travels
    EXPECT_FALSE(back->presentation_context.has_value());

    env.tenant_id = "t";
    env.role = "admin";
    auto labelled = CanonicalEnvelope::from_json_str(env.to_json());
    ASSERT_TRUE(labelled.has_value());
    EXPECT_EQ(labelled->tenant_id, "t");
    EXPECT_EQ(labelled->role, "admin");
    EXPECT_FALSE(labelled->user_id.has_value());
}

TEST(CanonicalEnvelope, ReadErrors) {
    auto env = sample_envelope();
    auto text = env.to_json();
    auto replace = [&](std::string from, std::string to) {
        auto t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        std::string error_part;  // empty: must succeed
    };
    const Case cases[] = {
        {R"({"schema_version":2})", "unsupported canonical logging schema version 2; expected 1"},
        {replace(R"("schema_version":1)", R"("schema_version":"1")"),
         "invalid canonical logging envelope JSON: invalid type: string \"1\""},
        {replace(R"("schema_version":1,)", ""),
         "invalid canonical logging envelope JSON: missing field `schema_version`"},
        {"[1]", "expected struct CanonicalEnvelope"},
        {R"("x")", "expected struct CanonicalEnvelope"},
        {replace(R"("sequence":42)", R"("sequence":1,"sequence":43)"), ""},
        {replace(R"("type":"completed")", R"("type":"completed","tenant_id":null,"extra":true)"),
         ""},
        {replace(R"("type":"completed")", R"("type":"nope")"), "unknown variant `nope`"},
        {"{", "invalid canonical logging envelope JSON: EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto got = CanonicalEnvelope::from_json_str(c.text);
        if (c.error_part.empty()) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_NE(got.error().to_string().find(c.error_part), std::string::npos)
                << got.error().to_string();
        }
    }
    auto twice = CanonicalEnvelope::from_json_str(
        replace(R"("sequence":42)", R"("sequence":1,"sequence":43)"));
    EXPECT_EQ(twice->sequence, 43u);
}

TEST(PresentationContext, KeepsOnlyClosedAndBoundedValues) {
    using tarnet_events::logging::envelope::bounded_context_value;
    using tarnet_events::logging::envelope::closed_method;
    using tarnet_events::logging::envelope::closed_source;
    EXPECT_EQ(closed_method(" get "), "GET");
    EXPECT_FALSE(closed_method("HEAD"));
    EXPECT_FALSE(closed_method("options"));
    EXPECT_FALSE(closed_method(""));
    EXPECT_FALSE(closed_source("DIRECT_HTTP"));
    EXPECT_EQ(closed_source("  other "), "other");
    EXPECT_EQ(bounded_context_value(std::string(64, 'a')), std::string(64, 'a'));
    for (std::string bad : {std::string(65, 'a'), std::string("/abs"), std::string("~/x"),
                            std::string("a?b"), std::string("a\\b"), std::string("http://x"),
                            std::string("../x"), std::string("a b"), std::string("caf\xc3\xa9")}) {
        EXPECT_FALSE(bounded_context_value(bad)) << bad;
    }
    EXPECT_EQ(bounded_context_value("org/name:q4_k_m"), "org/name:q4_k_m");
    auto c = CanonicalPresentationContext::from_parts("chat_completions ", {}, {}, {}, {}, {});
    EXPECT_EQ(c.route, "chat_completions");
    EXPECT_EQ(c.request_kind(), "inference");
    auto d = CanonicalPresentationContext::from_parts("chat", {}, {}, {}, {}, {});
    EXPECT_FALSE(d.route.has_value());
    EXPECT_EQ(d.request_kind(), "unknown");
}

TEST(Presentation, MessagesAndSummaries) {
    using tarnet_events::logging::presentation::truncate_presentation_message;
    auto env = sample_envelope();
    EXPECT_EQ(env.presentation_message(), "request completed status=200 duration=1234ms");

    env.event = lc::Admitted{};
    env = std::move(env).with_presentation_context(CanonicalPresentationContext::from_parts(
        "chat_completions", "direct_http", {}, {}, {}, "POST"));
    EXPECT_EQ(env.presentation_message(),
              "inference admitted route=chat_completions source=direct_http method=POST");

    env.event = lc::RouteSelected{std::nullopt, std::string("vuvi"), std::nullopt};
    env.presentation_context = CanonicalPresentationContext{};
    EXPECT_EQ(env.presentation_message(), "request route selected kind=unknown provider=vuvi");
    env.presentation_context->provider = "plugin";
    EXPECT_EQ(env.presentation_message(), "request route selected kind=unknown provider=plugin");
    env.presentation_context.reset();
    EXPECT_EQ(env.presentation_message(), "request route selected provider=vuvi");

    env.event = lc::AuditError{"boom"};
    env.presentation_context =
        CanonicalPresentationContext::from_parts("models", {}, {}, {}, {}, {});
    EXPECT_EQ(env.presentation_message(), "logging audit warning");

    env.event = lc::UsageRecorded{1, 2, 3, std::nullopt};
    auto summary = env.presentation_local_summary_with_limit(0);
    EXPECT_TRUE(summary.starts_with(" request_id=" + env.request_id.to_string()));
    EXPECT_EQ(summary.find(" tokens="), std::string::npos);
    env.event = lc::StreamChunk{7};
    EXPECT_TRUE(env.presentation_local_summary_with_limit(500).ends_with(" sequence=42 tokens=7"));

    EXPECT_EQ(truncate_presentation_message("abcdefghijklmnop", 2), "..");
    EXPECT_EQ(truncate_presentation_message("abcdefghijklmnop", 10), "abcdefg...");
    EXPECT_EQ(truncate_presentation_message("abcd", 4), "abcd");
    EXPECT_EQ(truncate_presentation_message("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4),
              "\xc3\xa9...");
    EXPECT_EQ(truncate_presentation_message("abc", 0), "");
    EXPECT_EQ(truncate_presentation_message("abc", 1), ".");
}

TEST(ReplayChannel, JsonFormAndGaps) {
    namespace rp = tarnet_events::logging::replay;
    EXPECT_EQ(rp::to_json(ReplayChannel::Operations), R"({"type":"operations"})");
    auto read = [](const char* text) { return json::from_str(text, rp::read_json); };
    EXPECT_EQ(read(R"({"type":"operations"})").value(), ReplayChannel::Operations);
    EXPECT_EQ(read(R"({"type":"system","x":1})").value(), ReplayChannel::System);
    EXPECT_EQ(read(R"(["requests"])").value(), ReplayChannel::Requests);
    auto s = read(R"("requests")");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("internally tagged enum ReplayChannel"), std::string::npos);
    auto cap = read(R"({"type":"Requests"})");
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message,
              "unknown variant `Requests`, expected one of `requests`, `operations`, `system`");

    auto gaps =
        rp::replay_gaps({ReplayChannel::System, ReplayChannel::Requests, ReplayChannel::Operations},
                        {3, 9, 1}, {5, 9, 4}, {3, 9, 1}, std::nullopt);
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].channel, ReplayChannel::System);
    EXPECT_EQ(
        gaps[0].text,
        "event: replay_gap\nid: v1:3.9.1\ndata: "
        R"({"channel":"system","fromSequence":2,"toSequence":4,"recovery":{"endpoint":"/api/logs/requests"}})"
        "\n\n");
    EXPECT_EQ(gaps[1].channel, ReplayChannel::Requests);
    EXPECT_EQ(gaps[1].from_sequence, 4u);
    EXPECT_FALSE(
        rp::replay_gap_frame("x", ReplayChannel::System, 1, 2, "/e", std::string(20000, 'c')));
}

TEST(ProxyRecord, NullsAndOutcomes) {
    using tarnet_events::logging::proxy::ProxyRecord;
    ProxyRecord r{AttemptId::new_random(),          {}, "peer-a", {}, {},
                  "2025-01-02T03:04:05.000000000Z", {}, {},       {}};
    auto text = r.to_json();
    EXPECT_NE(text.find(R"("provider":null,"engine":null)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("completed_at":null,"status_code":null,"error":null})"));
    EXPECT_EQ(ProxyRecord::from_json_str(text).value(), r);

    auto done = ProxyRecord(r).complete(200, "2025-01-02T03:04:06.000000000Z");
    EXPECT_EQ(done.status_code, 200);
    EXPECT_FALSE(done.error.has_value());
    auto both = std::move(done).fail("late", "t");
    EXPECT_EQ(both.status_code, 200);
    EXPECT_EQ(both.error, "late");

    auto missing = ProxyRecord::from_json_str(R"({"attempt_id":")" + r.attempt_id.to_string()
                                              + R"(","request_id":")" + r.request_id.to_string()
                                              + R"(","target":"x"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `started_at`");
    auto arr = json::parse(text).value();
    std::string as_array = "[";
    for (auto key : {"attempt_id", "request_id", "target", "provider", "engine", "started_at",
                     "completed_at", "status_code", "error"}) {
        as_array += (as_array.size() > 1 ? "," : "") + json::to_string(arr[key]);
    }
    as_array += "]";
    EXPECT_EQ(ProxyRecord::from_json_str(as_array).value(), r);
}

class CollectingSink : public tarnet_events::OutputSink {
  public:
    tarnet_events::IoResult emit_event(tarnet_events::OutputEvent event) override {
        names.emplace_back(tarnet_events::event_name(event));
        return {};
    }
    std::vector<std::string> names;
};

TEST(OutputSink, RoutesEventsToTheNewestSink) {
    using namespace tarnet_events;
    set_output_sink(nullptr);
    EXPECT_TRUE(emit_event(output_events::Info{"hello", {}}).has_value());
    EXPECT_FALSE(interactive_tui_active());
    auto a = std::make_shared<CollectingSink>();
    auto b = std::make_shared<CollectingSink>();
    set_output_sink(a);
    (void)emit_event(output_events::ModelLoaded{"m", {}});
    set_output_sink(b);
    auto env = std::make_unique<CanonicalEnvelope>(sample_envelope());
    (void)emit_event(output_events::RequestLifecycle{std::move(env)});
    auto audit = std::make_unique<CanonicalEnvelope>(sample_envelope());
    audit->event = lc::AuditError{"x"};
    (void)emit_event(output_events::RequestLifecycle{std::move(audit)});
    (void)emit_event(output_events::ControlAction{"reload_config"});
    EXPECT_EQ(a->names, std::vector<std::string>{"model_loaded"});
    EXPECT_EQ(b->names, (std::vector<std::string>{"request_completed", "logging_audit_error",
                                                  "reload_config"}));
    EXPECT_TRUE(interactive_tui_active());
    set_output_sink(nullptr);
}

TEST(OutputSink, DashboardEndpointOrder) {
    using tarnet_events::DashboardEndpointRow;
    std::vector<DashboardEndpointRow> rows = {
        {"Plugin: b"}, {"Console"}, {"Plugin: a"}, {"API"}, {"Plugin:"}};
    tarnet_events::sort_dashboard_endpoint_rows(rows);
    std::vector<std::string> labels;
    for (const auto& r : rows)
        labels.push_back(r.label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"API", "Console", "Plugin:", "Plugin: a", "Plugin: b"}));
}

}  // namespace
