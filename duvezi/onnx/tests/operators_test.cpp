// Operators of the executor against small reference computations written out here.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>

#include "test_support.h"
#include "zizir/operators.h"

namespace {

using namespace zizir::detail;
using zztest::Pattern;

const zizir::Backend kCpu = kBackendCpu;
const zizir::Backend kHybrid = kBackendHybrid;

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

Node N(const std::string& op, std::size_t inputs = 1, std::size_t outputs = 1) {
    Node n;
    n.op_type = op;
    for (std::size_t i = 0; i < inputs; ++i)
        n.inputs.push_back("in" + std::to_string(i));
    for (std::size_t i = 0; i < outputs; ++i)
        n.outputs.push_back("out" + std::to_string(i));
    return n;
}
void SetInts(Node& n, const char* name, std::vector<std::int64_t> v) {
    n.attributes[name].ints = std::move(v);
}
void SetInt(Node& n, const char* name, std::int64_t v) {
    n.attributes[name].i = v;
}
void SetFloat(Node& n, const char* name, float v) {
    n.attributes[name].f = v;
}
void SetStr(Node& n, const char* name, const std::string& v) {
    n.attributes[name].s = v;
}

Tensor T(std::vector<std::int64_t> shape, std::uint32_t seed = 1) {
    std::size_t n = 1;
    for (auto d : shape)
        n *= static_cast<std::size_t>(d);
    return Tensor(std::move(shape), Pattern(n, seed));
}
Tensor V(std::vector<std::int64_t> shape, std::vector<float> v) {
    return Tensor(std::move(shape), v);
}

void ExpectNear(const Tensor& got, const std::vector<std::int64_t>& shape,
                const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.shape, shape) << what;
    ASSERT_EQ(got.data.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got.data[i], want[i], tol * std::max(1.0f, std::fabs(want[i])))
            << what << " at " << i;
    }
}

// ---- reference computations -------------------------------------------------------------

std::vector<std::int64_t> RefBroadcast(std::vector<std::int64_t> a, std::vector<std::int64_t> b) {
    while (a.size() < b.size())
        a.insert(a.begin(), 1);
    while (b.size() < a.size())
        b.insert(b.begin(), 1);
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = std::max(a[i], b[i]);
    return a;
}

float RefAt(const Tensor& t, const std::vector<std::int64_t>& oshape, std::size_t idx) {
    std::vector<std::int64_t> coord(oshape.size());
    for (std::size_t i = oshape.size(); i-- > 0;) {
        coord[i] = static_cast<std::int64_t>(idx) % oshape[i];
        idx /= static_cast<std::size_t>(oshape[i]);
    }
    std::size_t off = 0;
    const std::size_t shift = oshape.size() - t.shape.size();
    for (std::size_t i = 0; i < t.shape.size(); ++i) {
        const std::int64_t c = t.shape[i] == 1 ? 0 : coord[i + shift];
        off = off * static_cast<std::size_t>(t.shape[i]) + static_cast<std::size_t>(c);
    }
    return t.data[off];
}

struct ConvGeom {
    int sh = 1, sw = 1, pt = 0, pl = 0, pb = 0, pr = 0, dh = 1, dw = 1, group = 1;
};

Tensor RefConv(const Tensor& x, const Tensor& w, const Tensor* b, const ConvGeom& g) {
    const int N = int(x.shape[0]), C = int(x.shape[1]), H = int(x.shape[2]), W = int(x.shape[3]);
    const int M = int(w.shape[0]), Cg = int(w.shape[1]), kh = int(w.shape[2]), kw = int(w.shape[3]);
    const int OH = (H + g.pt + g.pb - g.dh * (kh - 1) - 1) / g.sh + 1;
    const int OW = (W + g.pl + g.pr - g.dw * (kw - 1) - 1) / g.sw + 1;
    Tensor out({N, M, OH, OW});
    const int Mg = M / g.group;
    for (int n = 0; n < N; ++n)
        for (int m = 0; m < M; ++m)
            for (int oy = 0; oy < OH; ++oy)
                for (int ox = 0; ox < OW; ++ox) {
                    double acc = b ? b->data[std::size_t(m)] : 0.0;
                    const int grp = m / Mg;
                    for (int c = 0; c < Cg; ++c)
                        for (int ky = 0; ky < kh; ++ky)
                            for (int kx = 0; kx < kw; ++kx) {
                                const int iy = oy * g.sh - g.pt + ky * g.dh,
                                          ix = ox * g.sw - g.pl + kx * g.dw;
                                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                                acc +=
                                    double(w.data[std::size_t(((m * Cg + c) * kh + ky) * kw + kx)])
                                    * x.data[std::size_t(((n * C + grp * Cg + c) * H + iy) * W
                                                         + ix)];
                            }
                    out.data[std::size_t(((n * M + m) * OH + oy) * OW + ox)] = float(acc);
                }
    (void)C;
    return out;
}

// ---- attributes and broadcasting ---------------------------------------------------------

TEST(Attributes, DefaultsAndPresence) {
    Node n = N("X");
    SetInts(n, "empty", {});
    SetFloat(n, "f", 2.5f);
    EXPECT_TRUE(AttrInts(n, "empty", {1, 2}).empty());
    EXPECT_EQ(AttrInts(n, "absent", {1, 2}), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(AttrInt(n, "f", 7), 0);  // stored as a float: its integer field is 0
    EXPECT_EQ(AttrInt(n, "absent", 7), 7);
    EXPECT_EQ(AttrStr(n, "absent", "NOTSET"), "NOTSET");
    EXPECT_EQ(Attr(n, "absent").f, 0.0f);
    EXPECT_EQ(Attr(n, "f").f, 2.5f);
}

TEST(Attributes, AxisNormalisation) {
    EXPECT_EQ(Axis(-1, 4), 3);
    EXPECT_EQ(Axis(0, 4), 0);
    EXPECT_EQ(ErrorOf([] { Axis(4, 4); }), "zuzar ONNX: axis out of range");
    EXPECT_EQ(ErrorOf([] { Axis(-5, 4); }), "zuzar ONNX: axis out of range");
}

TEST(Broadcasting, ShapesAndMismatch) {
    EXPECT_EQ(BroadcastShape({2, 3, 4}, {3, 1}), (std::vector<std::int64_t>{2, 3, 4}));
    EXPECT_EQ(ErrorOf([] { BroadcastShape({2, 3}, {4, 3}); }), "zuzar ONNX: broadcast mismatch");
    // NumPy's rule for empty extents: 0 against 1 gives 0, 0 against 2 is a mismatch.
    EXPECT_EQ(BroadcastShape({0}, {1}), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(BroadcastShape({1, 3}, {0, 1}), (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(BroadcastShape({0, 4}, {4}), (std::vector<std::int64_t>{0, 4}));
    EXPECT_EQ(ErrorOf([] { BroadcastShape({0}, {2}); }), "zuzar ONNX: broadcast mismatch");
}

// An operand with no values broadcast against single values: the result is empty and nothing
// is read from the empty operand (it used to be read at offset 0).
TEST(Broadcasting, EmptyOperandsGiveEmptyResults) {
    struct Case {
        const char* op;
        std::vector<std::int64_t> a, b, out;
    } cases[] = {{"Add", {0}, {1}, {0}},          {"Sub", {1}, {0}, {0}},
                 {"Mul", {0, 3}, {1, 3}, {0, 3}}, {"Div", {2, 1}, {2, 0}, {2, 0}},
                 {"Pow", {0}, {1}, {0}},          {"Pow", {1, 1}, {0, 1}, {0, 1}}};
    for (const auto& c : cases) {
        Tensor a = T(c.a, 1), b = T(c.b, 2);
        Tensor got = Execute(N(c.op, 2), {&a, &b}, 13, kCpu, false);
        EXPECT_EQ(got.shape, c.out) << c.op << " " << ShapeDump(c.a) << " with " << ShapeDump(c.b);
        EXPECT_TRUE(got.data.empty()) << c.op;
    }
    Tensor a = T({0, 2, 4}), b = T({1, 4, 3}, 2), c = T({4, 3}, 4);
    Tensor mm = Execute(N("MatMul", 2), {&a, &b}, 13, kCpu, false);
    EXPECT_EQ(mm.shape, (std::vector<std::int64_t>{0, 2, 3}));
    EXPECT_TRUE(mm.data.empty());
    Tensor empty_rows = T({1, 0, 4});
    Tensor mm2 = Execute(N("MatMul", 2), {&empty_rows, &c}, 13, kCpu, false);
    EXPECT_EQ(mm2.shape, (std::vector<std::int64_t>{1, 0, 3}));
}

// Operands whose values do not fill their shape are refused before anything is read.
TEST(Broadcasting, OperandsMustHoldTheirShapesValues) {
    Tensor short_a({2, 3}, std::vector<float>{1, 2, 3, 4, 5});
    Tensor b = T({2, 3}), w = T({3, 4});
    for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow"}) {
        EXPECT_EQ(ErrorOf([&] {
                      Execute(N(op, 2), {&short_a, &b}, 13, kCpu, false);
                  }),
                  "zuzar ONNX: tensor values do not match shape 2,3,")
            << op;
        EXPECT_EQ(ErrorOf([&] {
                      Execute(N(op, 2), {&b, &short_a}, 13, kCpu, false);
                  }),
                  "zuzar ONNX: tensor values do not match shape 2,3,")
            << op;
    }
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("MatMul", 2), {&short_a, &w}, 13, kCpu, false);
              }),
              "zuzar ONNX: tensor values do not match shape 2,3,");
    Tensor short_w({3, 4}, std::vector<float>{1, 2, 3});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("MatMul", 2), {&b, &short_w}, 13, kCpu, false);
              }),
              "zuzar ONNX: tensor values do not match shape 3,4,");
}

TEST(ElementWise, BinaryOperatorsBroadcastLikeNumpy) {
    struct Case {
        std::vector<std::int64_t> a, b;
    } shapes[] = {{{2, 3, 4, 5}, {2, 3, 1, 1}},
                  {{2, 3, 4, 5}, {3, 4, 1}},
                  {{1}, {2, 3}},
                  {{2, 3}, {1}},
                  {{2, 2}, {2, 2}},
                  {{1, 8, 4, 4}, {8, 1, 1}},
                  {{4, 1}, {1, 5}},
                  {{3, 1, 5}, {1, 4, 1}}};
    const char* ops[] = {"Add", "Sub", "Mul", "Div"};
    for (const auto& s : shapes) {
        Tensor a = T(s.a, 3), b = T(s.b, 5);
        for (float& v : b.data)
            v = v < 0 ? v - 0.5f : v + 0.5f;  // keep divisors away from 0
        for (int op = 0; op < 4; ++op) {
            Node n = N(ops[op], 2);
            Tensor got = Execute(n, {&a, &b}, 13, kCpu, false);
            const auto oshape = RefBroadcast(s.a, s.b);
            std::vector<float> want(got.data.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                const float x = RefAt(a, oshape, i), y = RefAt(b, oshape, i);
                want[i] = op == 0 ? x + y : op == 1 ? x - y : op == 2 ? x * y : x / y;
            }
            ExpectNear(got, oshape, want, 1e-6f,
                       std::string(ops[op]) + " " + zizir::detail::ShapeDump(s.a) + " with "
                           + zizir::detail::ShapeDump(s.b));
        }
    }
}

