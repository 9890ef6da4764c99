#include "pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace zizir::vessil {

Pool::Pool(std::int32_t threads) : n_(threads < 2 ? 1 : threads) {
    workers_.reserve(static_cast<std::size_t>(n_ - 1));
    try {
        for (std::int32_t j = 1; j < n_; ++j)
            workers_.emplace_back([this, j] { Loop(j); });
    } catch (...) {
        // Workers already started are stopped and joined before the failure goes on.
        Stop();
        throw;
    }
}

Pool::~Pool() {
    Stop();
}

void Pool::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        ++gen_;
    }
    go_.notify_all();
    for (auto& t : workers_)
        t.join();
    workers_.clear();
}

namespace {
std::int32_t PartBegin(std::int32_t total, std::int32_t k, std::int32_t parts) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(total) * k / parts);
}
}  // namespace

void Pool::For(std::int32_t count, std::int32_t grain, const Body& body) {
    const std::int32_t g = std::max(grain, 1);
    std::int32_t parts = static_cast<std::int32_t>((static_cast<std::int64_t>(count) + g - 1) / g);
    parts = std::min(parts, n_);
    if (parts <= 1) {
        if (count >= 1) body(0, count);
        return;
    }
    std::lock_guard<std::mutex> call(call_mu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        job_ = &body;
        total_ = count;
        parts_ = parts;
        pending_ = parts - 1;
        ++gen_;
    }
    go_.notify_all();
    body(0, PartBegin(count, 1, parts));
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
}

void Pool::Loop(std::int32_t index) {
    std::uint64_t seen = 0;
    while (true) {
        std::int32_t parts, total;
        const Body* body;
        {
            std::unique_lock<std::mutex> lock(mu_);
            go_.wait(lock, [&] { return gen_ != seen; });
            if (stop_) return;
            seen = gen_;
            parts = parts_;
            total = total_;
            body = job_;
        }
        if (index < parts) {
            (*body)(PartBegin(total, index, parts), PartBegin(total, index + 1, parts));
            std::lock_guard<std::mutex> lock(mu_);
            if (--pending_ == 0) done_.notify_one();
        }
    }
}

void RunOnThreads(std::int32_t workers, std::int32_t count,
                  const std::function<void(std::int32_t)>& fn) {
    std::atomic<std::int32_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mu;
    auto work = [&] {
        while (true) {
            const std::int32_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                fn(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_mu);
                if (!failure) failure = std::current_exception();
                next.store(count);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    try {
        for (std::int32_t t = 1; t < workers; ++t)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
        next.store(count);
        for (auto& t : threads)
            t.join();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }
    work();
    for (auto& t : threads)
        t.join();
    if (failure) std::rethrow_exception(failure);
}

namespace {

thread_local std::vector<std::vector<float>>* g_free = nullptr;
thread_local std::uint64_t g_live = 0;
thread_local std::uint64_t g_peak = 0;

std::uint64_t Bytes(const std::vector<float>& v) {
    return static_cast<std::uint64_t>(v.capacity()) * sizeof(float);
}

}  // namespace

std::vector<float> Take(std::uint64_t count, bool zero) {
    std::vector<float> buf;
    bool found = false;
    if (g_free != nullptr && !g_free->empty()) {
        std::size_t best = g_free->size();
        for (std::size_t i = 0; i < g_free->size(); ++i) {
            const std::uint64_t cap = (*g_free)[i].capacity();
            if (cap >= count && (best == g_free->size() || cap < (*g_free)[best].capacity()))
                best = i;
        }
        if (best < g_free->size()) {
            buf = std::move((*g_free)[best]);
            g_free->erase(g_free->begin() + static_cast<std::ptrdiff_t>(best));
            found = true;
        }
    }
    if (!found && count > 0 && std::getenv("ZUZAR_VESSIL_DEBUG_ALLOC") != nullptr) {
        std::fprintf(stderr, "alloc miss %zu MB\n", static_cast<std::size_t>(count * 4 / 1048576));
    }
    if (zero) {
        buf.assign(static_cast<std::size_t>(count), 0.0f);
    } else {
        buf.resize(static_cast<std::size_t>(count));
    }
    g_live += Bytes(buf);
    g_peak = std::max(g_peak, g_live);
    return buf;
}

void Give(std::vector<float>&& buffer) {
    const std::uint64_t b = Bytes(buffer);
    g_live = g_live > b ? g_live - b : 0;
    if (g_free != nullptr && b > 16384) {
        g_free->push_back(std::move(buffer));
    } else {
        std::vector<float>().swap(buffer);
    }
}

FreeListBinding::FreeListBinding(std::vector<std::vector<float>>& list) : list_(list) {
    g_free = &list_;
    g_live = 0;
    g_peak = 0;
}

FreeListBinding::~FreeListBinding() {
    g_free = nullptr;
    std::stable_sort(list_.begin(), list_.end(),
                     [](const std::vector<float>& a, const std::vector<float>& b) {
                         return a.capacity() > b.capacity();
                     });
    const std::uint64_t budget = std::max<std::uint64_t>(2 * g_peak, 67108864ull);
    std::uint64_t sum = 0;
    std::size_t keep = 0;
    while (keep < list_.size() && sum + Bytes(list_[keep]) <= budget) {
        sum += Bytes(list_[keep]);
        ++keep;
    }
    list_.resize(keep);
}

std::uint64_t ScratchLive() {
    return g_live;
}
std::uint64_t ScratchPeak() {
    return g_peak;
}

}  // namespace zizir::vessil
