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
