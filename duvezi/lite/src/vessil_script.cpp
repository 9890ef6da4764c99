// Script classifier: a 2 x 2 average pool, four stages of 3 x 3 convolution, ReLU and 2 x 2 max
// pool on channels-last maps inside a one-pixel zero border, and a one-output head.
#include "vessil_script.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "onnx_reader.hpp"

namespace zizir::vessil {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("vessil script: " + what);
}

std::int32_t RoundUp(std::int32_t v, std::int32_t m) {
    return (v + m - 1) / m * m;
}

std::atomic<double> g_sp[10];

// Prints the stage times at process exit when "ZUZAR_VESSIL_PROFILE" is set.
struct SPD {
    ~SPD() {
        if (std::getenv("ZUZAR_VESSIL_PROFILE") == nullptr) return;
        for (int i = 0; i < 10; ++i)
            std::fprintf(stderr, "script stage %d %.1f ms\n", i, g_sp[i].load());
    }
};
SPD g_spd;

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Winograd F(2 x 2, 3 x 3): U = G g G^T.
void WinogradKernel(const float g[9], float u[16]) {
    const float G[4][3] = {{1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}};
    float t[4][3];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            t[i][j] = G[i][0] * g[j] + G[i][1] * g[3 + j] + G[i][2] * g[6 + j];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            u[4 * i + j] = t[i][0] * G[j][0] + t[i][1] * G[j][1] + t[i][2] * G[j][2];
}

ScriptNet::L BuildLayer(const KernTable* kern, const OTensor& w, const OTensor& b) {
    ScriptNet::L l;
    l.cout = static_cast<std::int32_t>(w.dims.at(0));
    l.cin = static_cast<std::int32_t>(w.dims.at(1));
    const std::int32_t nr = kern->nr;
    l.cout_pad = RoundUp(l.cout, std::max(1, nr / 2));
    const std::size_t need = static_cast<std::size_t>(l.cout) * l.cin * 9;
    if (w.fdata.size() < need) Fail("conv");
    auto W = [&](std::int32_t co, std::int32_t ci, std::int32_t ky, std::int32_t kx) {
        return w.fdata[((static_cast<std::size_t>(co) * l.cin + ci) * 3 + ky) * 3 + kx];
    };
    const std::int32_t cfull = RoundUp(l.cout, nr);
    for (std::int32_t ky = 0; ky < 3; ++ky) {
        std::vector<float> m(static_cast<std::size_t>(l.cout) * 3 * l.cin);
        for (std::int32_t co = 0; co < l.cout; ++co)
            for (std::int32_t kx = 0; kx < 3; ++kx)
                for (std::int32_t ci = 0; ci < l.cin; ++ci)
                    m[static_cast<std::size_t>(co) * 3 * l.cin + kx * l.cin + ci] =
                        W(co, ci, ky, kx);
        l.row_w[ky].assign(static_cast<std::size_t>(cfull) * 3 * l.cin, 0.0f);
        kern->pack(m.data(), l.cout, 3 * l.cin, l.row_w[ky].data());
    }
    if (std::getenv("ZUZAR_VESSIL_WINO") != nullptr && l.cin >= 2 && l.cin <= 64 && l.cout <= 64) {
        std::vector<float> mats[16];
        for (auto& m : mats)
            m.assign(static_cast<std::size_t>(l.cout) * l.cin, 0.0f);
        for (std::int32_t co = 0; co < l.cout; ++co)
            for (std::int32_t ci = 0; ci < l.cin; ++ci) {
                float g[9], u[16];
                for (int t = 0; t < 9; ++t)
                    g[t] = W(co, ci, t / 3, t % 3);
                WinogradKernel(g, u);
                for (int k = 0; k < 16; ++k)
                    mats[k][static_cast<std::size_t>(co) * l.cin + ci] = u[k];
            }
        for (int k = 0; k < 16; ++k) {
            l.wino_w[k].assign(static_cast<std::size_t>(cfull) * l.cin, 0.0f);
            kern->pack(mats[k].data(), l.cout, l.cin, l.wino_w[k].data());
        }
    }
    if (l.cin == 1) {
        l.c1_w.assign(static_cast<std::size_t>(9) * l.cout_pad, 0.0f);
        for (std::int32_t co = 0; co < l.cout; ++co)
            for (int t = 0; t < 9; ++t)
                l.c1_w[static_cast<std::size_t>(t) * l.cout_pad + co] = W(co, 0, t / 3, t % 3);
    }
    l.bias.assign(static_cast<std::size_t>(cfull), 0.0f);
    std::copy_n(b.fdata.begin(),
                std::min<std::size_t>(b.fdata.size(), static_cast<std::size_t>(l.cout)),
                l.bias.begin());
    return l;
}

