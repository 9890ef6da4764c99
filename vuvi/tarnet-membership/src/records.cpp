#include "tarnet_membership/records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/propagate.hpp"
#include "tarnet_identity/keys.hpp"
#include "tarnet_protocol/signing.hpp"

namespace tarnet_membership {

namespace keys = tarnet_identity::keys;

std::string_view message(RecordError e) {
    switch (e) {
        case RecordError::Oversize:
            return "signed record exceeds the size limit";
        case RecordError::Truncated:
            return "signed record is shorter than its header";
        case RecordError::InvalidEndpointId:
            return "signed record names an invalid endpoint id";
        case RecordError::InvalidSignatureLength:
            return "record signature is not 64 bytes";
        case RecordError::BadSignature:
            return "record signature does not verify";
        case RecordError::Decode:
            return "record body is not valid for its kind";
    }
    return "";
}

std::string_view debug_name(RecordError e) {
    switch (e) {
        case RecordError::Oversize:
            return "Oversize";
        case RecordError::Truncated:
            return "Truncated";
        case RecordError::InvalidEndpointId:
            return "InvalidEndpointId";
        case RecordError::InvalidSignatureLength:
            return "InvalidSignatureLength";
        case RecordError::BadSignature:
            return "BadSignature";
        case RecordError::Decode:
            return "Decode";
    }
    return "";
}

std::string RecordSkip::debug_string() const {
    switch (kind) {
        case Kind::OwnRecord:
            return "OwnRecord";
        case Kind::Superseded:
            return "Superseded";
        case Kind::Expired:
            return "Expired";
        case Kind::Invalid:
            return fmt::format("Invalid({})", debug_name(error));
    }
    return "";
}

namespace {

std::uint64_t be64(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | b[static_cast<std::size_t>(i)];
    return v;
}

void put_be64(support::Bytes& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

support::Bytes signed_input(const RecordPolicy& policy, std::span<const std::uint8_t> bytes) {
    support::Bytes input(policy.domain_tag.begin(), policy.domain_tag.end());
    input.insert(input.end(), bytes.begin(), bytes.end());
    return input;
}

}  // namespace

std::expected<RecordHeader, RecordError> RecordHeader::parse(const RecordPolicy& policy,
                                                             std::span<const std::uint8_t> bytes) {
    if (bytes.size() > policy.size_limit) return std::unexpected(RecordError::Oversize);
    if (bytes.size() < kRecordHeaderBytes) return std::unexpected(RecordError::Truncated);
    RecordHeader h;
    std::copy_n(bytes.begin(), 32, h.origin.begin());
    if (!keys::is_valid_ed25519_point(h.origin)) {
        return std::unexpected(RecordError::InvalidEndpointId);
    }
    h.seq = be64(bytes.subspan(32, 8));
    h.issued_at_unix_ms = be64(bytes.subspan(40, 8));
    return h;
}

std::expected<VerifiedRecord, RecordError> VerifiedRecord::verify(
    const RecordPolicy& policy, std::span<const std::uint8_t> bytes,
    std::span<const std::uint8_t> signature) {
    ZZ_ASSIGN_OR_RETURN(auto header, RecordHeader::parse(policy, bytes));
    if (signature.size() != 64) return std::unexpected(RecordError::InvalidSignatureLength);
    if (!keys::is_valid_ed25519_point(header.origin)) {
        return std::unexpected(RecordError::InvalidEndpointId);
    }
    keys::Signature sig{};
    std::copy(signature.begin(), signature.end(), sig.begin());
    if (!keys::verify_strict(header.origin, signed_input(policy, bytes), sig)) {
        return std::unexpected(RecordError::BadSignature);
    }
    VerifiedRecord r;
    r.bytes_.assign(bytes.begin(), bytes.end());
    r.policy_ = policy;
    r.header_ = header;
    r.signature_ = sig;
    return r;
}

VerifiedRecord VerifiedRecord::sign(const RecordPolicy& policy,
                                    std::span<const std::uint8_t, 32> seed, std::uint64_t seq,
                                    std::uint64_t issued_at_unix_ms,
                                    std::span<const std::uint8_t> body) {
    VerifiedRecord r;
    auto origin = tarnet_protocol::ed25519_public_key(seed);
    r.bytes_.assign(origin.begin(), origin.end());
    put_be64(r.bytes_, seq);
    put_be64(r.bytes_, issued_at_unix_ms);
    r.bytes_.insert(r.bytes_.end(), body.begin(), body.end());
    r.policy_ = policy;
    r.header_ = {origin, seq, issued_at_unix_ms};
    r.signature_ = tarnet_protocol::ed25519_sign(seed, signed_input(policy, r.bytes_));
    return r;
}

}  // namespace tarnet_membership
