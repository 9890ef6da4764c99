// Recognition network: load-time matching and packing, and the per-line forward pass.
#include "rec_net.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "onnx_reader.hpp"
#include "pool.hpp"

namespace zizir::vessil {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("vessil rec: " + what);
}

std::int32_t RoundUp(std::int32_t v, std::int32_t m) {
    return (v + m - 1) / m * m;
}

struct ConvRef {
    const OTensor* w = nullptr;
    const OTensor* b = nullptr;
};

ConvRef Find(const OModel& m, const ONode& n) {
    ConvRef r;
    for (int k = 1; k <= 2; ++k) {
        const std::string& name = n.inputs.at(static_cast<std::size_t>(k));
        const auto it = m.inits.find(name);
        if (it == m.inits.end()) Fail("missing initializer " + name);
        (k == 1 ? r.w : r.b) = &it->second;
    }
    return r;
}

const std::vector<float>& Data(const OTensor& t, std::size_t need) {
    if (t.fdata.size() < need) Fail("unexpected graph layout");
    return t.fdata;
}

std::vector<float> Packed(const KernTable* kern, const std::vector<float>& w, std::int32_t n,
                          std::int32_t k) {
    std::vector<float> out(static_cast<std::size_t>(RoundUp(n, kern->nr)) * k, 0.0f);
    kern->pack(w.data(), n, k, out.data());
    return out;
}

std::vector<float> Padded(const std::vector<float>& b, std::int32_t n, std::int32_t padded,
                          float fill) {
    std::vector<float> out(static_cast<std::size_t>(padded), fill);
    std::copy_n(b.begin(), std::min<std::size_t>(b.size(), static_cast<std::size_t>(n)),
                out.begin());
    return out;
}

}  // namespace

