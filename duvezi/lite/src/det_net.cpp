// Detection network: load-time preparation of every convolution, and the run that walks the
// node list in file order with three fusions and a direct output stage.
#include "det_net.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace zizir::vessil {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("vessil det: " + what);
}

std::int32_t RoundUp(std::int32_t v, std::int32_t m) {
    return (v + m - 1) / m * m;
}

std::int32_t FirstInt(const ONode& n, const char* name, std::int32_t fallback) {
    const auto it = n.attrs.find(name);
    if (it == n.attrs.end()) return fallback;
    return static_cast<std::int32_t>(it->second.ints.at(0));
}

// Tap-major weights padded to `padded` output channels: out[t * padded + o] = W[o * taps + t].
std::vector<float> TapMajor(const std::vector<float>& w, std::int32_t o_count, std::int32_t taps,
                            std::int32_t padded) {
    std::vector<float> out(static_cast<std::size_t>(taps) * padded, 0.0f);
    for (std::int32_t t = 0; t < taps; ++t)
        for (std::int32_t o = 0; o < o_count; ++o)
            out[static_cast<std::size_t>(t) * padded + o] =
                w.at(static_cast<std::size_t>(o) * taps + t);
    return out;
}

bool ProfileOn() {
    static const bool on = std::getenv("ZUZAR_VESSIL_PROFILE") != nullptr;
    return on;
}
bool NoFuse() {
    static const bool on = std::getenv("ZUZAR_VESSIL_NOFUSE") != nullptr;
    return on;
}
const char* DumpDir() {
    static const char* dir = std::getenv("ZUZAR_VESSIL_DUMP");
    return dir;
}

// A channels-last float tensor with a padded channel stride.
struct FT {
    std::int32_t C = 0, H = 0, W = 0, Cp = 0;
    std::vector<float> data;
    std::int64_t pixels() const { return static_cast<std::int64_t>(H) * W; }
};

FT Make(std::int32_t c, std::int32_t h, std::int32_t w, std::int32_t m, bool zero) {
    FT t;
    t.C = c;
    t.H = h;
    t.W = w;
    t.Cp = RoundUp(c, m);
    t.data = Take(static_cast<std::uint64_t>(t.Cp) * static_cast<std::uint64_t>(h)
                      * static_cast<std::uint64_t>(w),
                  zero);
    return t;
}

// The value of one graph name during a run.
struct Val {
    std::uint8_t kind = 0;  // 1 float tensor, 0 integers and/or scalar
    FT t;
    std::vector<std::int64_t> ints;
    float scalar = 0.0f;
    std::uint8_t is_scalar = 0;
};

// Per-thread scratch of the fused layers, kept for the thread's life.
std::vector<float>& ThreadScratch(int which) {
    thread_local std::vector<float> s[2];
    return s[which];
}

float HardSwish(float x) {
    const float g = x * 0.16666667f + 0.5f;
    return x * std::min(std::max(g, 0.0f), 1.0f);
}

}  // namespace

DetNet::DetNet(const std::string& path, std::int32_t threads) {
    kern_ = SelectKern();
    pool_ = std::make_unique<Pool>(threads);
    model_ = LoadOnnx(path);
    const KernTable* a2 = KernAvx2();
    kern_small_ = (std::strcmp(kern_->name, "avx512") == 0 && a2 != nullptr) ? a2 : kern_;
    for (const ONode& n : model_.nodes)
        for (const std::string& in : n.inputs)
            uses_[in] += 1;
    skip_.assign(model_.nodes.size(), 0);
    const std::int32_t nr = kern_->nr, nrs = kern_small_->nr;
    for (std::size_t j = 0; j < model_.nodes.size(); ++j) {
        const ONode& n = model_.nodes[j];
        if (n.op != "Conv") continue;
        const OTensor& wt = model_.inits.at(n.inputs.at(1));
        ConvW cw;
        cw.out_ch = static_cast<std::int32_t>(wt.dims.at(0));
        cw.in_ch = static_cast<std::int32_t>(wt.dims.at(1));
        cw.ksize = static_cast<std::int32_t>(wt.dims.at(2));
        if (wt.dims.at(3) != cw.ksize) Fail("non-square kernel");
        cw.stride = FirstInt(n, "strides", 1);
        cw.pad = FirstInt(n, "pads", 0);
        const auto g = n.attrs.find("group");
        cw.group = g == n.attrs.end() ? 1 : static_cast<std::int32_t>(g->second.i);
        if (FirstInt(n, "dilations", 1) != 1) Fail("dilation");
        if (j + 1 < model_.nodes.size()) {
            const ONode& next = model_.nodes[j + 1];
            if (next.op == "HardSwish" && !next.inputs.empty() && !n.outputs.empty()
                && next.inputs[0] == n.outputs[0] && uses_[n.outputs[0]] == 1) {
                cw.act = kActHardSwish;
                skip_[j + 1] = 1;
            }
        }
        const std::int32_t O = cw.out_ch, C = cw.in_ch, k = cw.ksize;
        const std::int32_t op = RoundUp(O, nr), oh = RoundUp(O, std::max(1, nr / 2)),
                           os = RoundUp(O, nrs);
        cw.bias.assign(static_cast<std::size_t>(op), 0.0f);
        if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
            const OTensor& b = model_.inits.at(n.inputs[2]);
            std::copy_n(b.fdata.begin(), std::min<std::size_t>(b.fdata.size(), cw.bias.size()),
                        cw.bias.begin());
        }
        if (!cw.plain()) {
            if (C != 1 || !(cw.group == O || (cw.group == 1 && k <= 8))) Fail("unsupported Conv");
            cw.w = TapMajor(wt.fdata, O, k * k, op);
            cw.w_half = TapMajor(wt.fdata, O, k * k, oh);
        } else {
            if (wt.fdata.size() < static_cast<std::size_t>(O) * C) Fail("unsupported Conv");
            cw.w.assign(static_cast<std::size_t>(op) * C, 0.0f);
            kern_->pack(wt.fdata.data(), O, C, cw.w.data());
            if (2 * O <= nr) {
                cw.w_small.assign(static_cast<std::size_t>(os) * C, 0.0f);
                kern_small_->pack(wt.fdata.data(), O, C, cw.w_small.data());
                if (O <= 4) {
                    cw.w_narrow.assign(static_cast<std::size_t>(C) * 4, 0.0f);
                    for (std::int32_t i = 0; i < C; ++i)
                        for (std::int32_t o = 0; o < O; ++o)
                            cw.w_narrow[static_cast<std::size_t>(i) * 4 + o] =
                                wt.fdata[static_cast<std::size_t>(o) * C + i];
                    cw.bias4.assign(4, 0.0f);
                    for (std::int32_t o = 0; o < O; ++o)
                        cw.bias4[o] = cw.bias[o];
                }
            }
        }
        convs_[static_cast<std::int32_t>(j)] = std::move(cw);
    }
}

