// Reading-order network: loading by matching the node list, and the forward pass.
#include "order_net.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "onnx_reader.hpp"

namespace zizir::vessil {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("vessil order: " + what);
}

std::int32_t RoundUp(std::int32_t v, std::int32_t m) {
    return (v + m - 1) / m * m;
}

constexpr std::int32_t kGelu = 3;

}  // namespace

OrderNet::OrderNet(const std::string& path, std::int32_t threads) {
    kern = SelectKern();
    pool = std::make_unique<Pool>(threads);
    pair_div = static_cast<float>(std::sqrt(128.0));
    const OModel m = LoadOnnx(path);
    std::unordered_map<std::string, const ONode*> producer;
    for (const ONode& n : m.nodes)
        if (!n.outputs.empty()) producer[n.outputs[0]] = &n;
    auto constant_of = [&](const std::string& name) -> const OTensor* {
        const auto it = producer.find(name);
        if (it == producer.end() || it->second->op != "Constant") return nullptr;
        return &it->second->attrs.at("value").t;
    };
    std::vector<Lin> lins;
    std::vector<std::pair<std::vector<float>, std::vector<float>>> norms;
    const std::int32_t nr = kern->nr;
    for (std::size_t k = 0; k < m.nodes.size(); ++k) {
        const ONode& n = m.nodes[k];
        if (n.op == "MatMul") {
            if (n.inputs.size() < 2) continue;
            const auto wi = m.inits.find(n.inputs[1]);
            if (wi == m.inits.end()) continue;
            const OTensor& w = wi->second;
            Lin lin;
            lin.in = static_cast<std::int32_t>(w.dims.at(0));
            lin.out = static_cast<std::int32_t>(w.dims.at(1));
            lin.out_pad = RoundUp(lin.out, nr);
            if (w.fdata.size() < static_cast<std::size_t>(lin.in) * lin.out) Fail("dims");
            std::vector<float> t(static_cast<std::size_t>(lin.out) * lin.in);
            for (std::int32_t i = 0; i < lin.in; ++i)
                for (std::int32_t o = 0; o < lin.out; ++o)
                    t[static_cast<std::size_t>(o) * lin.in + i] =
                        w.fdata[static_cast<std::size_t>(i) * lin.out + o];
            lin.packed.assign(static_cast<std::size_t>(lin.out_pad) * lin.in, 0.0f);
            kern->pack(t.data(), lin.out, lin.in, lin.packed.data());
            lin.raw = w.fdata;
            lin.bias.assign(static_cast<std::size_t>(lin.out_pad), 0.0f);
            for (std::size_t a = k + 1; a <= k + 2 && a < m.nodes.size(); ++a) {
                const ONode& add = m.nodes[a];
                if (add.op != "Add" || add.inputs.size() < 2 || n.outputs.empty()) continue;
                std::string other;
                if (add.inputs[0] == n.outputs[0]) {
                    other = add.inputs[1];
                } else if (add.inputs[1] == n.outputs[0]) {
                    other = add.inputs[0];
                } else {
                    continue;
                }
                if (const auto bi = m.inits.find(other); bi != m.inits.end())
                    std::copy_n(bi->second.fdata.begin(),
                                std::min(bi->second.fdata.size(), lin.bias.size()),
                                lin.bias.begin());
                break;
            }
            lins.push_back(std::move(lin));
        } else if (n.op == "LayerNormalization") {
            norms.emplace_back(m.inits.at(n.inputs.at(1)).fdata, m.inits.at(n.inputs.at(2)).fdata);
            if (const auto e = n.attrs.find("epsilon"); e != n.attrs.end()) eps = e->second.f;
        } else if (n.op == "Mul") {
            if (!freqs.empty() || n.inputs.size() < 2) continue;
            if (const OTensor* c = constant_of(n.inputs[1]); c != nullptr && c->fdata.size() >= 2)
                freqs = c->fdata;
        } else if (n.op == "Div") {
            if (n.inputs.size() < 2) continue;
            if (const OTensor* c = constant_of(n.inputs[1]);
                c != nullptr && c->fdata.size() == 1 && c->fdata[0] > 2.0f)
                pair_div = c->fdata[0];
        }
    }
    const auto d_count = static_cast<std::int32_t>(lins.size());
    const std::int32_t l_count = (d_count - 9) / 4;
    if (d_count < 13 || (d_count - 9) % 4 != 0
        || static_cast<std::int32_t>(norms.size()) != 2 * l_count + 1 || freqs.empty())
        Fail("unexpected graph layout");
    std::size_t li = 0, ni = 0;
    embed1 = std::move(lins[li++]);
    embed2 = std::move(lins[li++]);
    layers.resize(static_cast<std::size_t>(l_count));
    for (Layer& l : layers) {
        l.qkv = std::move(lins[li++]);
        l.proj = std::move(lins[li++]);
        l.ffn1 = std::move(lins[li++]);
        l.ffn2 = std::move(lins[li++]);
        l.ln1_gamma = norms[ni].first;
        l.ln1_beta = norms[ni++].second;
        l.ln2_gamma = norms[ni].first;
        l.ln2_beta = norms[ni++].second;
    }
    order_a = std::move(lins[li++]);
    order_b = std::move(lins[li++]);
    block_a = std::move(lins[li++]);
    block_b = std::move(lins[li++]);
    rel_a = std::move(lins[li++]);
    rel_b = std::move(lins[li++]);
    cls = std::move(lins[li++]);
    norm_gamma = norms[ni].first;
    norm_beta = norms[ni].second;
    dim = embed2.out;
    freq_count = static_cast<std::int32_t>(freqs.size());
    classes = cls.out;
    encoded = 4;
    raw_dim = embed1.in - 8 * freq_count;
    if (raw_dim <= 0 || layers[0].qkv.out != 3 * dim || dim % heads != 0) Fail("dims");
    // The run's buffers are sized from these widths; a model that disagrees would read or write
    // past them.
    bool fits = embed2.in == embed1.out;
    for (const Layer& l : layers)
        fits = fits && l.qkv.in == dim && l.qkv.out == 3 * dim && l.proj.in == dim
               && l.proj.out == dim && l.ffn1.in == dim && l.ffn2.in == l.ffn1.out
               && l.ffn2.out == dim;
    for (const Lin* h : {&order_a, &order_b, &block_a, &block_b, &rel_a, &rel_b, &cls})
        fits = fits && h->in == dim;
    for (const Lin* h : {&order_a, &order_b, &block_a, &block_b})
        fits = fits && h->out >= dim;
    if (!fits) Fail("dims");
    // Layer norms read dim values of gamma and beta.
    for (const Layer& l : layers)
        if (l.ln1_gamma.size() < static_cast<std::size_t>(dim)
            || l.ln1_beta.size() < static_cast<std::size_t>(dim)
            || l.ln2_gamma.size() < static_cast<std::size_t>(dim)
            || l.ln2_beta.size() < static_cast<std::size_t>(dim))
            Fail("dims");
    if (norm_gamma.size() < static_cast<std::size_t>(dim)
        || norm_beta.size() < static_cast<std::size_t>(dim))
        Fail("dims");
}

