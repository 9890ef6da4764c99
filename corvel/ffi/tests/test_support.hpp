// Small helpers over the binding for the runtime tests: load the stand-in bundle, open models
// and sessions with owned handles, and run greedy generation.
#pragma once

#include <gtest/gtest.h>
#include <corvel_ffi/dynamic.hpp>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvel_ffi_test {

namespace dyn = corvel_ffi::dynamic;

inline void load_standin() {
    auto loaded = dyn::load_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

inline const nlohmann::json& fixtures() {
    static const nlohmann::json info = [] {
        std::ifstream in(std::string(CORVEL_TEST_FIXTURES) + "/fixtures.json");
        return nlohmann::json::parse(in);
    }();
    return info;
}

inline std::string fixture(const std::string& name) {
    return std::string(CORVEL_TEST_FIXTURES) + "/" + name;
}

inline corvel_runtime_config config(int layer_start = 0, int layer_end = 0, int cache_type = 1) {
    corvel_runtime_config c{};
    c.layer_start = layer_start;
    c.layer_end = layer_end;
    c.ctx_size = 256;
    c.lane_count = 1;
    c.n_batch = 64;
    c.n_ubatch = 64;
    c.cache_type_k = cache_type;
    c.cache_type_v = cache_type;
    c.flash_attn = -1;
    return c;
}

struct ModelDeleter {
    void operator()(corvel_model* m) const { dyn::corvel_model_free(m, nullptr); }
};
struct SessionDeleter {
    void operator()(corvel_session* s) const { dyn::corvel_session_free(s, nullptr); }
};
using ModelPtr = std::unique_ptr<corvel_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<corvel_session, SessionDeleter>;

// Fails the test with the runtime's message when a call does not succeed.
// Clears the caller's error slot: every call starts with an empty one.
inline void expect_ok(corvel_status status, corvel_error*& error) {
    auto r = corvel_ffi::check(status, error);
    error = nullptr;
    ASSERT_TRUE(r.has_value()) << r.error().display();
}

inline ModelPtr open_model(const std::string& path, const corvel_runtime_config& cfg = config()) {
    corvel_model* m = nullptr;
    corvel_error* e = nullptr;
    const auto st = dyn::corvel_model_open(path.c_str(), &cfg, &m, &e);
    auto r = corvel_ffi::check(st, e);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().display());
    return ModelPtr(m);
}

inline ModelPtr open_parts(const std::vector<std::string>& paths,
                           const corvel_runtime_config& cfg = config()) {
    std::vector<const char*> ptrs;
    for (const auto& p : paths)
        ptrs.push_back(p.c_str());
    corvel_model* m = nullptr;
    corvel_error* e = nullptr;
    const auto st = dyn::corvel_model_open_from_parts(ptrs.data(), ptrs.size(), &cfg, &m, &e);
    auto r = corvel_ffi::check(st, e);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return ModelPtr(m);
}

inline SessionPtr new_session(corvel_model* m) {
    corvel_session* s = nullptr;
    corvel_error* e = nullptr;
    const corvel_status st14 = dyn::corvel_session_create(m, &s, &e);
    auto r = corvel_ffi::check(st14, e);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return SessionPtr(s);
}

inline std::vector<int32_t> tokenize(corvel_model* m, const std::string& text) {
    std::vector<int32_t> ids(text.size() + 8);
    size_t n = 0;
    corvel_error* e = nullptr;
    const corvel_status st15 =
        dyn::corvel_tokenize(m, text.c_str(), 0, ids.data(), ids.size(), &n, &e);
    auto r = corvel_ffi::check(st15, e);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    ids.resize(n);
    return ids;
}

inline std::string detokenize(corvel_model* m, const std::vector<int32_t>& ids) {
    size_t len = 0;
    corvel_error* e = nullptr;
    const auto probe = dyn::corvel_detokenize(m, ids.data(), ids.size(), nullptr, 0, &len, &e);
    corvel_ffi::release_error(e);
    e = nullptr;
    EXPECT_TRUE(probe == CORVEL_OK || probe == CORVEL_BUFFER_TOO_SMALL);
    std::string out(len, '\0');
    const corvel_status st16 =
        dyn::corvel_detokenize(m, ids.data(), ids.size(), out.data(), out.size(), &len, &e);
    auto r = corvel_ffi::check(st16, e);
    EXPECT_TRUE(r.has_value());
    out.resize(len);
    return out;
}

