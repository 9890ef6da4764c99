#include <gtest/gtest.h>

#include <corvel_runtime/config.hpp>

#include <cstring>

namespace {

using namespace corvel_runtime::config;

RuntimeConfig base() {
    RuntimeConfig c;
    c.layer_start = 0;
    c.layer_end = 4;
    c.ctx_size = 256;
    c.lane_count = 1;
    return c;
}

struct Case {
    const char* name;
    void (*edit)(RuntimeConfig&);
    const char* error;
};

TEST(RuntimeConfig, ValidationMessages) {
    const Case cases[] = {
        {"equal layers", [](RuntimeConfig& c) { c.layer_start = c.layer_end = 3; },
         "layer_start must be less than layer_end"},
        {"host experts 10..10",
         [](RuntimeConfig& c) {
             c.host_expert_layers = {{10, 10}};
         },
         "host_expert_layers must contain between 1 and 4096 blocks"},
        {"host experts 0..4097",
         [](RuntimeConfig& c) {
             c.host_expert_layers = {{0, 4097}};
         },
         "host_expert_layers must contain between 1 and 4096 blocks"},
        {"host experts 0..4096",
         [](RuntimeConfig& c) {
             c.host_expert_layers = {{0, 4096}};
         },
         nullptr},
        {"empty device", [](RuntimeConfig& c) { c.selected_backend_device = ""; },
         "selected_backend_device must not be empty"},
        {"empty projector", [](RuntimeConfig& c) { c.projector_path = ""; },
         "projector_path must not be empty"},
        {"zero batch", [](RuntimeConfig& c) { c.n_batch = 0; },
         "n_batch must be greater than zero when provided"},
        {"zero ubatch", [](RuntimeConfig& c) { c.n_ubatch = 0; },
         "n_ubatch must be greater than zero when provided"},
        {"zero threads", [](RuntimeConfig& c) { c.n_threads = 0; },
         "n_threads must be greater than zero when provided"},
        {"zero batch threads", [](RuntimeConfig& c) { c.n_threads_batch = 0; },
         "n_threads_batch must be greater than zero when provided"},
        {"NUL device", [](RuntimeConfig& c) { c.selected_backend_device = std::string("a\0b", 3); },
         "selected_backend_device contains an interior NUL byte"},
        {"empty resident", [](RuntimeConfig& c) { c.resident_tensor_names = {""}; },
         "resident tensor name must not be empty"},
        {"NUL resident",
         [](RuntimeConfig& c) { c.resident_tensor_names = {std::string("a\0", 2)}; },
         "resident tensor name contains an interior NUL byte"},
        {"duplicate resident",
         [](RuntimeConfig& c) {
             c.resident_tensor_names = {"a", "a"};
         },
         "resident tensor names must be strictly sorted and unique"},
        {"unsorted resident",
         [](RuntimeConfig& c) {
             c.resident_tensor_names = {"b", "a"};
         },
         "resident tensor names must be strictly sorted and unique"},
        {"import mismatch before bindings",
         [](RuntimeConfig& c) {
             c.activation_import_identities = {"x", "y"};
             c.activation_import_bindings = {""};
         },
         "activation import bindings must match activation import identities"},
        {"empty import binding",
         [](RuntimeConfig& c) {
             c.activation_import_identities = {"x"};
             c.activation_import_bindings = {""};
         },
         "activation import binding must not be empty"},
        {"NUL export identity",
         [](RuntimeConfig& c) { c.activation_export_identities = {std::string("\0", 1)}; },
         "activation export identity contains an interior NUL byte"},
        {"export mismatch", [](RuntimeConfig& c) { c.activation_export_identities = {"x"}; },
         "activation export bindings must match activation export identities"},
        {"stage index range", [](RuntimeConfig& c) { c.stage_index = 2147483648u; },
         "stage_index exceeds i32"},
        {"ctx range", [](RuntimeConfig& c) { c.ctx_size = 4000000000u; }, "ctx_size exceeds i32"},
        {"batch threads range", [](RuntimeConfig& c) { c.n_threads = 3000000000u; },
         "n_threads exceeds i32"},
        {"host start range",
         [](RuntimeConfig& c) {
             c.host_expert_layers = {{2147483648u, 2147483650u}};
         },
         "host_expert_layers.start exceeds i32"},
        {"main gpu range", [](RuntimeConfig& c) { c.main_gpu = 2147483648u; },
         "main_gpu exceeds i32"},
    };
    for (const auto& c : cases) {
        auto cfg = base();
        c.edit(cfg);
        auto r = cfg.as_raw();
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
        }
    }
}