void OrderNet::Linear(const Lin& lin, const float* in, std::int32_t ld_in, std::int32_t rows,
                      float* out, std::int32_t ld_out, std::int32_t act) const {
    pool->For(rows, 32, [&](std::int32_t b, std::int32_t e) {
        kern->gemm(in + static_cast<std::int64_t>(b) * ld_in, e - b, lin.in, ld_in,
                   lin.packed.data(), lin.bias.data(), lin.out_pad,
                   out + static_cast<std::int64_t>(b) * ld_out, ld_out, kActNone);
        if (act == kGelu)
            for (std::int32_t r = b; r < e; ++r)
                kern->gelu_row(out + static_cast<std::int64_t>(r) * ld_out, lin.out);
    });
}

void OrderNet::LayerNorm(const float* x, std::int32_t ld, std::int32_t rows,
                         const std::vector<float>& g, const std::vector<float>& b,
                         float* out) const {
    const std::int32_t d = dim;
    pool->For(rows, 64, [&](std::int32_t r0, std::int32_t r1) {
        for (std::int32_t r = r0; r < r1; ++r) {
            const float* xr = x + static_cast<std::int64_t>(r) * ld;
            float* o = out + static_cast<std::int64_t>(r) * ld;
            const float inv = 1.0f / static_cast<float>(d);
            float sum = 0.0f;
            for (std::int32_t i = 0; i < d; ++i)
                sum += xr[i];
            const float mean = sum * inv;
            float sq = 0.0f;
            for (std::int32_t i = 0; i < d; ++i) {
                const float c = xr[i] - mean;
                sq += c * c;
            }
            const float den = std::sqrt(sq * inv + eps);
            for (std::int32_t i = 0; i < d; ++i)
                o[i] = (xr[i] - mean) * g[i] / den + b[i];
        }
    });
}