DetNet::~DetNet() = default;

const DetNet::ConvW* DetNet::conv(std::int32_t node) const {
    const auto it = convs_.find(node);
    return it == convs_.end() ? nullptr : &it->second;
}

// One run's state and operations.
struct DetNet::Runner {
    const DetNet& net;
    const std::vector<ONode>& nodes;
    const std::int32_t nr;
    std::unordered_map<std::string, Val>& values;
    std::unordered_map<std::string, std::int32_t> uses_left;
    const bool profile = ProfileOn();
    std::map<std::string, double> totals;
    std::string label;
    std::chrono::steady_clock::time_point mark{};

    Runner(const DetNet& n, std::unordered_map<std::string, Val>& v)
        : net(n), nodes(n.model_.nodes), nr(n.kern_->nr), values(v), uses_left(n.uses_) {}

    void Mark(const std::string& next) {
        if (!profile) return;
        const auto now = std::chrono::steady_clock::now();
        if (!label.empty())
            totals[label] += std::chrono::duration<double, std::milli>(now - mark).count();
        mark = now;
        label = next;
    }

    void PrintProfile() const {
        if (!profile) return;
        for (const auto& [name, ms] : totals)
            std::fprintf(stderr, "  %-14s %8.2f ms\n", name.c_str(), ms);
    }

    FT& F(const std::string& name) {
        const auto it = values.find(name);
        if (it == values.end() || it->second.kind != 1) Fail("missing float " + name);
        return it->second.t;
    }

    std::vector<std::int64_t> I(const std::string& name) {
        if (const auto it = values.find(name); it != values.end()) return it->second.ints;
        if (const auto it = net.model_.inits.find(name); it != net.model_.inits.end())
            return it->second.idata;
        Fail("missing int " + name);
    }

    bool IsFloat(const std::string& name) const {
        const auto it = values.find(name);
        return it != values.end() && it->second.kind == 1;
    }

    std::int32_t UsesLeft(const std::string& name) const {
        const auto it = uses_left.find(name);
        return it == uses_left.end() ? 0 : it->second;
    }

    void Release(const ONode& n) {
        for (const std::string& name : n.inputs) {
            const auto it = uses_left.find(name);
            if (it == uses_left.end()) continue;
            const std::int32_t before = it->second--;
            if (before != 1) continue;
            const auto v = values.find(name);
            if (v != values.end() && v->second.kind == 1) {
                Give(std::move(v->second.t.data));
                values.erase(v);
            }
        }
    }

    void Store(const std::string& name, Val v) { values[name] = std::move(v); }

    static Val FloatVal(FT t) {
        Val v;
        v.kind = 1;
        v.t = std::move(t);
        return v;
    }

    // The result name of node j: the folded HardSwish's output when there is one.
    std::string ResultName(std::size_t j) const {
        if (nodes[j].op == "Conv") {
            const ConvW& cw = net.convs_.at(static_cast<std::int32_t>(j));
            if (cw.act == kActHardSwish) return nodes[j + 1].outputs.at(0);
        }
        return nodes[j].outputs.at(0);
    }

