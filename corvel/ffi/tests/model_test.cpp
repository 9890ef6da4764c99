// Model files, the model-info family, tokenizer, chat templates and load log lines of the
// stand-in runtime, all reached through the binding.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "support/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace {

using namespace corvel_ffi_test;

struct TensorRow {
    std::string name;
    int32_t layer;
    uint32_t type;
    uint64_t bytes, elements;
};

std::vector<TensorRow> list_tensors(const std::string& path) {
    corvel_model_info* info = nullptr;
    corvel_error* e = nullptr;
    const corvel_status st = dyn::corvel_model_info_open(path.c_str(), &info, &e);
    EXPECT_TRUE(corvel_ffi::check(st, e).has_value());
    if (info == nullptr) return {};
    uint64_t count = 0;
    e = nullptr;
    const corvel_status st201 = dyn::corvel_model_info_tensor_count(info, &count, &e);
    expect_ok(st201, e);
    std::vector<TensorRow> out;
    for (uint64_t k = 0; k < count; ++k) {
        corvel_tensor_info t{};
        t.layer_index = -1;
        const corvel_status st202 = dyn::corvel_model_info_tensor_at(info, k, &t, &e);
        expect_ok(st202, e);
        out.push_back(
            {t.name ? t.name : "", t.layer_index, t.ggml_type, t.byte_size, t.element_count});
    }
    dyn::corvel_model_info_free(info);
    return out;
}

TEST(ModelInfo, ListsTensorsWithLayerTypeAndSizeForEveryWeightFormat) {
    load_standin();
    const int n_layer = fixtures()["n_layer"];
    const std::pair<const char*, uint32_t> formats[] = {{"f32", CORVEL_TYPE_F32},
                                                        {"f16", CORVEL_TYPE_F16},
                                                        {"bf16", CORVEL_TYPE_BF16},
                                                        {"q8_0", CORVEL_TYPE_Q8_0},
                                                        {"q4_0", CORVEL_TYPE_Q4_0}};
    for (auto [name, type] : formats) {
        const auto rows = list_tensors(fixtures()["formats"][name]);
        ASSERT_EQ(rows.size(), 9u * n_layer + 3) << name;
        std::map<int32_t, int> per_layer;
        for (const auto& r : rows) {
            per_layer[r.layer]++;
            const bool norm = r.name.find("norm") != std::string::npos;
            EXPECT_EQ(r.type, norm ? static_cast<uint32_t>(CORVEL_TYPE_F32) : type)
                << name << " " << r.name;
            // Bytes per element: 4, 2, 2, 34/32 and 18/32.
            const double per = r.type == CORVEL_TYPE_F32    ? 4
                               : r.type == CORVEL_TYPE_Q8_0 ? 34.0 / 32
                               : r.type == CORVEL_TYPE_Q4_0 ? 18.0 / 32
                                                            : 2;
            EXPECT_EQ(static_cast<double>(r.bytes), per * static_cast<double>(r.elements))
                << r.name;
        }
        EXPECT_EQ(per_layer[-1], 3) << name;  // embeddings, output norm, output
        for (int l = 0; l < n_layer; ++l)
            EXPECT_EQ(per_layer[l], 9) << name << " layer " << l;
    }
}

TEST(ModelInfo, RefusesFilesThatAreNotGguf) {
    load_standin();
    const support::testing::TempDir dir("corvel-not-gguf");
    const auto path = dir / "model.gguf";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error_part;
    } cases[] = {
        {"wrong magic", std::string("GGUX\x03\0\0\0", 8) + std::string(16, '\0'),
         "invalid GGUF magic"},
        {"version 1", std::string("GGUF\x01\0\0\0", 8) + std::string(16, '\0'),
         "unsupported GGUF version 1"},
        {"truncated metadata",
         std::string("GGUF\x03\0\0\0", 8) + std::string("\0\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 16),
         "metadata table ends beyond the artifact"},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary) << c.bytes;
        corvel_model_info* info = nullptr;
        corvel_error* e = nullptr;
        const corvel_status st = dyn::corvel_model_info_open(path.c_str(), &info, &e);
        auto r = corvel_ffi::check(st, e);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().status, CORVEL_IO_ERROR);
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos)
            << c.name << ": " << r.error().message;
    }
}

