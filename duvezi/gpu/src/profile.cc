// The GPU profile: counters of host-side GPU work and the report printed after each run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "arena_state.h"
#include "runtime.h"
#include "zizir/gpu/arena.h"
#include "zizir/gpu/metal_driver.h"

namespace zizir::detail {

namespace {

bool ProfileRequested() {
    static const bool on = std::getenv("ZUZAR_GPU_PROFILE") != nullptr;
    return on;
}

template <class F>
GpuProfileCounters Combine(const GpuProfileCounters& a, const GpuProfileCounters& b, F f) {
    GpuProfileCounters c;
    c.fence_ms = f(a.fence_ms, b.fence_ms);
    c.submit_ms = f(a.submit_ms, b.submit_ms);
    c.upload_ms = f(a.upload_ms, b.upload_ms);
    c.download_ms = f(a.download_ms, b.download_ms);
    c.descriptor_ms = f(a.descriptor_ms, b.descriptor_ms);
    c.barrier_ms = f(a.barrier_ms, b.barrier_ms);
    c.record_ms = f(a.record_ms, b.record_ms);
    c.dispatch_gpu_ms = f(a.dispatch_gpu_ms, b.dispatch_gpu_ms);
    c.gpu_gap_ms = f(a.gpu_gap_ms, b.gpu_gap_ms);
    c.fences = f(a.fences, b.fences);
    c.submits = f(a.submits, b.submits);
    c.uploads = f(a.uploads, b.uploads);
    c.downloads = f(a.downloads, b.downloads);
    c.descriptors = f(a.descriptors, b.descriptors);
    c.barriers = f(a.barriers, b.barriers);
    c.dispatches = f(a.dispatches, b.dispatches);
    return c;
}

void SetName(std::string VulkanBinaryRuntime::*field, const char* name) {
    if (!ProfileRequested() || name == nullptr || *name == '\0') return;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.*field = name;
}

}  // namespace

double ProfileTimer::Now() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

GpuProfileCounters GpuProfileCounters::Minus(const GpuProfileCounters& o) const {
    return Combine(*this, o, [](auto x, auto y) { return x - y; });
}

void GpuProfileCounters::Add(const GpuProfileCounters& o) {
    *this = Combine(*this, o, [](auto x, auto y) { return x + y; });
}

void VulkanTensorArena::SetGpuProfileScope(const char* name) {
    if (state_ != nullptr) SetName(&VulkanBinaryRuntime::profile_scope, name);
}

void VulkanTensorArena::SetGpuProfileLabel(const char* name) {
    if (state_ != nullptr) SetName(&VulkanBinaryRuntime::profile_label, name);
}

void VulkanTensorArena::PrintGpuProfile(double wall_ms) {
    if (state_ == nullptr) return;
    VulkanBinaryRuntime& rt = Runtime();
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (!rt.profiling) return;
    }
    // The runtime always runs over the in-process subset, so its own report comes first.
    zizir_metal_print_profile();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const GpuProfileCounters d = rt.profile.Minus(rt.profile_reported);
    rt.profile_reported = rt.profile;
    GpuProfileCounters& total = rt.scope_totals[rt.profile_scope];
    total.Add(d);
    std::string out = "zizir_gpu_profile scope=" + rt.profile_scope;
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        " wall=%g gpu_dispatch=%g gpu_gap=%g fence=%g submit=%g upload=%g download=%g "
        "descriptor=%g barrier=%g record=%g dispatches=%llu submits=%llu fences=%llu "
        "barriers=%llu descriptors=%llu uploads=%llu downloads=%llu\n",
        wall_ms, d.dispatch_gpu_ms, d.gpu_gap_ms, d.fence_ms, d.submit_ms, d.upload_ms,
        d.download_ms, d.descriptor_ms, d.barrier_ms, d.record_ms,
        static_cast<unsigned long long>(d.dispatches), static_cast<unsigned long long>(d.submits),
        static_cast<unsigned long long>(d.fences), static_cast<unsigned long long>(d.barriers),
        static_cast<unsigned long long>(d.descriptors), static_cast<unsigned long long>(d.uploads),
        static_cast<unsigned long long>(d.downloads));
    out += buf;
    std::vector<std::pair<double, std::string>> labels;
    labels.reserve(rt.label_ms.size());
    for (const auto& [label, ms] : rt.label_ms)
        labels.emplace_back(ms, label);
    std::sort(labels.begin(), labels.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < labels.size() && i < 12; ++i) {
        const auto it = rt.label_counts.find(labels[i].second);
        const unsigned long long n = it == rt.label_counts.end() ? 0 : it->second;
        std::snprintf(buf, sizeof buf, " %g ms x%llu\n", labels[i].first, n);
        out += "  " + labels[i].second + buf;
    }
    rt.label_ms.clear();
    rt.label_counts.clear();
    std::snprintf(buf, sizeof buf,
                  " gpu_dispatch=%g gpu_gap=%g fence=%g submit=%g upload=%g download=%g "
                  "descriptor=%g barrier=%g record=%g dispatches=%llu submits=%llu fences=%llu\n",
                  total.dispatch_gpu_ms, total.gpu_gap_ms, total.fence_ms, total.submit_ms,
                  total.upload_ms, total.download_ms, total.descriptor_ms, total.barrier_ms,
                  total.record_ms, static_cast<unsigned long long>(total.dispatches),
                  static_cast<unsigned long long>(total.submits),
                  static_cast<unsigned long long>(total.fences));
    out += "zizir_gpu_profile_total scope=" + rt.profile_scope + buf;
    std::fputs(out.c_str(), stderr);
}

}  // namespace zizir::detail