TEST(ElementWise, ScalarOnEitherSideOfSub) {
    Tensor five = V({1}, {5}), v = V({3}, {1, 2, 3});
    Node n = N("Sub", 2);
    ExpectNear(Execute(n, {&five, &v}, 13, kCpu, false), {3}, {4, 3, 2}, 0, "scalar left");
    ExpectNear(Execute(n, {&v, &five}, 13, kCpu, false), {3}, {-4, -3, -2}, 0, "scalar right");
}

TEST(ElementWise, UnaryAndInlineOperators) {
    Tensor x = V({2, 3}, {-2.7f, -0.5f, 0.0f, 0.5f, 2.7f, 8.0f});
    struct Case {
        const char* op;
        std::function<void(Node&)> setup;
        std::vector<const Tensor*> extra;
        std::function<float(float)> f;
    };
    Tensor two = V({1}, {2}), three = V({1}, {3}), six = V({1}, {6}), lo = V({1}, {-1});
    Tensor empty;
    auto hsig = [](float a, float b) {
        return [a, b](float v) { return std::clamp(a * v + b, 0.0f, 1.0f); };
    };
    std::vector<Case> cases = {
        {"Relu", {}, {}, [](float v) { return std::max(0.0f, v); }},
        {"Sigmoid", {}, {}, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
        {"Sqrt", {}, {}, [](float v) { return std::sqrt(v); }},
        {"Erf", {}, {}, [](float v) { return std::erf(v); }},
        {"FusedHardSwish",
         {},
         {},
         [](float v) { return v * std::clamp(v / 6 + 0.5f, 0.0f, 1.0f); }},
        {"HardSigmoid", {}, {}, hsig(0.2f, 0.5f)},
        {"HardSigmoid",
         [](Node& n) {
             SetFloat(n, "alpha", 0.5f);
             SetFloat(n, "beta", 0.1f);
         },
         {},
         hsig(0.5f, 0.1f)},
        {"FusedScaleShift",
         [](Node& n) {
             SetFloat(n, "scale", 2);
             SetFloat(n, "shift", 1);
         },
         {},
         [](float v) { return 2 * v + 1; }},
        {"Pow", {}, {&two}, [](float v) { return v * v; }},
        {"Pow", {}, {&three}, [](float v) { return std::pow(v, 3.0f); }},
        {"Identity", {}, {}, [](float v) { return v; }},
        {"Clip", {}, {}, [](float v) { return v; }},
        {"Clip",
         [](Node& n) { SetFloat(n, "max", 6); },
         {},
         [](float v) { return std::min(v, 6.0f); }},
        {"Clip", {}, {&lo, &six}, [](float v) { return std::clamp(v, -1.0f, 6.0f); }},
        {"Clip",
         [](Node& n) { SetFloat(n, "min", 0); },
         {&empty},
         [](float v) { return std::max(v, 0.0f); }},
        {"Cast", [](Node& n) { SetInt(n, "to", 6); }, {}, [](float v) { return std::trunc(v); }},
        {"Cast",
         [](Node& n) { SetInt(n, "to", 9); },
         {},
         [](float v) { return v != 0 ? 1.0f : 0.0f; }},
        {"Cast", [](Node& n) { SetInt(n, "to", 11); }, {}, [](float v) { return v; }},
        {"Cast", {}, {}, [](float v) { return v; }},
    };
    for (const auto& c : cases) {
        Node n = N(c.op, 1 + c.extra.size());
        if (c.setup) c.setup(n);
        Inputs in{&x};
        for (const Tensor* e : c.extra)
            in.push_back(e);
        Tensor got = Execute(n, in, 13, kCpu, false);
        std::vector<float> want;
        for (float v : x.data)
            want.push_back(c.f(v));
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got.data[i])) << c.op;
            } else {
                EXPECT_NEAR(got.data[i], want[i], 1e-5f) << c.op << " at " << i;
            }
        }
    }
    // A two-value exponent goes through the broadcasting power function.
    Tensor row = V({3}, {2, 3, 2});
    Node pw = N("Pow", 2);
    std::vector<float> want;
    for (std::size_t i = 0; i < x.data.size(); ++i)
        want.push_back(std::pow(x.data[i], row.data[i % 3]));
    ExpectNear(Execute(pw, {&x, &row}, 13, kCpu, false), {2, 3}, want, 1e-6f, "Pow broadcast");
}

TEST(Dispatch, RejectsUnknownAndLoopOnlyTypes) {
    Tensor x = T({1, 2});
    for (const char* op : {"FusedQkvSplit", "Constant", "NoSuchOp"}) {
        EXPECT_EQ(ErrorOf([&] { Execute(N(op), {&x}, 13, kCpu, false); }),
                  std::string("zuzar ONNX: unsupported PP-OCRv6 operator ") + op);
    }
}

// Every operator name resolves to its own kind, exactly and case-sensitively; a node's
// kind resolved beforehand dispatches as its name does.
TEST(Dispatch, OperatorNamesResolveToTheirKinds) {
    std::set<OpKind> seen;
#define ZZ_CHECK_KIND(Name)                            \
    EXPECT_EQ(OpKindOf(#Name), OpKind::Name) << #Name; \
    EXPECT_TRUE(seen.insert(OpKind::Name).second) << #Name;
    ZZ_ONNX_OPERATORS(ZZ_CHECK_KIND)
#undef ZZ_CHECK_KIND
    for (const char* other : {"", "add", "ADD", "Add ", "Constant", "FusedQkvSplitX"})
        EXPECT_EQ(OpKindOf(other), OpKind::unknown) << other;
    Tensor a = V({3}, {1, 2, 3}), b = V({3}, {4, 5, 6});
    const Tensor by_kind = Execute(OpKind::Sub, N("Sub", 2), {&a, &b}, 13, kCpu, false);
    const Tensor by_name = Execute(N("Sub", 2), {&a, &b}, 13, kCpu, false);
    EXPECT_EQ(by_kind.data, by_name.data);
    EXPECT_EQ(ErrorOf([&] { Execute(OpKind::unknown, N("Mystery"), {&a}, 13, kCpu, false); }),
              "zuzar ONNX: unsupported PP-OCRv6 operator Mystery");
}

// ---- convolution -------------------------------------------------------------------------

struct ConvCase {
    const char* what;
    std::vector<std::int64_t> x, w;
    ConvGeom g;
    bool bias;
    zizir::Backend backend;
    const char* auto_pad;
};

TEST(Convolution, EveryPathMatchesDirectConvolution) {
    std::vector<ConvCase> cases = {
        {"3x3 s1 p1 on cpu (im2col GEMM)",
         {1, 4, 9, 11},
         {6, 4, 3, 3},
         {1, 1, 1, 1, 1, 1},
         true,
         kCpu,
         nullptr},
        {"3x3 s2 p1 on cpu, batch 2",
         {2, 3, 10, 13},
         {5, 3, 3, 3},
         {2, 2, 1, 1, 1, 1},
         true,
         kCpu,
         nullptr},
        {"3x3 s3 no pad (element copies)",
         {1, 2, 12, 14},
         {3, 2, 3, 3},
         {3, 3, 0, 0, 0, 0},
         false,
         kCpu,
         nullptr},
        {"3x3 on hybrid (dense kernels)",
         {2, 4, 9, 11},
         {6, 4, 3, 3},
         {1, 1, 1, 1, 1, 1},
         true,
         kHybrid,
         nullptr},
        {"3x3 C=1 on cpu (dense)",
         {1, 1, 8, 8},
         {4, 1, 3, 3},
         {1, 1, 1, 1, 1, 1},
         true,
         kCpu,
         nullptr},
        {"1x1 pointwise", {2, 8, 5, 7}, {12, 8, 1, 1}, {}, true, kCpu, nullptr},
        {"1x1 grouped pointwise",
         {1, 8, 5, 7},
         {6, 4, 1, 1},
         {1, 1, 0, 0, 0, 0, 1, 1, 2},
         true,
         kCpu,
         nullptr},
        {"1x1 stride 2 (dense)", {1, 8, 6, 7}, {4, 8, 1, 1}, {2, 2}, true, kCpu, nullptr},
        {"5x5 depthwise s2",
         {2, 6, 11, 9},
         {6, 1, 5, 5},
         {2, 2, 2, 2, 2, 2, 1, 1, 6},
         true,
         kCpu,
         nullptr},
        {"3x3 depthwise hybrid",
         {1, 6, 11, 9},
         {6, 1, 3, 3},
         {1, 1, 1, 1, 1, 1, 1, 1, 6},
         true,
         kHybrid,
         nullptr},
        {"grouped 3x3 (scalar loop)",
         {1, 8, 7, 7},
         {4, 4, 3, 3},
         {1, 1, 1, 1, 1, 1, 1, 1, 2},
         true,
         kCpu,
         nullptr},
        {"dilated 3x3 (scalar loop)",
         {1, 2, 9, 9},
         {3, 2, 3, 3},
         {1, 1, 2, 2, 2, 2, 2, 2},
         false,
         kCpu,
         nullptr},
        {"2x2 dense", {1, 16, 8, 10}, {8, 16, 2, 2}, {}, true, kCpu, nullptr},
        {"SAME_UPPER H=5 s2",
         {1, 2, 5, 5},
         {3, 2, 3, 3},
         {2, 2, 1, 1, 1, 1},
         true,
         kCpu,
         "SAME_UPPER"},
        {"SAME_UPPER H=6 s2",
         {1, 2, 6, 6},
         {3, 2, 3, 3},
         {2, 2, 0, 0, 1, 1},
         true,
         kCpu,
         "SAME_UPPER"},
        {"SAME_LOWER H=6 s2",
         {1, 2, 6, 6},
         {3, 2, 3, 3},
         {2, 2, 1, 1, 0, 0},
         true,
         kCpu,
         "SAME_LOWER"},
    };
    for (const auto& c : cases) {
        Tensor x = T(c.x, 1), w = T(c.w, 2), b = T({c.w[0]}, 3);
        Node n = N("Conv", c.bias ? 3 : 2);
        SetInts(n, "strides", {c.g.sh, c.g.sw});
        SetInts(n, "dilations", {c.g.dh, c.g.dw});
        SetInt(n, "group", c.g.group);
        if (c.auto_pad) {
            SetStr(n, "auto_pad", c.auto_pad);
        } else {
            SetInts(n, "pads", {c.g.pt, c.g.pl, c.g.pb, c.g.pr});
        }
        Inputs in{&x, &w};
        if (c.bias) in.push_back(&b);
        const Tensor want = RefConv(x, w, c.bias ? &b : nullptr, c.g);
        const Tensor got = Execute(n, in, 13, c.backend, true);
        ExpectNear(got, want.shape, std::vector<float>(want.data.begin(), want.data.end()), 1e-4f,
                   c.what);
        // The fused activations apply on top of the same convolution.
        Node relu = n;
        relu.op_type = "FusedConvRelu";
        std::vector<float> r(want.data.begin(), want.data.end());
        for (float& v : r)
            v = std::max(0.0f, v);
        ExpectNear(Execute(relu, in, 13, c.backend, true), want.shape, r, 1e-4f,
                   std::string(c.what) + " relu");
        Node sig = n;
        sig.op_type = "FusedConvSigmoid";
        std::vector<float> sg(want.data.begin(), want.data.end());
        for (float& v : sg)
            v = 1.0f / (1.0f + std::exp(-v));
        ExpectNear(Execute(sig, in, 13, c.backend, true), want.shape, sg, 1e-4f,
                   std::string(c.what) + " sigmoid");
    }
}

TEST(Convolution, ReluDoneReportsWhoAppliedIt) {
    struct Case {
        std::vector<std::int64_t> w;
        zizir::Backend backend;
        bool done;
    } cases[] = {{{2, 4, 3, 3}, kHybrid, false},
                 {{4, 4, 3, 3}, kHybrid, true},
                 {{2, 4, 3, 3}, kCpu, true},
                 {{4, 4, 1, 1}, kCpu, false}};
    for (const auto& c : cases) {
        Tensor x = T({1, 4, 6, 6}), w = T(c.w, 2), b = T({c.w[0]}, 3);
        Node n = N("Conv", 3);
        SetInts(n, "pads", {1, 1, 1, 1});
        if (c.w[2] == 1) SetInts(n, "pads", {0, 0, 0, 0});
        bool done = !c.done;
        ConvOptions o;
        o.activation = Activation::relu;
        o.relu_done = &done;
        o.backend = c.backend;
        o.constant_weights = true;
        (void)Conv(n, {&x, &w, &b}, o);
        EXPECT_EQ(done, c.done) << c.w[0] << " " << c.w[2];
    }
}

TEST(Convolution, RefusalsInOrder) {
    Tensor x = T({1, 4, 5, 5}), w = T({2, 4, 3, 3}), bad_w = T({2, 3, 3, 3}), x3 = T({4, 5, 5});
    Node n = N("Conv", 2);
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n, {&x3, &w}, 13, kCpu, false);
              }),
              "zuzar ONNX: Conv needs NCHW");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n, {&x, &bad_w}, 13, kCpu, false);
              }),
              "zuzar ONNX: invalid Conv parameters");
    Tensor short_bias = T({1});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("Conv", 3), {&x, &w, &short_bias}, 13, kCpu, false);
              }),
              "zuzar ONNX: invalid Conv parameters");
    Tensor a = T({2, 4}), b = T({4, 5});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("FusedMatMulBias", 3), {&a, &b, &short_bias}, 13, kCpu, false);
              }),
              "zuzar ONNX: MatMul mismatch");
}