    void ReleaseConv(std::size_t j) {
        Release(nodes[j]);
        if (net.convs_.at(static_cast<std::int32_t>(j)).act == kActHardSwish) Release(nodes[j + 1]);
    }

    // The first node after j that is not skipped (and, when asked, not a Constant).
    std::size_t NextLive(std::size_t j, bool pass_constants) const {
        std::size_t k = j + 1;
        while (k < nodes.size()
               && (net.skip_[k] != 0 || (pass_constants && nodes[k].op == "Constant")))
            ++k;
        return k;
    }

    // A plain 1 x 1 convolution over `count` pixels of `in` (pixel stride in_stride) into out,
    // whose pixel stride is Op or O as the layer's output stride says.
    void Pointwise(const ConvW& cw, const float* in, std::int64_t count, std::int32_t in_stride,
                   float* out, std::vector<float>* scratch) const {
        const std::int32_t O = cw.out_ch, C = cw.in_ch;
        const auto m = static_cast<std::int32_t>(count);
        if (2 * O > nr) {
            const std::int32_t op = RoundUp(O, nr);
            net.kern_->gemm(in, m, C, in_stride, cw.w.data(), cw.bias.data(), op, out, op, cw.act);
        } else if (!cw.w_narrow.empty()) {
            net.kern_->gemm_n4(in, m, C, in_stride, cw.w_narrow.data(), cw.bias4.data(), O, out, O,
                               cw.act);
        } else {
            const std::int32_t os = RoundUp(O, net.kern_small_->nr);
            std::vector<float> local;
            std::vector<float>& s = scratch != nullptr ? *scratch : local;
            if (s.size() < static_cast<std::size_t>(os) * 128)
                s.assign(static_cast<std::size_t>(os) * 128, 0.0f);
            for (std::int32_t q = 0; q < m; q += 128) {
                const std::int32_t block = std::min(128, m - q);
                net.kern_small_->gemm(in + static_cast<std::int64_t>(q) * in_stride, block, C,
                                      in_stride, cw.w_small.data(), cw.bias.data(), os, s.data(),
                                      os, cw.act);
                for (std::int32_t r = 0; r < block; ++r)
                    std::memcpy(out + static_cast<std::int64_t>(q + r) * O,
                                s.data() + static_cast<std::int64_t>(r) * os,
                                sizeof(float) * static_cast<std::size_t>(O));
            }
        }
    }

    std::int32_t PointwiseStride(const ConvW& cw) const {
        return 2 * cw.out_ch > nr ? RoundUp(cw.out_ch, nr) : cw.out_ch;
    }

    void Dump(std::size_t j, const FT& t) const {
        const char* dir = DumpDir();
        if (dir == nullptr) return;
        const std::string path = std::string(dir) + "/" + std::to_string(j) + ".bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return;
        const std::int32_t head[4] = {t.C, t.H, t.W, t.Cp};
        std::fwrite(head, sizeof(head), 1, f);
        std::fwrite(t.data.data(), sizeof(float),
                    static_cast<std::size_t>(t.Cp) * static_cast<std::size_t>(t.pixels()), f);
        std::fclose(f);
    }

    // Returns the index of the last node consumed when the step stored its own result.
    std::size_t Conv(std::size_t j, Val& result, bool& stored) {
        const ONode& n = nodes[j];
        const ConvW& cw = net.convs_.at(static_cast<std::int32_t>(j));
        FT& x = F(n.inputs.at(0));
        const std::int32_t O = cw.out_ch, k = cw.ksize, s = cw.stride, p = cw.pad;
        const std::int32_t ho = (2 * p + x.H - k) / s + 1, wo = (2 * p + x.W - k) / s + 1;
        const std::int32_t op = RoundUp(O, nr), oh = RoundUp(O, std::max(1, nr / 2));
        // A model whose layers do not fit their inputs is refused before any buffer is read.
        if (ho < 1 || wo < 1) Fail("Conv output size");
        if (cw.plain() && cw.in_ch > x.Cp) Fail("Conv input channels");
        if (profile) {
            std::string l = "Conv";
            if (cw.group >= 2) {
                l += "_dw" + std::to_string(k);
            } else if (k == 1) {
                l += "_1x1";
            } else {
                l += "_stem";
            }
            if (std::getenv("ZUZAR_VESSIL_PROFILE_FINE") != nullptr)
                l += "_" + std::to_string(cw.in_ch) + ">" + std::to_string(O) + "@"
                     + std::to_string(x.H);
            Mark(l);
        }
        FT y;
        y.C = O;
        y.H = ho;
        y.W = wo;
        const bool plain = cw.plain();
        const bool depthwise = !plain && cw.group == O && cw.in_ch == 1;
        if (plain) {
            y.Cp = PointwiseStride(cw);
        } else if (depthwise) {
            y.Cp = x.Cp;
        } else {
            y.Cp = oh;
        }
        y.data = Take(static_cast<std::uint64_t>(y.Cp) * static_cast<std::uint64_t>(ho)
                          * static_cast<std::uint64_t>(wo),
                      false);
        if (depthwise) {
            if (x.Cp != op && x.Cp != oh) Fail("dw channel stride");
            const float* wt = x.Cp == op ? cw.w.data() : cw.w_half.data();
            const std::string mine = ResultName(j);
            const std::size_t kn = NextLive(j, false);
            if (!NoFuse() && kn < nodes.size() && nodes[kn].op == "Conv" && UsesLeft(mine) == 1
                && nodes[kn].inputs.at(0) == mine) {
                const ConvW& pw = net.convs_.at(static_cast<std::int32_t>(kn));
                if (pw.plain() && pw.in_ch == O)
                    return FuseDwPw(j, kn, x, wt, std::move(y), stored);
            }
            const FT& xi = x;
            net.pool_->For(ho, 4, [&](std::int32_t a, std::int32_t b) {
                net.kern_->dw2d(xi.data.data(), xi.H, xi.W, xi.Cp, wt, cw.bias.data(), k, s, p,
                                y.data.data(), wo, a, b, cw.act);
            });
        } else if (!plain) {
            const FT& xi = x;
            net.pool_->For(ho, 4, [&](std::int32_t a, std::int32_t b) {
                net.kern_->c1conv(xi.data.data(), xi.H, xi.W, oh, cw.w_half.data(), cw.bias.data(),
                                  k, s, p, y.data.data(), wo, a, b, cw.act);
            });
        } else {
            const FT& xi = x;
            const auto pixels = static_cast<std::int32_t>(xi.pixels());
            net.pool_->For(pixels, 256, [&](std::int32_t a, std::int32_t b) {
                Pointwise(cw, xi.data.data() + static_cast<std::int64_t>(a) * xi.Cp, b - a, xi.Cp,
                          y.data.data() + static_cast<std::int64_t>(a) * y.Cp, nullptr);
            });
        }
        result = FloatVal(std::move(y));
        return j;
    }

