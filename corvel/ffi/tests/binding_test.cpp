// The process-wide binding on the stand-in runtime: loading, symbol lookup, feature bits and
// the status conversions every caller relies on.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace corvel_ffi_test;

TEST(Binding, IsLoadedOnlyAfterABundleIsInstalledAndKeepsTheFirstOne) {
    EXPECT_FALSE(dyn::native_runtime_loaded());
    EXPECT_FALSE(dyn::symbol_present("corvel_model_open"));
    EXPECT_EQ(dyn::try_abi_features(), std::make_pair(false, uint64_t{0}));
    load_standin();
    EXPECT_TRUE(dyn::native_runtime_loaded());
    // Loading the same directory again is a no-op; another runtime is refused.
    EXPECT_TRUE(dyn::load_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE).has_value());
    auto other = dyn::load_runtime_bundle(std::string(CORVEL_TEST_RUNTIMES) + "/faulty");
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().find("already loaded"), std::string::npos);
    EXPECT_EQ(dyn::loaded_runtime_location(),
              std::filesystem::weakly_canonical(CORVEL_TEST_STANDIN_BUNDLE));
}

TEST(Binding, LooksUpSymbolsAndOptionalEntries) {
    load_standin();
    EXPECT_TRUE(dyn::symbol_present("corvel_session_embed"));
    EXPECT_FALSE(dyn::symbol_present("corvel_asr_model_open"));
    EXPECT_FALSE(dyn::symbol_present("corvel_decode_step_sampled_mtp"));
    EXPECT_FALSE(dyn::symbol_present(nullptr));
    EXPECT_FALSE(dyn::corvel_decode_step_sampled_mtp_fn().has_value());
    EXPECT_TRUE(dyn::llama_perf_context_optional().has_value());
    // Internal helpers of the runtime stay hidden.
    EXPECT_FALSE(dyn::symbol_present(
        "_ZN14corvel_standin8log_lineEiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
    // An optional entry the runtime lacks answers Unsupported without touching the slots.
    int32_t token = 77;
    corvel_native_mtp_draft draft{};
    corvel_error* e = nullptr;
    EXPECT_EQ(dyn::corvel_decode_step_sampled_mtp(nullptr, 1, nullptr, &token, 8, &draft, &e),
              CORVEL_UNSUPPORTED);
    EXPECT_EQ(token, 77);
    EXPECT_EQ(e, nullptr);
}

TEST(Binding, EnablesOnlyFamiliesWhoseEntryPointsArePresent) {
    load_standin();
    auto [present, bits] = dyn::try_abi_features();
    ASSERT_TRUE(present);
    EXPECT_EQ(dyn::enabled_features(), bits);  // the stand-in advertises only complete families
    for (const auto& family : dyn::feature_families()) {
        const bool on = (bits >> family.bit) & 1;
        bool all = true;
        for (auto s : family.symbols)
            all &= dyn::symbol_present(std::string(s).c_str());
        EXPECT_EQ(on, all) << family.name;
    }
    EXPECT_EQ(bits & CORVEL_FEATURE_SPEECH_RECOGNITION, 0u);
    EXPECT_EQ(bits & CORVEL_FEATURE_OSTREL_DECISIONS, 0u);
}

TEST(Binding, StatusNamesAndErrorDisplay) {
    const std::pair<corvel_status, const char*> names[] = {
        {0, "Ok"},          {1, "Error"},          {2, "InvalidArgument"},
        {3, "Unsupported"}, {4, "BufferTooSmall"}, {5, "IoError"},
        {6, "ModelError"},  {7, "RuntimeError"},   {8, "Unknown"},
        {-1, "Unknown"}};
    for (auto [status, name] : names)
        EXPECT_EQ(corvel_ffi::status_name(status), name);
    EXPECT_EQ((corvel_ffi::NativeError{6, "boom"}.display()), "ModelError: boom");
    EXPECT_EQ((corvel_ffi::NativeError{2, ""}.display()),
              "InvalidArgument: native runtime returned no error detail");
}

TEST(Binding, CacheCodesMapToTensorTypes) {
    for (uint32_t code = 0; code < 50; ++code) {
        const bool hole = code == 4 || code == 5 || code == 31 || code == 32 || code == 33
                          || code == 36 || code == 37 || code == 38 || code > 43;
        EXPECT_EQ(dyn::ggml_type_from_cache_code(code), hole ? -1 : static_cast<int32_t>(code))
            << code;
    }
}

TEST(Binding, ListsTheBackendDevice) {
    load_standin();
    size_t count = 0;
    corvel_error* e = nullptr;
    const corvel_status st1 = dyn::corvel_backend_device_count(&count, &e);
    expect_ok(st1, e);
    ASSERT_EQ(count, 1u);
    corvel_backend_device dev{};
    const corvel_status st2 = dyn::corvel_backend_device_at(0, &dev, &e);
    expect_ok(st2, e);
    EXPECT_STREQ(dev.name, "CPU");
    EXPECT_GT(dev.memory_total, 0u);
    EXPECT_LE(dev.memory_free, dev.memory_total);
    const corvel_status st3 = dyn::corvel_backend_device_at(1, &dev, &e);
    auto r = corvel_ffi::check(st3, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, CORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(r.error().message, "device index 1 is out of range");
}

TEST(Binding, NgramCacheDraftsFromHistory) {
    load_standin();
    corvel_ngram_cache* cache = nullptr;
    corvel_error* e = nullptr;
    // Lengths outside 1 <= min <= max <= 4 are refused.
    for (auto [lo, hi] : {std::pair{0, 3}, {4, 3}, {2, 5}}) {
        e = nullptr;
        const corvel_status st4 =
            dyn::corvel_ngram_cache_create(uint16_t(lo), uint16_t(hi), &cache, &e);
        auto r = corvel_ffi::check(st4, e);
        EXPECT_FALSE(r.has_value()) << lo << "," << hi;
    }
    e = nullptr;
    const corvel_status st5 = dyn::corvel_ngram_cache_create(1, 3, &cache, &e);
    expect_ok(st5, e);
    const std::vector<int32_t> history{5, 6, 7, 8, 5, 6, 7, 9, 5, 6};
    const corvel_status st6 =
        dyn::corvel_ngram_cache_reset(cache, history.data(), history.size(), &e);
    expect_ok(st6, e);
    int32_t out[4] = {};
    size_t written = 0;
    // After "5 6" the history continued with 7 twice; after "6 7" with 8 and 9 once each.
    const corvel_status st7 = dyn::corvel_ngram_cache_draft(cache, history.data(), history.size(),
                                                            2, out, 4, &written, &e);
    expect_ok(st7, e);
    ASSERT_EQ(written, 2u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    const int32_t more[] = {7, 9, 9};
    const corvel_status st8 = dyn::corvel_ngram_cache_append(cache, more, 3, &e);
    expect_ok(st8, e);
    const int32_t ctx[] = {1, 7};
    const corvel_status st9 = dyn::corvel_ngram_cache_draft(cache, ctx, 2, 1, out, 4, &written, &e);
    expect_ok(st9, e);
    ASSERT_EQ(written, 1u);
    EXPECT_EQ(out[0], 9);  // 7 -> 9 now seen twice, 7 -> 8 once
    const int32_t unseen[] = {42};
    const corvel_status st10 =
        dyn::corvel_ngram_cache_draft(cache, unseen, 1, 4, out, 4, &written, &e);
    expect_ok(st10, e);
    EXPECT_EQ(written, 0u);
    dyn::corvel_ngram_cache_free(cache);
}

}  // namespace

namespace {

using namespace corvel_ffi_test;

TEST(Binding, FamiliesTheRuntimeLacksAreAbsentNotFatal) {
    load_standin();
    // The draft-context table needs every one of its entries; the stand-in exports none.
    EXPECT_FALSE(dyn::llama_draft_api().has_value());
    EXPECT_EQ(&dyn::llama_draft_api(), &dyn::llama_draft_api());
    EXPECT_NE(dyn::optional_symbol("corvel_model_open"), nullptr);
    EXPECT_EQ(dyn::optional_symbol("corvel_asr_model_open"), nullptr);
    EXPECT_EQ(dyn::optional_symbol("mtmd_init_from_file"), nullptr);
    corvel_stage_planner* planner = nullptr;
    corvel_error* e = nullptr;
    EXPECT_EQ(dyn::corvel_stage_planner_create_v1(nullptr, &planner, &e), CORVEL_UNSUPPORTED);
    EXPECT_EQ(planner, nullptr);
    dyn::corvel_stage_planner_free(nullptr);  // absent: a no-op
    corvel_asr_model* asr = nullptr;
    EXPECT_EQ(dyn::corvel_asr_model_open("x", nullptr, &asr, &e), CORVEL_UNSUPPORTED);
    EXPECT_EQ(dyn::corvel_asr_result_segment_count(nullptr), 0u);
    EXPECT_EQ(dyn::corvel_asr_result_language(nullptr), nullptr);
    corvel_ostrel_model* ostrel = nullptr;
    EXPECT_EQ(dyn::corvel_ostrel_model_open("x", 1, nullptr, &ostrel, &e), CORVEL_UNSUPPORTED);
    uint64_t canvas = 7;
    EXPECT_EQ(dyn::corvel_system_one_canvas_length(nullptr, &canvas, &e), CORVEL_UNSUPPORTED);
    EXPECT_EQ(canvas, 7u);
    EXPECT_EQ(e, nullptr);
}

TEST(BindingDeathTest, RequiredWrappersStopTheProcessWithoutARuntime) {
    EXPECT_DEATH(
        {
            size_t count = 0;
            corvel_error* e = nullptr;
            (void)dyn::corvel_backend_device_count(&count, &e);
        },
        "Tarnet native runtime library has not been loaded");
}

}  // namespace

namespace {

TEST(Binding, LoadsTheFirstVerifiedBundleFromTheConfiguredRoot) {
    const auto root = std::filesystem::path(CORVEL_TEST_STANDIN_BUNDLE).parent_path();
    ::setenv("CORVEL_NATIVE_RUNTIME_DIR", root.c_str(), 1);
    auto loaded = corvel_ffi::dynamic::load_default_runtime();
    ::unsetenv("CORVEL_NATIVE_RUNTIME_DIR");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->filename(), "corvel-standin");
    EXPECT_TRUE(corvel_ffi::dynamic::native_runtime_loaded());
}

}  // namespace
