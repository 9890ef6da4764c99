// Sealing and opening the user's private records: sidebar preferences, read state and thread
// follows. Each is a kind 30078 event of the user with tags ["d", coordinate] and ["t", topic]
// whose content is the record's compact JSON sealed with NIP-44 v2 to the user's own key.
#include "identity/private_records.hpp"

#include "identity/ciphers.hpp"
#include "identity/host.hpp"
#include "identity/sidebar.hpp"
#include "support/encoding.hpp"
#include "support/nostr.hpp"
#include "support/secret.hpp"
#include "support/utf8.hpp"

namespace identity {

namespace nostr = support::nostr;

namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

bool slot_chars(std::string_view s) {
    return nostr::lower_hex(s, 32);
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

bool client_id(const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::size_t n = scalar_count(v->as_string());
    return n >= 1 && n <= 64;
}

// The own-key conversation inside a borrow, or nothing when the stored key is not a scalar.
struct OwnKey {
    std::string viewer;
    support::SecretArray<32> conversation;
};
std::optional<OwnKey> own_key(const Key& key) {
    auto pub = nostr::public_key(key.secret());
    if (!pub) return std::nullopt;
    auto conv = nostr::nip44::conversation_key(key.secret(), *pub);
    if (!conv) return std::nullopt;
    OwnKey out{support::hex_encode(*pub), support::SecretArray<32>(*conv)};
    support::secure_wipe(*conv);
    return out;
}

// Tags whose first element is the string `name`.
std::vector<const json::Array*> tags_named(const json::Array& tags, std::string_view name) {
    std::vector<const json::Array*> out;
    for (const auto& tag : tags) {
        if (!tag.is_array() || tag.as_array().empty()) continue;
        const auto& first = tag.as_array()[0];
        if (first.is_string() && first.as_string() == name) out.push_back(&tag.as_array());
    }
    return out;
}

std::size_t tags_matching(const json::Array& tags, std::string_view name, std::string_view value) {
    std::size_t n = 0;
    for (const auto* tag : tags_named(tags, name))
        if (tag->size() >= 2 && (*tag)[1].is_string() && (*tag)[1].as_string() == value) ++n;
    return n;
}

// The event's signature verifies, it is of kind 30078 and by `author`.
std::optional<nostr::Event> own_record(const json::Value& v, std::string_view author) {
    auto e = nostr::read_event(v);
    if (!e || !nostr::verify_event(*e) || e->kind != 30078 || e->pubkey != author)
        return std::nullopt;
    return std::move(*e);
}

std::string compact(const json::Value& v) {
    return json::to_string(v);
}

EventTemplate record_template(std::uint64_t created_at, std::string coordinate, std::string topic,
                              std::string content) {
    EventTemplate t;
    t.kind = 30078;
    t.created_at = created_at;
    t.tags = {{"d", std::move(coordinate)}, {"t", std::move(topic)}};
    t.content = std::move(content);
    return t;
}

bool within_skew(std::uint64_t created_at, std::uint64_t now) {
    if (created_at >= (1ull << 32)) return false;
    const std::uint64_t diff = created_at > now ? created_at - now : now - created_at;
    return diff <= kClockSkewSeconds;
}

}  // namespace

// ---- checks ----------------------------------------------------------------------------------

bool valid_read_slot(std::string_view slot) {
    return slot_chars(slot);
}

std::optional<int> read_coordinate_version(std::string_view c) {
    if (c.size() == 43 && c.starts_with("read-state:") && slot_chars(c.substr(11))) return 1;
    if (c.size() == 53 && c.starts_with("read-state-unread-v2:") && slot_chars(c.substr(21)))
        return 2;
    return std::nullopt;
}

bool valid_follow_coordinate(std::string_view c) {
    return c.size() == 47 && c.starts_with("thread-follows:") && slot_chars(c.substr(15));
}

Outcome<int> validate_read_blob(const json::Value& blob) {
    const auto unsupported = fail("Unsupported read-state blob");
    if (!blob.is_object()) return unsupported;
    const json::Value* contexts = blob.find("contexts");
    if (contexts == nullptr || !contexts->is_object() || contexts->as_object().size() > 10000)
        return unsupported;
    if (!client_id(blob.find("client_id"))) return unsupported;
    const json::Value* v = blob.find("v");
    if (v == nullptr || !v->is_u64() || (v->as_u64() != 1 && v->as_u64() != 2)) return unsupported;
    if (compact(blob).size() > kSidebarPlaintextBudget) return unsupported;
    return static_cast<int>(v->as_u64());
}

Outcome<void> validate_follow_payload(const json::Value& payload) {
    const auto unsupported = fail("Unsupported thread-follows payload");
    if (!payload.is_object()) return unsupported;
    const json::Value* threads = payload.find("threads");
    if (threads == nullptr || !threads->is_object()) return unsupported;
    for (const auto& [key, value] : threads->as_object()) {
        const auto colon = key.find(':');
        if (colon == std::string::npos || colon == 0 || colon > 128) return unsupported;
        for (std::size_t i = 0; i < colon; ++i) {
            const char c = key[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                  || c == '_' || c == '-'))
                return unsupported;
        }
        if (!nostr::lower_hex(std::string_view(key).substr(colon + 1), 64)) return unsupported;
        if (!value.is_object()) return unsupported;
        const json::Value* follow = value.find("follow");
        const json::Value* at = value.find("at");
        if (follow == nullptr || !follow->is_bool() || at == nullptr || !at->is_u64()
            || at->as_u64() > 4294967295ull)
            return unsupported;
    }
    const json::Value* v = payload.find("v");
    if (v == nullptr || !v->is_u64() || v->as_u64() != 1) return unsupported;
    if (!client_id(payload.find("client_id"))) return unsupported;
    return {};
}

