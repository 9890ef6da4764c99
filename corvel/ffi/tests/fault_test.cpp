// The binding against a runtime that misbehaves on purpose.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <corvel_ffi/dynamic.hpp>

#include <string>
#include <vector>

namespace {

namespace dyn = corvel_ffi::dynamic;

class FaultyRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        auto loaded = dyn::load_runtime_bundle(std::string(CORVEL_TEST_RUNTIMES) + "/faulty");
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        frees = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "corvel_faulty_error_frees"));
        ASSERT_NE(frees, nullptr);
    }
    int (*frees)() = nullptr;
};

TEST_F(FaultyRuntime, ConvertsStatusesAndReleasesEachErrorObjectOnce) {
    corvel_runtime_config cfg{};
    struct Case {
        const char* path;
        std::string display;
    } cases[] = {
        {"bad", "ModelError: bad \xEF\xBF\xBD byte"},  // invalid UTF-8 kept as a replacement
        {"quiet", "ModelError: native runtime returned no error detail"},
    };
    for (const auto& c : cases) {
        corvel_model* model = nullptr;
        corvel_error* error = nullptr;
        const int before = frees();
        const corvel_status st11 = dyn::corvel_model_open(c.path, &cfg, &model, &error);
        auto r = corvel_ffi::check(st11, error);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().display(), c.display);
        EXPECT_EQ(frees() - before, error != nullptr ? 1 : 0) << c.path;
    }
    // Success with an error object still releases it.
    int32_t ids[8];
    size_t n = 0;
    corvel_error* error = nullptr;
    (void)dyn::corvel_tokenize(nullptr, "x", 0, ids, 8, &n, &error);  // first call: too small
    corvel_ffi::release_error(error);
    error = nullptr;
    const int before = frees();
    const corvel_status st12 = dyn::corvel_tokenize(nullptr, "x", 0, ids, 8, &n, &error);
    EXPECT_TRUE(corvel_ffi::check(st12, error).has_value());
    EXPECT_EQ(frees() - before, 1);
}

TEST_F(FaultyRuntime, SizeQueryRepeatsTheCallWithTheReportedLength) {
    std::vector<int32_t> ids(1);
    size_t n = 0;
    corvel_error* error = nullptr;
    corvel_status st =
        dyn::corvel_tokenize(nullptr, "hello", 0, ids.data(), ids.size(), &n, &error);
    ASSERT_EQ(st, CORVEL_BUFFER_TOO_SMALL);
    corvel_ffi::release_error(error);
    error = nullptr;
    ids.assign(std::max<size_t>(n, 1), 0);
    st = dyn::corvel_tokenize(nullptr, "hello", 0, ids.data(), ids.size(), &n, &error);
    ASSERT_TRUE(corvel_ffi::check(st, error).has_value());
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(FaultyRuntime, ReportsWhatTheRuntimeReturnsWithoutPapering) {
    corvel_session* session = reinterpret_cast<corvel_session*>(this);
    corvel_error* error = nullptr;
    ASSERT_EQ(dyn::corvel_session_create(nullptr, &session, &error), CORVEL_OK);
    EXPECT_EQ(session, nullptr);  // success with a null handle: the caller must report it
    corvel_workload_info_v1 info{};
    info.version = 1;
    info.size = sizeof info;
    ASSERT_EQ(dyn::corvel_model_workload_info_v1(nullptr, &info, &error), CORVEL_OK);
    EXPECT_NE(info.version, 1u);  // a wrong record version reaches the caller unchanged
}

TEST_F(FaultyRuntime, MissingOptionalEntriesAnswerUnsupportedOrUnknown) {
    char prompt[4] = "abc";
    size_t plen = 99, mlen = 99;
    corvel_error* error = nullptr;
    EXPECT_EQ(dyn::corvel_apply_chat_template_json(nullptr, "[]", nullptr, nullptr, false, false,
                                                   true, true, nullptr, nullptr, nullptr, false,
                                                   nullptr, nullptr, false, prompt, 4, &plen,
                                                   prompt, 4, &mlen, &error),
              CORVEL_UNSUPPORTED);
    EXPECT_EQ(plen, 99u);
    EXPECT_EQ(mlen, 99u);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(dyn::corvel_parse_chat_response_json("x", "{}", false, prompt, 4, &plen, &error),
              CORVEL_UNSUPPORTED);
    EXPECT_FALSE(dyn::llama_model_is_recurrent(nullptr).has_value());
    EXPECT_FALSE(dyn::llama_model_meta_val_str(nullptr, "general.name").has_value());
    EXPECT_FALSE(dyn::llama_perf_context_optional().has_value());
    EXPECT_EQ(dyn::llama_get_embeddings_ith(nullptr, -1), nullptr);
    dyn::mtmd_helper_log_set(nullptr, nullptr);  // absent: a no-op
}

TEST_F(FaultyRuntime, AdvertisedFamiliesWithoutTheirSymbolsAreDisabled) {
    auto [present, bits] = dyn::try_abi_features();
    ASSERT_TRUE(present);
    EXPECT_EQ(bits, CORVEL_FEATURE_RUNTIME_EVENTS | CORVEL_FEATURE_RUNTIME_EVENT_REPORTER
                        | CORVEL_FEATURE_NON_CHAT_WORKLOADS);
    // Bit 24 lacks the from-parts open with events, bit 37 lacks rerank.
    EXPECT_EQ(dyn::enabled_features(), CORVEL_FEATURE_RUNTIME_EVENT_REPORTER);
}

TEST_F(FaultyRuntime, LogCallbackReceivesTheRuntimesErrorLines) {
    static std::vector<std::string> lines;
    lines.clear();
    dyn::llama_log_set(
        [](int32_t level, const char* text, void*) {
            if (level == 4) lines.emplace_back(text);
        },
        nullptr);
    corvel_runtime_config cfg{};
    corvel_model* model = nullptr;
    corvel_error* error = nullptr;
    const corvel_status st13 = dyn::corvel_model_open("bad", &cfg, &model, &error);
    (void)corvel_ffi::check(st13, error);
    dyn::llama_log_set(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "llama_model_load: error loading model\n");
}

}  // namespace
