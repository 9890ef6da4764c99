#include "corvel_events/diagnostics.hpp"
#include "corvel_events/identifiers.hpp"
#include "corvel_events/usage.hpp"

#include <future>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace json = support::json;
using corvel_events::identifiers::RequestId;
using corvel_events::usage::TokenUsage;

namespace {

json::Result<TokenUsage> usage_from(std::string_view text) {
    return json::from_str(text, TokenUsage::read_json);
}

TEST(TokenUsage, WritesPresentCountsInFieldOrder) {
    EXPECT_EQ(TokenUsage{}.to_json(), "{}");
    TokenUsage u{12, std::nullopt, 40, 52};
    EXPECT_EQ(u.to_json(), R"({"prompt_tokens":12,"completion_tokens":40,"total_tokens":52})");
    EXPECT_EQ(usage_from(u.to_json()).value(), u);
}

TEST(TokenUsage, ReadsObjectsAndArrays) {
    struct Case {
        const char* text;
        std::optional<TokenUsage> expected;
        const char* error;
    };
    const Case cases[] = {
        {R"({"total_tokens":3,"prompt_tokens":1,"x":true})", TokenUsage{1, {}, {}, 3}, nullptr},
        {R"({"prompt_tokens":null})", TokenUsage{}, nullptr},
        {R"([1,null,2,3])", TokenUsage{1, {}, 2, 3}, nullptr},
        {R"({"prompt_tokens":1,"prompt_tokens":2})", std::nullopt,
         "duplicate field `prompt_tokens`"},
        {R"({"prompt_tokens":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {R"({"prompt_tokens":"1"})", std::nullopt, "invalid type: string \"1\", expected u64"},
        {R"([1,2])", std::nullopt, "invalid length 2, expected struct TokenUsage with 4 elements"},
        {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct TokenUsage"},
    };
    for (const auto& c : cases) {
        auto got = usage_from(c.text);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
            EXPECT_EQ(*got, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
}

TEST(RequestId, RandomV4AndStandardTextForms) {
    RequestId a, b;
    EXPECT_NE(a, b);
    auto text = a.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');

    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string form : {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                             std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + canonical + "}",
                             "urn:uuid:" + canonical}) {
        auto id = RequestId::read_json(json::Value(form));
        ASSERT_TRUE(id.has_value()) << form;
        EXPECT_EQ(id->to_string(), canonical);
    }
    for (std::string bad : {std::string("67e55044-10b1-426f-9247-bb680e5fe0c"), std::string("zz"),
                            std::string("67e55044_10b1_426f_9247_bb680e5fe0c8")}) {
        auto id = RequestId::read_json(json::Value(bad));
        ASSERT_FALSE(id.has_value()) << bad;
        EXPECT_NE(id.error().message.find("expected a formatted UUID string"), std::string::npos);
    }
    EXPECT_FALSE(RequestId::read_json(json::Value(7)).has_value());
}

}  // namespace

namespace {

using namespace corvel_events::diagnostics;

struct RecordingSink : DiagnosticSink {
    std::mutex lock;
    std::vector<ServingDiagnostic> seen;
    IoResult emit(ServingDiagnostic d) override {
        std::lock_guard g(lock);
        seen.push_back(std::move(d));
        return {};
    }
};

// A sink that holds every emitter until released, to show the slot lock is not held meanwhile.
struct GateSink : DiagnosticSink {
    std::promise<void> entered;
    std::shared_future<void> release;
    IoResult emit(ServingDiagnostic) override {
        entered.set_value();
        release.wait();
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
};

TEST(Diagnostics, DroppedWithoutSinkThenDeliveredToTheNewestSink) {
    set_diagnostic_sink(nullptr);
    EXPECT_TRUE(emit(Line{"nobody listens"}).has_value());

    auto first = std::make_shared<RecordingSink>();
    auto second = std::make_shared<RecordingSink>();
    set_diagnostic_sink(first);
    EXPECT_TRUE(emit(Info{"Corvel L3 disk cache state changed", R"({"from":"a","to":"b"})"}));
    set_diagnostic_sink(second);
    EXPECT_TRUE(emit(Warning{"Corvel KV cache disabled for this model stage", "stage_id=1"}));
    ASSERT_EQ(first->seen.size(), 1u);
    EXPECT_EQ(std::get<Info>(first->seen[0]).context, R"({"from":"a","to":"b"})");
    ASSERT_EQ(second->seen.size(), 1u);
    EXPECT_EQ(std::get<Warning>(second->seen[0]).message,
              "Corvel KV cache disabled for this model stage");
    set_diagnostic_sink(nullptr);
}

TEST(Diagnostics, SlowSinkRunsOutsideTheSlotLock) {
    auto gate = std::make_shared<GateSink>();
    std::promise<void> release;
    gate->release = release.get_future().share();
    auto entered = gate->entered.get_future();
    set_diagnostic_sink(gate);
    auto pending = std::async(std::launch::async, [] { return emit(Line{"slow"}); });
    entered.wait();
    // Replacing the sink and emitting elsewhere must not wait for the blocked emitter.
    auto other = std::make_shared<RecordingSink>();
    set_diagnostic_sink(other);
    EXPECT_TRUE(emit(Line{"fast"}).has_value());
    EXPECT_EQ(other->seen.size(), 1u);
    release.set_value();
    // The sink's failure is handed back to the caller unchanged.
    EXPECT_FALSE(pending.get().has_value());
    set_diagnostic_sink(nullptr);
}

TEST(RequestId, HashesByValue) {
    RequestId a;
    RequestId copy(a.bytes());
    std::unordered_set<RequestId> ids{a, copy, RequestId{}};
    EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
