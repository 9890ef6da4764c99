#include "runtime_test_support.hpp"

#include <corvel_runtime/kv_pages.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/session.hpp>

#include <support/json.hpp>

namespace {

using namespace corvel_runtime;
using kv_pages::RuntimeKvPageDesc;

RuntimeKvPageDesc composite() {
    RuntimeKvPageDesc d;
    d.version = 2;
    d.codec = 2;
    d.component_count = 2;
    d.token_start = 100;
    d.token_count = 50;
    d.payload_bytes = 8400;
    auto& a = d.components[0];
    a.version = 1;
    a.role = 1;
    a.token_start = 100;
    a.token_count = 50;
    a.payload_offset = 0;
    a.payload_bytes = 6000;
    auto& b = d.components[1];
    b.version = 1;
    b.role = 2;
    b.token_start = 130;
    b.token_count = 20;
    b.payload_offset = 6000;
    b.payload_bytes = 2400;
    return d;
}

RuntimeKvPageDesc plain(uint64_t bytes) {
    RuntimeKvPageDesc d;
    d.version = 1;
    d.payload_bytes = bytes;
    d.components[0].role = 77;  // ignored for a plain page
    return d;
}

TEST(KvPageDesc, ValidatePayload) {
    const struct {
        const char* name;
        RuntimeKvPageDesc desc;
        void (*edit)(RuntimeKvPageDesc&);
        uint64_t length;
        const char* error;
    } cases[] = {
        {"plain", plain(4096), [](RuntimeKvPageDesc&) {}, 4096, nullptr},
        {"plain short", plain(4096), [](RuntimeKvPageDesc&) {}, 4095,
         "KV page payload length does not match descriptor"},
        {"indexer flag missing", plain(4096), [](RuntimeKvPageDesc& d) { d.k_idx_row_bytes = 64; },
         4096, "KV page k_idx flag does not match its indexer row size"},
        {"indexer flag agrees", plain(4096),
         [](RuntimeKvPageDesc& d) {
             d.k_idx_row_bytes = 64;
             d.flags = 2 | 1;
         },
         4096, nullptr},
        {"codec 1 with components", plain(16),
         [](RuntimeKvPageDesc& d) {
             d.codec = 1;
             d.component_count = 2;
         },
         16, "unsupported KV page codec 1"},
        {"codec 3", plain(16), [](RuntimeKvPageDesc& d) { d.codec = 3; }, 16,
         "unsupported KV page codec 3"},
        {"composite", composite(), [](RuntimeKvPageDesc&) {}, 8400, nullptr},
        {"composite version 1", composite(), [](RuntimeKvPageDesc& d) { d.version = 1; }, 8400,
         "unsupported KV page codec 2"},
        {"second component too long", composite(),
         [](RuntimeKvPageDesc& d) { d.components[1].token_count = 21; }, 8400,
         "invalid composite ISWA KV page components"},
        {"second component offset", composite(),
         [](RuntimeKvPageDesc& d) { d.components[1].payload_offset = 6001; }, 8400,
         "invalid composite ISWA KV page components"},
        {"payload larger than components", composite(),
         [](RuntimeKvPageDesc& d) { d.payload_bytes = 8401; }, 8401,
         "invalid composite ISWA KV page components"},
        {"second starts before first", composite(),
         [](RuntimeKvPageDesc& d) {
             d.components[1].token_start = 99;
             d.components[1].token_count = 51;
         },
         8400, "invalid composite ISWA KV page components"},
        {"both ends overflow", composite(),
         [](RuntimeKvPageDesc& d) {
             d.token_start = d.components[0].token_start = 10;
             d.token_count = d.components[0].token_count = UINT64_MAX;
             d.components[1].token_start = 20;
             d.components[1].token_count = UINT64_MAX;
         },
         8400, nullptr},
        {"component indexer flag", composite(),
         [](RuntimeKvPageDesc& d) { d.components[1].k_idx_row_bytes = 8; }, 8400,
         "invalid composite ISWA KV page components"},
    };
    for (auto c : cases) {
        c.edit(c.desc);
        auto r = c.desc.validate_payload(c.length);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
        }
    }
}

TEST(KvPageDesc, RawAndJsonRoundTrips) {
    auto d = composite();
    d.layer_start = -3;
    d.flags = 1;
    d.k_type = 8;
    EXPECT_EQ(RuntimeKvPageDesc::from(d.as_raw()), d);
    const auto text = d.to_json();
    EXPECT_EQ(
        text.rfind("{\"version\":2,\"layer_start\":-3,\"layer_end\":0,\"token_start\":100,", 0),
        0u);
    auto back = RuntimeKvPageDesc::from_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, d);
    const auto plain_json = plain(5).to_json();
    auto v = support::json::parse(plain_json);
    EXPECT_EQ(v->as_object().find("components")->as_array().size(), 2u);
}