    std::size_t FuseDwPw(std::size_t j, std::size_t kn, const FT& x, const float* wt, FT unused,
                         bool& stored) {
        const ConvW& dw = net.convs_.at(static_cast<std::int32_t>(j));
        const ConvW& pw = net.convs_.at(static_cast<std::int32_t>(kn));
        Give(std::move(unused.data));
        const std::int32_t k = dw.ksize, s = dw.stride, p = dw.pad;
        const std::int32_t ho = (2 * p + x.H - k) / s + 1, wo = (2 * p + x.W - k) / s + 1;
        FT y;
        y.C = pw.out_ch;
        y.H = ho;
        y.W = wo;
        y.Cp = PointwiseStride(pw);
        y.data = Take(static_cast<std::uint64_t>(y.Cp) * static_cast<std::uint64_t>(ho)
                          * static_cast<std::uint64_t>(wo),
                      false);
        const std::int32_t rows = std::max(1, 16384 / (wo * x.Cp + 1));
        net.pool_->For(ho, rows, [&](std::int32_t a, std::int32_t b) {
            std::vector<float>& dws = ThreadScratch(0);
            for (std::int32_t r0 = a; r0 < b; r0 += rows) {
                const std::int32_t r1 = std::min(b, r0 + rows);
                const std::size_t need = static_cast<std::size_t>(r1 - r0) * wo * x.Cp;
                if (dws.size() < need) dws.resize(need);
                // dw2d writes at absolute rows: hand it a base moved back by r0 rows.
                float* base = dws.data() - static_cast<std::int64_t>(r0) * wo * x.Cp;
                net.kern_->dw2d(x.data.data(), x.H, x.W, x.Cp, wt, dw.bias.data(), k, s, p, base,
                                wo, r0, r1, dw.act);
                Pointwise(pw, dws.data(), static_cast<std::int64_t>(r1 - r0) * wo, x.Cp,
                          y.data.data() + static_cast<std::int64_t>(r0) * wo * y.Cp,
                          &ThreadScratch(1));
            }
        });
        ReleaseConv(j);
        Store(ResultName(kn), FloatVal(std::move(y)));
        ReleaseConv(kn);
        stored = true;
        return pw.act == kActHardSwish ? kn + 1 : kn;
    }

