#include "tarnet_identity/keystore.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "support/json.hpp"
#include "test_util.hpp"

namespace ks = tarnet_identity::keystore;
namespace k = tarnet_identity::keys;
namespace json = support::json;
using tarnet_identity::CryptoErrorKind;
using namespace tarnet_identity::testing;

namespace {

json::Value load_json(const std::filesystem::path& p) {
    auto v = json::parse(read_file(p));
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value();
}

// Rewrites a keystore file after `edit` changed its JSON.
template <class F>
void edit_file(const std::filesystem::path& p, F&& edit) {
    json::Value v = load_json(p);
    edit(v.as_object());
    write_file(p, json::to_string_pretty(v));
}

std::string error_message(const std::filesystem::path& p, const std::optional<std::string>& pass) {
    auto r = ks::load_keystore(p, pass);
    EXPECT_FALSE(r.has_value()) << p;
    return r ? std::string() : r.error().message();
}

TEST(Keystore, PlainRoundTripIgnoresAnyPassphrase) {
    TempDir dir;
    auto path = dir / "sub/dir/owner-keystore.json";
    auto kp = k::OwnerKeypair::generate();
    ASSERT_TRUE(ks::save_keystore(path, kp, std::nullopt, false));
    EXPECT_EQ(mode_of(path), 0600u);
    for (std::optional<std::string> pass :
         {std::optional<std::string>{}, std::optional<std::string>{"anything"}}) {
        auto back = ks::load_keystore(path, pass);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->owner_id(), kp.owner_id());
        EXPECT_EQ(back->signing_seed(), kp.signing_seed());
        EXPECT_EQ(back->encryption_secret_bytes(), kp.encryption_secret_bytes());
    }
    auto info = ks::keystore_metadata(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->encrypted);
    EXPECT_EQ(info->owner_id, kp.owner_id());
    EXPECT_EQ(info->signing_public_key, hex(kp.verifying_key().data(), 32));
}

TEST(Keystore, FileLayoutIsPrettyOrderedAndWithoutTrailingNewline) {
    TempDir dir;
    auto path = dir / "ks.json";
    auto kp = k::OwnerKeypair::generate();
    ASSERT_TRUE(ks::save_keystore(path, kp, std::string("pw"), false));
    std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"owner_id\": \""));
    EXPECT_TRUE(text.ends_with("\n}"));
    const char* keys[] = {"version",
                          "owner_id",
                          "created_at",
                          "encrypted",
                          "signing_secret_key",
                          "signing_public_key",
                          "encryption_secret_key",
                          "encryption_public_key",
                          "kdf",
                          "argon2_salt",
                          "argon2_m_cost",
                          "argon2_t_cost",
                          "argon2_p_cost",
                          "nonce",
                          "ciphertext"};
    std::size_t pos = 0;
    for (const char* key : keys) {
        auto at = text.find(std::string("\"") + key + "\": ", pos);
        ASSERT_NE(at, std::string::npos) << key;
        pos = at;
    }
    auto v = load_json(path);
    EXPECT_TRUE(v["signing_secret_key"].is_null());
    EXPECT_TRUE(v["encryption_secret_key"].is_null());
    EXPECT_EQ(v["kdf"].as_string(), "argon2id-chacha20poly1305");
    EXPECT_EQ(v["argon2_salt"].as_string().size(), 32u);
    EXPECT_EQ(v["nonce"].as_string().size(), 24u);
    EXPECT_EQ(v["argon2_m_cost"].as_u64(), 19456u);
    EXPECT_EQ(v["argon2_t_cost"].as_u64(), 2u);
    EXPECT_EQ(v["argon2_p_cost"].as_u64(), 1u);
    std::string created(v["created_at"].as_string());
    EXPECT_TRUE(created.ends_with("+00:00")) << created;
    EXPECT_EQ(created[10], 'T');
    // The secret payload does not appear in clear anywhere in the file.
    EXPECT_EQ(text.find(hex(kp.signing_seed().data(), 32)), std::string::npos);
}