void OrderNet::Pair(const float* a, std::int32_t lda, const float* b, std::int32_t ldb,
                    std::int32_t n, std::int32_t d, float* out, std::int32_t mode) const {
    const std::int32_t np = RoundUp(n, kern->nr);
    std::vector<float> dense(static_cast<std::size_t>(n) * d);
    for (std::int32_t i = 0; i < n; ++i)
        std::copy_n(b + static_cast<std::int64_t>(i) * ldb, d,
                    dense.begin() + static_cast<std::ptrdiff_t>(i) * d);
    std::vector<float> packed(static_cast<std::size_t>(np) * d, 0.0f);
    kern->pack(dense.data(), n, d, packed.data());
    const std::vector<float> zero(static_cast<std::size_t>(np), 0.0f);
    std::vector<float> s(static_cast<std::size_t>(n) * np, 0.0f);
    pool->For(n, 16, [&](std::int32_t r0, std::int32_t r1) {
        kern->gemm(a + static_cast<std::int64_t>(r0) * lda, r1 - r0, d, lda, packed.data(),
                   zero.data(), np, s.data() + static_cast<std::int64_t>(r0) * np, np, kActNone);
        for (std::int32_t i = r0; i < r1; ++i)
            for (std::int32_t j = 0; j < n; ++j)
                s[static_cast<std::size_t>(i) * np + j] /= pair_div;
    });
    const std::int32_t tiles = (n + 31) / 32;
    pool->For(tiles, 1, [&](std::int32_t t0, std::int32_t t1) {
        for (std::int32_t ti = t0; ti < t1; ++ti)
            for (std::int32_t tj = 0; tj < tiles; ++tj)
                for (std::int32_t i = ti * 32; i < std::min(n, ti * 32 + 32); ++i)
                    for (std::int32_t j = tj * 32; j < std::min(n, tj * 32 + 32); ++j) {
                        const float sij = s[static_cast<std::size_t>(i) * np + j];
                        const float sji = s[static_cast<std::size_t>(j) * np + i];
                        out[static_cast<std::size_t>(i) * n + j] = mode > 0 ? sji + sij : sij - sji;
                    }
    });
}

