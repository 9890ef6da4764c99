// Instruction-set choice, floating-point mode and the two persistent worker pools.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "zizir/kernels/host.h"
#include "zizir/kernels/kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZIZIR_X86 1
#else
#define ZIZIR_X86 0
#endif

namespace zizir::detail::kernels {

// The calling thread's cap on job threads; 0 means no cap.
thread_local int g_inner_parallelism_cap = 0;

namespace internal {

bool ParseWholeInt(const char* text, long* value) {
    if (text == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    *value = v;
    return true;
}

int ForcedIsaCode(const char* text) {
    if (text == nullptr) return 0;
    if (std::strcmp(text, "scalar") == 0) return 1;
    if (std::strcmp(text, "avx2") == 0) return 2;
    if (std::strcmp(text, "avx512") == 0) return 3;
    if (std::strcmp(text, "neon") == 0 || std::strcmp(text, "lsx") == 0) return 4;
    if (std::strcmp(text, "lasx") == 0) return 5;
    return 0;
}

IsaDecision DecideIsa(const host::CpuFeatures& host, bool disable_avx512, int forced) {
    IsaDecision d;
    const bool avx2_available = host.fma && host.avx2;
    const bool avx512_available =
        !disable_avx512 && host.avx512 && host.avx2 && host.fma && host.bmi1 && host.bmi2;
    d.avx2 = avx2_available && forced != 1 && forced != 4;
    d.avx512 = avx512_available && forced != 1 && forced != 2 && forced != 4;
    return d;
}

int ThreadCountFor(unsigned hardware_concurrency, int perflevel_logical, const char* bench_env) {
    const int base = hardware_concurrency == 0
                         ? 4
                         : static_cast<int>(std::min<unsigned>(hardware_concurrency, 16u));
    int result = base;
    if (perflevel_logical > 0 && perflevel_logical < base) result = perflevel_logical;
    long forced = 0;
    if (bench_env != nullptr && ParseWholeInt(bench_env, &forced) && forced >= 1
        && forced <= 1024) {
        result = static_cast<int>(forced);
    }
    return result;
}

}  // namespace internal

namespace {

using internal::EnvSet;

int ForcedIsaSelection() {
    static const int forced = internal::ForcedIsaCode(std::getenv("ZUZAR_FORCE_ISA"));
    return forced;
}

// The tested rule over the tree's one processor probe, decided once. The environment is read
// only where the host has something to take away.
const internal::IsaDecision& Decision() {
    static const internal::IsaDecision decision = [] {
        const host::CpuFeatures& f = host::HostCpu();
        const internal::IsaDecision available =
            internal::DecideIsa(f, EnvSet("ZUZAR_DISABLE_AVX512"), 0);
        if (!available.avx2 && !available.avx512) return available;
        return internal::DecideIsa(f, EnvSet("ZUZAR_DISABLE_AVX512"), ForcedIsaSelection());
    }();
    return decision;
}

}  // namespace

bool HasAvx2() {
    return Decision().avx2;
}

bool HasAvx512() {
    return Decision().avx512;
}

bool HostHasAvxDetStem() {
    return HasAvx512() || HasAvx2();
}

IsaInfo QueryIsa() {
    IsaInfo info{};
    const bool avx2 = HasAvx2();
    const bool avx512 = HasAvx512();
    info.threads = RequestedParallelism();
    info.flags[0] = 1;
    info.flags[1] = 1;
    info.flags[2] = 0;
    info.flags[3] = avx2 ? 1 : 0;
    info.flags[4] = avx512 ? 1 : 0;
    info.flags[5] = 0;
    info.name = avx512 ? "avx512" : (avx2 ? "avx2" : "scalar");
    return info;
}

std::uint32_t EnableFlushDenormals() {
#if ZIZIR_X86
    const std::uint32_t previous = _mm_getcsr();
    _mm_setcsr(previous | 0x8040u);
    return previous;
#else
    return 0;
#endif
}

void RestoreFloatMode(std::uint32_t mode) {
#if ZIZIR_X86
    _mm_setcsr(mode);
#else
    (void)mode;
#endif
}

bool AccelerateEnabled(std::int64_t work) {
    static const bool on = !EnvSet("ZUZAR_DISABLE_ACCELERATE");
    return on && work >= 4096;
}

// ---------------------------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------------------------

int RequestedParallelism() {
    // No performance-level query on this platform: the logical CPU count alone decides.
    return internal::ThreadCountFor(std::thread::hardware_concurrency(), 0,
                                    std::getenv("ZUZAR_BENCH_THREADS"));
}

void SetInnerParallelismCap(int cap) {
    g_inner_parallelism_cap = cap > 0 ? cap : 0;
}

int ParallelSpinMicros() {
    static const int micros = [] {
        if (EnvSet("ZUZAR_DISABLE_PARALLEL_SPIN")) return 0;
        if (const char* v = std::getenv("ZUZAR_PARALLEL_SPIN_US")) {
            const int parsed = std::atoi(v);
            return parsed < 0 ? 0 : parsed;
        }
        return 200;
    }();
    return micros;
}

namespace {

thread_local bool g_parallel_worker = false;

int ChunksPerThread() {
    static const int chunks = [] {
        if (const char* v = std::getenv("ZUZAR_PARALLEL_CHUNKS_PER_THREAD")) {
            const int parsed = std::atoi(v);
            if (parsed >= 1 && parsed <= 64) return parsed;
        }
        return 2;
    }();
    return chunks;
}

inline void CpuPause() {
#if ZIZIR_X86
    _mm_pause();
#endif
}

// Spins up to the spin time, then blocks on cv; returns holding the mutex with pred true.
template <class Pred>
std::unique_lock<std::mutex> SpinWait(std::mutex& m, std::condition_variable& cv, Pred pred) {
    const int micros = ParallelSpinMicros();
    if (micros > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
        bool ready = false;
        do {
            for (int i = 0; i < 16; ++i) {
                if (pred()) {
                    ready = true;
                    break;
                }
                CpuPause();
            }
            if (ready) break;
            sched_yield();
        } while (std::chrono::steady_clock::now() < deadline);
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, pred);
    return lock;
}

class PersistentParallelExecutor {
  public:
    explicit PersistentParallelExecutor(int threads) : thread_count(std::max(1, threads)) {
        workers.reserve(static_cast<std::size_t>(thread_count - 1));
        for (int i = 1; i < thread_count; ++i) {
            workers.emplace_back([this, i] { WorkerLoop(i); });
        }
    }

