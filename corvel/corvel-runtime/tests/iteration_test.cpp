#include "runtime_test_support.hpp"

#include <corvel_runtime/iteration.hpp>
#include <corvel_runtime/model.hpp>

#include <support/json.hpp>

#include <cmath>

namespace {

using namespace corvel_runtime;
using activation::IterationBatchRequest;
using corvel_runtime_test::format_path;
using corvel_runtime_test::generate;
using native::StageModel;
using session::StageSession;

config::RuntimeConfig cfg(uint32_t start = 0, uint32_t end = 4) {
    config::RuntimeConfig c;
    c.layer_start = start;
    c.layer_end = end;
    c.ctx_size = 256;
    c.lane_count = 4;
    return c;
}

class IterationTest : public ::testing::Test {
  protected:
    void SetUp() override { corvel_runtime_test::load_standin(); }
};

TEST_F(IterationTest, BatchedStepsMatchSeparateGeneration) {
    auto m = StageModel::open_path_with_optional_event_queue(format_path("q8_0"), cfg()).value();
    const std::vector<std::string> prompts = {
        "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n", "The quick brown fox",
        "one two"};
    std::vector<std::vector<int32_t>> toks, reference, outs(prompts.size());
    std::vector<StageSession> sessions;
    for (const auto& p : prompts) {
        toks.push_back(m.tokenize(p, false).value());
        reference.push_back(generate(m, toks.back(), 4));
        sessions.push_back(m.create_session().value());
    }
    for (int step = 0; step < 4; ++step) {
        const auto reqs = corvel_runtime_test::sampled_requests(sessions, toks, step > 0);
        auto out = session::iteration_batch_sampled(reqs);
        ASSERT_TRUE(out.has_value()) << out.error().alternate();
        ASSERT_EQ(out->frames.size(), prompts.size());
        ASSERT_EQ(out->samples.size(), prompts.size());
        for (const auto& s : out->samples) {
            outs[s.request_index].push_back(s.token);
            toks[s.request_index] = {s.token};
        }
    }
    EXPECT_EQ(outs, reference);
    EXPECT_EQ(sessions[1].token_count(),
              m.tokenize(prompts[1], false)->size() + 3);  // prompt plus three decoded tokens
}

TEST_F(IterationTest, OptionalFramePartsRunSeriallyAndReportPartialFailures) {
    auto a = StageModel::open_path_with_optional_event_queue(format_path("f32"), cfg(0, 2)).value();
    auto m = StageModel::open_path_with_optional_event_queue(format_path("f32"), cfg()).value();
    // An optional part in any input frame sends the whole batch down the serial path.
    auto s1 = a.create_session().value();
    auto s2 = a.create_session().value();
    auto s3 = m.create_session().value();
    const std::vector<int32_t> t1{5, 6, 7}, t2{8, 9}, t3{10};
    activation::ActivationFrame optional_part;
    optional_part.desc.part_count = 1;
    optional_part.desc.parts[0].flags = CORVEL_ACTIVATION_PART_OPTIONAL;
    optional_part.desc.payload_bytes = 4;  // and no payload: refused before the runtime
    std::vector<IterationBatchRequest> reqs(3);
    reqs[0] = {t1, {}, nullptr, nullptr, &s1, false, false};
    reqs[1] = {t2, {}, nullptr, nullptr, &s2, true, false};
    reqs[2] = {t3, {}, nullptr, &optional_part, &s3, true, false};  // whole model refuses frames
    ASSERT_TRUE(activation::iteration_execution::needs_serial_path(reqs));
    auto r = session::iteration_batch_sampled(reqs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().partial_batch_executed(), std::optional<size_t>(2));
    EXPECT_EQ(r.error().display(),
              "batch executed 2 request(s) before failing: activation payload length 0 does not "
              "match descriptor payload_bytes 4");
    EXPECT_EQ(s1.token_count(), 3u);
    EXPECT_EQ(s2.token_count(), 2u);
    EXPECT_EQ(s3.token_count(), 0u);
}

TEST_F(IterationTest, ReadoutsScoreSelectedTokens) {
    auto m = StageModel::open_path_with_optional_event_queue(format_path("f32"), cfg()).value();
    auto s = m.create_session().value();
    const auto prompt = m.tokenize("The quick brown fox", false).value();
    std::vector<IterationBatchRequest> reqs(1);
    reqs[0] = {prompt, {}, nullptr, nullptr, &s, false, false};
    const std::vector<std::vector<int32_t>> readouts{{1, 2, 3}};
    auto r = session::iteration_batch_scored(reqs, readouts);
    ASSERT_TRUE(r.has_value()) << r.error().alternate();
    ASSERT_EQ(r->second.size(), 1u);
    ASSERT_EQ(r->second[0].size(), 3u);
    for (float v : r->second[0])
        EXPECT_TRUE(std::isfinite(v) && v <= 0.0f) << v;
    EXPECT_EQ(s.token_count(), prompt.size());

    const std::vector<std::vector<int32_t>> two{{1}, {2}};
    EXPECT_EQ(session::iteration_batch_scored(reqs, two).error().display(),
              "readout request count mismatch");
    const std::vector<std::vector<int32_t>> long_readout{std::vector<int32_t>(257, 1)};
    EXPECT_EQ(session::iteration_batch_scored(reqs, long_readout).error().display(),
              "readout exceeds 256 selected tokens");
    reqs[0].sampled = true;
    EXPECT_EQ(session::iteration_batch_scored(reqs, readouts).error().display(),
              "a readout cannot sample");
}

TEST(IterationChecks, SamplesFromTheRuntime) {
    const struct {
        std::vector<size_t> indices;
        std::vector<int32_t> tokens;
        size_t count, requests;
        const char* error;
    } cases[] = {
        {{0, 2}, {7, 8}, 2, 3, nullptr},
        {{1, 1}, {7, 8}, 2, 3, "native iteration returned duplicate sample for request 1"},
        {{5},
         {7},
         1,
         3,
         "native iteration sample references request 5, but only 3 requests were submitted"},
        {{0, 1, 2, 0}, {1, 2, 3, 4}, 4, 3, "native iteration returned 4 samples for 3 requests"},
    };
    for (const auto& c : cases) {
        auto r = activation::iteration_execution::collect_iteration_samples(c.indices, c.tokens,
                                                                            c.count, c.requests);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->size(), c.count);
            EXPECT_EQ((*r)[1], (activation::IterationSample{2, 8}));
        }
    }
}

