// Sessions of the stand-in runtime: generation, the determinism guarantees (chunked, batched
// and split runs give the same tokens), sampling, verification, state movement and embeddings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "test_support.hpp"

namespace {

using namespace corvel_ffi_test;

const char* kPrompt =
    "<|im_start|>user\nWrite the answer in the text.<|im_end|>\n<|im_start|>assistant\n";

TEST(Generation, ScriptedModelGreedilyWritesItsKnownText) {
    load_standin();
    auto m = open_model(fixtures()["scripted"]);
    const auto prompt = tokenize(m.get(), kPrompt);
    auto s = new_session(m.get());
    prefill(s.get(), prompt);
    std::vector<int32_t> out{sample_current(s.get())};
    bool eog = false;
    while (out.size() < 40) {
        corvel_error* e = nullptr;
        const corvel_status st101 = dyn::corvel_token_is_eog(m.get(), out.back(), &eog, &e);
        expect_ok(st101, e);
        if (eog) break;
        out.push_back(decode(s.get(), out.back()));
    }
    ASSERT_TRUE(eog) << "generation did not reach an end-of-generation token";
    out.pop_back();
    EXPECT_EQ(detokenize(m.get(), out), fixtures()["script_text"].get<std::string>());
}

TEST(Generation, ChunkedPrefillGivesTheSameTokensAsOneShot) {
    load_standin();
    for (const char* format : {"f32", "f16", "bf16", "q8_0", "q4_0"}) {
        for (int cache : {CORVEL_TYPE_F16, CORVEL_TYPE_Q8_0, CORVEL_TYPE_Q4_0, CORVEL_TYPE_F32}) {
            auto m = open_model(fixtures()["formats"][format], config(0, 0, cache));
            const auto prompt = tokenize(m.get(), kPrompt);
            const auto whole = generate(m.get(), prompt, 8);
            for (size_t chunk : {1, 3, 7}) {
                EXPECT_EQ(generate(m.get(), prompt, 8, nullptr, chunk), whole)
                    << format << " cache " << cache << " chunk " << chunk;
            }
        }
    }
}

TEST(Generation, ShardsPackagesAndVersion2FilesMatchTheSingleFile) {
    load_standin();
    auto reference_model = open_model(fixtures()["formats"]["f32"]);
    const auto prompt = tokenize(reference_model.get(), kPrompt);
    const auto reference = generate(reference_model.get(), prompt, 6);
    auto shards = open_model(fixtures()["shards"][0]);  // the first shard names the others
    EXPECT_EQ(generate(shards.get(), prompt, 6), reference);
    std::vector<std::string> shard_list = fixtures()["shards"];
    auto shard_parts = open_parts(shard_list);
    EXPECT_EQ(generate(shard_parts.get(), prompt, 6), reference);
    const auto& pkg = fixtures()["package"];
    std::vector<std::string> parts{pkg["metadata"], pkg["embeddings"], pkg["output"]};
    for (const auto& l : pkg["layers"])
        parts.push_back(l);
    auto package = open_parts(parts);
    EXPECT_EQ(generate(package.get(), prompt, 6), reference);
    auto v2 = open_model(fixtures()["v2"]);
    EXPECT_EQ(generate(v2.get(), prompt, 6), reference);
}

// Runs the prompt through two stages exchanging F32 activation frames.
std::vector<int32_t> generate_split(corvel_model* a, corvel_model* b,
                                    const std::vector<int32_t>& prompt, int steps) {
    auto sa = new_session(a);
    auto sb = new_session(b);
    auto run = [&](const std::vector<int32_t>& toks) {
        const int32_t before = dyn::corvel_session_position(sa.get());
        corvel_activation_desc frame{};
        std::vector<uint8_t> payload;
        size_t written = 0;
        corvel_error* e = nullptr;
        // Capacity 0 first: the stage answers with the size before taking the tokens.
        const corvel_status probe = dyn::corvel_prefill_chunk_frame(
            sa.get(), toks.data(), toks.size(), nullptr, nullptr, &frame, nullptr, 0, &written, &e);
        EXPECT_EQ(probe, CORVEL_BUFFER_TOO_SMALL);
        corvel_ffi::release_error(e);
        e = nullptr;
        EXPECT_EQ(dyn::corvel_session_position(sa.get()), before);
        payload.assign(written, 0);
        const corvel_status st102 =
            dyn::corvel_prefill_chunk_frame(sa.get(), toks.data(), toks.size(), nullptr, nullptr,
                                            &frame, payload.data(), payload.size(), &written, &e);
        expect_ok(st102, e);
        EXPECT_EQ(frame.payload_bytes, payload.size());
        corvel_activation_desc out{};
        int32_t token = -1;
        size_t w2 = 0;
        const corvel_status st103 = dyn::corvel_prefill_chunk_frame_sampled(
            sb.get(), toks.data(), toks.size(), nullptr, &frame, payload.data(), &out, nullptr, 0,
            &w2, &token, &e);
        expect_ok(st103, e);
        EXPECT_EQ(w2, 0u);  // the last stage hands on no activations
        return token;
    };
    std::vector<int32_t> out{run(prompt)};
    while (static_cast<int>(out.size()) < steps)
        out.push_back(run({out.back()}));
    return out;
}

TEST(Generation, SplitStagesGiveTheSameTokensAsTheWholeModel) {
    load_standin();
    for (const char* format : {"f32", "q4_0"}) {
        auto whole = open_model(fixtures()["formats"][format]);
        const auto prompt = tokenize(whole.get(), kPrompt);
        const auto reference = generate(whole.get(), prompt, 6);
        for (int cut : {1, 2, 3}) {
            auto a = open_model(fixtures()["formats"][format], config(0, cut));
            auto b = open_model(fixtures()["formats"][format], config(cut, 0));
            EXPECT_EQ(generate_split(a.get(), b.get(), prompt, 6), reference)
                << format << " cut " << cut;
        }
    }
}

TEST(Generation, SplitStagesLoadOnlyTheirLayerPackageParts) {
    load_standin();
    const auto& pkg = fixtures()["package"];
    auto whole = open_model(fixtures()["formats"]["f32"]);
    const auto prompt = tokenize(whole.get(), kPrompt);
    const auto reference = generate(whole.get(), prompt, 5);
    auto cfg_a = config(0, 2), cfg_b = config(2, 0);
    cfg_a.load_mode = cfg_b.load_mode = CORVEL_LOAD_LAYER_PACKAGE;
    auto a =
        open_parts({pkg["metadata"], pkg["embeddings"], pkg["layers"][0], pkg["layers"][1]}, cfg_a);
    auto b =
        open_parts({pkg["metadata"], pkg["layers"][2], pkg["layers"][3], pkg["output"]}, cfg_b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(generate_split(a.get(), b.get(), prompt, 5), reference);
    // A stage whose parts lack one of its layers is refused, naming the tensor.
    corvel_model* m = nullptr;
    corvel_error* e = nullptr;
    const std::string parts[] = {pkg["metadata"], pkg["embeddings"], pkg["layers"][0]};
    const char* ptrs[] = {parts[0].c_str(), parts[1].c_str(), parts[2].c_str()};
    const corvel_status st = dyn::corvel_model_open_from_parts(ptrs, 3, &cfg_a, &m, &e);
    auto r = corvel_ffi::check(st, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "missing tensor 'blk.1.attn_norm.weight'");
}

TEST(Generation, AMiddleStagePassesFramesOn) {
    load_standin();
    auto whole = open_model(fixtures()["formats"]["q8_0"]);
    const auto prompt = tokenize(whole.get(), kPrompt);
    const auto reference = generate(whole.get(), prompt, 5);
    auto a = open_model(fixtures()["formats"]["q8_0"], config(0, 1));
    auto b = open_model(fixtures()["formats"]["q8_0"], config(1, 3));
    auto c = open_model(fixtures()["formats"]["q8_0"], config(3, 0));
    auto sa = new_session(a.get()), sb = new_session(b.get()), sc = new_session(c.get());
    auto stage = [&](corvel_session* s, const std::vector<int32_t>& toks,
                     const corvel_activation_desc* in, const std::vector<uint8_t>& in_payload,
                     corvel_activation_desc& out_desc) {
        const size_t need = toks.size() * fixtures()["n_embd"].get<size_t>() * 4;
        std::vector<uint8_t> out(need);
        size_t written = 0;
        corvel_error* e = nullptr;
        const corvel_status st = dyn::corvel_prefill_chunk_frame(
            s, toks.data(), toks.size(), in, in ? in_payload.data() : nullptr, &out_desc,
            out.data(), out.size(), &written, &e);
        expect_ok(st, e);
        EXPECT_EQ(written, need);
        return out;
    };
    std::vector<int32_t> out;
    std::vector<int32_t> toks = prompt;
    while (out.size() < reference.size()) {
        corvel_activation_desc d1{}, d2{}, d3{};
        const auto p1 = stage(sa.get(), toks, nullptr, {}, d1);
        EXPECT_EQ(d1.layer_end, 1);
        const auto p2 = stage(sb.get(), toks, &d1, p1, d2);
        EXPECT_EQ(d2.layer_start, 1);
        EXPECT_EQ(d2.layer_end, 3);
        int32_t token = -1;
        size_t w = 0;
        corvel_error* e = nullptr;
        const corvel_status st = dyn::corvel_prefill_chunk_frame_sampled(
            sc.get(), toks.data(), toks.size(), nullptr, &d2, p2.data(), &d3, nullptr, 0, &w,
            &token, &e);
        expect_ok(st, e);
        out.push_back(token);
        toks = {token};
    }
    EXPECT_EQ(out, reference);
}

TEST(Batches, ReadoutsGiveLogProbabilitiesOfTheSelectedTokens) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    const auto prompt = tokenize(m.get(), kPrompt);
    const int32_t greedy = generate(m.get(), prompt, 1)[0];
    auto s = new_session(m.get());
    const std::vector<int32_t> selected{greedy, 3, 17, -1};
    std::vector<float> scores(selected.size(), 1.0f);
    corvel_readout readout{selected.data(), selected.size(), scores.data()};
    corvel_iteration_request req{};
    req.session = s.get();
    req.tokens = prompt.data();
    req.token_count = prompt.size();
    req.readout = &readout;
    corvel_activation_desc desc{};
    void* buf = nullptr;
    size_t cap = 0, written = 0, count = 0;
    uint64_t idx = 0;
    int32_t tok = 0;
    corvel_error* e = nullptr;
    const corvel_status st = dyn::corvel_iteration_batch_sampled(
        &req, 1, &desc, &buf, &cap, &written, &idx, &tok, 1, &count, &e);
    expect_ok(st, e);
    EXPECT_EQ(count, 0u);  // a readout request does not sample
    double total = 0;
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_LE(scores[k], 0.0f);
        EXPECT_LE(scores[k], scores[0]) << "the greedy token is the most likely one";
        total += std::exp(scores[k]);
    }
    EXPECT_LE(total, 1.0 + 1e-6);
    EXPECT_TRUE(std::isinf(scores[3]) && scores[3] < 0);  // an id outside the vocabulary
    req.sampled = 1;
    const corvel_status bad = dyn::corvel_iteration_batch_sampled(
        &req, 1, &desc, &buf, &cap, &written, &idx, &tok, 1, &count, &e);
    EXPECT_EQ(bad, CORVEL_INVALID_ARGUMENT);
    corvel_ffi::release_error(e);
}

