// Helpers shared by the kernel sources: environment switches, the templated parallel-for and
// the host feature decision. Not part of the public interface.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "zizir/kernels/host.h"

namespace zizir::detail::kernels::internal {

// A switch counts as set when the variable exists with any value, "" and "0" included.
inline bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

// An ENABLE/DISABLE pair is on only when the first is set and the second is not.
inline bool EnvPair(const char* enable, const char* disable) {
    return EnvSet(enable) && !EnvSet(disable);
}

// Parses the whole text as a base-10 integer (leading blanks and a sign as strtol allows);
// false when nothing or not everything was consumed.
bool ParseWholeInt(const char* text, long* value);

// "ZUZAR_FORCE_ISA" text to its code: 0 none, 1 scalar, 2 avx2, 3 avx512, 4 neon/lsx, 5 lasx.
int ForcedIsaCode(const char* text);

struct IsaDecision {
    bool avx2 = false;
    bool avx512 = false;
};
// The kernels' rule over the probed features: AVX2 needs FMA; AVX-512 needs AVX2, FMA, BMI1
// and BMI2 too and is off with "ZUZAR_DISABLE_AVX512"; forcing only takes away.
IsaDecision DecideIsa(const host::CpuFeatures& host, bool disable_avx512, int forced_code);

// Thread count of RequestedParallelism from its inputs (perflevel <= 0 means unknown).
int ThreadCountFor(unsigned hardware_concurrency, int perflevel_logical, const char* bench_env);

// Chunk size of a job: ceiling(n / (chunks_per_thread * threads)), at least 1.
inline int ChunkFor(int n, int chunks_per_thread, int threads) {
    const int parts = chunks_per_thread * threads;
    const int chunk = (n + parts - 1) / parts;
    return chunk < 1 ? 1 : chunk;
}

using RangeCall = void (*)(void* context, int begin, int end);
// Runs call(context, b, e) over [0, n) through the pools (or inline).
void RunParallel(int n, RangeCall call, void* context);

// The kernels' parallel-for: f(begin, end) over disjoint ranges covering [0, n); f is used by
// reference and never copied.
template <class F>
void ParallelFor(int n, F&& f) {
    using Fn = std::remove_reference_t<F>;
    RunParallel(
        n, [](void* context, int b, int e) { (*static_cast<Fn*>(context))(b, e); },
        const_cast<void*>(static_cast<const void*>(&f)));
}

// True when the calling thread is a pool worker.
bool OnPoolWorker();

// Streaming element-wise kernels split over the pool from this many elements on, in blocks of
// kElementBlock (a multiple of every vector width, so only the last block has a scalar tail).
// Below it one thread saturates what the caches deliver anyway.
inline constexpr std::uint64_t kParallelElements = 131072;
inline constexpr std::uint64_t kElementBlock = 16384;

// f(first, end) over [0, n): on the calling thread for short arrays, else in blocks on the pool.
template <class F>
void ForElements(std::uint64_t n, F&& f) {
    if (n < kParallelElements) {
        if (n > 0) f(std::uint64_t{0}, n);
        return;
    }
    const std::uint64_t blocks = (n + kElementBlock - 1) / kElementBlock;
    if (blocks > 0x7fffffffULL) {
        f(std::uint64_t{0}, n);
        return;
    }
    ParallelFor(static_cast<int>(blocks), [&](int b, int e) {
        const std::uint64_t first = static_cast<std::uint64_t>(b) * kElementBlock;
        const std::uint64_t last = static_cast<std::uint64_t>(e) * kElementBlock;
        f(first, last < n ? last : n);
    });
}

// The vector direct convolution of one image whose input channel c is the H x W plane planes[c]
// (channels of several tensors, as a concatenation would hold them); false, with nothing
// written, when no vector table is chosen or the direct convolution is switched off.
bool DirectConvOverPlanes(float* out, const float* const* planes, const float* weights,
                          const float* bias, int C_in, int C_out, int H, int W, int OH, int OW,
                          int KH, int KW, int SH, int SW, int PT, int PL, bool relu);

// Portable GELU forms shared by the activation, batch-norm and block kernels.
float ExactGeluValue(float x);
float ApproxGeluValue(float x);

}  // namespace zizir::detail::kernels::internal
