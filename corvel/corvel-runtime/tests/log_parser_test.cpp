#include <gtest/gtest.h>

#include <corvel_runtime/log_parser.hpp>

namespace {

using namespace corvel_runtime::logging;

std::vector<std::string> messages(const std::vector<NativeLogEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.message);
    return out;
}

std::string fields_json(const NativeLogEvent& e) {
    std::string out;
    for (const auto& [k, v] : e.fields) {
        out += k + "=";
        support::json::write(out, v);
        out += ";";
    }
    return out;
}

TEST(NativeLogAggregator, MetadataRowsProgressAndSummary) {
    NativeLogAggregator agg;
    EXPECT_EQ(messages(agg.process_line(
                  "llama_model_loader: loaded meta data with 24 key-value pairs and 291 tensors "
                  "from m.gguf")),
              std::vector<std::string>{"model load plan: metadata rows=24, tensor rows=291"});
    const char* rows[] = {
        "llama_model_loader: - kv   0:                       general.architecture str = qwen2",
        "llama_model_loader: - kv   1:                               general.name str = \"\"",
        "llama_model_loader: - kv   2: qwen2.context_length u32 = 32768",
        "llama_model_loader: - kv   3: some.other u32 = 1",
        "llama_model_loader: - kv   5: qwen2.block_count u32 = 28",
    };
    std::vector<std::vector<std::string>> got;
    for (const char* r : rows)
        got.push_back(messages(agg.process_line(r)));
    EXPECT_TRUE(got[0].empty());
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], std::vector<std::string>{"metadata 10% (3/24 rows)"});
    EXPECT_EQ(got[4], std::vector<std::string>{"metadata 20% (5/24 rows)"});
    EXPECT_FALSE(agg.highlights().name.has_value());  // two quotes store nothing
    EXPECT_EQ(agg.highlights().blocks, std::optional<std::string>("28"));

    auto next = agg.process_line("llama_model_loader: - type  f32:  121 tensors");
    ASSERT_GE(next.size(), 1u);
    EXPECT_EQ(next[0].message, "Reading model metadata...");
    EXPECT_EQ(fields_json(next[0]), "architecture=\"qwen2\";ctx=32768;blocks=28;");
}

TEST(NativeLogAggregator, TensorGroupsAndLayers) {
    NativeLogAggregator agg;
    agg.process_line("llama_model_loader: loaded meta data with 2 key-value pairs and 291 tensors");
    agg.process_line("llama_model_loader: - kv   0: qwen2.block_count u32 = 28");
    agg.process_line("llama_model_loader: - type  f32:  121 tensors");
    agg.process_line("llama_model_loader: - type q4_k:  100 tensors");
    auto last = messages(agg.process_line("llama_model_loader: - type Q4_K:  169 tensors"));
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last[last.size() - 2], "tensors 100% (291/291 tensors)");
    EXPECT_EQ(last.back(), "Reading tensor groups...");

    auto layers =
        messages(agg.process_line("load_tensors: layer  27 assigned to device Metal, is_swa = 0"));
    ASSERT_EQ(layers.size(), 10u);
    EXPECT_EQ(layers.back(), "layers 100% (28/28 layers)");
    EXPECT_EQ(agg.layer_devices().at(27), "Metal");
    agg.process_line("load_tensors: layer   3 assigned to device CPU");
    auto summary = agg.process_line("something else entirely");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].message, "Model layers by device");
    EXPECT_EQ(fields_json(summary[0]), "CPU=1;Metal=1;");
    // Repeating an existing mapping does not re-arm the summary.
    agg.process_line("load_tensors: layer   3 assigned to device CPU");
    EXPECT_TRUE(agg.process_line("something else entirely").empty());
}

TEST(NativeLogAggregator, TensorGroupSummaryCarriesNormalisedNames) {
    NativeLogAggregator agg;
    agg.process_line("llama_model_loader: - type q4_k:  169 tensors");
    agg.process_line("llama_model_loader: - type q4_K:  170 tensors");
    auto e = agg.flush_tensor_group_summary();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(fields_json(*e), "q4_K=170;");
    EXPECT_FALSE(agg.flush_tensor_group_summary().has_value());
}