TEST(Keystore, EncryptedRoundTripAndRefusals) {
    TempDir dir;
    auto path = dir / "ks.json";
    auto kp = k::OwnerKeypair::generate();
    ASSERT_TRUE(ks::save_keystore(path, kp, std::string(""), false));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(error_message(path, std::nullopt), "wrong passphrase or corrupted keystore");
    EXPECT_EQ(error_message(path, std::string("x")), "wrong passphrase or corrupted keystore");
    auto back = ks::load_keystore(path, std::string(""));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->owner_id(), kp.owner_id());

    // One flipped digit of the ciphertext fails authentication.
    edit_file(path, [](json::Object& o) {
        std::string ct(o.find("ciphertext")->as_string());
        ct[5] = ct[5] == '0' ? '1' : '0';
        o.insert_or_assign("ciphertext", json::Value(ct));
    });
    auto r = ks::load_keystore(path, std::string(""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CryptoErrorKind::DecryptionFailed);
}

// Builds an encrypted keystore with the crypto libraries directly, as another writer would.
std::string independent_keystore(const k::OwnerKeypair& kp, const std::string& pass,
                                 std::uint32_t m, std::uint32_t t, std::uint32_t p,
                                 bool write_costs) {
    std::uint8_t salt[16], nonce[12], key[32];
    for (int i = 0; i < 16; ++i)
        salt[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (int i = 0; i < 12; ++i)
        nonce[i] = static_cast<std::uint8_t>(200 - i);
    EXPECT_EQ(argon2id_hash_raw(t, m, p, pass.data(), pass.size(), salt, 16, key, 32), ARGON2_OK);
    std::string payload =
        "{\"encryption_secret_key\":\"" + hex(kp.encryption_secret_bytes().data(), 32)
        + "\",\"extra\":1,\"signing_secret_key\":\"" + hex(kp.signing_seed().data(), 32) + "\"}";
    std::vector<std::uint8_t> ct(payload.size() + 16);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        ct.data(), &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
        nullptr, 0, nullptr, nonce, key);
    json::Value v = json::Value::object();
    auto& o = v.as_object();
    o.insert_or_assign("version", json::Value(1));
    o.insert_or_assign("owner_id", json::Value(kp.owner_id()));
    o.insert_or_assign("created_at", json::Value("2026-01-01T00:00:00+00:00"));
    o.insert_or_assign("encrypted", json::Value(true));
    o.insert_or_assign("argon2_salt", json::Value(hex(salt, 16)));
    o.insert_or_assign("nonce", json::Value(hex(nonce, 12)));
    o.insert_or_assign("ciphertext", json::Value(hex(ct.data(), len)));
    o.insert_or_assign("unknown_key", json::Value("ignored"));
    if (write_costs) {
        o.insert_or_assign("argon2_m_cost", json::Value(m));
        o.insert_or_assign("argon2_t_cost", json::Value(t));
        o.insert_or_assign("argon2_p_cost", json::Value(p));
    } else {
        o.insert_or_assign("argon2_m_cost", json::Value());
    }
    return json::to_string(v);
}

TEST(Keystore, OpensAKeystoreWrittenWithFixedIndependentParameters) {
    TempDir dir;
    auto kp = k::OwnerKeypair::from_bytes(std::vector<std::uint8_t>(32, 0x11),
                                          std::vector<std::uint8_t>(32, 0x22));
    ASSERT_TRUE(kp.has_value());
    struct Case {
        std::uint32_t m, t, p;
        bool write_costs;
    };
    const Case cases[] = {{64, 3, 2, true}, {19456, 2, 1, false}};
    for (const auto& c : cases) {
        auto path = dir / ("fixed-" + std::to_string(c.m) + ".json");
        write_file(path, independent_keystore(*kp, "correct horse", c.m, c.t, c.p, c.write_costs));
        auto back = ks::load_keystore(path, std::string("correct horse"));
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->signing_seed(), kp->signing_seed());
        EXPECT_EQ(back->encryption_secret_bytes(), kp->encryption_secret_bytes());
        EXPECT_EQ(error_message(path, std::string("correct horse ")),
                  "wrong passphrase or corrupted keystore");
    }
}

