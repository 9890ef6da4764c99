// Prints what the kernel runtime decided in this process, so tests can run it under different
// environments: instruction-set answers, pool size and how many threads shared one job.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "zizir/kernels/kernels.h"

int main() {
    namespace k = zizir::detail::kernels;
    const k::IsaInfo info = k::QueryIsa();
    std::mutex mu;
    std::set<std::thread::id> ids;
    k::ParallelForRange(64, [&](int b, int e) {
        for (int i = b; i < e; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lock(mu);
            ids.insert(std::this_thread::get_id());
        }
    });
    std::printf("avx2=%d avx512=%d name=%s threads=%d workers=%d detstem=%d\n",
                k::HasAvx2() ? 1 : 0, k::HasAvx512() ? 1 : 0, info.name, info.threads,
                static_cast<int>(ids.size()), k::HostHasAvxDetStem() ? 1 : 0);
    return 0;
}
