// The per-shape verdicts of one hybrid offload: whether the GPU computed that shape correctly
// and no slower on this device. Each is measured at most once per process, under the table's
// mutex (concurrent first callers wait for it), and never changed afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace zizir::detail {

class HybridAdmissions {
  public:
    template <class Test>
    bool Admitted(std::uint64_t key, Test test) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = verdicts_.find(key);
        if (it != verdicts_.end()) return it->second;
        const bool ok = test();
        verdicts_.emplace(key, ok);
        return ok;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, bool> verdicts_;
};

}  // namespace zizir::detail
