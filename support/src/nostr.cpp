#include "support/nostr.hpp"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "support/digest.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"

namespace support::nostr {

namespace {

// One context for the whole process, randomised once against side channels; libsecp256k1
// contexts are safe to share between threads once created.
const secp256k1_context* context() {
    static const secp256k1_context* ctx = [] {
        if (sodium_init() < 0) std::abort();
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<std::uint8_t, 32> seed{};
        random_bytes(seed);
        if (secp256k1_context_randomize(c, seed.data()) != 1) std::abort();
        secure_wipe(seed);
        return c;
    }();
    return ctx;
}

struct KeypairGuard {
    secp256k1_keypair pair{};
    ~KeypairGuard() { secure_wipe(&pair, sizeof pair); }
};

}  // namespace

bool valid_secret_key(SecretSpan secret) noexcept {
    return secp256k1_ec_seckey_verify(context(), secret.data()) == 1;
}

std::optional<Key32> public_key(SecretSpan secret) noexcept {
    KeypairGuard kp;
    if (secp256k1_keypair_create(context(), &kp.pair, secret.data()) != 1) return std::nullopt;
    secp256k1_xonly_pubkey xonly;
    if (secp256k1_keypair_xonly_pub(context(), &xonly, nullptr, &kp.pair) != 1) return std::nullopt;
    Key32 out{};
    secp256k1_xonly_pubkey_serialize(context(), out.data(), &xonly);
    return out;
}

bool valid_public_key(std::span<const std::uint8_t, 32> xonly) noexcept {
    secp256k1_xonly_pubkey pk;
    return secp256k1_xonly_pubkey_parse(context(), &pk, xonly.data()) == 1;
}

std::optional<Signature> sign(SecretSpan secret, std::span<const std::uint8_t, 32> message,
                              std::span<const std::uint8_t, 32> aux) noexcept {
    KeypairGuard kp;
    if (secp256k1_keypair_create(context(), &kp.pair, secret.data()) != 1) return std::nullopt;
    Signature sig{};
    if (secp256k1_schnorrsig_sign32(context(), sig.data(), message.data(), &kp.pair, aux.data())
        != 1)
        return std::nullopt;
    return sig;
}

std::optional<Signature> sign(SecretSpan secret,
                              std::span<const std::uint8_t, 32> message) noexcept {
    SecretArray<32> aux;
    if (!fill_random(aux.bytes())) return std::nullopt;
    return sign(secret, message, aux.bytes());
}

bool verify(std::span<const std::uint8_t, 32> xonly, std::span<const std::uint8_t, 32> message,
            std::span<const std::uint8_t, 64> signature) noexcept {
    secp256k1_xonly_pubkey pk;
    if (secp256k1_xonly_pubkey_parse(context(), &pk, xonly.data()) != 1) return false;
    return secp256k1_schnorrsig_verify(context(), signature.data(), message.data(), 32, &pk) == 1;
}

bool lower_hex(std::string_view text, std::size_t n) noexcept {
    if (text.size() != n) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// ---- events ------------------------------------------------------------------------------

std::string canonical(std::string_view pubkey_hex, std::uint64_t created_at, std::uint16_t kind,
                      const Tags& tags, std::string_view content) {
    std::string out;
    out.reserve(content.size() + pubkey_hex.size() + 64);
    json::Writer w(out);
    w.begin_array().value(0).value(pubkey_hex).value(created_at).value(kind).begin_array();
    for (const auto& tag : tags) {
        w.begin_array();
        for (const auto& item : tag)
            w.value(item);
        w.end_array();
    }
    w.end_array().value(content).end_array();
    return out;
}

Key32 event_id(std::string_view canonical_text) {
    return sha256(canonical_text);
}

namespace {

std::expected<Tags, std::string> read_tags(const json::Value& v) {
    if (!v.is_array()) return std::unexpected("tags must be an array of arrays of strings");
    Tags tags;
    tags.reserve(v.as_array().size());
    for (const auto& tag : v.as_array()) {
        if (!tag.is_array()) return std::unexpected("tags must be an array of arrays of strings");
        std::vector<std::string> items;
        items.reserve(tag.as_array().size());
        for (const auto& item : tag.as_array()) {
            if (!item.is_string())
                return std::unexpected("tags must be an array of arrays of strings");
            items.emplace_back(item.as_string());
        }
        tags.push_back(std::move(items));
    }
    return tags;
}

}  // namespace

std::expected<Event, std::string> read_event(const json::Value& v) {
    if (!v.is_object()) return std::unexpected("event must be an object");
    Event e;
    const auto text = [&](std::string_view key, std::size_t hex_length, std::string& out) -> bool {
        const json::Value* m = v.find(key);
        if (m == nullptr || !m->is_string()) return false;
        if (hex_length != 0 && !lower_hex(m->as_string(), hex_length)) return false;
        out = m->as_string();
        return true;
    };
    if (!text("id", 64, e.id)) return std::unexpected("invalid id");
    if (!text("pubkey", 64, e.pubkey)) return std::unexpected("invalid pubkey");
    const json::Value* at = v.find("created_at");
    if (at == nullptr || !at->is_u64()) return std::unexpected("invalid created_at");
    e.created_at = at->as_u64();
    const json::Value* kind = v.find("kind");
    if (kind == nullptr || !kind->is_u64() || kind->as_u64() > 0xffff)
        return std::unexpected("invalid kind");
    e.kind = static_cast<std::uint16_t>(kind->as_u64());
    const json::Value* tags = v.find("tags");
    if (tags == nullptr) return std::unexpected("invalid tags");
    auto t = read_tags(*tags);
    if (!t) return std::unexpected(t.error());
    e.tags = std::move(*t);
    if (!text("content", 0, e.content)) return std::unexpected("invalid content");
    if (!text("sig", 128, e.sig)) return std::unexpected("invalid sig");
    return e;
}

bool verify_event(const Event& e) {
    if (!lower_hex(e.id, 64) || !lower_hex(e.pubkey, 64) || !lower_hex(e.sig, 128)) return false;
    const Key32 id = event_id(canonical(e.pubkey, e.created_at, e.kind, e.tags, e.content));
    if (hex_encode(id) != e.id) return false;
    Key32 pub{};
    Signature sig{};
    if (!hex_decode_into(e.pubkey, pub) || !hex_decode_into(e.sig, sig)) return false;
    return verify(pub, id, sig);
}

std::optional<Event> sign_event(SecretSpan secret, std::uint64_t created_at, std::uint16_t kind,
                                Tags tags, std::string content) {
    auto pub = public_key(secret);
    if (!pub) return std::nullopt;
    Event e;
    e.pubkey = hex_encode(*pub);
    e.created_at = created_at;
    e.kind = kind;
    e.tags = std::move(tags);
    e.content = std::move(content);
    const auto id = event_id(canonical(e.pubkey, e.created_at, e.kind, e.tags, e.content));
    auto sig = sign(secret, id);
    if (!sig) return std::nullopt;
    e.id = hex_encode(id);
    e.sig = hex_encode(*sig);
    return e;
}

json::Value to_json(const Event& e) {
    json::Array tags;
    tags.reserve(e.tags.size());
    for (const auto& tag : e.tags) {
        json::Array items;
        items.reserve(tag.size());
        for (const auto& item : tag)
            items.emplace_back(item);
        tags.emplace_back(std::move(items));
    }
    json::Object o;
    o.insert_or_assign("content", e.content);
    o.insert_or_assign("created_at", e.created_at);
    o.insert_or_assign("id", e.id);
    o.insert_or_assign("kind", static_cast<std::uint64_t>(e.kind));
    o.insert_or_assign("pubkey", e.pubkey);
    o.insert_or_assign("sig", e.sig);
    o.insert_or_assign("tags", json::Value(std::move(tags)));
    return json::Value(std::move(o));
}

// ---- bech32 ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t polymod(std::span<const std::uint8_t> values) {
    static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                              0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
        const std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) chk ^= kGen[i];
    }
    return chk;
}