    std::size_t Concat(std::size_t j, Val& result, bool& stored) {
        const ONode& n = nodes[j];
        if (!IsFloat(n.inputs.at(0))) {
            for (const std::string& in : n.inputs) {
                const auto v = I(in);
                result.ints.insert(result.ints.end(), v.begin(), v.end());
            }
            return j;
        }
        const std::size_t kn = NextLive(j, true);
        if (!NoFuse() && kn < nodes.size() && nodes[kn].op == "Conv"
            && UsesLeft(n.outputs.at(0)) == 1 && nodes[kn].inputs.at(0) == n.outputs[0]) {
            const ConvW& cw = net.convs_.at(static_cast<std::int32_t>(kn));
            bool ok = cw.plain() && 2 * cw.out_ch > nr;
            std::int32_t sum = 0;
            const FT* first = nullptr;
            for (const std::string& in : n.inputs) {
                if (!ok) break;
                if (!IsFloat(in)) {
                    ok = false;
                    break;
                }
                const FT& t = F(in);
                if (first == nullptr) first = &t;
                if (t.H != first->H || t.W != first->W) ok = false;
                sum += t.C;
            }
            if (ok && sum == cw.in_ch) return FuseConcat(j, kn, stored);
        }
        const FT& x0 = F(n.inputs[0]);
        std::int32_t total = 0;
        std::vector<const FT*> parts;
        for (const std::string& in : n.inputs) {
            const FT& t = F(in);
            if (t.H != x0.H || t.W != x0.W) Fail("Concat shape");
            parts.push_back(&t);
            total += t.C;
        }
        FT y = Make(total, x0.H, x0.W, nr, false);
        std::int32_t off = 0;
        for (const FT* t : parts) {
            net.pool_->For(t->H, 16, [&](std::int32_t a, std::int32_t b) {
                for (std::int64_t px = static_cast<std::int64_t>(a) * t->W;
                     px < static_cast<std::int64_t>(b) * t->W; ++px)
                    std::memcpy(y.data.data() + px * y.Cp + off, t->data.data() + px * t->Cp,
                                sizeof(float) * static_cast<std::size_t>(t->C));
            });
            off += t->C;
        }
        result = FloatVal(std::move(y));
        return j;
    }

    std::size_t FuseConcat(std::size_t j, std::size_t kn, bool& stored) {
        const ONode& n = nodes[j];
        const ConvW& cw = net.convs_.at(static_cast<std::int32_t>(kn));
        const std::int32_t O = cw.out_ch, C = cw.in_ch, op = RoundUp(O, nr);
        std::vector<const FT*> src;
        for (const std::string& in : n.inputs)
            src.push_back(&F(in));
        auto& slices = net.cat_cache_[static_cast<std::int32_t>(kn)];
        if (slices.empty()) {
            const OTensor& wt = net.model_.inits.at(nodes[kn].inputs.at(1));
            std::int32_t off = 0;
            for (const FT* t : src) {
                std::vector<float> part(static_cast<std::size_t>(O) * t->C);
                for (std::int32_t o = 0; o < O; ++o)
                    for (std::int32_t i = 0; i < t->C; ++i)
                        part[static_cast<std::size_t>(o) * t->C + i] =
                            wt.fdata.at(static_cast<std::size_t>(o) * C + off + i);
                std::vector<float> packed(static_cast<std::size_t>(op) * t->C, 0.0f);
                net.kern_->pack(part.data(), O, t->C, packed.data());
                slices.push_back(std::move(packed));
                off += t->C;
            }
        }
        FT y = Make(O, src[0]->H, src[0]->W, nr, false);
        const auto pixels = static_cast<std::int32_t>(y.pixels());
        net.pool_->For(pixels, 256, [&](std::int32_t a, std::int32_t b) {
            for (std::int32_t q = a; q < b; q += 96) {
                const std::int32_t len = std::min(96, b - q);
                float* out = y.data.data() + static_cast<std::int64_t>(q) * op;
                const std::size_t last = src.size() - 1;
                net.kern_->gemm(src[0]->data.data() + static_cast<std::int64_t>(q) * src[0]->Cp,
                                len, src[0]->C, src[0]->Cp, slices[0].data(), cw.bias.data(), op,
                                out, op, last == 0 ? cw.act : kActNone);
                for (std::size_t r = 1; r < src.size(); ++r)
                    net.kern_->gemm_acc(
                        src[r]->data.data() + static_cast<std::int64_t>(q) * src[r]->Cp, len,
                        src[r]->C, src[r]->Cp, slices[r].data(), op, out, op,
                        r == last ? cw.act : kActNone);
            }
        });
        Release(n);
        Store(ResultName(kn), FloatVal(std::move(y)));
        ReleaseConv(kn);
        stored = true;
        return cw.act == kActHardSwish ? kn + 1 : kn;
    }

    std::size_t SpaceToDepth(std::size_t j, bool& stored) {
        std::size_t k = j + 1;
        static const std::vector<std::int64_t> kPerm = {0, 1, 3, 5, 2, 4};
        for (;; ++k) {
            if (k >= nodes.size()) Fail("s2d without Squeeze");
            const std::string& op = nodes[k].op;
            if (op == "Squeeze") break;
            if (op == "Transpose") {
                if (nodes[k].attrs.at("perm").ints != kPerm) Fail("unexpected s2d perm");
            } else if (op != "Constant" && op != "Reshape") {
                Fail("unexpected s2d op " + op);
            }
        }
        const FT& t = F(nodes[j].inputs.at(0));
        if (t.H % 2 != 0 || t.W % 2 != 0) Fail("s2d odd size");
        FT y = Make(4 * t.C, t.H / 2, t.W / 2, nr, false);
        net.pool_->For(y.H, 16, [&](std::int32_t a, std::int32_t b) {
            for (std::int32_t oy = a; oy < b; ++oy)
                for (std::int32_t ox = 0; ox < y.W; ++ox) {
                    float* o = y.data.data() + (static_cast<std::int64_t>(oy) * y.W + ox) * y.Cp;
                    for (std::int32_t dy = 0; dy < 2; ++dy)
                        for (std::int32_t dx = 0; dx < 2; ++dx) {
                            const float* in =
                                t.data.data()
                                + (static_cast<std::int64_t>(2 * oy + dy) * t.W + 2 * ox + dx)
                                      * t.Cp;
                            for (std::int32_t c = 0; c < t.C; ++c)
                                o[4 * c + 2 * dy + dx] = in[c];
                        }
                }
        });
        Store(nodes[k].outputs.at(0), FloatVal(std::move(y)));
        Release(nodes[j]);
        stored = true;
        return k;
    }