// ---- sidebar records -------------------------------------------------------------------------

void IdentityHost::sign_sidebar(std::string coordinate, json::Value payload,
                                std::uint64_t created_at, Done<json::Value> done) const {
    // Checks that need no key run here, before the identity is borrowed.
    if (!sidebar_coordinate(coordinate)) return done(fail("Invalid sidebar coordinate"));
    if (auto valid = validate_sidebar_payload(coordinate, payload); !valid)
        return done(std::unexpected(std::move(valid.error())));
    std::string text = compact(payload);
    if (text.size() > kSidebarPlaintextBudget)
        return done(fail("Sidebar plaintext budget exceeded"));
    with_key<json::Value>(
        [coordinate = std::move(coordinate), text = std::move(text),
         created_at](const Key& key) -> Outcome<json::Value> {
            auto own = own_key(key);
            if (!own) return fail(kInvalidSidebarPayload);
            auto sealed = nostr::nip44::encrypt(own->conversation.bytes(), text);
            if (!sealed) return fail("Could not encrypt sidebar preferences");
            return key.sign_bounded(
                record_template(created_at, coordinate, coordinate, std::move(*sealed)),
                kSidebarRecordBound);
        },
        std::move(done));
}

void IdentityHost::decode_sidebar(std::vector<json::Value> events, Done<json::Value> done) const {
    with_key<json::Value>(
        [events = std::move(events)](const Key& key) -> Outcome<json::Value> {
            if (events.size() > kSidebarMaxRecords) return fail("Invalid sidebar records");
            if (compact(json::Value(events)).size() > kSidebarMaxBatchBytes)
                return fail("Invalid sidebar records");
            if (!nostr::valid_secret_key(key.secret())) return fail("Invalid sidebar records");
            const auto bad = fail("Invalid sidebar record");
            auto own = own_key(key);
            if (!own) return bad;
            json::Value out = json::Value::object();
            for (const auto& event : events) {
                const json::Value* tags = event.find("tags");
                if (tags == nullptr || !tags->is_array()) return bad;
                const auto d = tags_named(tags->as_array(), "d");
                if (d.empty() || d[0]->size() < 2 || !(*d[0])[1].is_string()) return bad;
                const std::string coordinate((*d[0])[1].as_string());
                auto e = own_record(event, own->viewer);
                if (!e || d.size() != 1) return bad;
                if (!sidebar_coordinate(coordinate) || out.find(coordinate) != nullptr) return bad;
                auto plain = decrypt_with_conversation(own->conversation.bytes(), e->content);
                if (!plain) return bad;
                support::WipeOnExit wipe(*plain);
                if (plain->size() > kSidebarPlaintextBudget)
                    return fail("Sidebar plaintext budget exceeded");
                auto value = json::parse(*plain);
                if (!value) return bad;
                out[coordinate] = std::move(*value);
            }
            return out;
        },
        std::move(done));
}