TEST(Generation, LaterStagesRefuseInputThatDoesNotMatchTheirBoundary) {
    load_standin();
    auto b = open_model(fixtures()["formats"]["f32"], config(2, 0));
    auto s = new_session(b.get());
    const int32_t tok = 5;
    int32_t out = 0;
    uint64_t unused = 0;
    corvel_error* e = nullptr;
    const corvel_status st = dyn::corvel_decode_step_sampled(
        s.get(), tok, nullptr, nullptr, nullptr, nullptr, 0, &unused, &out, &e);
    auto r = corvel_ffi::check(st, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, CORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(dyn::corvel_session_position(s.get()), 0);
}

TEST(Batches, IterationBatchMatchesSerialRunsAndSizesBeforeChangingSessions) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["q8_0"]);
    const std::vector<std::string> prompts = {
        kPrompt, "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n",
        "The quick brown fox"};
    std::vector<std::vector<int32_t>> reference;
    for (const auto& p : prompts)
        reference.push_back(generate(m.get(), tokenize(m.get(), p), 5));

    std::vector<SessionPtr> sessions;
    std::vector<std::vector<int32_t>> toks, outs(prompts.size());
    for (const auto& p : prompts) {
        sessions.push_back(new_session(m.get()));
        toks.push_back(tokenize(m.get(), p));
    }
    for (int step = 0; step < 5; ++step) {
        const auto run = run_batch(sampled_requests(sessions, toks), prompts.size());
        ASSERT_EQ(run.status, CORVEL_OK) << run.error;
        ASSERT_EQ(run.samples.size(), prompts.size());
        for (const auto& [idx, token] : run.samples) {
            outs[idx].push_back(token);
            toks[idx] = {token};
        }
    }
    EXPECT_EQ(outs, reference);

    // A first stage needs output space; the batch answers with sizes and no session moves.
    auto first = open_model(fixtures()["formats"]["q8_0"], config(0, 2));
    auto s1 = new_session(first.get());
    auto s2 = new_session(first.get());
    const auto p = tokenize(first.get(), kPrompt);
    corvel_iteration_request reqs[2] = {};
    for (auto* r : {&reqs[0], &reqs[1]}) {
        r->tokens = p.data();
        r->token_count = p.size();
    }
    reqs[0].session = s1.get();
    reqs[1].session = s2.get();
    corvel_activation_desc descs[2] = {};
    std::vector<uint8_t> big(p.size() * fixtures()["n_embd"].get<size_t>() * 4);
    void* bufs[2] = {big.data(), nullptr};
    size_t caps[2] = {big.size(), 0}, written[2] = {0, 0};
    uint64_t idx[2];
    int32_t sampled[2];
    size_t count = 0;
    corvel_error* e = nullptr;
    const corvel_status st = dyn::corvel_iteration_batch_sampled(
        reqs, 2, descs, bufs, caps, written, idx, sampled, 2, &count, &e);
    EXPECT_EQ(st, CORVEL_BUFFER_TOO_SMALL);
    corvel_ffi::release_error(e);
    EXPECT_EQ(written[1], big.size());
    EXPECT_EQ(dyn::corvel_session_position(s1.get()), 0);
    EXPECT_EQ(dyn::corvel_session_position(s2.get()), 0);
}