TEST(Tokenizer, RoundTripsExactBytesAndRecognisesSpecialTokens) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    const std::string texts[] = {
        "Hello from the tiny model!",
        "  two  spaces\tand\ttabs\n\nnewlines",
        "numbers 1234 5678 and punctuation: ;,.!?",
        "unicode: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82",
        "<|im_start|>user\nhi<|im_end|>\n",
        "",
    };
    for (const auto& text : texts) {
        const auto ids = tokenize(m.get(), text);
        EXPECT_EQ(detokenize(m.get(), ids), text) << text;
        EXPECT_LE(ids.size(), text.size() + 1) << "merges should never add tokens: " << text;
    }
    const auto chat = tokenize(m.get(), "<|im_start|>user");
    ASSERT_FALSE(chat.empty());
    EXPECT_EQ(chat.front(), fixtures()["im_start_token"].get<int32_t>());
    // Merges learned from the corpus shorten common words below one token per byte.
    EXPECT_LT(tokenize(m.get(), " the model").size(), std::string(" the model").size());
    // A piece on its own may be part of a UTF-8 sequence: detokenize keeps the raw byte.
    const auto euro = tokenize(m.get(), "\xE2\x82\xAC");
    ASSERT_EQ(euro.size(), 3u);
    EXPECT_EQ(detokenize(m.get(), {euro[0]}), "\xE2");
}

TEST(Tokenizer, AnswersBufferTooSmallWithTheNeededCountAndRejectsUnknownIds) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    const std::string text = "Hello from the tiny model! Hello again.";
    int32_t one[1];
    size_t n = 0;
    corvel_error* e = nullptr;
    const corvel_status st = dyn::corvel_tokenize(m.get(), text.c_str(), 0, one, 1, &n, &e);
    EXPECT_EQ(st, CORVEL_BUFFER_TOO_SMALL);
    corvel_ffi::release_error(e);
    EXPECT_EQ(n, tokenize(m.get(), text).size());
    const int32_t bad[] = {0, fixtures()["vocab_size"].get<int32_t>()};
    char buf[16];
    size_t len = 0;
    e = nullptr;
    const corvel_status st2 = dyn::corvel_detokenize(m.get(), bad, 2, buf, sizeof buf, &len, &e);
    auto r = corvel_ffi::check(st2, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, CORVEL_INVALID_ARGUMENT);
    bool eog = false;
    e = nullptr;
    const corvel_status st203 =
        dyn::corvel_token_is_eog(m.get(), fixtures()["eog_token"].get<int32_t>(), &eog, &e);
    expect_ok(st203, e);
    EXPECT_TRUE(eog);
    const corvel_status st204 = dyn::corvel_token_is_eog(m.get(), 65, &eog, &e);
    expect_ok(st204, e);
    EXPECT_FALSE(eog);
    const llama_vocab* vocab = dyn::llama_model_get_vocab(dyn::corvel_model_llama_model(m.get()));
    EXPECT_EQ(dyn::llama_vocab_n_tokens(vocab), fixtures()["vocab_size"].get<int32_t>());
    EXPECT_EQ(dyn::llama_model_meta_val_str(dyn::corvel_model_llama_model(m.get()), "general.name"),
              "tiny");
    EXPECT_FALSE(
        dyn::llama_model_meta_val_str(dyn::corvel_model_llama_model(m.get()), "no.such.key")
            .has_value());
}

struct Rendered {
    corvel_status status;
    std::string prompt, metadata, message;
};

