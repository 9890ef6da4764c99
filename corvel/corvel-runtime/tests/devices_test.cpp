#include "runtime_test_support.hpp"

#include <corvel_runtime/devices.hpp>

#include <set>

namespace {

using namespace corvel_runtime;

TEST(CapabilityReport, FamiliesNeedAllTheirEntryPoints) {
    const std::set<std::string> all_but_clear = {"corvel_model_open_with_events",
                                                 "corvel_model_open_from_parts_with_events",
                                                 "corvel_set_runtime_event_reporter",
                                                 "corvel_model_workload_info_v1",
                                                 "corvel_session_embed",
                                                 "corvel_session_rerank",
                                                 "corvel_session_encode_prompt"};
    const auto present = [&](std::string_view s) { return all_but_clear.contains(std::string(s)); };
    const struct {
        uint64_t bits;
        uint64_t enabled;
        std::vector<std::string> notes;
    } cases[] = {
        {(1ull << 24) | (1ull << 31) | (1ull << 37),
         (1ull << 24) | (1ull << 37),
         {"corvel capability probe: family 'runtime_event_reporter' advertised feature bit "
          "0x80000000 but a required symbol is missing; disabling this family only"}},
        {(1ull << 43) | 1ull,
         0,
         {"corvel capability probe: reserved/unknown feature bits set: 0x80000000000"}},
        {0, 0, {}},
        {(1ull << 5) | (1ull << 24), 1ull << 24, {}},  // bits without a family are accepted
        {1ull << 41,
         0,
         {"corvel capability probe: family 'speech_recognition' advertised feature bit "
          "0x20000000000 but a required symbol is missing; disabling this family only"}},
    };
    for (const auto& c : cases) {
        const auto r = capability_probe::build_capability_report(c.bits, present);
        EXPECT_EQ(r.enabled_features, c.enabled) << std::hex << c.bits;
        EXPECT_EQ(r.notes, c.notes) << std::hex << c.bits;
    }
}

class RuntimeServicesTest : public ::testing::Test {
  protected:
    void SetUp() override { corvel_runtime_test::load_standin(); }
};

TEST_F(RuntimeServicesTest, StandInAdvertisesFamiliesItImplements) {
    const auto report = capability_probe::probe_capabilities();
    EXPECT_TRUE(report.notes.empty());
    EXPECT_NE(report.enabled_features & (1ull << 24), 0u);
    EXPECT_NE(report.enabled_features & (1ull << 37), 0u);
}

TEST_F(RuntimeServicesTest, DevicesHaveNames) {
    auto devices = devices::backend_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().display();
    ASSERT_FALSE(devices->empty());
    for (const auto& d : *devices) {
        EXPECT_FALSE(d.name.empty());
        EXPECT_NE(d.description, std::optional<std::string>(""));
    }
    EXPECT_FALSE(devices::c_string_optional(nullptr).has_value());
    EXPECT_FALSE(devices::c_string_optional("").has_value());
    EXPECT_EQ(devices::c_string_optional("GPU \xff").value(), "GPU \xEF\xBF\xBD");
}

TEST_F(RuntimeServicesTest, NgramCacheLimitsAndDrafts) {
    const struct {
        size_t min, max;
        const char* error;
    } cases[] = {
        {0, 3, "cache N-gram proposer requires 0 < ngram_min <= ngram_max"},
        {4, 3, "cache N-gram proposer requires 0 < ngram_min <= ngram_max"},
        {2, 5, "cache N-gram proposer ngram_max 5 exceeds llama.cpp limit 4"},
        {1, 4, nullptr},
    };
    for (const auto& c : cases) {
        auto r = ngram::Cache::create(c.min, c.max);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        }
    }
    auto cache = ngram::Cache::create(1, 3).value();
    const std::vector<int32_t> history{5, 6, 7, 8, 5, 6, 7, 8, 5, 6};
    ASSERT_TRUE(cache.reset(history).has_value());
    ASSERT_TRUE(cache.append({}).has_value());
    EXPECT_TRUE(cache.draft_after(history, 0).value().empty());
    EXPECT_EQ(cache.draft_after(history, 65536).error().display(),
              "cache N-gram draft limit exceeds limit");
    auto draft = cache.draft_after(history, 3);
    ASSERT_TRUE(draft.has_value()) << draft.error().display();
    ASSERT_FALSE(draft->empty());
    EXPECT_LE(draft->size(), 3u);
    EXPECT_EQ(draft->front(), 7);  // "5 6" was always followed by 7
}

}  // namespace
