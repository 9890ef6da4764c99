// Convolution operators against plain loops, on odd sizes; the same cases run again with the
// native matrix kernels switched off (see CMakeLists.txt) so both device paths are checked.
#include <algorithm>
#include <cstdlib>

#include "gpu_test_util.h"

namespace zizir::detail::testing {
namespace {

float Sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}
float Gelu(float v) {
    return 0.5f * v * (1.0f + std::erf(v * 0.70710677f));
}

// act: 0 none, 1 relu, 2 swish, 3 gelu, 4 hardswish, 5 sigmoid
float Activate(float v, int act) {
    switch (act) {
        case 1:
            return std::max(v, 0.0f);
        case 2:
            return v * Sigmoid(v);
        case 3:
            return Gelu(v);
        case 4:
            return v * std::clamp(v / 6.0f + 0.5f, 0.0f, 1.0f);
        case 5:
            return Sigmoid(v);
        default:
            return v;
    }
}

std::vector<float> PointwiseRef(const std::vector<float>& x, const std::vector<float>& w,
                                const std::vector<float>& b, std::size_t batches, int in, int out,
                                std::size_t spatial) {
    std::vector<float> y(batches * out * spatial);
    for (std::size_t nb = 0; nb < batches; ++nb)
        for (int o = 0; o < out; ++o)
            for (std::size_t p = 0; p < spatial; ++p) {
                double s = b[o];
                for (int i = 0; i < in; ++i)
                    s += static_cast<double>(w[o * in + i]) * x[(nb * in + i) * spatial + p];
                y[(nb * out + o) * spatial + p] = static_cast<float>(s);
            }
    return y;
}

std::vector<float> ConvRef(const std::vector<float>& x, const std::vector<float>& w,
                           const std::vector<float>& b, int batches, int in, int out, int ih,
                           int iw, int oh, int ow, int kh, int kw, int sh, int sw, int pt, int pl,
                           bool depthwise) {
    std::vector<float> y(static_cast<std::size_t>(batches) * out * oh * ow);
    for (int nb = 0; nb < batches; ++nb)
        for (int o = 0; o < out; ++o)
            for (int yy = 0; yy < oh; ++yy)
                for (int xx = 0; xx < ow; ++xx) {
                    double s = b[o];
                    const int first = depthwise ? o : 0, last = depthwise ? o + 1 : in;
                    for (int i = first; i < last; ++i)
                        for (int ky = 0; ky < kh; ++ky)
                            for (int kx = 0; kx < kw; ++kx) {
                                const int sy = yy * sh - pt + ky, sx = xx * sw - pl + kx;
                                if (sy < 0 || sx < 0 || sy >= ih || sx >= iw) continue;
                                const float wv = depthwise ? w[(o * kh + ky) * kw + kx]
                                                           : w[((o * in + i) * kh + ky) * kw + kx];
                                s += static_cast<double>(wv)
                                     * x[((static_cast<std::size_t>(nb) * in + i) * ih + sy) * iw
                                         + sx];
                            }
                    y[((static_cast<std::size_t>(nb) * out + o) * oh + yy) * ow + xx] =
                        static_cast<float>(s);
                }
    return y;
}

class ConvTest : public GpuTest {};

TEST_F(ConvTest, PointwiseActivationsOnTiledPerElementAndNativePaths) {
    struct Case {
        std::size_t batches;
        int in, out;
        std::size_t spatial;
    };
    // in 1025 takes the per-element path; spatial >= 32 with 8 channels the native kernel.
    for (const Case c :
         {Case{2, 3, 5, 7}, Case{1, 8, 8, 32}, Case{2, 19, 13, 301}, Case{1, 1025, 6, 33}}) {
        auto x = Random(c.batches * c.in * c.spatial, 100 + c.in);
        auto w = Random(c.out * c.in, 101, -0.5f, 0.5f), b = Random(c.out, 102);
        auto sx = Put(x), sw = Put(w, true), sb = Put(b, true);
        const auto base = PointwiseRef(x, w, b, c.batches, c.in, c.out, c.spatial);
        for (int act : {0, 1, 2, 3, 4}) {
            auto out = Make(base.size());
            ASSERT_TRUE(arena.PointwiseConv(sx, sw, sb, out, c.batches, c.in, c.out, c.spatial,
                                            act == 1, act == 2, act == 3, act == 4));
            std::vector<float> want(base.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                want[i] = Activate(base[i], act);
            EXPECT_TRUE(Near(Get(out, want.size()), want, 5e-5f, 5e-5f))
                << "in=" << c.in << " spatial=" << c.spatial << " act=" << act;
            arena.Release(out);
        }
        auto out = Make(base.size());
        EXPECT_FALSE(arena.PointwiseConv(sx, sw, sb, out, c.batches, c.in, c.out, c.spatial, true,
                                         false, false, true))
            << "two activations";
        // With a residual: none, relu, swish.
        auto r = Random(base.size(), 103);
        auto sr = Put(r);
        for (int act : {0, 1, 2}) {
            ASSERT_TRUE(arena.PointwiseConvAdd(sx, sw, sb, sr, out, c.batches, c.in, c.out,
                                               c.spatial, act == 1, act == 2));
            std::vector<float> want(base.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                want[i] = Activate(base[i] + r[i], act);
            EXPECT_TRUE(Near(Get(out, want.size()), want, 5e-5f, 5e-5f)) << "add act=" << act;
        }
        ASSERT_TRUE(arena.PointwiseConvTail(sx, sw, sb, out, c.batches, c.in, c.out, c.spatial));
        EXPECT_TRUE(Near(Get(out, base.size()), base, 5e-5f, 5e-5f)) << "tail";
    }
}

TEST_F(ConvTest, ExpandGeluProjectAddKeepsTheHiddenLayerOnChip) {
    const std::size_t batches = 2, spatial = 37;
    for (int hidden : {5, 256}) {
        const int channels = 6;
        auto x = Random(batches * channels * spatial, 110);
        auto we = Random(hidden * channels, 111, -0.3f, 0.3f);
        auto wp = Random(channels * hidden, 112, -0.3f, 0.3f);
        auto biases = Random(channels + hidden, 113);
        auto sx = Put(x), se = Put(we), sp = Put(wp), sb = Put(biases), out = Make(x.size());
        ASSERT_TRUE(
            arena.ExpandGeluProjectAdd(sx, se, sb, sp, out, batches, channels, hidden, spatial));
        std::vector<float> want(x.size());
        for (std::size_t nb = 0; nb < batches; ++nb)
            for (std::size_t p = 0; p < spatial; ++p) {
                std::vector<float> h(hidden);
                for (int k = 0; k < hidden; ++k) {
                    double s = biases[k];
                    for (int i = 0; i < channels; ++i)
                        s += static_cast<double>(x[(nb * channels + i) * spatial + p])
                             * we[k * channels + i];
                    h[k] = Gelu(static_cast<float>(s));
                }
                for (int o = 0; o < channels; ++o) {
                    double s = biases[hidden + o];
                    for (int k = 0; k < hidden; ++k)
                        s += static_cast<double>(h[k]) * wp[o * hidden + k];
                    want[(nb * channels + o) * spatial + p] =
                        static_cast<float>(s) + x[(nb * channels + o) * spatial + p];
                }
            }
        EXPECT_TRUE(Near(Get(out, want.size()), want, 1e-4f, 1e-4f)) << hidden;
        for (auto* s : {&sx, &se, &sp, &sb, &out})
            arena.Release(*s);
    }
    auto a = Put(Random(257, 1)), wb = Put(Random(257 * 2, 2)), bb = Put(Random(259, 3));
    auto o = Make(257);
    EXPECT_FALSE(arena.ExpandGeluProjectAdd(a, wb, bb, wb, o, 1, 1, 257, 257)) << "hidden 257";
}

TEST_F(ConvTest, DepthwiseWithActivationsOnSmallAndLargePlanes) {
    struct Case {
        int batches, channels, ih, iw, oh, ow, kh, kw, sh, sw, pt, pl;
    };
    for (const Case c :
         {Case{2, 3, 9, 11, 9, 11, 3, 3, 1, 1, 1, 1}, Case{1, 4, 40, 50, 20, 25, 5, 5, 2, 2, 2, 2},
          Case{1, 2, 57, 57, 57, 57, 3, 3, 1, 1, 1, 1},
          Case{2, 5, 8, 13, 4, 13, 3, 1, 2, 1, 1, 0}}) {
        auto x = Random(static_cast<std::size_t>(c.batches) * c.channels * c.ih * c.iw, 120);
        auto w = Random(c.channels * c.kh * c.kw, 121), b = Random(c.channels, 122);
        auto sx = Put(x), sw = Put(w, true), sb = Put(b, true);
        const auto base = ConvRef(x, w, b, c.batches, c.channels, c.channels, c.ih, c.iw, c.oh,
                                  c.ow, c.kh, c.kw, c.sh, c.sw, c.pt, c.pl, true);
        for (int act : {0, 1, 2, 4}) {
            auto out = Make(base.size());
            ASSERT_TRUE(arena.DepthwiseConv(sx, sw, sb, out, c.batches, c.channels, c.ih, c.iw,
                                            c.oh, c.ow, c.kh, c.kw, c.sh, c.sw, c.pt, c.pl,
                                            act == 1, act == 2, act == 4));
            std::vector<float> want(base.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                want[i] = Activate(base[i], act);
            EXPECT_TRUE(Near(Get(out, want.size()), want, 2e-5f, 2e-5f))
                << "plane " << c.oh << "x" << c.ow << " act " << act;
            arena.Release(out);
        }
        auto out = Make(base.size());
        ASSERT_TRUE(arena.DepthwiseConvScalar(sx, sw, sb, out, c.batches, c.channels, c.ih, c.iw,
                                              c.oh, c.ow, c.kh, c.kw, c.sh, c.sw, c.pt, c.pl));
        EXPECT_TRUE(Near(Get(out, base.size()), base, 2e-5f, 2e-5f)) << "scalar tail";
        EXPECT_FALSE(arena.DepthwiseConv(sx, sw, sb, out, c.batches, c.channels, c.ih, c.iw, c.oh,
                                         c.ow, c.kh, c.kw, c.sh, c.sw, c.pt, c.pl, true, true,
                                         false));
        for (auto* s : {&sx, &sw, &sb, &out})
            arena.Release(*s);
    }
}

TEST_F(ConvTest, ScalarDepthwiseTailSlicedAndIsolatedForms) {
    const int channels = 8, h = 21, w = 23;
    auto x = Random(channels * h * w, 130), wt = Random(channels * 9, 131),
         b = Random(channels, 132);
    auto sx = Put(x), sw = Put(wt, true), sb = Put(b, true);
    const auto want = ConvRef(x, wt, b, 1, channels, channels, h, w, h, w, 3, 3, 1, 1, 1, 1, true);
    // Without the dedicated tail program the scalar tail runs in slices of the main program.
    setenv("ZUZAR_DISABLE_VULKAN_DEDICATED_DEPTHWISE_TAIL", "", 1);
    for (const char* slices : {"3", "3x", "1"}) {
        setenv("ZUZAR_GPU_TAIL_SLICES", slices, 1);
        auto out = Make(want.size());
        ASSERT_TRUE(
            arena.DepthwiseConvScalar(sx, sw, sb, out, 1, channels, h, w, h, w, 3, 3, 1, 1, 1, 1));
        EXPECT_TRUE(Near(Get(out, want.size()), want, 2e-5f, 2e-5f)) << "slices " << slices;
        arena.Release(out);
    }
    unsetenv("ZUZAR_GPU_TAIL_SLICES");
    // Submitting each slice needs an open recording; inside one the result is the same.
    setenv("ZUZAR_GPU_TAIL_SUBMIT_SLICES", "", 1);
    auto out = Make(want.size());
    EXPECT_FALSE(
        arena.DepthwiseConvScalar(sx, sw, sb, out, 1, channels, h, w, h, w, 3, 3, 1, 1, 1, 1));
    ASSERT_TRUE(arena.BeginGraphRecording());
    ASSERT_TRUE(
        arena.DepthwiseConvScalar(sx, sw, sb, out, 1, channels, h, w, h, w, 3, 3, 1, 1, 1, 1));
    ASSERT_TRUE(arena.EndGraphRecording(true));
    EXPECT_TRUE(Near(Get(out, want.size()), want, 2e-5f, 2e-5f)) << "submitted slices";
    unsetenv("ZUZAR_GPU_TAIL_SUBMIT_SLICES");
    unsetenv("ZUZAR_DISABLE_VULKAN_DEDICATED_DEPTHWISE_TAIL");
    // The isolated tail runs the work recorded before it, then itself, and the recording goes
    // on: a copy recorded before and an operator recorded after both take effect.
    setenv("ZUZAR_ENABLE_VULKAN_ISOLATED_DEPTHWISE_TAIL", "", 1);
    auto staged = Make(x.size()), after = Make(want.size());
    ASSERT_TRUE(arena.BeginGraphRecording());
    ASSERT_TRUE(arena.Copy(sx, staged, x.size()));
    ASSERT_TRUE(
        arena.DepthwiseConvScalar(staged, sw, sb, out, 1, channels, h, w, h, w, 3, 3, 1, 1, 1, 1));
    ASSERT_TRUE(arena.Copy(out, after, want.size()));
    ASSERT_TRUE(arena.EndGraphRecording(true));
    EXPECT_TRUE(Near(Get(after, want.size()), want, 2e-5f, 2e-5f)) << "isolated tail";
    unsetenv("ZUZAR_ENABLE_VULKAN_ISOLATED_DEPTHWISE_TAIL");
}

TEST_F(ConvTest, FusedDepthwisePointwise) {
    const std::size_t batches = 2;
    const int channels = 5, out_ch = 7, h = 9, w = 6;
    auto x = Random(batches * channels * h * w, 140);
    auto dw = Random(channels * 9, 141), pw = Random(out_ch * channels, 142);
    auto biases = Random(channels + out_ch, 143);
    auto sx = Put(x), sdw = Put(dw), spw = Put(pw), sb = Put(biases);
    std::vector<float> dwb(biases.begin(), biases.begin() + channels);
    std::vector<float> pwb(biases.begin() + channels, biases.end());
    const auto mid =
        ConvRef(x, dw, dwb, batches, channels, channels, h, w, h, w, 3, 3, 1, 1, 1, 1, true);
    const auto base = PointwiseRef(mid, pw, pwb, batches, channels, out_ch, h * w);
    for (bool gelu : {false, true}) {
        auto out = Make(base.size());
        ASSERT_TRUE(arena.DepthwisePointwiseFused(sx, sdw, sb, spw, out, batches, channels, out_ch,
                                                  h, w, gelu));
        std::vector<float> want(base.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            want[i] = gelu ? Gelu(base[i]) : base[i];
        EXPECT_TRUE(Near(Get(out, want.size()), want, 5e-5f, 5e-5f)) << gelu;
    }
    auto out = Make(10);
    EXPECT_FALSE(arena.DepthwisePointwiseFused(sx, sdw, sb, spw, out, 1, 257, 1, 1, 1, false));
}

TEST_F(ConvTest, FullConvolutionVariantsAndActivations) {
    struct Case {
        int batches, in, out, ih, iw, oh, ow, kh, kw, stride, pt, pl;
    };
    // general per element, tiled (stride 1, plane >= 2048), spatial 3x3 (thin input), native
    // or general 3x3 stride 2, and a 5x5 kernel.
    for (const Case c :
         {Case{2, 3, 5, 7, 9, 4, 5, 3, 3, 2, 1, 1}, Case{1, 4, 6, 48, 50, 48, 50, 3, 3, 1, 1, 1},
          Case{1, 3, 9, 64, 40, 32, 20, 3, 3, 2, 1, 1},
          Case{1, 9, 5, 20, 20, 10, 10, 3, 3, 2, 0, 1},
          Case{2, 2, 3, 11, 13, 11, 13, 5, 5, 1, 2, 2},
          Case{1, 2, 3, 46, 46, 46, 46, 1, 3, 1, 0, 1}}) {
        auto x = Random(static_cast<std::size_t>(c.batches) * c.in * c.ih * c.iw, 150 + c.in);
        auto w = Random(c.out * c.in * c.kh * c.kw, 151, -0.4f, 0.4f), b = Random(c.out, 152);
        auto sx = Put(x), sw = Put(w, true), sb = Put(b, true);
        const auto base = ConvRef(x, w, b, c.batches, c.in, c.out, c.ih, c.iw, c.oh, c.ow, c.kh,
                                  c.kw, c.stride, c.stride, c.pt, c.pl, false);
        for (int act : {0, 1, 2, 5, 4}) {
            auto out = Make(base.size());
            ASSERT_TRUE(arena.Conv2d(sx, sw, sb, out, c.batches, c.in, c.out, c.ih, c.iw, c.oh,
                                     c.ow, c.kh, c.kw, c.stride, c.stride, c.pt, c.pl, act == 1,
                                     act == 2, act == 5, act == 4));
            std::vector<float> want(base.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                want[i] = Activate(base[i], act);
            EXPECT_TRUE(Near(Get(out, want.size()), want, 5e-5f, 5e-5f))
                << "in " << c.in << " plane " << c.oh << "x" << c.ow << " k" << c.kh << " stride "
                << c.stride << " act " << act;
            arena.Release(out);
        }
        for (auto* s : {&sx, &sw, &sb})
            arena.Release(*s);
    }
    auto a = Put(Random(16, 1));
    auto o = Make(16);
    EXPECT_FALSE(
        arena.Conv2d(a, a, a, o, 1, 1, 1, 4, 4, 2, 4, 1, 1, 2, 1, 0, 0, false, false, false, false))
        << "strides must match";
}

TEST_F(ConvTest, TransposedConvolutionChainUpsampleAddAndPooling) {
    const std::size_t batches = 2;
    const int in = 3, out = 4, h = 5, w = 7;
    auto x = Random(batches * in * h * w, 160), wt = Random(in * out * 4, 161),
         b = Random(out, 162);
    auto sx = Put(x), sw = Put(wt), sb = Put(b);
    std::vector<float> base(batches * out * 4 * h * w);
    for (std::size_t nb = 0; nb < batches; ++nb)
        for (int o = 0; o < out; ++o)
            for (int y = 0; y < 2 * h; ++y)
                for (int xx = 0; xx < 2 * w; ++xx) {
                    float s = b[o];
                    for (int i = 0; i < in; ++i)
                        s += x[((nb * in + i) * h + y / 2) * w + xx / 2]
                             * wt[((i * out + o) * 4) + 2 * (y % 2) + xx % 2];
                    base[((nb * out + o) * 2 * h + y) * 2 * w + xx] = s;
                }
    for (int act : {0, 1, 2}) {
        auto so = Make(base.size());
        ASSERT_TRUE(arena.ConvTranspose2x2(sx, sw, sb, so, batches, in, out, h, w, act));
        std::vector<float> want(base.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            want[i] = act == 1 ? std::max(base[i], 0.0f) : act == 2 ? Sigmoid(base[i]) : base[i];
        EXPECT_TRUE(Near(Get(so, want.size()), want, 2e-5f, 2e-5f)) << act;
        arena.Release(so);
    }
    // The tiled form takes input planes of 4096 positions.
    {
        const int th = 64, tw = 64;
        auto tx = Random(in * th * tw, 163);
        auto stx = Put(tx), so = Make(out * 4 * th * tw);
        ASSERT_TRUE(arena.ConvTranspose2x2(stx, sw, sb, so, 1, in, out, th, tw, 0));
        auto got = Get(so, out * 4 * th * tw);
        for (int probe : {0, 4097, 60000, out * 4 * th * tw - 1}) {
            const int o = probe / (4 * th * tw), pos = probe % (4 * th * tw);
            const int y = pos / (2 * tw), xx = pos % (2 * tw);
            float s = b[o];
            for (int i = 0; i < in; ++i)
                s += tx[(i * th + y / 2) * tw + xx / 2]
                     * wt[((i * out + o) * 4) + 2 * (y % 2) + xx % 2];
            EXPECT_NEAR(got[probe], s, 2e-5f) << probe;
        }
    }
    // Chain: transposed convolution, ReLU, transposed convolution, sigmoid.
    const int mid = 3, last = 2;
    auto w1 = Random(in * mid * 4, 164), b1 = Random(mid, 165),
         packed = Random(last * (4 * mid + 1), 166);
    auto s1 = Put(w1), sb1 = Put(b1), sp = Put(packed), sc = Make(batches * last * 16 * h * w);
    ASSERT_TRUE(arena.ConvTranspose2x2Chain(sx, s1, sb1, sp, sc, batches, in, mid, last, h, w));
    auto got = Get(sc, batches * last * 16 * h * w);
    for (std::size_t nb = 0; nb < batches; ++nb)
        for (int o = 0; o < last; ++o)
            for (int y = 0; y < 4 * h; ++y)
                for (int xx = 0; xx < 4 * w; ++xx) {
                    float acc = packed[4 * mid * last + o];
                    for (int m = 0; m < mid; ++m) {
                        float cell = b1[m];
                        for (int i = 0; i < in; ++i)
                            cell += x[((nb * in + i) * h + y / 4) * w + xx / 4]
                                    * w1[((i * mid + m) * 4) + ((y / 2) % 2) * 2 + (xx / 2) % 2];
                        acc += std::max(cell, 0.0f)
                               * packed[((m * last + o) * 4) + (y % 2) * 2 + xx % 2];
                    }
                    ASSERT_NEAR(got[((nb * last + o) * 4 * h + y) * 4 * w + xx], Sigmoid(acc),
                                2e-6f);
                }
    EXPECT_FALSE(arena.ConvTranspose2x2Chain(sx, s1, sb1, sp, sc, batches, in, mid, 17, h, w));
    // 2x upsample of the low map plus the skip.
    auto skip = Random(batches * in * 4 * h * w, 167);
    auto sskip = Put(skip), sum = Make(skip.size());
    ASSERT_TRUE(arena.NearestResize2xAdd(sx, sskip, sum, batches, in, h, w));
    std::vector<float> want(skip.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::size_t plane = 4 * h * w, c = i / plane, pos = i % plane;
        want[i] = x[(c * h + (pos / (2 * w)) / 2) * w + (pos % (2 * w)) / 2] + skip[i];
    }
    EXPECT_TRUE(Near(Get(sum, want.size()), want, 0.0f));
    // Pooling with pads: average counts only taps inside the input.
    for (bool average : {true, false}) {
        const int oh = 3, ow = 4;
        auto pooled = Make(batches * in * oh * ow);
        ASSERT_TRUE(arena.Pool2d(sx, pooled, batches, in, h, w, oh, ow, 3, 3, 2, 2, 1, 1, average));
        std::vector<float> pw(batches * in * oh * ow);
        for (std::size_t p = 0; p < pw.size(); ++p) {
            const std::size_t plane = p / (oh * ow), pos = p % (oh * ow);
            const int y0 = static_cast<int>(pos / ow) * 2 - 1,
                      x0 = static_cast<int>(pos % ow) * 2 - 1;
            float r = average ? 0.0f : -3.4028235e38f;
            int taps = 0;
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                    const int yy = y0 + ky, xx = x0 + kx;
                    if (yy < 0 || xx < 0 || yy >= h || xx >= w) continue;
                    const float v = x[(plane * h + yy) * w + xx];
                    r = average ? r + v : std::max(r, v);
                    ++taps;
                }
            pw[p] = average ? r / taps : r;
        }
        EXPECT_TRUE(Near(Get(pooled, pw.size()), pw, 1e-6f, 1e-6f)) << average;
    }
}

}  // namespace
}  // namespace zizir::detail::testing