TEST(RuntimeConfig, RecordDefaultsAndPointers) {
    auto cfg = base();
    cfg.n_threads = 8;
    cfg.resident_tensor_names = {"blk.0.attn_q.weight", "blk.0.attn_v.weight"};
    cfg.activation_import_identities = {"in"};
    cfg.activation_import_bindings = {"bind"};
    cfg.repack = true;
    cfg.shifted_mode = 0;
    cfg.tri_state_2 = true;
    cfg.tri_state_3 = false;
    cfg.preset_block = true;
    auto parts = cfg.as_raw();
    ASSERT_TRUE(parts.has_value()) << parts.error().display();
    const auto& rec = (*parts)->record();
    EXPECT_EQ(rec.n_batch, 2048);
    EXPECT_EQ(rec.n_ubatch, 512);
    EXPECT_EQ(rec.n_threads, 8);
    EXPECT_EQ(rec.n_threads_batch, 8);
    EXPECT_EQ(rec.mmap_decided, 1);  // resident slice: mapping is decided off
    EXPECT_EQ(rec.mmap_value, 0);
    EXPECT_EQ(rec.no_repack, 0);
    EXPECT_EQ(rec.shifted_mode, -1);
    EXPECT_EQ(rec.tri_state[0], -1);
    EXPECT_EQ(rec.tri_state[1], 1);
    EXPECT_EQ(rec.tri_state[2], 0);
    EXPECT_EQ(rec.preset_enabled, 1);
    EXPECT_EQ(rec.preset_tokens, 2048);
    EXPECT_EQ(rec.preset_bytes, 536870912u);
    EXPECT_EQ(rec.flash_attn, -1);
    ASSERT_EQ(rec.resident_tensor_count, 2u);
    EXPECT_STREQ(rec.resident_tensor_names[1], "blk.0.attn_v.weight");
    EXPECT_STREQ(rec.import_identities[0], "in");
    EXPECT_STREQ(rec.import_bindings[0], "bind");
    EXPECT_EQ(rec.export_identities, nullptr);
    EXPECT_EQ(rec.export_count, 0u);
    EXPECT_STREQ(rec.resident_tensor_binding_identity, "");
    EXPECT_EQ(rec.selected_backend_device, nullptr);
    EXPECT_EQ(rec.main_gpu_given, 0);
}

TEST(RuntimeConfig, MmapDecision) {
    const struct {
        std::optional<bool> mmap;
        bool resident;
        LoadMode mode;
        uint8_t decided, value;
    } cases[] = {
        {std::nullopt, true, LoadMode::RuntimeSlice, 1, 0},
        {std::nullopt, true, LoadMode::LayerPackage, 0, 0},
        {std::nullopt, false, LoadMode::RuntimeSlice, 0, 0},
        {true, true, LoadMode::RuntimeSlice, 1, 1},
        {false, false, LoadMode::ArtifactSlice, 1, 0},
    };
    for (const auto& c : cases) {
        auto cfg = base();
        cfg.mmap = c.mmap;
        cfg.load_mode = c.mode;
        if (c.resident) cfg.resident_tensor_names = {"t"};
        auto parts = cfg.as_raw().value();
        const auto* bytes = reinterpret_cast<const uint8_t*>(&parts->record());
        EXPECT_EQ(bytes[40], c.decided);
        EXPECT_EQ(bytes[41], c.value);
    }
}

TEST(RuntimeConfig, RepackAndBatchThreadsFallback) {
    auto cfg = base();
    cfg.repack = false;
    cfg.n_threads_batch = 3;
    auto parts = cfg.as_raw().value();
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&parts->record())[60], 1);
    EXPECT_EQ(parts->record().n_threads, 0);
    EXPECT_EQ(parts->record().n_threads_batch, 3);
}

TEST(RuntimeConfig, Summary) {
    auto cfg = base();
    cfg.stage_index = 1;
    cfg.cache_type_k = 8;
    cfg.host_expert_layers = {{2, 6}};
    EXPECT_EQ(cfg.native_log_summary(),
              "stage_index=1 layers=0..4 ctx=256 lanes=1 n_batch=2048 n_ubatch=512 "
              "n_gpu_layers=0 mmap=auto mlock=false repack=true backend=auto cache_k=8 cache_v=1 "
              "flash_attn=Auto load_mode=RuntimeSlice source_stage=true terminal_stage=true "
              "mtp_source=Disabled resident_tensor_count=0 checkpoint_quantization=Preserve "
              "host_expert_layers=2..6");
    cfg.resident_tensor_names = {"a"};
    cfg.activation_import_identities = {"i"};
    cfg.activation_import_bindings = {"b"};
    cfg.mmap = false;
    cfg.selected_backend_device = "CPU";
    cfg.n_batch = 64;
    const auto s = cfg.native_log_summary();
    EXPECT_NE(s.find("n_batch=64 "), std::string::npos);
    EXPECT_NE(s.find("mmap=false "), std::string::npos);
    EXPECT_NE(s.find("backend=CPU "), std::string::npos);
    EXPECT_NE(s.find("source_stage=false terminal_stage=true"), std::string::npos);
}

TEST(RuntimeConfig, CacheTypes) {
    const struct {
        std::string text;
        std::optional<uint32_t> code;
    } cases[] = {
        {" Q8-0 ", 8}, {"", 1}, {"F16", 1}, {"q8", 8}, {"q4_0", 2}, {"Q4", 2}, {"q5_1", {}},
    };
    for (const auto& c : cases) {
        auto r = parse_cache_type(c.text);
        if (c.code) {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(*r, *c.code);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "unsupported KV cache type \"" + c.text + "\"");
        }
    }
    EXPECT_EQ(parse_cache_type(" bf16\n").error().display(),
              "unsupported KV cache type \" bf16\\n\"");
}

}  // namespace
