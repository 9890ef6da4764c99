// A stage configuration becomes a loaded runtime, or a precise refusal before anything opens.
#include <corvel_serving/runtime_state/loading.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_runtime/model.hpp>
#include <support/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace rs = corvel_serving::runtime_state;
namespace cfg = corvel_runtime::config;

rs::StageConfig stage() {
    rs::StageConfig s;
    s.stage_id = "stage-a";
    s.layer_end = 4;
    s.ctx_size = 256;
    s.lane_count = 4;
    return s;
}

std::string message(const auto& r) {
    return r ? std::string("ok") : r.error().alternate();
}

TEST(RuntimeConfigFromStage, RefusalsInOrderAndCopiedFields) {
    struct Case {
        const char* what;
        std::function<void(rs::StageConfig&, rs::RuntimeOverrides&)> change;
        std::string error;  // a prefix of the message; empty: derives
    } cases[] = {
        {"bad K first",
         [](auto& s, auto&) {
             s.cache_type_k = "q2";
             s.cache_type_v = "zz";
         },
         "parse cache_type_k for stage-a"},
        {"bad V", [](auto& s, auto&) { s.cache_type_v = "zz"; }, "parse cache_type_v for stage-a"},
        {"threads", [](auto&, auto& o) { o.threads = 4294967296ull; },
         "n_threads exceeds u32 for stage-a"},
        {"batch threads", [](auto&, auto& o) { o.batch_threads = 4294967296ull; },
         "n_threads_batch exceeds u32 for stage-a"},
        {"threads at the limit", [](auto&, auto& o) { o.threads = 4294967295ull; }, ""},
        {"experts 10..10",
         [](auto& s, auto&) {
             s.host_expert_layers = std::pair{10u, 10u};
         },
         "host_expert_layers must contain between 1 and 4096 blocks"},
        {"experts 10..11",
         [](auto& s, auto&) {
             s.host_expert_layers = std::pair{10u, 11u};
         },
         ""},
        {"experts 0..4096",
         [](auto& s, auto&) {
             s.host_expert_layers = std::pair{0u, 4096u};
         },
         ""},
        {"experts 0..4097",
         [](auto& s, auto&) {
             s.host_expert_layers = std::pair{0u, 4097u};
         },
         "host_expert_layers must contain between 1 and 4096 blocks"},
        {"quantization", [](auto& s, auto&) { s.checkpoint_quantization = "nonsense"; },
         "parse checkpoint_quantization for stage-a"},
    };
    for (const auto& c : cases) {
        auto s = stage();
        rs::RuntimeOverrides o;
        c.change(s, o);
        auto r = rs::runtime_config_from_stage_config(s, o);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.what << ": " << message(r);
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_TRUE(r.error().alternate().starts_with(c.error))
                << c.what << ": " << r.error().alternate();
        }
    }
    auto s = stage();
    s.cache_type_k = "q8_0";
    s.n_batch = 64;
    s.selected_device = corvel_protocol::config::StageDevice{"CPU", {}, {}, {}};
    s.no_host_buffer = true;
    s.kv_unified = false;
    rs::RuntimeOverrides o;
    o.threads = 3;
    auto r = rs::runtime_config_from_stage_config(s, o);
    ASSERT_TRUE(r.has_value()) << message(r);
    EXPECT_EQ(r->flash_attn, cfg::FlashAttentionType::Auto);
    s.flash_attn_type = corvel_protocol::config::FlashAttentionType::Enabled;
    s.load_mode = corvel_protocol::config::LoadMode::ArtifactSlice;
    auto enabled = rs::runtime_config_from_stage_config(s, o);
    ASSERT_TRUE(enabled.has_value());
    EXPECT_EQ(enabled->flash_attn, cfg::FlashAttentionType::Enabled);
    EXPECT_EQ(enabled->load_mode, cfg::LoadMode::ArtifactSlice);
    EXPECT_EQ(r->checkpoint_quantization,
              corvel_runtime::checkpoint::CheckpointQuantization::Preserve);
    EXPECT_EQ(r->cache_type_k, *cfg::parse_cache_type("q8_0"));
    EXPECT_EQ(r->n_batch, 64u);
    EXPECT_EQ(r->n_threads, 3u);
    EXPECT_FALSE(r->n_threads_batch.has_value());
    EXPECT_EQ(r->selected_backend_device, "CPU");
    EXPECT_TRUE(r->load_flag_a);
    EXPECT_EQ(r->tri_state_3, false);
    EXPECT_EQ(r->lane_count, 4u);
    EXPECT_EQ(r->layer_end, 4u);
}

TEST(LoadRuntime, OpensTheModelOrRefusesBeforeOpening) {
    auto loaded = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    std::ifstream in(std::string(CORVEL_TEST_FIXTURES) + "/fixtures.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const auto info = *support::json::parse(ss.str());

    auto s = stage();
    EXPECT_FALSE(rs::load_runtime_with_overrides(s, {}).value().has_value());  // no model named

    s.model_path = "/nonexistent/never-opened.gguf";
    s.load_mode = corvel_protocol::config::LoadMode::LayerPackage;
    auto package = rs::load_runtime_with_overrides(s, {});
    ASSERT_FALSE(package.has_value());
    EXPECT_EQ(package.error().alternate(),
              "layer-package schema v1 is offline-only; split serving requires package-v2 graph "
              "admission");

    s.load_mode = corvel_protocol::config::LoadMode::RuntimeSlice;
    s.model_path = std::string(info["formats"]["f32"].as_string());
    auto runtime = rs::load_runtime_with_overrides(s, {});
    ASSERT_TRUE(runtime.has_value()) << message(runtime);
    ASSERT_TRUE(runtime->has_value());
    EXPECT_EQ((*runtime)->lane_count, 4u);
    auto guard = corvel_serving::frontend::services::lock_runtime(*(*runtime)->runtime);
    EXPECT_EQ(guard->session_stats().open_sessions, 0u);

    // An embedding model runs only as an unsplit full model.
    s.model_path = std::string(info["embedding"].as_string());
    s.layer_start = 2;
    auto split = rs::load_runtime_with_overrides(s, {});
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().alternate(),
              "unsupported staged workload embedding: non-chat execution requires an unsplit full "
              "model");
}

}  // namespace