    // The output stage: depth-to-space straight into the planar output, then softplus times
    // the scale on the planes from the cut point on.
    void Tail(std::size_t d, std::vector<float>& out, std::int32_t& c, std::int32_t& oh,
              std::int32_t& ow) {
        const FT& t = F(nodes[d].inputs.at(0));
        float scale = 1.0f;
        const ONode* slice = nullptr;
        for (std::size_t k = d + 1; k < nodes.size(); ++k) {
            const ONode& n = nodes[k];
            const bool last_concat = n.op == "Concat" && k + 1 == nodes.size();
            if (n.op != "Constant" && n.op != "Slice" && n.op != "Softplus" && n.op != "Mul"
                && !last_concat)
                Fail("unexpected tail op " + n.op);
            if (n.op == "Constant") {
                const OAttr& v = n.attrs.at("value");
                if (v.t.dtype == 1) scale = v.t.fdata.at(0);
            }
            if (n.op == "Slice" && slice == nullptr) slice = &n;
        }
        if (slice == nullptr) Fail("tail");
        std::int64_t cut = -1;
        for (const ONode& n : nodes)
            if (n.op == "Constant" && !n.outputs.empty() && slice->inputs.size() > 2
                && n.outputs[0] == slice->inputs[2]) {
                const auto it = n.attrs.find("value");
                if (it != n.attrs.end() && !it->second.t.idata.empty()) cut = it->second.t.idata[0];
            }
        const std::int32_t planes = t.C / 4;
        if (t.C % 4 != 0 || cut < 0 || cut > planes) Fail("tail");
        c = planes;
        oh = 2 * t.H;
        ow = 2 * t.W;
        out.assign(static_cast<std::size_t>(c) * oh * ow, 0.0f);
        const std::int64_t plane = static_cast<std::int64_t>(oh) * ow;
        net.pool_->For(t.H, 8, [&](std::int32_t a, std::int32_t b) {
            for (std::int32_t y = a; y < b; ++y)
                for (std::int32_t x = 0; x < t.W; ++x) {
                    const float* in =
                        t.data.data() + (static_cast<std::int64_t>(y) * t.W + x) * t.Cp;
                    for (std::int32_t q = 0; q < planes; ++q)
                        for (std::int32_t i = 0; i < 2; ++i)
                            for (std::int32_t jj = 0; jj < 2; ++jj)
                                out[static_cast<std::size_t>(
                                    q * plane + static_cast<std::int64_t>(2 * y + i) * ow + 2 * x
                                    + jj)] = in[4 * q + 2 * i + jj];
                }
        });
        float* soft = out.data() + cut * plane;
        const std::int64_t count = (planes - cut) * plane;
        const auto chunks = static_cast<std::int32_t>((count + 65535) / 65536);
        net.pool_->For(chunks, 1, [&](std::int32_t a, std::int32_t b) {
            for (std::int32_t q = a; q < b; ++q) {
                const std::int64_t off = static_cast<std::int64_t>(q) * 65536;
                net.kern_->softplus_mul(
                    soft + off,
                    static_cast<std::uint64_t>(std::min<std::int64_t>(65536, count - off)), scale);
            }
        });
        Mark("output");
        PrintProfile();
        for (auto& [name, v] : values)
            if (v.kind == 1) Give(std::move(v.t.data));
    }