inline void prefill(corvel_session* s, const std::vector<int32_t>& ids, size_t chunk = 0) {
    if (chunk == 0) chunk = ids.size();
    for (size_t at = 0; at < ids.size(); at += chunk) {
        const size_t n = std::min(chunk, ids.size() - at);
        corvel_error* e = nullptr;
        uint64_t unused = 0;
        const corvel_status st17 = dyn::corvel_prefill_chunk(s, ids.data() + at, n, nullptr,
                                                             nullptr, nullptr, 0, &unused, &e);
        expect_ok(st17, e);
    }
}

inline int32_t sample_current(corvel_session* s, const corvel_sampling_config* cfg = nullptr) {
    int32_t tok = -1;
    corvel_error* e = nullptr;
    const corvel_status st18 = dyn::corvel_session_sample_current(s, cfg, &tok, &e);
    expect_ok(st18, e);
    return tok;
}

inline int32_t decode(corvel_session* s, int32_t token,
                      const corvel_sampling_config* cfg = nullptr) {
    int32_t out = -1;
    uint64_t unused = 0;
    corvel_error* e = nullptr;
    const corvel_status st19 = dyn::corvel_decode_step_sampled(s, token, cfg, nullptr, nullptr,
                                                               nullptr, 0, &unused, &out, &e);
    expect_ok(st19, e);
    return out;
}

// Prefill then `steps` decode steps; returns the generated tokens.
inline std::vector<int32_t> generate(corvel_model* m, const std::vector<int32_t>& prompt, int steps,
                                     const corvel_sampling_config* cfg = nullptr,
                                     size_t chunk = 0) {
    auto s = new_session(m);
    prefill(s.get(), prompt, chunk);
    std::vector<int32_t> out{sample_current(s.get(), cfg)};
    while (static_cast<int>(out.size()) < steps)
        out.push_back(decode(s.get(), out.back(), cfg));
    return out;
}

// One iteration batch whose requests hand on no activations: its status and message, and the
// sampled tokens, each with the index of its request.
struct BatchRun {
    corvel_status status = CORVEL_OK;
    std::string error;
    std::vector<std::pair<uint64_t, int32_t>> samples;
};

inline BatchRun run_batch(const std::vector<corvel_iteration_request>& reqs,
                          size_t sample_capacity) {
    std::vector<corvel_activation_desc> descs(reqs.size());
    std::vector<void*> bufs(reqs.size(), nullptr);
    std::vector<size_t> caps(reqs.size(), 0), written(reqs.size(), 0);
    std::vector<uint64_t> idx(reqs.size());
    std::vector<int32_t> sampled(reqs.size());
    size_t count = 0;
    corvel_error* e = nullptr;
    BatchRun run;
    run.status = dyn::corvel_iteration_batch_sampled(
        reqs.data(), reqs.size(), descs.data(), bufs.data(), caps.data(), written.data(),
        idx.data(), sampled.data(), sample_capacity, &count, &e);
    if (auto r = corvel_ffi::check(run.status, e); !r) run.error = r.error().display();
    for (size_t k = 0; k < count; ++k)
        run.samples.emplace_back(idx[k], sampled[k]);
    return run;
}

// One sampled request per session, each over that session's tokens.
inline std::vector<corvel_iteration_request> sampled_requests(
    const std::vector<SessionPtr>& sessions, const std::vector<std::vector<int32_t>>& tokens) {
    std::vector<corvel_iteration_request> reqs(sessions.size());
    for (size_t k = 0; k < sessions.size(); ++k) {
        reqs[k].session = sessions[k].get();
        reqs[k].tokens = tokens[k].data();
        reqs[k].token_count = tokens[k].size();
        reqs[k].sampled = 1;
    }
    return reqs;
}

inline corvel_sampling_config sampling(bool enabled, uint32_t seed = 0, float temperature = 1.0f) {
    corvel_sampling_config c{};
    c.revision = CORVEL_SAMPLING_LAYOUT_REVISION;
    c.flags = enabled ? CORVEL_SAMPLING_FLAG_ENABLED : 0;
    c.seed = seed;
    c.temperature = temperature;
    c.top_p = 1.0f;
    c.repeat_penalty = 1.0f;
    c.penalty_last_n = 64;
    c.typical_p = 1.0f;
    c.top_n_sigma = -1.0f;
    c.sampler_count = 9;
    for (uint32_t k = 0; k < 9; ++k)
        c.samplers[k] = k + 1;
    c.reasoning_budget = -1;
    return c;
}

}  // namespace corvel_ffi_test