TEST(Convolution, SmallGemmWritesOnlyValidLanes) {
    // 300 pixels: two tiles, the second with 44 valid lanes; the output ends exactly there.
    const int H = 15, W = 20;
    Tensor x = T({1, 2, H, W}), w = T({3, 2, 3, 3}, 2);
    std::vector<float> out(3 * H * W + 8, 12345.0f);
    std::vector<const float*> planes{x.data.data(), x.data.data() + H * W};
    SmallConvIm2colGemm(out.data(), planes, w.data.data(), nullptr, 3, H, W, H, W, 3, 3, 1, 1, 1, 1,
                        false);
    const Tensor want = RefConv(x, w, nullptr, {1, 1, 1, 1, 1, 1});
    for (std::size_t i = 0; i < want.data.size(); ++i)
        ASSERT_NEAR(out[i], want.data[i], 1e-4f) << i;
    for (std::size_t i = want.data.size(); i < out.size(); ++i)
        EXPECT_EQ(out[i], 12345.0f);
}

TEST(ConvTranspose, MatchesScatterReference) {
    struct Case {
        std::vector<std::int64_t> x, w;
        int stride;
    } cases[] = {{{1, 4, 3, 5}, {4, 3, 2, 2}, 2}, {{2, 3, 4, 4}, {3, 2, 3, 3}, 1}};
    for (const auto& c : cases) {
        Tensor x = T(c.x, 4), w = T(c.w, 5), b = T({c.w[1]}, 6);
        Node n = N("ConvTranspose", 3);
        SetInts(n, "strides", {c.stride, c.stride});
        const Tensor got = Execute(n, {&x, &w, &b}, 13, kCpu, true);
        const int N_ = int(c.x[0]), Ci = int(c.x[1]), H = int(c.x[2]), W = int(c.x[3]);
        const int Co = int(c.w[1]), k = int(c.w[2]);
        const int OH = (H - 1) * c.stride + k, OW = (W - 1) * c.stride + k;
        std::vector<float> want(std::size_t(N_ * Co * OH * OW));
        for (int n_ = 0; n_ < N_; ++n_)
            for (int co = 0; co < Co; ++co)
                for (int i = 0; i < OH * OW; ++i)
                    want[std::size_t((n_ * Co + co) * OH * OW + i)] = b.data[std::size_t(co)];
        for (int n_ = 0; n_ < N_; ++n_)
            for (int ci = 0; ci < Ci; ++ci)
                for (int y = 0; y < H; ++y)
                    for (int xx = 0; xx < W; ++xx)
                        for (int co = 0; co < Co; ++co)
                            for (int ky = 0; ky < k; ++ky)
                                for (int kx = 0; kx < k; ++kx)
                                    want[std::size_t(((n_ * Co + co) * OH + y * c.stride + ky) * OW
                                                     + xx * c.stride + kx)] +=
                                        x.data[std::size_t(((n_ * Ci + ci) * H + y) * W + xx)]
                                        * w.data[std::size_t(((ci * Co + co) * k + ky) * k + kx)];
        ExpectNear(got, {N_, Co, OH, OW}, want, 1e-4f, "ConvTranspose");
    }
}

// ---- batch normalisation, squeeze-excitation ----------------------------------------------

TEST(BatchNorm, StandardAndFoldedForms) {
    Tensor x = T({2, 3, 2, 2}), gamma = V({3}, {1, 2, 0.5f}), beta = V({3}, {0, 1, -1}),
           mean = V({3}, {0.1f, -0.2f, 0.3f}), var = V({3}, {1, 0.25f, 4});
    Node bn = N("BatchNormalization", 5);
    std::vector<float> want;
    std::vector<float> scale(3), shift(3);
    for (int c = 0; c < 3; ++c) {
        scale[std::size_t(c)] =
            gamma.data[std::size_t(c)] / std::sqrt(var.data[std::size_t(c)] + 1e-5f);
        shift[std::size_t(c)] =
            beta.data[std::size_t(c)] - mean.data[std::size_t(c)] * scale[std::size_t(c)];
    }
    for (std::size_t i = 0; i < x.data.size(); ++i) {
        const std::size_t c = (i / 4) % 3;
        want.push_back(x.data[i] * scale[c] + shift[c]);
    }
    ExpectNear(Execute(bn, {&x, &gamma, &beta, &mean, &var}, 13, kCpu, false), x.shape, want, 1e-5f,
               "bn");
    Tensor sc = V({3}, scale), sh = V({3}, shift);
    std::vector<float> sw = want, hs = want;
    for (float& v : sw)
        v = v / (1 + std::exp(-v));
    for (float& v : hs)
        v = v * std::clamp(v / 6 + 0.5f, 0.0f, 1.0f);
    ExpectNear(Execute(N("FusedBatchNormSwish", 3), {&x, &sc, &sh}, 13, kCpu, false), x.shape, sw,
               1e-5f, "swish");
    ExpectNear(
        Execute(N("FusedBatchNormSwish", 5), {&x, &gamma, &beta, &mean, &var}, 13, kCpu, false),
        x.shape, sw, 1e-5f, "swish standard");
    ExpectNear(Execute(N("FusedBatchNormHardSwish", 3), {&x, &sc, &sh}, 13, kCpu, false), x.shape,
               hs, 1e-5f, "hard swish");
    Tensor res = T({2, 3, 2, 2}, 9);
    std::vector<float> sa = sw;
    for (std::size_t i = 0; i < sa.size(); ++i)
        sa[i] += res.data[i];
    ExpectNear(Execute(N("FusedBatchNormSwishAdd", 4), {&x, &sc, &sh, &res}, 13, kCpu, false),
               x.shape, sa, 1e-5f, "swish add");
    std::vector<float> ge = want;
    for (float& v : ge)
        v = 0.5f * v * (1 + std::erf(v / std::sqrt(2.0f)));
    ExpectNear(Execute(N("FusedBatchNormGelu", 3), {&x, &sc, &sh}, 13, kCpu, false), x.shape, ge,
               1e-5f, "gelu");
}

TEST(BatchNorm, EpsilonDefaultAndRefusals) {
    Tensor x = V({1, 1}, {1}), one = V({1}, {1}), zero = V({1}, {0}), two = V({2}, {1, 1}),
           r1 = V({1}, {1});
    Node bn = N("BatchNormalization", 5);
    EXPECT_NEAR(Execute(bn, {&x, &one, &zero, &zero, &one}, 13, kCpu, false).data[0], 0.999995f,
                1e-6f);
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("BatchNormalization", 4), {&x, &one, &zero, &zero}, 13, kCpu, false);
              }),
              "zuzar ONNX: BatchNormalization inputs");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(bn, {&x, &one, &zero, &zero, &two}, 13, kCpu, false);
              }),
              "zuzar ONNX: BatchNormalization coefficients");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(bn, {&r1, &one, &zero, &zero, &one}, 13, kCpu, false);
              }),
              "zuzar ONNX: BatchNormalization rank");
    Tensor x2 = T({2, 1, 2, 2}), res = T({1, 1, 2, 2});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("FusedBatchNormSwishAdd", 4), {&x2, &one, &one, &res}, 13, kCpu, false);
              }),
              "zuzar ONNX: FusedBatchNormSwishAdd shape");
}

TEST(SqueezeExcitation, GateValuesAndRefusals) {
    const int C = 2, Cr = 1;
    Tensor x = V({1, C, 1, 2}, {1, 2, 3, 4});
    Tensor w1 = V({Cr, C, 1, 1}, {0, 0}), b1 = V({Cr}, {1});
    Tensor w2 = V({C, Cr, 1, 1}, {-10, 10}), b2 = V({C}, {0, 0});  // excitation -10 and +10
    Node n = N("FusedSEGateMul", 5);
    SetFloat(n, "alpha", 0.2f);
    SetFloat(n, "beta", 0.5f);
    ExpectNear(Execute(n, {&x, &w1, &b1, &w2, &b2}, 13, kCpu, false), x.shape, {0, 0, 3, 4}, 1e-6f,
               "gate");
    SetInt(n, "residual", 1);
    ExpectNear(Execute(n, {&x, &w1, &b1, &w2, &b2}, 13, kCpu, false), x.shape, {1, 2, 6, 8}, 1e-6f,
               "residual");
    Node bare = N("FusedSEGateMul", 5);
    ExpectNear(Execute(bare, {&x, &w1, &b1, &w2, &b2}, 13, kCpu, false), x.shape, {0, 0, 0, 0}, 0,
               "no attrs");
    Tensor b1_long = V({2}, {1, 1});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n, {&x, &w1, &b1_long, &w2, &b2}, 13, kCpu, false);
              }),
              "zuzar ONNX: FusedSEGateMul channels");
    Tensor dst = V({1, C, 2, 1}, {1, 2, 3, 4});
    EXPECT_EQ(ErrorOf([&] {
                  SqueezeExcitationGateMulInplace(n, {&x, &w1, &b1, &w2, &b2}, dst);
              }),
              "zuzar ONNX: FusedSEGateMul destination");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("FusedSEGateMul", 4), {&x, &w1, &b1, &w2}, 13, kCpu, false);
              }),
              "zuzar ONNX: FusedSEGateMul inputs");
}

// ---- pooling -------------------------------------------------------------------------------

