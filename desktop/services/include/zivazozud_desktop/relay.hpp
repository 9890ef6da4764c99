// The community relay client and the relay media transport, as the desktop shell uses them:
// the client's user agent and refusal watch, the media URI scheme, the tables of uploads and
// upload spools, the media cache and listener, and the media-URL and download-name rules
// that the shell's own media features share.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zivazozud_desktop/url.hpp>

namespace identity {
class IdentityHost;
}

namespace zivazozud_desktop {

class FederatedIdentity;

namespace relay {

// ---- relay client

void set_user_agent(std::string_view package_version);
[[nodiscard]] std::string user_agent();
// Forwards the relay's refusals to the page as "relay-refusal" events. No relay request is
// made in this build, so nothing is ever forwarded.
void watch_refusals(const webshell::App& app);

// ---- media URI scheme

inline constexpr std::string_view media_scheme = "wendle-media";
// The asynchronous handler of "wendle-media:" requests.
void media_protocol(const webshell::App& app, webshell::SchemeRequest request,
                    webshell::Responder responder);

// A media URI of the application ("wendle-media://localhost/<encoded remote URL>" or its HTTP
// form on "wendle-media.localhost") to the remote media URL it stands for; none for anything
// else.
std::optional<url::Url> download_target(std::string_view text);
// The remote URL an application media path stands for: the percent-decoded path must be an
// absolute HTTPS URL.
std::optional<url::Url> media_url(std::string_view decoded_path);

// Candidate file names for a download: the name, then "stem (n).ext" for n = 1 .. 999.
std::vector<std::string> download_names(std::string_view name);
// Whether a proposed name may be offered as a file name.
bool safe_download_name(std::string_view name);
// Marks a file as downloaded. Linux has no download quarantine; the file is left as it is.
std::expected<void, std::string> mark_download(int fd);

struct MediaResponse {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};
// Fetches media from its relay with the relay's authorisation, bounded in size.
std::expected<MediaResponse, std::string> fetch_media_bounded(
    const url::Url& target, const ::identity::IdentityHost& identity,
    const FederatedIdentity& federated, std::uint64_t limit);

}  // namespace relay

// The process-wide table of running relay calls and uploads.
class Uploads {
  public:
    virtual ~Uploads() = default;
};

// The on-disk media cache.
class MediaCache {
  public:
    MediaCache(std::optional<std::filesystem::path> folder, std::uint64_t budget)
        : folder_(std::move(folder)), budget_(budget) {}
    virtual ~MediaCache() = default;
    [[nodiscard]] const std::optional<std::filesystem::path>& folder() const { return folder_; }
    [[nodiscard]] std::uint64_t budget() const { return budget_; }

  private:
    std::optional<std::filesystem::path> folder_;
    std::uint64_t budget_;
};

// Upload spools: temporary files of uploads being prepared.
class Spools {
  public:
    // The spool folder, or the text that every later operation reports.
    explicit Spools(std::expected<std::filesystem::path, std::string> folder)
        : folder_(std::move(folder)) {}
    virtual ~Spools() = default;
    [[nodiscard]] const std::expected<std::filesystem::path, std::string>& folder() const {
        return folder_;
    }
    // Removes spools no longer needed.
    virtual void reap(Uploads& uploads);
    // Cancels every spool and running upload.
    virtual void cancel_all(Uploads& uploads);

  private:
    std::expected<std::filesystem::path, std::string> folder_;
};

// The loopback listener that serves relay media with range requests.
class MediaStream {
  public:
    explicit MediaStream(std::string base) : base_(std::move(base)) {}
    // The listener; an error when it cannot start.
    static std::expected<std::shared_ptr<MediaStream>, std::string> start(
        const ::identity::IdentityHost& identity, const FederatedIdentity& federated);
    // "http://127.0.0.1:<port>/<token>/"
    [[nodiscard]] const std::string& base() const { return base_; }

  private:
    std::string base_;
};

}  // namespace zivazozud_desktop
