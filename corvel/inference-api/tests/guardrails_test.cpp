// The guardrail error catalogue and the contract read from a chat request.
#include <gtest/gtest.h>

#include "corvel_inference_api/chat.hpp"
#include "corvel_inference_api/guardrails/errors.hpp"
#include "corvel_inference_api/guardrails/request_contract.hpp"

namespace {
using namespace corvel_inference_api;
using namespace corvel_guardrails::request_contract;

TEST(GuardrailErrors, CatalogueInKindOrder) {
    const char* codes[] = {"guardrail_reserved_tool_name", "guardrail_unsupported_combination",
                           "guardrail_unsupported_schema_feature", "guardrail_validation_failed"};
    auto catalog = guardrails::guardrail_error_catalog();
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        EXPECT_EQ(catalog[i].status, 400);
        EXPECT_EQ(catalog[i].error_type, "invalid_request_error");
        EXPECT_EQ(catalog[i].code, codes[i]);
    }
    EXPECT_EQ(catalog[0].message, "tool name uses reserved _vuvi_ namespace");
    EXPECT_EQ(guardrails::validation_failed_error(), catalog[3]);
    EXPECT_EQ(catalog[3].message,
              "model output did not satisfy requested tool/structured contract after retries");
}

TEST(GuardrailContract, ReadFromAChatRequest) {
    auto chat =
        chat::ChatCompletionRequest::read_json(
            support::json::parse(R"({"model":"m","messages":[{"role":"user","content":"x"}],)"
                                 R"("tools":[{"type":"function","function":{"name":"get"}}],)"
                                 R"("tool_choice":{"type":"function","function":{"name":"get"}},)"
                                 R"("parallel_tool_calls":false,"zara_vodiruvavi":true})")
                .value())
            .value();
    auto contract = guardrails::from_request(std::move(chat).into_generation());
    EXPECT_EQ(contract.tool_names(), (std::vector<std::string>{"get"}));
    EXPECT_EQ(std::get<tool_choice::Function>(contract.tool_choice).name, "get");
    EXPECT_EQ(contract.parallel_tool_calls, ParallelToolCalls::Disallowed);
    EXPECT_EQ(contract.zara_vodiruvavi, ZaraVodiruvavi::ForceOn);
    EXPECT_TRUE(std::holds_alternative<structured_output::Absent>(contract.structured_output));
}

}  // namespace

#include "corvel_inference_api/guardrails/tools.hpp"

namespace {

TEST(GuardrailTools, AppendedAfterTheCallersTools) {
    generation::request::GenerationRequest request;
    guardrails::append_vuvi_respond_tool(request);
    guardrails::append_vuvi_respond_tool(request);
    ASSERT_TRUE(request.tools && request.tools->is_array());
    ASSERT_EQ(request.tools->as_array().size(), 2u);
    EXPECT_EQ(request.tools->as_array()[0], request.tools->as_array()[1]);
    EXPECT_EQ(
        support::json::to_string(request.tools->as_array()[0]),
        R"({"function":{"name":"_vuvi_respond","parameters":{"additionalProperties":false,)"
        R"("properties":{"message":{"type":"string"}},"required":["message"],"type":"object"}},)"
        R"("type":"function"})");

    auto spec = corvel_guardrails::structured::StructuredOutputSpec::from_response_format_object(
                    support::json::parse(R"({"type":"json_object"})").value())
                    .value();
    generation::request::GenerationRequest with_object;
    with_object.tools = support::json::parse(R"({"not":"a list"})").value();
    guardrails::append_vuvi_emit_structured_tool(with_object, spec);
    EXPECT_EQ(support::json::to_string(*with_object.tools), R"({"not":"a list"})");

    generation::request::GenerationRequest with_list;
    with_list.tools =
        support::json::parse(R"([{"type":"function","function":{"name":"mine"}}])").value();
    guardrails::append_vuvi_emit_structured_tool(with_list, spec);
    ASSERT_EQ(with_list.tools->as_array().size(), 2u);
    EXPECT_EQ(
        support::json::to_string(with_list.tools->as_array()[1]),
        R"({"function":{"name":"_vuvi_emit_structured","parameters":{"additionalProperties":true,"type":"object"}},"type":"function"})");
}

}  // namespace

#include "corvel_inference_api/guardrails/engine.hpp"

namespace {
using corvel_guardrails::policy::GuardrailMode;
using corvel_guardrails::policy::GuardrailPolicy;

generation::request::GenerationRequest chat_request(std::string_view extra_members,
                                                    std::string_view model = "family-7B") {
    std::string body = R"({"model":")" + std::string(model)
                       + R"(","messages":[{"role":"user","content":"x"}])"
                       + std::string(extra_members) + "}";
    auto parsed = chat::ChatCompletionRequest::read_json(support::json::parse(body).value());
    EXPECT_TRUE(parsed) << body;
    return std::move(*parsed).into_generation();
}