Tensor RefPool(const Tensor& x, int kh, int kw, int sh, int sw, int pt, int pl, int OH, int OW,
               bool avg) {
    const int N_ = int(x.shape[0]), C = int(x.shape[1]), H = int(x.shape[2]), W = int(x.shape[3]);
    Tensor out({N_, C, OH, OW});
    for (int p = 0; p < N_ * C; ++p)
        for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox) {
                float acc = avg ? 0 : -INFINITY;
                int taps = 0;
                for (int i = 0; i < kh; ++i)
                    for (int j = 0; j < kw; ++j) {
                        const int y = oy * sh + i - pt, xx = ox * sw + j - pl;
                        if (y < 0 || y >= H || xx < 0 || xx >= W) continue;
                        const float v = x.data[std::size_t((p * H + y) * W + xx)];
                        acc = avg ? acc + v : std::max(acc, v);
                        ++taps;
                    }
                out.data[std::size_t((p * OH + oy) * OW + ox)] = avg ? acc / float(taps) : acc;
            }
    return out;
}

TEST(Pooling, FastAndGeneralPathsMatchWindows) {
    struct Case {
        const char* what;
        const char* op;
        std::vector<std::int64_t> x;
        std::vector<std::int64_t> k, s, pads;
        const char* auto_pad;
        int pt, pl, OH, OW;
    } cases[] = {
        {"max 2x2 SAME_UPPER 5x5",
         "MaxPool",
         {1, 2, 5, 5},
         {2, 2},
         {1, 1},
         {},
         "SAME_UPPER",
         0,
         0,
         5,
         5},
        {"max 2x2 SAME_LOWER 5x5",
         "MaxPool",
         {1, 2, 5, 5},
         {2, 2},
         {1, 1},
         {},
         "SAME_LOWER",
         1,
         1,
         5,
         5},
        {"avg 3x3 pad 1",
         "AveragePool",
         {1, 1, 4, 5},
         {3, 3},
         {1, 1},
         {1, 1, 1, 1},
         nullptr,
         1,
         1,
         4,
         5},
        {"avg 3x2 s3x2 on 7x5",
         "AveragePool",
         {1, 2, 7, 5},
         {3, 2},
         {3, 2},
         {},
         nullptr,
         0,
         0,
         2,
         2},
        {"max 3x3 s2 SAME_UPPER 7x7",
         "MaxPool",
         {1, 1, 7, 7},
         {3, 3},
         {2, 2},
         {},
         "SAME_UPPER",
         1,
         1,
         4,
         4},
        {"max 3x3 s2 SAME_UPPER 8x8",
         "MaxPool",
         {1, 1, 8, 8},
         {3, 3},
         {2, 2},
         {},
         "SAME_UPPER",
         0,
         0,
         4,
         4},
        {"max 3x3 s2 pad 1",
         "MaxPool",
         {2, 3, 9, 8},
         {3, 3},
         {2, 2},
         {1, 1, 1, 1},
         nullptr,
         1,
         1,
         5,
         4},
    };
    for (const auto& c : cases) {
        Tensor x = T(c.x, 8);
        Node n = N(c.op);
        SetInts(n, "kernel_shape", c.k);
        SetInts(n, "strides", c.s);
        if (!c.pads.empty()) SetInts(n, "pads", c.pads);
        if (c.auto_pad) SetStr(n, "auto_pad", c.auto_pad);
        const bool avg = std::string(c.op) == "AveragePool";
        const Tensor want = RefPool(x, int(c.k[0]), int(c.k[1]), int(c.s[0]), int(c.s[1]), c.pt,
                                    c.pl, c.OH, c.OW, avg);
        ExpectNear(Execute(n, {&x}, 13, kCpu, false), want.shape,
                   std::vector<float>(want.data.begin(), want.data.end()), 1e-5f, c.what);
    }
}

TEST(Pooling, GlobalAverageAndRefusals) {
    Tensor x = T({1, 8, 4});
    Tensor got = Execute(N("GlobalAveragePool"), {&x}, 13, kCpu, false);
    ASSERT_EQ(got.shape, (std::vector<std::int64_t>{1, 8, 1, 1}));
    for (int c = 0; c < 8; ++c) {
        float m = 0;
        for (int i = 0; i < 4; ++i)
            m += x.data[std::size_t(c * 4 + i)];
        EXPECT_NEAR(got.data[std::size_t(c)], m / 4, 1e-6f);
    }
    Tensor r2 = T({2, 3});
    EXPECT_EQ(ErrorOf([&] { Execute(N("GlobalAveragePool"), {&r2}, 13, kCpu, false); }),
              "zuzar ONNX: GlobalAveragePool rank");
    EXPECT_EQ(ErrorOf([&] { Execute(N("MaxPool"), {&r2}, 13, kCpu, false); }),
              "zuzar ONNX: Pool needs NCHW");
    Tensor x4 = T({1, 1, 2, 2});
    EXPECT_EQ(ErrorOf([&] { Execute(N("MaxPool"), {&x4}, 13, kCpu, false); }),
              "zuzar ONNX: pool kernel missing");
}

TEST(Pooling, AveragePoolInplaceShortcut) {
    Node n = N("AveragePool");
    SetInts(n, "kernel_shape", {3, 2});
    SetInts(n, "strides", {3, 2});
    Tensor small = T({1, 16, 2, 40});
    EXPECT_FALSE(AveragePool3x2ValidInplace(n, small));
    EXPECT_EQ(small.shape, (std::vector<std::int64_t>{1, 16, 2, 40}));
    Tensor t = T({1, 16, 6, 40});
    const Tensor want = Pool(n, t, true);
    ASSERT_TRUE(AveragePool3x2ValidInplace(n, t));
    EXPECT_EQ(t.shape, (std::vector<std::int64_t>{1, 16, 2, 20}));
    EXPECT_EQ(t.data.size(), 640u);
    for (std::size_t i = 0; i < 640; ++i)
        EXPECT_NEAR(t.data[i], want.data[i], 1e-6f);
}

// ---- matrices, normalisation, reduction ------------------------------------------------------

TEST(MatMul, BatchedBroadcastAndFolding) {
    struct Case {
        std::vector<std::int64_t> a, b, out;
    } cases[] = {{{2, 3, 5, 4}, {4, 6}, {2, 3, 5, 6}},
                 {{1, 5, 4}, {3, 4, 6}, {3, 5, 6}},
                 {{7, 3}, {3, 2}, {7, 2}},
                 {{2, 1, 2, 3}, {1, 4, 3, 2}, {2, 4, 2, 2}}};
    for (const auto& c : cases) {
        Tensor a = T(c.a, 1), b = T(c.b, 2);
        Tensor got = Execute(N("MatMul", 2), {&a, &b}, 13, kCpu, false);
        ASSERT_EQ(got.shape, c.out);
        const std::int64_t M = c.a[c.a.size() - 2], K = c.a.back(), Nn = c.b.back();
        std::vector<std::int64_t> batch(c.out.begin(), c.out.end() - 2);
        std::vector<std::int64_t> abatch(c.a.begin(), c.a.end() - 2),
            bbatch(c.b.begin(), c.b.end() - 2);
        std::size_t bc = 1;
        for (auto d : batch)
            bc *= std::size_t(d);
        for (std::size_t j = 0; j < bc; ++j) {
            Tensor ab(abatch.empty() ? std::vector<std::int64_t>{1} : abatch);
            Tensor bb(bbatch.empty() ? std::vector<std::int64_t>{1} : bbatch);
            for (std::size_t q = 0; q < ab.data.size(); ++q)
                ab.data[q] = float(q);
            for (std::size_t q = 0; q < bb.data.size(); ++q)
                bb.data[q] = float(q);
            const auto bs = batch.empty() ? std::vector<std::int64_t>{1} : batch;
            const std::size_t ai = std::size_t(RefAt(ab, bs, j)),
                              bi = std::size_t(RefAt(bb, bs, j));
            for (std::int64_t m = 0; m < M; ++m)
                for (std::int64_t n = 0; n < Nn; ++n) {
                    double acc = 0;
                    for (std::int64_t k = 0; k < K; ++k)
                        acc += double(a.data[ai * std::size_t(M * K) + std::size_t(m * K + k)])
                               * b.data[bi * std::size_t(K * Nn) + std::size_t(k * Nn + n)];
                    ASSERT_NEAR(got.data[j * std::size_t(M * Nn) + std::size_t(m * Nn + n)], acc,
                                1e-4);
                }
        }
    }
}

TEST(MatMul, FusedBiasFormsAndRefusals) {
    Tensor a = T({2, 3, 4}), b = T({4, 5}, 2), bias = T({5}, 3), v = T({4});
    Tensor plain = Execute(N("MatMul", 2), {&a, &b}, 13, kCpu, false);
    Tensor with_bias = Execute(N("FusedMatMulBias", 3), {&a, &b, &bias}, 13, kCpu, true);
    Tensor swish = Execute(N("FusedMatMulBiasSwish", 3), {&a, &b, &bias}, 13, kCpu, true);
    for (std::size_t i = 0; i < plain.data.size(); ++i) {
        const float z = plain.data[i] + bias.data[i % 5];
        EXPECT_NEAR(with_bias.data[i], z, 1e-5f);
        EXPECT_NEAR(swish.data[i], z / (1 + std::exp(-z)), 1e-5f);
    }
    Tensor a2 = T({2, 5, 4}), b3 = T({3, 4, 6}), a10 = T({10}), bad_bias = T({4});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("MatMul", 2), {&v, &b}, 13, kCpu, false);
              }),
              "zuzar ONNX: MatMul rank < 2");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("MatMul", 2), {&b, &b}, 13, kCpu, false);
              }),
              "zuzar ONNX: MatMul mismatch");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("MatMul", 2), {&a2, &b3}, 13, kCpu, false);
              }),
              "zuzar ONNX: broadcast mismatch");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("FusedMatMulBiasSwish", 3), {&a, &b, &bad_bias}, 13, kCpu, false);
              }),
              "zuzar ONNX: FusedMatMulBiasSwish shape");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("FusedMatMulBiasSwish", 3), {&v, &b, &bias}, 13, kCpu, false);
              }),
              "zuzar ONNX: FusedMatMulBiasSwish rank");
}

TEST(Normalisation, SoftmaxAxesAndOpsetDefaults) {
    Tensor x = T({2, 3, 4});
    struct Case {
        int opset;
        bool has_axis;
        int axis;
        int effective;
    } cases[] = {{11, false, 0, 1}, {13, false, 0, 2}, {13, true, 1, 1}, {13, true, -3, 0}};
    for (const auto& c : cases) {
        Node n = N("Softmax");
        if (c.has_axis) SetInt(n, "axis", c.axis);
        Tensor got = Execute(n, {&x}, c.opset, kCpu, false);
        const std::int64_t ext = x.shape[std::size_t(c.effective)];
        std::int64_t inner = 1;
        for (std::size_t i = std::size_t(c.effective) + 1; i < 3; ++i)
            inner *= x.shape[i];
        for (std::size_t i = 0; i < x.data.size(); ++i) {
            const std::int64_t base = std::int64_t(i) - ((std::int64_t(i) / inner) % ext) * inner;
            float sum = 0;
            for (std::int64_t j = 0; j < ext; ++j)
                sum += std::exp(x.data[std::size_t(base + j * inner)]);
            EXPECT_NEAR(got.data[i], std::exp(x.data[i]) / sum, 1e-6f) << c.opset << " " << c.axis;
        }
    }
    Node bad = N("Softmax");
    SetInt(bad, "axis", 3);
    EXPECT_EQ(ErrorOf([&] { Execute(bad, {&x}, 13, kCpu, false); }),
              "zuzar ONNX: axis out of range");
}