TEST(KvPageDesc, JsonReadingErrors) {
    auto v = *support::json::parse(composite().to_json());
    auto& o = v.as_object();
    const auto write = [](const support::json::Value& value) {
        std::string s;
        support::json::write(s, value);
        return s;
    };
    auto extra = v;
    extra.as_object().insert_or_assign("note", support::json::Value("kept out"));
    EXPECT_TRUE(RuntimeKvPageDesc::from_json(write(extra)).has_value());

    auto no_codec = support::json::Value(support::json::Object{});
    for (const auto& [k, val] : o)
        if (k != "codec") no_codec.as_object().insert_or_assign(k, val);
    auto r = RuntimeKvPageDesc::from_json(write(no_codec));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind("missing field `codec`", 0), 0u) << r.error().display();

    auto one = v;
    one.as_object().find("components")->as_array().pop_back();
    r = RuntimeKvPageDesc::from_json(write(one));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("an array of length 2"), std::string::npos)
        << r.error().display();

    auto big = v;
    big.as_object().insert_or_assign("version", support::json::Value(uint64_t{1} << 33));
    EXPECT_FALSE(RuntimeKvPageDesc::from_json(write(big)).has_value());

    std::string dup = composite().to_json();
    dup.insert(1, "\"flags\":3,");
    r = RuntimeKvPageDesc::from_json(dup);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind("duplicate field `flags`", 0), 0u) << r.error().display();

    r = RuntimeKvPageDesc::from_json("[1,2,3]");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind(
                  "invalid length 3, expected struct RuntimeKvPageDesc with 17 elements", 0),
              0u)
        << r.error().display();
}

class SessionStateTest : public ::testing::Test {
  protected:
    void SetUp() override { corvel_runtime_test::load_standin(); }
};

TEST_F(SessionStateTest, KvPageAndFullStateRoundTrips) {
    const auto info = *support::json::parse(
        support::testing::read_file(corvel_runtime_test::fixture("fixtures.json")));
    config::RuntimeConfig c;
    c.layer_end = 4;
    c.ctx_size = 256;
    c.lane_count = 1;
    c.cache_type_k = c.cache_type_v = 8;
    const std::string path(info.as_object().find("formats")->as_object().find("f32")->as_string());
    auto m = native::StageModel::open_path_with_optional_event_queue(path, c).value();
    const auto prompt =
        m.tokenize("<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n", false).value();
    const auto n = prompt.size();
    auto src = m.create_session().value();
    ASSERT_TRUE(src.prefill_chunk(prompt).has_value());
    const auto expected = src.sample_current(nullptr).value();

    auto page = src.export_kv_page(0, 4, 0, n - 1);
    ASSERT_TRUE(page.has_value()) << page.error().alternate();
    EXPECT_EQ(src.kv_page_size(0, 4, 0, n - 1).value(), page->bytes.size());
    EXPECT_EQ(src.kv_page_layout(0, 4, 0, n - 1).value(), page->desc);
    EXPECT_EQ(page->desc.k_type, 8u);
    EXPECT_TRUE(page->desc.validate_payload(page->bytes.size()).has_value());
    // The stored JSON form brings back the same descriptor.
    const auto desc = RuntimeKvPageDesc::from_json(page->desc.to_json()).value();

    auto dst = m.create_session().value();
    auto short_bytes = std::span<const uint8_t>(page->bytes).first(page->bytes.size() - 1);
    EXPECT_EQ(dst.import_kv_page(desc, short_bytes).error().display(),
              "KV page payload length does not match descriptor");
    ASSERT_TRUE(dst.import_kv_page(desc, page->bytes).has_value());
    EXPECT_EQ(dst.token_count(), n - 1);
    ASSERT_TRUE(dst.restore_token_history(std::span(prompt).first(n - 1)).has_value());
    ASSERT_TRUE(dst.prefill_chunk(std::span(prompt).last(1)).has_value());
    EXPECT_EQ(dst.sample_current(nullptr).value(), expected);

    auto state = src.export_full_state(0, 4);
    ASSERT_TRUE(state.has_value()) << state.error().alternate();
    EXPECT_EQ(src.full_state_size(0, 4).value(), state->size());
    auto restored = m.create_session().value();
    ASSERT_TRUE(restored.import_full_state_for_token_count(0, 4, *state, n).has_value());
    EXPECT_EQ(restored.token_count(), n);
    EXPECT_EQ(restored.sample_current(nullptr).value(), expected);
    auto mismatch = m.create_session().value();
    auto r = mismatch.import_full_state_for_token_count(0, 4, *state, n + 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "full-state import restored native position " + std::to_string(n)
                                       + ", expected " + std::to_string(n + 4));
    EXPECT_EQ(mismatch.token_count(), n);
}

TEST_F(SessionStateTest, CompositePagesNeedAFreshSession) {
    const auto info = *support::json::parse(
        support::testing::read_file(corvel_runtime_test::fixture("fixtures.json")));
    config::RuntimeConfig c;
    c.layer_end = 4;
    c.ctx_size = 256;
    c.lane_count = 1;
    const std::string path(info.as_object().find("formats")->as_object().find("f32")->as_string());
    auto m = native::StageModel::open_path_with_optional_event_queue(path, c).value();
    auto s = m.create_session().value();
    const int32_t tok = 5;
    ASSERT_TRUE(s.prefill_chunk({&tok, 1}).has_value());
    const std::vector<uint8_t> payload(8400);
    EXPECT_EQ(s.import_kv_page(composite(), payload).error().display(),
              "composite ISWA KV page import requires a fresh session");
    EXPECT_EQ(s.token_count(), 1u);
}

}  // namespace
