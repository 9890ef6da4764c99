// The main web view's context menu for media: items that make no sense for the application's
// media (copy the local link, open in a new window, share) are removed, and downloads started
// from it save the media under its real file name in the user's Downloads folder, with unique
// names, a size limit, removal of partial files and one "media-menu-download" event each.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zivazozud_desktop::media_context_menu {

inline constexpr std::uint64_t max_download = 524'288'000;  // 500 MiB

// One entry of a context menu as the filter sees it.
struct Item {
    enum class Kind : std::uint8_t { separator, plain, identified };
    Kind kind = Kind::plain;
    std::string id;  // for identified items
};
// Indices of the items to remove, highest first.
std::vector<std::size_t> hide_media_links(const std::vector<Item>& items, bool downloads_available);

// The loopback listener's URL for an application media source.
std::optional<std::string> loopback_source(std::string_view source, std::string_view base);

class DownloadDelegate {
  public:
    DownloadDelegate(webshell::App app, std::filesystem::path folder,
                     std::optional<std::string> base)
        : app_(std::move(app)), folder_(std::move(folder)), base_(std::move(base)) {}
    // The remote file name of a download's source (percent-escapes kept), or none.
    [[nodiscard]] std::optional<std::string> name(std::string_view source) const;
    // Where to save a download, or none to cancel it.
    std::optional<std::filesystem::path> destination(const webshell::DownloadInfo& info);
    void finished(const webshell::DownloadInfo& info, const webshell::DownloadOutcome& outcome);
    // Starts the loopback download for a media URI; true when the download was one.
    bool reroute(const webshell::DownloadInfo& info);
    // Empties the reserved destinations, removing their partial files.
    void discard();
    [[nodiscard]] const std::optional<std::string>& base() const { return base_; }

  private:
    std::optional<std::filesystem::path> release(const std::string& url);
    void notify(std::optional<std::string> name);

    webshell::App app_;
    std::filesystem::path folder_;
    std::optional<std::string> base_;
    std::mutex mu_;
    std::map<std::string, std::filesystem::path> reserved_;  // by download URL
};

// The plugin whose hooks carry the menu filter and the downloads (inert until `install`).
webshell::Plugin plugin();
// Installs both on the main web view; once.
void install(const webshell::App& app, const std::string& webview,
             std::optional<std::filesystem::path> downloads, std::optional<std::string> base);
// At quit: removes the partial files of downloads still running.
void discard();
// Removes a partial file; a missing file is silent.
void remove_partial(const std::filesystem::path& path);

}  // namespace zivazozud_desktop::media_context_menu
