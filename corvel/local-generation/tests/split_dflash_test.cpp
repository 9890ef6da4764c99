// Split DFlash placement: the stage-0 plan, encodings and their row sizes, the downstream
// feature bytes, the borrowed target tensor, and the runtime's refusals of captures and drafts.
#include <corvel_serving/frontend/split_dflash.hpp>

#include <support/json.hpp>

#include <gtest/gtest.h>

namespace {

namespace sd = corvel_serving::frontend::split_dflash;
namespace spec = corvel_serving::frontend::speculative;
using E = sd::DFlashFeatureEncoding;

TEST(SplitDFlash, StageZeroPlanEncodingsAndFeatureBytes) {
    spec::SpeculativeDecodeConfig c;
    EXPECT_FALSE(sd::split_stage0_plan(c).has_value());
    for (auto [max, k] : {std::pair<std::optional<uint64_t>, uint64_t>{std::nullopt, 15},
                          {0, 1},
                          {40, 15},
                          {6, 6}}) {
        c.dflash = spec::DFlashProposalConfig{max, "draft.gguf", {}, {}};
        c.ngram_proposer = spec::NgramProposerSettings{};
        auto plan = sd::split_stage0_plan(c);
        ASSERT_TRUE(plan.has_value());
        EXPECT_TRUE(plan->native_mtp.enabled);
        EXPECT_EQ(plan->native_mtp.max_draft_tokens, k);
        EXPECT_EQ(plan->native_mtp.min_draft_tokens, 1u);
        EXPECT_EQ(plan->verify_window.min_tokens, k);
        EXPECT_EQ(plan->verify_window.max_tokens, k);
        EXPECT_FALSE(plan->dflash || plan->ngram_proposer);
    }

    EXPECT_EQ(sd::parse_feature_encoding(" Q8 "), E::Q8);
    EXPECT_FALSE(sd::parse_feature_encoding("").has_value());
    EXPECT_FALSE(sd::parse_feature_encoding("q5").has_value());
    EXPECT_EQ(sd::settled_feature_encoding({E::Bf16, E::Q8}), E::Q8);
    EXPECT_EQ(sd::settled_feature_encoding({E::Q4, E::Bf16}), E::Q4);
    EXPECT_FALSE(sd::settled_feature_encoding({E::Bf16}).has_value());
    EXPECT_FALSE(sd::settled_feature_encoding({}).has_value());
    EXPECT_EQ(sd::feature_row_bytes(E::Q8, 64), 68u);
    EXPECT_EQ(sd::feature_row_bytes(E::Q4, 70), 36u + 2 + 3 + 3);  // 18 x 2, then 2 + 3, to 4

    spec::DFlashProposalConfig plan{std::nullopt, "d.gguf", {2, 10, 20, 30}, {}};
    EXPECT_EQ(sd::downstream_feature_bytes_per_token(plan, 10, 4096), 24576u);
    EXPECT_EQ(sd::downstream_feature_bytes_per_token(plan, 10, 1), 3u * 4);
    plan.target_layers = {-1};
    EXPECT_EQ(sd::downstream_feature_bytes_per_token(plan, 1000, 8), 16u);
}

TEST(SplitDFlash, BorrowedTargetTensorAndPlacement) {
    sd::SplitDFlashStage stage;
    stage.draft_path = "/nonexistent/draft.gguf";
    const std::vector<std::string> resident{"blk.3.x", "output.weight"};
    EXPECT_EQ(*sd::borrowed_resident_tensor_ids(stage, true, resident),
              (std::vector<std::string>{"blk.3.x", "output.weight", "token_embd.weight"}));
    EXPECT_FALSE(sd::borrowed_resident_tensor_ids(stage, false, resident).has_value());
    EXPECT_FALSE(sd::borrowed_resident_tensor_ids(stage, true, {"blk.3.x"}).has_value());

    sd::StageLoadPackage package{resident, R"({"version":1})"};
    ASSERT_TRUE(*sd::load_borrowed_target_tensors(package, stage, true));
    EXPECT_EQ(package.resident_tensor_ids.back(), "token_embd.weight");
    EXPECT_EQ(package.execution_contract, R"({"borrowed":["token_embd.weight"],"version":1})");
    EXPECT_FALSE(*sd::load_borrowed_target_tensors(package, stage, true));  // twice: no change
    sd::StageLoadPackage bad{resident, R"({"borrowed":"x"})"};
    EXPECT_EQ(sd::load_borrowed_target_tensors(bad, stage, true).error().message,
              "the contract's borrowed tensors are not an array");
    sd::StageLoadPackage not_object{resident, "[1]"};
    EXPECT_EQ(sd::load_borrowed_target_tensors(not_object, stage, true).error().message,
              "the stage execution contract is not an object");

    // The final stage without the draft file serves without speculation; a stage that would
    // capture target rows gets the runtime's refusal.
    auto absent = sd::attach_split_dflash({"s2", 8, 16, false}, stage);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    auto capture = sd::attach_split_dflash({"s0", 0, 8, true}, stage);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().status, 400);

    spec::DFlashProposalConfig plan{3, "d.gguf", {}, std::string("q4")};
    EXPECT_EQ(sd::SplitDFlashStage::from_draft(plan, true, 5).error().message,
              "read DFlash target layers from d.gguf");
    plan.target_layers = {4, 8};
    auto built = sd::SplitDFlashStage::from_draft(plan, false, 5);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(built->draft_path.has_value());
    EXPECT_EQ(built->feature_encoding, E::Q4);
    EXPECT_EQ(built->draft_gpu_layers, 5);
}

}  // namespace