TEST(Normalisation, LayerNormAndRefusals) {
    Tensor x = T({3, 4}), scale = T({4}, 2), bias = T({4}, 3);
    Node n = N("FusedLayerNorm", 3);
    Tensor got = Execute(n, {&x, &scale, &bias}, 13, kCpu, false);
    for (int r = 0; r < 3; ++r) {
        float mean = 0, var = 0;
        for (int j = 0; j < 4; ++j)
            mean += x.data[std::size_t(r * 4 + j)] / 4;
        for (int j = 0; j < 4; ++j)
            var += std::pow(x.data[std::size_t(r * 4 + j)] - mean, 2.0f) / 4;
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(got.data[std::size_t(r * 4 + j)],
                        (x.data[std::size_t(r * 4 + j)] - mean) / std::sqrt(var)
                                * scale.data[std::size_t(j)]
                            + bias.data[std::size_t(j)],
                        1e-4f);
    }
    Tensor short_scale = T({3});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("FusedLayerNorm", 2), {&x, &scale}, 13, kCpu, false);
              }),
              "zuzar ONNX: FusedLayerNorm inputs");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n, {&x, &short_scale, &bias}, 13, kCpu, false);
              }),
              "zuzar ONNX: FusedLayerNorm shape");
}

TEST(Reduction, ReduceMeanAxesKeepdimsAndSources) {
    Tensor x = T({2, 3, 4, 5});
    struct Case {
        std::vector<std::int64_t> axes;
        bool from_input;
        int keep;
        std::vector<std::int64_t> shape;
    } cases[] = {{{-1, -2}, false, 1, {2, 3, 1, 1}}, {{2}, false, 1, {2, 3, 1, 5}},
                 {{2, 3}, false, 0, {2, 3}},         {{}, false, 0, {}},
                 {{1}, true, 1, {2, 1, 4, 5}},       {{0, 2}, false, 0, {3, 5}}};
    for (const auto& c : cases) {
        Node n = N("ReduceMean", c.from_input ? 2 : 1);
        if (!c.from_input && !c.axes.empty()) SetInts(n, "axes", c.axes);
        SetInt(n, "keepdims", c.keep);
        std::vector<float> av(c.axes.begin(), c.axes.end());
        Tensor axes_t({std::int64_t(av.size())}, av);
        Inputs in{&x};
        if (c.from_input) in.push_back(&axes_t);
        Tensor got = Execute(n, in, 13, kCpu, false);
        ASSERT_EQ(got.shape, c.shape);
        std::vector<bool> red(4, c.axes.empty());
        for (auto a : c.axes)
            red[std::size_t(a < 0 ? a + 4 : a)] = true;
        std::vector<double> sum(got.data.size(), 0);
        std::vector<int> cnt(got.data.size(), 0);
        for (std::size_t i = 0; i < x.data.size(); ++i) {
            std::size_t rem = i, oi = 0, mult = 1;
            std::vector<std::size_t> coord(4);
            for (int d = 3; d >= 0; --d) {
                coord[std::size_t(d)] = rem % std::size_t(x.shape[std::size_t(d)]);
                rem /= std::size_t(x.shape[std::size_t(d)]);
            }
            for (int d = 3; d >= 0; --d) {
                if (red[std::size_t(d)]) continue;
                oi += coord[std::size_t(d)] * mult;
                mult *= std::size_t(x.shape[std::size_t(d)]);
            }
            sum[oi] += x.data[i];
            cnt[oi]++;
        }
        for (std::size_t i = 0; i < sum.size(); ++i)
            EXPECT_NEAR(got.data[i], sum[i] / cnt[i], 1e-5);
    }
    Node bad = N("ReduceMean");
    SetInts(bad, "axes", {4});
    EXPECT_EQ(ErrorOf([&] { Execute(bad, {&x}, 13, kCpu, false); }),
              "zuzar ONNX: axis out of range");
}

// ---- layout --------------------------------------------------------------------------------

TEST(Layout, TransposeFastLoopsEqualTheGeneralMapping) {
    struct Case {
        std::vector<std::int64_t> shape, perm;
    } cases[] = {{{2, 33, 65}, {0, 2, 1}},           {{2, 3, 4, 5}, {0, 2, 1, 3}},
                 {{2, 3, 40, 35}, {0, 1, 3, 2}},     {{1, 4, 3, 2, 8}, {2, 0, 3, 1, 4}},
                 {{1, 4, 2, 2, 8}, {2, 0, 3, 1, 4}}, {{2, 3, 4}, {}},
                 {{2, 3, 4, 5}, {3, 1, 0, 2}}};
    for (const auto& c : cases) {
        Tensor x = T(c.shape);
        Node n = N("Transpose");
        if (!c.perm.empty()) SetInts(n, "perm", c.perm);
        std::vector<std::int64_t> perm = c.perm;
        if (perm.empty())
            for (std::int64_t i = std::int64_t(c.shape.size()) - 1; i >= 0; --i)
                perm.push_back(i);
        Tensor got = Execute(n, {&x}, 13, kCpu, false);
        std::vector<std::int64_t> os;
        for (auto p : perm)
            os.push_back(c.shape[std::size_t(p)]);
        ASSERT_EQ(got.shape, os);
        const std::size_t r = c.shape.size();
        for (std::size_t j = 0; j < got.data.size(); ++j) {
            std::vector<std::int64_t> oc(r);
            std::size_t rem = j;
            for (std::size_t d = r; d-- > 0;) {
                oc[d] = std::int64_t(rem % std::size_t(os[d]));
                rem /= std::size_t(os[d]);
            }
            std::vector<std::int64_t> ic(r);
            for (std::size_t d = 0; d < r; ++d)
                ic[std::size_t(perm[d])] = oc[d];
            std::size_t off = 0;
            for (std::size_t d = 0; d < r; ++d)
                off = off * std::size_t(c.shape[d]) + std::size_t(ic[d]);
            ASSERT_EQ(got.data[j], x.data[off]);
        }
    }
    Node bad = N("Transpose");
    SetInts(bad, "perm", {0, 1});
    Tensor x3 = T({2, 3, 4});
    EXPECT_EQ(ErrorOf([&] { Execute(bad, {&x3}, 13, kCpu, false); }), "zuzar ONNX: bad transpose");
}

TEST(Layout, QkvSplitAndSliceAgree) {
    Tensor x = T({2, 3, 3, 2, 4});
    Node split = N("FusedQkvSplit", 1, 3);
    std::vector<Tensor> parts = QkvSplit(split, x);
    ASSERT_EQ(parts.size(), 3u);
    for (int p = 0; p < 3; ++p) {
        Node slice = N("FusedQkvSlice");
        SetInt(slice, "__zuzar_qkv_projection", p);
        Tensor s = Execute(slice, {&x}, 13, kCpu, false);
        EXPECT_EQ(s.shape, (std::vector<std::int64_t>{2, 2, 3, 4}));
        EXPECT_EQ(std::vector<float>(s.data.begin(), s.data.end()),
                  std::vector<float>(parts[std::size_t(p)].data.begin(),
                                     parts[std::size_t(p)].data.end()));
        // [b, h, n, d] takes x[b, n, p, h, d]
        EXPECT_EQ(s.data[((1 * 2 + 1) * 3 + 2) * 4 + 3],
                  x.data[std::size_t((((1 * 3 + 2) * 3 + p) * 2 + 1) * 4 + 3)]);
    }
    Node scaled = N("FusedQkvSlice");
    SetInt(scaled, "__zuzar_qkv_projection", 1);
    SetFloat(scaled, "__zuzar_qkv_scale", 0.125f);
    Tensor sc = Execute(scaled, {&x}, 13, kCpu, false);
    for (std::size_t i = 0; i < sc.data.size(); ++i)
        EXPECT_FLOAT_EQ(sc.data[i], parts[1].data[i] * 0.125f);
    Node bad = N("FusedQkvSlice");
    SetInt(bad, "__zuzar_qkv_projection", 3);
    EXPECT_EQ(ErrorOf([&] { Execute(bad, {&x}, 13, kCpu, false); }),
              "zuzar ONNX: FusedQkvSlice shape");
    Tensor r4 = T({2, 3, 3, 2});
    EXPECT_EQ(ErrorOf([&] { QkvSplit(split, r4); }), "zuzar ONNX: FusedQkvSplit shape");
    EXPECT_EQ(ErrorOf([&] { QkvSplit(N("FusedQkvSplit", 1, 2), x); }),
              "zuzar ONNX: FusedQkvSplit shape");
}

TEST(Shapes, ReshapeSqueezeUnsqueezeShape) {
    Tensor x = T({2, 3, 4});
    struct Case {
        std::vector<float> spec;
        std::vector<std::int64_t> shape;
        const char* error;
    } cases[] = {{{0, -1}, {2, 12}, nullptr},
                 {{-1, -1}, {1, 24}, nullptr},
                 {{5, -1}, {}, "zuzar ONNX: reshape mismatch"},
                 {{4, 6}, {4, 6}, nullptr}};
    for (const auto& c : cases) {
        Tensor spec({std::int64_t(c.spec.size())}, c.spec);
        if (c.error) {
            EXPECT_EQ(ErrorOf([&] {
                          Execute(N("Reshape", 2), {&x, &spec}, 13, kCpu, false);
                      }),
                      c.error);
            continue;
        }
        Tensor got = Execute(N("Reshape", 2), {&x, &spec}, 13, kCpu, false);
        EXPECT_EQ(got.shape, c.shape);
        EXPECT_EQ(got.data, x.data);
    }
    Tensor y = T({1, 3, 1, 5});
    EXPECT_EQ(Execute(N("Squeeze"), {&y}, 13, kCpu, false).shape,
              (std::vector<std::int64_t>{3, 5}));
    Node sq = N("Squeeze");
    SetInts(sq, "axes", {1});
    EXPECT_EQ(ErrorOf([&] { Execute(sq, {&y}, 13, kCpu, false); }),
              "zuzar ONNX: squeeze non-unit axis");
    Tensor z = T({3, 4});
    Node un = N("Unsqueeze");
    SetInts(un, "axes", {0, -1});
    EXPECT_EQ(Execute(un, {&z}, 13, kCpu, false).shape, (std::vector<std::int64_t>{1, 3, 4, 1}));
    Tensor axes_in = V({1}, {1});
    EXPECT_EQ(Execute(N("Unsqueeze", 2), {&z, &axes_in}, 13, kCpu, false).shape,
              (std::vector<std::int64_t>{3, 1, 4}));
    Node bad_un = N("Unsqueeze");
    SetInts(bad_un, "axes", {3});
    EXPECT_EQ(ErrorOf([&] { Execute(bad_un, {&z}, 13, kCpu, false); }),
              "zuzar ONNX: unsqueeze axis");
    Tensor scalar = V({}, {1});
    Tensor sh = Execute(N("Shape"), {&scalar}, 13, kCpu, false);
    EXPECT_EQ(sh.shape, std::vector<std::int64_t>{0});
    EXPECT_TRUE(sh.data.empty());
    const Tensor shape_of = Execute(N("Shape"), {&x}, 13, kCpu, false);
    EXPECT_EQ(std::vector<float>(shape_of.data.begin(), shape_of.data.end()),
              (std::vector<float>{2, 3, 4}));
}