bool IsPair22(const OAttr& a) {
    return a.ints.size() == 2 && a.ints[0] == 2 && a.ints[1] == 2;
}

}  // namespace

double ScriptStageMs(int stage) {
    return stage >= 0 && stage < 10 ? g_sp[stage].load() : 0.0;
}

ScriptNet::ScriptNet(const std::string& path, std::int32_t threads) {
    kern = SelectKern();
    pool = std::make_unique<Pool>(threads);
    const OModel m = LoadOnnx(path);
    std::vector<std::string> ops;
    for (const ONode& n : m.nodes) {
        const std::string& op = n.op;
        if (op != "Conv" && op != "Relu" && op != "MaxPool" && op != "AveragePool" && op != "Gemm")
            continue;
        ops.push_back(op);
        if (op == "MaxPool" || op == "AveragePool") {
            if (!IsPair22(n.attrs.at("kernel_shape")) || !IsPair22(n.attrs.at("strides")))
                Fail("pool");
        } else if (op == "Conv") {
            const OTensor& w = m.inits.at(n.inputs.at(1));
            bool ok = w.dims.at(2) == 3 && w.dims.at(3) == 3 && n.attrs.at("pads").ints.at(0) == 1;
            if (const auto g = n.attrs.find("group"); g != n.attrs.end() && g->second.i != 1)
                ok = false;
            if (!ok) Fail("conv");
            layers.push_back(BuildLayer(kern, w, m.inits.at(n.inputs.at(2))));
        } else if (op == "Gemm") {
            const OTensor& w = m.inits.at(n.inputs.at(1));
            if (w.dims.at(0) != 1) Fail("gemm");
            fc_w = w.fdata;
            fc_b = m.inits.at(n.inputs.at(2)).fdata.at(0);
        }
    }
    std::vector<std::string> want = {"AveragePool"};
    for (int i = 0; i < 4; ++i) {
        want.push_back("Conv");
        want.push_back("Relu");
        want.push_back("MaxPool");
    }
    want.push_back("Gemm");
    bool chained = !layers.empty() && layers.front().cin == 1;
    for (std::size_t i = 1; chained && i < layers.size(); ++i)
        chained = layers[i].cin == layers[i - 1].cout;
    // A stage that reads more channels than the previous one wrote would leave its map.
    if (ops != want || !chained || static_cast<std::size_t>(layers.back().cout) != fc_w.size())
        Fail("unexpected graph layout");
}

void ScriptNet::Run(const float* images, std::int32_t batch, std::int32_t height,
                    std::int32_t width, const std::int64_t* widths, float* scores) const {
    if (height % 32 != 0) Fail("height must be a multiple of 32");
    pool->For(batch, 1, [&](std::int32_t a, std::int32_t b) {
        for (std::int32_t j = a; j < b; ++j)
            scores[j] = Item(images + static_cast<std::int64_t>(j) * height * width, height, width,
                             widths[j]);
    });
}

