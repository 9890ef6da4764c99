// The node's blocks of individual peers: routing leaves a blocked peer out. Blocks last seven
// days or until lifted and survive restarts in `peer_blocks.json` of the node's state
// directory. Copies share one store; changes are serialised and written atomically (temporary
// file, rename, directory sync) before they become visible.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "tarnet_membership/peer.hpp"

namespace vuvi::peer_blocks {

using PeerId = tarnet_membership::PeerId;

inline constexpr const char* kFileName = "peer_blocks.json";
inline constexpr std::uint64_t kSevenDaysMs = 604'800'000;
inline constexpr std::size_t kReasonLimit = 4096;

// "operator", or "plugin:<name>".
struct Requester {
    std::optional<std::string> plugin;  // absent: the operator
    static Requester operator_() { return {}; }
    static Requester for_plugin(std::string name) { return {std::move(name)}; }
    std::string text() const;
    static std::optional<Requester> parse(std::string_view text);
    bool operator==(const Requester&) const = default;
};

enum class BlockLength { SevenDays, UntilUndone };
enum class RoutingChange { Block, Unblock };

struct ActiveBlock {
    std::uint64_t blocked_at_ms = 0;
    std::optional<std::uint64_t> until_ms;
    Requester requested_by;
    std::optional<support::json::Value> reason;
};

struct Store {
    std::map<std::string, ActiveBlock> blocks;  // peer key (64 lower-case hex digits)
    // Drops blocks whose end is not later than `now_ms`.
    void prune(std::uint64_t now_ms);
};

// One change, as published to plugins.
struct RoutingChoice {
    RoutingChange change = RoutingChange::Block;
    std::string peer;
    std::uint64_t at_ms = 0;
    std::optional<std::uint64_t> until_ms;
    Requester requested_by;
    std::optional<support::json::Value> reason;
    support::json::Value to_json() const;
};

struct BlockError {
    enum class Kind { NotBlocked, NotAllowed, ReasonTooLarge, SaveFailed } kind;
    std::string io_error;  // SaveFailed
    std::string message() const;
};

std::string peer_key(const PeerId& id);
// 64 hexadecimal digits (either case, white space around allowed) of a valid endpoint id.
std::optional<PeerId> parse_peer(std::string_view text);
std::uint64_t now_ms();

// The file's text for a store, and a store from the file's text.
std::string store_to_json(const Store& store);
std::expected<Store, std::string> store_from_json(std::string_view text);

class PeerBlocks {
  public:
    // Memory only, nothing written.
    PeerBlocks();
    // Loads `dir`/peer_blocks.json. A missing file starts empty; an unparsable one is moved
    // aside as peer_blocks.json.corrupt-<now>; an unreadable one gives a memory-only store
    // that says why in `not_saved_reason`.
    static PeerBlocks load(const std::filesystem::path& dir);
    static PeerBlocks load_at(const std::filesystem::path& dir, std::uint64_t now);

    bool is_blocked(const PeerId& peer, std::uint64_t now) const;
    void retain_unblocked(std::vector<PeerId>& peers, std::uint64_t now) const;
    std::map<std::string, ActiveBlock> snapshot(std::uint64_t now) const;
    // Blocking file I/O: run off the asynchronous workers.
    std::expected<RoutingChoice, BlockError> block(const PeerId& peer, BlockLength length,
                                                   const Requester& requester,
                                                   std::optional<support::json::Value> reason,
                                                   std::uint64_t now) const;
    std::expected<RoutingChoice, BlockError> unblock(const PeerId& peer, const Requester& requester,
                                                     std::optional<support::json::Value> reason,
                                                     std::uint64_t now) const;
    const std::optional<std::string>& not_saved_reason() const { return *not_saved_; }
    const std::optional<std::filesystem::path>& directory() const { return dir_; }

  private:
    struct Shared {
        std::shared_mutex store_lock;
        Store store;
        std::mutex update_lock;
    };
    PeerBlocks(Store store, std::optional<std::filesystem::path> dir,
               std::optional<std::string> reason);
    std::expected<void, std::string> save(const Store& store) const;
    std::expected<RoutingChoice, BlockError> change(
        std::uint64_t now,
        const std::function<std::expected<RoutingChoice, BlockError>(Store&)>& edit) const;
    std::optional<std::filesystem::path> dir_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const std::optional<std::string>> not_saved_;
};

}  // namespace vuvi::peer_blocks