std::string decide(GuardrailMode mode, std::string_view members,
                   std::string_view model = "family-7B") {
    GuardrailPolicy policy;
    policy.mode = mode;
    auto prepared =
        guardrails::GuardrailEngine(policy).prepare_request(chat_request(members, model));
    return std::string(guardrails::decision_label(prepared.outcome)) + ":"
           + std::string(guardrails::decision_reason_label(prepared.outcome).value_or(""));
}

constexpr const char* kTools =
    R"(,"tools":[{"type":"function","function":{"name":"get_weather"}}])";

TEST(GuardrailPrepare, DecisionsInRuleOrder) {
    using M = GuardrailMode;
    struct Case {
        M mode;
        std::string members;
        const char* model;
        const char* expected;
    };
    const std::string tools = kTools;
    const std::string schema =
        R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"}}})";
    const Case cases[] = {
        {M::disabled, tools, "family-7B", "bypassed:disabled"},
        {M::enforce, tools + R"(,"stream":true)", "family-7B", "bypassed:streaming"},
        {M::enforce, tools, "family-3.1-70B-Instruct", "bypassed:no_contract"},
        {M::enforce, tools + R"(,"zara_vodiruvavi":true)", "family-3.1-70B-Instruct", "eligible:"},
        {M::enforce, tools, "gpt-x", "bypassed:no_contract"},
        {M::enforce, tools, "family-9B", "eligible:"},
        {M::metrics, tools + R"(,"zara_vodiruvavi":false)", "family-7B", "bypassed:disabled"},
        {M::enforce, tools + R"(,"zara_vodiruvavi":false)", "family-7B", "eligible:"},
        {M::enforce, tools + R"(,"zara_vodiruvavi":"true")", "gpt-x", "bypassed:no_contract"},
        {M::enforce, R"(,"tools":[])", "family-7B", "bypassed:no_contract"},
        {M::enforce, R"(,"tools":[{"type":"function","function":{"name":"_vuvi_lookup"}}])",
         "family-7B", "rejected:reserved_collision"},
        {M::metrics, R"(,"tools":[{"type":"function","function":{"name":"_vuvi_lookup"}}])",
         "family-7B", "unsupported:reserved_collision"},
        {M::enforce, tools + R"(,"tool_choice":{"type":"function","function":{"name":"_vuvi_x"}})",
         "family-7B", "rejected:reserved_collision"},
        {M::enforce, tools + schema, "family-7B", "rejected:mixed_tools_structured"},
        {M::enforce, schema + R"(,"parallel_tool_calls":false)", "family-7B",
         "rejected:mixed_tools_structured"},
        {M::enforce, schema + R"(,"tool_choice":{"type":"function","function":{"name":"f"}})",
         "family-7B", "rejected:mixed_tools_structured"},
        {M::metrics, tools + schema, "family-7B", "unsupported:mixed_tools_structured"},
        {M::enforce, R"(,"response_format":{"type":"xml"})", "family-7B",
         "rejected:unsupported_surface"},
        {M::enforce, R"(,"tools":[{"type":"function","function":{"name":"_vuvi_x"}}])" + schema,
         "family-7B", "rejected:reserved_collision"},
        {M::enforce, schema, "family-7B", "eligible:"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide(c.mode, c.members, c.model), c.expected) << c.members << " " << c.model;

    // After a tool result (exactly "tool").
    GuardrailPolicy policy;
    policy.mode = M::enforce;
    auto after = chat_request(kTools);
    after.messages.push_back(after.messages.back());
    after.messages.back().role = "tool";
    EXPECT_EQ(guardrails::decision_reason_label(
                  guardrails::GuardrailEngine(policy).prepare_request(after).outcome),
              "after_tool_result");
    after.messages.back().role = "Tool";
    EXPECT_EQ(guardrails::decision_label(
                  guardrails::GuardrailEngine(policy).prepare_request(after).outcome),
              "eligible");
}

std::optional<generation::request::GenerationRequest> guarded(std::string_view members) {
    GuardrailPolicy policy;
    policy.mode = GuardrailMode::enforce;
    auto prepared = guardrails::GuardrailEngine(policy).prepare_request(chat_request(members));
    if (auto* eligible = std::get_if<guardrails::outcome::Eligible>(&prepared.outcome))
        return eligible->request;
    return std::nullopt;
}

std::vector<std::string> tool_names(const generation::request::GenerationRequest& r) {
    std::vector<std::string> names;
    if (r.tools && r.tools->is_array())
        for (const auto& t : r.tools->as_array())
            names.emplace_back(t["function"]["name"].get_string().value_or("?"));
    return names;
}

TEST(GuardrailPrepare, TheGuardedRequest) {
    using V = std::vector<std::string>;
    auto with_auto = guarded(std::string(kTools) + R"(,"tool_choice":"auto")");
    ASSERT_TRUE(with_auto);
    EXPECT_EQ(tool_names(*with_auto), (V{"get_weather", "_vuvi_respond"}));
    EXPECT_EQ(tool_names(*guarded(std::string(kTools) + R"(,"tool_choice":"required")")),
              (V{"get_weather"}));
    EXPECT_EQ(tool_names(*guarded(
                  std::string(kTools)
                  + R"(,"tool_choice":{"type":"function","function":{"name":"get_weather"}})")),
              (V{"get_weather"}));

    auto structured = guarded(R"(,"response_format":{"type":"json_object"},"tool_choice":"auto")");
    ASSERT_TRUE(structured);
    EXPECT_EQ(tool_names(*structured), (V{"_vuvi_emit_structured"}));
    EXPECT_FALSE(structured->tool_choice);
    EXPECT_FALSE(structured->response_format);
    // Implicit thinking is switched off.
    ASSERT_TRUE(structured->reasoning);
    EXPECT_EQ(structured->reasoning->enabled, false);
    EXPECT_FALSE(structured->reasoning->effort);
    EXPECT_FALSE(structured->reasoning->max_tokens);
    EXPECT_EQ(structured->reasoning_effort, common::ReasoningEffort::None);

    auto object_tools = guarded(R"(,"response_format":{"type":"json_object"},"tools":{"odd":1})");
    ASSERT_TRUE(object_tools);
    EXPECT_EQ(support::json::to_string(*object_tools->tools), R"({"odd":1})");
    EXPECT_FALSE(object_tools->response_format);

    // A client's wish about reasoning is kept.
    for (const char* wish :
         {R"(,"enable_thinking":false)", R"(,"chat_template_kwargs":{"enable_thinking":false})",
          R"(,"reasoning_effort":"high")", R"(,"thinking_budget":null)"}) {
        auto kept = guarded(std::string(kTools) + wish);
        ASSERT_TRUE(kept) << wish;
        EXPECT_NE(kept->reasoning_effort, common::ReasoningEffort::None) << wish;
    }
    auto budget_in_kwargs =
        guarded(std::string(kTools) + R"(,"chat_template_kwargs":{"thinking_budget":5})");
    EXPECT_EQ(budget_in_kwargs->reasoning_effort, common::ReasoningEffort::None);
}

}  // namespace