float ScriptNet::Item(const float* image, std::int32_t height, std::int32_t width,
                      std::int64_t content_width) const {
    thread_local std::vector<float> V, M, zb;
    const std::int32_t nb =
        static_cast<std::int32_t>(std::max<std::int64_t>(1, content_width / 32));
    const std::int32_t wp = std::min(32 * nb + 128, width);
    std::int32_t h = height / 2, wd = wp / 2, ch = 1;
    std::vector<float> map(static_cast<std::size_t>(h + 2) * (wd + 2), 0.0f);
    if (height >= 2 && wp >= 2) {
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < wd; ++x) {
                const float* r0 = image + static_cast<std::int64_t>(2 * y) * width + 2 * x;
                const float* r1 = r0 + width;
                map[static_cast<std::size_t>(y + 1) * (wd + 2) + x + 1] =
                    0.25f * (((r0[0] + r0[1]) + r1[0]) + r1[1]);
            }
    }
    std::vector<float> next, buf;
    for (std::size_t li = 0; li < layers.size(); ++li) {
        const L& l = layers[li];
        const auto t0 = std::chrono::steady_clock::now();
        const std::int32_t ho = h / 2, wo = wd / 2, bw = wo + 2;
        next.assign(static_cast<std::size_t>(ho + 2) * bw * l.cout, 0.0f);
        const std::int64_t in_row = static_cast<std::int64_t>(wd + 2) * ch;
        auto out_at = [&](std::int32_t y, std::int32_t x) {
            return next.data() + (static_cast<std::int64_t>(y) * bw + x) * l.cout;
        };
        if (!l.wino_w[0].empty()) {
            const std::int32_t tiles = ho * wo;
            const std::int32_t n = RoundUp(l.cout, kern->nr);
            V.resize(static_cast<std::size_t>(16) * tiles * ch);
            M.resize(static_cast<std::size_t>(16) * tiles * n);
            if (zb.size() < static_cast<std::size_t>(n))
                zb.assign(static_cast<std::size_t>(n), 0.0f);
            if (h >= 2 && wd >= 2) {
                for (std::int32_t ty = 0; ty < ho; ++ty)
                    for (std::int32_t tx = 0; tx < wo; ++tx)
                        for (std::int32_t c = 0; c < ch; ++c) {
                            float d[4][4];
                            for (int i = 0; i < 4; ++i)
                                for (int j = 0; j < 4; ++j)
                                    d[i][j] = map[static_cast<std::size_t>(
                                        (2 * ty + i) * in_row + (2 * tx + j) * ch + c)];
                            // B^T d B with B^T rows (1,0,-1,0), (0,1,1,0), (0,-1,1,0), (0,1,0,-1).
                            float t[4][4];
                            for (int j = 0; j < 4; ++j) {
                                t[0][j] = d[0][j] - d[2][j];
                                t[1][j] = d[1][j] + d[2][j];
                                t[2][j] = d[2][j] - d[1][j];
                                t[3][j] = d[1][j] - d[3][j];
                            }
                            float v[4][4];
                            for (int i = 0; i < 4; ++i) {
                                v[i][0] = t[i][0] - t[i][2];
                                v[i][1] = t[i][1] + t[i][2];
                                v[i][2] = t[i][2] - t[i][1];
                                v[i][3] = t[i][1] - t[i][3];
                            }
                            const std::int64_t row = static_cast<std::int64_t>(ty) * wo + tx;
                            for (int k = 0; k < 16; ++k)
                                V[static_cast<std::size_t>(
                                    (k * static_cast<std::int64_t>(tiles) + row) * ch + c)] =
                                    v[k / 4][k % 4];
                        }
                for (int k = 0; k < 16; ++k)
                    kern->gemm(V.data() + static_cast<std::int64_t>(k) * tiles * ch, tiles, ch, ch,
                               l.wino_w[k].data(), zb.data(), n,
                               M.data() + static_cast<std::int64_t>(k) * tiles * n, n, kActNone);
                for (std::int32_t ty = 0; ty < ho; ++ty)
                    for (std::int32_t tx = 0; tx < wo; ++tx) {
                        const std::int64_t row = static_cast<std::int64_t>(ty) * wo + tx;
                        float* o = out_at(ty + 1, tx + 1);
                        for (std::int32_t c = 0; c < l.cout; ++c) {
                            float m[4][4];
                            for (int k = 0; k < 16; ++k)
                                m[k / 4][k % 4] = M[static_cast<std::size_t>(
                                    (k * static_cast<std::int64_t>(tiles) + row) * n + c)];
                            // A^T m A with A^T rows (1,1,1,0), (0,1,-1,-1).
                            float t[2][4];
                            for (int j = 0; j < 4; ++j) {
                                t[0][j] = m[0][j] + m[1][j] + m[2][j];
                                t[1][j] = m[1][j] - m[2][j] - m[3][j];
                            }
                            float best = 0.0f;
                            for (int i = 0; i < 2; ++i) {
                                const float y0 = t[i][0] + t[i][1] + t[i][2] + l.bias[c];
                                const float y1 = t[i][1] - t[i][2] - t[i][3] + l.bias[c];
                                best = std::max(best, std::max(y0, y1));
                            }
                            o[c] = best;
                        }
                    }
            }
        } else if (h >= 2) {
            buf.assign(static_cast<std::size_t>(2) * wd * l.cout_pad, 0.0f);
            for (std::int32_t iy = 0; iy < ho; ++iy) {
                if (!l.c1_w.empty()) {
                    float* base = buf.data() - static_cast<std::int64_t>(2 * iy) * wd * l.cout_pad;
                    kern->c1conv(map.data(), h + 2, wd + 2, l.cout_pad, l.c1_w.data(),
                                 l.bias.data(), 3, 1, 0, base, wd, 2 * iy, 2 * iy + 2, kActRelu);
                } else {
                    for (std::int32_t r = 0; r < 2; ++r) {
                        const std::int32_t row = 2 * iy + r;
                        const float* a3[3] = {map.data() + row * in_row,
                                              map.data() + (row + 1) * in_row,
                                              map.data() + (row + 2) * in_row};
                        const float* p3[3] = {l.row_w[0].data(), l.row_w[1].data(),
                                              l.row_w[2].data()};
                        kern->gemm3(a3, wd, 3 * ch, ch, p3, l.bias.data(), l.cout_pad,
                                    buf.data() + static_cast<std::int64_t>(r) * wd * l.cout_pad,
                                    l.cout_pad, kActRelu);
                    }
                }
                if (wd >= 2) {
                    const float* b0 = buf.data();
                    const float* b1 = buf.data() + static_cast<std::int64_t>(wd) * l.cout_pad;
                    for (std::int32_t x = 0; x < wo; ++x) {
                        float* o = out_at(iy + 1, x + 1);
                        const std::int64_t a = static_cast<std::int64_t>(2 * x) * l.cout_pad;
                        const std::int64_t b = a + l.cout_pad;
                        for (std::int32_t c = 0; c < l.cout; ++c)
                            o[c] = std::max(std::max(b0[a + c], b0[b + c]),
                                            std::max(b1[a + c], b1[b + c]));
                    }
                }
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        g_sp[2 * li] += Ms(t0, t1);
        map.swap(next);
        h = ho;
        wd = wo;
        ch = l.cout;
        g_sp[2 * li + 1] += Ms(t1, std::chrono::steady_clock::now());
    }
    const std::int32_t c_count = ch;
    std::vector<double> acc(static_cast<std::size_t>(c_count), 0.0);
    std::vector<float> col(static_cast<std::size_t>(c_count));
    std::int32_t count = 0;
    if (h > 0) {
        for (std::int32_t x = 0; x < wd; ++x) {
            std::fill(col.begin(), col.end(), 0.0f);
            for (std::int32_t y = 0; y < h; ++y) {
                const float* p =
                    map.data() + (static_cast<std::int64_t>(y + 1) * (wd + 2) + x + 1) * c_count;
                for (std::int32_t c = 0; c < c_count; ++c)
                    col[c] += p[c];
            }
            if (x < nb) {
                for (std::int32_t c = 0; c < c_count; ++c)
                    acc[c] += col[c] * (1.0f / static_cast<float>(h));
                ++count;
            }
        }
    }
    float score = fc_b;
    const double inv = 1.0 / std::max(count, 1);
    for (std::int32_t c = 0; c < c_count; ++c)
        score += static_cast<float>(acc[c] * inv) * fc_w[c];
    return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(score))));
}

}  // namespace zizir::vessil