std::vector<uint8_t> export_state(corvel_session* s, uint32_t n_layer) {
    size_t size = 0;
    corvel_error* e = nullptr;
    (void)dyn::corvel_export_full_state(s, 0, n_layer, nullptr, 0, &size, &e);
    corvel_ffi::release_error(e);
    e = nullptr;
    std::vector<uint8_t> state(size);
    const corvel_status st =
        dyn::corvel_export_full_state(s, 0, n_layer, state.data(), state.size(), &size, &e);
    expect_ok(st, e);
    return state;
}

TEST(Batches, ARefusedBatchLeavesEverySessionAsItWas) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    const auto n_layer = fixtures()["n_layer"].get<uint32_t>();
    const auto prompt = tokenize(m.get(), kPrompt);
    std::vector<SessionPtr> sessions;
    for (int k = 0; k < 3; ++k) {
        sessions.push_back(new_session(m.get()));
        prefill(sessions.back().get(), prompt);
    }
    const int32_t next = 7, n_vocab = fixtures()["vocab_size"].get<int32_t>();
    const int32_t past = static_cast<int32_t>(prompt.size());
    struct Case {
        const char* name;
        int32_t bad_token;     // in the last request
        int32_t bad_position;  // in the last request, -2: none
        bool share_session;    // the last request names the first session again
        size_t sample_capacity;
        corvel_status status;
    } cases[] = {
        {"token id beyond the vocabulary", n_vocab, -2, false, 3, CORVEL_INVALID_ARGUMENT},
        {"negative token id", -1, -2, false, 3, CORVEL_INVALID_ARGUMENT},
        {"position beyond the context", next, 100000, false, 3, CORVEL_INVALID_ARGUMENT},
        {"negative position", next, -1, false, 3, CORVEL_INVALID_ARGUMENT},
        {"two requests on one session", next, -2, true, 3, CORVEL_INVALID_ARGUMENT},
        {"sample arrays too small", next, -2, false, 2, CORVEL_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<uint8_t>> before;
        for (auto& s : sessions)
            before.push_back(export_state(s.get(), n_layer));
        std::vector<std::vector<int32_t>> tokens(sessions.size(), {next});
        tokens.back() = {c.bad_token};
        std::vector<int32_t> positions(sessions.size(), past);
        if (c.bad_position != -2) positions.back() = c.bad_position;
        auto reqs = sampled_requests(sessions, tokens);
        for (size_t k = 0; k < reqs.size(); ++k) {
            reqs[k].positions = &positions[k];
            reqs[k].position_count = 1;
        }
        if (c.share_session) reqs.back().session = sessions.front().get();
        const auto run = run_batch(reqs, c.sample_capacity);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_TRUE(run.samples.empty()) << c.name;
        for (size_t k = 0; k < sessions.size(); ++k) {
            EXPECT_EQ(dyn::corvel_session_position(sessions[k].get()), past) << c.name << " " << k;
            EXPECT_EQ(export_state(sessions[k].get(), n_layer), before[k]) << c.name << " " << k;
        }
    }
    // The same batch with the bad request mended runs, and every session moves on by one.
    const std::vector<std::vector<int32_t>> tokens(sessions.size(), {next});
    const auto run = run_batch(sampled_requests(sessions, tokens), sessions.size());
    ASSERT_EQ(run.status, CORVEL_OK) << run.error;
    EXPECT_EQ(run.samples.size(), sessions.size());
    for (auto& s : sessions)
        EXPECT_EQ(dyn::corvel_session_position(s.get()), past + 1);
}

