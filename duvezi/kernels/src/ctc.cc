// CTC top-1 decoding: from a score matrix, and fused with the recogniser's last matrix
// multiply (portable tiles, vocabulary blocks, the vocabulary split and the BLAS block path),
// with the two caches of repacked weights.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "avx_kernels.h"
#include "internal.h"
#include "isa_tables.h"
#include "platform_blas.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvPair;
using internal::EnvSet;
using internal::ParallelFor;

constexpr float kLowest = -3.4028235e38f;

// Index of the first maximum; a later value wins only when strictly greater.
int ArgMaxFirst(const float* x, int n) {
    if (n < 2) return 0;
    if (const VectorKernels* v = ChosenVectorKernels()) return v->arg_max(x, n);
    int best = 0;
    float m = x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] > m) {
            m = x[i];
            best = i;
        }
    }
    return best;
}

float ExpSum(const float* x, int n, float maximum) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i)
        s += std::exp(x[i] - maximum);
    return s;
}

// The denominator of the fused GEMM paths: the vector kernel from one whole vector on, unless
// "ZUZAR_DISABLE_AVX512_CTC_SOFTMAX"; CtcTop1 keeps the library's exponential throughout.
float GemmExpSum(const float* x, int n, float maximum) {
    static const bool off = EnvSet("ZUZAR_DISABLE_AVX512_CTC_SOFTMAX");
    if (const VectorKernels* v = ChosenVectorKernelsFor(static_cast<std::uint64_t>(n));
        v != nullptr && !off) {
        return v->softmax_denom(x, n, maximum);
    }
    return ExpSum(x, n, maximum);
}

inline bool Emits(int label, int previous) {
    return label != 0 && label != previous;
}

// Label and probability of one row of scores; returns the label.
int FinishRow(const float* row, int classes, int previous, std::int32_t* label_out, float* prob_out,
              bool gemm = false) {
    const int label = ArgMaxFirst(row, classes);
    *label_out = label;
    float p = 0.0f;
    if (Emits(label, previous)) {
        const float m = row[label];
        p = 1.0f / (gemm ? GemmExpSum(row, classes, m) : ExpSum(row, classes, m));
    }
    *prob_out = p;
    return label;
}

void CtcSequences(std::int32_t* labels, float* probs, const float* logits, std::int64_t s0,
                  std::int64_t s1, int steps, int classes) {
    for (std::int64_t s = s0; s < s1; ++s) {
        int previous = -1;
        for (int t = 0; t < steps; ++t) {
            const std::int64_t r = s * steps + t;
            previous = FinishRow(logits + r * classes, classes, previous, labels + r, probs + r);
        }
    }
}

}  // namespace

void CtcTop1Scalar(std::int32_t* labels, float* probs, const float* logits, std::uint64_t rows,
                   int steps, int classes) {
    if (!labels || !probs || !logits || steps < 1 || classes < 1) return;
    const std::uint64_t sequences = rows / static_cast<std::uint64_t>(steps);
    if (classes == 1) {
        const std::uint64_t used = sequences * static_cast<std::uint64_t>(steps);
        for (std::uint64_t r = 0; r < used; ++r) {
            labels[r] = 0;
            probs[r] = 0.0f;
        }
        return;
    }
    CtcSequences(labels, probs, logits, 0, static_cast<std::int64_t>(sequences), steps, classes);
}

void CtcTop1(std::int32_t* labels, float* probs, const float* logits, std::uint64_t rows, int steps,
             int classes) {
    if (!labels || !probs || !logits || steps < 1 || classes < 1) return;
    const std::uint64_t sequences = rows / static_cast<std::uint64_t>(steps);
    if (sequences >= 2 && rows * static_cast<std::uint64_t>(classes) >= 65536
        && sequences <= static_cast<std::uint64_t>(INT_MAX)) {
        ParallelFor(static_cast<int>(sequences), [&](int s0, int s1) {
            CtcSequences(labels, probs, logits, s0, s1, steps, classes);
        });
        return;
    }
    CtcSequences(labels, probs, logits, 0, static_cast<std::int64_t>(sequences), steps, classes);
}

// ---------------------------------------------------------------------------------------------
// Weight caches
// ---------------------------------------------------------------------------------------------

