// CTC decoding, recognition batch plans, the indexed executor and the float mode.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>

#include "zizir/detail/numerics.hpp"

namespace zizir::detail {

// ---- CTC decoding ----

DecodedLine DecodeCTC(const CtcView& out, std::uint64_t row, const std::vector<std::string>& dict) {
    if (row >= static_cast<std::uint64_t>(std::max(out.batch, 0))) {
        zizir::Fail("unexpected recognizer output");
    }
    std::uint64_t start = 0;
    std::int64_t length = 0;
    if (out.row_lengths.empty()) {
        start = row * static_cast<std::uint64_t>(out.steps);
        length = out.steps;
    } else {
        if (out.row_lengths.size() != static_cast<std::size_t>(out.batch)
            || out.row_offsets.size() != static_cast<std::size_t>(out.batch)) {
            zizir::Fail("invalid ragged recognizer output");
        }
        start = out.row_offsets[row];
        length = out.row_lengths[row];
    }
    DecodedLine line;
    if (length <= 0) return line;
    std::int32_t previous = -1;
    std::int32_t count = 0;
    float sum = 0.0f;
    const auto vocab = static_cast<std::int32_t>(dict.size());
    for (std::int64_t j = 0; j < length; ++j) {
        const std::int32_t l = out.labels[start + j];
        if (l < 0 || l >= vocab) zizir::Fail("dictionary vocab does not match recognition model");
        if (l != 0 && l != previous) {
            line.text += dict[static_cast<std::size_t>(l)];
            sum += out.probs[start + j];
            ++count;
        }
        previous = l;
    }
    line.score = count > 0 ? sum / static_cast<float>(count) : 0.0f;
    return line;
}

std::int32_t DecodeCTCChars(const CtcView& out, std::uint64_t row,
                            std::vector<std::int32_t>& positions, std::vector<float>& scores) {
    positions.clear();
    scores.clear();
    std::uint64_t start = 0;
    std::int32_t length = 0;
    if (out.row_lengths.empty()) {
        start = row * static_cast<std::uint64_t>(out.steps);
        length = out.steps;
    } else {
        start = out.row_offsets[row];
        length = out.row_lengths[row];
    }
    if (length <= 0) return length;
    std::int32_t previous = -1;
    for (std::int32_t j = 0; j < length; ++j) {
        const std::int32_t l = out.labels[start + j];
        if (l != 0 && l != previous) {
            positions.push_back(j);
            scores.push_back(out.probs[start + j]);
        }
        previous = l;
    }
    return length;
}

std::optional<std::uint64_t> ParseTraceIndex(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> TraceOcrCropResult() {
    static const std::optional<std::uint64_t> value =
        ParseTraceIndex(std::getenv("ZUZAR_TRACE_OCR_CROP_RESULT"));
    return value;
}

// ---- recognition batch planning ----

bool ParseRecFast(const char* value, bool option) {
    if (value == nullptr || *value == '\0') return option;
    return !(std::strcmp(value, "0") == 0 || std::strcmp(value, "false") == 0);
}

std::int32_t ParseRecWidthAlign(const char* disable, const char* value) {
    if (disable != nullptr) return 0;
    if (value == nullptr || *value == '\0') return 32;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0) return 32;
    if (static_cast<unsigned long long>(v) >= 4097ull) return 32;
    return static_cast<std::int32_t>(v);
}

bool RecFastFromEnv(bool option) {
    static const char* value = std::getenv("ZUZAR_REC_FAST");
    static const bool set = value != nullptr && *value != '\0';
    static const bool fast = set && ParseRecFast(value, false);
    return set ? fast : option;
}

std::int32_t RecWidthAlignFromEnv() {
    static const std::int32_t align = ParseRecWidthAlign(
        std::getenv("ZUZAR_DISABLE_REC_WIDTH_ALIGN"), std::getenv("ZUZAR_REC_WIDTH_ALIGN"));
    return align;
}

std::vector<std::uint64_t> BaseOrder(const std::vector<std::int32_t>& w,
                                     const std::vector<std::int32_t>& h) {
    std::vector<std::uint64_t> order(w.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        return static_cast<double>(w[a]) / static_cast<double>(h[a])
               < static_cast<double>(w[b]) / static_cast<double>(h[b]);
    });
    return order;
}