TEST(Shapes, SliceTable) {
    Tensor x = T({10, 4});
    const float open = 9.223372036854775808e18f;
    struct Case {
        std::vector<float> starts, ends, axes, steps;
        std::vector<int> rows;  // selected rows of x (all columns)
        const char* error;
    } cases[] = {
        {{2}, {open}, {}, {}, {2, 3, 4, 5, 6, 7, 8, 9}, nullptr},
        {{2}, {open}, {}, {3}, {2, 5, 8}, nullptr},
        {{2}, {open}, {}, {0}, {}, "zuzar ONNX: negative Slice step unsupported"},
        {{-3}, {-1}, {}, {}, {7, 8}, nullptr},
        {{5}, {2}, {}, {}, {}, nullptr},
        {{1}, {3}, {0}, {}, {1, 2}, nullptr},
        {{-1e20f}, {2}, {}, {}, {0, 1}, nullptr},
    };
    for (const auto& c : cases) {
        Tensor st({std::int64_t(c.starts.size())}, c.starts),
            en({std::int64_t(c.ends.size())}, c.ends);
        Tensor ax({std::int64_t(c.axes.size())}, c.axes),
            sp({std::int64_t(c.steps.size())}, c.steps);
        Inputs in{&x, &st, &en};
        if (!c.axes.empty() || !c.steps.empty()) in.push_back(c.axes.empty() ? nullptr : &ax);
        if (!c.steps.empty()) in.push_back(&sp);
        Node n = N("Slice", in.size());
        if (c.error) {
            EXPECT_EQ(ErrorOf([&] { Execute(n, in, 13, kCpu, false); }), c.error);
            continue;
        }
        Tensor got = Execute(n, in, 13, kCpu, false);
        ASSERT_EQ(got.shape, (std::vector<std::int64_t>{std::int64_t(c.rows.size()), 4}));
        for (std::size_t r = 0; r < c.rows.size(); ++r)
            for (int col = 0; col < 4; ++col)
                EXPECT_EQ(got.data[r * 4 + std::size_t(col)],
                          x.data[std::size_t(c.rows[r] * 4 + col)]);
    }
    // A cut along the inner axis with a step.
    Tensor st = V({1}, {1}), en = V({1}, {4}), ax = V({1}, {1}), sp = V({1}, {2});
    Tensor got = Execute(N("Slice", 5), {&x, &st, &en, &ax, &sp}, 13, kCpu, false);
    ASSERT_EQ(got.shape, (std::vector<std::int64_t>{10, 2}));
    EXPECT_EQ(got.data[3], x.data[7]);
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("Slice", 2), {&x, &st}, 13, kCpu, false);
              }),
              "zuzar ONNX: Slice inputs");
}

TEST(Shapes, ConcatAndConcatIntoFirst) {
    Tensor a = T({2, 3}, 1), b = T({2, 5}, 2), c = T({3, 3}, 3);
    Node n = N("Concat", 2);
    SetInt(n, "axis", -1);
    Tensor got = Execute(n, {&a, &b}, 13, kCpu, false);
    ASSERT_EQ(got.shape, (std::vector<std::int64_t>{2, 8}));
    for (int r = 0; r < 2; ++r) {
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(got.data[std::size_t(r * 8 + j)], a.data[std::size_t(r * 3 + j)]);
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(got.data[std::size_t(r * 8 + 3 + j)], b.data[std::size_t(r * 5 + j)]);
    }
    Node n1 = N("Concat", 2);
    SetInt(n1, "axis", 1);
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n1, {&a, &c}, 13, kCpu, false);
              }),
              "zuzar ONNX: Concat dimension mismatch at axis 1: 2,3, vs 3,3,");
    Tensor corrupt = T({2, 3});
    corrupt.data.resize(5);
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n1, {&a, &corrupt}, 13, kCpu, false);
              }),
              "zuzar ONNX: Concat corrupt input: shape=2,3, data=5 expected=6");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n1, {&a, nullptr}, 13, kCpu, false);
              }),
              "zuzar ONNX: Concat corrupt input: null");
    // In place: same values as the copying form.
    Tensor first(a);
    ASSERT_TRUE(ConcatIntoFirst(n, {&first, &b}, first));
    EXPECT_EQ(first.shape, got.shape);
    EXPECT_EQ(first.data, got.data);
    Tensor twice(a);
    const Tensor before(twice);
    EXPECT_FALSE(ConcatIntoFirst(n, {&twice, &twice}, twice));
    EXPECT_EQ(twice.data, before.data);
    Tensor single(a);
    EXPECT_TRUE(ConcatIntoFirst(n, {&single}, single));
    EXPECT_EQ(single.data, a.data);
}

TEST(Resize, ModesAndSizes) {
    Tensor x = V({1, 1, 2, 3}, {1, 2, 3, 4, 5, 6});
    auto resize = [&](const Tensor& in, std::vector<float> scales, std::vector<float> sizes,
                      std::function<void(Node&)> attrs) {
        Tensor s({std::int64_t(scales.size())}, scales), z({std::int64_t(sizes.size())}, sizes),
            roi;
        Node n = N("Resize", sizes.empty() ? 3 : 4);
        if (attrs) attrs(n);
        Inputs ins{&in, &roi, &s};
        if (!sizes.empty()) ins.push_back(&z);
        return Execute(n, ins, 13, kCpu, false);
    };
    auto floor_mode = [](Node& n) {
        SetStr(n, "coordinate_transformation_mode", "asymmetric");
        SetStr(n, "nearest_mode", "floor");
    };
    std::vector<float> blocks;
    for (int y = 0; y < 4; ++y)
        for (int xx = 0; xx < 6; ++xx)
            blocks.push_back(x.data[std::size_t((y / 2) * 3 + xx / 2)]);
    ExpectNear(resize(x, {1, 1, 2, 2}, {}, floor_mode), {1, 1, 4, 6}, blocks, 0, "whole factor");
    ExpectNear(resize(x, {1, 1, 2, 2}, {}, nullptr), {1, 1, 4, 6}, blocks, 0,
               "half pixel defaults");
    Tensor four = T({1, 1, 4, 4});
    std::vector<float> half;
    for (int y = 0; y < 2; ++y)
        for (int xx = 0; xx < 2; ++xx)
            half.push_back(four.data[std::size_t((2 * y + 1) * 4 + 2 * xx + 1)]);
    ExpectNear(resize(four, {1, 1, 0.5f, 0.5f}, {}, nullptr), {1, 1, 2, 2}, half, 0,
               "halfway rounds up");
    Tensor two = V({1, 1, 1, 2}, {1, 3});
    ExpectNear(resize(two, {}, {1, 1, 1, 3},
                      [](Node& n) {
                          SetStr(n, "mode", "linear");
                          SetStr(n, "coordinate_transformation_mode", "align_corners");
                      }),
               {1, 1, 1, 3}, {1, 2, 3}, 1e-6f, "bilinear align corners");
    Tensor sized = resize(x, {}, {1, 1, 5, 7}, nullptr);
    EXPECT_EQ(sized.shape, (std::vector<std::int64_t>{1, 1, 5, 7}));
    std::vector<float> nonwhole;
    for (int y = 0; y < 3; ++y)
        for (int xx = 0; xx < 4; ++xx)
            nonwhole.push_back(x.data[std::size_t(int(y / 1.5f) * 3 + int(xx / 1.5f))]);
    ExpectNear(resize(x, {1, 1, 1.5f, 1.5f}, {}, floor_mode), {1, 1, 3, 4}, nonwhole, 0,
               "non-whole factor");
    Tensor r3 = T({1, 2, 3}), roi;
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("Resize", 3), {&r3, &roi, &roi}, 13, kCpu, false);
              }),
              "zuzar ONNX: Resize needs NCHW");
    EXPECT_EQ(ErrorOf([&] {
                  Execute(N("Resize", 2), {&x, &roi}, 13, kCpu, false);
              }),
              "zuzar ONNX: Resize sizes/scales missing");
}

TEST(Dispatch, DepthwiseExpandBlockChecksInOrder) {
    Tensor x = T({1, 4, 5, 5}), wd = T({4, 1, 3, 3}), bd = T({4}), w1 = T({8, 4, 1, 1}),
           w2 = T({4, 8, 1, 1});
    Tensor b1_bad = T({7});
    Node six = N("FusedDepthwiseExpandGeluProjectAdd", 6);
    EXPECT_EQ(ErrorOf([&] {
                  Execute(six, {&x, &wd, &bd, &w1, nullptr, &w2}, 13, kCpu, false);
              }),
              "zuzar ONNX: FusedDepthwiseExpandGeluProjectAdd inputs");
    Node n = N("FusedDepthwiseExpandGeluProjectAdd", 7);
    SetInts(n, "pads", {1, 1, 1, 1});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n, {&x, &wd, &bd, &w1, &b1_bad, &w2, nullptr}, 13, kCpu, false);
              }),
              "zuzar ONNX: expand bias shape");
    Tensor w1_bad = T({8, 4, 3, 3});
    EXPECT_EQ(ErrorOf([&] {
                  Execute(n, {&x, &wd, &bd, &w1_bad, nullptr, &w2, nullptr}, 13, kCpu, false);
              }),
              "zuzar ONNX: invalid FusedDepthwiseExpandGeluProjectAdd shape");
    Tensor got = Execute(n, {&x, &wd, &bd, &w1, nullptr, &w2, nullptr}, 13, kCpu, false);
    // Reference: depthwise, then y + W2 * GELU(W1 * y).
    const Tensor y = RefConv(x, wd, &bd, {1, 1, 1, 1, 1, 1, 1, 1, 4});
    for (int p = 0; p < 25; ++p)
        for (int c = 0; c < 4; ++c) {
            double acc = y.data[std::size_t(c * 25 + p)];
            for (int e = 0; e < 8; ++e) {
                double h = 0;
                for (int ci = 0; ci < 4; ++ci)
                    h +=
                        double(w1.data[std::size_t(e * 4 + ci)]) * y.data[std::size_t(ci * 25 + p)];
                acc +=
                    w2.data[std::size_t(c * 8 + e)] * 0.5 * h * (1 + std::erf(h / std::sqrt(2.0)));
            }
            EXPECT_NEAR(got.data[std::size_t(c * 25 + p)], acc, 1e-4);
        }
}
}  // namespace

// ---- fused convolution blocks --------------------------------------------------------------

namespace {

Tensor Concat1(const Tensor& a, const Tensor& b) {
    Node n = N("Concat", 2);
    SetInt(n, "axis", 1);
    return Concat(n, {&a, &b});
}

Tensor Act(Tensor t, const std::function<float(float)>& f) {
    for (float& v : t.data)
        v = f(v);
    return t;
}

float Gelu(float v) {
    return 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f)));
}
float HardSwish(float v) {
    return v * std::min(1.0f, std::max(0.0f, v / 6.0f + 0.5f));
}
float ReluF(float v) {
    return std::max(0.0f, v);
}

Tensor Plus(const Tensor& a, const Tensor& b) {
    Tensor out = a;
    for (std::size_t i = 0; i < out.data.size(); ++i)
        out.data[i] += b.data[i];
    return out;
}

}  // namespace

