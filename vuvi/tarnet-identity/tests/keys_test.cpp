#include "tarnet_identity/keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "test_util.hpp"

namespace k = tarnet_identity::keys;
using tarnet_identity::CryptoError;
using tarnet_identity::CryptoErrorKind;
using tarnet_identity::testing::hex;
using tarnet_identity::testing::unhex;

namespace {

std::string h(const auto& bytes) {
    return hex(bytes.data(), bytes.size());
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, MatchesRfc8032Vectors) {
    struct Vec {
        const char* secret;
        const char* pub;
        const char* msg;
        const char* sig;
    };
    const Vec vecs[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
         "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
         "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
         "84dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    std::vector<std::uint8_t> enc(32, 0);
    for (const auto& v : vecs) {
        SCOPED_TRACE(v.pub);
        auto kp = k::OwnerKeypair::from_bytes(unhex(v.secret), enc);
        ASSERT_TRUE(kp.has_value());
        EXPECT_EQ(h(kp->verifying_key()), v.pub);
        auto msg = unhex(v.msg);
        auto sig = kp->sign_bytes(msg);
        EXPECT_EQ(h(sig), v.sig);
        EXPECT_TRUE(k::verify_strict(kp->verifying_key(), msg, sig));
        msg.push_back(0);
        EXPECT_FALSE(k::verify_strict(kp->verifying_key(), msg, sig));
    }
}

TEST(Ed25519, StrictVerificationRefusesMalleableAndWeakInputs) {
    auto kp = k::OwnerKeypair::generate();
    std::vector<std::uint8_t> msg = {1, 2, 3};
    auto sig = kp.sign_bytes(msg);
    // S + L (the group order) verifies under lax rules but is not canonical.
    static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                       0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                       0,    0,    0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0x10};
    auto bad = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned s = bad[32 + i] + L[i] + carry;
        bad[32 + i] = static_cast<std::uint8_t>(s);
        carry = s >> 8;
    }
    EXPECT_FALSE(k::verify_strict(kp.verifying_key(), msg, bad));
    // The identity point as a public key (small order).
    k::Bytes32 identity{};
    identity[0] = 1;
    EXPECT_FALSE(k::verify_strict(identity, msg, sig));
    EXPECT_FALSE(k::is_valid_ed25519_point(identity));
    EXPECT_TRUE(k::is_valid_ed25519_point(kp.verifying_key()));
}

TEST(X25519, PublicKeyMatchesRfc7748AndIgnoresClampedBits) {
    auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto kp = k::OwnerKeypair::from_bytes(std::vector<std::uint8_t>(32, 7), alice);
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(h(kp->encryption_public_key()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    auto flipped = alice;
    flipped[0] ^= 0x07;   // low bits cleared by clamping
    flipped[31] ^= 0xC0;  // top bits forced by clamping
    auto kp2 = k::OwnerKeypair::from_bytes(std::vector<std::uint8_t>(32, 7), flipped);
    EXPECT_EQ(kp2->encryption_public_key(), kp->encryption_public_key());
    EXPECT_EQ(h(kp2->encryption_secret_bytes()), h(flipped));  // raw bytes kept as given
}

TEST(OwnerKeypair, FromBytesChecksLengthsInOrder) {
    struct Case {
        std::size_t sign, enc;
        const char* message;
    };
    const Case cases[] = {
        {31, 33, "invalid key material: signing key must be 32 bytes"},
        {33, 32, "invalid key material: signing key must be 32 bytes"},
        {32, 33, "invalid key material: encryption key must be 32 bytes"},
        {32, 0, "invalid key material: encryption key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        auto r = k::OwnerKeypair::from_bytes(std::vector<std::uint8_t>(c.sign),
                                             std::vector<std::uint8_t>(c.enc));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CryptoErrorKind::InvalidKeyMaterial);
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(
        k::OwnerKeypair::from_bytes(std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(32)));
}

TEST(OwnerKeypair, RebuiltAndCopiedPairsAreTheSameIdentity) {
    auto a = k::OwnerKeypair::generate();
    auto b = k::OwnerKeypair::from_bytes(a.signing_seed(), a.encryption_secret_bytes());
    ASSERT_TRUE(b.has_value());
    k::OwnerKeypair c = a;
    for (const k::OwnerKeypair* x : {&*b, &c}) {
        EXPECT_EQ(x->owner_id(), a.owner_id());
        EXPECT_EQ(x->encryption_public_key(), a.encryption_public_key());
        EXPECT_EQ(x->sign_bytes("msg"), a.sign_bytes("msg"));
    }
    auto other = k::OwnerKeypair::generate();
    EXPECT_NE(other.owner_id(), a.owner_id());
}

TEST(OwnerKeypair, OwnerIdIsSha256OfTheVerifyingKey) {
    auto kp = k::OwnerKeypair::generate();
    unsigned char d[32];
    crypto_hash_sha256(d, kp.verifying_key().data(), 32);
    EXPECT_EQ(kp.owner_id(), hex(d, 32));
    EXPECT_EQ(k::owner_id_from_verifying_key(kp.verifying_key()), kp.owner_id());
    EXPECT_EQ(kp.owner_id().size(), 64u);
    EXPECT_EQ(kp.owner_id().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CryptoError, MessagesAndDebugText) {
    using tarnet_identity::IoError;
    struct Case {
        CryptoError e;
        const char* message;
        const char* debug;
    };
    const Case cases[] = {
        {CryptoError::keystore_not_found("/x"), "keystore not found at /x",
         "KeystoreNotFound { path: \"/x\" }"},
        {CryptoError::keystore_already_exists("/x"),
         "keystore already exists at /x (use --force to overwrite)",
         "KeystoreAlreadyExists { path: \"/x\" }"},
        {CryptoError::decryption_failed(), "wrong passphrase or corrupted keystore",
         "DecryptionFailed"},
        {CryptoError::invalid_signature(), "invalid signature", "InvalidSignature"},
        {CryptoError::unsupported_version(7), "unsupported keystore version: 7",
         "UnsupportedVersion { version: 7 }"},
        {CryptoError::verification_failed("r"), "envelope verification failed: r",
         "VerificationFailed { reason: \"r\" }"},
        {CryptoError::missing_passphrase(),
         "missing owner passphrase and no interactive terminal is available", "MissingPassphrase"},
        {CryptoError::keychain_unavailable("r"), "OS keychain unavailable: r",
         "KeychainUnavailable { reason: \"r\" }"},
        {CryptoError::keychain_access_denied("r"), "OS keychain access denied: r",
         "KeychainAccessDenied { reason: \"r\" }"},
        {CryptoError::io(IoError::custom(std::errc::no_such_file_or_directory, "gone")), "gone",
         "Io(gone)"},
        {CryptoError::json("bad at line 1 column 2"), "bad at line 1 column 2",
         "Json(bad at line 1 column 2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.message);
        EXPECT_EQ(c.e.debug_string(), c.debug);
    }
}

}  // namespace