std::shared_ptr<const std::vector<float>> PackedCtcB32(const float* w, int depth, int vocab) {
    struct Cache {
        const float* source = nullptr;
        int depth = 0;
        int vocab = 0;
        std::shared_ptr<const std::vector<float>> data;
    };
    static Cache cache;
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    const std::size_t panels = (static_cast<std::size_t>(vocab) + 31) / 32;
    if (cache.data && cache.source == w && cache.depth == depth && cache.vocab == vocab) {
        // The address alone does not identify the weights: a freed matrix's memory may hold a
        // new one of the same shape, or the caller may rewrite it in place. The panels are
        // reused only while they still hold the source values (a read of K x N floats, small
        // next to the product that follows).
        bool same = true;
        for (std::size_t p = 0; p < panels && same; ++p) {
            const std::size_t width =
                std::min<std::size_t>(32, static_cast<std::size_t>(vocab) - 32 * p);
            for (int k = 0; k < depth && same; ++k) {
                same = std::memcmp(cache.data->data() + (p * depth + k) * 32,
                                   w + static_cast<std::size_t>(k) * vocab + 32 * p,
                                   width * sizeof(float))
                       == 0;
            }
        }
        if (same) return cache.data;
    }
    auto packed =
        std::make_shared<std::vector<float>>(panels * static_cast<std::size_t>(depth) * 32, 0.0f);
    for (std::size_t p = 0; p < panels; ++p) {
        const std::size_t width =
            std::min<std::size_t>(32, static_cast<std::size_t>(vocab) - 32 * p);
        for (int k = 0; k < depth; ++k) {
            std::memcpy(packed->data() + (p * depth + k) * 32,
                        w + static_cast<std::size_t>(k) * vocab + 32 * p, width * sizeof(float));
        }
    }
    cache.source = w;
    cache.depth = depth;
    cache.vocab = vocab;
    cache.data = std::move(packed);
    return cache.data;
}

