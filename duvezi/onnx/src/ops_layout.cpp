#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zizir/kernels/kernels.h"
#include "zizir/operators.h"

namespace zizir::detail {

namespace k = kernels;

namespace {

bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

std::vector<std::uint64_t> Strides(const std::vector<std::int64_t>& s) {
    std::vector<std::uint64_t> st(s.size());
    std::uint64_t acc = 1;
    for (std::size_t i = s.size(); i-- > 0;) {
        st[i] = acc;
        acc *= static_cast<std::uint64_t>(s[i]);
    }
    return st;
}

void TransposeTiles(float* out, const float* in, std::int64_t rows, std::int64_t cols) {
    constexpr std::int64_t T = 32;
    for (std::int64_t r0 = 0; r0 < rows; r0 += T) {
        const std::int64_t r1 = std::min(rows, r0 + T);
        for (std::int64_t c0 = 0; c0 < cols; c0 += T) {
            const std::int64_t c1 = std::min(cols, c0 + T);
            for (std::int64_t r = r0; r < r1; ++r) {
                for (std::int64_t c = c0; c < c1; ++c)
                    out[c * rows + r] = in[r * cols + c];
            }
        }
    }
}

}  // namespace

Tensor Transpose(const Node& node, const Tensor& x) {
    const std::size_t rank = x.shape.size();
    std::vector<std::int64_t> perm = AttrInts(node, "perm", {});
    if (perm.empty()) {
        for (std::size_t i = rank; i-- > 0;)
            perm.push_back(static_cast<std::int64_t>(i));
    }
    if (perm.size() != rank) Fail("bad transpose");
    std::vector<bool> seen(rank, false);
    for (std::int64_t p : perm) {
        if (p < 0 || static_cast<std::size_t>(p) >= rank || seen[static_cast<std::size_t>(p)])
            Fail("bad transpose");
        seen[static_cast<std::size_t>(p)] = true;
    }
    std::vector<std::int64_t> oshape(rank);
    for (std::size_t i = 0; i < rank; ++i)
        oshape[i] = x.shape[static_cast<std::size_t>(perm[i])];
    Tensor out(oshape, PooledActivation(x.data.size()));
    const float* in = x.data.data();
    float* o = out.data.data();
    const auto& s = x.shape;
    const bool empty = x.data.empty();
    if (rank == 3 && perm == std::vector<std::int64_t>{0, 2, 1}) {
        if (!empty) {
            for (std::int64_t a = 0; a < s[0]; ++a)
                TransposeTiles(o + a * s[1] * s[2], in + a * s[1] * s[2], s[1], s[2]);
        }
        return out;
    }
    if (rank == 4 && perm == std::vector<std::int64_t>{0, 2, 1, 3}) {
        if (!empty) {
            const std::int64_t D = s[3];
            for (std::int64_t a = 0; a < s[0]; ++a)
                for (std::int64_t c = 0; c < s[2]; ++c)
                    for (std::int64_t b = 0; b < s[1]; ++b)
                        std::memcpy(o + ((a * s[2] + c) * s[1] + b) * D,
                                    in + ((a * s[1] + b) * s[2] + c) * D,
                                    sizeof(float) * static_cast<std::size_t>(D));
        }
        return out;
    }
    if (rank == 4 && perm == std::vector<std::int64_t>{0, 1, 3, 2}) {
        if (!empty) {
            const std::int64_t plane = s[2] * s[3];
            for (std::int64_t ab = 0; ab < s[0] * s[1]; ++ab)
                TransposeTiles(o + ab * plane, in + ab * plane, s[2], s[3]);
        }
        return out;
    }
    if (rank == 5 && perm == std::vector<std::int64_t>{2, 0, 3, 1, 4}) {
        static const bool qkv_transpose_fastpath = !EnvSet("ZUZAR_DISABLE_QKV_TRANSPOSE_FASTPATH");
        if (qkv_transpose_fastpath && s[2] == 3 && s[4] != 0) {
            const std::int64_t B = s[0], N = s[1], H = s[3], D = s[4];
            for (std::int64_t p = 0; p < 3; ++p)
                for (std::int64_t b = 0; b < B; ++b)
                    for (std::int64_t h = 0; h < H; ++h)
                        for (std::int64_t n = 0; n < N; ++n)
                            std::memcpy(o + (((p * B + b) * H + h) * N + n) * D,
                                        in + (((b * N + n) * 3 + p) * H + h) * D,
                                        sizeof(float) * static_cast<std::size_t>(D));
            return out;
        }
    }
    if (rank == 0) {
        std::copy(x.data.begin(), x.data.end(), out.data.begin());
        return out;
    }
    const auto ost = Strides(oshape);
    const auto ist = Strides(x.shape);
    for (std::uint64_t j = 0; j < out.data.size(); ++j) {
        std::uint64_t off = 0;
        for (std::size_t kx = 0; kx < rank; ++kx) {
            off += ((j / ost[kx]) % static_cast<std::uint64_t>(oshape[kx]))
                   * ist[static_cast<std::size_t>(perm[kx])];
        }
        o[j] = in[off];
    }
    return out;
}

std::vector<Tensor> QkvSplit(const Node& node, const Tensor& x) {
    if (node.outputs.size() != 3 || x.shape.size() != 5 || x.shape[2] != 3)
        Fail("FusedQkvSplit shape");
    const std::int64_t B = x.shape[0], N = x.shape[1], H = x.shape[3], D = x.shape[4];
    std::vector<Tensor> out;
    for (int p = 0; p < 3; ++p)
        out.emplace_back(std::vector<std::int64_t>{B, H, N, D});
    if (B && N && H) {
        for (std::int64_t p = 0; p < 3; ++p)
            for (std::int64_t b = 0; b < B; ++b)
                for (std::int64_t h = 0; h < H; ++h)
                    for (std::int64_t n = 0; n < N; ++n)
                        std::memcpy(out[static_cast<std::size_t>(p)].data.data()
                                        + ((b * H + h) * N + n) * D,
                                    x.data.data() + (((b * N + n) * 3 + p) * H + h) * D,
                                    sizeof(float) * static_cast<std::size_t>(D));
    }
    return out;
}

Tensor QkvSlice(const Node& node, const Tensor& x) {
    if (!HasAttr(node, "__zuzar_qkv_projection") || x.shape.size() != 5 || x.shape[2] != 3
        || static_cast<std::uint64_t>(Attr(node, "__zuzar_qkv_projection").i) > 2)
        Fail("FusedQkvSlice shape");
    const std::int64_t p = Attr(node, "__zuzar_qkv_projection").i;
    const std::int64_t B = x.shape[0], N = x.shape[1], H = x.shape[3], D = x.shape[4];
    Tensor out({B, H, N, D});
    if (!B || !H || !N) return out;
    const bool scaled =
        HasAttr(node, "__zuzar_qkv_scale") && Attr(node, "__zuzar_qkv_scale").f != 1.0f;
    const float scale = Attr(node, "__zuzar_qkv_scale").f;
    for (std::int64_t b = 0; b < B; ++b)
        for (std::int64_t h = 0; h < H; ++h)
            for (std::int64_t n = 0; n < N; ++n) {
                float* dst = out.data.data() + ((b * H + h) * N + n) * D;
                const float* src = x.data.data() + (((b * N + n) * 3 + p) * H + h) * D;
                if (scaled) {
                    k::BinaryScalar(dst, src, static_cast<std::uint64_t>(D), scale,
                                    k::BinaryOp::Mul, false);
                } else {
                    std::memcpy(dst, src, sizeof(float) * static_cast<std::size_t>(D));
                }
            }
    return out;
}

// ---- shape operators -------------------------------------------------------------------

Tensor Reshape(const Tensor& data, const Tensor& spec) {
    std::vector<std::int64_t> shape;
    std::int64_t inferred = -1;
    std::uint64_t product = 1;
    for (std::size_t j = 0; j < spec.data.size(); ++j) {
        std::int64_t d = static_cast<std::int64_t>(spec.data[j]);
        if (d == 0) {
            if (j >= data.shape.size()) Fail("reshape mismatch");
            d = data.shape[j];
        }
        if (d == -1) {
            inferred = static_cast<std::int64_t>(j);
            shape.push_back(1);
            continue;
        }
        shape.push_back(d);
        product *= static_cast<std::uint64_t>(d);
    }
    if (inferred >= 0) {
        if (product == 0) Fail("reshape mismatch");
        shape[static_cast<std::size_t>(inferred)] =
            static_cast<std::int64_t>(data.data.size() / product);
    }
    if (Elements(shape) != data.data.size()) Fail("reshape mismatch");
    Tensor out = PooledCopy(data);
    out.shape = std::move(shape);
    return out;
}

Tensor Shape(const Tensor& x) {
    FloatBuffer v(x.shape.size());
    for (std::size_t i = 0; i < x.shape.size(); ++i)
        v[i] = static_cast<float>(x.shape[i]);
    return Tensor({static_cast<std::int64_t>(x.shape.size())}, std::move(v));
}

Tensor Squeeze(const Node& node, const Inputs& in, bool unsqueeze) {
    const Tensor& x = *in[0];
    std::vector<std::int64_t> axes = AttrInts(node, "axes", {});
    if (axes.empty() && in.size() > 1 && in[1]) {
        for (float v : in[1]->data)
            axes.push_back(static_cast<std::int64_t>(v));
    }
    Tensor out = PooledCopy(x);
    const std::int32_t rank = static_cast<std::int32_t>(x.shape.size());
    if (!unsqueeze) {
        std::vector<bool> drop(static_cast<std::size_t>(rank), false);
        if (axes.empty()) {
            for (std::int32_t i = 0; i < rank; ++i)
                drop[static_cast<std::size_t>(i)] = x.shape[static_cast<std::size_t>(i)] == 1;
        } else {
            for (std::int64_t a : axes) {
                const std::int32_t ax = Axis(a, rank);
                if (x.shape[static_cast<std::size_t>(ax)] != 1) Fail("squeeze non-unit axis");
                drop[static_cast<std::size_t>(ax)] = true;
            }
        }
        out.shape.clear();
        for (std::int32_t i = 0; i < rank; ++i) {
            if (!drop[static_cast<std::size_t>(i)])
                out.shape.push_back(x.shape[static_cast<std::size_t>(i)]);
        }
        return out;
    }
    const std::int32_t orank = rank + static_cast<std::int32_t>(axes.size());
    std::vector<std::int32_t> norm;
    for (std::int64_t a : axes) {
        std::int32_t ax = static_cast<std::int32_t>(a);
        if (ax < 0) ax += orank;
        if (ax < 0 || ax >= orank) Fail("unsqueeze axis");
        norm.push_back(ax);
    }
    std::sort(norm.begin(), norm.end());
    for (std::int32_t ax : norm) {
        const std::size_t pos = std::min(static_cast<std::size_t>(ax), out.shape.size());
        out.shape.insert(out.shape.begin() + static_cast<std::ptrdiff_t>(pos), 1);
    }
    return out;
}

Tensor Slice(const Tensor& data, const Inputs& in) {
    if (in.size() < 3 || !in[1] || !in[2]) Fail("Slice inputs");
    const Tensor& starts = *in[1];
    const Tensor& ends = *in[2];
    const Tensor* axes = in.size() > 3 ? in[3] : nullptr;
    const Tensor* steps = in.size() > 4 ? in[4] : nullptr;
    const std::int32_t rank = static_cast<std::int32_t>(data.shape.size());
    std::vector<std::int64_t> oshape = data.shape;
    std::vector<std::int64_t> start(static_cast<std::size_t>(rank), 0),
        step(static_cast<std::size_t>(rank), 1);
    for (std::size_t j = 0; j < starts.data.size(); ++j) {
        std::int32_t ax;
        if (axes) {
            if (j >= axes->data.size()) Fail("Slice inputs");
            ax = Axis(static_cast<std::int64_t>(axes->data[j]), rank);
        } else {
            if (static_cast<std::int32_t>(j) >= rank) Fail("axis out of range");
            ax = static_cast<std::int32_t>(j);
        }
        std::int64_t st = 1;
        if (steps) {
            if (j >= steps->data.size()) Fail("Slice inputs");
            st = static_cast<std::int64_t>(steps->data[j]);
        }
        if (st < 1) Fail("negative Slice step unsupported");
        if (j >= ends.data.size()) Fail("Slice inputs");
        const std::int64_t extent = data.shape[static_cast<std::size_t>(ax)];
        auto clampv = [&](float f) {
            double v = std::trunc(static_cast<double>(f));
            if (v < 0) v += static_cast<double>(extent);
            v = std::clamp(v, 0.0, static_cast<double>(extent));
            return static_cast<std::int64_t>(v);
        };
        const std::int64_t b = clampv(starts.data[j]);
        const std::int64_t e = clampv(ends.data[j]);
        std::int64_t len = (e - b + st - 1) / st;
        if (len < 0) len = 0;
        start[static_cast<std::size_t>(ax)] = b;
        step[static_cast<std::size_t>(ax)] = st;
        oshape[static_cast<std::size_t>(ax)] = len;
    }
    const std::uint64_t count = Elements(oshape);
    Tensor out(oshape, PooledActivation(count));
    if (rank == 0) {
        std::copy(data.data.begin(), data.data.end(), out.data.begin());
        return out;
    }
    bool contiguous = step[0] == 1;
    for (std::int32_t i = 1; i < rank && contiguous; ++i) {
        contiguous =
            start[static_cast<std::size_t>(i)] == 0
            && oshape[static_cast<std::size_t>(i)] == data.shape[static_cast<std::size_t>(i)];
    }
    const auto ist = Strides(data.shape);
    if (contiguous) {
        if (count)
            std::memcpy(out.data.data(),
                        data.data.data() + static_cast<std::uint64_t>(start[0]) * ist[0],
                        sizeof(float) * count);
        return out;
    }
    const auto ost = Strides(oshape);
    for (std::uint64_t kx = 0; kx < count; ++kx) {
        std::uint64_t off = 0;
        for (std::int32_t a = 0; a < rank; ++a) {
            const std::size_t i = static_cast<std::size_t>(a);
            const std::uint64_t c = (kx / ost[i]) % static_cast<std::uint64_t>(oshape[i]);
            off += (static_cast<std::uint64_t>(start[i]) + static_cast<std::uint64_t>(step[i]) * c)
                   * ist[i];
        }
        out.data[kx] = data.data[off];
    }
    return out;
}

Tensor Concat(const Node& node, const Inputs& in) {
    if (in.empty() || !in[0]) Fail("Concat without inputs");
    const Tensor& first = *in[0];
    const std::int32_t rank = static_cast<std::int32_t>(first.shape.size());
    const std::int32_t axis = Axis(AttrInt(node, "axis", 0), rank);
    std::int64_t total_axis = 0;
    for (const Tensor* t : in) {
        if (!t) Fail("Concat corrupt input: null");
        const std::uint64_t expected = Elements(t->shape);
        if (t->shape.size() != first.shape.size() || t->data.size() != expected) {
            Fail("Concat corrupt input: shape=" + ShapeDump(t->shape) + " data="
                 + std::to_string(t->data.size()) + " expected=" + std::to_string(expected));
        }
        for (std::int32_t i = 0; i < rank; ++i) {
            if (i != axis
                && t->shape[static_cast<std::size_t>(i)]
                       != first.shape[static_cast<std::size_t>(i)]) {
                Fail("Concat dimension mismatch at axis " + std::to_string(axis) + ": "
                     + ShapeDump(first.shape) + " vs " + ShapeDump(t->shape));
            }
        }
        total_axis += t->shape[static_cast<std::size_t>(axis)];
    }
    std::vector<std::int64_t> oshape = first.shape;
    oshape[static_cast<std::size_t>(axis)] = total_axis;
    const std::uint64_t count = Elements(oshape);
    Tensor out(oshape, PooledActivation(count));
    std::uint64_t outer = 1, inner = 1;
    for (std::int32_t i = 0; i < axis; ++i)
        outer *= static_cast<std::uint64_t>(first.shape[static_cast<std::size_t>(i)]);
    for (std::int32_t i = axis + 1; i < rank; ++i)
        inner *= static_cast<std::uint64_t>(first.shape[static_cast<std::size_t>(i)]);
    float* dst = out.data.data();
    for (std::uint64_t o = 0; o < outer; ++o) {
        for (const Tensor* t : in) {
            const std::uint64_t block =
                static_cast<std::uint64_t>(t->shape[static_cast<std::size_t>(axis)]) * inner;
            if (block) std::memcpy(dst, t->data.data() + o * block, sizeof(float) * block);
            dst += block;
        }
    }
    return out;
}

bool ConcatIntoFirst(const Node& node, const Inputs& in, Tensor& first) {
    if (in.empty() || in[0] != &first || first.shape.empty()) return false;
    const std::int32_t rank = static_cast<std::int32_t>(first.shape.size());
    const std::int32_t axis = Axis(AttrInt(node, "axis", 0), rank);
    std::int64_t axis_sum = first.shape[static_cast<std::size_t>(axis)];
    std::int64_t value_sum = static_cast<std::int64_t>(first.data.size());
    for (std::size_t i = 1; i < in.size(); ++i) {
        const Tensor* t = in[i];
        if (!t || t == &first || t->shape.size() != first.shape.size()) return false;
        if (t->data.size() != Elements(t->shape)) return false;
        for (std::int32_t a = 0; a < rank; ++a) {
            if (a != axis
                && t->shape[static_cast<std::size_t>(a)]
                       != first.shape[static_cast<std::size_t>(a)])
                return false;
        }
        const std::int64_t e = t->shape[static_cast<std::size_t>(axis)];
        if (e < 0) return false;
        if (__builtin_add_overflow(axis_sum, e, &axis_sum)) return false;
        if (__builtin_add_overflow(value_sum, static_cast<std::int64_t>(t->data.size()),
                                   &value_sum))
            return false;
    }
    std::vector<std::int64_t> nshape = first.shape;
    nshape[static_cast<std::size_t>(axis)] = axis_sum;
    if (Elements(nshape) != static_cast<std::uint64_t>(value_sum)) return false;
    std::uint64_t outer = 1, inner = 1;
    for (std::int32_t i = 0; i < axis; ++i)
        outer *= static_cast<std::uint64_t>(first.shape[static_cast<std::size_t>(i)]);
    for (std::int32_t i = axis + 1; i < rank; ++i)
        inner *= static_cast<std::uint64_t>(first.shape[static_cast<std::size_t>(i)]);
    const std::uint64_t g =
        inner * static_cast<std::uint64_t>(first.shape[static_cast<std::size_t>(axis)]);
    const std::uint64_t h = inner * static_cast<std::uint64_t>(axis_sum);
    const std::uint64_t total = static_cast<std::uint64_t>(value_sum);
    if (outer == 0 || g == 0 || h < g || first.data.size() != g * outer || outer * h != total)
        return false;
    ResizeUninitialized(first.data, total);
    float* d = first.data.data();
    for (std::uint64_t i = outer; i-- > 1;)
        std::memmove(d + i * h, d + i * g, sizeof(float) * g);
    for (std::uint64_t i = 0; i < outer; ++i) {
        std::uint64_t pos = i * h + g;
        for (std::size_t j = 1; j < in.size(); ++j) {
            const std::uint64_t block =
                static_cast<std::uint64_t>(in[j]->shape[static_cast<std::size_t>(axis)]) * inner;
            if (block) std::memcpy(d + pos, in[j]->data.data() + i * block, sizeof(float) * block);
            pos += block;
        }
    }
    first.shape = std::move(nshape);
    return true;
}

// ---- Resize ------------------------------------------------------------------------------

Tensor Resize(const Node& node, const Inputs& in) {
    const Tensor& x = *in[0];
    if (x.shape.size() != 4) Fail("Resize needs NCHW");
    const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    int OH, OW;
    float scale_h, scale_w;
    const Tensor* sizes = in.size() >= 4 ? in[3] : nullptr;
    const Tensor* scales = in.size() >= 3 ? in[2] : nullptr;
    if (sizes && !sizes->data.empty()) {
        if (sizes->data.size() < 4) Fail("Resize sizes/scales missing");
        OH = static_cast<int>(sizes->data[2]);
        OW = static_cast<int>(sizes->data[3]);
        scale_h = static_cast<float>(OH) / static_cast<float>(H);
        scale_w = static_cast<float>(OW) / static_cast<float>(W);
    } else if (scales && scales->data.size() >= 4) {
        scale_h = scales->data[2];
        scale_w = scales->data[3];
        OH = static_cast<int>(std::floor(static_cast<float>(H) * scale_h));
        OW = static_cast<int>(std::floor(static_cast<float>(W) * scale_w));
    } else {
        Fail("Resize sizes/scales missing");
    }
    if (OH < 0 || OW < 0) Fail("invalid tensor shape");
    const std::string mode = AttrStr(node, "mode", "nearest");
    const std::string ctm = AttrStr(node, "coordinate_transformation_mode", "half_pixel");
    const std::string nmode = AttrStr(node, "nearest_mode", "round_prefer_floor");
    const std::uint64_t planes = static_cast<std::uint64_t>(N * C);
    Tensor out({N, C, OH, OW}, PooledActivation(planes * static_cast<std::uint64_t>(OH) * OW));
    const bool nearest = mode == "nearest";
    const float fh = std::nearbyint(scale_h), fw = std::nearbyint(scale_w);
    if (nearest && ctm == "asymmetric" && nmode == "floor"
        && H * static_cast<std::int64_t>(fh) == OH && W * static_cast<std::int64_t>(fw) == OW
        && scale_h == fh && scale_w == fw && scale_h >= 1 && scale_w >= 1 && N > 0 && C > 0
        && H > 0) {
        const int ih = static_cast<int>(fh), iw = static_cast<int>(fw);
        for (std::uint64_t p = 0; p < planes; ++p) {
            const float* src = x.data.data() + p * static_cast<std::uint64_t>(H * W);
            float* dst = out.data.data() + p * static_cast<std::uint64_t>(OH) * OW;
            for (std::int64_t r = 0; r < H; ++r) {
                float* row = dst + static_cast<std::size_t>(r * ih) * OW;
                const float* s = src + r * W;
                for (std::int64_t c = 0; c < W; ++c)
                    for (int q = 0; q < iw; ++q)
                        row[c * iw + q] = s[c];
                for (int q = 1; q < ih; ++q)
                    std::memcpy(row + static_cast<std::size_t>(q) * OW, row,
                                sizeof(float) * static_cast<std::size_t>(OW));
            }
        }
        return out;
    }
    if (N <= 0 || C <= 0 || OH <= 0 || OW <= 0) return out;
    const float inv_h = 1.0f / scale_h, inv_w = 1.0f / scale_w;
    auto src_coord = [&](int o, int out_extent, std::int64_t in_extent, float inv) -> float {
        if (ctm == "align_corners") {
            return out_extent == 1 ? 0.0f
                                   : static_cast<float>(o) * static_cast<float>(in_extent - 1)
                                         * (1.0f / static_cast<float>(out_extent - 1));
        }
        if (ctm == "asymmetric") return static_cast<float>(o) * inv;
        return (static_cast<float>(o) + 0.5f) * inv - 0.5f;
    };
    auto clampi = [](std::int64_t v, std::int64_t hi) {
        return std::clamp<std::int64_t>(v, 0, hi - 1);
    };
    for (std::uint64_t p = 0; p < planes; ++p) {
        const float* src = x.data.data() + p * static_cast<std::uint64_t>(H * W);
        float* dst = out.data.data() + p * static_cast<std::uint64_t>(OH) * OW;
        for (int oy = 0; oy < OH; ++oy) {
            const float sy = src_coord(oy, OH, H, inv_h);
            for (int ox = 0; ox < OW; ++ox) {
                const float sx = src_coord(ox, OW, W, inv_w);
                float v;
                if (nearest) {
                    const float ry = nmode == "floor" ? std::floor(sy) : std::floor(sy + 0.5f);
                    const float rx = nmode == "floor" ? std::floor(sx) : std::floor(sx + 0.5f);
                    v = src[clampi(static_cast<std::int64_t>(ry), H) * W
                            + clampi(static_cast<std::int64_t>(rx), W)];
                } else {
                    const float y0f = std::floor(sy), x0f = std::floor(sx);
                    const std::int64_t y0 = static_cast<std::int64_t>(y0f),
                                       x0 = static_cast<std::int64_t>(x0f);
                    const float fy = sy - y0f, fx = sx - x0f;
                    const std::int64_t ya = clampi(y0, H), yb = clampi(y0 + 1, H);
                    const std::int64_t xa = clampi(x0, W), xb = clampi(x0 + 1, W);
                    const float top = (1 - fx) * src[ya * W + xa] + fx * src[ya * W + xb];
                    const float bottom = (1 - fx) * src[yb * W + xa] + fx * src[yb * W + xb];
                    v = top + (bottom - top) * fy;
                }
                dst[static_cast<std::size_t>(oy) * OW + ox] = v;
            }
        }
    }
    return out;
}

}  // namespace zizir::detail
