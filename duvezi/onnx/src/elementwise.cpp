#include <limits>

#include "zizir/kernels/kernels.h"
#include "zizir/operators.h"

namespace zizir::detail {

namespace k = kernels;

const Attribute& Attr(const Node& node, const char* name) {
    static const Attribute empty;
    auto it = node.attributes.find(name);
    return it == node.attributes.end() ? empty : it->second;
}

bool HasAttr(const Node& node, const char* name) {
    return node.attributes.count(name) != 0;
}

std::int64_t AttrInt(const Node& node, const char* name, std::int64_t def) {
    auto it = node.attributes.find(name);
    return it == node.attributes.end() ? def : it->second.i;
}

std::vector<std::int64_t> AttrInts(const Node& node, const char* name,
                                   const std::vector<std::int64_t>& def) {
    auto it = node.attributes.find(name);
    return it == node.attributes.end() ? def : it->second.ints;
}

std::string AttrStr(const Node& node, const char* name, const char* def) {
    auto it = node.attributes.find(name);
    return it == node.attributes.end() ? std::string(def) : it->second.s;
}

std::int32_t Axis(std::int64_t axis, std::int32_t rank) {
    std::int32_t a = static_cast<std::int32_t>(static_cast<std::uint32_t>(axis));
    if (a < 0) a += rank;
    if (a < 0 || a >= rank) Fail("axis out of range");
    return a;
}

std::vector<std::int64_t> BroadcastShape(const std::vector<std::int64_t>& a,
                                         const std::vector<std::int64_t>& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    std::vector<std::int64_t> out(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        const std::int64_t p = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const std::int64_t q = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (p != 1 && q != 1 && p != q) Fail("broadcast mismatch");
        // NumPy's rule: an extent of 1 takes the other operand's extent, so an empty operand
        // broadcast against a single value stays empty (taking the larger would ask for one
        // value of an operand that has none).
        out[i] = p == 1 ? q : p;
    }
    return out;
}

namespace {

std::vector<std::uint64_t> Strides(const std::vector<std::int64_t>& shape) {
    std::vector<std::uint64_t> s(shape.size());
    std::uint64_t acc = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        s[i] = acc;
        acc *= static_cast<std::uint64_t>(shape[i]);
    }
    return s;
}

}  // namespace

std::uint64_t Offset(std::uint64_t index, const std::vector<std::int64_t>& out_shape,
                     const std::vector<std::int64_t>& in_shape) {
    const auto os = Strides(out_shape);
    const auto is = Strides(in_shape);
    const std::size_t shift = out_shape.size() - std::min(out_shape.size(), in_shape.size());
    std::uint64_t off = 0;
    for (std::size_t j = 0; j < out_shape.size(); ++j) {
        const std::uint64_t coord =
            out_shape[j] == 0 ? 0 : (index / os[j]) % static_cast<std::uint64_t>(out_shape[j]);
        if (j < shift) continue;
        const std::size_t ij = j - shift;
        if (in_shape[ij] == 1) continue;
        off += coord * is[ij];
    }
    return off;
}

namespace {

// Walks the output of a broadcast in row-major order, handing each run of the innermost
// axis to `body` with both operands' offsets and inner strides (0 for a broadcast axis).
// Gives exactly the element mapping of Offset without per-element stride arithmetic.
template <typename Body>
void ForEachBroadcastRun(const std::vector<std::int64_t>& out, const std::vector<std::int64_t>& as,
                         const std::vector<std::int64_t>& bs, Body body) {
    const std::size_t rank = out.size();
    if (rank == 0) {
        body(0, 0, 0, 0, 0, 1);
        return;
    }
    for (std::int64_t d : out)
        if (d == 0) return;
    auto aligned = [&](const std::vector<std::int64_t>& s) {
        std::vector<std::uint64_t> st(rank, 0);
        const std::size_t shift = rank - s.size();
        std::uint64_t acc = 1;
        for (std::size_t i = s.size(); i-- > 0;) {
            if (s[i] != 1) st[i + shift] = acc;
            acc *= static_cast<std::uint64_t>(s[i]);
        }
        return st;
    };
    const auto sa = aligned(as), sb = aligned(bs);
    const std::uint64_t inner = static_cast<std::uint64_t>(out[rank - 1]);
    std::vector<std::int64_t> coord(rank, 0);
    std::uint64_t o = 0;
    for (;;) {
        std::uint64_t oa = 0, ob = 0;
        for (std::size_t i = 0; i + 1 < rank; ++i) {
            oa += static_cast<std::uint64_t>(coord[i]) * sa[i];
            ob += static_cast<std::uint64_t>(coord[i]) * sb[i];
        }
        body(o, oa, sa[rank - 1], ob, sb[rank - 1], inner);
        o += inner;
        std::size_t i = rank - 1;
        for (;;) {
            if (i == 0) return;
            --i;
            if (++coord[i] < out[i]) break;
            coord[i] = 0;
        }
    }
}

}  // namespace

