#include "tarnet_routing/targets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/testing/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace tr = tarnet_routing;
namespace fs = std::filesystem;

namespace {

using support::testing::TempDir;

// A file of `bytes` bytes at `name` below `dir`.
fs::path write_sized(const TempDir& dir, const std::string& name, std::size_t bytes) {
    fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    support::testing::write_file(p, std::string(bytes, 'x'));
    return p;
}

tr::EndpointId peer(std::uint8_t b) {
    tr::EndpointId id{};
    id.fill(b);
    return id;
}

TEST(InferenceTarget, ComparesByKindAndValue) {
    EXPECT_EQ(tr::InferenceTarget::local(8080), tr::InferenceTarget::local(8080));
    EXPECT_NE(tr::InferenceTarget::local(8080), tr::InferenceTarget::local(8081));
    EXPECT_NE(tr::InferenceTarget::remote(peer(1)), tr::InferenceTarget::remote(peer(2)));
    EXPECT_NE(tr::InferenceTarget::none(), tr::InferenceTarget::local(0));
    EXPECT_EQ(tr::InferenceTarget::local(8080).debug_string(), "Local(8080)");
    EXPECT_EQ(tr::InferenceTarget::none().debug_string(), "None");
    std::string hex;
    for (int k = 0; k < 32; ++k)
        hex += "ab";
    EXPECT_EQ(tr::InferenceTarget::remote(peer(0xab)).debug_string(), "Remote(" + hex + ")");
}

TEST(ModelTargets, RotatesWithOneCounterSharedByCopiesAndModels) {
    tr::ModelTargets t;
    auto a = tr::InferenceTarget::local(1), b = tr::InferenceTarget::local(2),
         c = tr::InferenceTarget::local(3);
    t.targets["m"] = {a, b, c};
    t.targets["n"] = {a};
    t.targets["empty"] = {};
    EXPECT_EQ(t.get("m"), a);
    EXPECT_EQ(t.get("m"), b);
    tr::ModelTargets copy = t;
    EXPECT_EQ(copy.get("m"), c);  // the copy continues the shared counter
    EXPECT_EQ(t.get("n"), a);     // advances the same counter (now 4)
    EXPECT_EQ(t.get("m"), b);     // 4 % 3
    const auto before = t.rotation_value();
    EXPECT_TRUE(t.get("absent").is_none());
    EXPECT_TRUE(t.get("empty").is_none());
    EXPECT_EQ(t.rotation_value(), before);
    EXPECT_TRUE(t.candidates("absent").empty());
    EXPECT_EQ(t.candidates("m"), (std::vector<tr::InferenceTarget>{a, b, c}));
    tr::ModelTargets fresh;
    EXPECT_EQ(fresh.rotation_value(), 0u);
}

TEST(TotalModelBytes, SumsSplitPartsFilesAndDirectories) {
    TempDir dir;
    auto first = write_sized(dir, "m-00001-of-00003.gguf", 10);
    write_sized(dir, "m-00002-of-00003.gguf", 20);
    write_sized(dir, "m-00003-of-00003.gguf", 30);
    auto second = dir.path() / "m-00002-of-00003.gguf";
    auto gap_first = write_sized(dir, "g-00001-of-00003.gguf", 5);
    write_sized(dir, "g-00003-of-00003.gguf", 7);
    auto single = write_sized(dir, "single.gguf", 42);
    auto odd = write_sized(dir, "x-00001-of-abc.gguf", 11);
    auto no_ext = write_sized(dir, "y-00001-of-00002.bin", 13);
    auto zero = write_sized(dir, "z-00001-of-0.gguf", 17);
    write_sized(dir, "d/a.gguf", 100);
    write_sized(dir, "d/b.gguf", 1);
    write_sized(dir, "d/sub/c.gguf", 1000);
    fs::create_symlink(dir.path() / "single.gguf", dir.path() / "d" / "link.gguf");

    struct Case {
        fs::path path;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {first, 60},
        {second, 20},
        {gap_first, 12},
        {single, 42},
        {odd, 11},
        {no_ext, 13},
        {zero, 0},
        {dir.path() / "d", 143},
        {dir.path() / "missing.gguf", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(tr::total_model_bytes(c.path), c.bytes);
    }
}

TEST(TotalModelBytes, WidensPartNumbersBeyondFiveDigits) {
    TempDir dir;
    auto first = write_sized(dir, "w-00001-of-100000.gguf", 3);
    write_sized(dir, "w-00002-of-100000.gguf", 4);
    write_sized(dir, "w-000002-of-100000.gguf", 1000);  // zero-padded past the five-digit minimum
    EXPECT_EQ(tr::total_model_bytes(first), 7u);
    write_sized(dir, "w-100000-of-100000.gguf", 9);
    EXPECT_EQ(tr::total_model_bytes(first), 16u);
}

}  // namespace
