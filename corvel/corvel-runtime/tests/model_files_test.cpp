#include "runtime_test_support.hpp"

#include <corvel_runtime/model_files.hpp>

#include <fstream>

namespace {

using namespace corvel_runtime;
namespace fs = std::filesystem;

void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

TEST(SafetensorsCheckpoint, RecognisedByItsFiles) {
    support::testing::TempDir dir;
    const auto with_index = dir.path() / "a";
    const auto no_config = dir.path() / "b";
    fs::create_directories(with_index);
    fs::create_directories(no_config);
    touch(with_index / "config.json");
    touch(with_index / "model.safetensors.index.json");
    touch(with_index / "MODEL.GGUF");
    touch(no_config / "model.safetensors");
    const struct {
        fs::path path;
        bool yes;
    } cases[] = {
        {with_index, true},
        {with_index / "model.safetensors.index.json", true},
        {with_index / "MODEL.GGUF", false},
        {no_config, false},
        {no_config / "model.safetensors", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkpoint::is_safetensors_checkpoint(c.path), c.yes) << c.path;
}

TEST(GgufShards, NamesAndPaths) {
    const struct {
        const char* name;
        bool shard;
    } names[] = {{"m-00001-of-00003.gguf", true},   {"m-1-of-3.gguf", false},
                 {"m-00001-of-00003.GGUF", false},  {"00001-of-00003.gguf", false},
                 {"a-b-00002-of-00010.gguf", true}, {"m_00001-of-00003.gguf", false}};
    for (const auto& n : names)
        EXPECT_EQ(stage_planning::split_gguf_shard_info(n.name).has_value(), n.shard) << n.name;
    const auto s = stage_planning::split_gguf_shard_info("a-b-00002-of-00010.gguf").value();
    EXPECT_EQ(s.base, "a-b");
    EXPECT_EQ(s.index, "00002");
    EXPECT_EQ(s.total, "00010");

    support::testing::TempDir dir;
    for (const char* f : {"m-00001-of-00003.gguf", "m-00002-of-00003.gguf", "m-00003-of-00003.gguf",
                          "g-00001-of-00003.gguf", "m-1-of-3.gguf", "z-00001-of-00000.gguf"})
        touch(dir.path() / f);
    auto all = stage_planning::gguf_shard_paths(dir.path() / "m-00001-of-00003.gguf");
    ASSERT_TRUE(all.has_value()) << all.error().alternate();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[2], fs::canonical(dir.path() / "m-00003-of-00003.gguf"));
    EXPECT_EQ(
        stage_planning::gguf_shard_paths(dir.path() / "m-00002-of-00003.gguf").error().display(),
        "split GGUF inputs must point at the first shard, got "
            + (dir.path() / "m-00002-of-00003.gguf").string());
    EXPECT_EQ(
        stage_planning::gguf_shard_paths(dir.path() / "z-00001-of-00000.gguf").error().display(),
        "split GGUF shard count must be positive");
    EXPECT_EQ(stage_planning::gguf_shard_paths(dir.path() / "m-1-of-3.gguf").value(),
              std::vector<fs::path>{fs::canonical(dir.path() / "m-1-of-3.gguf")});
    EXPECT_EQ(
        stage_planning::gguf_shard_paths(dir.path() / "g-00001-of-00003.gguf").error().display(),
        "resolve split GGUF shard 2/3");
}

TEST(ModelInfo, ListsTensorsOfAFixtureModel) {
    corvel_runtime_test::load_standin();
    auto info = gguf_writer::ModelInfo::open(corvel_runtime_test::fixture("tiny-f32.gguf"));
    ASSERT_TRUE(info.has_value()) << info.error().alternate();
    auto tensors = info->tensors();
    ASSERT_TRUE(tensors.has_value()) << tensors.error().alternate();
    ASSERT_FALSE(tensors->empty());
    int max_layer = -1;
    bool outside_blocks = false;
    for (const auto& t : *tensors) {
        EXPECT_FALSE(t.name.empty());
        EXPECT_GT(t.element_count, 0u);
        EXPECT_EQ(t.byte_size, t.element_count * 4) << t.name;  // every weight is F32 here
        if (t.layer_index) max_layer = std::max(max_layer, *t.layer_index);
        outside_blocks = outside_blocks || !t.layer_index;
    }
    EXPECT_EQ(max_layer, 3);
    EXPECT_TRUE(outside_blocks);
    auto missing = gguf_writer::ModelInfo::open(corvel_runtime_test::fixture("missing.gguf"));
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(gguf_writer::ModelInfo::open(std::string("a\0b", 3)).error().display(),
              "model path contains an interior NUL byte");
}

}  // namespace
