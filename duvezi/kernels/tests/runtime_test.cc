#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using host::CpuidWords;

constexpr std::uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kFma = 1u << 12;
constexpr std::uint32_t kAvx2 = 1u << 5, kBmi1 = 1u << 3, kBmi2 = 1u << 8;
constexpr std::uint32_t kAvx512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);

TEST(IsaSelection, DecisionFromCpuidTable) {
    struct Case {
        const char* name;
        CpuidWords words;
        bool disable_avx512;
        int forced;
        bool avx2, avx512;
    };
    const std::uint32_t leaf1 = kOsxsave | kAvx | kFma;
    const std::uint32_t leaf7 = kAvx2 | kBmi1 | kBmi2 | kAvx512;
    const Case cases[] = {
        {"full host", {13, leaf1, leaf7, 0xE7}, false, 0, true, true},
        {"no leaves", {0, leaf1, leaf7, 0xE7}, false, 0, false, false},
        {"no OSXSAVE", {13, kAvx | kFma, leaf7, 0xE7}, false, 0, false, false},
        {"AVX state off in XCR0", {13, leaf1, leaf7, 0x3}, false, 0, false, false},
        {"AVX2 without FMA", {13, kOsxsave | kAvx, leaf7, 0xE7}, false, 0, false, false},
        {"leaf 7 missing", {6, leaf1, leaf7, 0xE7}, false, 0, false, false},
        {"opmask state off", {13, leaf1, leaf7, 0x7}, false, 0, true, false},
        {"AVX-512 without BMI2", {13, leaf1, leaf7 & ~kBmi2, 0xE7}, false, 0, true, false},
        {"AVX-512 missing VL", {13, leaf1, leaf7 & ~(1u << 31), 0xE7}, false, 0, true, false},
        {"AVX-512 disabled by switch", {13, leaf1, leaf7, 0xE7}, true, 0, true, false},
        {"forced scalar", {13, leaf1, leaf7, 0xE7}, false, 1, false, false},
        {"forced avx2", {13, leaf1, leaf7, 0xE7}, false, 2, true, false},
        {"forced avx512", {13, leaf1, leaf7, 0xE7}, false, 3, true, true},
        {"forced neon", {13, leaf1, leaf7, 0xE7}, false, 4, false, false},
        {"forced lasx", {13, leaf1, leaf7, 0xE7}, false, 5, true, true},
        {"forced avx512 cannot add",
         {13, leaf1, kAvx2 | kBmi1 | kBmi2, 0xE7},
         false,
         3,
         true,
         false},
    };
    for (const Case& c : cases) {
        const auto features = host::FeaturesFromCpuid(c.words);
        const auto d = internal::DecideIsa(features, c.disable_avx512, c.forced);
        EXPECT_EQ(d.avx2, c.avx2) << c.name;
        EXPECT_EQ(d.avx512, c.avx512) << c.name;
    }
}

// HasAvx2 and HasAvx512 answer with the rule tested above, over the probed host and this
// process's environment (the suite runs again under ZUZAR_FORCE_ISA=avx2 and =scalar).
TEST(IsaSelection, AnswersAreTheTestedRuleOverTheProbe) {
    const auto d = internal::DecideIsa(host::HostCpu(), internal::EnvSet("ZUZAR_DISABLE_AVX512"),
                                       internal::ForcedIsaCode(std::getenv("ZUZAR_FORCE_ISA")));
    EXPECT_EQ(HasAvx2(), d.avx2);
    EXPECT_EQ(HasAvx512(), d.avx512);
    EXPECT_EQ(host::FeaturesFromCpuid(host::HostCpuid()).avx2, host::HostCpu().avx2);
}

TEST(IsaSelection, ForcedIsaTextIsExactAndCaseSensitive) {
    const std::pair<const char*, int> cases[] = {
        {nullptr, 0}, {"", 0},     {"scalar", 1}, {"avx2", 2},   {"avx512", 3}, {"neon", 4},
        {"lsx", 4},   {"lasx", 5}, {"AVX2", 0},   {"Scalar", 0}, {"avx2 ", 0},  {"sse", 0},
    };
    for (const auto& [text, code] : cases) {
        EXPECT_EQ(internal::ForcedIsaCode(text), code) << (text ? text : "(unset)");
    }
}