    // The common path of one node: returns true when the node stored its own result.
    void Step(std::size_t& j, std::vector<float>& out, std::int32_t& c, std::int32_t& oh,
              std::int32_t& ow, bool& ended) {
        const ONode& n = nodes[j];
        const std::string& op = n.op;
        if (op != "Conv") Mark(op);
        Val result;
        bool stored = false;
        std::size_t last = j;
        if (op == "Conv") {
            last = Conv(j, result, stored);
        } else if (op == "Add") {
            FT& a = F(n.inputs.at(0));
            FT& b = F(n.inputs.at(1));
            if (a.C != b.C || a.H != b.H || a.W != b.W || a.Cp != b.Cp) Fail("Add shape");
            FT y;
            y.C = a.C;
            y.H = a.H;
            y.W = a.W;
            y.Cp = a.Cp;
            const bool in_place = UsesLeft(n.inputs[0]) == 1 && n.inputs[0] != n.inputs[1];
            if (in_place) {
                y.data = std::move(a.data);
            } else {
                y.data = Take(static_cast<std::uint64_t>(std::max(RoundUp(a.C, nr), a.Cp))
                                  * static_cast<std::uint64_t>(a.pixels()),
                              false);
            }
            const float* pa = in_place ? y.data.data() : a.data.data();
            const float* pb = b.data.data();
            float* py = y.data.data();
            const std::int64_t row = static_cast<std::int64_t>(y.W) * y.Cp;
            net.pool_->For(y.H, 16, [&](std::int32_t r0, std::int32_t r1) {
                for (std::int64_t i = r0 * row; i < r1 * row; ++i)
                    py[i] = pa[i] + pb[i];
            });
            result = FloatVal(std::move(y));
        } else if (op == "Mul") {
            const FT& a = F(n.inputs.at(0));
            const auto s = values.find(n.inputs.at(1));
            if (s == values.end() || s->second.is_scalar == 0) Fail("Mul expects scalar");
            FT y = a;
            for (float& v : y.data)
                v *= s->second.scalar;
            result = FloatVal(std::move(y));
        } else if (op == "HardSwish") {
            FT y = F(n.inputs.at(0));
            for (float& v : y.data)
                v = HardSwish(v);
            result = FloatVal(std::move(y));
        } else if (op == "Softplus") {
            FT y = F(n.inputs.at(0));
            for (float& v : y.data)
                if (!(v > 20.0f))
                    v = static_cast<float>(std::log1p(
                        static_cast<double>(static_cast<float>(std::exp(static_cast<double>(v))))));
            for (std::int64_t px = 0; px < y.pixels(); ++px)
                for (std::int32_t ch = y.C; ch < y.Cp; ++ch)
                    y.data[static_cast<std::size_t>(px * y.Cp + ch)] = 0.0f;
            result = FloatVal(std::move(y));
        } else if (op == "Shape") {
            const FT& a = F(n.inputs.at(0));
            result.ints = {1, a.C, a.H, a.W};
        } else if (op == "Gather") {
            const auto data = I(n.inputs.at(0));
            const auto idx = I(n.inputs.at(1));
            const auto len = static_cast<std::int64_t>(data.size());
            for (const std::int64_t r : idx) {
                const std::int64_t i = r < 0 ? r + len : r;
                if (i < 0 || i >= len) throw std::out_of_range("vessil det: Gather index");
                result.ints.push_back(data[static_cast<std::size_t>(i)]);
            }
        } else if (op == "Constant") {
            const OAttr& v = n.attrs.at("value");
            if (v.t.dtype == 1) {
                result.is_scalar = 1;
                result.scalar = v.t.fdata.at(0);
            } else {
                result.ints = v.t.idata;
            }
        } else if (op == "Unsqueeze") {
            if (values.find(n.inputs.at(0)) == values.end()) Fail("Unsqueeze input missing");
            if (IsFloat(n.inputs[0])) {
                last = SpaceToDepth(j, stored);
            } else {
                result.ints = I(n.inputs[0]);
            }
        } else if (op == "Cast") {
            result.ints = I(n.inputs.at(0));
        } else if (op == "Concat") {
            last = Concat(j, result, stored);
        } else if (op == "Slice") {
            SliceOp(n, result);
        } else if (op == "Resize") {
            ResizeOp(n, result);
        } else if (op == "DepthToSpace") {
            const auto bs = n.attrs.at("blocksize").i;
            if (bs == 2 && j + 1 < nodes.size()) {
                Tail(j, out, c, oh, ow);
                ended = true;
                return;
            }
            const FT& t = F(n.inputs.at(0));
            if (bs != 2 || t.C % 4 != 0) Fail("DepthToSpace");
            FT y = Make(t.C / 4, 2 * t.H, 2 * t.W, nr, true);
            for (std::int32_t yy = 0; yy < t.H; ++yy)
                for (std::int32_t x = 0; x < t.W; ++x)
                    for (std::int32_t ch = 0; ch < y.C; ++ch)
                        for (std::int32_t i = 0; i < 2; ++i)
                            for (std::int32_t jj = 0; jj < 2; ++jj)
                                y.data[static_cast<std::size_t>(
                                    (static_cast<std::int64_t>(2 * yy + i) * y.W + 2 * x + jj)
                                        * y.Cp
                                    + ch)] =
                                    t.data[static_cast<std::size_t>(
                                        (static_cast<std::int64_t>(yy) * t.W + x) * t.Cp + 4 * ch
                                        + 2 * i + jj)];
            result = FloatVal(std::move(y));
        } else {
            Fail("unsupported op " + op);
        }
        if (stored) {
            j = last;
            return;
        }
        if (result.kind == 1) Dump(j, result.t);
        Store(ResultName(j), std::move(result));
        if (op == "Conv") {
            ReleaseConv(j);
            if (net.convs_.at(static_cast<std::int32_t>(j)).act == kActHardSwish) j += 1;
        } else {
            Release(n);
        }
    }