TEST(NativeLogAggregator, KvCacheLinesAndBuffers) {
    NativeLogAggregator agg;
    EXPECT_EQ(messages(agg.process_line("llama_kv_cache: 10 layers, 2 seqs")),
              std::vector<std::string>{"kv cache plan: layer rows=10"});
    EXPECT_EQ(messages(agg.process_line("llama_kv_cache: layer   3: filtered")),
              std::vector<std::string>{"kv cache 10% (1/10 layers)"});
    EXPECT_TRUE(agg.process_line("llama_kv_cache: layer   3: filtered").empty());

    auto e = agg.process_line("llama_context:      Metal compute buffer size =   300.00 MiB");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].category, "memory");
    EXPECT_EQ(fields_json(e[0]), "buffer_mib=300.0;backend_device=\"Metal\";");
    agg.process_line("llama_context:      Metal compute buffer size =   512.00 MiB");
    agg.process_line("llama_context:      Metal compute buffer size =   256.00 MiB");
    agg.process_line("llama_context:  CUDA_Host compute buffer size =   900.00 MiB");
    agg.process_line("llama_kv_cache:      Metal KV buffer size =    64.00 MiB");
    EXPECT_EQ(agg.measured_compute_mib(), (std::map<std::string, double>{{"Metal", 512.0}}));
    EXPECT_EQ(agg.measured_kv_mib(), (std::map<std::string, double>{{"Metal", 64.0}}));
    EXPECT_FALSE(agg.cpu_buffer_seen());
    agg.process_line("llama_context:        CPU compute buffer size =    12.00 MiB");
    EXPECT_TRUE(agg.cpu_buffer_seen());
    EXPECT_EQ(agg.measured_compute_mib().count("CPU"), 0u);
    agg.reset();
    EXPECT_TRUE(agg.measured_compute_mib().empty());
}

TEST(NativeLogLines, Summaries) {
    const struct {
        const char* line;
        const char* category;  // null: no event
    } cases[] = {
        {"load_tensors: CPU_Mapped model buffer size = 100.00 MiB", "memory"},
        {"llama_kv_cache: CPU KV buffer size = 10.00 MiB", "kv_cache"},
        {"ggml_metal_init: found device", "backend"},
        {"llama_backend_init done", "backend"},
        {"m.gguf loaded", "model"},
        {"clip_model_loader: loading model", nullptr},
        {"llama_context: n_ubatch = 512", "runtime"},
        {"free VRAM 123", "memory"},
        {"llama_kv_cache: size = 12 MiB", "kv_cache"},
        {"init_tokenizer: initializing", "tokenizer"},
        {"nothing interesting here", nullptr},
    };
    for (const auto& c : cases) {
        const auto e = summarize_native_log_line(c.line);
        ASSERT_EQ(e.has_value(), c.category != nullptr) << c.line;
        if (e) {
            EXPECT_EQ(e->category, c.category) << c.line;
            EXPECT_EQ(e->message, c.line);
        }
    }
    EXPECT_EQ(parse_buffer_size_mib("model buffer size =  4437.84 MiB"), 4437.84);
    EXPECT_FALSE(parse_buffer_size_mib("MiB at the start").has_value());
    EXPECT_FALSE(parse_buffer_size_mib("no size here").has_value());
}

TEST(ProgressTracker, ZeroTotalNeverEmitsAndJumpsEmitSeveral) {
    auto none = ProgressTracker::start(0);
    EXPECT_TRUE(none.advance(5, "model", "x", "y").empty());
    ProgressTracker absent;
    EXPECT_TRUE(absent.advance(5, "model", "x", "y").empty());
    auto t = ProgressTracker::start(10);
    EXPECT_EQ(t.advance(3, "model", "rows", "r").size(), 3u);
    EXPECT_EQ(t.advance(UINT64_MAX, "model", "rows", "r").size(), 7u);
    EXPECT_EQ(t.done, 10u);
    EXPECT_TRUE(t.advance(1, "model", "rows", "r").empty());
}

TEST(NativeLogLines, JsonValueFromText) {
    std::string out;
    support::json::write(out, json_value_from_text("+28"));
    support::json::write(out, json_value_from_text("28k"));
    support::json::write(out, json_value_from_text("99999999999999999999"));
    EXPECT_EQ(out, "28\"28k\"\"99999999999999999999\"");
}

}  // namespace