std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
    std::vector<std::uint8_t> out;
    out.reserve(hrp.size() * 2 + 1);
    for (char c : hrp)
        out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (char c : hrp)
        out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
    return out;
}

int charset_index(char c) {
    const auto pos = kCharset.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data5) {
    std::vector<std::uint8_t> values = hrp_expand(hrp);
    values.insert(values.end(), data5.begin(), data5.end());
    values.insert(values.end(), 6, 0);
    const std::uint32_t mod = polymod(values) ^ 1;
    std::string out(hrp);
    out.push_back('1');
    for (std::uint8_t d : data5)
        out.push_back(kCharset[d & 31]);
    for (int i = 0; i < 6; ++i)
        out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
    return out;
}

std::expected<Bech32, std::string> bech32_decode(std::string_view text, std::size_t max_length) {
    if (text.size() > max_length) return std::unexpected("bech32 text is too long");
    bool lower = false, upper = false;
    for (char c : text) {
        if (c < 33 || c > 126) return std::unexpected("invalid bech32 character");
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
    }
    if (lower && upper) return std::unexpected("mixed-case bech32 text");
    const auto sep = text.rfind('1');
    if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size())
        return std::unexpected("invalid bech32 separator");
    Bech32 out;
    out.hrp.reserve(sep);
    for (char c : text.substr(0, sep))
        out.hrp.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    std::vector<std::uint8_t> values = hrp_expand(out.hrp);
    const std::size_t first = values.size();
    for (char c : text.substr(sep + 1)) {
        const char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const int idx = charset_index(lc);
        if (idx < 0) return std::unexpected("invalid bech32 character");
        values.push_back(static_cast<std::uint8_t>(idx));
    }
    if (polymod(values) != 1) return std::unexpected("invalid bech32 checksum");
    out.data.assign(values.begin() + static_cast<std::ptrdiff_t>(first), values.end() - 6);
    return out;
}