TEST(Sampling, GreedyWhenOffSeededAndReproducibleWhenOn) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f16"]);
    const auto prompt = tokenize(m.get(), kPrompt);
    const auto greedy = generate(m.get(), prompt, 12);
    auto off = sampling(false, 1, 5.0f);  // a high temperature is ignored while sampling is off
    EXPECT_EQ(generate(m.get(), prompt, 12, &off), greedy);
    auto hot = sampling(true, 42, 3.0f);
    const auto a = generate(m.get(), prompt, 12, &hot);
    EXPECT_EQ(generate(m.get(), prompt, 12, &hot), a);
    EXPECT_NE(a, greedy);
    int differing = 0;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        auto other = sampling(true, seed, 3.0f);
        differing += generate(m.get(), prompt, 12, &other) != a;
    }
    EXPECT_GE(differing, 3);
    auto cold = sampling(true, 42, 0.0f);  // temperature 0 picks the top candidate
    EXPECT_EQ(generate(m.get(), prompt, 12, &cold), greedy);
    auto top1 = sampling(true, 42, 3.0f);
    top1.top_k = 1;
    EXPECT_EQ(generate(m.get(), prompt, 12, &top1), greedy);
    // Truncation samplers that leave a single candidate make any temperature greedy.
    auto sigma = sampling(true, 42, 3.0f);
    sigma.top_n_sigma = 0.0f;
    EXPECT_EQ(generate(m.get(), prompt, 12, &sigma), greedy);
    auto nucleus = sampling(true, 42, 3.0f);
    nucleus.top_p = 1e-6f;
    EXPECT_EQ(generate(m.get(), prompt, 12, &nucleus), greedy);
    auto minp = sampling(true, 42, 3.0f);
    minp.min_p = 1.0f;
    EXPECT_EQ(generate(m.get(), prompt, 12, &minp), greedy);
    // XTC that always fires with a threshold of 0 keeps only the least likely candidate, so
    // it never picks the greedy token when there is more than one candidate.
    auto xtc = sampling(true, 42, 1.0f);
    xtc.xtc_probability = 1.0f;
    xtc.xtc_threshold = 0.0f;
    const auto excluded = generate(m.get(), prompt, 1, &xtc);
    EXPECT_NE(excluded[0], greedy[0]);
    auto bias = sampling(false);
    bias.logit_bias_count = 1;
    bias.logit_bias[0] = {7, 1000.0f};
    EXPECT_EQ(generate(m.get(), prompt, 3, &bias), (std::vector<int32_t>{7, 7, 7}));
}

