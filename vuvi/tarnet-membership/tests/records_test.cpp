#include "tarnet_membership/records.hpp"

#include <gtest/gtest.h>

#include "support/protobuf.hpp"
#include "tarnet_protocol/messages.hpp"
#include "tarnet_protocol/signing.hpp"

namespace mb = tarnet_membership;
namespace proto = tarnet_protocol::proto;
using support::Bytes;

namespace {

std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> s{};
    s.fill(b);
    return s;
}

mb::PeerId id_of_seed(std::uint8_t b) {
    return tarnet_protocol::ed25519_public_key(seed_of(b));
}

proto::NodeRecord body(std::string version) {
    proto::NodeRecord r;
    r.version = std::move(version);
    return r;
}

mb::VerifiedRecord signed_record(std::uint8_t who, std::uint64_t seq, std::uint64_t issued,
                                 const proto::NodeRecord& b) {
    return mb::VerifiedRecord::sign(mb::kNodeRecordPolicy, seed_of(who), seq, issued,
                                    support::protobuf::encode(b));
}

TEST(SignedRecords, HeaderAndSignatureChecksComeInOrder) {
    auto rec = signed_record(1, 7, 1000, body("0.70.0"));
    EXPECT_EQ(rec.bytes().size(), 48 + support::protobuf::encoded_len(body("0.70.0")));
    auto header = mb::RecordHeader::parse(mb::kNodeRecordPolicy, rec.bytes());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->origin, id_of_seed(1));
    EXPECT_EQ(header->seq, 7u);
    EXPECT_EQ(header->issued_at_unix_ms, 1000u);

    auto ok = mb::VerifiedRecord::verify(mb::kNodeRecordPolicy, rec.bytes(), rec.signature());
    ASSERT_TRUE(ok);
    auto decoded = support::protobuf::decode<proto::NodeRecord>(ok->body());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, "0.70.0");

    Bytes bytes = rec.bytes();
    Bytes sig(rec.signature().begin(), rec.signature().end());
    struct Case {
        const char* what;
        Bytes bytes;
        Bytes sig;
        const mb::RecordPolicy* policy;
        mb::RecordError error;
    };
    Bytes big(262145, 1);
    Bytes zero_origin = bytes;
    std::fill_n(zero_origin.begin(), 32, 0xff);  // not an Edwards point encoding
    Bytes flipped = bytes;
    flipped.back() ^= 1;
    std::vector<Case> cases = {
        {"too big", big, sig, &mb::kNodeRecordPolicy, mb::RecordError::Oversize},
        {"short", Bytes(47, 1), Bytes(3), &mb::kNodeRecordPolicy, mb::RecordError::Truncated},
        {"bad origin", zero_origin, sig, &mb::kNodeRecordPolicy,
         mb::RecordError::InvalidEndpointId},
        {"short signature", bytes, Bytes(63), &mb::kNodeRecordPolicy,
         mb::RecordError::InvalidSignatureLength},
        {"body changed", flipped, sig, &mb::kNodeRecordPolicy, mb::RecordError::BadSignature},
        {"other kind's tag", bytes, sig, &mb::kCacheAffinityPolicy, mb::RecordError::BadSignature},
    };
    for (const auto& c : cases) {
        auto r = mb::VerifiedRecord::verify(*c.policy, c.bytes, c.sig);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_EQ(mb::message(mb::RecordError::BadSignature), "record signature does not verify");
    EXPECT_EQ(
        (mb::RecordSkip{mb::RecordSkip::Kind::Invalid, mb::RecordError::Decode}.debug_string()),
        "Invalid(Decode)");
}

TEST(SignedRecords, HeldRecordsAdmitFreshNonSupersededRecordsOfOthers) {
    mb::HeldRecords<proto::NodeRecord> held(mb::kNodeRecordPolicy);
    mb::PeerId own = id_of_seed(9), a = id_of_seed(1), b = id_of_seed(2);
    std::uint64_t now = 10'000'000;
    using K = mb::RecordSkip::Kind;
    auto admit = [&](mb::PeerId sender, mb::VerifiedRecord r) {
        auto got = held.admit_verified(own, sender, std::move(r), body("x"), now);
        return got ? std::nullopt : std::optional(got.error().first.kind);
    };
    EXPECT_EQ(admit(a, signed_record(9, 1, now, body("x"))), K::OwnRecord);
    EXPECT_EQ(admit(a, signed_record(1, 5, now, body("x"))), std::nullopt);
    // Relayed: too old, too far ahead, or not newer than what is held.
    EXPECT_EQ(admit(b, signed_record(1, 6, now - 3600001, body("y"))), K::Expired);
    EXPECT_EQ(admit(b, signed_record(1, 6, now + 600001, body("y"))), K::Expired);
    EXPECT_EQ(admit(b, signed_record(1, 5, now, body("other"))), K::Superseded);
    EXPECT_EQ(admit(b, signed_record(1, 6, now, body("newer"))), std::nullopt);
    // From its origin itself, age does not matter, only the lead.
    EXPECT_EQ(admit(a, signed_record(1, 2, now - 7200000, body("old"))), std::nullopt);
    EXPECT_EQ(admit(a, signed_record(1, 2, now + 600001, body("ahead"))), K::Expired);
    // A record verified under the other policy is not this table's.
    auto foreign = mb::VerifiedRecord::sign(mb::kCacheAffinityPolicy, seed_of(2), 1, now, Bytes{});
    auto r = held.admit_verified(own, b, foreign, body("x"), now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().first.debug_string(), "Invalid(Decode)");

    EXPECT_TRUE(held.fresh(a, now - 7200000 + 3600000));
    EXPECT_FALSE(held.fresh(a, now));
    EXPECT_TRUE(held.remove(a));
    EXPECT_FALSE(held.remove(a));
}

TEST(SignedRecords, OwnRecordIsReusedUntilItChangesOrAges) {
    mb::HeldRecords<proto::NodeRecord> held(mb::kNodeRecordPolicy);
    auto seed = seed_of(3);
    Bytes b1 = support::protobuf::encode(body("1"));
    Bytes b2 = support::protobuf::encode(body("2"));
    const auto& first = held.refresh_local(seed, body("1"), b1, 1000);
    EXPECT_EQ(first.record.seq(), 1000u);
    EXPECT_EQ(held.refresh_local(seed, body("1"), b1, 1000 + 899999).record.seq(), 1000u);
    EXPECT_EQ(held.refresh_local(seed, body("1"), b1, 1000 + 900000).record.seq(), 901000u);
    // A change re-signs at once; the sequence never goes back even if the clock does.
    const auto& changed = held.refresh_local(seed, body("2"), b2, 500);
    EXPECT_EQ(changed.record.seq(), 901001u);
    EXPECT_EQ(changed.record.issued_at_unix_ms(), 500u);
    EXPECT_TRUE(mb::VerifiedRecord::verify(mb::kNodeRecordPolicy, changed.record.bytes(),
                                           changed.record.signature()));
}

}  // namespace