std::optional<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> in, int from,
                                                      int to, bool pad, bool ignore_leftover) {
    std::uint32_t acc = 0;
    int bits = 0;
    const std::uint32_t maxv = (1u << to) - 1;
    std::vector<std::uint8_t> out;
    out.reserve(in.size() * static_cast<std::size_t>(from) / static_cast<std::size_t>(to) + 1);
    for (std::uint8_t v : in) {
        if ((v >> from) != 0) return std::nullopt;
        acc = ((acc << from) | v) & 0xffffff;
        bits += from;
        while (bits >= to) {
            bits -= to;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
        }
    }
    if (pad) {
        if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
    } else if (!ignore_leftover && (bits >= from || ((acc << (to - bits)) & maxv) != 0)) {
        return std::nullopt;
    }
    secure_wipe(&acc, sizeof acc);
    return out;
}

namespace {

std::string encode_bytes(std::string_view hrp, std::span<const std::uint8_t> bytes) {
    auto data5 = convert_bits(bytes, 8, 5, true);
    std::string out = bech32_encode(hrp, *data5);
    secure_wipe(*data5);
    return out;
}

}  // namespace

std::string encode_npub(std::span<const std::uint8_t, 32> xonly) {
    return encode_bytes("npub", xonly);
}
std::string encode_nsec(SecretSpan secret) {
    return encode_bytes("nsec", secret);
}
std::string encode_note(std::span<const std::uint8_t, 32> id) {
    return encode_bytes("note", id);
}

std::string encode_nprofile(std::span<const std::uint8_t, 32> xonly,
                            const std::vector<std::string>& relays) {
    std::vector<std::uint8_t> tlv;
    tlv.push_back(0);
    tlv.push_back(32);
    tlv.insert(tlv.end(), xonly.begin(), xonly.end());
    for (const auto& relay : relays) {
        if (relay.size() > 255) continue;  // a TLV value holds at most 255 bytes
        tlv.push_back(1);
        tlv.push_back(static_cast<std::uint8_t>(relay.size()));
        tlv.insert(tlv.end(), relay.begin(), relay.end());
    }
    return encode_bytes("nprofile", tlv);
}