TEST(FusedBlocks, DepthwisePointwiseMatchesTwoConvolutions) {
    const Tensor wd = T({6, 1, 3, 3}, 2), bd = T({6}, 3), wp = T({5, 6, 1, 1}, 4), bp = T({5}, 5);
    struct Case {
        std::vector<std::int64_t> x;
        int k, stride, pad;
    };
    for (const Case& c :
         {Case{{2, 6, 9, 11}, 3, 2, 1}, Case{{1, 6, 7, 8}, 3, 1, 1}, Case{{2, 6, 7, 9}, 5, 1, 2}}) {
        const Tensor x = T(c.x, 7);
        const Tensor wdk = c.k == 3 ? wd : T({6, 1, 5, 5}, 8);
        ConvGeom dg;
        dg.group = 6;
        dg.sh = dg.sw = c.stride;
        dg.pt = dg.pl = dg.pb = dg.pr = c.pad;
        const Tensor ref = RefConv(RefConv(x, wdk, &bd, dg), wp, &bp, ConvGeom{});
        Node n = N("FusedDepthwisePointwiseConv", 5);
        SetInts(n, "strides", {c.stride, c.stride});
        SetInts(n, "pads", {c.pad, c.pad, c.pad, c.pad});
        const Inputs in{&x, &wdk, &bd, &wp, &bp};
        const std::pair<DwPwActivation, float (*)(float)> acts[] = {
            {DwPwActivation::none, [](float v) { return v; }},
            {DwPwActivation::relu, ReluF},
            {DwPwActivation::hard_swish, HardSwish},
            {DwPwActivation::gelu, Gelu}};
        for (const auto& [act, f] : acts) {
            for (auto b : {kCpu, kHybrid}) {
                const Tensor got = DepthwisePointwiseConv(n, in, b, true, act);
                const Tensor want = Act(ref, f);
                ExpectNear(got, want.shape, {want.data.begin(), want.data.end()}, 1e-4f,
                           "dwpw k" + std::to_string(c.k) + " act "
                               + std::to_string(static_cast<int>(act)));
            }
        }
    }
}

TEST(FusedBlocks, DepthwisePointwiseOutputSizeAndRefusals) {
    const Tensor wd = T({2, 1, 3, 3}), bd = T({2}), wp = T({3, 2, 1, 1}), bp = T({3});
    // H - kh + pads = -1 with stride 2 still gives one row; -3 gives none.
    const Tensor x2 = T({1, 2, 2, 6});
    Node n = N("FusedDepthwisePointwiseConv", 5);
    SetInts(n, "strides", {2, 2});
    SetInts(n, "pads", {0, 1, 0, 1});
    EXPECT_EQ(
        DepthwisePointwiseConv(n, {&x2, &wd, &bd, &wp, &bp}, kCpu, false, DwPwActivation::none)
            .shape,
        (std::vector<std::int64_t>{1, 3, 1, 3}));
    const Tensor x0 = T({1, 2, 0, 6});
    EXPECT_EQ(
        ErrorOf([&] {
            DepthwisePointwiseConv(n, {&x0, &wd, &bd, &wp, &bp}, kCpu, false, DwPwActivation::none);
        }),
        "zuzar ONNX: invalid FusedDepthwisePointwiseConv output");
    const Tensor x = T({1, 2, 4, 4}), wp_bad = T({3, 4, 1, 1}), bd_bad = T({3});
    Node bad_strides = n;
    SetInts(bad_strides, "strides", {0, 1});
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] {
             DepthwisePointwiseConv(n, {&x, &wd, &bd, &wp}, kCpu, false, {});
         },
         "FusedDepthwisePointwiseConv inputs"},
        {[&] {
             DepthwisePointwiseConv(n, {&x, &wd, nullptr, &wp, &bp}, kCpu, false, {});
         },
         "FusedDepthwisePointwiseConv inputs"},
        {[&] {
             DepthwisePointwiseConv(n, {&x, &wd, &bd, &wp_bad, &bp}, kCpu, false, {});
         },
         "invalid FusedDepthwisePointwiseConv shape"},
        {[&] {
             DepthwisePointwiseConv(n, {&x, &wd, &bd_bad, &wp, &bp}, kCpu, false, {});
         },
         "invalid FusedDepthwisePointwiseConv parameters"},
        {[&] {
             DepthwisePointwiseConv(bad_strides, {&x, &wd, &bd, &wp, &bp}, kCpu, false, {});
         },
         "invalid FusedDepthwisePointwiseConv parameters"},
        {[&] {
             PointwiseDepthwiseConvOp(n, {&x, &wp, &bp, &wd}, false, kCpu, false);
         },
         "FusedPointwiseDepthwiseConv inputs"},
        {[&] {
             PointwiseDepthwiseConvOp(n, {&x, &wd, &bd, &wd, &bd}, false, kCpu, false);
         },
         "invalid FusedPointwiseDepthwiseConv shape"},
    };
    for (const auto& [f, message] : cases)
        EXPECT_EQ(ErrorOf(f), "zuzar ONNX: " + message);
}

TEST(FusedBlocks, PointwiseDepthwiseAppliesReluToTheIntermediateOnly) {
    const Tensor x = T({2, 3, 5, 6}, 1), wp = T({4, 3, 1, 1}, 2), bp = T({4}, 3),
                 wd = T({4, 1, 3, 3}, 4), bd = T({4}, 5);
    ConvGeom dg;
    dg.group = 4;
    dg.pt = dg.pl = dg.pb = dg.pr = 1;
    for (bool relu : {false, true}) {
        Tensor mid = RefConv(x, wp, &bp, ConvGeom{});
        if (relu) mid = Act(mid, ReluF);
        const Tensor want = RefConv(mid, wd, &bd, dg);
        const Tensor got = PointwiseDepthwiseConvOp(N("FusedPointwiseDepthwiseConv", 5),
                                                    {&x, &wp, &bp, &wd, &bd}, relu, kCpu, false);
        ExpectNear(got, want.shape, {want.data.begin(), want.data.end()}, 1e-4f, "pwdw");
    }
}

TEST(FusedBlocks, ConcatConvMatchesConvolutionOfTheConcatenation) {
    const Tensor a = T({2, 3, 9, 8}, 1), b = T({2, 2, 9, 8}, 2), w = T({4, 5, 3, 3}, 3),
                 bias = T({4}, 4);
    const Tensor cat = Concat1(a, b);
    struct Case {
        std::vector<std::int64_t> pads, strides;
        ConvGeom g;
    };
    ConvGeom same;
    same.pt = same.pl = same.pb = same.pr = 1;
    ConvGeom strided = same;
    strided.sh = strided.sw = 2;
    for (const Case& c : {Case{{1, 1, 1, 1}, {1, 1}, same}, Case{{1, 1}, {1, 1}, same},
                          Case{{1}, {2}, strided}, Case{{}, {1, 1}, ConvGeom{}}}) {
        Node n = N("FusedConcatConv", 4);
        if (!c.pads.empty()) SetInts(n, "pads", c.pads);
        SetInts(n, "strides", c.strides);
        for (bool relu : {false, true}) {
            Tensor want = RefConv(cat, w, &bias, c.g);
            if (relu) want = Act(want, ReluF);
            ExpectNear(ConcatConv(n, {&a, &b, &w, &bias}, relu, kHybrid, true), want.shape,
                       {want.data.begin(), want.data.end()}, 1e-4f, "concat conv");
        }
        // Without a bias the last input is the weight.
        const Tensor want = RefConv(cat, w, nullptr, c.g);
        ExpectNear(ConcatConv(n, {&a, &b, &w}, false, kCpu, false), want.shape,
                   {want.data.begin(), want.data.end()}, 1e-4f, "concat conv without bias");
    }
    // The max-pool form pools its first source (2x2, stride 1, padding at the bottom-right).
    Node pool = N("MaxPool");
    SetInts(pool, "kernel_shape", {2, 2});
    SetStr(pool, "auto_pad", "SAME_UPPER");
    const Tensor pooled = Pool(pool, a, false);
    Node n = N("FusedMaxPoolConcatConv", 4);
    SetInts(n, "pads", {1, 1, 1, 1});
    const Tensor want = Act(RefConv(Concat1(pooled, b), w, &bias, same), ReluF);
    ExpectNear(MaxPoolConcatConv(n, {&a, &b, &w, &bias}, true, kCpu, false), want.shape,
               {want.data.begin(), want.data.end()}, 1e-4f, "maxpool concat conv");
    const Tensor w24 = T({4, 4, 3, 3});
    EXPECT_EQ(ErrorOf([&] {
                  ConcatConv(n, {&a, &w, &bias}, false, kCpu, false);
              }),
              "zuzar ONNX: FusedConcatConv weights");
    EXPECT_EQ(ErrorOf([&] {
                  ConcatConv(n, {&a, &b, &w24, &bias}, false, kCpu, false);
              }),
              "zuzar ONNX: FusedConcatConv channels");
    const Tensor small = T({2, 2, 8, 8});
    EXPECT_EQ(ErrorOf([&] {
                  MaxPoolConcatConv(n, {&a, &small, &w, &bias}, false, kCpu, false);
              }),
              "zuzar ONNX: FusedMaxPoolConcatConv peer shape");
}

TEST(FusedBlocks, MaxPoolConcatFormsMatchPoolThenConcat) {
    const Tensor x = T({2, 3, 6, 7}, 1);
    struct Case {
        std::vector<std::int64_t> kernel;
        const char* auto_pad;
        std::int64_t axis;
        std::vector<std::int64_t> peer;
    };
    for (const Case& c :
         {Case{{2, 2}, "SAME_UPPER", 1, {2, 2, 6, 7}}, Case{{2, 2}, "NOTSET", -3, {2, 2, 5, 6}},
          Case{{3, 3}, "NOTSET", 1, {2, 2, 4, 5}}}) {
        Node n = N("FusedMaxPoolConcat", 2);
        SetInts(n, "kernel_shape", c.kernel);
        SetInts(n, "strides", {1, 1});
        SetStr(n, "auto_pad", c.auto_pad);
        SetInt(n, "axis", c.axis);
        const Tensor peer = T(c.peer, 2);
        const Tensor want = Concat1(Pool(n, x, false), peer);
        ExpectNear(MaxPoolConcat(n, {&x, &peer}), want.shape, {want.data.begin(), want.data.end()},
                   0, c.auto_pad);
    }
    Node n = N("FusedMaxPoolConcat", 2);
    SetInts(n, "kernel_shape", {2, 2});
    SetStr(n, "auto_pad", "SAME_UPPER");
    SetInt(n, "axis", 5);
    const Tensor peer = T({2, 2, 6, 7});
    EXPECT_EQ(ErrorOf([&] { MaxPoolConcat(n, {&x, &peer}); }), "zuzar ONNX: axis out of range");
    SetInt(n, "axis", 1);
    const Tensor wrong = T({2, 2, 5, 7});
    EXPECT_EQ(ErrorOf([&] {
                  MaxPoolConcat(n, {&x, &wrong});
              }),
              "zuzar ONNX: FusedMaxPoolConcat same peer shape");

    // The convolution form: pool of x beside ReLU of a 2x2 same-size convolution of y.
    const Tensor y = T({2, 4, 6, 7}, 3), w = T({5, 4, 2, 2}, 4), b = T({5}, 5);
    ConvGeom g;
    g.pb = g.pr = 1;
    Node pool = N("MaxPool");
    SetInts(pool, "kernel_shape", {2, 2});
    SetStr(pool, "auto_pad", "SAME_UPPER");
    const Tensor want = Concat1(Pool(pool, x, false), Act(RefConv(y, w, &b, g), ReluF));
    ExpectNear(ConvMaxPoolConcat(N("FusedConvMaxPoolConcat", 4), {&x, &y, &w, &b}), want.shape,
               {want.data.begin(), want.data.end()}, 1e-4f, "conv maxpool concat");
    const Tensor w3 = T({5, 4, 3, 3});
    EXPECT_EQ(ErrorOf([&] {
                  ConvMaxPoolConcat(N("FusedConvMaxPoolConcat", 4), {&x, &y, &w3});
              }),
              "zuzar ONNX: FusedConvMaxPoolConcat conv");
}