void OrderNet::Run(const float* features, const std::uint8_t* mask, std::int32_t n, float* order,
                   float* block, float* classes_out, float* relations) const {
    if (n < 1) return;
    const std::int32_t d = dim, dp = RoundUp(d, kern->nr), hd = d / heads;
    const std::int32_t in_w = embed1.in;
    std::vector<float> x0(static_cast<std::size_t>(n) * in_w, 0.0f);
    for (std::int32_t i = 0; i < n; ++i) {
        float* row = x0.data() + static_cast<std::size_t>(i) * in_w;
        const float* f = features + static_cast<std::size_t>(i) * raw_dim;
        std::copy_n(f, raw_dim, row);
        for (std::int32_t j = 0; j < encoded; ++j)
            for (std::int32_t k = 0; k < freq_count; ++k) {
                const auto t = static_cast<double>(freqs[k] * f[j]);
                row[raw_dim + 2 * freq_count * j + k] = static_cast<float>(std::sin(t));
                row[raw_dim + 2 * freq_count * j + freq_count + k] =
                    static_cast<float>(std::cos(t));
            }
    }
    std::vector<float> h1(static_cast<std::size_t>(n) * embed1.out_pad, 0.0f);
    Linear(embed1, x0.data(), in_w, n, h1.data(), embed1.out_pad, kGelu);
    std::vector<float> x(static_cast<std::size_t>(n) * dp, 0.0f);
    Linear(embed2, h1.data(), embed1.out_pad, n, x.data(), dp, 0);
    std::vector<float> t(x.size(), 0.0f), att(x.size(), 0.0f), tmp(x.size(), 0.0f);
    const float s = static_cast<float>(std::sqrt(1.0 / std::sqrt(static_cast<double>(hd))));
    const std::int32_t np = RoundUp(n, kern->nr), hdp = RoundUp(hd, kern->nr);
    const std::vector<float> zero(static_cast<std::size_t>(std::max(np, hdp)), 0.0f);
    for (const Layer& l : layers) {
        LayerNorm(x.data(), dp, n, l.ln1_gamma, l.ln1_beta, t.data());
        std::vector<float> qkv(static_cast<std::size_t>(n) * l.qkv.out_pad, 0.0f);
        Linear(l.qkv, t.data(), dp, n, qkv.data(), l.qkv.out_pad, 0);
        const std::int32_t lq = l.qkv.out_pad;
        for (std::int32_t h = 0; h < heads; ++h) {
            std::vector<float> q(static_cast<std::size_t>(n) * hd), k(q.size()), vt(q.size());
            for (std::int32_t i = 0; i < n; ++i)
                for (std::int32_t c = 0; c < hd; ++c) {
                    const float* row = qkv.data() + static_cast<std::size_t>(i) * lq;
                    q[static_cast<std::size_t>(i) * hd + c] = s * row[h * hd + c];
                    k[static_cast<std::size_t>(i) * hd + c] = s * row[d + h * hd + c];
                    vt[static_cast<std::size_t>(c) * n + i] = row[2 * d + h * hd + c];
                }
            std::vector<float> kp(static_cast<std::size_t>(np) * hd, 0.0f);
            kern->pack(k.data(), n, hd, kp.data());
            std::vector<float> vp(static_cast<std::size_t>(hdp) * n, 0.0f);
            kern->pack(vt.data(), hd, n, vp.data());
            pool->For(n, 16, [&](std::int32_t r0, std::int32_t r1) {
                std::vector<float> sc(static_cast<std::size_t>(np));
                std::vector<float> o(static_cast<std::size_t>(hdp));
                for (std::int32_t i = r0; i < r1; ++i) {
                    kern->gemm(q.data() + static_cast<std::size_t>(i) * hd, 1, hd, hd, kp.data(),
                               zero.data(), np, sc.data(), np, kActNone);
                    if (mask != nullptr)
                        for (std::int32_t j = 0; j < n; ++j)
                            if (mask[j] == 0) sc[j] = -std::numeric_limits<float>::infinity();
                    kern->softmax_row(sc.data(), n);
                    for (std::int32_t j = n; j < np; ++j)
                        sc[j] = 0.0f;
                    kern->gemm(sc.data(), 1, n, np, vp.data(), zero.data(), hdp, o.data(), hdp,
                               kActNone);
                    std::copy_n(o.data(), hd,
                                att.data() + static_cast<std::size_t>(i) * dp + h * hd);
                }
            });
        }
        Linear(l.proj, att.data(), dp, n, tmp.data(), dp, 0);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += tmp[i];
        LayerNorm(x.data(), dp, n, l.ln2_gamma, l.ln2_beta, t.data());
        std::vector<float> f1(static_cast<std::size_t>(n) * l.ffn1.out_pad, 0.0f);
        Linear(l.ffn1, t.data(), dp, n, f1.data(), l.ffn1.out_pad, kGelu);
        Linear(l.ffn2, f1.data(), l.ffn1.out_pad, n, tmp.data(), dp, 0);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += tmp[i];
    }
    LayerNorm(x.data(), dp, n, norm_gamma, norm_beta, t.data());
    auto head = [&](const Lin& lin) {
        std::vector<float> out(static_cast<std::size_t>(n) * lin.out_pad, 0.0f);
        Linear(lin, t.data(), dp, n, out.data(), lin.out_pad, 0);
        return out;
    };
    {
        const auto a = head(order_a), b = head(order_b);
        Pair(a.data(), order_a.out_pad, b.data(), order_b.out_pad, n, d, order, -1);
    }
    {
        const auto a = head(block_a), b = head(block_b);
        Pair(a.data(), block_a.out_pad, b.data(), block_b.out_pad, n, d, block, +1);
    }
    if (relations != nullptr) {
        const auto a = head(rel_a), b = head(rel_b);
        const std::int32_t groups = rel_a.out / d;
        for (std::int32_t g = 0; g < groups; ++g)
            Pair(a.data() + static_cast<std::int64_t>(g) * d, rel_a.out_pad,
                 b.data() + static_cast<std::int64_t>(g) * d, rel_b.out_pad, n, d,
                 relations + static_cast<std::int64_t>(g) * n * n, +1);
    }
    if (classes != 0 && classes_out != nullptr) {
        const auto c = head(cls);
        for (std::int32_t i = 0; i < n; ++i)
            std::copy_n(c.data() + static_cast<std::size_t>(i) * cls.out_pad, classes,
                        classes_out + static_cast<std::size_t>(i) * classes);
    }
}

}  // namespace zizir::vessil