RecNet::RecNet(const std::string& path, std::int32_t thread_count) {
    kern = SelectKern();
    threads = std::max(1, thread_count);
    const OModel m = LoadOnnx(path);
    std::vector<const ONode*> convs;
    const ONode* bn = nullptr;
    for (const ONode& n : m.nodes) {
        if (n.op == "Conv") convs.push_back(&n);
        if (n.op == "BatchNormalization" && bn == nullptr) bn = &n;
    }
    const auto count = static_cast<std::int32_t>(convs.size());
    if (count <= 6 || count % 5 != 2 || bn == nullptr) Fail("unexpected graph layout");
    const std::int32_t nr = kern->nr;

    // Stem with the batch normalisation folded in.
    {
        const ConvRef c = Find(m, *convs[0]);
        if (c.w->dims.size() < 4) Fail("unexpected graph layout");
        if (c.w->dims[1] != 1) Fail("unexpected graph layout");
        dim = static_cast<std::int32_t>(c.w->dims[0]);
        patch_h = static_cast<std::int32_t>(c.w->dims[2]);
        patch_w = static_cast<std::int32_t>(c.w->dims[3]);
        const std::int32_t k = patch_h * patch_w;
        std::vector<float> w = Data(*c.w, static_cast<std::size_t>(dim) * k);
        w.resize(static_cast<std::size_t>(dim) * k);
        std::vector<const std::vector<float>*> p(4);
        for (int i = 0; i < 4; ++i) {
            const std::string& name = bn->inputs.at(static_cast<std::size_t>(i + 1));
            const auto it = m.inits.find(name);
            if (it == m.inits.end()) Fail("missing initializer " + name);
            p[static_cast<std::size_t>(i)] = &Data(it->second, static_cast<std::size_t>(dim));
        }
        float eps = 1e-5f;
        if (const auto it = bn->attrs.find("epsilon"); it != bn->attrs.end()) eps = it->second.f;
        const auto& cb = Data(*c.b, static_cast<std::size_t>(dim));
        std::vector<float> bias(static_cast<std::size_t>(dim));
        for (std::int32_t j = 0; j < dim; ++j) {
            const float f = (*p[0])[j] / std::sqrt((*p[3])[j] + eps);
            for (std::int32_t t = 0; t < k; ++t)
                w[static_cast<std::size_t>(j) * k + t] *= f;
            bias[j] = (cb[j] - (*p[2])[j]) * f + (*p[1])[j];
        }
        dim_pad = RoundUp(dim, nr);
        stem_w = Packed(kern, w, dim, k);
        stem_b = Padded(bias, dim, dim_pad, 0.0f);
    }

    const char* q = std::getenv("ZUZAR_VESSIL_INT8");
    const std::string int8 = q != nullptr ? q : "";
    const bool q_blocks = int8 == "1" || int8 == "all";
    const bool q_head = q_blocks || int8 == "head";

    const std::int32_t nb = (count - 2) / 5;
    for (std::int32_t b = 0; b < nb; ++b) {
        Block blk;
        const ConvRef dw = Find(m, *convs[5 * b + 1]);
        if (dw.w->dims.empty() || dw.w->dims.back() != 9) Fail("dw kernel != 9");
        const auto& dww = Data(*dw.w, static_cast<std::size_t>(dim) * 9);
        blk.dw_w.assign(static_cast<std::size_t>(9) * dim, 0.0f);
        for (std::int32_t c = 0; c < dim; ++c)
            for (std::int32_t t = 0; t < 9; ++t)
                blk.dw_w[static_cast<std::size_t>(t) * dim + c] =
                    dww[static_cast<std::size_t>(c) * 9 + t];
        blk.dw_b = Padded(Data(*dw.b, static_cast<std::size_t>(dim)), dim, dim, 0.0f);

        const ConvRef ex = Find(m, *convs[5 * b + 2]);
        const ConvRef sq = Find(m, *convs[5 * b + 3]);
        // The run sizes its buffers by one block width: blocks of other widths are refused.
        if (b > 0 && (hidden != ex.w->dims.at(0) || se_dim != sq.w->dims.at(0)))
            Fail("unexpected graph layout");
        hidden = static_cast<std::int32_t>(ex.w->dims.at(0));
        hidden_pad = RoundUp(hidden, nr);
        se_dim = static_cast<std::int32_t>(sq.w->dims.at(0));
        const auto& exw = Data(*ex.w, static_cast<std::size_t>(hidden) * dim);
        blk.pw1_w = Packed(kern, exw, hidden, dim);
        blk.pw1_b = Padded(Data(*ex.b, static_cast<std::size_t>(hidden)), hidden, hidden_pad, 0.0f);
        blk.se1_w = Data(*sq.w, static_cast<std::size_t>(se_dim) * hidden);
        blk.se1_w.resize(static_cast<std::size_t>(se_dim) * hidden);
        blk.se1_b = Padded(Data(*sq.b, static_cast<std::size_t>(se_dim)), se_dim, se_dim, 0.0f);
        const ConvRef xc = Find(m, *convs[5 * b + 4]);
        blk.se2_w = Data(*xc.w, static_cast<std::size_t>(hidden) * se_dim);
        blk.se2_w.resize(static_cast<std::size_t>(hidden) * se_dim);
        blk.se2_b = Padded(Data(*xc.b, static_cast<std::size_t>(hidden)), hidden, hidden, 0.0f);
        const ConvRef pj = Find(m, *convs[5 * b + 5]);
        const auto& pjw = Data(*pj.w, static_cast<std::size_t>(dim) * hidden);
        blk.pw2_w = Packed(kern, pjw, dim, hidden);
        blk.pw2_b = Padded(Data(*pj.b, static_cast<std::size_t>(dim)), dim, dim_pad, 0.0f);
        if (q_blocks) {
            blk.pw1_q = QuantizeRows(exw.data(), hidden, dim);
            blk.pw2_q = QuantizeRows(pjw.data(), dim, hidden);
        }
        blocks.push_back(std::move(blk));
    }

    const ConvRef head = Find(m, *convs[count - 1]);
    classes = static_cast<std::int32_t>(head.w->dims.at(0));
    classes_pad = RoundUp(classes, nr);
    const auto& hw = Data(*head.w, static_cast<std::size_t>(classes) * dim);
    head_w = Packed(kern, hw, classes, dim);
    head_b = Padded(Data(*head.b, static_cast<std::size_t>(classes)), classes, classes_pad, -1e30f);
    desc = kern->name;
    if (q_head) {
        head_q = QuantizeRows(hw.data(), classes, dim);
        desc += std::string("+") + Int8Isa() + (q_blocks ? "(all)" : "(head)");
    }
}

void RecNet::Run(const float* images, std::int32_t batch, std::int32_t height, std::int32_t width,
                 const std::int64_t* widths, std::int64_t* labels, float* scores,
                 std::int64_t* lengths) const {
    if (height != patch_h || dim % kern->nr != 0) Fail("unsupported input height/channels");
    const std::int32_t t_count = width / patch_w;
    const std::int64_t total = static_cast<std::int64_t>(batch) * t_count;
    if (total > 0) {
        std::fill_n(labels, total, 0);
        std::fill_n(scores, total, 0.0f);
    }
    for (std::int32_t j = 0; j < batch; ++j)
        lengths[j] = std::clamp<std::int64_t>((widths[j] + patch_w - 1) / patch_w, 0, t_count);
    RunOnThreads(std::min(threads, batch), batch, [&](std::int32_t j) {
        Line(images + static_cast<std::int64_t>(j) * height * width, width, lengths[j],
             labels + static_cast<std::int64_t>(j) * t_count,
             scores + static_cast<std::int64_t>(j) * t_count);
    });
}