TEST(Keystore, FieldAndVersionChecks) {
    TempDir dir;
    auto kp = k::OwnerKeypair::generate();
    auto fresh = [&](const std::string& name, bool encrypted) {
        auto p = dir / name;
        EXPECT_TRUE(ks::save_keystore(
            p, kp, encrypted ? std::optional<std::string>("pw") : std::nullopt, false));
        return p;
    };
    {
        auto p = fresh("v2.json", false);
        edit_file(p, [](json::Object& o) { o.insert_or_assign("version", json::Value(2)); });
        EXPECT_EQ(error_message(p, std::nullopt), "unsupported keystore version: 2");
        EXPECT_EQ(ks::keystore_metadata(p).error().message(), "unsupported keystore version: 2");
    }
    {
        auto p = fresh("noenc.json", false);
        edit_file(p, [](json::Object& o) { o.erase("encrypted"); });
        auto r = ks::load_keystore(p, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CryptoErrorKind::Json);
        EXPECT_NE(r.error().message().find("missing field `encrypted`"), std::string::npos);
    }
    {
        auto p = fresh("pcost.json", true);
        edit_file(p, [](json::Object& o) { o.insert_or_assign("argon2_p_cost", json::Value(0)); });
        EXPECT_EQ(error_message(p, std::string("pw")),
                  "invalid key material: invalid argon2 params: not enough threads");
    }
    {
        // Costs beyond the loader's bounds are refused instead of being attempted.
        struct Bound {
            const char* key;
            std::uint32_t value;
            const char* message;
        };
        const Bound bounds[] = {
            {"argon2_m_cost", ks::kMaxLoadArgon2MCost + 1, "memory cost is too large"},
            {"argon2_t_cost", ks::kMaxLoadArgon2TCost + 1, "time cost is too large"},
            {"argon2_p_cost", ks::kMaxLoadArgon2PCost + 1, "too many threads"},
        };
        for (const auto& b : bounds) {
            auto p = fresh(std::string(b.key) + ".json", true);
            edit_file(p, [&](json::Object& o) { o.insert_or_assign(b.key, json::Value(b.value)); });
            EXPECT_EQ(error_message(p, std::string("pw")),
                      std::string("invalid key material: invalid argon2 params: ") + b.message);
        }
    }
    {
        // A short salt is refused before any key is derived (the huge cost is never tried).
        auto p = fresh("salt.json", true);
        edit_file(p, [](json::Object& o) {
            std::string salt(o.find("argon2_salt")->as_string());
            o.insert_or_assign("argon2_salt", json::Value(salt.substr(0, 30)));
            o.insert_or_assign("argon2_m_cost", json::Value(0xFFFFFFFFu));
        });
        EXPECT_EQ(error_message(p, std::string("pw")), "wrong passphrase or corrupted keystore");
    }
    {
        auto p = fresh("upper.json", false);
        edit_file(p, [](json::Object& o) {
            std::string spk(o.find("signing_public_key")->as_string());
            for (auto& ch : spk)
                ch = static_cast<char>(std::toupper(ch));
            o.insert_or_assign("signing_public_key", json::Value(spk));
        });
        auto info = ks::keystore_metadata(p);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->signing_public_key, hex(kp.verifying_key().data(), 32));
        EXPECT_EQ(
            error_message(p, std::nullopt),
            "envelope verification failed: signing_public_key does not match derived signing key");
    }
    {
        auto p = fresh("nopub.json", false);
        edit_file(p, [](json::Object& o) {
            o.erase("signing_public_key");
            o.erase("encryption_public_key");
        });
        EXPECT_TRUE(ks::load_keystore(p, std::nullopt).has_value());
        EXPECT_EQ(ks::keystore_metadata(p).error().message(),
                  "invalid key material: missing signing_public_key in keystore metadata");
    }
    {
        auto p = fresh("owner.json", false);
        edit_file(p, [](json::Object& o) {
            std::string id(o.find("owner_id")->as_string());
            id[0] = id[0] == 'a' ? 'b' : 'a';
            o.insert_or_assign("owner_id", json::Value(id));
        });
        EXPECT_EQ(error_message(p, std::nullopt),
                  "envelope verification failed: owner_id does not match derived signing key");
        EXPECT_EQ(ks::keystore_metadata(p).error().message(),
                  "envelope verification failed: owner_id does not match signing public key");
    }
    {
        auto p = fresh("badhex.json", false);
        edit_file(p, [](json::Object& o) {
            o.insert_or_assign("signing_secret_key", json::Value("zz"));
            o.insert_or_assign("encryption_public_key", json::Value("abc"));
        });
        EXPECT_EQ(error_message(p, std::nullopt),
                  "invalid key material: bad signing key hex: Invalid character 'z' at position 0");
        EXPECT_EQ(ks::keystore_metadata(p).error().message(),
                  "invalid key material: bad encryption public key hex: Odd number of digits");
    }
    {
        auto p = fresh("nosecret.json", false);
        edit_file(
            p, [](json::Object& o) { o.insert_or_assign("encryption_secret_key", json::Value()); });
        EXPECT_EQ(error_message(p, std::nullopt),
                  "invalid key material: missing encryption_secret_key in plaintext keystore");
    }
}

