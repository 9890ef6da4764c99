// Shared helpers of the GPU tests: the device choice the engine would install, random data and
// a plain-loop comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "zizir/gpu/arena.h"
#include "zizir/gpu/runtime.h"

namespace zizir::detail::testing {

inline std::int32_t& RequestedIndexForTests() {
    static std::int32_t index = -1;
    return index;
}

// Requests the in-process subset the way the OCR engine does for its GPU back ends.
inline void RequestSubset() {
    VulkanDeviceChoice choice;
    choice.driver_requested = [] { return true; };
    choice.requested_index = [] { return RequestedIndexForTests(); };
    choice.mark_attempted = [] {};
    SetVulkanDeviceChoice(choice);
}

inline std::vector<float> Random(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                 float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(gen);
    return v;
}

// Every element within abs_tol + rel_tol * |expected|.
inline ::testing::AssertionResult Near(const std::vector<float>& got,
                                       const std::vector<float>& want, float abs_tol,
                                       float rel_tol = 0.0f) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const float tol = abs_tol + rel_tol * std::fabs(want[i]);
        if (!(std::fabs(got[i] - want[i]) <= tol))
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << got[i] << " vs " << want[i];
    }
    return ::testing::AssertionSuccess();
}

class GpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RequestSubset();
        ASSERT_TRUE(arena.available()) << "no Vulkan device for the GPU tests";
    }
    // The storage is process-wide: free what this test held so the next one starts clean.
    void TearDown() override {
        arena.Reset();
        arena.ReclaimFreeStorage();
    }
    VulkanTensorSlot Put(const std::vector<float>& values, bool immutable = false) {
        VulkanTensorSlot s = arena.Acquire(values.size(), "test", immutable);
        EXPECT_TRUE(s.valid);
        EXPECT_TRUE(arena.Upload(s, values.data(), values.size()));
        return s;
    }
    VulkanTensorSlot Make(std::size_t n) {
        VulkanTensorSlot s = arena.Acquire(n, "test");
        EXPECT_TRUE(s.valid);
        return s;
    }
    std::vector<float> Get(const VulkanTensorSlot& s, std::size_t n) {
        std::vector<float> out(n);
        EXPECT_TRUE(arena.Download(out.data(), s, n));
        return out;
    }
    VulkanTensorArena arena;
};

}  // namespace zizir::detail::testing
