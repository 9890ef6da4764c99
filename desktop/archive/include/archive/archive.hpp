// The local event archive: the agent observer frames (kind 24200) and metrics events (kind
// 44200) that agents address to the user, kept enciphered in one SQLite file. Each pair of
// viewer and community is a partition with two subscriptions ("observer", "metrics"), each
// with a switch, a retention and a byte budget; a revision per partition changes on every
// clear and settings change, so a writer that read an older revision is refused.
//
//   archive::ArchiveHost host;                       // opened on first use
//   auto reply = archive::execute(host, path, "https://relay.example", viewer, request);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace archive {

namespace json = support::json;

template <class T>
using Outcome = std::expected<T, std::string>;

inline constexpr std::uint16_t kObserverKind = 24200;
inline constexpr std::uint16_t kMetricsKind = 44200;
inline constexpr std::size_t kPageRows = 100;

inline constexpr std::string_view kStorageFailed =
    "Local archive storage failed; retry without deleting the archive";
inline constexpr std::string_view kLocationUnavailable = "Archive location unavailable";
inline constexpr std::string_view kUnavailable = "Archive unavailable";

// An agent's signed event as the observer protocol carries it.
struct AgentEvent {
    std::string id, pubkey, sig;
    std::uint64_t created_at = 0;
    std::uint16_t kind = 0;
    std::vector<std::vector<std::string>> tags;
    std::string content;
    // Other members are ignored.
    static json::Result<AgentEvent> read(const json::Value& v);
    // Compact JSON, members in the order id, pubkey, sig, created_at, kind, tags, content.
    [[nodiscard]] std::string envelope() const;
};

struct Settings {};
struct Configure {
    bool observer = true;
    bool metrics = true;
    std::uint32_t observer_days = 30;
    std::int64_t revision = 0;
};
struct Read {
    std::uint16_t kind = 0;
    std::optional<std::string> agent;
    std::optional<std::int64_t> before;
};
struct Clear {
    std::optional<std::uint16_t> kind;  // none: both kinds
};
struct Ingest {
    AgentEvent event;
    std::int64_t revision = 0;
};

// A request of the page: an object tagged by "action"; members the action does not define,
// duplicates and missing ones are refused.
struct Request {
    std::variant<Settings, Configure, Read, Clear, Ingest> action;
    static json::Result<Request> read(const json::Value& v);
    [[nodiscard]] std::string_view name() const;
};

struct Row {
    std::int64_t seq = 0;
    std::int64_t received = 0;  // seconds since the epoch
    std::string envelope;
};
// A read: at most 100 rows, newest first, with the partition's agents and revision.
struct Page {
    std::vector<Row> rows;
    std::vector<std::string> agents;
    std::int64_t revision = 0;
};
// A finished JSON reply (settings, configure, clear, ingest) or a page (read).
using Reply = std::variant<json::Value, Page>;

class Store;

// The one archive of the application, opened on first use and kept until the process ends.
class ArchiveHost {
  public:
    ArchiveHost();
    ~ArchiveHost();
    ArchiveHost(const ArchiveHost&) = delete;
    ArchiveHost& operator=(const ArchiveHost&) = delete;

  private:
    friend Outcome<Reply> execute(ArchiveHost&, const std::filesystem::path&, std::string_view,
                                  std::string_view, const Request&, std::int64_t);
    std::mutex mutex_;
    std::unique_ptr<Store> store_;
};

// Runs one request on the partition (viewer, community) at `now` (seconds since the epoch),
// opening the store at `path` first when it is not open. Blocks; run it on a worker thread.
Outcome<Reply> execute(ArchiveHost& host, const std::filesystem::path& path,
                       std::string_view community, std::string_view viewer, const Request& request,
                       std::int64_t now);

}  // namespace archive