TEST(Sampling, DryMirostatDynamicTemperatureAndReasoningBudget) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    const auto prompt = tokenize(m.get(), kPrompt);
    const auto greedy = generate(m.get(), prompt, 8);

    // DRY: the prompt repeats "x y z w x y z"; a strong bias makes "w" the choice, which would
    // extend the repetition; DRY's penalty outweighs the bias.
    const std::vector<int32_t> rep{65, 66, 67, 68, 65, 66, 67};
    auto biased = sampling(true, 1, 0.0f);
    biased.logit_bias_count = 1;
    biased.logit_bias[0] = {68, 60.0f};
    EXPECT_EQ(generate(m.get(), rep, 1, &biased)[0], 68);
    auto dry = biased;
    dry.dry_multiplier = 200.0f;
    dry.dry_base = 1.75f;
    dry.dry_allowed_length = 2;
    dry.dry_penalty_last_n = 64;
    EXPECT_NE(generate(m.get(), rep, 1, &dry)[0], 68);
    std::strcpy(dry.dry_breakers[0], "C");  // token 67 is "C": a breaker ends every match
    dry.dry_breaker_count = 1;
    EXPECT_EQ(generate(m.get(), rep, 1, &dry)[0], 68);

    // Mirostat with a zero target keeps only the top candidate.
    auto miro = sampling(true, 5, 1.0f);
    miro.mirostat_mode = 2;
    miro.mirostat_entropy = 0.0f;
    miro.mirostat_learning_rate = 0.1f;
    EXPECT_EQ(generate(m.get(), prompt, 8, &miro), greedy);
    auto miro_hot = miro;
    miro_hot.mirostat_entropy = 8.0f;
    EXPECT_EQ(generate(m.get(), prompt, 8, &miro_hot), generate(m.get(), prompt, 8, &miro_hot));

    // A dynamic range of zero is the plain temperature.
    auto plain = sampling(true, 9, 1.5f);
    auto dyn0 = plain;
    dyn0.dynatemp_range = 0.0f;
    EXPECT_EQ(generate(m.get(), prompt, 8, &dyn0), generate(m.get(), prompt, 8, &plain));

    // Reasoning budget: after two tokens inside <think> the closing token is forced.
    auto thinking = tokenize(m.get(), std::string(kPrompt) + "<think>");
    const auto close = tokenize(m.get(), "</think>");
    ASSERT_EQ(close.size(), 1u);
    auto budget = sampling(false);
    budget.reasoning_budget = 2;
    const auto out = generate(m.get(), thinking, 4, &budget);
    EXPECT_NE(out[0], close[0]);
    EXPECT_NE(out[1], close[0]);
    EXPECT_EQ(out[2], close[0]);
    budget.reasoning_budget = -1;
    EXPECT_EQ(generate(m.get(), thinking, 4, &budget), generate(m.get(), thinking, 4));
}