TEST(IsaSelection, QueryIsaReportsTheAnswers) {
    const IsaInfo info = QueryIsa();
    EXPECT_EQ(info.flags[0], 1);
    EXPECT_EQ(info.flags[1], 1);
    EXPECT_EQ(info.flags[2], 0);
    EXPECT_EQ(info.flags[3], HasAvx2() ? 1 : 0);
    EXPECT_EQ(info.flags[4], HasAvx512() ? 1 : 0);
    EXPECT_EQ(info.flags[5], 0);
    const std::string name = info.name;
    EXPECT_EQ(name, HasAvx512() ? "avx512" : (HasAvx2() ? "avx2" : "scalar"));
    EXPECT_EQ(info.threads, RequestedParallelism());
    EXPECT_EQ(HostHasAvxDetStem(), HasAvx2() || HasAvx512());
}

TEST(ParallelRuntime, ThreadCountTable) {
    struct Case {
        unsigned hw;
        int perflevel;
        const char* bench;
        int expected;
    };
    const Case cases[] = {
        {32, 0, nullptr, 16},  {10, 6, nullptr, 6},  {8, 12, nullptr, 8}, {0, 0, nullptr, 4},
        {16, 0, "1", 1},       {16, 0, "12abc", 16}, {16, 0, "0", 16},    {16, 0, "5000", 16},
        {16, 0, "1024", 1024}, {16, 0, " 7", 7},     {16, 0, "+3", 3},    {16, 0, "", 16},
        {16, 0, "-2", 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(internal::ThreadCountFor(c.hw, c.perflevel, c.bench), c.expected)
            << c.hw << " " << c.perflevel << " " << (c.bench ? c.bench : "(unset)");
    }
}

TEST(ParallelRuntime, ChunkSizes) {
    EXPECT_EQ(internal::ChunkFor(100, 2, 8), 7);
    EXPECT_EQ(internal::ChunkFor(3, 2, 3), 1);
    EXPECT_EQ(internal::ChunkFor(1000, 2, 4), 125);
    EXPECT_EQ(internal::ChunkFor(1, 64, 16), 1);
}

// Runs ParallelForRange and checks that every index is covered exactly once.
void ExpectExactCover(int n) {
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n > 0 ? n : 0));
    std::atomic<int> calls{0};
    ParallelForRange(n, [&](int b, int e) {
        calls.fetch_add(1);
        for (int i = b; i < e; ++i)
            hits[static_cast<std::size_t>(i)].fetch_add(1);
        if (n <= 0) {
            EXPECT_EQ(b, 0);
        }
    });
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << i;
    if (n <= 1) {
        EXPECT_EQ(calls.load(), 1);
    }
}

TEST(ParallelRuntime, EveryIndexExactlyOnce) {
    for (int n : {-3, 0, 1, 2, 3, 7, 16, 17, 100, 1000, 12345})
        ExpectExactCover(n);
}

TEST(ParallelRuntime, NestedAndConcurrentCallsCoverTheirRanges) {
    std::atomic<int> inner_total{0};
    ParallelForRange(8, [&](int b, int e) {
        for (int i = b; i < e; ++i) {
            std::vector<std::atomic<int>> hits(50);
            ParallelForRange(50, [&](int b2, int e2) {
                for (int j = b2; j < e2; ++j)
                    hits[static_cast<std::size_t>(j)].fetch_add(1);
            });
            for (auto& h : hits)
                EXPECT_EQ(h.load(), 1);
            inner_total.fetch_add(50);
        }
    });
    EXPECT_EQ(inner_total.load(), 400);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int rep = 0; rep < 20; ++rep)
                ExpectExactCover(997);
        });
    }
    for (auto& t : threads)
        t.join();
}

TEST(ParallelRuntime, ExceptionReachesCallerAndPoolStaysUsable) {
    EXPECT_THROW(ParallelForRange(10000,
                                  [](int b, int e) {
                                      for (int i = b; i < e; ++i) {
                                          if (i == 7777) throw std::runtime_error("boom");
                                      }
                                  }),
                 std::runtime_error);
    ExpectExactCover(5000);
}

TEST(ParallelRuntime, CapOfOneKeepsWorkOnCallingThread) {
    SetInnerParallelismCap(1);
    std::mutex mu;
    std::set<std::thread::id> ids;
    ParallelForRange(1000, [&](int b, int e) {
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
        (void)b;
        (void)e;
    });
    SetInnerParallelismCap(-4);  // any value <= 0 lifts the cap
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
}

