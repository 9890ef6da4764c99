#include "corvel_coordinator/claim.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace coord = corvel_coordinator;
namespace proto = corvel_protocol::proto;
using coord::ClaimFence;
using coord::CoordinatorClaim;
using coord::LoadClaimRef;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

CoordinatorClaim claim(std::uint64_t term, std::uint64_t lease = kNow + 60'000) {
    return {"model", "hf://org/model", "manifest", "topo", "run-1", "node-a",
            term,    "participants",   "layout",   lease};
}

LoadClaimRef load_for(const CoordinatorClaim& c) {
    return {c.model_id,      c.package_ref,    c.manifest_sha256,
            c.topology_id,   c.run_id,         c.participant_set_hash,
            c.topology_hash, c.coordinator_id, c.coordinator_term};
}

std::string outcome(const std::expected<coord::ClaimAcceptance, coord::ClaimRejection>& r) {
    return r ? std::string("ok") : r.error().message();
}
std::string outcome(const std::expected<void, coord::LoadRejection>& r) {
    return r ? std::string("ok") : r.error().message();
}

TEST(ClaimFence, ClaimsAreCheckedInOrder) {
    using Change = std::function<void(CoordinatorClaim&)>;
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](auto& c) { c.model_id.clear(); }, "coordinator claim requires model_id"},
        {[](auto& c) { c.package_ref.clear(); }, "coordinator claim requires package_ref"},
        {[](auto& c) { c.manifest_sha256.clear(); }, "coordinator claim requires manifest_sha256"},
        {[](auto& c) {
             c.topology_id.clear();
             c.coordinator_id.clear();
         },
         "coordinator claim requires topology_id and run_id"},
        {[](auto& c) { c.run_id.clear(); }, "coordinator claim requires topology_id and run_id"},
        {[](auto& c) { c.coordinator_id.clear(); }, "coordinator claim requires coordinator_id"},
        {[](auto& c) { c.coordinator_term = 0; }, "coordinator claim requires non-zero term"},
        {[](auto& c) { c.topology_hash.clear(); },
         "coordinator claim requires participant and topology hashes"},
        {[](auto& c) { c.lease_until_unix_ms = kNow; }, "coordinator claim lease is expired"},
        {[](auto&) {}, "ok"},
    };
    for (const auto& [change, expected] : cases) {
        ClaimFence fence;
        auto c = claim(5);
        change(c);
        EXPECT_EQ(outcome(fence.accept_claim(c, kNow)), expected);
        EXPECT_EQ(fence.size(), expected == "ok" ? 1u : 0u);
    }
}

TEST(ClaimFence, TermsOnlyMoveForward) {
    ClaimFence fence;
    ASSERT_TRUE(fence.accept_claim(claim(5), kNow));

    auto stale = fence.accept_claim(claim(4), kNow);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "stale coordinator term 4 < 5");
    ASSERT_TRUE(stale.error().current);
    EXPECT_EQ(stale.error().current->coordinator_term, 5u);

    auto other_run = claim(5);
    other_run.run_id = "run-2";
    auto conflict = fence.accept_claim(other_run, kNow);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().message(), "conflicting coordinator claim for existing term");
    EXPECT_EQ(fence.find(coord::ClaimKey::of(other_run))->run_id, "run-1");

    auto renewal = fence.accept_claim(claim(5, kNow + 120'000), kNow);
    ASSERT_TRUE(renewal);
    EXPECT_FALSE(renewal->replaced_lower_term);
    EXPECT_EQ(fence.find(coord::ClaimKey::of(claim(5)))->lease_until_unix_ms, kNow + 120'000);

    auto newer = claim(6);
    newer.topology_id = "topo-2";
    auto taken = fence.accept_claim(newer, kNow);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->replaced_lower_term);
    EXPECT_EQ(taken->replaced_term, 5u);
    EXPECT_EQ(fence.size(), 1u);

    // Another package is another key.
    auto other_model = claim(1);
    other_model.model_id = "model-2";
    EXPECT_TRUE(fence.accept_claim(other_model, kNow));
    EXPECT_EQ(fence.size(), 2u);
}

TEST(ClaimFence, LoadsMustMatchTheHeldClaim) {
    ClaimFence fence;
    const auto held = claim(5);
    ASSERT_TRUE(fence.accept_claim(held, kNow));
    using Change = std::function<void(LoadClaimRef&)>;
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](auto&) {}, "ok"},
        {[](auto& l) { l.coordinator_term = 0; }, "missing coordinator term"},
        {[](auto& l) { l.coordinator_id.reset(); }, "missing coordinator id"},
        {[](auto& l) { l.manifest_sha256 = "other"; }, "missing coordinator claim"},
        {[](auto& l) { l.coordinator_term = 6; }, "coordinator term mismatch: load=6 claim=5"},
        {[](auto& l) { l.coordinator_id = "node-b"; }, "coordinator id mismatch"},
        {[](auto& l) { l.run_id = "run-0"; }, "coordinator claim does not match topology/run"},
        {[](auto& l) { l.participant_set_hash = "x"; },
         "coordinator claim participant set hash does not match load"},
        {[](auto& l) { l.topology_hash = "x"; },
         "coordinator claim topology hash does not match load"},
    };
    for (const auto& [change, expected] : cases) {
        auto load = load_for(held);
        change(load);
        EXPECT_EQ(outcome(fence.validate_load(load, kNow)), expected);
    }
    // The lease: a claim ending now is refused, a load at the lease's last millisecond passes.
    EXPECT_EQ(outcome(fence.validate_load(load_for(held), held.lease_until_unix_ms)), "ok");
    EXPECT_EQ(outcome(fence.validate_load(load_for(held), held.lease_until_unix_ms + 1)),
              "coordinator lease expired");
    EXPECT_EQ(outcome(fence.accept_claim(claim(6, kNow), kNow)),
              "coordinator claim lease is expired");
}

TEST(ClaimFence, ClaimsAndLoadsComeFromTheirMessages) {
    auto message = claim(9).to_proto();
    EXPECT_EQ(message.coordinator_term, 9u);
    EXPECT_EQ(message.topology_hash, "layout");
    EXPECT_EQ(CoordinatorClaim::from_proto(message), claim(9));

    proto::LoadStage load;
    load.model_id = "model";
    load.package_ref = "hf://org/model";
    load.manifest_sha256 = "manifest";
    load.topology_id = "topo";
    load.run_id = "run-1";
    load.participant_set_hash = "participants";
    load.topology_hash = "layout";
    load.coordinator_id = "node-a";
    load.coordinator_term = 9;
    ClaimFence fence;
    ASSERT_TRUE(fence.accept_claim(claim(9), kNow));
    EXPECT_EQ(outcome(fence.validate_load(LoadClaimRef::from_load(load), kNow)), "ok");
    load.coordinator_term = 8;  // a coordinator that lost the election
    EXPECT_EQ(outcome(fence.validate_load(LoadClaimRef::from_load(load), kNow)),
              "coordinator term mismatch: load=8 claim=9");
}

}  // namespace