TEST(Sampling, RecordsTokenLogProbabilities) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    auto s = new_session(m.get());
    prefill(s.get(), tokenize(m.get(), kPrompt));
    auto cfg = sampling(false);
    cfg.flags |= CORVEL_SAMPLING_FLAG_TOP_LOGPROBS;
    cfg.top_logprobs = 3;
    const int32_t first = sample_current(s.get(), &cfg);
    const int32_t second = decode(s.get(), first, &cfg);
    size_t count = 0;
    corvel_error* e = nullptr;
    const corvel_status st105 =
        dyn::corvel_session_take_token_logprobs(s.get(), nullptr, 0, &count, &e);
    expect_ok(st105, e);
    ASSERT_EQ(count, 2u);
    std::vector<corvel_token_logprobs> recs(count);
    const corvel_status st106 =
        dyn::corvel_session_take_token_logprobs(s.get(), recs.data(), recs.size(), &count, &e);
    expect_ok(st106, e);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(recs[0].token, first);
    EXPECT_EQ(recs[1].token, second);
    for (const auto& r : recs) {
        ASSERT_EQ(r.top_count, 3u);
        EXPECT_EQ(r.top[0].token, r.token);  // greedy picks the most likely token
        EXPECT_FLOAT_EQ(r.top[0].logprob, r.logprob);
        EXPECT_LE(r.logprob, 0.0f);
        EXPECT_GE(r.top[0].logprob, r.top[1].logprob);
        EXPECT_GE(r.top[1].logprob, r.top[2].logprob);
    }
    const corvel_status st107 =
        dyn::corvel_session_take_token_logprobs(s.get(), nullptr, 0, &count, &e);
    expect_ok(st107, e);
    EXPECT_EQ(count, 0u);
}

TEST(Verify, AcceptsUpToAndIncludingTheFirstMismatch) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    const auto prompt = tokenize(m.get(), kPrompt);
    const auto greedy = generate(m.get(), prompt, 6);
    const int32_t wrong = greedy[2] == 9 ? 10 : 9;
    struct Case {
        std::vector<int32_t> draft;  // after the last accepted token greedy[0]
        size_t accepted;
    } cases[] = {
        {{greedy[1], greedy[2], greedy[3]}, 4},
        {{greedy[1], wrong, greedy[3]}, 2},
        {{wrong, greedy[2]}, 1},
        {{}, 1},
    };
    for (const auto& c : cases) {
        auto s = new_session(m.get());
        prefill(s.get(), prompt);
        std::vector<int32_t> window{greedy[0]};
        window.insert(window.end(), c.draft.begin(), c.draft.end());
        std::vector<int32_t> verified(window.size());
        size_t accepted = 0, written = 0;
        corvel_native_mtp_draft draft{};
        corvel_error* e = nullptr;
        const corvel_status st108 = dyn::corvel_verify_tokens_frame_sampled(
            s.get(), window.data(), window.size(), nullptr, nullptr, nullptr, nullptr, nullptr, 0,
            &written, verified.data(), verified.size(), &accepted, 0, &draft, &e);
        expect_ok(st108, e);
        ASSERT_EQ(accepted, c.accepted);
        for (size_t k = 0; k < accepted; ++k)
            EXPECT_EQ(verified[k], greedy[k + 1]);
        EXPECT_EQ(dyn::corvel_session_position(s.get()),
                  static_cast<int32_t>(prompt.size() + window.size()));
        // Roll back the rejected tail; decoding goes on as if only accepted tokens were fed.
        const corvel_status st109 = dyn::corvel_trim_session(s.get(), prompt.size() + accepted, &e);
        expect_ok(st109, e);
        EXPECT_EQ(decode(s.get(), verified[accepted - 1]), greedy[accepted + 1]);
    }
}

