#include "vuvi/gossip/peer_blocks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "support/encoding.hpp"
#include "support/text.hpp"
#include "tarnet_identity/keys.hpp"

namespace vuvi::peer_blocks {

namespace json = support::json;

std::string Requester::text() const {
    return plugin ? "plugin:" + *plugin : "operator";
}

std::optional<Requester> Requester::parse(std::string_view text) {
    if (text == "operator") return Requester{};
    constexpr std::string_view prefix = "plugin:";
    if (text.size() > prefix.size() && text.starts_with(prefix))
        return Requester{std::string(text.substr(prefix.size()))};
    return std::nullopt;
}

void Store::prune(std::uint64_t now) {
    std::erase_if(blocks,
                  [&](const auto& kv) { return kv.second.until_ms && now >= *kv.second.until_ms; });
}

json::Value RoutingChoice::to_json() const {
    auto o = json::Object::ordered();
    o.insert_or_assign("change", change == RoutingChange::Block ? "block" : "unblock");
    o.insert_or_assign("peer", peer);
    o.insert_or_assign("at_ms", at_ms);
    if (until_ms) o.insert_or_assign("until_ms", *until_ms);
    o.insert_or_assign("requested_by", requested_by.text());
    if (reason) o.insert_or_assign("reason", *reason);
    return json::Value(std::move(o));
}

std::string BlockError::message() const {
    switch (kind) {
        case Kind::NotBlocked:
            return "this peer is not blocked";
        case Kind::NotAllowed:
            return "only the operator or the plugin that requested this block can change it";
        case Kind::ReasonTooLarge:
            return "reason must be at most 4096 bytes of JSON";
        case Kind::SaveFailed:
            return "could not save peer blocks: " + io_error;
    }
    return {};
}

std::string peer_key(const PeerId& id) {
    return support::hex_encode(id);
}

std::optional<PeerId> parse_peer(std::string_view text) {
    auto trimmed = support::trim_unicode_white_space(text);
    auto bytes = support::hex_decode(trimmed);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    PeerId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    if (!tarnet_identity::keys::is_valid_ed25519_point(id)) return std::nullopt;
    return id;
}

std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string store_to_json(const Store& store) {
    auto blocks = json::Object::ordered();
    for (const auto& [key, b] : store.blocks) {
        auto o = json::Object::ordered();
        o.insert_or_assign("blocked_at_ms", b.blocked_at_ms);
        if (b.until_ms) o.insert_or_assign("until_ms", *b.until_ms);
        o.insert_or_assign("requested_by", b.requested_by.text());
        if (b.reason) o.insert_or_assign("reason", *b.reason);
        blocks.insert_or_assign(key, json::Value(std::move(o)));
    }
    auto root = json::Object::ordered();
    root.insert_or_assign("blocks", json::Value(std::move(blocks)));
    std::string out;
    json::write_pretty(out, json::Value(std::move(root)));
    return out;
}

std::expected<Store, std::string> store_from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (!parsed->is_object()) return std::unexpected(std::string("expected an object"));
    Store store;
    const json::Value* blocks = parsed->find("blocks");
    if (!blocks || blocks->is_null()) return store;
    const json::Object* o = blocks->get_object();
    if (!o) return std::unexpected(std::string("`blocks` is not an object"));
    for (const auto& [key, v] : *o) {
        if (!v.is_object()) return std::unexpected(fmt::format("block `{}` is not an object", key));
        ActiveBlock b;
        const json::Value* at = v.find("blocked_at_ms");
        if (!at) return std::unexpected(std::string("missing field `blocked_at_ms`"));
        auto at_v = at->get_u64();
        if (!at_v)
            return std::unexpected(std::string("`blocked_at_ms` is not an unsigned integer"));
        b.blocked_at_ms = *at_v;
        if (const json::Value* u = v.find("until_ms"); u && !u->is_null()) {
            auto u_v = u->get_u64();
            if (!u_v) return std::unexpected(std::string("`until_ms` is not an unsigned integer"));
            b.until_ms = *u_v;
        }
        const json::Value* by = v.find("requested_by");
        if (!by) return std::unexpected(std::string("missing field `requested_by`"));
        auto by_s = by->get_string();
        if (!by_s) return std::unexpected(std::string("`requested_by` is not a string"));
        auto req = Requester::parse(*by_s);
        if (!req) return std::unexpected(fmt::format("unknown requester `{}`", *by_s));
        b.requested_by = *req;
        if (const json::Value* r = v.find("reason"); r && !r->is_null()) b.reason = *r;
        store.blocks.insert_or_assign(std::string(key), std::move(b));
    }
    return store;
}

PeerBlocks::PeerBlocks() : PeerBlocks(Store{}, std::nullopt, std::nullopt) {}

PeerBlocks::PeerBlocks(Store store, std::optional<std::filesystem::path> dir,
                       std::optional<std::string> reason)
    : dir_(std::move(dir)),
      shared_(std::make_shared<Shared>()),
      not_saved_(std::make_shared<const std::optional<std::string>>(std::move(reason))) {
    shared_->store = std::move(store);
}

PeerBlocks PeerBlocks::load(const std::filesystem::path& dir) {
    return load_at(dir, now_ms());
}

