#include "tarnet_identity/keystore.hpp"

#include <argon2.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "fs_util.hpp"
#include "hex.hpp"
#include "sodium_init.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/propagate.hpp"
#include "support/time.hpp"

namespace tarnet_identity::keystore {

namespace fs = std::filesystem;
namespace json = support::json;
using detail::display;

namespace {

constexpr std::string_view kKdfName = "argon2id-chacha20poly1305";

// The stored record; every optional field may be null in the file.
struct KeystoreV1 {
    std::uint32_t version = 1;
    std::string owner_id;
    std::string created_at;
    bool encrypted = false;
    std::optional<std::string> signing_secret_key;
    std::optional<std::string> signing_public_key;
    std::optional<std::string> encryption_secret_key;
    std::optional<std::string> encryption_public_key;
    std::optional<std::string> kdf;
    std::optional<std::string> argon2_salt;
    std::optional<std::uint32_t> argon2_m_cost;
    std::optional<std::uint32_t> argon2_t_cost;
    std::optional<std::uint32_t> argon2_p_cost;
    std::optional<std::string> nonce;
    std::optional<std::string> ciphertext;
};

std::string serialize(const KeystoreV1& k) {
    std::string out;
    json::Writer w(out, json::Style::pretty);
    w.begin_object()
        .member("version", k.version)
        .member("owner_id", k.owner_id)
        .member("created_at", k.created_at)
        .member("encrypted", k.encrypted)
        .member("signing_secret_key", k.signing_secret_key)
        .member("signing_public_key", k.signing_public_key)
        .member("encryption_secret_key", k.encryption_secret_key)
        .member("encryption_public_key", k.encryption_public_key)
        .member("kdf", k.kdf)
        .member("argon2_salt", k.argon2_salt)
        .member("argon2_m_cost", k.argon2_m_cost)
        .member("argon2_t_cost", k.argon2_t_cost)
        .member("argon2_p_cost", k.argon2_p_cost)
        .member("nonce", k.nonce)
        .member("ciphertext", k.ciphertext)
        .end_object();
    return out;
}

json::Result<KeystoreV1> read_record(const json::Value& v) {
    json::ObjectReader r(v, "struct KeystoreV1");
    KeystoreV1 k;
    r.required("version", k.version)
        .required("owner_id", k.owner_id)
        .required("created_at", k.created_at)
        .required("encrypted", k.encrypted)
        .optional("signing_secret_key", k.signing_secret_key)
        .optional("signing_public_key", k.signing_public_key)
        .optional("encryption_secret_key", k.encryption_secret_key)
        .optional("encryption_public_key", k.encryption_public_key)
        .optional("kdf", k.kdf)
        .optional("argon2_salt", k.argon2_salt)
        .optional("argon2_m_cost", k.argon2_m_cost)
        .optional("argon2_t_cost", k.argon2_t_cost)
        .optional("argon2_p_cost", k.argon2_p_cost)
        .optional("nonce", k.nonce)
        .optional("ciphertext", k.ciphertext);
    ZZ_RETURN_IF_ERROR(r.finish());
    return k;
}

struct SecretPayload {
    std::string signing_secret_key;
    std::string encryption_secret_key;
};

json::Result<SecretPayload> read_payload(const json::Value& v) {
    json::ObjectReader r(v, "struct SecretPayload");
    SecretPayload p;
    r.required("signing_secret_key", p.signing_secret_key)
        .required("encryption_secret_key", p.encryption_secret_key);
    ZZ_RETURN_IF_ERROR(r.finish());
    return p;
}

std::string rfc3339_now() {
    return support::now_rfc3339(support::Fraction::automatic, support::UtcSuffix::plus_zero);
}

// Opens the keystore once, without following a link, and checks and reads that descriptor: a
// link could otherwise send the loader to another user's file, and a name checked first and
// opened afterwards can be swapped in between.
std::expected<std::string, CryptoError> read_keystore_text(const fs::path& path) {
    auto file = support::fs::open_read(path, support::fs::Links::refuse);
    if (!file) {
        switch (file.error().os_code) {
            case ENOENT:
            case ENOTDIR:
                return std::unexpected(CryptoError::keystore_not_found(display(path)));
            case ELOOP:
                return std::unexpected(CryptoError::io(IoError::custom(
                    std::errc::invalid_argument,
                    fmt::format("keystore path {} is a symbolic link; the keystore must be a "
                                "regular file",
                                display(path)))));
            default:
                return detail::io_failure(file.error());
        }
    }
    const auto mode = file->status.st_mode;
    if (S_ISDIR(mode)) return detail::io_failure(support::IoError::from_errno(EISDIR));
    if (!S_ISREG(mode))
        return std::unexpected(CryptoError::io(
            IoError::custom(std::errc::invalid_argument,
                            fmt::format("keystore path {} is not a regular file", display(path)))));
    // A keystore readable by others (a plain one holds the secrets in clear) is made private,
    // as the node key file is.
    if ((mode & 077) != 0 && ::fchmod(file->fd.get(), 0600) != 0)
        return std::unexpected(CryptoError::io(IoError::from_errno(errno)));
    return detail::read_utf8(file->fd.get());
}

std::expected<KeystoreV1, CryptoError> read_file(const fs::path& path) {
    ZZ_ASSIGN_OR_RETURN(auto text, read_keystore_text(path));
    auto rec = json::from_str(text, read_record);
    sodium_memzero(text.data(), text.size());  // a plain keystore holds the secrets in clear
    if (!rec) return std::unexpected(CryptoError::json(rec.error().to_string()));
    if (rec->version != 1) return std::unexpected(CryptoError::unsupported_version(rec->version));
    return std::move(*rec);
}

// Overwrites the string values of a parsed object that we own.
void wipe_strings(json::Value& v) {
    if (auto* o = v.get_object()) {
        for (auto& m : *o) {
            if (auto s = m.value.get_string())
                sodium_memzero(const_cast<char*>(s->data()), s->size());
        }
    }
}

// Wipes a byte buffer when it goes out of scope.
template <class C>
struct Wipe {
    C& c;
    ~Wipe() { sodium_memzero(c.data(), c.size()); }
};

}  // namespace

std::expected<fs::path, CryptoError> default_keystore_path() {
    ZZ_ASSIGN_OR_RETURN(auto home, detail::home_dir());
    return home / ".tarnet" / "owner-keystore.json";
}

bool keystore_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<keys::Bytes32, CryptoError> derive_key(std::span<const std::uint8_t> passphrase,
                                                     std::span<const std::uint8_t> salt,
                                                     std::uint32_t m_cost, std::uint32_t t_cost,
                                                     std::uint32_t p_cost) {
    auto bad = [](std::string_view m) {
        return std::unexpected(
            CryptoError::invalid_key_material(fmt::format("invalid argon2 params: {}", m)));
    };
    if (m_cost < 8) return bad("memory cost is too small");
    if (p_cost == 0) return bad("not enough threads");
    if (p_cost > 0xFFFFFF) return bad("too many threads");
    if (static_cast<std::uint64_t>(m_cost) < 8ULL * p_cost) return bad("memory cost is too small");
    if (t_cost == 0) return bad("time cost is too small");
    keys::Bytes32 out{};
    int rc =
        argon2_hash(t_cost, m_cost, p_cost, passphrase.data(), passphrase.size(), salt.data(),
                    salt.size(), out.data(), out.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) {
        sodium_memzero(out.data(), out.size());
        std::string msg =
            rc == ARGON2_MEMORY_ALLOCATION_ERROR ? "out of memory" : argon2_error_message(rc);
        return std::unexpected(
            CryptoError::invalid_key_material(fmt::format("argon2 KDF failed: {}", msg)));
    }
    return out;
}

std::expected<void, CryptoError> write_keystore_bytes_atomically(const fs::path& path,
                                                                 std::string_view bytes) {
    return detail::atomic_write(path, bytes, "keystore path");
}

std::expected<void, CryptoError> save_keystore(const fs::path& path,
                                               const keys::OwnerKeypair& keypair,
                                               const std::optional<std::string>& passphrase,
                                               bool force) {
    if (keystore_exists(path) && !force)
        return std::unexpected(CryptoError::keystore_already_exists(display(path)));
    // New directories are private; existing ones keep their modes.
    if (path.has_parent_path()) {
        if (auto made = support::fs::create_private_dirs(path.parent_path()); !made)
            return detail::io_failure(made.error());
    }
    detail::ensure_sodium();
    KeystoreV1 rec;
    rec.version = 1;
    rec.owner_id = keypair.owner_id();
    rec.created_at = rfc3339_now();
    rec.signing_public_key = detail::hex_lower(keypair.verifying_key());
    rec.encryption_public_key = detail::hex_lower(keypair.encryption_public_key());
    if (passphrase) {
        std::array<std::uint8_t, 16> salt{};
        randombytes_buf(salt.data(), salt.size());
        auto key = derive_key(std::span(reinterpret_cast<const std::uint8_t*>(passphrase->data()),
                                        passphrase->size()),
                              salt, kDefaultArgon2MCost, kDefaultArgon2TCost, kDefaultArgon2PCost);
        // Checked here rather than moved out: the key lives in this one object, which is wiped.
        if (!key) return std::unexpected(key.error());
        Wipe wipe_key{*key};
        std::string payload;
        payload.reserve(512);  // written in place: no reallocation leaves secret copies behind
        Wipe wipe_payload{payload};
        {
            std::string sk = detail::hex_lower(keypair.signing_seed());
            std::string ek = detail::hex_lower(keypair.encryption_secret_bytes());
            json::Writer w(payload);
            w.begin_object()
                .member("signing_secret_key", sk)
                .member("encryption_secret_key", ek)
                .end_object();
            sodium_memzero(sk.data(), sk.size());
            sodium_memzero(ek.data(), ek.size());
        }
        std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
        randombytes_buf(nonce.data(), nonce.size());
        std::vector<std::uint8_t> ct(payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
        unsigned long long ct_len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(
            ct.data(), &ct_len, reinterpret_cast<const unsigned char*>(payload.data()),
            payload.size(), nullptr, 0, nullptr, nonce.data(), key->data());
        ct.resize(ct_len);
        rec.encrypted = true;
        rec.kdf = std::string(kKdfName);
        rec.argon2_salt = detail::hex_lower(salt);
        rec.argon2_m_cost = kDefaultArgon2MCost;
        rec.argon2_t_cost = kDefaultArgon2TCost;
        rec.argon2_p_cost = kDefaultArgon2PCost;
        rec.nonce = detail::hex_lower(nonce);
        rec.ciphertext = detail::hex_lower(ct);
    } else {
        rec.encrypted = false;
        rec.signing_secret_key = detail::hex_lower(keypair.signing_seed());
        rec.encryption_secret_key = detail::hex_lower(keypair.encryption_secret_bytes());
    }
    std::string bytes = serialize(rec);
    auto r = write_keystore_bytes_atomically(path, bytes);
    sodium_memzero(bytes.data(), bytes.size());
    if (rec.signing_secret_key)
        sodium_memzero(rec.signing_secret_key->data(), rec.signing_secret_key->size());
    if (rec.encryption_secret_key)
        sodium_memzero(rec.encryption_secret_key->data(), rec.encryption_secret_key->size());
    return r;
}

std::expected<keys::OwnerKeypair, CryptoError> load_keystore(
    const fs::path& path, const std::optional<std::string>& passphrase) {
    ZZ_ASSIGN_OR_RETURN(auto rec, read_file(path));
    std::optional<keys::OwnerKeypair> kp;
    if (rec.encrypted) {
        if (!passphrase) return std::unexpected(CryptoError::decryption_failed());
        auto decode =
            [](const std::optional<std::string>& f) -> std::optional<std::vector<std::uint8_t>> {
            if (!f) return std::nullopt;
            auto d = detail::hex_decode(*f);
            if (!d) return std::nullopt;
            return std::move(*d);
        };
        auto salt = decode(rec.argon2_salt);
        auto nonce = decode(rec.nonce);
        auto ct = decode(rec.ciphertext);
        if (!salt || !nonce || !ct || salt->size() != 16
            || nonce->size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES || ct->empty())
            return std::unexpected(CryptoError::decryption_failed());
        const std::uint32_t m_cost = rec.argon2_m_cost.value_or(kDefaultArgon2MCost);
        const std::uint32_t t_cost = rec.argon2_t_cost.value_or(kDefaultArgon2TCost);
        const std::uint32_t p_cost = rec.argon2_p_cost.value_or(kDefaultArgon2PCost);
        if (m_cost > kMaxLoadArgon2MCost)
            return std::unexpected(CryptoError::invalid_key_material(
                "invalid argon2 params: memory cost is too large"));
        if (t_cost > kMaxLoadArgon2TCost)
            return std::unexpected(
                CryptoError::invalid_key_material("invalid argon2 params: time cost is too large"));
        if (p_cost > kMaxLoadArgon2PCost)
            return std::unexpected(
                CryptoError::invalid_key_material("invalid argon2 params: too many threads"));
        auto key = derive_key(std::span(reinterpret_cast<const std::uint8_t*>(passphrase->data()),
                                        passphrase->size()),
                              *salt, m_cost, t_cost, p_cost);
        // Checked here rather than moved out: the key lives in this one object, which is wiped.
        if (!key) return std::unexpected(key.error());
        Wipe wipe_key{*key};
        if (ct->size() < crypto_aead_chacha20poly1305_ietf_ABYTES)
            return std::unexpected(CryptoError::decryption_failed());
        std::string plain(ct->size() - crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
        Wipe wipe_plain{plain};
        unsigned long long plain_len = 0;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, ct->data(),
                ct->size(), nullptr, 0, nonce->data(), key->data())
            != 0)
            return std::unexpected(CryptoError::decryption_failed());
        auto tree = json::parse(std::string_view(plain.data(), plain_len));
        if (!tree) return std::unexpected(CryptoError::decryption_failed());
        auto payload = read_payload(*tree);
        wipe_strings(*tree);  // the parsed tree holds its own copies of the secret hex
        if (!payload) return std::unexpected(CryptoError::decryption_failed());
        Wipe wipe_sk{payload->signing_secret_key};
        Wipe wipe_ek{payload->encryption_secret_key};
        auto sk = detail::hex_decode(payload->signing_secret_key);
        auto ek = detail::hex_decode(payload->encryption_secret_key);
        if (!sk || !ek) return std::unexpected(CryptoError::decryption_failed());
        Wipe wipe_skb{*sk};
        Wipe wipe_ekb{*ek};
        ZZ_ASSIGN_OR_RETURN(auto built, keys::OwnerKeypair::from_bytes(*sk, *ek));
        kp = std::move(built);
    } else {
        if (!rec.signing_secret_key)
            return std::unexpected(CryptoError::invalid_key_material(
                "missing signing_secret_key in plaintext keystore"));
        if (!rec.encryption_secret_key)
            return std::unexpected(CryptoError::invalid_key_material(
                "missing encryption_secret_key in plaintext keystore"));
        auto sk = detail::hex_decode(*rec.signing_secret_key);
        if (!sk)
            return std::unexpected(CryptoError::invalid_key_material(
                fmt::format("bad signing key hex: {}", sk.error())));
        Wipe wipe_skb{*sk};
        auto ek = detail::hex_decode(*rec.encryption_secret_key);
        if (!ek)
            return std::unexpected(CryptoError::invalid_key_material(
                fmt::format("bad encryption key hex: {}", ek.error())));
        Wipe wipe_ekb{*ek};
        ZZ_ASSIGN_OR_RETURN(auto built, keys::OwnerKeypair::from_bytes(*sk, *ek));
        kp = std::move(built);
        sodium_memzero(rec.signing_secret_key->data(), rec.signing_secret_key->size());
        sodium_memzero(rec.encryption_secret_key->data(), rec.encryption_secret_key->size());
    }
    if (kp->owner_id() != rec.owner_id)
        return std::unexpected(
            CryptoError::verification_failed("owner_id does not match derived signing key"));
    if (rec.signing_public_key && *rec.signing_public_key != detail::hex_lower(kp->verifying_key()))
        return std::unexpected(CryptoError::verification_failed(
            "signing_public_key does not match derived signing key"));
    if (rec.encryption_public_key
        && *rec.encryption_public_key != detail::hex_lower(kp->encryption_public_key()))
        return std::unexpected(CryptoError::verification_failed(
            "encryption_public_key does not match derived encryption key"));
    return std::move(*kp);
}

std::expected<KeystoreInfo, CryptoError> keystore_metadata(const fs::path& path) {
    ZZ_ASSIGN_OR_RETURN(auto rec, read_file(path));
    auto ikm = [](std::string reason) {
        return std::unexpected(CryptoError::invalid_key_material(std::move(reason)));
    };
    if (!rec.signing_public_key) return ikm("missing signing_public_key in keystore metadata");
    auto spk = detail::hex_decode(*rec.signing_public_key);
    if (!spk) return ikm(fmt::format("bad signing public key hex: {}", spk.error()));
    if (spk->size() != 32) return ikm("signing public key must be 32 bytes");
    keys::Bytes32 vk{};
    std::copy(spk->begin(), spk->end(), vk.begin());
    if (!keys::is_valid_ed25519_point(vk))
        return ikm("invalid signing public key: signature error");
    if (keys::owner_id_from_verifying_key(vk) != rec.owner_id)
        return std::unexpected(
            CryptoError::verification_failed("owner_id does not match signing public key"));
    if (!rec.encryption_public_key)
        return ikm("missing encryption_public_key in keystore metadata");
    auto epk = detail::hex_decode(*rec.encryption_public_key);
    if (!epk) return ikm(fmt::format("bad encryption public key hex: {}", epk.error()));
    if (epk->size() != 32) return ikm("encryption public key must be 32 bytes");
    KeystoreInfo info;
    info.owner_id = rec.owner_id;
    info.created_at = rec.created_at;
    info.signing_public_key = detail::hex_lower(*spk);
    info.encryption_public_key = detail::hex_lower(*epk);
    info.encrypted = rec.encrypted;
    return info;
}

}  // namespace tarnet_identity::keystore