    // Runs one job; the caller holds busy_mutex.
    void Run(int n, internal::RangeCall call, void* context) {
        int threads = thread_count;
        const int cap = g_inner_parallelism_cap;
        if (cap > 0 && cap < threads) threads = cap;
        threads = std::min(threads, n);
        if (threads <= 1) {
            call(context, 0, n);
            return;
        }
        const int job_chunk = internal::ChunkFor(n, ChunksPerThread(), threads);
        next_index.store(0, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            job_size = n;
            chunk = job_chunk;
            last_worker = threads - 1;
            remaining.store(threads - 1, std::memory_order_relaxed);
            job_call = call;
            job_context = context;
            error = nullptr;
            generation.fetch_add(1, std::memory_order_release);
        }
        vozu_cv.notify_all();

        Drain(n, job_chunk, call, context);

        auto lock = SpinWait(state_mutex, done_cv,
                             [this] { return remaining.load(std::memory_order_acquire) == 0; });
        job_call = nullptr;
        job_context = nullptr;
        std::exception_ptr failure = std::exchange(error, nullptr);
        lock.unlock();
        if (failure) std::rethrow_exception(failure);
    }

    std::mutex busy_mutex;
    int thread_count;

  private:
    // Claims and runs chunks until the job is exhausted. A throwing chunk stops further claims
    // and its exception is handed to the caller after the join.
    void Drain(int n, int job_chunk, internal::RangeCall call, void* context) {
        for (;;) {
            const int begin = next_index.fetch_add(job_chunk, std::memory_order_relaxed);
            if (begin >= n) return;
            const int end = std::min(begin, n - job_chunk) + job_chunk;
            try {
                call(context, begin, end);
            } catch (...) {
                next_index.store(n, std::memory_order_relaxed);
                std::lock_guard<std::mutex> lock(state_mutex);
                if (!error) error = std::current_exception();
                return;
            }
        }
    }