PeerBlocks PeerBlocks::load_at(const std::filesystem::path& dir, std::uint64_t now) {
    const auto path = dir / kFileName;
    std::error_code ec;
    auto not_persisting = [](std::string reason) {
        fmt::print(
            stderr,
            "peer blocks: {}; starting with no blocks, and changes this run will not be saved\n",
            reason);
        return PeerBlocks(Store{}, std::nullopt, std::move(reason));
    };
    if (!std::filesystem::exists(path, ec) && !ec) return PeerBlocks(Store{}, dir, std::nullopt);
    std::string text;
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int err = fd < 0 ? errno : 0;
        char buf[65536];
        while (fd >= 0) {
            auto n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        if (fd >= 0) ::close(fd);
        if (err)
            return not_persisting(
                fmt::format("{} could not be read ({})", path.string(), std::strerror(err)));
    }
    auto store = store_from_json(text);
    if (store) return PeerBlocks(std::move(*store), dir, std::nullopt);
    auto corrupt = path;
    corrupt.replace_extension(fmt::format("json.corrupt-{}", now));
    std::filesystem::rename(path, corrupt, ec);
    if (ec)
        return not_persisting(fmt::format("{} is unreadable ({}) and could not be moved to {} ({})",
                                          path.string(), store.error(), corrupt.string(),
                                          ec.message()));
    fmt::print(stderr, "peer blocks: {} is unreadable ({}); moved to {} and starting empty\n",
               path.string(), store.error(), corrupt.string());
    return PeerBlocks(Store{}, dir, std::nullopt);
}

bool PeerBlocks::is_blocked(const PeerId& peer, std::uint64_t now) const {
    std::shared_lock lk(shared_->store_lock);
    auto it = shared_->store.blocks.find(peer_key(peer));
    if (it == shared_->store.blocks.end()) return false;
    return !it->second.until_ms || now < *it->second.until_ms;
}

void PeerBlocks::retain_unblocked(std::vector<PeerId>& peers, std::uint64_t now) const {
    std::erase_if(peers, [&](const PeerId& p) { return is_blocked(p, now); });
}

std::map<std::string, ActiveBlock> PeerBlocks::snapshot(std::uint64_t now) const {
    Store copy;
    {
        std::shared_lock lk(shared_->store_lock);
        copy = shared_->store;
    }
    copy.prune(now);
    return copy.blocks;
}

std::expected<void, std::string> PeerBlocks::save(const Store& store) const {
    if (!dir_) return {};
    std::error_code ec;
    std::filesystem::create_directories(*dir_, ec);
    if (ec) return std::unexpected(ec.message());
    const auto path = *dir_ / kFileName;
    auto tmp = path;
    tmp.replace_extension("json.tmp");
    const std::string text = store_to_json(store);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(e)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(e)));
    }
    ::close(fd);
    std::filesystem::rename(tmp, path, ec);
    if (ec) return std::unexpected(ec.message());
    int dfd = ::open(dir_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(std::string(std::strerror(errno)));
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0) return std::unexpected(std::string(std::strerror(e)));
    return {};
}

namespace {
std::optional<BlockError> check_reason(const std::optional<json::Value>& reason) {
    if (!reason) return std::nullopt;
    std::string text;
    json::write(text, *reason);
    if (text.size() > kReasonLimit) return BlockError{BlockError::Kind::ReasonTooLarge, {}};
    return std::nullopt;
}
bool may_change(const Requester& requester, const ActiveBlock& existing) {
    return !requester.plugin || existing.requested_by == requester;
}
}  // namespace

std::expected<RoutingChoice, BlockError> PeerBlocks::block(const PeerId& peer, BlockLength length,
                                                           const Requester& requester,
                                                           std::optional<json::Value> reason,
                                                           std::uint64_t now) const {
    if (auto e = check_reason(reason)) return std::unexpected(*e);
    std::optional<std::uint64_t> until;
    if (length == BlockLength::SevenDays)
        until = now > std::numeric_limits<std::uint64_t>::max() - kSevenDaysMs
                    ? std::numeric_limits<std::uint64_t>::max()
                    : now + kSevenDaysMs;
    return change(now, [&](Store& copy) -> std::expected<RoutingChoice, BlockError> {
        const std::string key = peer_key(peer);
        if (auto it = copy.blocks.find(key);
            it != copy.blocks.end() && !may_change(requester, it->second))
            return std::unexpected(BlockError{BlockError::Kind::NotAllowed, {}});
        copy.blocks.insert_or_assign(key, ActiveBlock{now, until, requester, reason});
        return RoutingChoice{RoutingChange::Block, key, now, until, requester, std::move(reason)};
    });
}

std::expected<RoutingChoice, BlockError> PeerBlocks::unblock(const PeerId& peer,
                                                             const Requester& requester,
                                                             std::optional<json::Value> reason,
                                                             std::uint64_t now) const {
    if (auto e = check_reason(reason)) return std::unexpected(*e);
    return change(now, [&](Store& copy) -> std::expected<RoutingChoice, BlockError> {
        const std::string key = peer_key(peer);
        auto it = copy.blocks.find(key);
        if (it == copy.blocks.end())
            return std::unexpected(BlockError{BlockError::Kind::NotBlocked, {}});
        if (!may_change(requester, it->second))
            return std::unexpected(BlockError{BlockError::Kind::NotAllowed, {}});
        copy.blocks.erase(it);
        return RoutingChoice{RoutingChange::Unblock, key,       now,
                             std::nullopt,           requester, std::move(reason)};
    });
}

std::expected<RoutingChoice, BlockError> PeerBlocks::change(
    std::uint64_t now,
    const std::function<std::expected<RoutingChoice, BlockError>(Store&)>& edit) const {
    // One change at a time: read, edit a pruned copy, save it, then swap it in.
    std::lock_guard update(shared_->update_lock);
    Store copy;
    {
        std::shared_lock lk(shared_->store_lock);
        copy = shared_->store;
    }
    copy.prune(now);
    auto choice = edit(copy);
    if (!choice) return choice;
    if (auto saved = save(copy); !saved)
        return std::unexpected(BlockError{BlockError::Kind::SaveFailed, saved.error()});
    std::unique_lock lk(shared_->store_lock);
    shared_->store = std::move(copy);
    return choice;
}

}  // namespace vuvi::peer_blocks
