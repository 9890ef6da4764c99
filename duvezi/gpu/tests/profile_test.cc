// The GPU profile report and the subset's per-kernel times. The report needs
// ZUZAR_GPU_PROFILE from process start, so those cases run in their own ctest entry with the
// switch set and skip elsewhere; that entry turns the kernel profile on itself, before the
// first submission reads it.
#include <cstdlib>
#include <regex>
#include <string>

#include "gpu_test_util.h"
#include "metal_driver_internal.h"
#include "zizir/gpu/metal_driver.h"

namespace zizir::detail::testing {
namespace {

bool ProfileOn() {
    return std::getenv("ZUZAR_GPU_PROFILE") != nullptr;
}

std::string Report(VulkanTensorArena& arena, double wall) {
    ::testing::internal::CaptureStderr();
    arena.PrintGpuProfile(wall);
    return ::testing::internal::GetCapturedStderr();
}

std::string Field(const std::string& text, const std::string& line_start, const std::string& name) {
    const std::regex re(line_start + "[^\n]* " + name + "=([^ \n]+)");
    std::smatch m;
    return std::regex_search(text, m, re) ? m[1].str() : "<none>";
}

class ProfileTest : public GpuTest {};

TEST_F(ProfileTest, WithoutTheSwitchNothingIsReported) {
    if (ProfileOn()) GTEST_SKIP() << "profile switch set";
    auto x = Put({1, 2});
    ASSERT_TRUE(arena.UnaryInplace(x, VulkanUnaryOp::Relu, 0, 0));
    arena.SetGpuProfileScope("other");
    EXPECT_EQ(Report(arena, 1.0), "");
}

TEST_F(ProfileTest, ReportsDeltasPerScopeTotalsAndKernelTimes) {
    if (!ProfileOn()) GTEST_SKIP() << "needs ZUZAR_GPU_PROFILE";
    setenv("ZUZAR_METAL_KERNEL_PROFILE", "1", 1);
    Report(arena, 0);  // start from a clean delta
    arena.SetGpuProfileScope("det");
    auto x = Put(std::vector<float>(4096, 2.0f));
    auto y = Put(std::vector<float>(4096, 1.0f));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(arena.UnaryInplace(x, VulkanUnaryOp::Square, 0, 0));
    ASSERT_TRUE(arena.BinaryInplace(x, y, static_cast<kernels::BinaryOp>(0)));
    const std::string first = Report(arena, 12.5);
    EXPECT_EQ(Field(first, "zizir_gpu_profile scope=det", "wall"), "12.5") << first;
    EXPECT_EQ(Field(first, "zizir_gpu_profile scope=det", "dispatches"), "4") << first;
    EXPECT_EQ(Field(first, "zizir_gpu_profile scope=det", "uploads"), "2") << first;
    EXPECT_NE(Field(first, "zizir_gpu_profile scope=det", "fences"), "0") << first;
    EXPECT_NE(Field(first, "metal_profile", "command_buffers"), "0") << first;
    // Every kernel that ran has a line with its device time and calls.
    const std::regex kernel_line(
        "metal_kernel k0\\.mode[0-9]+ +gpu_ms= *[0-9.]+ calls= *([0-9]+) groups= *[1-9]");
    EXPECT_TRUE(std::regex_search(first, kernel_line)) << first;
    EXPECT_EQ(Get(x, 1)[0], 257.0f);

    // Nothing ran since: zero deltas, the same totals.
    const std::string second = Report(arena, 0);
    EXPECT_EQ(Field(second, "zizir_gpu_profile scope=det", "dispatches"), "0") << second;
    EXPECT_EQ(Field(second, "zizir_gpu_profile_total scope=det", "dispatches"),
              Field(first, "zizir_gpu_profile_total scope=det", "dispatches"));

    // Another scope sums only its own reports; an empty name keeps the scope.
    arena.SetGpuProfileScope("rec");
    arena.SetGpuProfileScope("");
    ASSERT_TRUE(arena.UnaryInplace(y, VulkanUnaryOp::Relu, 0, 0));
    const std::string third = Report(arena, 0);
    EXPECT_EQ(Field(third, "zizir_gpu_profile_total scope=rec", "dispatches"), "1") << third;
    arena.SetGpuProfileScope("det");
    const std::string fourth = Report(arena, 0);
    EXPECT_EQ(Field(fourth, "zizir_gpu_profile_total scope=det", "dispatches"),
              Field(first, "zizir_gpu_profile_total scope=det", "dispatches"));
}

TEST(KernelKeyTest, NamesProgramModeAndOptionallyTheShape) {
    driver::RecordedCommand dispatch;
    dispatch.push_size = 44;
    dispatch.words[0] = 4096;
    dispatch.words[1] = 1;
    dispatch.words[10] = 0x30007;  // high bits are flags, not the mode
    dispatch.x = 16;
    dispatch.y = 1;
    dispatch.z = 1;
    driver::RecordedCommand native = dispatch;
    native.words[5] = 1;
    driver::RecordedCommand short_push = dispatch;
    short_push.push_size = 8;
    driver::RecordedCommand copy;
    copy.kind = 2;
    const struct {
        const driver::RecordedCommand* cmd;
        int program;
        bool shapes;
        const char* want;
    } cases[] = {
        {&dispatch, 0, false, "k0.mode7"},
        {&dispatch, 0, true, "k0.mode7,4096,1,0,0,0,0,0,0,0,0 g16x1"},
        {&native, 0, false, "n0.mode7"},
        {&short_push, 2, false, "k2.mode0"},
        {&short_push, -1, true, "k-1.mode0,4096,1,0,0,0,0,0,0,0,0 g16x1"},
        {&copy, 0, true, "copy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(driver::KernelKey(*c.cmd, c.program, c.shapes), c.want);
}

}  // namespace
}  // namespace zizir::detail::testing
