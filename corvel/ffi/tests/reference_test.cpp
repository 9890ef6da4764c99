// The stand-in's forward pass checked against a plain, independent implementation of the
// same llama arithmetic on the F32 fixture: consistency tests alone would not notice an
// attention or rotary mistake that every path shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "gguf.hpp"
#include "test_support.hpp"

namespace {

using namespace corvel_ffi_test;
namespace gguf = corvel_standin::gguf;

class Reference {
  public:
    explicit Reference(const gguf::File& f) : f_(f) {
        auto u = [&](const char* k) { return static_cast<int>(*f.find(k)->as_int()); };
        embd_ = u("llama.embedding_length");
        layers_ = u("llama.block_count");
        heads_ = u("llama.attention.head_count");
        kv_heads_ = u("llama.attention.head_count_kv");
        ff_ = u("llama.feed_forward_length");
        eps_ = static_cast<float>(*f.find("llama.attention.layer_norm_rms_epsilon")->as_float());
        base_ = static_cast<float>(*f.find("llama.rope.freq_base")->as_float());
    }

    // Log-softmax of the logits after the last token.
    std::vector<double> log_probs(const std::vector<int32_t>& tokens) const {
        const int n = static_cast<int>(tokens.size()), hd = embd_ / heads_, kvd = hd * kv_heads_;
        std::vector<std::vector<float>> h(n);
        const float* emb = w("token_embd.weight");
        for (int t = 0; t < n; ++t)
            h[t].assign(emb + tokens[t] * embd_, emb + (tokens[t] + 1) * embd_);
        for (int l = 0; l < layers_; ++l) {
            const std::string p = "blk." + std::to_string(l) + ".";
            std::vector<std::vector<float>> q(n), k(n), v(n);
            for (int t = 0; t < n; ++t) {
                const auto xn = norm(h[t], w(p + "attn_norm.weight"));
                q[t] = mul(w(p + "attn_q.weight"), xn, embd_);
                k[t] = mul(w(p + "attn_k.weight"), xn, kvd);
                v[t] = mul(w(p + "attn_v.weight"), xn, kvd);
                rotate(q[t], heads_, hd, t);
                rotate(k[t], kv_heads_, hd, t);
            }
            for (int t = 0; t < n; ++t) {
                std::vector<float> out(embd_, 0.0f);
                for (int head = 0; head < heads_; ++head) {
                    const int kh = head / (heads_ / kv_heads_);
                    std::vector<double> s(t + 1);
                    double mx = -1e300;
                    for (int j = 0; j <= t; ++j) {
                        double d = 0;
                        for (int c = 0; c < hd; ++c)
                            d += q[t][head * hd + c] * k[j][kh * hd + c];
                        s[j] = d / std::sqrt(static_cast<double>(hd));
                        mx = std::max(mx, s[j]);
                    }
                    double z = 0;
                    for (auto& x : s)
                        z += (x = std::exp(x - mx));
                    for (int j = 0; j <= t; ++j) {
                        for (int c = 0; c < hd; ++c)
                            out[head * hd + c] += static_cast<float>(s[j] / z) * v[j][kh * hd + c];
                    }
                }
                const auto o = mul(w(p + "attn_output.weight"), out, embd_);
                for (int c = 0; c < embd_; ++c)
                    h[t][c] += o[c];
                const auto xn = norm(h[t], w(p + "ffn_norm.weight"));
                auto g = mul(w(p + "ffn_gate.weight"), xn, ff_);
                const auto up = mul(w(p + "ffn_up.weight"), xn, ff_);
                for (int c = 0; c < ff_; ++c)
                    g[c] = g[c] / (1.0f + std::exp(-g[c])) * up[c];
                const auto d = mul(w(p + "ffn_down.weight"), g, embd_);
                for (int c = 0; c < embd_; ++c)
                    h[t][c] += d[c];
            }
        }
        const auto xn = norm(h[n - 1], w("output_norm.weight"));
        const int vocab = static_cast<int>(dims("output.weight")[1]);
        const auto logits = mul(w("output.weight"), xn, vocab);
        const double mx = *std::max_element(logits.begin(), logits.end());
        double z = 0;
        for (float x : logits)
            z += std::exp(x - mx);
        std::vector<double> out(vocab);
        for (int i = 0; i < vocab; ++i)
            out[i] = logits[i] - mx - std::log(z);
        return out;
    }