void RecNet::Line(const float* image, std::int32_t stride, std::int64_t steps, std::int64_t* labels,
                  float* scores) const {
    if (steps <= 0) return;
    const auto s = static_cast<std::int32_t>(steps);
    const std::int32_t k = patch_h * patch_w;
    std::vector<float> patches(static_cast<std::size_t>(s) * k);
    for (std::int32_t t = 0; t < s; ++t)
        for (std::int32_t r = 0; r < patch_h; ++r)
            std::memcpy(patches.data() + static_cast<std::size_t>(t) * k + r * patch_w,
                        image + static_cast<std::int64_t>(r) * stride + t * patch_w,
                        sizeof(float) * static_cast<std::size_t>(patch_w));
    std::vector<float> x(static_cast<std::size_t>(s) * dim_pad);
    kern->gemm(patches.data(), s, k, k, stem_w.data(), stem_b.data(), dim_pad, x.data(), dim_pad,
               kActHardSwish);
    std::vector<float> d(x.size());
    std::vector<float> h(static_cast<std::size_t>(s) * hidden_pad);
    std::vector<float> mean(static_cast<std::size_t>(hidden)), sq(static_cast<std::size_t>(se_dim)),
        gate(static_cast<std::size_t>(hidden));
    const float inv = 1.0f / static_cast<float>(std::max(s, 1));
    for (const Block& b : blocks) {
        kern->dw9(x.data(), s, dim_pad, b.dw_w.data(), b.dw_b.data(), d.data());
        if (!b.pw1_q.empty()) {
            GemmQ(d.data(), s, dim, dim_pad, b.pw1_q, b.pw1_b.data(), h.data(), hidden_pad,
                  kActHardSwish);
        } else {
            kern->gemm(d.data(), s, dim, dim_pad, b.pw1_w.data(), b.pw1_b.data(), hidden_pad,
                       h.data(), hidden_pad, kActHardSwish);
        }
        for (std::int32_t c = 0; c < hidden; ++c) {
            float sum = 0.0f;
            for (std::int32_t t = 0; t < s; ++t)
                sum += h[static_cast<std::size_t>(t) * hidden_pad + c];
            mean[c] = sum * inv;
        }
        for (std::int32_t j = 0; j < se_dim; ++j) {
            float v = b.se1_b[j];
            for (std::int32_t c = 0; c < hidden; ++c)
                v += b.se1_w[static_cast<std::size_t>(j) * hidden + c] * mean[c];
            sq[j] = std::max(0.0f, v);
        }
        for (std::int32_t c = 0; c < hidden; ++c) {
            float v = b.se2_b[c];
            for (std::int32_t j = 0; j < se_dim; ++j)
                v += b.se2_w[static_cast<std::size_t>(c) * se_dim + j] * sq[j];
            gate[c] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(v))));
        }
        for (std::int32_t t = 0; t < s; ++t)
            for (std::int32_t c = 0; c < hidden; ++c)
                h[static_cast<std::size_t>(t) * hidden_pad + c] *= gate[c];
        if (!b.pw2_q.empty()) {
            GemmQ(h.data(), s, hidden, hidden_pad, b.pw2_q, b.pw2_b.data(), d.data(), dim_pad,
                  kActNone);
        } else {
            kern->gemm(h.data(), s, hidden, hidden_pad, b.pw2_w.data(), b.pw2_b.data(), dim_pad,
                       d.data(), dim_pad, kActNone);
        }
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += d[i];
    }
    const bool q = !head_q.empty();
    const std::int32_t chunk = q ? 64 : 32;
    std::vector<float> buf(static_cast<std::size_t>(chunk) * classes_pad, q ? -1e30f : 0.0f);
    for (std::int32_t t0 = 0; t0 < s; t0 += chunk) {
        const std::int32_t n = std::min(chunk, s - t0);
        const float* xr = x.data() + static_cast<std::size_t>(t0) * dim_pad;
        if (q) {
            GemmQ(xr, n, dim, dim_pad, head_q, head_b.data(), buf.data(), classes_pad, kActNone);
        } else {
            kern->gemm(xr, n, dim, dim_pad, head_w.data(), head_b.data(), classes_pad, buf.data(),
                       classes_pad, kActNone);
        }
        for (std::int32_t r = 0; r < n; ++r) {
            std::int32_t idx = 0;
            float p = 0.0f;
            kern->rowmax(buf.data() + static_cast<std::size_t>(r) * classes_pad, classes_pad, &idx,
                         &p);
            labels[t0 + r] = idx;
            scores[t0 + r] = p;
        }
    }
}

}  // namespace zizir::vessil