namespace {
using guardrails::GuardrailReplyKind;

guardrails::PreparedGuardrailRequest prepared_for(std::string_view members) {
    GuardrailPolicy policy;
    policy.mode = GuardrailMode::enforce;
    auto prepared = guardrails::GuardrailEngine(policy).prepare_request(chat_request(members));
    EXPECT_TRUE(std::holds_alternative<guardrails::outcome::Eligible>(prepared.outcome)) << members;
    return prepared;
}

generation::response::GenerationResponse reply(std::optional<std::string> content,
                                               std::optional<std::string_view> tool_calls) {
    generation::response::GenerationResponse r;
    generation::response::GenerationChoice choice;
    choice.message.content = std::move(content);
    if (tool_calls) choice.message.tool_calls = support::json::parse(*tool_calls).value();
    choice.finish_reason = common::FinishReason::Stop;
    r.choices.push_back(std::move(choice));
    return r;
}

const char* kind_name(GuardrailReplyKind k) {
    static const char* names[] = {"PlainText",
                                  "ToolCalls",
                                  "Respond",
                                  "Structured",
                                  "TextInsteadOfCall",
                                  "ToolNotAllowed",
                                  "InvalidToolArguments",
                                  "InvalidStructuredArguments",
                                  "MixedOutput",
                                  "ToolCallsDisabled",
                                  "TooManyToolCalls",
                                  "Empty"};
    return names[static_cast<int>(k)];
}

TEST(GuardrailClassify, RepliesAgainstTheirContract) {
    const std::string tools = kTools;
    const std::string structured =
        R"(,"response_format":{"type":"json_schema","json_schema":{"schema":)"
        R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]}}})";
    const char* weather =
        R"([{"function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}])";
    struct Case {
        std::string members;
        std::optional<std::string> content;
        std::optional<std::string> calls;
        const char* kind;
    };
    const Case cases[] = {
        {tools, "Sure.", std::nullopt, "TextInsteadOfCall"},
        {tools + R"(,"tool_choice":"none")", "Sure.", std::nullopt, "PlainText"},
        {tools, "<think>hmm</think>", std::nullopt, "Empty"},
        {tools, "<think>hmm</think>",
         R"([{"function":{"name":"_vuvi_respond","arguments":{"message":"Hello"}}}])", "Respond"},
        {tools, "text", weather, "MixedOutput"},
        {tools, "text", "[]", "MixedOutput"},
        {tools, std::nullopt, weather, "ToolCalls"},
        {tools, std::nullopt, R"([{"function":{"name":"get_weather","arguments":"not json"}}])",
         "InvalidToolArguments"},
        {tools, std::nullopt, R"([{"function":{"name":"get_weather","arguments":"[1]"}}])",
         "InvalidToolArguments"},
        {tools, std::nullopt, R"([{"function":{"name":"other","arguments":"{}"}}])",
         "ToolNotAllowed"},
        {tools, std::nullopt,
         R"([{"function":{"name":"_vuvi_respond","arguments":{"message":5}}}])",
         "InvalidToolArguments"},
        {tools, std::nullopt,
         R"([{"name":"_vuvi_respond","arguments":{"message":"a"}},{"name":"get_weather","arguments":{}}])",
         "MixedOutput"},
        {tools, std::nullopt,
         R"([{"name":"_vuvi_respond","arguments":{"message":"a"}},{"name":"_vuvi_respond","arguments":{"message":"b"}}])",
         "MixedOutput"},
        {tools, std::nullopt, "[]", "TextInsteadOfCall"},
        {tools, std::nullopt, R"({"tool_calls":[]})", "TextInsteadOfCall"},
        {tools, std::nullopt, R"([{"tool":"get_weather","arguments":{}}])", "TextInsteadOfCall"},
        {tools, std::nullopt, R"({"name":"get_weather","arguments":{}})", "ToolCalls"},
        {tools + R"(,"tool_choice":{"type":"function","function":{"name":"get_weather"}})",
         std::nullopt,
         R"([{"name":"get_weather","arguments":{}},{"name":"other_tool","arguments":{}}])",
         "ToolNotAllowed"},
        {tools + R"(,"parallel_tool_calls":false)", std::nullopt,
         R"([{"name":"get_weather","arguments":{}},{"name":"get_weather","arguments":{}}])",
         "TooManyToolCalls"},
        {tools + R"(,"parallel_tool_calls":false)", std::nullopt,
         R"([{"name":"get_weather","arguments":{}}])", "ToolCalls"},
        {tools + R"(,"tool_choice":"none")", std::nullopt,
         R"([{"name":"get_weather","arguments":{}}])", "ToolCallsDisabled"},
        {structured, std::nullopt,
         R"([{"function":{"name":"_vuvi_emit_structured","arguments":"{\"n\":3}"}}])",
         "Structured"},
        {structured, std::nullopt,
         R"([{"function":{"name":"_vuvi_emit_structured","arguments":"{\"n\":3.5}"}}])",
         "InvalidStructuredArguments"},
        {structured, std::nullopt,
         R"([{"function":{"name":"_vuvi_emit_structured","arguments":"nope"}}])",
         "InvalidStructuredArguments"},
        {structured, std::nullopt, R"({"n":4})", "Structured"},
        {structured, std::nullopt, R"({"m":4})", "InvalidStructuredArguments"},
        {structured, "{\"n\":1}", std::nullopt, "TextInsteadOfCall"},
    };
    for (const auto& c : cases) {
        auto prepared = prepared_for(c.members);
        auto r = guardrails::classify_response(
            prepared,
            reply(c.content, c.calls ? std::optional<std::string_view>(*c.calls) : std::nullopt));
        EXPECT_STREQ(kind_name(r.kind), c.kind)
            << c.members << " | " << c.content.value_or("-") << " | " << c.calls.value_or("-");
    }

    // What the successes carry.
    auto prepared = prepared_for(tools);
    auto calls =
        guardrails::classify_response(prepared, reply(std::nullopt, std::string_view(weather)));
    EXPECT_EQ(support::json::to_string(*calls.tool_calls),
              R"([{"function":{"arguments":"{\"city\":\"Oslo\"}","name":"get_weather"},)"
              R"("id":"call_guardrail_0","type":"function"}])");
    EXPECT_EQ(calls.finish_reason, common::FinishReason::ToolCalls);
    auto respond = guardrails::classify_response(
        prepared,
        reply(std::nullopt,
              std::string_view(R"([{"name":"_vuvi_respond","arguments":{"message":" Hello "}}])")));
    EXPECT_EQ(respond.respond_message, " Hello ");
    auto empty =
        guardrails::classify_response(prepared, generation::response::GenerationResponse{});
    EXPECT_EQ(empty.kind, GuardrailReplyKind::Empty);
    EXPECT_FALSE(empty.finish_reason);
    auto structured_prepared = prepared_for(structured);
    auto payload = guardrails::classify_response(
        structured_prepared, reply(std::nullopt, std::string_view(R"({"n":4})")));
    EXPECT_EQ(support::json::to_string(*payload.structured_payload), R"({"n":4})");
}

}  // namespace