  private:
    const float* w(const std::string& name) const {
        for (const auto& t : f_.tensors()) {
            if (t.name == name) return reinterpret_cast<const float*>(f_.tensor_data(t));
        }
        ADD_FAILURE() << "missing " << name;
        return nullptr;
    }
    std::vector<uint64_t> dims(const std::string& name) const {
        for (const auto& t : f_.tensors()) {
            if (t.name == name) return t.dims;
        }
        return {};
    }
    std::vector<float> norm(const std::vector<float>& x, const float* g) const {
        double ss = 0;
        for (float a : x)
            ss += a * a;
        const double scale = 1.0 / std::sqrt(ss / x.size() + eps_);
        std::vector<float> out(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            out[i] = static_cast<float>(x[i] * scale) * g[i];
        return out;
    }
    // Rows of `m` are output elements, each as long as `x`.
    static std::vector<float> mul(const float* m, const std::vector<float>& x, int rows) {
        std::vector<float> out(rows);
        for (int r = 0; r < rows; ++r) {
            double s = 0;
            for (size_t c = 0; c < x.size(); ++c)
                s += m[r * x.size() + c] * x[c];
            out[r] = static_cast<float>(s);
        }
        return out;
    }
    void rotate(std::vector<float>& v, int heads, int hd, int pos) const {
        for (int head = 0; head < heads; ++head) {
            for (int i = 0; i < hd; i += 2) {
                const double theta =
                    pos * std::pow(static_cast<double>(base_), -static_cast<double>(i) / hd);
                const double a = v[head * hd + i], b = v[head * hd + i + 1];
                v[head * hd + i] = static_cast<float>(a * std::cos(theta) - b * std::sin(theta));
                v[head * hd + i + 1] =
                    static_cast<float>(a * std::sin(theta) + b * std::cos(theta));
            }
        }
    }

    const gguf::File& f_;
    int embd_, layers_, heads_, kv_heads_, ff_;
    float eps_, base_;
};

TEST(Reference, ForwardPassMatchesAPlainImplementation) {
    load_standin();
    const std::string path = fixtures()["formats"]["f32"];
    auto file = gguf::File::open(path);
    ASSERT_TRUE(file.has_value()) << file.error();
    const Reference ref(**file);
    auto m = open_model(path, config(0, 0, CORVEL_TYPE_F32));
    for (const std::string text :
         {"<|im_start|>user\nWhat is the answer?<|im_end|>\n<|im_start|>assistant\n",
          "The quick brown fox", "A"}) {
        const auto prompt = tokenize(m.get(), text);
        const auto expected = ref.log_probs(prompt);
        auto s = new_session(m.get());
        prefill(s.get(), prompt, 3);
        auto cfg = sampling(false);
        cfg.flags |= CORVEL_SAMPLING_FLAG_TOP_LOGPROBS;
        cfg.top_logprobs = 5;
        const int32_t token = sample_current(s.get(), &cfg);
        corvel_token_logprobs rec{};
        size_t count = 0;
        corvel_error* e = nullptr;
        const corvel_status st =
            dyn::corvel_session_take_token_logprobs(s.get(), &rec, 1, &count, &e);
        expect_ok(st, e);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(token, std::max_element(expected.begin(), expected.end()) - expected.begin())
            << text;
        for (uint32_t k = 0; k < rec.top_count; ++k) {
            EXPECT_NEAR(rec.top[k].logprob, expected[rec.top[k].token], 2e-3)
                << text << " rank " << k;
        }
    }
}

}  // namespace
