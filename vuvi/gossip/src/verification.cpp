// Signature checks of gossip records: the per-node budget and the cache of verified records.
#include "support/protobuf.hpp"
#include "tarnet_membership/conversions.hpp"
#include "tarnet_protocol/control.hpp"
#include "vuvi/gossip/gossip.hpp"

namespace vuvi::gossip {

namespace pb = support::protobuf;
using tarnet_membership::RecordError;
using tarnet_membership::RecordHeader;
using tarnet_membership::RecordPolicy;

std::expected<VerifiedRecord, RecordError> VerificationCache::verify(
    const RecordPolicy& policy, std::span<const std::uint8_t> bytes,
    std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return std::unexpected(RecordError::InvalidSignatureLength);
    Key key{std::string(policy.domain_tag), {}};
    std::copy(signature.begin(), signature.end(), key.second.begin());
    {
        std::lock_guard lk(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.policy == policy
            && std::equal(it->second.bytes.begin(), it->second.bytes.end(), bytes.begin(),
                          bytes.end())) {
            ++hits_;
            return it->second.record;
        }
    }
    auto verified = VerifiedRecord::verify(policy, bytes, signature);
    if (!verified) return verified;
    if (max_entries_ == 0 || bytes.size() > max_bytes_) return verified;
    std::lock_guard lk(mutex_);
    if (entries_.contains(key)) return verified;
    while (!order_.empty()
           && (entries_.size() >= max_entries_ || bytes_ + bytes.size() > max_bytes_)) {
        auto old = entries_.find(order_.front());
        if (old != entries_.end()) {
            bytes_ -= old->second.bytes.size();
            entries_.erase(old);
        }
        order_.pop_front();
    }
    if (entries_.size() >= max_entries_ || bytes_ + bytes.size() > max_bytes_) return verified;
    order_.push_back(key);
    bytes_ += bytes.size();
    entries_.emplace(key, Entry{policy, support::Bytes(bytes.begin(), bytes.end()), *verified});
    return verified;
}

std::size_t VerificationCache::size() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}
std::uint64_t VerificationCache::hits() const {
    std::lock_guard lk(mutex_);
    return hits_;
}

bool VerificationGate::charge(const PeerId& sender, std::uint64_t records, std::uint64_t bytes,
                              Instant now) {
    std::lock_guard lk(mutex_);
    std::erase_if(usage_, [&](const auto& kv) { return now - kv.second.window_start >= kWindow; });
    auto it = usage_.find(sender);
    if (it == usage_.end()) {
        if (usage_.size() >= kMaxPeers) return false;
        it = usage_.emplace(sender, Usage{0, 0, now}).first;
    }
    if (it->second.records + records > kMaxRecords || it->second.bytes + bytes > kMaxBytes)
        return false;
    it->second.records += records;
    it->second.bytes += bytes;
    return true;
}

PreparedRecords verify_records(VerificationCache& cache, const PeerId& sender,
                               const std::vector<proto::SignedNodeRecord>& nodes,
                               const std::vector<proto::SignedCacheAffinity>& affinity,
                               std::uint64_t now_unix_ms) {
    PreparedRecords out;
    for (const auto& r : nodes) {
        auto h = RecordHeader::parse(tarnet_membership::kNodeRecordPolicy, r.signed_);
        if (h && h->origin == sender) out.sender_node_record = true;
        auto v = cache.verify(tarnet_membership::kNodeRecordPolicy, r.signed_, r.signature);
        if (!v) continue;
        auto body = pb::decode<proto::NodeRecord>(v->body());
        if (!body || !tarnet_protocol::validate_node_record(*body)) continue;
        out.nodes.push_back({std::move(*v), r.hop, std::move(*body)});
    }
    for (const auto& r : affinity) {
        auto h = RecordHeader::parse(tarnet_membership::kCacheAffinityPolicy, r.signed_);
        if (h && h->origin == sender) out.sender_affinity_record = true;
        auto v = cache.verify(tarnet_membership::kCacheAffinityPolicy, r.signed_, r.signature);
        if (!v) continue;
        auto body = pb::decode<proto::CacheAffinityAdvertisement>(v->body());
        if (!body) continue;
        auto local = tarnet_membership::proto_cache_affinity_to_local(*body, now_unix_ms);
        if (!local) continue;
        out.affinity.push_back({std::move(*v), std::move(*local)});
    }
    return out;
}

}  // namespace vuvi::gossip
