#include "identity/key.hpp"

#include <cstring>
#include <mutex>

#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/nostr.hpp"
#include "support/text.hpp"

namespace identity {

namespace nostr = support::nostr;

struct Key::ViewerCache {
    std::mutex mutex;
    std::optional<std::string> viewer;
};

Key::Key(std::span<const std::uint8_t, 32> secret) : cache_(std::make_shared<ViewerCache>()) {
    std::memcpy(secret_.data(), secret.data(), 32);
}

Outcome<Key> Key::parse(std::string_view text) {
    const std::string_view t = support::trim_unicode_white_space(text);
    const auto invalid = std::unexpected(std::string(kInvalidNsec));
    if (t.size() != 63 || !(t.starts_with("nsec1") || t.starts_with("NSEC1"))) return invalid;
    auto decoded = nostr::bech32_decode(t, 90);
    if (!decoded || decoded->hrp != "nsec") return invalid;
    auto bytes = nostr::convert_bits(decoded->data, 5, 8, false, true);
    support::secure_wipe(decoded->data);
    if (!bytes) return invalid;
    support::WipeOnExit wipe(*bytes);
    if (bytes->size() != 32) return invalid;
    Key key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    if (!key.viewer()) return invalid;
    return key;
}

Outcome<std::string> Key::nsec() const {
    return nostr::encode_nsec(secret_.bytes());
}

Outcome<std::string> Key::viewer() const {
    std::lock_guard lock(cache_->mutex);
    if (cache_->viewer) return *cache_->viewer;
    auto pub = nostr::public_key(secret_.bytes());
    if (!pub) return std::unexpected(std::string(kInvalidNsec));
    cache_->viewer = support::hex_encode(*pub);
    return *cache_->viewer;
}

std::optional<std::string> Key::schnorr(std::span<const std::uint8_t, 32> digest) const {
    if (!nostr::valid_secret_key(secret_.bytes())) return std::nullopt;
    auto sig = nostr::sign(secret_.bytes(), digest);
    if (!sig) return std::nullopt;
    return support::hex_encode(*sig);
}

Outcome<json::Value> Key::sign_bounded(const EventTemplate& t, std::size_t bound) const {
    auto viewer = this->viewer();
    if (!viewer) return std::unexpected(viewer.error());
    const std::string canonical =
        nostr::canonical(*viewer, t.created_at, t.kind, t.tags, t.content);
    if (canonical.size() > bound) return std::unexpected(std::string(kEventTooLarge));
    const auto id = nostr::event_id(canonical);
    auto sig = schnorr(id);
    if (!sig) return std::unexpected(std::string(kCouldNotSign));
    nostr::Event e;
    e.id = support::hex_encode(id);
    e.pubkey = std::move(*viewer);
    e.created_at = t.created_at;
    e.kind = t.kind;
    e.tags = t.tags;
    e.content = t.content;
    e.sig = std::move(*sig);
    return nostr::to_json(e);
}

Outcome<std::vector<std::string>> Key::authorize(std::string_view agent) const {
    std::string statement = "nostr:agent-auth:";
    statement.append(agent);
    statement.push_back(':');
    auto sig = schnorr(support::sha256(statement));
    if (!sig) return std::unexpected(std::string(kCouldNotAuthorize));
    auto viewer = this->viewer();
    if (!viewer) return std::unexpected(viewer.error());
    return std::vector<std::string>{"auth", std::move(*viewer), "", std::move(*sig)};
}

}  // namespace identity
