// Coordinator claims and the fence a stage host keeps over them.
//
// A split model is loaded by one coordinator at a time. Before it loads stages, the coordinator
// claims the model package and topology for an election term until a lease time; every stage load
// then refers to that claim. The fence accepts claims only in increasing term order (or a renewal
// of the same claim) and admits a load only when it matches the accepted claim exactly and the
// lease has not run out, so a node ignores a coordinator that lost an election or whose lease
// lapsed. The fence is plain data: its owner provides exclusion (accept_claim writes,
// validate_load reads).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvel_protocol/stage_messages.hpp"

namespace corvel_coordinator {

struct CoordinatorClaim {
    std::string model_id;
    std::string package_ref;
    std::string manifest_sha256;
    std::string topology_id;
    std::string run_id;
    std::string coordinator_id;  // text form of the coordinating node's identity
    std::uint64_t coordinator_term = 0;
    std::string participant_set_hash;
    std::string topology_hash;
    std::uint64_t lease_until_unix_ms = 0;

    static CoordinatorClaim from_proto(const corvel_protocol::proto::ClaimCoordinator& message);
    corvel_protocol::proto::ClaimCoordinator to_proto() const;
    friend bool operator==(const CoordinatorClaim&, const CoordinatorClaim&) = default;
};

// The fence holds at most one claim per model package.
struct ClaimKey {
    std::string model_id;
    std::string package_ref;
    std::string manifest_sha256;
    static ClaimKey of(const CoordinatorClaim& claim);
    friend bool operator==(const ClaimKey&, const ClaimKey&) = default;
};

struct ClaimKeyHash {
    std::size_t operator()(const ClaimKey& key) const;
};

// What a stage load carries of its claim.
struct LoadClaimRef {
    std::string model_id;
    std::string package_ref;
    std::string manifest_sha256;
    std::string topology_id;
    std::string run_id;
    std::string participant_set_hash;
    std::string topology_hash;
    std::optional<std::string> coordinator_id;
    std::uint64_t coordinator_term = 0;  // 0: the load carries none

    static LoadClaimRef from_load(const corvel_protocol::proto::LoadStage& load);
};

struct ClaimAcceptance {
    CoordinatorClaim claim;
    bool replaced_lower_term = false;
    std::uint64_t replaced_term = 0;  // meaningful when replaced_lower_term
};

struct ClaimRejection {
    enum class Kind : std::uint8_t {
        MissingModel,
        MissingPackage,
        MissingManifest,
        MissingTopologyOrRun,
        MissingCoordinator,
        ZeroTerm,
        MissingHashes,
        ExpiredLease,
        StaleTerm,
        ConflictingClaim,
    };
    Kind kind = Kind::MissingModel;
    std::uint64_t term = 0;                   // StaleTerm: the refused claim's term
    std::uint64_t current_term = 0;           // StaleTerm: the held claim's term
    std::optional<CoordinatorClaim> current;  // StaleTerm, ConflictingClaim: the held claim

    std::string message() const;
};

struct LoadRejection {
    enum class Kind : std::uint8_t {
        MissingTerm,
        MissingCoordinatorId,
        MissingClaim,
        TermMismatch,
        CoordinatorMismatch,
        TopologyOrRunMismatch,
        ParticipantSetMismatch,
        TopologyHashMismatch,
        LeaseExpired,
    };
    Kind kind = Kind::MissingClaim;
    std::uint64_t load_term = 0;   // TermMismatch
    std::uint64_t claim_term = 0;  // TermMismatch

    std::string message() const;
};

// True when the two claims agree on every text field (the term and the lease may differ).
bool same_claim_epoch(const CoordinatorClaim& a, const CoordinatorClaim& b);

class ClaimFence {
  public:
    // `now_unix_ms` is the wall clock (0 before the epoch); the lease must end after it.
    std::expected<ClaimAcceptance, ClaimRejection> accept_claim(CoordinatorClaim claim,
                                                                std::uint64_t now_unix_ms);
    // A load passes while now is at most the held claim's lease end.
    std::expected<void, LoadRejection> validate_load(const LoadClaimRef& load,
                                                     std::uint64_t now_unix_ms) const;
    const CoordinatorClaim* find(const ClaimKey& key) const;
    std::size_t size() const { return claims_.size(); }

  private:
    std::unordered_map<ClaimKey, CoordinatorClaim, ClaimKeyHash> claims_;
};

}  // namespace corvel_coordinator
