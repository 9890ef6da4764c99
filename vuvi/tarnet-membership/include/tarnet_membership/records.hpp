// Signed records: a 48-byte header (origin id, then sequence number and issue time in Unix
// milliseconds, each unsigned 64-bit big-endian) followed by a protobuf body, signed by the
// origin with Ed25519 over the policy's domain tag followed by the record bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "support/encoding.hpp"
#include "tarnet_membership/peer.hpp"

namespace tarnet_membership {

inline constexpr std::size_t kRecordHeaderBytes = 48;

struct RecordPolicy {
    std::string_view domain_tag;  // printable ASCII ending in one zero byte
    std::size_t size_limit = 0;
    std::uint64_t max_age_ms = 0;
    std::uint64_t max_lead_ms = 0;
    std::uint64_t refresh_interval_ms = 0;
    bool operator==(const RecordPolicy&) const = default;
};

// 23 characters and a zero byte; 33 characters and a zero byte.
inline constexpr std::string_view kNodeRecordTag{"tarnet/signed-record/v1\0", 24};
inline constexpr std::string_view kCacheAffinityTag{"tarnet/signed-cache-affinity/v1.0\0", 34};

inline constexpr RecordPolicy kNodeRecordPolicy{kNodeRecordTag, 262144, 3600000, 600000, 900000};
inline constexpr RecordPolicy kCacheAffinityPolicy{kCacheAffinityTag, 65536, 120000, 30000, 30000};

enum class RecordError {
    Oversize,
    Truncated,
    InvalidEndpointId,
    InvalidSignatureLength,
    BadSignature,
    Decode,
};
// "signed record exceeds the size limit", ...
std::string_view message(RecordError e);
std::string_view debug_name(RecordError e);

struct RecordHeader {
    PeerId origin{};
    std::uint64_t seq = 0;
    std::uint64_t issued_at_unix_ms = 0;

    // Checks size and origin only; no signature.
    static std::expected<RecordHeader, RecordError> parse(const RecordPolicy& policy,
                                                          std::span<const std::uint8_t> bytes);
};

class VerifiedRecord {
  public:
    // Oversize, Truncated, InvalidEndpointId, InvalidSignatureLength, InvalidEndpointId (not a
    // curve point), BadSignature: the first that applies.
    static std::expected<VerifiedRecord, RecordError> verify(
        const RecordPolicy& policy, std::span<const std::uint8_t> bytes,
        std::span<const std::uint8_t> signature);
    // Signs a body as `origin_seed`'s record.
    static VerifiedRecord sign(const RecordPolicy& policy, std::span<const std::uint8_t, 32> seed,
                               std::uint64_t seq, std::uint64_t issued_at_unix_ms,
                               std::span<const std::uint8_t> body);

    const support::Bytes& bytes() const { return bytes_; }
    std::span<const std::uint8_t> body() const {
        return std::span(bytes_).subspan(kRecordHeaderBytes);
    }
    const RecordPolicy& policy() const { return policy_; }
    const PeerId& origin() const { return header_.origin; }
    std::uint64_t seq() const { return header_.seq; }
    std::uint64_t issued_at_unix_ms() const { return header_.issued_at_unix_ms; }
    const std::array<std::uint8_t, 64>& signature() const { return signature_; }

  private:
    support::Bytes bytes_;
    RecordPolicy policy_;
    RecordHeader header_;
    std::array<std::uint8_t, 64> signature_{};
};

struct RecordSkip {
    enum class Kind { OwnRecord, Superseded, Expired, Invalid };
    Kind kind;
    RecordError error = RecordError::Decode;  // Invalid only
    // "OwnRecord", "Invalid(Decode)"
    std::string debug_string() const;
};

// Records of one policy: the node's own (at most one) and the latest admitted per origin.
template <class Body>
class HeldRecords {
  public:
    struct Held {
        VerifiedRecord record;
        Body body;
    };