RecPlan PlanRecognition(const std::vector<std::int32_t>& w, const std::vector<std::int32_t>& h,
                        const RecPlanSettings& s, const RecOrderFn& rec_order) {
    RecPlan plan;
    const std::size_t n = w.size();
    if (n == 0) return plan;
    const std::int32_t H = s.rec_height;
    const std::int32_t max_w = std::max(1, s.rec_max_width);
    const std::uint64_t B = static_cast<std::uint64_t>(std::max(1, s.rec_batch));
    const std::int32_t min_width = H * 320 / 48;
    if (!s.fast) {
        std::vector<double> ratios(n);
        for (std::size_t i = 0; i < n; ++i)
            ratios[i] = static_cast<double>(w[i]) / h[i];
        if (n < 2) {
            plan.order = BaseOrder(w, h);
        } else {
            bool accepted = false;
            if (rec_order) {
                std::vector<std::uint64_t> list(n, n);
                rec_order(ratios, list);
                if (list.size() == n) {
                    std::vector<bool> seen(n, false);
                    accepted = true;
                    for (std::uint64_t v : list) {
                        if (v >= n || seen[v]) {
                            accepted = false;
                            break;
                        }
                        seen[v] = true;
                    }
                    if (accepted) plan.order = list;
                }
            }
            if (!accepted) {
                plan.order.assign(n, 0);
                NumpyArgsort(ratios.data(), n, plan.order.data());
            }
        }
        for (std::uint64_t start = 0; start < n; start += B) {
            Batch b;
            b.members = start;
            b.count = std::min<std::uint64_t>(B, n - start);
            double ratio = static_cast<double>(min_width) / static_cast<double>(H);
            for (std::uint64_t j = 0; j < b.count; ++j) {
                ratio = std::max(ratio, ratios[plan.order[start + j]]);
            }
            b.ratio = ratio;
            b.width = std::min(max_w, static_cast<std::int32_t>(static_cast<double>(H) * ratio));
            plan.batches.push_back(b);
        }
        return plan;
    }
    const std::int32_t W = max_w;
    const std::int32_t floor_w = std::min(min_width, W);
    std::vector<std::int32_t> padded(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t p = cvc::RecResizedWidth(w[i], h[i], H, W);
        if (s.align >= 2 && p < W) {
            p = ((p + s.align - 1) / s.align) * s.align;
            p = std::min(p, W);
        }
        if (!s.crop_boxes && !s.no_min) p = std::max(p, floor_w);
        padded[i] = p;
    }
    plan.order = BaseOrder(w, h);
    std::stable_sort(plan.order.begin(), plan.order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return padded[a] < padded[b]; });
    std::uint64_t i = 0;
    while (i < n) {
        Batch b;
        b.members = i;
        b.width = padded[plan.order[i]];
        std::uint64_t j = i;
        while (j < n && padded[plan.order[j]] == b.width && j - i < B)
            ++j;
        b.count = j - i;
        b.ratio = static_cast<double>(b.width) / static_cast<double>(H);
        plan.batches.push_back(b);
        i = j;
    }
    return plan;
}

std::vector<Batch> AssignWorkers(const std::vector<Batch>& batches, std::int32_t k) {
    const auto nb = static_cast<std::int32_t>(batches.size());
    if (k < 1 || nb == 0) return batches;
    const std::int32_t per = (nb + k - 1) / k;
    std::vector<std::int32_t> sorted(static_cast<std::size_t>(nb));
    std::iota(sorted.begin(), sorted.end(), 0);
    auto cost = [&](std::int32_t i) {
        return static_cast<std::int32_t>(batches[i].width
                                         * static_cast<std::int32_t>(batches[i].count));
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::int32_t a, std::int32_t b) { return cost(a) > cost(b); });
    std::vector<std::int64_t> load(static_cast<std::size_t>(k), 0);
    std::vector<std::int32_t> given(static_cast<std::size_t>(k), 0);
    std::vector<std::int32_t> cap(static_cast<std::size_t>(k), 0);
    for (std::int32_t w = 0; w < k; ++w)
        cap[w] = std::max(0, std::min(per, nb - w * per));
    std::vector<Batch> out(batches.size());
    for (std::int32_t b : sorted) {
        std::int32_t best = -1;
        for (std::int32_t w = 0; w < k; ++w) {
            if (given[w] >= cap[w]) continue;
            if (best < 0 || load[w] < load[best]) best = w;
        }
        if (best < 0) return batches;
        out[static_cast<std::size_t>(best * per + given[best])] = batches[b];
        given[best] += 1;
        load[best] += cost(b);
    }
    return out;
}