// ---- read state and thread follows -----------------------------------------------------------

void IdentityHost::sign_read_state(ReadStateIntent intent, Done<json::Value> done) const {
    sign_read_state_at(std::move(intent), system_clock, std::move(done));
}

namespace {

// Sentences of one kind of private record's signing.
struct SigningSentences {
    std::string_view invalid;   // the intent or the stored key
    std::string_view capacity;  // record JSON over the signing limit
    std::string_view failed;    // enciphering failed
};

// Seals the record's compact JSON to the user's own key and signs it under the default bound.
Outcome<json::Value> seal_record(const Key& key, const json::Value& record,
                                 std::uint64_t created_at, std::string coordinate,
                                 std::string topic, const SigningSentences& sentences) {
    std::string text = compact(record);
    support::WipeOnExit wipe(text);
    if (text.size() > kPrivateRecordSigningLimit) return fail(sentences.capacity);
    auto own = own_key(key);
    if (!own) return fail(sentences.invalid);
    auto sealed = nostr::nip44::encrypt(own->conversation.bytes(), text);
    if (!sealed) return fail(sentences.failed);
    return key.sign_bounded(
        record_template(created_at, std::move(coordinate), std::move(topic), std::move(*sealed)),
        kDefaultEventBound);
}

}  // namespace

void IdentityHost::sign_read_state_at(ReadStateIntent intent, Clock clock,
                                      Done<json::Value> done) const {
    with_key<json::Value>(
        [intent = std::move(intent),
         clock = std::move(clock)](const Key& key) -> Outcome<json::Value> {
            static constexpr SigningSentences kSentences{"Invalid read-state signing intent",
                                                         "Read-state publication capacity exceeded",
                                                         "Read-state signing failed"};
            auto now = clock();
            if (!now) return std::unexpected(std::move(now.error()));
            if (!valid_read_slot(intent.slot) || !within_skew(intent.created_at, *now))
                return fail(kSentences.invalid);
            auto version = validate_read_blob(intent.blob);
            if (!version) return std::unexpected(std::move(version.error()));
            const std::string topic = *version == 2 ? "read-state-unread-v2" : "read-state";
            return seal_record(key, intent.blob, intent.created_at, topic + ":" + intent.slot,
                               topic, kSentences);
        },
        std::move(done));
}

void IdentityHost::sign_thread_follows(ThreadFollowsIntent intent, Done<json::Value> done) const {
    sign_thread_follows_at(std::move(intent), system_clock, std::move(done));
}

void IdentityHost::sign_thread_follows_at(ThreadFollowsIntent intent, Clock clock,
                                          Done<json::Value> done) const {
    with_key<json::Value>(
        [intent = std::move(intent),
         clock = std::move(clock)](const Key& key) -> Outcome<json::Value> {
            static constexpr SigningSentences kSentences{
                "Invalid thread-follows signing intent",
                "Thread-follows publication capacity exceeded", "Thread-follows signing failed"};
            auto now = clock();
            if (!now) return std::unexpected(std::move(now.error()));
            std::string coordinate = "thread-follows:" + intent.slot;
            if (!valid_follow_coordinate(coordinate) || !within_skew(intent.created_at, *now))
                return fail(kSentences.invalid);
            if (auto valid = validate_follow_payload(intent.payload); !valid)
                return std::unexpected(std::move(valid.error()));
            return seal_record(key, intent.payload, intent.created_at, std::move(coordinate),
                               "thread-follows", kSentences);
        },
        std::move(done));
}