TEST(IterationChecks, ScoreValuesOnTerminalAndOtherStages) {
    StageSession terminal(nullptr, true, true), middle(nullptr, false, true);
    const std::vector<int32_t> tok{1};
    const struct {
        float value;
        bool ok;
    } cases[] = {{0.0f, true},  {-0.0f, true},      {-3.5f, true},
                 {0.5f, false}, {-INFINITY, false}, {NAN, false}};
    for (const auto& c : cases) {
        std::vector<IterationBatchRequest> reqs(2);
        reqs[0].session = &middle;
        reqs[1].session = &terminal;
        std::vector<std::vector<float>> scores{{c.value}, {c.value}};
        auto r = activation::iteration_execution::validate_score_outputs(reqs, scores);
        EXPECT_EQ(r.has_value(), c.ok) << c.value;
        if (!c.ok) {
            EXPECT_EQ(r.error().display(), "native readout returned invalid log probabilities");
        }
        EXPECT_TRUE(scores[0].empty());
        if (c.ok) {
            EXPECT_EQ(scores[1].size(), 1u);
        }
    }
}

TEST(IterationChecks, SerialDecodeRequests) {
    activation::ActivationFrame frame;
    StageSession fresh(nullptr, true, true), established(nullptr, true, true);
    established.set_token_count(7);
    const std::vector<int32_t> one{3}, two{3, 4}, pos0{0}, pos1{1}, pos7{7}, pos8{8}, neg{-1},
        pos_two{7, 8};
    const struct {
        StageSession* s;
        std::span<const int32_t> tokens, positions;
        const activation::ActivationFrame* frame;
        bool sampled;
        const char* error;
    } cases[] = {
        {&fresh, one, pos0, &frame, true, nullptr},
        {&fresh, one, {}, &frame, true, nullptr},
        {&fresh, one, pos1, &frame, true,
         "serial decode fallback requires an established session or a framed origin decode"},
        {&fresh,
         one,
         {},
         nullptr,
         true,
         "serial decode fallback requires an established session or a framed origin decode"},
        {&established, two, {}, nullptr, true, "serial decode fallback requires exactly one token"},
        {&established, one, {}, nullptr, false, "serial decode fallback requires sampling"},
        {&established, one, pos_two, nullptr, true,
         "serial decode fallback accepts at most one explicit position"},
        {&established, one, neg, nullptr, true, "decode position is negative"},
        {&established, one, pos8, nullptr, true,
         "serial decode position 8 does not match session position 7"},
        {&established, one, pos7, nullptr, true, nullptr},
    };
    for (const auto& c : cases) {
        IterationBatchRequest r{c.tokens, c.positions, nullptr, c.frame, c.s, c.sampled, true};
        auto v = activation::iteration_execution::validate_serial_decode_request(r);
        if (c.error) {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().display(), c.error);
        } else {
            EXPECT_TRUE(v.has_value()) << v.error().display();
        }
    }
}

}  // namespace