// ---- indexed executor ----

PersistentIndexExecutor::PersistentIndexExecutor(std::int32_t n) : pool_size_(std::max(1, n)) {
    workers_.reserve(static_cast<std::size_t>(pool_size_ - 1));
    for (std::int32_t k = 1; k < pool_size_; ++k) {
        workers_.emplace_back([this, k] { WorkerLoop(k); });
    }
}

PersistentIndexExecutor::~PersistentIndexExecutor() {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        stopping_ = true;
        generation_ += 1;
    }
    vozu_cv_.notify_all();
    for (auto& t : workers_)
        t.join();
}

void PersistentIndexExecutor::WorkerLoop(std::int32_t k) {
    EnableFlushDenormals();
    std::uint64_t seen = 0;
    for (;;) {
        std::function<void(std::int32_t, std::int32_t)> job;
        std::int32_t begin = 0, end = 0;
        bool part = false;
        {
            std::unique_lock<std::mutex> lock(state_mutex_);
            vozu_cv_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (stopping_) return;
            if (k <= active_) {
                part = true;
                const std::int64_t b = static_cast<std::int64_t>(chunk_) * k;
                const std::int64_t e =
                    std::min<std::int64_t>(static_cast<std::int64_t>(chunk_) * (k + 1), total_);
                begin = static_cast<std::int32_t>(std::min<std::int64_t>(b, total_));
                end = static_cast<std::int32_t>(e);
                job = job_;
            }
        }
        if (!part) continue;
        if (begin < end) {
            try {
                job(begin, end);
            } catch (...) {
            }
        }
        job = nullptr;
        std::lock_guard<std::mutex> lock(state_mutex_);
        pending_ -= 1;
        if (pending_ == 0) done_cv_.notify_one();
    }
}

void PersistentIndexExecutor::Run(std::int32_t count, std::int32_t max_workers,
                                  const std::function<void(std::int32_t, std::int32_t)>& range_fn) {
    if (count <= 0) return;
    const std::int32_t p = std::min({std::max(1, max_workers), pool_size_, count});
    std::unique_lock<std::mutex> run(run_mutex_, std::try_to_lock);
    if (p < 2 || !run.owns_lock()) {
        range_fn(0, count);
        return;
    }
    std::int32_t chunk = 0;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        total_ = count;
        chunk_ = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(p) + static_cast<std::uint32_t>(count) - 1u)
            / static_cast<std::uint32_t>(p));
        chunk = chunk_;
        active_ = p - 1;
        pending_ = p - 1;
        job_ = range_fn;
        generation_ += 1;
    }
    vozu_cv_.notify_all();
    std::exception_ptr kept;
    try {
        range_fn(0, std::min(chunk, count));
    } catch (...) {
        kept = std::current_exception();
    }
    {
        std::unique_lock<std::mutex> lock(state_mutex_);
        done_cv_.wait(lock, [&] { return pending_ == 0; });
        job_ = nullptr;
    }
    run.unlock();
    if (kept) std::rethrow_exception(kept);
}

std::int32_t IndexPoolSize(unsigned hardware) {
    if (hardware == 0) return 16;
    return static_cast<std::int32_t>(std::clamp<unsigned>(hardware, 1, 16));
}

PersistentIndexExecutor& IndexExecutor() {
    // Never destroyed: workers live until the process ends.
    static PersistentIndexExecutor* executor =
        new PersistentIndexExecutor(IndexPoolSize(std::thread::hardware_concurrency()));
    return *executor;
}

void RunIndexed(std::uint64_t count, std::uint64_t max_workers,
                const std::function<void(std::uint64_t)>& fn) {
    if (count == 0) return;
    if (max_workers == 0) max_workers = 1;
    const std::uint64_t w = std::min(max_workers, count);
    if (w == 1) {
        for (std::uint64_t i = 0; i < count; ++i)
            fn(i);
        return;
    }
    std::mutex error_mutex;
    std::exception_ptr first_error;
    IndexExecutor().Run(static_cast<std::int32_t>(count), static_cast<std::int32_t>(w),
                        [&](std::int32_t begin, std::int32_t end) {
                            try {
                                for (std::int32_t i = begin; i < end; ++i)
                                    fn(static_cast<std::uint64_t>(i));
                            } catch (...) {
                                std::lock_guard<std::mutex> lock(error_mutex);
                                if (!first_error) first_error = std::current_exception();
                            }
                        });
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace zizir::detail