Rendered render(corvel_model* m, const std::string& messages, const char* tmpl, const char* grammar,
                std::optional<bool> thinking) {
    Rendered out;
    std::vector<char> prompt(8), meta(8);
    size_t plen = 0, mlen = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        corvel_error* e = nullptr;
        out.status = dyn::corvel_apply_chat_template_json(
            m, messages.c_str(), nullptr, nullptr, false, thinking.has_value(),
            thinking.value_or(true), true, nullptr, nullptr, tmpl, false, grammar, nullptr, false,
            prompt.data(), prompt.size(), &plen, meta.data(), meta.size(), &mlen, &e);
        if (out.status == CORVEL_BUFFER_TOO_SMALL && attempt == 0) {
            corvel_ffi::release_error(e);
            prompt.resize(std::max<size_t>(plen, 1));
            meta.resize(std::max<size_t>(mlen, 1));
            continue;
        }
        auto r = corvel_ffi::check(out.status, e);
        if (!r) out.message = r.error().message;
        break;
    }
    if (out.status == CORVEL_OK) {
        out.prompt.assign(prompt.data(), plen);
        out.metadata.assign(meta.data(), mlen);
    }
    return out;
}

TEST(ChatTemplate, RendersChatMlRecognisedByItsMarkers) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    const std::string messages =
        R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}])";
    auto r = render(m.get(), messages, nullptr, nullptr, std::nullopt);
    ASSERT_EQ(r.status, CORVEL_OK) << r.message;
    EXPECT_EQ(r.prompt,
              "<|im_start|>system\nBe "
              "brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    auto meta = nlohmann::json::parse(r.metadata);
    EXPECT_EQ(meta["additional_stops"], nlohmann::json::array({"<|im_end|>"}));
    EXPECT_TRUE(meta["grammar_triggers"].empty());
    EXPECT_FALSE(meta["template_fallback"].get<bool>());
    auto no_think = render(m.get(), messages, nullptr, nullptr, false);
    EXPECT_EQ(no_think.prompt, r.prompt + "<think>\n\n</think>\n\n");
}

TEST(ChatTemplate, UnknownTemplatesFallBackWithAWarningAndGrammarsAreUnsupported) {
    load_standin();
    static std::mutex mu;
    static std::vector<std::pair<int, std::string>> lines;
    dyn::llama_log_set(
        [](int32_t level, const char* text, void*) {
            std::lock_guard lock(mu);
            lines.emplace_back(level, text);
        },
        nullptr);
    auto m = open_model(fixtures()["formats"]["f32"]);
    const std::string messages = R"([{"role":"user","content":"Hi"}])";
    auto r =
        render(m.get(), messages, "{{ custom template without markers }}", nullptr, std::nullopt);
    ASSERT_EQ(r.status, CORVEL_OK);
    EXPECT_EQ(r.prompt, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_TRUE(nlohmann::json::parse(r.metadata)["template_fallback"].get<bool>());
    dyn::llama_log_set(nullptr, nullptr);
    bool warned = false;
    for (const auto& [level, text] : lines)
        warned |= level == 3 && text.find("falling back to chatml") != std::string::npos;
    EXPECT_TRUE(warned);
    auto g = render(m.get(), messages, nullptr, "root ::= \"a\"", std::nullopt);
    EXPECT_EQ(g.status, CORVEL_UNSUPPORTED);
    EXPECT_NE(g.message.find("not supported"), std::string::npos);
}

TEST(ChatTemplate, ParsesReasoningAndStopsOutOfAResponse) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    auto r = render(m.get(), R"([{"role":"user","content":"Hi"}])", nullptr, nullptr, std::nullopt);
    auto meta = nlohmann::json::parse(r.metadata);
    meta["reasoning_format"] = "auto";
    const std::string metadata = meta.dump();
    char out[512];
    size_t len = 0;
    corvel_error* e = nullptr;
    const corvel_status st205 = dyn::corvel_parse_chat_response_json(
        "<think>plan</think>Answer.<|im_end|>", metadata.c_str(), false, out, sizeof out, &len, &e);
    expect_ok(st205, e);
    auto parsed = nlohmann::json::parse(std::string(out, len));
    EXPECT_EQ(parsed["content"], "Answer.");
    EXPECT_EQ(parsed["reasoning_content"], "plan");
}