Tensor Unary(const Tensor& x, const std::function<float(float)>& f) {
    Tensor out = PooledCopy(x);
    for (float& v : out.data)
        v = f(v);
    return out;
}

Tensor Binary(const Tensor& a, const Tensor& b, const std::function<float(float, float)>& f) {
    RequireValues(a);
    RequireValues(b);
    Tensor out(BroadcastShape(a.shape, b.shape));
    float* o = out.data.data();
    const float* pa = a.data.data();
    const float* pb = b.data.data();
    ForEachBroadcastRun(out.shape, a.shape, b.shape,
                        [&](std::uint64_t off, std::uint64_t oa, std::uint64_t da, std::uint64_t ob,
                            std::uint64_t db, std::uint64_t n) {
                            for (std::uint64_t k = 0; k < n; ++k)
                                o[off + k] = f(pa[oa + k * da], pb[ob + k * db]);
                        });
    return out;
}

namespace {

// Repeat factor of an operand that is a trailing broadcast of the result, else 0.
std::uint64_t RepeatFactor(const std::vector<std::int64_t>& shape,
                           const std::vector<std::int64_t>& out) {
    if (shape == out) return 1;
    if (shape.size() > out.size()) return 0;
    const std::size_t shift = out.size() - shape.size();
    auto ext = [&](std::size_t i) -> std::int64_t { return i < shift ? 1 : shape[i - shift]; };
    std::uint64_t t = 1;
    std::size_t i = out.size();
    while (i > 0 && ext(i - 1) == 1) {
        t *= static_cast<std::uint64_t>(out[i - 1]);
        --i;
    }
    for (std::size_t j = 0; j < i; ++j) {
        if (ext(j) != out[j]) return 0;
    }
    return t != 1 ? t : 0;
}

}  // namespace

Tensor Binary(const Tensor& a, const Tensor& b, k::BinaryOp op) {
    RequireValues(a);
    RequireValues(b);
    // Every branch below writes every output value.
    Tensor out = PooledTensor(BroadcastShape(a.shape, b.shape));
    const std::uint64_t count = out.data.size();
    const k::BinaryOp kop = op;
    if (a.data.size() == 1) {
        k::BinaryScalar(out.data.data(), b.data.data(), count, a.data[0], kop, true);
        return out;
    }
    if (b.data.size() == 1) {
        k::BinaryScalar(out.data.data(), a.data.data(), count, b.data[0], kop, false);
        return out;
    }
    if (a.shape == out.shape && b.shape == out.shape) {
        k::Binary(out.data.data(), a.data.data(), b.data.data(), count, kop);
        return out;
    }
    const std::uint64_t fa = RepeatFactor(a.shape, out.shape);
    const std::uint64_t fb = RepeatFactor(b.shape, out.shape);
    if (fa != 0 && fb != 0) {
        const std::uint64_t l = fa >= 2 ? fa : fb;
        if (l != 0 && count % l == 0) {
            for (std::uint64_t i = 0; i < count; i += l) {
                if (fa >= 2) {
                    k::BinaryBroadcast(out.data.data() + i, a.data.data() + i / fa,
                                       b.data.data() + i, l, fa, 1, kop);
                } else {
                    k::BinaryBroadcast(out.data.data() + i, a.data.data() + i,
                                       b.data.data() + i / fb, l, 1, fb, kop);
                }
            }
            return out;
        }
    }
    float* o = out.data.data();
    const float* pa = a.data.data();
    const float* pb = b.data.data();
    ForEachBroadcastRun(out.shape, a.shape, b.shape,
                        [&](std::uint64_t off, std::uint64_t oa, std::uint64_t da, std::uint64_t ob,
                            std::uint64_t db, std::uint64_t n) {
                            float* dst = o + off;
                            const float* x = pa + oa;
                            const float* y = pb + ob;
                            switch (op) {
                                case k::BinaryOp::Add:
                                    for (std::uint64_t k = 0; k < n; ++k)
                                        dst[k] = x[k * da] + y[k * db];
                                    break;
                                case k::BinaryOp::Sub:
                                    for (std::uint64_t k = 0; k < n; ++k)
                                        dst[k] = x[k * da] - y[k * db];
                                    break;
                                case k::BinaryOp::Div:
                                    for (std::uint64_t k = 0; k < n; ++k)
                                        dst[k] = x[k * da] / y[k * db];
                                    break;
                                case k::BinaryOp::Mul:
                                    for (std::uint64_t k = 0; k < n; ++k)
                                        dst[k] = x[k * da] * y[k * db];
                            }
                        });
    return out;
}

}  // namespace zizir::detail