std::expected<Nip19, std::string> decode_nip19(std::string_view text) {
    auto b = bech32_decode(text);
    if (!b) return std::unexpected(b.error());
    auto bytes = convert_bits(b->data, 5, 8, false);
    secure_wipe(b->data);
    if (!bytes) return std::unexpected("invalid bech32 data");
    WipeOnExit wipe_bytes(*bytes);
    Nip19 out;
    out.type = b->hrp;
    if (b->hrp == "npub" || b->hrp == "nsec" || b->hrp == "note") {
        if (bytes->size() != 32) return std::unexpected("invalid key length");
        std::memcpy(out.key.data(), bytes->data(), 32);
        return out;
    }
    if (b->hrp == "nprofile") {
        bool have_key = false;
        std::size_t i = 0;
        while (i + 2 <= bytes->size()) {
            const std::uint8_t type = (*bytes)[i];
            const std::size_t len = (*bytes)[i + 1];
            if (i + 2 + len > bytes->size()) return std::unexpected("invalid TLV");
            const auto* value = bytes->data() + i + 2;
            if (type == 0) {
                if (len != 32) return std::unexpected("invalid key length");
                std::memcpy(out.key.data(), value, 32);
                have_key = true;
            } else if (type == 1) {
                out.relays.emplace_back(reinterpret_cast<const char*>(value), len);
            }
            i += 2 + len;
        }
        if (i != bytes->size()) return std::unexpected("invalid TLV");
        if (!have_key) return std::unexpected("missing public key");
        return out;
    }
    return std::unexpected("unsupported bech32 prefix");
}

// ---- NIP-44 version 2 --------------------------------------------------------------------

namespace nip44 {

namespace {

int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
    std::memcpy(output, x32, 32);
    return 1;
}

// HKDF-expand (RFC 5869) with SHA-256 into `out` (at most 255 blocks).
void hkdf_expand(const Key32& prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
    std::vector<std::uint8_t> block;
    Digest32 t{};
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        block.clear();
        if (counter > 1) block.insert(block.end(), t.begin(), t.end());
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(counter);
        t = hmac_sha256(prk, block);
        const std::size_t n = std::min<std::size_t>(32, out.size() - done);
        std::memcpy(out.data() + done, t.data(), n);
        done += n;
    }
    secure_wipe(t);
    secure_wipe(block);
}

struct MessageKeys {
    std::array<std::uint8_t, 76> bytes{};
    ~MessageKeys() { secure_wipe(bytes); }
    const std::uint8_t* chacha_key() const { return bytes.data(); }
    const std::uint8_t* chacha_nonce() const { return bytes.data() + 32; }
    std::span<const std::uint8_t> hmac_key() const { return {bytes.data() + 44, 32}; }
};

void message_keys(const Key32& conversation, std::span<const std::uint8_t, 32> nonce,
                  MessageKeys& keys) {
    hkdf_expand(conversation, nonce, keys.bytes);
}

Digest32 mac(const MessageKeys& keys, std::span<const std::uint8_t> nonce,
             std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> aad;
    aad.reserve(nonce.size() + ciphertext.size());
    aad.insert(aad.end(), nonce.begin(), nonce.end());
    aad.insert(aad.end(), ciphertext.begin(), ciphertext.end());
    return hmac_sha256(keys.hmac_key(), aad);
}

void chacha20(const MessageKeys& keys, std::span<std::uint8_t> data) {
    crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), keys.chacha_nonce(),
                                       0, keys.chacha_key());
}

constexpr std::uint64_t kMaxPlaintext = 0xffffffffull;

}  // namespace

std::optional<Key32> conversation_key(SecretSpan secret,
                                      std::span<const std::uint8_t, 32> peer_xonly) noexcept {
    std::array<std::uint8_t, 33> compressed{};
    compressed[0] = 0x02;
    std::memcpy(compressed.data() + 1, peer_xonly.data(), 32);
    secp256k1_pubkey peer;
    if (secp256k1_ec_pubkey_parse(context(), &peer, compressed.data(), compressed.size()) != 1)
        return std::nullopt;
    SecretArray<32> shared_x;
    if (secp256k1_ecdh(context(), shared_x.data(), &peer, secret.data(), copy_x, nullptr) != 1)
        return std::nullopt;
    static constexpr std::string_view kSalt = "nip44-v2";
    return hmac_sha256(as_bytes(kSalt), shared_x.bytes());
}

std::uint64_t padded_length(std::uint64_t length) noexcept {
    if (length <= 32) return 32;
    std::uint64_t next_power = 1;
    while (next_power < length)
        next_power <<= 1;  // smallest power of two >= length, i.e. 2^(floor(log2(length-1))+1)
    const std::uint64_t chunk = next_power <= 256 ? 32 : next_power / 8;
    return chunk * ((length - 1) / chunk + 1);
}