TEST(Keystore, ExistingFileNeedsForceAndNoTemporariesRemain) {
    TempDir dir;
    auto path = dir / "owner-keystore.json";
    auto a = k::OwnerKeypair::generate();
    auto b = k::OwnerKeypair::generate();
    ASSERT_TRUE(ks::save_keystore(path, a, std::nullopt, false));
    ::chmod(path.c_str(), 0644);
    std::string before = read_file(path);
    auto r = ks::save_keystore(path, b, std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "keystore already exists at " + path.string() + " (use --force to overwrite)");
    EXPECT_EQ(read_file(path), before);
    ASSERT_TRUE(ks::save_keystore(path, b, std::nullopt, true));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(ks::load_keystore(path, std::nullopt)->owner_id(), b.owner_id());
    EXPECT_TRUE(names_starting(dir.path(), ".owner-keystore.json.tmp-").empty());
}

TEST(Keystore, MissingFileAndExistence) {
    TempDir dir;
    auto path = dir / "nope.json";
    EXPECT_FALSE(ks::keystore_exists(path));
    EXPECT_EQ(error_message(path, std::nullopt), "keystore not found at " + path.string());
    EXPECT_EQ(ks::keystore_metadata(path).error().kind(), CryptoErrorKind::KeystoreNotFound);

    // Something that exists but cannot be read as a file is a read failure, not bad JSON.
    std::filesystem::create_directory(path);
    for (auto r :
         {ks::load_keystore(path, std::nullopt).error(), ks::keystore_metadata(path).error()}) {
        EXPECT_EQ(r.kind(), CryptoErrorKind::Io) << r.message();
        EXPECT_TRUE(r.io_error().is(std::errc::is_a_directory)) << r.message();
    }
}

