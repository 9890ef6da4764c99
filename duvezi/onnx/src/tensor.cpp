#include "zizir/tensor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zizir::detail {
namespace {

constexpr std::size_t kMinPooled = 4096;
constexpr std::size_t kMaxPooled = 2097152;
constexpr std::size_t kLargeSlot = 4194304;
constexpr std::size_t kMaxEntries = 8;
constexpr std::size_t kDefaultBudget = 2097152;

struct ThreadPool {
    std::vector<FloatBuffer> entries;
    FloatBuffer large;
    bool has_large = false;
};

ThreadPool& LocalPool() {
    thread_local ThreadPool pool;
    return pool;
}

std::size_t PoolBudgetFloats() {
    const char* v = std::getenv("ZUZAR_ACTIVATION_POOL_MAX_MB");
    if (v == nullptr || *v == '\0') return kDefaultBudget;
    errno = 0;
    char* end = nullptr;
    unsigned long long mb = std::strtoull(v, &end, 10);
    if (end == v || *end != '\0' || errno == ERANGE) return kDefaultBudget;
    if (mb >= (1ULL << 46)) return kDefaultBudget;
    return static_cast<std::size_t>(mb * 262144ULL);
}

// Activations come and go in the same sizes on every run. By default glibc hands blocks of a
// few MiB to mmap and returns them on free, so each run faults in and zeroes tens of MiB of
// fresh pages; keeping them in the heap lets the next run reuse them. Once per process.
void KeepActivationsInHeap() {
#if defined(__GLIBC__)
    static const bool done = [] {
        if (std::getenv("ZUZAR_DISABLE_HEAP_RETENTION") != nullptr) return false;
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
        return true;
    }();
    (void)done;
#endif
}

}  // namespace

void Fail(const std::string& message) {
    throw std::runtime_error("zuzar ONNX: " + message);
}

std::uint64_t Elements(const std::vector<std::int64_t>& shape) {
    std::uint64_t n = 1;
    for (std::int64_t d : shape) {
        if (d < 0) Fail("invalid tensor shape");
        std::uint64_t u = static_cast<std::uint64_t>(d);
        if (u != 0 && n > std::numeric_limits<std::uint64_t>::max() / u)
            Fail("invalid tensor shape");
        n *= u;
    }
    return n;
}

void RequireValues(const Tensor& t) {
    if (t.data.size() != Elements(t.shape))
        Fail("tensor values do not match shape " + ShapeDump(t.shape));
}

std::string ShapeDump(const std::vector<std::int64_t>& shape) {
    std::string s;
    for (std::int64_t d : shape) {
        s += std::to_string(d);
        s += ',';
    }
    return s;
}

void ResizeUninitialized(FloatBuffer& data, std::size_t n) {
    if (n <= data.size()) {
        data.resize(n);
        return;
    }
    if (n > data.capacity()) {
        FloatBuffer grown;
        grown.reserve(n);
        grown.assign(data.begin(), data.end());
        data.swap(grown);
    }
    data.resize(n);  // default-init allocator: new floats stay unwritten
}

void RecycleActivation(FloatBuffer& data) {
    static const bool disabled = std::getenv("ZUZAR_DISABLE_ACTIVATION_POOL") != nullptr;
    if (disabled) return;
    const std::size_t cap = data.capacity();
    ThreadPool& pool = LocalPool();
    if (cap >= kLargeSlot) {
        if (pool.has_large && pool.large.capacity() > cap) return;
        pool.large = FloatBuffer();
        pool.large.swap(data);
        pool.has_large = true;
        return;
    }
    const std::size_t budget = PoolBudgetFloats();
    if (cap < kMinPooled || cap > kMaxPooled || cap > budget) return;
    for (;;) {
        if (pool.entries.empty()) break;
        std::size_t total = 0;
        for (const auto& e : pool.entries)
            total += e.capacity();
        if (pool.entries.size() <= kMaxEntries - 1 && total + cap <= budget) break;
        std::size_t largest = 0;
        for (std::size_t i = 1; i < pool.entries.size(); ++i) {
            if (pool.entries[i].capacity() > pool.entries[largest].capacity()) largest = i;
        }
        pool.entries.erase(pool.entries.begin() + static_cast<std::ptrdiff_t>(largest));
    }
    pool.entries.emplace_back();
    pool.entries.back().swap(data);
}

FloatBuffer PooledActivation(std::size_t n) {
    KeepActivationsInHeap();
    static const bool disabled = std::getenv("ZUZAR_DISABLE_ACTIVATION_POOL") != nullptr;
    if (!disabled) {
        ThreadPool& pool = LocalPool();
        if (n >= kLargeSlot && pool.has_large && pool.large.capacity() >= n) {
            FloatBuffer out;
            out.swap(pool.large);
            pool.has_large = false;
            if (out.size() != n) ResizeUninitialized(out, n);
            return out;
        }
        std::ptrdiff_t chosen = -1;
        for (std::size_t i = 0; i < pool.entries.size(); ++i) {
            if (pool.entries[i].size() == n) {
                chosen = static_cast<std::ptrdiff_t>(i);
                break;
            }
        }
        if (chosen < 0) {
            for (std::size_t i = 0; i < pool.entries.size(); ++i) {
                const std::size_t c = pool.entries[i].capacity();
                if (c >= n
                    && (chosen < 0
                        || c < pool.entries[static_cast<std::size_t>(chosen)].capacity())) {
                    chosen = static_cast<std::ptrdiff_t>(i);
                }
            }
        }
        if (chosen >= 0) {
            FloatBuffer out;
            out.swap(pool.entries[static_cast<std::size_t>(chosen)]);
            if (static_cast<std::size_t>(chosen) != pool.entries.size() - 1) {
                pool.entries[static_cast<std::size_t>(chosen)].swap(pool.entries.back());
            }
            pool.entries.pop_back();
            if (out.size() != n) ResizeUninitialized(out, n);
            return out;
        }
    }
    FloatBuffer out;
    ResizeUninitialized(out, n);
    return out;
}

Tensor::Tensor(std::vector<std::int64_t> s) : shape(std::move(s)) {
    data.assign(static_cast<std::size_t>(Elements(shape)), 0.0f);
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
    if (this != &other) {
        FloatBuffer().swap(data);
        std::vector<std::int64_t>().swap(shape);
        shape = std::move(other.shape);
        data = std::move(other.data);
    }
    return *this;
}

Tensor PooledCopy(const Tensor& x) {
    FloatBuffer d = PooledActivation(x.data.size());
    if (!x.data.empty()) std::memcpy(d.data(), x.data.data(), x.data.size() * sizeof(float));
    return Tensor(x.shape, std::move(d));
}

Tensor PooledTensor(std::vector<std::int64_t> shape) {
    const std::uint64_t n = Elements(shape);
    return Tensor(std::move(shape), PooledActivation(static_cast<std::size_t>(n)));
}

Tensor::~Tensor() {
    RecycleActivation(data);
}

}  // namespace zizir::detail