TEST(ModelLoad, WritesTheLoadLogLinesTheLogParserReads) {
    load_standin();
    static std::mutex mu;
    static std::vector<std::string> lines;
    dyn::llama_log_set(
        [](int32_t, const char* text, void*) {
            std::lock_guard lock(mu);
            lines.emplace_back(text);
        },
        nullptr);
    {
        auto m = open_model(fixtures()["formats"]["q8_0"]);
        auto s = new_session(m.get());
    }
    dyn::llama_log_set(nullptr, nullptr);
    auto count = [&](const std::string& prefix, const std::string& part) {
        int n = 0;
        for (const auto& l : lines)
            n += l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
        return n;
    };
    const int n_layer = fixtures()["n_layer"];
    EXPECT_EQ(count("llama_model_loader: loaded meta data with ", " key-value pairs and "), 1);
    EXPECT_GT(count("llama_model_loader: - kv ", "general.architecture str"), 0);
    EXPECT_EQ(count("llama_model_loader: - type ", "q8_0:"), 1);
    EXPECT_EQ(count("load_tensors: layer ", "assigned to device CPU"), n_layer);
    EXPECT_EQ(count("llama_kv_cache: ", std::to_string(n_layer) + " layers"), 1);
    EXPECT_EQ(count("llama_kv_cache: layer ", "dev = CPU"), n_layer);
    for (const auto& l : lines)
        EXPECT_EQ(l.back(), '\n');
}

TEST(ModelLoad, FailsWithTheRuntimesMessageForBadInputs) {
    load_standin();
    struct Case {
        const char* name;
        std::string path;
        corvel_runtime_config cfg;
        corvel_status status;
        std::string part;
    } cases[] = {
        {"missing file", fixture("nope.gguf"), config(), CORVEL_IO_ERROR,
         "failed to open GGUF file"},
        {"layer range beyond the model", fixture("tiny-f32.gguf"), config(2, 9), CORVEL_OK, ""},
        {"empty layer range", fixture("tiny-f32.gguf"), config(3, 2), CORVEL_INVALID_ARGUMENT,
         "layer range"},
        {"unsupported cache type", fixture("tiny-f32.gguf"), config(0, 0, 30),
         CORVEL_INVALID_ARGUMENT, "unsupported KV cache type"},
        {"only one shard", fixture("tiny-00002-of-00003.gguf"), config(), CORVEL_MODEL_ERROR,
         "general.architecture"},
    };
    for (const auto& c : cases) {
        corvel_model* m = nullptr;
        corvel_error* e = nullptr;
        const corvel_status st = dyn::corvel_model_open(c.path.c_str(), &c.cfg, &m, &e);
        auto r = corvel_ffi::check(st, e);
        if (c.status == CORVEL_OK) {
            EXPECT_TRUE(r.has_value()) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().status, c.status) << c.name;
            EXPECT_NE(r.error().message.find(c.part), std::string::npos)
                << c.name << ": " << r.error().message;
        }
        dyn::corvel_model_free(m, nullptr);
    }
}

TEST(ModelLoad, SlicesAnswerTheirActivationBoundaries) {
    load_standin();
    auto whole = open_model(fixtures()["formats"]["f32"]);
    corvel_activation_boundary_desc b{};
    b.version = 2;
    EXPECT_FALSE(dyn::corvel_model_input_activation_boundary(whole.get(), &b));
    EXPECT_FALSE(dyn::corvel_model_output_activation_boundary(whole.get(), &b));
    auto first = open_model(fixtures()["formats"]["f32"], config(0, 2));
    auto second = open_model(fixtures()["formats"]["f32"], config(2, 0));
    corvel_activation_boundary_desc out{}, in{};
    out.version = in.version = 2;
    ASSERT_TRUE(dyn::corvel_model_output_activation_boundary(first.get(), &out));
    ASSERT_TRUE(dyn::corvel_model_input_activation_boundary(second.get(), &in));
    EXPECT_FALSE(dyn::corvel_model_input_activation_boundary(first.get(), &b));
    EXPECT_FALSE(dyn::corvel_model_output_activation_boundary(second.get(), &b));
    // The producer's output frontier is the consumer's input frontier.
    EXPECT_EQ(0, std::memcmp(&out, &in, sizeof out));
    EXPECT_EQ(out.part_count, 1u);
    EXPECT_EQ(out.parts[0].ggml_type, static_cast<uint32_t>(CORVEL_TYPE_F32));
    EXPECT_EQ(out.parts[0].dimensions[0], fixtures()["n_embd"].get<int64_t>());
    EXPECT_LT(out.parts[0].dimensions[1], 0);  // token extent known only at run time
    EXPECT_EQ(out.parts[0].token_axis, 1);
}

