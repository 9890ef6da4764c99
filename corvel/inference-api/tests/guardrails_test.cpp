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