TEST(FusedBlocks, TransposedConvolutionForms) {
    const Tensor x = T({2, 4, 3, 5}, 1), k = T({4, 3, 2, 2}, 2), b = T({3}, 3);
    Node ct = N("ConvTranspose", 3);
    SetInts(ct, "strides", {2, 2});
    const Tensor up = ConvTranspose(ct, {&x, &k, &b}, kCpu, false, Activation::none);
    const Tensor r4 = T({2, 3, 6, 10}, 4);
    Tensor r3 = r4;
    r3.shape = {6, 6, 10};
    Node add = N("FusedConvTranspose2x2Add", 4);
    SetInts(add, "strides", {2, 2});
    for (const Tensor* r : {&r4, static_cast<const Tensor*>(&r3)}) {
        const Tensor want = Plus(up, *r);
        ExpectNear(ConvTranspose2x2Add(add, {&x, &k, &b, r}, kHybrid, true), want.shape,
                   {want.data.begin(), want.data.end()}, 1e-5f, "2x2 add");
    }
    const Tensor r_bad = T({2, 3, 6, 11});
    EXPECT_EQ(ErrorOf([&] {
                  ConvTranspose2x2Add(add, {&x, &k, &b, &r_bad}, kCpu, false);
              }),
              "zuzar ONNX: FusedConvTranspose2x2Add residual shape");
    Node add1 = add;
    SetInts(add1, "strides", {1, 1});
    EXPECT_EQ(ErrorOf([&] {
                  ConvTranspose2x2Add(add1, {&x, &k, &b, &r4}, kCpu, false);
              }),
              "zuzar ONNX: invalid FusedConvTranspose2x2Add geometry");

    // The chain: sigmoid(T2(relu(T1 x + B1)) + B2) with the second stage packed after it.
    const Tensor w2 = T({3, 1, 2, 2}, 5), b2 = T({1}, 6);
    std::vector<float> packed(w2.data.begin(), w2.data.end());
    packed.push_back(b2.data[0]);
    const Tensor pk = V({13}, packed);
    Node ct2 = ct;
    const Tensor mid = Act(up, ReluF);
    const Tensor want = ConvTranspose(ct2, {&mid, &w2, &b2}, kCpu, false, Activation::sigmoid);
    ExpectNear(
        ConvTransposeChainOp(N("FusedConvTransposeChain", 4), {&x, &k, &b, &pk}, kCpu, false),
        want.shape, {want.data.begin(), want.data.end()}, 1e-5f, "chain");
    packed.push_back(0);
    const Tensor pk14 = V({14}, packed);
    EXPECT_EQ(
        ErrorOf([&] {
            ConvTransposeChainOp(N("FusedConvTransposeChain", 4), {&x, &k, &b, &pk14}, kCpu, false);
        }),
        "zuzar ONNX: FusedConvTransposeChain packed weights");
}

TEST(FusedBlocks, NearestResizeAddFastAndGeneralPaths) {
    const Tensor x = T({1, 3, 4, 5}, 1), skip = T({1, 3, 8, 10}, 2);
    const Tensor scales = V({4}, {1, 1, 2, 2}), sizes = V({4}, {1, 3, 8, 10});
    for (const char* mode : {"asymmetric", "half_pixel"}) {
        Node n = N("FusedNearestResizeAdd", 4);
        SetStr(n, "mode", "nearest");
        SetStr(n, "coordinate_transformation_mode", mode);
        SetStr(n, "nearest_mode", "floor");
        const Tensor want = Plus(Resize(n, {&x, nullptr, &scales}), skip);
        for (auto b : {kCpu, kHybrid})
            ExpectNear(NearestResizeAdd(n, {&x, nullptr, &scales, &skip}, b), want.shape,
                       {want.data.begin(), want.data.end()}, 1e-6f, mode);
        Node five = n;
        five.inputs.push_back("in4");
        ExpectNear(NearestResizeAdd(five, {&x, nullptr, nullptr, &sizes, &skip}, kCpu), want.shape,
                   {want.data.begin(), want.data.end()}, 1e-6f, "sizes");
    }
    const Tensor small = T({1, 3, 8, 9});
    Node n = N("FusedNearestResizeAdd", 4);
    EXPECT_EQ(ErrorOf([&] {
                  NearestResizeAdd(n, {&x, nullptr, &scales, &small}, kCpu);
              }),
              "zuzar ONNX: FusedNearestResizeAdd shape");
    EXPECT_EQ(ErrorOf([&] {
                  NearestResizeAdd(n, {&x, nullptr, &scales}, kCpu);
              }),
              "zuzar ONNX: FusedNearestResizeAdd inputs");
}

TEST(FusedBlocks, PointwiseResidualAndHardSwish) {
    const Tensor x = T({2, 4, 3, 5}, 1), w = T({6, 4, 1, 1}, 2), b = T({6}, 3);
    const Tensor conv = RefConv(x, w, &b, ConvGeom{});
    const Tensor r = T({2, 6, 3, 5}, 4);
    const std::pair<const char*, float (*)(float)> forms[] = {
        {"FusedPointwiseConvAdd", [](float v) { return v; }},
        {"FusedPointwiseConvAddRelu", ReluF},
        {"FusedPointwiseConvAddSwish", [](float v) { return v / (1.0f + std::exp(-v)); }}};
    for (const auto& [op, f] : forms) {
        const Tensor want = Act(Plus(conv, r), f);
        for (bool batch : {true, false}) {
            if (!batch) ::setenv("ZUZAR_DISABLE_RESIDUAL_POINTWISE_BATCH", "", 1);
            ExpectNear(Execute(N(op, 4), {&x, &w, &b, &r}, 13, kCpu, true), want.shape,
                       {want.data.begin(), want.data.end()}, 1e-4f, op);
            ::unsetenv("ZUZAR_DISABLE_RESIDUAL_POINTWISE_BATCH");
        }
        // A per-channel residual takes the general path and broadcasts.
        const Tensor rc = T({1, 6, 1, 1}, 5);
        Tensor bc = conv;
        for (std::size_t i = 0; i < bc.data.size(); ++i)
            bc.data[i] += rc.data[(i / 15) % 6];
        const Tensor want_bc = Act(bc, f);
        ExpectNear(Execute(N(op, 4), {&x, &w, &b, &rc}, 13, kCpu, true), want_bc.shape,
                   {want_bc.data.begin(), want_bc.data.end()}, 1e-4f, op);
    }
    // Strided: the convolution's own output shape.
    Node strided = N("FusedPointwiseConvAdd", 4);
    SetInts(strided, "strides", {2, 2});
    ConvGeom g2;
    g2.sh = g2.sw = 2;
    const Tensor sconv = RefConv(x, w, &b, g2);
    const Tensor rs = T(sconv.shape, 6);
    const Tensor want = Plus(sconv, rs);
    ExpectNear(PointwiseConvAdd(strided, {&x, &w, &b, &rs}, kCpu, false), want.shape,
               {want.data.begin(), want.data.end()}, 1e-4f, "strided");
    const Tensor b7 = T({7});
    EXPECT_EQ(ErrorOf([&] {
                  PointwiseConvAdd(N("FusedPointwiseConvAdd", 4), {&x, &w, &b7, &r}, kCpu, false);
              }),
              "zuzar ONNX: Conv bias shape");
    EXPECT_EQ(
        ErrorOf([&] {
            PointwiseConvAddRelu(N("FusedPointwiseConvAddRelu", 3), {&x, &w, &b}, kCpu, false);
        }),
        "zuzar ONNX: FusedPointwiseConvAddRelu inputs");
    // Hard swish: the 1x1 path and, for other kernels, the convolution with hard swish.
    const Tensor w3 = T({6, 4, 3, 3}, 7);
    ConvGeom same;
    same.pt = same.pl = same.pb = same.pr = 1;
    Node hs3 = N("FusedConvHardSwish", 3);
    SetInts(hs3, "pads", {1, 1, 1, 1});
    const std::pair<const Node*, std::pair<const Tensor*, ConvGeom>> hs[] = {
        {nullptr, {&w, ConvGeom{}}}, {&hs3, {&w3, same}}};
    for (const auto& [node, wg] : hs) {
        const Node n = node ? *node : N("FusedConvHardSwish", 3);
        const Tensor want_hs = Act(RefConv(x, *wg.first, &b, wg.second), HardSwish);
        ExpectNear(PointwiseConvHardSwish(n, {&x, wg.first, &b}, kHybrid, true), want_hs.shape,
                   {want_hs.data.begin(), want_hs.data.end()}, 1e-4f, "hard swish");
    }
}

TEST(FusedBlocks, ExpandGeluProjectAddWithAndWithoutBiases) {
    const Tensor x = T({2, 4, 3, 3}, 1), w1 = T({8, 4, 1, 1}, 2), b1 = T({8}, 3),
                 w2 = T({4, 8, 1, 1}, 4), b2 = T({4}, 5);
    for (bool biases : {true, false}) {
        const Tensor* pb1 = biases ? &b1 : nullptr;
        const Tensor* pb2 = biases ? &b2 : nullptr;
        const Tensor want =
            Plus(x, RefConv(Act(RefConv(x, w1, pb1, ConvGeom{}), Gelu), w2, pb2, ConvGeom{}));
        ExpectNear(
            ExpandGeluProjectAddOp(N("FusedExpandGeluProjectAdd", 5), {&x, &w1, pb1, &w2, pb2}),
            want.shape, {want.data.begin(), want.data.end()}, 1e-4f, "expand");
    }
    Node strided = N("FusedExpandGeluProjectAdd", 5);
    SetInts(strided, "strides", {2, 2});
    EXPECT_EQ(ErrorOf([&] {
                  ExpandGeluProjectAddOp(strided, {&x, &w1, &b1, &w2, &b2});
              }),
              "zuzar ONNX: FusedExpandGeluProjectAdd weight shape");
    EXPECT_EQ(
        ErrorOf([&] {
            ExpandGeluProjectAddOp(N("FusedExpandGeluProjectAdd", 5), {&x, &w1, &b2, &w2, &b2});
        }),
        "zuzar ONNX: expand bias shape");
}

TEST(FusedBlocks, ConvTransposeChannelRefusals) {
    const Tensor x = T({1, 3, 4, 4}), k = T({3, 2, 2, 2}), k4 = T({4, 2, 2, 2});
    Node n = N("ConvTranspose", 2);
    SetInt(n, "group", 2);
    EXPECT_EQ(ErrorOf([&] {
                  ConvTranspose(n, {&x, &k}, kCpu, false, Activation::none);
              }),
              "zuzar ONNX: invalid ConvTranspose channels");
    EXPECT_EQ(ErrorOf([&] {
                  ConvTranspose(N("ConvTranspose", 2), {&x, &k4}, kCpu, false, Activation::none);
              }),
              "zuzar ONNX: invalid ConvTranspose channels");
}
