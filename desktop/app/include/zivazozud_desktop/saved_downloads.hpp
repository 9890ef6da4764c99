// The memory of where the user saved media files: "saved-downloads.json" in the application data
// directory, checked against the file (size and modification time) before use, pruned after 30
// days without use and beyond 500 records.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop {

namespace saved_downloads {

struct Record {
    std::string path;
    std::uint64_t size = 0;
    unsigned __int128 modified_ns = 0;
    std::uint64_t used = 0;
};
using Records = std::map<std::string, Record>;

inline constexpr std::uint64_t max_age_seconds = 2'591'999;  // 30 days less one second
inline constexpr std::size_t max_records = 500;

// Drops records unused for 30 days, then the least recently used beyond 500; true when any went.
bool prune(Records& records, std::uint64_t now);
// The file's JSON text, and reading it back (none for anything that is not version 2).
std::string serialize(const Records& records);
std::optional<Records> parse(std::string_view text);
// Seconds since the Unix epoch (0 before it).
std::uint64_t now();

}  // namespace saved_downloads

class SavedDownloads {
  public:
    using Path = std::filesystem::path;
    // The saved file for the key while it is still the same file.
    std::optional<Path> check(const Path& dir, const std::string& key, std::uint64_t now);
    void touch(const Path& dir, const std::string& key, std::uint64_t now);
    void record(const Path& dir, const std::string& key, const Path& file, std::uint64_t now);

  private:
    void load(const Path& dir);
    void persist(const Path& dir);
    std::mutex mu_;
    bool loaded_ = false;
    saved_downloads::Records records_;
};

namespace saved_downloads {

// Opens (or reveals) the saved file of the key; "Saved file moved or changed" when it is gone.
std::expected<void, std::string> open_saved(SavedDownloads& store, const std::filesystem::path& dir,
                                            const std::string& key, std::uint64_t now, bool reveal,
                                            const webshell::App& app);
// After a media file was saved.
void recorded(const webshell::App& app, const std::string& key, const std::filesystem::path& file);
// Tells every window, and the huddle window, that the saved files changed.
void changed(const webshell::App& app);

// The key of a saved media item: the source URL, "/", the file name.
std::string key_of(std::string_view source, std::string_view name);
// Blocking bodies of `media_download_open` and `media_download_status`.
std::expected<void, std::string> open_body(const webshell::App& app, std::string_view source,
                                           std::string_view name, bool reveal);
bool status_body(const webshell::App& app, std::string_view source, std::string_view name);

}  // namespace saved_downloads

}  // namespace zivazozud_desktop