    void SliceOp(const ONode& n, Val& result) {
        const std::int64_t start0 = I(n.inputs.at(1)).at(0);
        const std::int64_t end0 = I(n.inputs.at(2)).at(0);
        const std::int64_t axis = n.inputs.size() >= 4 ? I(n.inputs[3]).at(0) : 0;
        const std::int64_t step = n.inputs.size() >= 5 ? I(n.inputs[4]).at(0) : 1;
        if (step != 1) Fail("Slice step");
        if (IsFloat(n.inputs.at(0))) {
            if (axis != 1) Fail("float Slice axis");
            const FT& t = F(n.inputs[0]);
            auto clamp = [&](std::int64_t v) {
                if (v < 0) v += t.C;
                return std::clamp<std::int64_t>(v, 0, t.C);
            };
            const std::int64_t a = clamp(start0), b = clamp(end0);
            if (b <= a) Fail("empty Slice");
            FT y = Make(static_cast<std::int32_t>(b - a), t.H, t.W, nr, true);
            for (std::int64_t px = 0; px < t.pixels(); ++px)
                std::memcpy(y.data.data() + px * y.Cp, t.data.data() + px * t.Cp + a,
                            sizeof(float) * static_cast<std::size_t>(b - a));
            result = FloatVal(std::move(y));
            return;
        }
        const auto data = I(n.inputs.at(0));
        const auto len = static_cast<std::int64_t>(data.size());
        std::int64_t a = start0 < 0 ? start0 + len : start0;
        std::int64_t b = end0 < 0 ? end0 + len : end0;
        a = std::clamp<std::int64_t>(a, 0, len);
        b = std::clamp<std::int64_t>(b, 0, len);
        b = std::max(a, b);
        result.ints.assign(data.begin() + a, data.begin() + b);
    }

    void ResizeOp(const ONode& n, Val& result) {
        const FT& t = F(n.inputs.at(0));
        const auto sizes = I(n.inputs.at(3));
        const auto oh = static_cast<std::int32_t>(sizes.at(2)),
                   ow = static_cast<std::int32_t>(sizes.at(3));
        if (oh < 1 || ow < 1) Fail("Resize sizes");
        FT y = Make(t.C, oh, ow, nr, false);
        const float sh = static_cast<float>(oh) / static_cast<float>(t.H);
        const float sw = static_cast<float>(ow) / static_cast<float>(t.W);
        const double inv_w = 1.0 / static_cast<double>(sw);
        const std::int32_t copy = std::min(t.Cp, y.Cp);
        net.pool_->For(oh, 16, [&](std::int32_t a, std::int32_t b) {
            for (std::int32_t oy = a; oy < b; ++oy) {
                const auto iy = std::min<std::int64_t>(
                    t.H - 1, static_cast<std::int64_t>(std::floor(oy / static_cast<double>(sh))));
                for (std::int32_t ox = 0; ox < ow; ++ox) {
                    const auto ix = std::min<std::int64_t>(
                        t.W - 1, static_cast<std::int64_t>(std::floor(ox * inv_w)));
                    float* o = y.data.data() + (static_cast<std::int64_t>(oy) * ow + ox) * y.Cp;
                    std::memcpy(o, t.data.data() + (iy * t.W + ix) * t.Cp,
                                sizeof(float) * static_cast<std::size_t>(copy));
                    // Padding the source lacks stays defined.
                    for (std::int32_t ch = copy; ch < y.Cp; ++ch)
                        o[ch] = 0.0f;
                }
            }
        });
        result = FloatVal(std::move(y));
    }
};

void DetNet::Run(const float* img, std::int32_t h, std::int32_t w, std::vector<float>& out,
                 std::int32_t& c, std::int32_t& oh, std::int32_t& ow) const {
    std::unordered_map<std::string, Val> values;
    {
        FT x;
        x.C = 1;
        x.H = h;
        x.W = w;
        x.Cp = 1;
        x.data = Take(static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(w), false);
        std::copy_n(img, x.data.size(), x.data.begin());
        values["x"] = Runner::FloatVal(std::move(x));
    }
    std::lock_guard<std::mutex> lock(run_lock_);
    FreeListBinding binding(free_list_);
    Runner r(*this, values);
    r.Mark("");
    bool ended = false;
    for (std::size_t j = 0; j < model_.nodes.size() && !ended; ++j) {
        if (skip_[j] != 0) continue;
        r.Step(j, out, c, oh, ow, ended);
    }
    if (ended) return;
    r.Mark("output");
    r.PrintProfile();
    if (model_.nodes.empty() || model_.nodes.back().outputs.empty()) Fail("missing float output");
    const FT& y = r.F(model_.nodes.back().outputs[0]);
    std::vector<float> planar(static_cast<std::size_t>(y.C) * static_cast<std::size_t>(y.pixels()));
    for (std::int64_t p = 0; p < y.pixels(); ++p)
        for (std::int32_t k = 0; k < y.C; ++k)
            planar[static_cast<std::size_t>(k * y.pixels() + p)] =
                y.data[static_cast<std::size_t>(p * y.Cp + k)];
    c = y.C;
    oh = y.H;
    ow = y.W;
    out = std::move(planar);
}

}  // namespace zizir::vessil
