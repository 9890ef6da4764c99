#include "session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

#include "numerics.hpp"

namespace corvel_standin {

namespace {

float silu(float x) {
    return x / (1.0f + std::exp(-x));
}

void rope(float* v, int32_t heads, int32_t head_dim, int32_t pos, float base) {
    for (int32_t h = 0; h < heads; ++h) {
        float* x = v + h * head_dim;
        for (int32_t i = 0; i < head_dim; i += 2) {
            const float theta =
                static_cast<float>(pos)
                * std::pow(base, -static_cast<float>(i) / static_cast<float>(head_dim));
            const float c = std::cos(theta), s = std::sin(theta);
            const float a = x[i], b = x[i + 1];
            x[i] = a * c - b * s;
            x[i + 1] = a * s + b * c;
        }
    }
}

// splitmix64: the draw for (seed, position, n) is the same in every run.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

void KvCache::init(const Model& m) {
    k_type = m.config.cache_type_k;
    v_type = m.config.cache_type_v;
    n_ctx = m.config.ctx_size > 0 ? m.config.ctx_size : std::min(m.n_ctx_train, 4096);
    k_row_bytes = row_bytes(k_type, static_cast<size_t>(m.kv_dim));
    v_row_bytes = row_bytes(v_type, static_cast<size_t>(m.kv_dim));
    k.assign(static_cast<size_t>(m.n_layer), {});
    v.assign(static_cast<size_t>(m.n_layer), {});
    kf.assign(static_cast<size_t>(m.n_layer), {});
    vf.assign(static_cast<size_t>(m.n_layer), {});
    kv_dim = static_cast<size_t>(m.kv_dim);
    for (int32_t l = m.layer_start; l < m.layer_end; ++l) {
        k[static_cast<size_t>(l)].assign(static_cast<size_t>(n_ctx) * k_row_bytes, 0);
        v[static_cast<size_t>(l)].assign(static_cast<size_t>(n_ctx) * v_row_bytes, 0);
        kf[static_cast<size_t>(l)].assign(static_cast<size_t>(n_ctx) * kv_dim, 0.0f);
        vf[static_cast<size_t>(l)].assign(static_cast<size_t>(n_ctx) * kv_dim, 0.0f);
    }
}

void KvCache::refresh(size_t layer, size_t from, size_t count) {
    for (size_t p = from; p < from + count; ++p) {
        dequantize_row(k_type, k[layer].data() + p * k_row_bytes, kf[layer].data() + p * kv_dim,
                       kv_dim);
        dequantize_row(v_type, v[layer].data() + p * v_row_bytes, vf[layer].data() + p * kv_dim,
                       kv_dim);
    }
}

Session::Session(Model& m) : model(m) {
    kv.init(m);
}

Result<void> Session::validate(const int32_t* tokens, size_t n, const int32_t* positions) const {
    const Model& m = model;
    if (n == 0) return fail(CORVEL_INVALID_ARGUMENT, "no tokens to evaluate");
    for (size_t t = 0; t < n; ++t) {
        if (positions[t] < 0 || positions[t] >= kv.n_ctx) {
            return fail(CORVEL_INVALID_ARGUMENT, "position " + std::to_string(positions[t])
                                                     + " is outside the context of "
                                                     + std::to_string(kv.n_ctx));
        }
    }
    if (m.first_stage()) {
        for (size_t t = 0; t < n; ++t) {
            if (tokens[t] < 0 || tokens[t] >= m.n_vocab) {
                return fail(CORVEL_INVALID_ARGUMENT,
                            "token id " + std::to_string(tokens[t]) + " is outside the vocabulary");
            }
        }
    }
    return {};
}

Result<void> Session::evaluate(const int32_t* tokens, const float* input_hidden, size_t n,
                               const int32_t* positions, bool want_all_logits) {
    const Model& m = model;
    const auto E = static_cast<size_t>(m.n_embd), KVD = static_cast<size_t>(m.kv_dim),
               FF = static_cast<size_t>(m.n_ff), HD = static_cast<size_t>(m.head_dim);
    if (auto r = validate(tokens, n, positions); !r) return r;
    const int32_t max_pos = *std::max_element(positions, positions + n);
    std::vector<float> x(n * E);
    if (m.first_stage()) {
        m.embed_tokens(tokens, n, x.data());
    } else {
        std::copy(input_hidden, input_hidden + n * E, x.begin());
    }
    std::vector<float> normed(n * E), q(n * E), k(n * KVD), v(n * KVD), attn(n * E), proj(n * E);
    std::vector<float> g(n * FF), u(n * FF);
    const size_t span = static_cast<size_t>(max_pos) + 1;
    std::vector<float> scores(span);
    const int32_t group = m.n_head / m.n_head_kv;
    const float inv_sqrt = 1.0f / std::sqrt(static_cast<float>(HD));
    for (int32_t l = m.layer_start; l < m.layer_end; ++l) {
        const auto& L = m.layers[static_cast<size_t>(l)];
        auto& kc = kv.k[static_cast<size_t>(l)];
        auto& vc = kv.v[static_cast<size_t>(l)];
        for (size_t t = 0; t < n; ++t)
            rms_norm(&x[t * E], L.attn_norm, m.eps, E, &normed[t * E]);
        matmul(L.wq, normed.data(), n, q.data());
        matmul(L.wk, normed.data(), n, k.data());
        matmul(L.wv, normed.data(), n, v.data());
        for (size_t t = 0; t < n; ++t) {
            rope(&q[t * E], m.n_head, m.head_dim, positions[t], m.rope_base);
            rope(&k[t * KVD], m.n_head_kv, m.head_dim, positions[t], m.rope_base);
            quantize_row(kv.k_type, &k[t * KVD],
                         kc.data() + static_cast<size_t>(positions[t]) * kv.k_row_bytes, KVD);
            quantize_row(kv.v_type, &v[t * KVD],
                         vc.data() + static_cast<size_t>(positions[t]) * kv.v_row_bytes, KVD);
            // Every token reads K and V back as stored, so a token sees the same values
            // whether its neighbours came in this batch or an earlier one.
            kv.refresh(static_cast<size_t>(l), static_cast<size_t>(positions[t]), 1);
        }
        const float* kf = kv.kf[static_cast<size_t>(l)].data();
        const float* vf = kv.vf[static_cast<size_t>(l)].data();
        for (size_t t = 0; t < n; ++t) {
            const auto upto = static_cast<size_t>(positions[t]) + 1;
            for (int32_t h = 0; h < m.n_head; ++h) {
                const float* qh = &q[t * E + static_cast<size_t>(h) * HD];
                const size_t kvh = static_cast<size_t>(h / group) * HD;
                float mx = -std::numeric_limits<float>::infinity();
                for (size_t p = 0; p < upto; ++p) {
                    scores[p] = dot(qh, &kf[p * KVD + kvh], HD) * inv_sqrt;
                    mx = std::max(mx, scores[p]);
                }
                float sum = 0;
                for (size_t p = 0; p < upto; ++p) {
                    scores[p] = std::exp(scores[p] - mx);
                    sum += scores[p];
                }
                float* out = &attn[t * E + static_cast<size_t>(h) * HD];
                std::fill(out, out + HD, 0.0f);
                for (size_t p = 0; p < upto; ++p) {
                    const float w = scores[p] / sum;
                    const float* vp = &vf[p * KVD + kvh];
                    for (size_t d = 0; d < HD; ++d)
                        out[d] += w * vp[d];
                }
            }
        }
        matmul(L.wo, attn.data(), n, proj.data());
        for (size_t i = 0; i < n * E; ++i)
            x[i] += proj[i];
        for (size_t t = 0; t < n; ++t)
            rms_norm(&x[t * E], L.ffn_norm, m.eps, E, &normed[t * E]);
        matmul(L.gate, normed.data(), n, g.data());
        matmul(L.up, normed.data(), n, u.data());
        for (size_t i = 0; i < n * FF; ++i)
            g[i] = silu(g[i]) * u[i];
        matmul(L.down, g.data(), n, proj.data());
        for (size_t i = 0; i < n * E; ++i)
            x[i] += proj[i];
    }
    // Commit the batch: history, position and outputs.
    for (size_t t = 0; t < n; ++t) {
        const auto p = static_cast<size_t>(positions[t]);
        if (history.size() <= p) history.resize(p + 1, -1);
        history[p] = m.first_stage() ? tokens[t] : (tokens ? tokens[t] : -1);
    }
    n_past = std::max(n_past, max_pos + 1);
    history.resize(static_cast<size_t>(n_past), -1);
    batch_hidden = x;
    batch_rows = n;
    batch_positions.assign(positions, positions + n);
    batch_logits.clear();
    batch_logit_rows = 0;
    normed_last.clear();
    if (m.last_stage()) {
        const size_t first = want_all_logits ? 0 : n - 1;
        batch_logit_rows = n - first;
        batch_logits.resize(batch_logit_rows * static_cast<size_t>(m.n_vocab));
        for (size_t t = first; t < n; ++t) {
            m.logits(&x[t * E], &batch_logits[(t - first) * static_cast<size_t>(m.n_vocab)]);
        }
        normed_last.resize(E);
        m.final_norm(&x[(n - 1) * E], normed_last.data());
    }
    if (n == 1) {
        ++n_eval;
    } else {
        n_p_eval += n;
    }
    return {};
}

const float* Session::logits_row(size_t row) const {
    if (batch_logit_rows == 0 || row >= batch_logit_rows) return nullptr;
    return &batch_logits[row * static_cast<size_t>(model.n_vocab)];
}

const float* Session::last_logits() const {
    return batch_logit_rows == 0 ? nullptr : logits_row(batch_logit_rows - 1);
}

void Session::truncate(int32_t n) {
    if (n < 0) n = 0;
    if (n >= n_past) return;
    // Keep the logits that predicted position n when that row is still in the last batch.
    size_t keep_row = SIZE_MAX;
    for (size_t r = 0; r < batch_positions.size(); ++r) {
        if (batch_positions[r] == n - 1) keep_row = r;
    }
    const size_t offset = batch_positions.size() - batch_logit_rows;
    if (keep_row != SIZE_MAX && keep_row >= offset && batch_logit_rows > 0) {
        const auto V = static_cast<size_t>(model.n_vocab);
        std::vector<float> row(
            batch_logits.begin() + static_cast<std::ptrdiff_t>((keep_row - offset) * V),
            batch_logits.begin() + static_cast<std::ptrdiff_t>((keep_row - offset + 1) * V));
        batch_logits = std::move(row);
        batch_logit_rows = 1;
        batch_positions = {n - 1};
    } else {
        batch_logits.clear();
        batch_logit_rows = 0;
        batch_positions.clear();
    }
    n_past = n;
    history.resize(static_cast<size_t>(n));
}

int32_t Session::reasoning_close(int32_t budget) const {
    if (budget < 0) return -1;
    const auto open = model.vocab.ids.find("<think>");
    const auto close = model.vocab.ids.find("</think>");
    if (open == model.vocab.ids.end() || close == model.vocab.ids.end()) return -1;
    int32_t inside = 0;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (*it == close->second) return -1;
        if (*it == open->second) return inside >= budget ? close->second : -1;
        ++inside;
    }
    return -1;
}

void Session::apply_dry(std::vector<float>& l, const corvel_sampling_config& cfg) const {
    // Tokens that would extend a sequence already seen in the window are penalised by
    // multiplier * base^(length - allowed_length); breaker tokens end every match.
    const int32_t window = cfg.dry_penalty_last_n < 0 ? 64 : cfg.dry_penalty_last_n;
    const int32_t start = std::max<int32_t>(0, n_past - window);
    std::vector<int32_t> h(history.begin() + start, history.begin() + n_past);
    auto is_breaker = [&](int32_t tok) {
        if (tok < 0) return true;
        const std::string piece = model.vocab.piece(tok);
        for (uint32_t b = 0; b < cfg.dry_breaker_count && b < CORVEL_MAX_DRY_BREAKERS; ++b) {
            const std::string br(cfg.dry_breakers[b], strnlen(cfg.dry_breakers[b], 16));
            if (!br.empty() && piece.find(br) != std::string::npos) return true;
        }
        return false;
    };
    const auto n = static_cast<int32_t>(h.size());
    std::map<int32_t, int32_t> longest;
    for (int32_t i = 0; i + 1 < n; ++i) {  // h[i + 1] followed a sequence ending at h[i]
        int32_t len = 0;
        while (len <= i && n - 1 - len > i
               && h[static_cast<size_t>(i - len)] == h[static_cast<size_t>(n - 1 - len)]
               && !is_breaker(h[static_cast<size_t>(i - len)])) {
            ++len;
        }
        const int32_t next = h[static_cast<size_t>(i + 1)];
        if (len > 0 && !is_breaker(next)) longest[next] = std::max(longest[next], len);
    }
    for (auto [tok, len] : longest) {
        if (len >= cfg.dry_allowed_length && static_cast<size_t>(tok) < l.size()) {
            l[static_cast<size_t>(tok)] -=
                cfg.dry_multiplier
                * std::pow(cfg.dry_base, static_cast<float>(len - cfg.dry_allowed_length));
        }
    }
}

int32_t Session::sample(const float* logits, const corvel_sampling_config* cfg, int32_t position) {
    const auto V = static_cast<size_t>(model.n_vocab);
    std::vector<float> l(logits, logits + V);
    const bool enabled = cfg != nullptr && (cfg->flags & CORVEL_SAMPLING_FLAG_ENABLED) != 0;
    if (cfg != nullptr) {
        for (uint32_t b = 0; b < cfg->logit_bias_count && b < CORVEL_MAX_LOGIT_BIAS; ++b) {
            const auto& lb = cfg->logit_bias[b];
            if (lb.token >= 0 && static_cast<size_t>(lb.token) < V)
                l[static_cast<size_t>(lb.token)] += lb.bias;
        }
    }
    if (enabled) {
        const int32_t window = cfg->penalty_last_n < 0 ? 64 : cfg->penalty_last_n;
        std::map<int32_t, int> counts;
        for (int32_t i = std::max<int32_t>(0, n_past - window); i < n_past; ++i) {
            if (static_cast<size_t>(i) < history.size() && history[static_cast<size_t>(i)] >= 0) {
                counts[history[static_cast<size_t>(i)]]++;
            }
        }
        for (auto [tok, c] : counts) {
            if (static_cast<size_t>(tok) >= V) continue;
            float& x = l[static_cast<size_t>(tok)];
            if (cfg->repeat_penalty != 1.0f && cfg->repeat_penalty > 0) {
                x = x > 0 ? x / cfg->repeat_penalty : x * cfg->repeat_penalty;
            }
            x -= static_cast<float>(c) * cfg->frequency_penalty + cfg->presence_penalty;
        }
        if (cfg->dry_multiplier > 0.0f) apply_dry(l, *cfg);
        if ((cfg->flags & CORVEL_SAMPLING_FLAG_IGNORE_EOS) != 0) {
            for (size_t t = 0; t < V; ++t) {
                if (model.vocab.eog[t]) l[t] = -std::numeric_limits<float>::infinity();
            }
        }
    }
    // Log-probabilities of the distribution before truncation.
    float mx = *std::max_element(l.begin(), l.end());
    double z = 0;
    for (float x : l)
        z += std::exp(static_cast<double>(x - mx));
    const float logz = mx + static_cast<float>(std::log(z));
    int32_t chosen = 0;
    const int32_t forced = cfg != nullptr ? reasoning_close(cfg->reasoning_budget) : -1;
    if (forced >= 0) {
        chosen = forced;
    } else if (!enabled) {
        chosen = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    } else {
        std::vector<int32_t> cand(V);
        std::iota(cand.begin(), cand.end(), 0);
        std::stable_sort(cand.begin(), cand.end(), [&](int32_t a, int32_t b) {
            return l[static_cast<size_t>(a)] > l[static_cast<size_t>(b)];
        });
        while (!cand.empty() && std::isinf(l[static_cast<size_t>(cand.back())]))
            cand.pop_back();
        if (cand.empty()) cand.push_back(0);
        float temp = cfg->temperature;
        auto probs = [&](float t) {
            std::vector<double> p(cand.size());
            const double top = l[static_cast<size_t>(cand[0])];
            double s = 0;
            for (size_t k = 0; k < cand.size(); ++k) {
                p[k] = std::exp((l[static_cast<size_t>(cand[k])] - top) / std::max(t, 1e-6f));
                s += p[k];
            }
            for (auto& x : p)
                x /= s;
            return p;
        };
        const uint32_t count = std::min<uint32_t>(cfg->sampler_count, CORVEL_MAX_SAMPLERS);
        for (uint32_t s = 0; s < count; ++s) {
            switch (cfg->samplers[s]) {
                case CORVEL_SAMPLER_TOP_K:
                    if (cfg->top_k > 0 && cand.size() > static_cast<size_t>(cfg->top_k))
                        cand.resize(static_cast<size_t>(cfg->top_k));
                    break;
                case CORVEL_SAMPLER_TOP_P:
                    if (cfg->top_p < 1.0f) {
                        auto p = probs(1.0f);
                        double acc = 0;
                        size_t keep = 0;
                        while (keep < p.size()) {
                            acc += p[keep++];
                            if (acc >= cfg->top_p) break;
                        }
                        cand.resize(std::max<size_t>(keep, 1));
                    }
                    break;
                case CORVEL_SAMPLER_MIN_P:
                    if (cfg->min_p > 0.0f) {
                        auto p = probs(1.0f);
                        size_t keep = 0;
                        while (keep < p.size() && p[keep] >= cfg->min_p * p[0])
                            ++keep;
                        cand.resize(std::max<size_t>(keep, 1));
                    }
                    break;
                case CORVEL_SAMPLER_TOP_N_SIGMA:
                    // Keep logits within n standard deviations of the best one.
                    if (cfg->top_n_sigma >= 0.0f && cand.size() > 1) {
                        double mean = 0, var = 0;
                        for (int32_t c : cand)
                            mean += l[static_cast<size_t>(c)];
                        mean /= static_cast<double>(cand.size());
                        for (int32_t c : cand) {
                            const double d = l[static_cast<size_t>(c)] - mean;
                            var += d * d;
                        }
                        const double sigma = std::sqrt(var / static_cast<double>(cand.size()));
                        const double floor =
                            l[static_cast<size_t>(cand[0])] - cfg->top_n_sigma * sigma;
                        size_t keep = 0;
                        while (keep < cand.size() && l[static_cast<size_t>(cand[keep])] >= floor)
                            ++keep;
                        cand.resize(std::max<size_t>(keep, 1));
                    }
                    break;
                case CORVEL_SAMPLER_TYPICAL_P:
                    // Keep the tokens whose surprise is closest to the entropy, up to mass p.
                    if (cfg->typical_p < 1.0f && cand.size() > 1) {
                        auto p = probs(1.0f);
                        double ent = 0;
                        for (double x : p)
                            ent -= x > 0 ? x * std::log(x) : 0;
                        std::vector<size_t> order(cand.size());
                        std::iota(order.begin(), order.end(), 0);
                        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                            return std::fabs(-std::log(p[a]) - ent)
                                   < std::fabs(-std::log(p[b]) - ent);
                        });
                        double acc = 0;
                        std::vector<int32_t> kept;
                        for (size_t k : order) {
                            kept.push_back(cand[k]);
                            acc += p[k];
                            if (acc >= cfg->typical_p) break;
                        }
                        cand = std::move(kept);
                    }
                    break;
                case CORVEL_SAMPLER_XTC:
                    // With probability xtc_probability, drop every token above the threshold
                    // except the least likely of them.
                    if (cfg->xtc_probability > 0.0f && cand.size() > 1) {
                        const uint64_t r =
                            mix(mix(cfg->seed ^ 0x5854430000000000ull)
                                ^ static_cast<uint64_t>(static_cast<uint32_t>(position)));
                        const double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
                        if (u < cfg->xtc_probability) {
                            auto p = probs(1.0f);
                            size_t above = 0;
                            while (above < p.size() && p[above] >= cfg->xtc_threshold)
                                ++above;
                            if (above >= 2)
                                cand.erase(cand.begin(),
                                           cand.begin() + static_cast<std::ptrdiff_t>(above - 1));
                        }
                    }
                    break;
                case CORVEL_SAMPLER_TEMPERATURE:
                    break;  // applied at the draw
                default:
                    break;  // penalties are applied above; the rest leave the candidates as they
                            // are
            }
        }
        if (cfg->dynatemp_range > 0.0f && cand.size() > 1) {
            // Dynamic temperature: scaled between t - range and t + range by the normalised
            // entropy of the candidates.
            auto p = probs(1.0f);
            double ent = 0;
            for (double x : p)
                ent -= x > 0 ? x * std::log(x) : 0;
            const double norm = ent / std::log(static_cast<double>(p.size()));
            temp = std::max(0.0f,
                            temp - cfg->dynatemp_range
                                + 2.0f * cfg->dynatemp_range
                                      * static_cast<float>(std::pow(norm, cfg->dynatemp_exponent)));
        }
        if (cfg->mirostat_mode != 0 && temp > 0.0f) {
            // Mirostat (both modes follow the second form): keep the tokens whose surprise
            // stays under mu, draw, and steer mu toward the target surprise.
            const float tau = cfg->mirostat_entropy;
            if (mirostat_mu < 0.0f) mirostat_mu = 2.0f * tau;
            auto p = probs(temp);
            size_t keep = 0;
            while (keep < p.size() && -std::log2(p[keep]) <= mirostat_mu)
                ++keep;
            cand.resize(std::max<size_t>(keep, 1));
        }
        if (temp <= 0.0f) {
            chosen = cand[0];
        } else {
            auto p = probs(temp);
            const uint64_t r =
                mix(mix(cfg->seed) ^ static_cast<uint64_t>(static_cast<uint32_t>(position)));
            const double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
            double acc = 0;
            chosen = cand.back();
            for (size_t k = 0; k < cand.size(); ++k) {
                acc += p[k];
                if (u < acc) {
                    chosen = cand[k];
                    break;
                }
            }
        }
    }
    if (enabled && forced < 0 && cfg->mirostat_mode != 0 && mirostat_mu >= 0.0f) {
        const double surprise = -(l[static_cast<size_t>(chosen)] - logz) / std::log(2.0);
        mirostat_mu -=
            cfg->mirostat_learning_rate * static_cast<float>(surprise - cfg->mirostat_entropy);
    }
    const float chosen_lp = l[static_cast<size_t>(chosen)] - logz;
    if (cfg != nullptr && (cfg->flags & CORVEL_SAMPLING_FLAG_TOP_LOGPROBS) != 0) {
        corvel_token_logprobs rec{};
        rec.token = chosen;
        rec.logprob = chosen_lp;
        const uint32_t top = std::min<uint32_t>(cfg->top_logprobs, CORVEL_MAX_TOP_LOGPROBS);
        std::vector<int32_t> order(V);
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(
            order.begin(), order.begin() + top, order.end(), [&](int32_t a, int32_t b) {
                const float la = l[static_cast<size_t>(a)], lb = l[static_cast<size_t>(b)];
                return la > lb || (la == lb && a < b);
            });
        rec.top_count = top;
        for (uint32_t k = 0; k < top; ++k)
            rec.top[k] = {order[k], l[static_cast<size_t>(order[k])] - logz};
        pending_logprobs.push_back(rec);
    }
    double entropy = 0;
    float second = -std::numeric_limits<float>::infinity();
    for (size_t t = 0; t < V; ++t) {
        const double lp = l[t] - logz;
        if (std::isfinite(lp)) entropy -= std::exp(lp) * lp;
        if (static_cast<int32_t>(t) != chosen) second = std::max(second, l[t]);
    }
    corvel_token_signal sig{};
    sig.token = chosen;
    sig.logprob = chosen_lp;
    sig.entropy = static_cast<float>(entropy);
    sig.top_margin = l[static_cast<size_t>(chosen)] - second;
    sig.position = static_cast<uint32_t>(position);
    signals.push_back(sig);
    if (signals.size() > 4096) signals.erase(signals.begin(), signals.begin() + 2048);
    return chosen;
}

}  // namespace corvel_standin