    explicit HeldRecords(const RecordPolicy& policy) : policy_(policy) {}
    const RecordPolicy& policy() const { return policy_; }

    std::expected<const Held*, std::pair<RecordSkip, PeerId>> admit_verified(
        const PeerId& own, const PeerId& sender, VerifiedRecord record, Body body,
        std::uint64_t now_unix_ms) {
        PeerId origin = record.origin();
        auto skip = [&](RecordSkip::Kind k, RecordError e = RecordError::Decode) {
            return std::unexpected(std::pair{RecordSkip{k, e}, origin});
        };
        if (!(record.policy() == policy_))
            return skip(RecordSkip::Kind::Invalid, RecordError::Decode);
        if (origin == own) return skip(RecordSkip::Kind::OwnRecord);
        std::uint64_t issued = record.issued_at_unix_ms();
        bool too_far_ahead = issued > now_unix_ms && issued - now_unix_ms > policy_.max_lead_ms;
        if (origin == sender) {
            if (too_far_ahead) return skip(RecordSkip::Kind::Expired);
        } else {
            bool too_old = issued < now_unix_ms && now_unix_ms - issued > policy_.max_age_ms;
            if (too_old || too_far_ahead) return skip(RecordSkip::Kind::Expired);
            auto it = held_.find(origin);
            if (it != held_.end() && it->second.record.bytes() != record.bytes()
                && it->second.record.seq() >= record.seq()) {
                return skip(RecordSkip::Kind::Superseded);
            }
        }
        auto [it, _] = held_.insert_or_assign(origin, Held{std::move(record), std::move(body)});
        return &it->second;
    }

    const Held* fresh(const PeerId& origin, std::uint64_t now_unix_ms) const {
        auto it = held_.find(origin);
        if (it == held_.end()) return nullptr;
        std::uint64_t issued = it->second.record.issued_at_unix_ms();
        if (issued < now_unix_ms && now_unix_ms - issued > policy_.max_age_ms) return nullptr;
        if (issued > now_unix_ms && issued - now_unix_ms > policy_.max_lead_ms) return nullptr;
        return &it->second;
    }

    // Keeps the own record while its body is unchanged and younger than the refresh interval;
    // otherwise signs a new one (sequence: the larger of now and the previous one plus 1).
    const Held& refresh_local(std::span<const std::uint8_t, 32> seed, Body body,
                              std::span<const std::uint8_t> encoded_body,
                              std::uint64_t now_unix_ms) {
        if (own_) {
            auto held_body = own_->record.body();
            bool same = std::equal(held_body.begin(), held_body.end(), encoded_body.begin(),
                                   encoded_body.end());
            std::uint64_t issued = own_->record.issued_at_unix_ms();
            if (same && now_unix_ms >= issued
                && now_unix_ms - issued < policy_.refresh_interval_ms) {
                return *own_;
            }
        }
        std::uint64_t seq = own_ ? std::max(now_unix_ms, own_->record.seq() + 1) : now_unix_ms;
        own_.emplace(Held{VerifiedRecord::sign(policy_, seed, seq, now_unix_ms, encoded_body),
                          std::move(body)});
        return *own_;
    }

    std::optional<Held> remove(const PeerId& origin) {
        auto it = held_.find(origin);
        if (it == held_.end()) return std::nullopt;
        Held h = std::move(it->second);
        held_.erase(it);
        return h;
    }

    const std::optional<Held>& own() const { return own_; }
    const std::map<PeerId, Held>& all() const { return held_; }
    // Drops the records of origins `keep` refuses.
    template <class Pred>
    void retain(Pred keep) {
        std::erase_if(held_, [&](const auto& kv) { return !keep(kv.first); });
    }

  private:
    RecordPolicy policy_;
    std::optional<Held> own_;
    std::map<PeerId, Held> held_;
};

}  // namespace tarnet_membership

static_assert(tarnet_membership::kNodeRecordTag.size() == 24);
static_assert(tarnet_membership::kCacheAffinityTag.size() == 34);