namespace {

enum class Record { read_state, thread_follows };

Outcome<json::Value> decode_records(const Key& key, const std::vector<json::Value>& events,
                                    Record kind) {
    const bool reads = kind == Record::read_state;
    const auto capacity = fail(reads ? "Read-state decode capacity exceeded"
                                     : "Thread-follows decode capacity exceeded");
    const auto bad = fail(reads ? "Invalid read-state event" : "Invalid thread-follows event");
    if (events.size() > kPrivateRecordMaxEvents) return capacity;
    if (compact(json::Value(events)).size() > kPrivateRecordMaxBatchBytes) return capacity;
    auto own = own_key(key);
    if (!own) return bad;
    json::Array out;
    for (const auto& event : events) {
        if (compact(event).size() > kPrivateRecordMaxEventBytes) return bad;
        const json::Value* tags = event.find("tags");
        if (tags == nullptr || !tags->is_array()) return bad;
        const auto d = tags_named(tags->as_array(), "d");
        int version = 1;
        if (reads) {
            if (d.size() != 1 || d[0]->size() < 2 || !(*d[0])[1].is_string()) return bad;
            auto v = read_coordinate_version((*d[0])[1].as_string());
            if (!v) return bad;
            version = *v;
            const char* topic = version == 2 ? "read-state-unread-v2" : "read-state";
            if (tags_matching(tags->as_array(), "t", topic) != 1) return bad;
        } else {
            if (d.size() != 1 || tags_matching(tags->as_array(), "t", "thread-follows") != 1)
                return bad;
            if (d[0]->size() < 2 || !(*d[0])[1].is_string()
                || !valid_follow_coordinate((*d[0])[1].as_string()))
                return bad;
        }
        auto e = own_record(event, own->viewer);
        if (!e) return bad;
        json::Value entry = json::Value::object();
        entry["eventId"] = e->id;
        auto plain = decrypt_with_conversation(own->conversation.bytes(), e->content);
        if (reads) {
            if (!plain) return bad;
            support::WipeOnExit wipe(*plain);
            if (plain->size() > kSidebarPlaintextBudget)
                return fail("Read-state plaintext capacity exceeded");
            auto record = json::parse(*plain);
            if (!record) return bad;
            auto record_version = validate_read_blob(*record);
            if (!record_version) return std::unexpected(std::move(record_version.error()));
            if (*record_version != version) return bad;
            entry["blob"] = std::move(*record);
        } else {
            json::Value payload;
            if (plain && plain->size() <= kPrivateRecordSigningLimit) {
                if (auto record = json::parse(*plain); record && validate_follow_payload(*record))
                    payload = std::move(*record);
            }
            if (plain) support::secure_wipe(*plain);
            entry["payload"] = std::move(payload);
        }
        out.push_back(std::move(entry));
    }
    return json::Value(std::move(out));
}

}  // namespace

void IdentityHost::decode_read_state(std::vector<json::Value> events,
                                     Done<json::Value> done) const {
    with_key<json::Value>(
        [events = std::move(events)](const Key& key) {
            return decode_records(key, events, Record::read_state);
        },
        std::move(done));
}

void IdentityHost::decode_thread_follows(std::vector<json::Value> events,
                                         Done<json::Value> done) const {
    with_key<json::Value>(
        [events = std::move(events)](const Key& key) {
            return decode_records(key, events, Record::thread_follows);
        },
        std::move(done));
}

}  // namespace identity