TEST(State, KvPagesFullStateAndPrefixesRestoreTheSameContinuation) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"], config(0, 0, CORVEL_TYPE_Q8_0));
    const auto prompt = tokenize(m.get(), kPrompt);
    const auto greedy = generate(m.get(), prompt, 4);
    auto src = new_session(m.get());
    prefill(src.get(), prompt);
    const auto n = static_cast<uint64_t>(prompt.size());
    const int n_layer = fixtures()["n_layer"];
    corvel_error* e = nullptr;

    // KV page: probe, export, import into a fresh session, then feed the last token again.
    corvel_kv_page_desc desc{};
    size_t size = 0;
    const corvel_status probe =
        dyn::corvel_export_kv_page(src.get(), 0, n_layer, 0, n - 1, &desc, nullptr, 0, &size, &e);
    EXPECT_TRUE(probe == CORVEL_OK || probe == CORVEL_BUFFER_TOO_SMALL);
    corvel_ffi::release_error(e);
    e = nullptr;
    std::vector<uint8_t> page(size);
    const corvel_status st110 = dyn::corvel_export_kv_page(src.get(), 0, n_layer, 0, n - 1, &desc,
                                                           page.data(), page.size(), &size, &e);
    expect_ok(st110, e);
    EXPECT_EQ(desc.payload_bytes, page.size());
    EXPECT_EQ(desc.k_type, static_cast<uint32_t>(CORVEL_TYPE_Q8_0));
    EXPECT_EQ(desc.layer_count, static_cast<uint32_t>(n_layer));
    auto dst = new_session(m.get());
    const corvel_status st111 =
        dyn::corvel_import_kv_page(dst.get(), &desc, page.data(), page.size(), &e);
    expect_ok(st111, e);
    EXPECT_EQ(dyn::corvel_session_position(dst.get()), static_cast<int32_t>(n - 1));
    const corvel_status st112 =
        dyn::corvel_session_restore_token_history(dst.get(), prompt.data(), n - 1, &e);
    expect_ok(st112, e);
    prefill(dst.get(), {prompt.back()});
    EXPECT_EQ(sample_current(dst.get()), greedy[0]);
    auto wrong = desc;
    wrong.payload_bytes += 1;
    const corvel_status bad =
        dyn::corvel_import_kv_page(dst.get(), &wrong, page.data(), page.size(), &e);
    EXPECT_FALSE(corvel_ffi::check(bad, e).has_value());
    e = nullptr;

    // Full state carries the logits too: the next token comes straight from the import.
    size_t state_size = 0;
    (void)dyn::corvel_export_full_state(src.get(), 0, n_layer, nullptr, 0, &state_size, &e);
    corvel_ffi::release_error(e);
    e = nullptr;
    std::vector<uint8_t> state(state_size);
    const corvel_status st113 = dyn::corvel_export_full_state(src.get(), 0, n_layer, state.data(),
                                                              state.size(), &state_size, &e);
    expect_ok(st113, e);
    auto restored = new_session(m.get());
    const corvel_status st114 =
        dyn::corvel_import_full_state(restored.get(), 0, n_layer, state.data(), state.size(), &e);
    expect_ok(st114, e);
    EXPECT_EQ(dyn::corvel_session_position(restored.get()), static_cast<int32_t>(n));
    EXPECT_EQ(sample_current(restored.get()), greedy[0]);
    EXPECT_EQ(decode(restored.get(), greedy[0]), greedy[1]);
    state.pop_back();
    const corvel_status truncated =
        dyn::corvel_import_full_state(restored.get(), 0, n_layer, state.data(), state.size(), &e);
    EXPECT_FALSE(corvel_ffi::check(truncated, e).has_value());
    e = nullptr;

    // Resident prefix: saved once, restored into another session.
    const corvel_status st115 = dyn::corvel_session_save_prefix(src.get(), 3, n - 1, &e);
    expect_ok(st115, e);
    auto other = new_session(m.get());
    const corvel_status st116 = dyn::corvel_session_restore_prefix(other.get(), 3, 0, n - 1, &e);
    expect_ok(st116, e);
    prefill(other.get(), {prompt.back()});
    EXPECT_EQ(sample_current(other.get()), greedy[0]);
    const corvel_status st117 = dyn::corvel_session_drop_sequence(src.get(), 3, &e);
    expect_ok(st117, e);
    const corvel_status gone = dyn::corvel_session_restore_prefix(other.get(), 3, 0, 1, &e);
    EXPECT_FALSE(corvel_ffi::check(gone, e).has_value());
}

