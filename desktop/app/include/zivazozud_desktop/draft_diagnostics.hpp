// The draft diagnostics file: the page's last batch of draft-handling trace records (at most
// 100), written with the application's version, the process id and the time to
// "draft-diagnostics.json" in the application's log folder.
#pragma once

#include <webshell/app.hpp>

#include <support/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zivazozud_desktop::draft_diagnostics {

inline constexpr std::size_t max_records = 100;
inline constexpr std::string_view file_name = "draft-diagnostics.json";

// The command's "records": an array of trace records in their canonical form (all ten keys,
// null for what is absent), or the reader's error.
support::json::Result<support::json::Value> read_records(const support::json::Value& v);

// Writes the file; `records` is the canonical array of read_records.
std::expected<void, std::string> save(const std::filesystem::path& dir, std::string_view version,
                                      const support::json::Value& records);

// Command `draft_diagnostics_save`.
std::expected<void, std::string> command(const webshell::Webview& caller,
                                         const support::json::Value& records);

}  // namespace zivazozud_desktop::draft_diagnostics