TEST(DeriveKey, ChecksParametersInOrder) {
    std::uint8_t salt[16] = {};
    struct Case {
        std::uint32_t m, t, p;
        const char* message;
    };
    const Case cases[] = {
        {7, 0, 0, "memory cost is too small"}, {8, 0, 0, "not enough threads"},
        {8, 0, 0x1000000, "too many threads"}, {15, 1, 2, "memory cost is too small"},
        {16, 0, 2, "time cost is too small"},
    };
    for (const auto& c : cases) {
        auto r = ks::derive_key({}, salt, c.m, c.t, c.p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  std::string("invalid key material: invalid argon2 params: ") + c.message);
    }
    // Agrees with the reference implementation for valid parameters.
    const std::string pass = "pw";
    auto ours = ks::derive_key(
        std::span(reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()), salt, 16, 1, 2);
    ASSERT_TRUE(ours.has_value());
    std::uint8_t ref[32];
    ASSERT_EQ(argon2id_hash_raw(1, 16, 2, pass.data(), pass.size(), salt, 16, ref, 32), ARGON2_OK);
    EXPECT_EQ(hex(ours->data(), 32), hex(ref, 32));
}

TEST(AtomicWrite, ReplacesContentAndRefusesPathsWithoutName) {
    TempDir dir;
    auto path = dir / "state.json";
    ASSERT_TRUE(ks::write_keystore_bytes_atomically(path, "one"));
    ASSERT_TRUE(ks::write_keystore_bytes_atomically(path, "two"));
    EXPECT_EQ(read_file(path), "two");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(names_starting(dir.path(), ".state.json.tmp-").empty());
    // A symbolic link at the path is replaced, not followed.
    auto target = dir / "target";
    write_file(target, "keep");
    std::filesystem::create_symlink(target, dir / "link");
    ASSERT_TRUE(ks::write_keystore_bytes_atomically(dir / "link", "new"));
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));

    auto r = ks::write_keystore_bytes_atomically("/", "x");
    EXPECT_EQ(r.error().message(), "keystore path / has no parent directory");
    r = ks::write_keystore_bytes_atomically(dir / "..", "x");
    EXPECT_EQ(r.error().message(), "keystore path " + (dir / "..").string() + " has no file name");
    r = ks::write_keystore_bytes_atomically(dir / "missing-dir" / "f", "x");
    EXPECT_EQ(r.error().kind(), CryptoErrorKind::Io);
}

}  // namespace

namespace {

TEST(KeystoreFiles, NewDirectoriesArePrivateAndExistingOnesKeepTheirMode) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto path = dir / "state/.tarnet/owner-keystore.json";
    ::umask(022);
    ASSERT_TRUE(ks::save_keystore(path, k::OwnerKeypair::generate(), std::nullopt, false));
    EXPECT_EQ(mode_of(dir / "state"), 0700u);
    EXPECT_EQ(mode_of(dir / "state/.tarnet"), 0700u);
    EXPECT_EQ(mode_of(dir.path()), 0755u);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(KeystoreFiles, LoadRefusesLinksAndSpecialFilesAndMakesAnOpenKeystorePrivate) {
    TempDir dir;
    auto real = dir / "owner-keystore.json";
    auto kp = k::OwnerKeypair::generate();
    ASSERT_TRUE(ks::save_keystore(real, kp, std::nullopt, false));

    // A plain keystore readable by others loads and is made private.
    ::chmod(real.c_str(), 0644);
    ASSERT_EQ(ks::load_keystore(real, std::nullopt)->owner_id(), kp.owner_id());
    EXPECT_EQ(mode_of(real), 0600u);
    ::chmod(real.c_str(), 0640);
    ASSERT_TRUE(ks::keystore_metadata(real));
    EXPECT_EQ(mode_of(real), 0600u);

    auto link = dir / "link.json";
    std::filesystem::create_symlink(real, link);
    const std::string refused = "keystore path " + link.string()
                                + " is a symbolic link; the keystore must be a regular file";
    for (auto r :
         {ks::load_keystore(link, std::nullopt).error(), ks::keystore_metadata(link).error()}) {
        EXPECT_EQ(r.kind(), CryptoErrorKind::Io);
        EXPECT_EQ(r.message(), refused);
        EXPECT_TRUE(r.io_error().is(std::errc::invalid_argument));
    }

    // A FIFO is refused at once instead of blocking the loader.
    auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = ks::load_keystore(fifo, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "keystore path " + fifo.string() + " is not a regular file");
}

}  // namespace