TEST(ModelLoad, ReportsWorkloadOfChatAndEmbeddingModels) {
    load_standin();
    struct Case {
        std::string path;
        uint32_t workload;
    } cases[] = {{fixtures()["formats"]["f32"], CORVEL_WORKLOAD_CAUSAL_GENERATION},
                 {fixtures()["embedding"], CORVEL_WORKLOAD_EMBEDDING}};
    for (const auto& c : cases) {
        auto m = open_model(c.path);
        corvel_workload_info_v1 info{};
        info.version = 1;
        info.size = sizeof info;
        info.flag = 1;
        corvel_error* e = nullptr;
        const corvel_status st206 = dyn::corvel_model_workload_info_v1(m.get(), &info, &e);
        expect_ok(st206, e);
        EXPECT_EQ(info.workload, c.workload) << c.path;
        EXPECT_EQ(info.version, 1u);
        EXPECT_EQ(info.size, 28u);
    }
}

}  // namespace

namespace {

struct Seen {
    std::mutex mu;
    std::vector<uint32_t> codes;
};

void collect(const corvel_native_event* ev, void* user) {
    auto* seen = static_cast<Seen*>(user);
    ASSERT_EQ(ev->version, 1u);
    ASSERT_GE(ev->size, 112u);
    ASSERT_LT(ev->strict_class, 8u);
    std::lock_guard lock(seen->mu);
    seen->codes.push_back(ev->code);
}

TEST(ModelEvents, OpensReportStartProgressAndOutcome) {
    load_standin();
    ASSERT_NE(dyn::enabled_features() & CORVEL_FEATURE_RUNTIME_EVENTS, 0u);
    struct Case {
        std::string path;
        std::vector<uint32_t> codes;
    } cases[] = {{fixtures()["formats"]["f32"], {1, 2, 4}}, {fixture("missing.gguf"), {1, 5}}};
    for (const auto& c : cases) {
        Seen seen;
        const corvel_runtime_event_reporter_v1 reporter{1, sizeof(corvel_runtime_event_reporter_v1),
                                                        collect, &seen};
        const auto cfg = config();
        corvel_model* m = nullptr;
        corvel_error* e = nullptr;
        const corvel_status st =
            dyn::corvel_model_open_with_events(c.path.c_str(), &cfg, &reporter, &m, &e);
        corvel_ffi::release_error(e);
        dyn::corvel_model_free(m, nullptr);
        EXPECT_EQ(st == CORVEL_OK, c.codes.back() == 4u);
        EXPECT_EQ(seen.codes, c.codes) << c.path;
    }
}

TEST(ModelEvents, ProcessReporterSeesOpensUntilCleared) {
    load_standin();
    static Seen seen;
    const corvel_runtime_event_reporter_v1 reporter{1, sizeof(corvel_runtime_event_reporter_v1),
                                                    collect, &seen};
    ASSERT_EQ(dyn::corvel_set_runtime_event_reporter(&reporter), CORVEL_OK);
    { auto m = open_model(fixtures()["formats"]["f32"]); }
    ASSERT_EQ(dyn::corvel_clear_runtime_event_reporter(), CORVEL_OK);
    { auto m = open_model(fixtures()["formats"]["f32"]); }
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.codes, (std::vector<uint32_t>{1, 2, 4, 500}));
    const corvel_runtime_event_reporter_v1 wrong{2, sizeof(corvel_runtime_event_reporter_v1),
                                                 collect, nullptr};
    EXPECT_EQ(dyn::corvel_set_runtime_event_reporter(&wrong), CORVEL_INVALID_ARGUMENT);
}

}  // namespace
