// Communities that earlier builds of the application kept in their web view's local storage,
// found again so that the page can offer them for import. Only reads; every call reads anew.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/async/task.hpp"
#include "support/json.hpp"

namespace legacy_communities {

inline constexpr std::string_view kCouldNotRead = "Could not read old Wendle's communities";
inline constexpr std::string_view kDatabaseName = "localstorage.sqlite3";
inline constexpr std::string_view kStorageKey = "wendle-communities";

struct Saved {
    std::string relay_url;
    std::optional<std::string> pubkey;
    friend bool operator==(const Saved&, const Saved&) = default;
    // {"relayUrl"[, "pubkey"]}.
    [[nodiscard]] support::json::Value to_json() const;
};

// The earlier builds' website data below the home folder, or none without a home folder.
std::optional<std::filesystem::path> root();
std::optional<std::filesystem::path> root_in(const std::optional<std::string>& home);

// Every local-storage database below `dir` (depth first, links not followed); the first
// file-system error ends the walk.
std::expected<void, std::string> databases(const std::filesystem::path& dir,
                                           std::vector<std::filesystem::path>& found);

// The communities of every database below `root`, first occurrences kept. A failure writes one
// line to standard error and gives kCouldNotRead.
std::expected<std::vector<Saved>, std::string> read_all(const std::filesystem::path& root);

// The command: the communities as a JSON array, read on the runtime's blocking pool.
support::async::Task<std::expected<support::json::Value, std::string>> legacy_communities();

}  // namespace legacy_communities