namespace {

// Block-pack cache of the BLAS block path: 1024-column blocks of exactly the vocabulary's width.
// Besides address and shape, three probe values catch weights rewritten in place.
std::shared_ptr<const std::vector<float>> BlockPackedWeights(const float* w, int depth, int vocab) {
    static std::mutex pack_mu;
    static const float* pack_src = nullptr;
    static int pack_depth = 0;
    static int pack_vocab = 0;
    static float pack_probe[3] = {0.0f, 0.0f, 0.0f};
    static std::shared_ptr<const std::vector<float>> pack_data;

    const std::size_t total = static_cast<std::size_t>(depth) * static_cast<std::size_t>(vocab);
    const float probe[3] = {w[0], w[total / 2], w[total - 1]};
    std::lock_guard<std::mutex> lock(pack_mu);
    // Compared bit for bit so that a NaN weight does not force a repack on every call.
    if (pack_data && pack_src == w && pack_depth == depth && pack_vocab == vocab
        && std::memcmp(pack_probe, probe, sizeof(probe)) == 0) {
        return pack_data;
    }
    auto packed = std::make_shared<std::vector<float>>(total);
    const int blocks = (vocab + 1023) / 1024;
    for (int b = 0; b < blocks; ++b) {
        const int width = std::min(1024, vocab - 1024 * b);
        float* dst = packed->data() + static_cast<std::size_t>(1024) * b * depth;
        for (int k = 0; k < depth; ++k) {
            std::memcpy(dst + static_cast<std::size_t>(k) * width,
                        w + static_cast<std::size_t>(k) * vocab + 1024 * b,
                        static_cast<std::size_t>(width) * sizeof(float));
        }
    }
    pack_data = std::move(packed);
    pack_src = w;
    pack_depth = depth;
    pack_vocab = vocab;
    std::memcpy(pack_probe, probe, sizeof(probe));
    return pack_data;
}

// ---------------------------------------------------------------------------------------------
// BLAS block path
// ---------------------------------------------------------------------------------------------

void GemmCtcTop1Blocks(std::int32_t* labels, float* probs, const float* a, const float* w,
                       const float* bias, int rows, int depth, int vocab, int steps) {
    static const bool lazy = !EnvSet("ZUZAR_DISABLE_CTC_LAZY_DENOM");
    static const bool pack_b = !EnvSet("ZUZAR_DISABLE_APPLE_CTC_PACK");
    thread_local std::vector<float> logits;

    const int blocks = (vocab + 1023) / 1024;
    const std::size_t block_entries = static_cast<std::size_t>(blocks) * rows;
    std::vector<std::int32_t> block_label(block_entries, 0);
    std::vector<float> block_max(block_entries, 0.0f);
    std::vector<float> block_sum(block_entries, 0.0f);
    std::vector<float> row_max(static_cast<std::size_t>(rows), 0.0f);
    std::vector<std::uint8_t> emit(static_cast<std::size_t>(rows), lazy ? 0 : 1);
    logits.resize(static_cast<std::size_t>(rows) * vocab);
    float* scores = logits.data();

    std::shared_ptr<const std::vector<float>> packed;
    if (pack_b) packed = BlockPackedWeights(w, depth, vocab);

    auto block_width = [&](int b) { return std::min(1024, vocab - 1024 * b); };
    auto block_scores = [&](int b) { return scores + static_cast<std::size_t>(1024) * b * rows; };
    auto block_row_sum = [&](int b, int r) {
        const int width = block_width(b);
        const std::size_t e = static_cast<std::size_t>(b) * rows + r;
        block_sum[e] =
            GemmExpSum(block_scores(b) + static_cast<std::size_t>(r) * width, width, block_max[e]);
    };

    auto block_worker = [&](int b0, int b1) {
        for (int b = b0; b < b1; ++b) {
            const int width = block_width(b);
            float* c = block_scores(b);
            for (int r = 0; r < rows; ++r) {
                float* row = c + static_cast<std::size_t>(r) * width;
                if (bias != nullptr) {
                    std::memcpy(row, bias + 1024 * b, sizeof(float) * width);
                } else {
                    std::memset(row, 0, sizeof(float) * width);
                }
            }
            const float* wb =
                pack_b ? packed->data() + static_cast<std::size_t>(1024) * b * depth : w + 1024 * b;
            const int ldb = pack_b ? width : vocab;
            platform::Sgemm(false, rows, width, depth, 1.0f, a, depth, wb, ldb, 1.0f, c, width);
            for (int r = 0; r < rows; ++r) {
                const float* row = c + static_cast<std::size_t>(r) * width;
                const float m = platform::MaxV(row, width);
                int i = 0;
                while (i < width - 1 && !(row[i] == m))
                    ++i;
                const std::size_t e = static_cast<std::size_t>(b) * rows + r;
                block_label[e] = 1024 * b + i;
                block_max[e] = row[i];
                if (!lazy) block_row_sum(b, r);
            }
        }
    };
    if (vocab >= 1025) {
        ParallelFor(blocks, block_worker);
    } else {
        block_worker(0, blocks);
    }

    for (int r = 0; r < rows; ++r) {
        float best = kLowest;
        int label = 0;
        for (int b = 0; b < blocks; ++b) {
            const std::size_t e = static_cast<std::size_t>(b) * rows + r;
            if (!(best >= block_max[e])) {
                best = block_max[e];
                label = block_label[e];
            }
        }
        labels[r] = label;
        row_max[r] = best;
    }

    if (lazy) {
        for (int s = 0; s < rows / steps; ++s) {
            int previous = -1;
            for (int t = 0; t < steps; ++t) {
                const int r = s * steps + t;
                emit[r] = Emits(labels[r], previous) ? 1 : 0;
                previous = labels[r];
            }
        }
        auto sum_worker = [&](int b0, int b1) {
            for (int b = b0; b < b1; ++b) {
                for (int r = 0; r < rows; ++r) {
                    if (emit[r]) block_row_sum(b, r);
                }
            }
        };
        if (vocab >= 1025) {
            ParallelFor(blocks, sum_worker);
        } else {
            sum_worker(0, blocks);
        }
    }

    for (int s = 0; s < rows / steps; ++s) {
        int previous = -1;
        for (int t = 0; t < steps; ++t) {
            const int r = s * steps + t;
            float total = 0.0f;
            if (emit[r]) {
                for (int b = 0; b < blocks; ++b) {
                    const std::size_t e = static_cast<std::size_t>(b) * rows + r;
                    total += std::exp(block_max[e] - row_max[r]) * block_sum[e];
                }
            }
            const int label = labels[r];
            probs[r] = (!Emits(label, previous) || !(total > 0.0f)) ? 0.0f : 1.0f / total;
            previous = label;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Portable paths
// ---------------------------------------------------------------------------------------------

int TileRowsFor(int vocab, int depth) {
    int tile = 4;
    if (vocab >= 1024 && depth >= 384) {
        tile = 32;
    } else if (vocab >= 2048 && depth >= 64) {
        tile = 8;
    }
    if (const char* text = std::getenv("ZUZAR_FUSED_TERMINAL_CTC_TILE_ROWS")) {
        long v = 0;
        if (internal::ParseWholeInt(text, &v)
            && (v == 1 || v == 2 || v == 4 || v == 8 || v == 16 || v == 32)) {
            tile = static_cast<int>(v);
        }
    }
    return tile;
}

using PackedKernel = void (*)(float*, const float*, const float*, const float*, int, int, int, int*,
                              float*, float*);

struct FusedShape {
    const float* a;
    const float* w;
    const float* bias;
    int depth;
    int vocab;
    int steps;
    int tile_rows;
    bool vocab_blocked;
    // Set when the packed-panel path runs on the vector kernel with the online reduction.
    PackedKernel packed_online = nullptr;
};

// Scores of rows [0, m) of `a` for the columns [c0, c0 + width), into out with row stride
// `stride`: bias (or 0) plus the dot products over depth.
void PortableScores(float* out, int stride, const float* a, int m, const float* w, int vocab,
                    const float* bias, int depth, int c0, int width) {
    for (int r = 0; r < m; ++r) {
        float* o = out + static_cast<std::size_t>(r) * stride;
        for (int j = 0; j < width; ++j)
            o[j] = bias != nullptr ? bias[c0 + j] : 0.0f;
        const float* ar = a + static_cast<std::size_t>(r) * depth;
        for (int k = 0; k < depth; ++k) {
            const float av = ar[k];
            const float* wr = w + static_cast<std::size_t>(k) * vocab + c0;
            for (int j = 0; j < width; ++j)
                o[j] += av * wr[j];
        }
    }
}

// The vector packed-panel kernel of this host for the online top-1 read-out, or null.
PackedKernel OnlinePackedKernel() {
    static const bool avx512_online =
        !EnvSet("ZUZAR_DISABLE_CTC_PACKED_FULL_M") && !EnvSet("ZUZAR_DISABLE_CTC_ONLINE");
    static const bool avx2_online = !EnvSet("ZUZAR_DISABLE_AVX2_CTC_ONLINE");
    const VectorKernels* v = ChosenVectorKernels();
    if (v == nullptr) return nullptr;
    const bool online = v == &Avx512Kernels() ? avx512_online : avx2_online;
    return online ? v->gemm_packed32 : nullptr;
}

// Sequences [s0, s1) through the packed panels, each reduced on the fly to its top-1 triples.
void PackedOnlineSequences(std::int32_t* labels, float* probs, const FusedShape& s,
                           PackedKernel kernel, int s0, int s1) {
    const std::shared_ptr<const std::vector<float>> packed = PackedCtcB32(s.w, s.depth, s.vocab);
    std::vector<int> label(static_cast<std::size_t>(s.steps));
    std::vector<float> maxes(static_cast<std::size_t>(s.steps));
    std::vector<float> sums(static_cast<std::size_t>(s.steps));
    for (int seq = s0; seq < s1; ++seq) {
        const std::size_t row0 = static_cast<std::size_t>(seq) * s.steps;
        kernel(nullptr, s.a + row0 * s.depth, packed->data(), s.bias, s.steps, s.vocab, s.depth,
               label.data(), maxes.data(), sums.data());
        int previous = -1;
        for (int t = 0; t < s.steps; ++t) {
            const int l = label[static_cast<std::size_t>(t)];
            const float total = sums[static_cast<std::size_t>(t)];
            labels[row0 + t] = l;
            probs[row0 + t] = (!Emits(l, previous) || !(total > 0.0f)) ? 0.0f : 1.0f / total;
            previous = l;
        }
    }
}

void SequenceWorker(std::int32_t* labels, float* probs, const FusedShape& s, int s0, int s1) {
    const int steps = s.steps;
    const int vocab = s.vocab;
    if (s.packed_online != nullptr) {
        PackedOnlineSequences(labels, probs, s, s.packed_online, s0, s1);
        return;
    }
    if (s.vocab_blocked) {
        std::vector<float> score(static_cast<std::size_t>(steps) * vocab);
        std::vector<float> tile(static_cast<std::size_t>(s.tile_rows) * 256);
        for (int seq = s0; seq < s1; ++seq) {
            const std::size_t row0 = static_cast<std::size_t>(seq) * steps;
            for (int c0 = 0; c0 < vocab; c0 += 256) {
                const int width = std::min(256, vocab - c0);
                for (int t0 = 0; t0 < steps; t0 += s.tile_rows) {
                    const int m = std::min(s.tile_rows, steps - t0);
                    const float* rows = s.a + (row0 + t0) * s.depth;
                    if (HasAvx512()) {
                        Avx512GemmPanelLdb(tile.data(), rows, s.w + c0,
                                           s.bias != nullptr ? s.bias + c0 : nullptr, m, width,
                                           s.depth, vocab);
                    } else {
                        PortableScores(tile.data(), width, rows, m, s.w, vocab, s.bias, s.depth, c0,
                                       width);
                    }
                    for (int r = 0; r < m; ++r) {
                        std::memcpy(score.data() + static_cast<std::size_t>(t0 + r) * vocab + c0,
                                    tile.data() + static_cast<std::size_t>(r) * width,
                                    sizeof(float) * width);
                    }
                }
            }
            int previous = -1;
            for (int t = 0; t < steps; ++t) {
                previous = FinishRow(score.data() + static_cast<std::size_t>(t) * vocab, vocab,
                                     previous, labels + row0 + t, probs + row0 + t, true);
            }
        }
        return;
    }
    std::vector<float> tile(static_cast<std::size_t>(s.tile_rows) * vocab);
    for (int seq = s0; seq < s1; ++seq) {
        const std::size_t row0 = static_cast<std::size_t>(seq) * steps;
        int previous = -1;
        for (int t0 = 0; t0 < steps; t0 += s.tile_rows) {
            const int m = std::min(s.tile_rows, steps - t0);
            Gemm(tile.data(), s.a + (row0 + t0) * s.depth, s.w, s.bias, m, vocab, s.depth);
            for (int r = 0; r < m; ++r) {
                const std::size_t row = row0 + t0 + r;
                previous = FinishRow(tile.data() + static_cast<std::size_t>(r) * vocab, vocab,
                                     previous, labels + row, probs + row, true);
            }
        }
    }
}

// One sequence, wide vocabulary: eight column splits computed apart (label of the first
// maximum, maximum, exponential sum per step) and merged with online-softmax rescaling.
void VocabularySplit(std::int32_t* labels, float* probs, const FusedShape& s) {
    const int steps = s.steps;
    const int depth = s.depth;
    const int vocab = s.vocab;
    std::shared_ptr<const std::vector<float>> packed = PackedCtcB32(s.w, depth, vocab);
    const int panels = (vocab + 31) / 32;
    constexpr int kSplits = 8;
    std::vector<std::int32_t> split_label(static_cast<std::size_t>(kSplits) * steps, 0);
    std::vector<float> split_max(static_cast<std::size_t>(kSplits) * steps, 0.0f);
    std::vector<float> split_sum(static_cast<std::size_t>(kSplits) * steps, 0.0f);

    ParallelFor(kSplits, [&](int i0, int i1) {
        for (int i = i0; i < i1; ++i) {
            const int p0 = static_cast<int>(static_cast<std::int64_t>(i) * panels / kSplits);
            const int p1 = static_cast<int>(static_cast<std::int64_t>(i + 1) * panels / kSplits);
            const int c0 = 32 * p0;
            const int c1 = std::min(32 * p1, vocab);
            const int width = c1 - c0;
            if (width <= 0) continue;
            if (s.packed_online != nullptr) {
                // The slice's panels straight into its top-1 triples; labels are slice-relative.
                const std::size_t e0 = static_cast<std::size_t>(i) * steps;
                s.packed_online(
                    nullptr, s.a, packed->data() + static_cast<std::size_t>(p0) * depth * 32,
                    s.bias != nullptr ? s.bias + c0 : nullptr, steps, width, depth,
                    split_label.data() + e0, split_max.data() + e0, split_sum.data() + e0);
                for (int t = 0; t < steps; ++t)
                    split_label[e0 + t] += c0;
                continue;
            }
            // Scores of the split from the panel copy: panel p holds columns 32p..32p+31.
            std::vector<float> scores(static_cast<std::size_t>(steps) * width);
            for (int t = 0; t < steps; ++t) {
                float* o = scores.data() + static_cast<std::size_t>(t) * width;
                for (int j = 0; j < width; ++j)
                    o[j] = s.bias != nullptr ? s.bias[c0 + j] : 0.0f;
                const float* ar = s.a + static_cast<std::size_t>(t) * depth;
                for (int p = p0; p < p1; ++p) {
                    const float* panel = packed->data() + static_cast<std::size_t>(p) * depth * 32;
                    const int j0 = 32 * p - c0;
                    const int pw = std::min(32, vocab - 32 * p);
                    for (int k = 0; k < depth; ++k) {
                        const float av = ar[k];
                        const float* wr = panel + static_cast<std::size_t>(k) * 32;
                        for (int j = 0; j < pw; ++j)
                            o[j0 + j] += av * wr[j];
                    }
                }
            }
            for (int t = 0; t < steps; ++t) {
                const float* row = scores.data() + static_cast<std::size_t>(t) * width;
                const int label = ArgMaxFirst(row, width);
                const std::size_t e = static_cast<std::size_t>(i) * steps + t;
                split_label[e] = label + c0;
                split_max[e] = row[label];
                split_sum[e] = GemmExpSum(row, width, row[label]);
            }
        }
    });

    int previous = -1;
    for (int t = 0; t < steps; ++t) {
        float best = kLowest;
        int label = 0;
        for (int i = 0; i < kSplits; ++i) {
            const std::size_t e = static_cast<std::size_t>(i) * steps + t;
            if (!(best >= split_max[e])) {
                best = split_max[e];
                label = split_label[e];
            }
        }
        float total = 0.0f;
        for (int i = 0; i < kSplits; ++i) {
            const std::size_t e = static_cast<std::size_t>(i) * steps + t;
            total += std::exp(split_max[e] - best) * split_sum[e];
        }
        labels[t] = label;
        probs[t] = (!Emits(label, previous) || !(total > 0.0f)) ? 0.0f : 1.0f / total;
        previous = label;
    }
}

}  // namespace

void GemmCtcTop1(std::int32_t* labels, float* probs, const float* a, const float* w,
                 const float* bias, int rows, int depth, int vocab, int steps) {
    if (!labels || !probs || !a || !w || rows < 1 || depth < 1 || vocab < 1 || steps < 1
        || rows % steps != 0) {
        return;
    }
    const std::int64_t work = static_cast<std::int64_t>(rows) * depth * vocab;
    if (AccelerateEnabled(work)) {
        GemmCtcTop1Blocks(labels, probs, a, w, bias, rows, depth, vocab, steps);
        return;
    }
    static const bool vocab_block =
        EnvPair("ZUZAR_ENABLE_CTC_VOCAB_BLOCK", "ZUZAR_DISABLE_CTC_VOCAB_BLOCK");
    static const bool packed_b = !EnvSet("ZUZAR_DISABLE_CTC_PACKED_B");
    static const bool vocab_split = !EnvSet("ZUZAR_DISABLE_CTC_VOCAB_SPLIT")
                                    && !EnvSet("ZUZAR_DISABLE_CTC_PACKED_FULL_M")
                                    && !EnvSet("ZUZAR_DISABLE_CTC_ONLINE");

    const int sequences = rows / steps;
    FusedShape shape{a, w, bias, depth, vocab, steps, TileRowsFor(vocab, depth), false};
    const bool packed = vocab >= 2048 && packed_b && depth >= 64 && steps >= 16;
    shape.vocab_blocked =
        vocab >= 2048 && vocab_block && depth >= 64 && steps >= 16 && shape.tile_rows >= 8;
    if (packed) shape.packed_online = OnlinePackedKernel();

    if (sequences == 1 && vocab_split) {
        if (packed && vocab >= 4096 && work >= 65536) {
            VocabularySplit(labels, probs, shape);
        } else {
            SequenceWorker(labels, probs, shape, 0, 1);
        }
        return;
    }
    if (sequences >= 2 && work >= 65536) {
        ParallelFor(sequences,
                    [&](int s0, int s1) { SequenceWorker(labels, probs, shape, s0, s1); });
    } else {
        SequenceWorker(labels, probs, shape, 0, sequences);
    }
}

}  // namespace zizir::detail::kernels
