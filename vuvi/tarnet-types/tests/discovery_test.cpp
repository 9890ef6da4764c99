#include "tarnet_types/models/discovery.hpp"

#include <gtest/gtest.h>

namespace d = tarnet_types::models::discovery;
namespace json = support::json;
using tarnet_types::vuvi::ModelWorkloadClass;

namespace {

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

TEST(Query, ReadsObjectAndArrayForms) {
    struct Case {
        const char* text;
        std::optional<ModelWorkloadClass> wc;
        std::optional<d::VuviModelKind> kind;
        std::optional<bool> available;
        std::optional<std::uint64_t> limit;
        std::optional<std::string> cursor;
    };
    const auto n = std::nullopt;
    const Case cases[] = {
        {"{}", n, n, n, n, n},
        {R"({"limit":null})", n, n, n, n, n},
        {R"({"limit":50,"cursor":"c1","available":false})", n, n, false, 50, "c1"},
        {R"({"kind":"foo"})", n, d::VuviModelKind::Unknown, n, n, n},
        {R"({"kind":{"virtual":null}})", n, d::VuviModelKind::Virtual, n, n, n},
        {R"({"kind":"llm","workload_class":"embedding"})", ModelWorkloadClass::Embedding,
         d::VuviModelKind::Llm, n, n, n},
        {R"({"workload_class":"unknown"})", ModelWorkloadClass::Unknown, n, n, n, n},
        {R"(["embedding", null, true])", ModelWorkloadClass::Embedding, n, true, n, n},
        {R"([null, "model", null, 7, "z"])", n, d::VuviModelKind::Model, n, 7, "z"},
        {"[]", n, n, n, n, n},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto q = d::read_model_query(parse(c.text));
        ASSERT_TRUE(q.has_value()) << q.error().to_string();
        EXPECT_EQ(q->workload_class, c.wc);
        EXPECT_EQ(q->kind, c.kind);
        EXPECT_EQ(q->available, c.available);
        EXPECT_EQ(q->limit, c.limit);
        EXPECT_EQ(q->cursor, c.cursor);
    }
}

TEST(Query, RefusesBadFiltersAndFields) {
    struct Case {
        const char* text;
        const char* message_start;
    };
    const Case cases[] = {
        {R"({"workload_class":"depth_estimation"})", "invalid workload_class filter"},
        {R"({"workload_class":"image_text_similarity"})", "invalid workload_class filter"},
        {R"({"workload_class":"Embedding"})", "invalid workload_class filter"},
        {R"({"workload_class":3})", "invalid type: integer `3`, expected a string"},
        {R"({"available":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"sort":"name"})",
         "unknown field `sort`, expected one of `workload_class`, `kind`, `available`, `limit`, "
         "`cursor`"},
        {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
        {R"({"limit":-1})", "invalid value: integer `-1`"},
        {R"({"kind":{}})", "invalid value"},
        {R"({"kind":{"a":null,"b":null}})", "invalid value"},
        {R"("x")", "invalid type: string \"x\", expected struct VuviModelQuery"},
        {R"([null,null,null,null,null,null])", "invalid length 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto q = d::read_model_query(parse(c.text));
        ASSERT_FALSE(q.has_value());
        EXPECT_TRUE(q.error().message.starts_with(c.message_start)) << q.error().message;
    }
}

d::VuviModelProvider provider(bool available, std::optional<ModelWorkloadClass> wc) {
    d::VuviModelProvider p;
    p.provider_id = "p";
    p.available = available;
    p.workload_class = wc;
    return p;
}

TEST(Model, ChatAvailabilityNeedsAChatKindAndAnAvailableGenerator) {
    struct Case {
        const char* name;
        d::VuviModelKind kind;
        std::vector<std::string> ops;
        std::vector<d::VuviModelProvider> providers;
        bool expected;
    };
    const auto gen = ModelWorkloadClass::CausalGeneration;
    const Case cases[] = {
        {"llm, generator", d::VuviModelKind::Llm, {}, {provider(true, gen)}, true},
        {"llm, no class", d::VuviModelKind::Llm, {}, {provider(true, std::nullopt)}, false},
        {"llm, unavailable", d::VuviModelKind::Llm, {}, {provider(false, gen)}, false},
        {"llm, embedder",
         d::VuviModelKind::Llm,
         {},
         {provider(true, ModelWorkloadClass::Embedding)},
         false},
        {"virtual chat", d::VuviModelKind::Virtual, {"chat"}, {provider(true, gen)}, true},
        {"virtual no chat", d::VuviModelKind::Virtual, {"Chat"}, {provider(true, gen)}, false},
        {"model kind", d::VuviModelKind::Model, {"chat"}, {provider(true, gen)}, false},
        {"second provider",
         d::VuviModelKind::Llm,
         {},
         {provider(false, gen), provider(true, gen)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d::VuviModel m;
        m.kind = c.kind;
        m.operations = c.ops;
        m.providers = c.providers;
        EXPECT_EQ(m.is_available_llm(), c.expected);
    }
}

TEST(Writers, OmitAbsentFieldsAndKeepRecordOrder) {
    d::VuviModelProvider bare;
    bare.provider_id = "local";
    bare.local = true;
    bare.available = true;
    bare.operations = {"chat"};
    EXPECT_EQ(d::to_json_string(bare),
              R"({"provider_id":"local","local":true,"available":true,"operations":["chat"]})");

    d::VuviModelProvider full = bare;
    full.endpoint_id = "ab";
    full.workload_class = ModelWorkloadClass::CausalGeneration;
    full.capabilities = corvel_model_artifact::capabilities::ModelCapabilities{};
    full.capabilities->vision = corvel_model_artifact::capabilities::CapabilityLevel::Likely;
    full.runtime = tarnet_types::vuvi::ModelRuntimeDescriptor{"m", std::nullopt, 4096, true};
    full.thinking = parse(R"({"z":1,"a":2})");
    EXPECT_EQ(d::to_json_string(full),
              R"({"provider_id":"local","local":true,"endpoint_id":"ab",)"
              R"("workload_class":"causal_generation","available":true,"operations":["chat"],)"
              R"("capabilities":{"multimodal":false,"vision":"likely","audio":"none",)"
              R"("reasoning":"none","tool_use":"none","moe":false,"system_one":"none"},)"
              R"("runtime":{"model_name":"m","context_length":4096,"ready":true},)"
              R"("thinking":{"a":2,"z":1}})");

    d::VuviModelPage page;
    EXPECT_EQ(d::to_json_string(page), R"({"data":[],"next_cursor":null})");
    d::VuviModel m;
    m.id = "id";
    m.display_name = "Name";
    m.kind = d::VuviModelKind::Virtual;
    m.availability = d::VuviModelAvailability::Unavailable;
    m.metadata = tarnet_types::vuvi::ServedModelMetadata{};
    page.data.push_back(m);
    page.next_cursor = "next";
    EXPECT_EQ(d::to_json_string(page),
              R"({"data":[{"id":"id","display_name":"Name","kind":"virtual",)"
              R"("availability":"unavailable","operations":[],"metadata":{},"providers":[]}],)"
              R"("next_cursor":"next"})");
}

TEST(Writers, MetadataKeysInOrder) {
    tarnet_types::vuvi::ServedModelMetadata m;
    m.active_expert_count = 2;
    m.thinking_efforts = std::vector<std::string>{"low", "high"};
    m.parameter_count_b = 7.5;
    m.workload_class = ModelWorkloadClass::Rerank;
    EXPECT_EQ(json::to_string(d::to_json(m)),
              R"({"thinking_efforts":["low","high"],"workload_class":"rerank",)"
              R"("parameter_count_b":7.5,"active_expert_count":2})");
}

}  // namespace