TEST(State, TrimAndPositionRewindTheSession) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    const auto prompt = tokenize(m.get(), kPrompt);
    const auto greedy = generate(m.get(), prompt, 4);
    auto s = new_session(m.get());
    prefill(s.get(), prompt);
    const int32_t t0 = sample_current(s.get());
    decode(s.get(), t0);
    decode(s.get(), 11);  // a detour
    corvel_error* e = nullptr;
    const corvel_status st118 = dyn::corvel_trim_session(s.get(), prompt.size() + 1, &e);
    expect_ok(st118, e);
    EXPECT_EQ(decode(s.get(), greedy[1]), greedy[2]);
    uint64_t first = 0, second = 0;
    const corvel_status st119 =
        dyn::corvel_session_verify_rollback_counts(s.get(), &first, &second, &e);
    expect_ok(st119, e);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 1u);
    const corvel_status beyond = dyn::corvel_trim_session(s.get(), 10000, &e);
    EXPECT_FALSE(corvel_ffi::check(beyond, e).has_value());
    e = nullptr;
    const corvel_status st120 = dyn::corvel_session_reset(s.get(), &e);
    expect_ok(st120, e);
    EXPECT_EQ(dyn::corvel_session_position(s.get()), 0);
    uint64_t cells = 1;
    const corvel_status st121 = dyn::corvel_session_memory_used_cells(s.get(), &cells, &e);
    expect_ok(st121, e);
    EXPECT_EQ(cells, 0u);
}

TEST(Embeddings, AreNormalisedDeterministicAndTextDependent) {
    load_standin();
    auto m = open_model(fixtures()["embedding"]);
    auto s = new_session(m.get());
    const size_t dims = fixtures()["n_embd"];
    auto embed = [&](const std::string& text) {
        const auto ids = tokenize(m.get(), text);
        std::vector<float> v(dims);
        size_t written = 0;
        corvel_error* e = nullptr;
        const corvel_status st122 = dyn::corvel_session_embed(s.get(), ids.data(), ids.size(),
                                                              v.data(), v.size(), &written, &e);
        expect_ok(st122, e);
        EXPECT_EQ(written, dims);
        return v;
    };
    const auto a = embed("the quick brown fox");
    const auto b = embed("numbers like 1234");
    EXPECT_EQ(embed("the quick brown fox"), a);
    double na = 0, dot = 0;
    for (size_t k = 0; k < dims; ++k) {
        na += a[k] * a[k];
        dot += a[k] * b[k];
    }
    EXPECT_NEAR(na, 1.0, 1e-5);
    EXPECT_LT(dot, 0.9999);
    std::vector<float> small(dims - 1);
    size_t written = 0;
    corvel_error* e = nullptr;
    const int32_t tok = 5;
    EXPECT_EQ(dyn::corvel_session_embed(s.get(), &tok, 1, small.data(), small.size(), &written, &e),
              CORVEL_BUFFER_TOO_SMALL);
    corvel_ffi::release_error(e);
    EXPECT_EQ(written, dims);
}

TEST(Sessions, UnsupportedFamiliesAnswerUnsupportedWithAMessage) {
    load_standin();
    auto m = open_model(fixtures()["formats"]["f32"]);
    auto s = new_session(m.get());
    float score = 0;
    uint64_t used = 0;
    corvel_error* e = nullptr;
    const corvel_status rr = dyn::corvel_session_rerank(s.get(), "q", "d", &score, &used, &e);
    auto r = corvel_ffi::check(rr, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, CORVEL_UNSUPPORTED);
    EXPECT_FALSE(r.error().message.empty());
    e = nullptr;
    const corvel_status cs = dyn::corvel_session_configure_chat_sampling(
        s.get(), nullptr, R"({"grammar":"root ::= x"})", 0, &e);
    auto g = corvel_ffi::check(cs, e);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().status, CORVEL_UNSUPPORTED);
    e = nullptr;
    const corvel_status st123 =
        dyn::corvel_session_configure_chat_sampling(s.get(), nullptr, R"({"grammar":""})", 0, &e);
    expect_ok(st123, e);
}

}  // namespace