TEST(ParallelRuntime, CapLimitsJobThreads) {
    SetInnerParallelismCap(3);
    std::mutex mu;
    std::set<std::thread::id> ids;
    ParallelForRange(300, [&](int b, int e) {
        for (int i = b; i < e; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
    });
    SetInnerParallelismCap(0);
    EXPECT_LE(ids.size(), 3u);
    EXPECT_TRUE(ids.count(std::this_thread::get_id()) == 1) << "the caller takes part";
}

TEST(FloatMode, FlushAndRestoreWholeRegister) {
    const std::uint32_t before = _mm_getcsr();
    const std::uint32_t previous = EnableFlushDenormals();
    EXPECT_EQ(previous, before);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    volatile float tiny = 1e-39f;  // a denormal: read as zero under DAZ
    volatile float product = tiny * 1.0f;
    EXPECT_EQ(product, 0.0f);
    volatile float zero = 0.0f;
    volatile float inf = 1.0f / zero;  // raises the divide-by-zero flag
    (void)inf;
    RestoreFloatMode(previous);
    EXPECT_EQ(_mm_getcsr(), before);
}

TEST(FloatMode, PoolWorkersRunWithFlushToZero) {
    std::mutex mu;
    std::vector<std::uint32_t> worker_modes;
    const auto caller = std::this_thread::get_id();
    ParallelForRange(256, [&](int b, int e) {
        for (int i = b; i < e; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (std::this_thread::get_id() != caller) {
            std::lock_guard<std::mutex> lock(mu);
            worker_modes.push_back(_mm_getcsr());
        }
    });
    for (std::uint32_t mode : worker_modes)
        EXPECT_EQ(mode & 0x8040u, 0x8040u);
}

// The process-wide switches are read once, so each environment gets a fresh process.
std::string RunProbe(const std::string& env) {
    const std::string command =
        "env -u ZUZAR_FORCE_ISA -u ZUZAR_DISABLE_AVX512 "
        "-u ZUZAR_BENCH_THREADS "
        + env + " " + ZZ_KERNELS_PROBE;
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    return output;
}

int Field(const std::string& text, const std::string& key) {
    const auto pos = text.find(key + "=");
    if (pos == std::string::npos) return -1;
    return std::atoi(text.c_str() + pos + key.size() + 1);
}

TEST(IsaSelection, EnvironmentOverridesInFreshProcesses) {
    const std::string host = RunProbe("");
    ASSERT_NE(Field(host, "avx2"), -1) << host;
    const int host_avx2 = Field(host, "avx2");
    const int host_avx512 = Field(host, "avx512");

    for (const char* scalar_like : {"ZUZAR_FORCE_ISA=scalar", "ZUZAR_FORCE_ISA=neon"}) {
        const std::string out = RunProbe(scalar_like);
        EXPECT_EQ(Field(out, "avx2"), 0) << scalar_like;
        EXPECT_EQ(Field(out, "avx512"), 0) << scalar_like;
        EXPECT_EQ(Field(out, "detstem"), 0) << scalar_like;
        EXPECT_NE(out.find("name=scalar"), std::string::npos) << out;
    }
    const std::string avx2 = RunProbe("ZUZAR_FORCE_ISA=avx2");
    EXPECT_EQ(Field(avx2, "avx2"), host_avx2);
    EXPECT_EQ(Field(avx2, "avx512"), 0);
    for (const char* no_effect : {"ZUZAR_FORCE_ISA=lasx", "ZUZAR_FORCE_ISA=Scalar",
                                  "ZUZAR_FORCE_ISA=avx512", "ZUZAR_FORCE_ISA="}) {
        const std::string out = RunProbe(no_effect);
        EXPECT_EQ(Field(out, "avx2"), host_avx2) << no_effect;
        EXPECT_EQ(Field(out, "avx512"), host_avx512) << no_effect;
    }
    for (const char* disable : {"ZUZAR_DISABLE_AVX512=0", "ZUZAR_DISABLE_AVX512="}) {
        const std::string out = RunProbe(disable);
        EXPECT_EQ(Field(out, "avx512"), 0) << disable;
        EXPECT_EQ(Field(out, "avx2"), host_avx2) << disable;
    }
}

TEST(ParallelRuntime, BenchThreadsInFreshProcesses) {
    const std::string one = RunProbe("ZUZAR_BENCH_THREADS=1");
    EXPECT_EQ(Field(one, "threads"), 1) << one;
    EXPECT_EQ(Field(one, "workers"), 1) << one;
    const std::string three = RunProbe("ZUZAR_BENCH_THREADS=3");
    EXPECT_EQ(Field(three, "threads"), 3) << three;
    EXPECT_LE(Field(three, "workers"), 3) << three;
    const std::string bad = RunProbe("ZUZAR_BENCH_THREADS=12abc");
    EXPECT_EQ(Field(bad, "threads"), RequestedParallelism()) << bad;
}

}  // namespace
}  // namespace zizir::detail::kernels