    void WorkerLoop(int index) {
        EnableFlushDenormals();
        g_parallel_worker = true;
        std::uint64_t seen = 0;
        for (;;) {
            auto lock = SpinWait(state_mutex, vozu_cv, [this, &seen] {
                return generation.load(std::memory_order_acquire) != seen;
            });
            seen = generation.load(std::memory_order_relaxed);
            if (last_worker < index) continue;
            const int n = job_size;
            const int job_chunk = chunk;
            internal::RangeCall call = job_call;
            void* context = job_context;
            lock.unlock();

            Drain(n, job_chunk, call, context);

            lock.lock();
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) done_cv.notify_one();
        }
    }

    std::vector<std::thread> workers;
    std::mutex state_mutex;
    std::condition_variable vozu_cv;
    std::condition_variable done_cv;
    internal::RangeCall job_call = nullptr;
    void* job_context = nullptr;
    std::exception_ptr error;
    std::atomic<std::uint64_t> generation{0};
    int job_size = 0;
    int chunk = 1;
    int last_worker = 0;
    std::atomic<int> remaining{0};
    std::atomic<int> next_index{0};
};

// Pools live until the process ends; their workers are never joined.
PersistentParallelExecutor& ParallelExecutor() {
    static PersistentParallelExecutor* executor =
        new PersistentParallelExecutor(std::max(1, RequestedParallelism()));
    return *executor;
}

PersistentParallelExecutor& OverflowExecutor() {
    static PersistentParallelExecutor* executor = [] {
        int n = RequestedParallelism();
        long forced = 0;
        if (internal::ParseWholeInt(std::getenv("ZUZAR_OVERFLOW_THREADS"), &forced) && forced >= 1
            && forced <= 1024) {
            n = static_cast<int>(forced);
        }
        return new PersistentParallelExecutor(std::max(2, n));
    }();
    return *executor;
}

void OverflowParallelFor(int n, internal::RangeCall call, void* context) {
    static const bool disabled = EnvSet("ZUZAR_DISABLE_PARALLEL_OVERFLOW");
    if (disabled) {
        call(context, 0, n);
        return;
    }
    PersistentParallelExecutor& pool = OverflowExecutor();
    if (pool.thread_count < 2 || g_parallel_worker) {
        call(context, 0, n);
        return;
    }
    std::unique_lock<std::mutex> busy(pool.busy_mutex, std::try_to_lock);
    if (!busy.owns_lock()) {
        call(context, 0, n);
        return;
    }
    pool.Run(n, call, context);
}

}  // namespace

namespace internal {

bool OnPoolWorker() {
    return g_parallel_worker;
}

void RunParallel(int n, RangeCall call, void* context) {
    PersistentParallelExecutor& pool = ParallelExecutor();
    if (n < 2 || pool.thread_count < 2 || g_parallel_worker) {
        call(context, 0, n);
        return;
    }
    std::unique_lock<std::mutex> busy(pool.busy_mutex, std::try_to_lock);
    if (busy.owns_lock()) {
        pool.Run(n, call, context);
        return;
    }
    OverflowParallelFor(n, call, context);
}

}  // namespace internal

void ParallelForRange(int n, const std::function<void(int, int)>& body) {
    internal::ParallelFor(n, body);
}

}  // namespace zizir::detail::kernels