std::expected<std::string, std::string> encrypt(const Key32& conversation,
                                                std::string_view plaintext,
                                                std::span<const std::uint8_t, 32> nonce) {
    const std::uint64_t length = plaintext.size();
    if (length == 0) return std::unexpected("plaintext is empty");
    if (length > kMaxPlaintext) return std::unexpected("plaintext is too long");
    const std::size_t prefix = length <= 0xffff ? 2 : 6;
    const std::size_t padded = prefix + static_cast<std::size_t>(padded_length(length));
    // version, nonce, padded ciphertext, MAC
    std::vector<std::uint8_t> out(1 + 32 + padded + 32, 0);
    out[0] = 2;
    std::memcpy(out.data() + 1, nonce.data(), 32);
    std::uint8_t* body = out.data() + 33;
    if (prefix == 2) {
        body[0] = static_cast<std::uint8_t>(length >> 8);
        body[1] = static_cast<std::uint8_t>(length);
    } else {
        body[2] = static_cast<std::uint8_t>(length >> 24);
        body[3] = static_cast<std::uint8_t>(length >> 16);
        body[4] = static_cast<std::uint8_t>(length >> 8);
        body[5] = static_cast<std::uint8_t>(length);
    }
    std::memcpy(body + prefix, plaintext.data(), plaintext.size());
    MessageKeys keys;
    message_keys(conversation, nonce, keys);
    chacha20(keys, {body, padded});
    const Digest32 tag = mac(keys, nonce, {body, padded});
    std::memcpy(body + padded, tag.data(), 32);
    return base64_encode(out, Base64::standard);
}

std::expected<std::string, std::string> encrypt(const Key32& conversation,
                                                std::string_view plaintext) {
    std::array<std::uint8_t, 32> nonce{};
    if (!fill_random(nonce)) return std::unexpected("no random bytes for the nonce");
    return encrypt(conversation, plaintext, nonce);
}

std::expected<std::string, std::string> decrypt_bytes(const Key32& conversation,
                                                      std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != 2) return std::unexpected("unknown encryption version");
    // version, nonce, at least 2 + 32 padded bytes, MAC
    if (payload.size() < 1 + 32 + 34 + 32) return std::unexpected("invalid payload length");
    std::span<const std::uint8_t, 32> nonce(payload.data() + 1, 32);
    std::span<const std::uint8_t> ciphertext = payload.subspan(33, payload.size() - 65);
    std::span<const std::uint8_t> tag = payload.last(32);
    MessageKeys keys;
    message_keys(conversation, nonce, keys);
    const Digest32 expected = mac(keys, nonce, ciphertext);
    if (!constant_time_equal(expected, tag)) return std::unexpected("invalid MAC");
    std::string padded(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
    chacha20(keys, {reinterpret_cast<std::uint8_t*>(padded.data()), padded.size()});
    const auto* p = reinterpret_cast<const std::uint8_t*>(padded.data());
    std::uint64_t length = (std::uint64_t{p[0]} << 8) | p[1];
    std::size_t prefix = 2;
    if (length == 0) {
        if (padded.size() < 6) {
            secure_wipe(padded);
            return std::unexpected("invalid padding");
        }
        length = (std::uint64_t{p[2]} << 24) | (std::uint64_t{p[3]} << 16)
                 | (std::uint64_t{p[4]} << 8) | p[5];
        prefix = 6;
        if (length < 0x10000) {
            secure_wipe(padded);
            return std::unexpected("invalid padding");
        }
    }
    if (padded.size() != prefix + padded_length(length)) {
        secure_wipe(padded);
        return std::unexpected("invalid padding");
    }
    std::string plaintext = padded.substr(prefix, static_cast<std::size_t>(length));
    secure_wipe(padded);
    return plaintext;
}

std::expected<std::string, std::string> decrypt(const Key32& conversation,
                                                std::string_view payload) {
    if (!payload.empty() && payload[0] == '#') return std::unexpected("unknown encryption version");
    auto bytes = base64_decode(payload, Base64::standard);
    if (!bytes) return std::unexpected("invalid base64");
    return decrypt_bytes(conversation, *bytes);
}

}  // namespace nip44

}  // namespace support::nostr
