// A fixed team of worker threads running one parallel loop at a time, and the recycled float
// scratch buffers of the detection network's runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zizir::vessil {

class Pool {
  public:
    using Body = std::function<void(std::int32_t, std::int32_t)>;

    // A count below 2 gives one participant (the caller) and no worker.
    explicit Pool(std::int32_t threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Splits [0, count) into at most `participants` contiguous parts of at least `grain` items
    // (part k covers count * k / parts up to count * (k + 1) / parts), runs part 0 on the
    // caller and the others on the workers, and returns when all are done. The body must not
    // throw and must not call For on the same pool.
    void For(std::int32_t count, std::int32_t grain, const Body& body);

    std::int32_t participants() const { return n_; }

  private:
    void Loop(std::int32_t index);
    void Stop();

    std::int32_t n_ = 1;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::mutex call_mu_;
    std::condition_variable go_;
    std::condition_variable done_;
    const Body* job_ = nullptr;
    std::int32_t total_ = 0;
    std::int32_t parts_ = 0;
    std::int32_t pending_ = 0;
    std::uint64_t gen_ = 0;
    bool stop_ = false;
};

// Runs fn(i) for every i in [0, count) on `workers` threads started for the call (the caller
// is one of them), which take the next index from one shared counter. The first failure stops
// the others from taking more and is raised once all have finished; a thread that cannot be
// started raises std::system_error "thread constructor failed".
void RunOnThreads(std::int32_t workers, std::int32_t count,
                  const std::function<void(std::int32_t)>& fn);

// Scratch buffers. While a free list is bound to the thread, buffers handed back stay in it and
// are handed out again by best fit; elsewhere both calls are plain allocation and release.
std::vector<float> Take(std::uint64_t count, bool zero);
void Give(std::vector<float>&& buffer);

// Binds `list` to the calling thread for the life of the object (the owner holds its own run
// lock meanwhile); on destruction unbinds and trims the list to max(2 x peak, 64 MiB).
class FreeListBinding {
  public:
    explicit FreeListBinding(std::vector<std::vector<float>>& list);
    ~FreeListBinding();
    FreeListBinding(const FreeListBinding&) = delete;
    FreeListBinding& operator=(const FreeListBinding&) = delete;

  private:
    std::vector<std::vector<float>>& list_;
};

// Bytes handed out and not yet given back, and their peak since the binding (this thread).
std::uint64_t ScratchLive();
std::uint64_t ScratchPeak();

}  // namespace zizir::vessil
