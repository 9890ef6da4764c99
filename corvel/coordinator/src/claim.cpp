#include "corvel_coordinator/claim.hpp"

#include <fmt/format.h>

#include <functional>

namespace corvel_coordinator {

namespace proto = corvel_protocol::proto;

CoordinatorClaim CoordinatorClaim::from_proto(const proto::ClaimCoordinator& m) {
    return {m.model_id,      m.package_ref,        m.manifest_sha256,  m.topology_id,
            m.run_id,        m.coordinator_id,     m.coordinator_term, m.participant_set_hash,
            m.topology_hash, m.lease_until_unix_ms};
}

proto::ClaimCoordinator CoordinatorClaim::to_proto() const {
    return {model_id,      package_ref,        manifest_sha256,  topology_id,
            run_id,        coordinator_id,     coordinator_term, participant_set_hash,
            topology_hash, lease_until_unix_ms};
}

ClaimKey ClaimKey::of(const CoordinatorClaim& claim) {
    return {claim.model_id, claim.package_ref, claim.manifest_sha256};
}

std::size_t ClaimKeyHash::operator()(const ClaimKey& key) const {
    std::hash<std::string> h;
    std::size_t seed = h(key.model_id);
    for (const std::string* part : {&key.package_ref, &key.manifest_sha256})
        seed ^= h(*part) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed;
}

LoadClaimRef LoadClaimRef::from_load(const proto::LoadStage& load) {
    return {load.model_id,      load.package_ref,    load.manifest_sha256,
            load.topology_id,   load.run_id,         load.participant_set_hash,
            load.topology_hash, load.coordinator_id, load.coordinator_term};
}

std::string ClaimRejection::message() const {
    switch (kind) {
        case Kind::MissingModel:
            return "coordinator claim requires model_id";
        case Kind::MissingPackage:
            return "coordinator claim requires package_ref";
        case Kind::MissingManifest:
            return "coordinator claim requires manifest_sha256";
        case Kind::MissingTopologyOrRun:
            return "coordinator claim requires topology_id and run_id";
        case Kind::MissingCoordinator:
            return "coordinator claim requires coordinator_id";
        case Kind::ZeroTerm:
            return "coordinator claim requires non-zero term";
        case Kind::MissingHashes:
            return "coordinator claim requires participant and topology hashes";
        case Kind::ExpiredLease:
            return "coordinator claim lease is expired";
        case Kind::StaleTerm:
            return fmt::format("stale coordinator term {} < {}", term, current_term);
        case Kind::ConflictingClaim:
            return "conflicting coordinator claim for existing term";
    }
    return "coordinator claim rejected";
}

std::string LoadRejection::message() const {
    switch (kind) {
        case Kind::MissingTerm:
            return "missing coordinator term";
        case Kind::MissingCoordinatorId:
            return "missing coordinator id";
        case Kind::MissingClaim:
            return "missing coordinator claim";
        case Kind::TermMismatch:
            return fmt::format("coordinator term mismatch: load={} claim={}", load_term,
                               claim_term);
        case Kind::CoordinatorMismatch:
            return "coordinator id mismatch";
        case Kind::TopologyOrRunMismatch:
            return "coordinator claim does not match topology/run";
        case Kind::ParticipantSetMismatch:
            return "coordinator claim participant set hash does not match load";
        case Kind::TopologyHashMismatch:
            return "coordinator claim topology hash does not match load";
        case Kind::LeaseExpired:
            return "coordinator lease expired";
    }
    return "coordinator load rejected";
}

bool same_claim_epoch(const CoordinatorClaim& a, const CoordinatorClaim& b) {
    return a.model_id == b.model_id && a.package_ref == b.package_ref
           && a.manifest_sha256 == b.manifest_sha256 && a.topology_id == b.topology_id
           && a.run_id == b.run_id && a.coordinator_id == b.coordinator_id
           && a.participant_set_hash == b.participant_set_hash
           && a.topology_hash == b.topology_hash;
}

std::expected<ClaimAcceptance, ClaimRejection> ClaimFence::accept_claim(CoordinatorClaim claim,
                                                                        std::uint64_t now) {
    using K = ClaimRejection::Kind;
    auto reject = [](K kind) { return std::unexpected(ClaimRejection{kind, 0, 0, std::nullopt}); };
    if (claim.model_id.empty()) return reject(K::MissingModel);
    if (claim.package_ref.empty()) return reject(K::MissingPackage);
    if (claim.manifest_sha256.empty()) return reject(K::MissingManifest);
    if (claim.topology_id.empty() || claim.run_id.empty()) return reject(K::MissingTopologyOrRun);
    if (claim.coordinator_id.empty()) return reject(K::MissingCoordinator);
    if (claim.coordinator_term == 0) return reject(K::ZeroTerm);
    if (claim.participant_set_hash.empty() || claim.topology_hash.empty()) {
        return reject(K::MissingHashes);
    }
    if (claim.lease_until_unix_ms <= now) return reject(K::ExpiredLease);

    ClaimKey key = ClaimKey::of(claim);
    ClaimAcceptance accepted;
    if (auto it = claims_.find(key); it != claims_.end()) {
        const CoordinatorClaim& held = it->second;
        if (claim.coordinator_term < held.coordinator_term) {
            return std::unexpected(
                ClaimRejection{K::StaleTerm, claim.coordinator_term, held.coordinator_term, held});
        }
        if (claim.coordinator_term == held.coordinator_term && !same_claim_epoch(claim, held)) {
            return std::unexpected(ClaimRejection{K::ConflictingClaim, 0, 0, held});
        }
        accepted.replaced_lower_term = held.coordinator_term < claim.coordinator_term;
        accepted.replaced_term = held.coordinator_term;
        it->second = claim;
    } else {
        claims_.emplace(std::move(key), claim);
    }
    accepted.claim = std::move(claim);
    return accepted;
}

std::expected<void, LoadRejection> ClaimFence::validate_load(const LoadClaimRef& load,
                                                             std::uint64_t now) const {
    using K = LoadRejection::Kind;
    auto reject = [](K kind) { return std::unexpected(LoadRejection{kind, 0, 0}); };
    if (load.coordinator_term == 0) return reject(K::MissingTerm);
    if (!load.coordinator_id) return reject(K::MissingCoordinatorId);
    const CoordinatorClaim* held = find({load.model_id, load.package_ref, load.manifest_sha256});
    if (!held) return reject(K::MissingClaim);
    if (load.coordinator_term != held->coordinator_term) {
        return std::unexpected(
            LoadRejection{K::TermMismatch, load.coordinator_term, held->coordinator_term});
    }
    if (*load.coordinator_id != held->coordinator_id) return reject(K::CoordinatorMismatch);
    if (load.topology_id != held->topology_id || load.run_id != held->run_id) {
        return reject(K::TopologyOrRunMismatch);
    }
    if (load.participant_set_hash != held->participant_set_hash) {
        return reject(K::ParticipantSetMismatch);
    }
    if (load.topology_hash != held->topology_hash) return reject(K::TopologyHashMismatch);
    if (held->lease_until_unix_ms < now) return reject(K::LeaseExpired);
    return {};
}

const CoordinatorClaim* ClaimFence::find(const ClaimKey& key) const {
    auto it = claims_.find(key);
    return it == claims_.end() ? nullptr : &it->second;
}

}  // namespace corvel_coordinator
