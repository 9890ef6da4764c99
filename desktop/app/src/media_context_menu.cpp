#include <zivazozud_desktop/media_context_menu.hpp>
#include <zivazozud_desktop/relay.hpp>
#include <zivazozud_desktop/url.hpp>

#include <support/utf8.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace zivazozud_desktop::media_context_menu {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

constexpr std::string_view media_prefix = "wendle-media://localhost/";

// What WebKitGTK's stock actions are in the identifiers of the filter.
std::optional<std::string> identifier_of(std::string_view action) {
    if (action == "copy-media-link") return "WKMenuItemIdentifierCopyMediaLink";
    if (action == "open-media-in-new-window") return "WKMenuItemIdentifierOpenMediaInNewWindow";
    if (action == "download-media") return "WKMenuItemIdentifierDownloadMedia";
    if (action == "media-controls") return "WKMenuItemIdentifierShowHideMediaControls";
    if (action == "share") return "WKMenuItemIdentifierShareMenu";
    return std::nullopt;
}

struct Main {
    std::string webview;
    std::shared_ptr<DownloadDelegate> delegate;
};
std::mutex main_mu;
std::optional<Main>& main_cell() {
    static std::optional<Main> m;
    return m;
}

}  // namespace

std::vector<std::size_t> hide_media_links(const std::vector<Item>& items, bool downloads) {
    auto has = [&](std::string_view id) {
        return std::any_of(items.begin(), items.end(), [&](const Item& i) {
            return i.kind == Item::Kind::identified && i.id == id;
        });
    };
    if (!has("WKMenuItemIdentifierCopyMediaLink")
        && !has("WKMenuItemIdentifierOpenMediaInNewWindow")
        && !has("WKMenuItemIdentifierDownloadMedia")
        && !has("WKMenuItemIdentifierShowHideMediaControls"))
        return {};
    std::vector<bool> remove(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        if (it.kind != Item::Kind::identified) continue;
        remove[i] = it.id == "WKMenuItemIdentifierShareMenu"
                    || it.id == "WKMenuItemIdentifierOpenMediaInNewWindow"
                    || it.id == "WKMenuItemIdentifierCopyMediaLink"
                    || (it.id == "WKMenuItemIdentifierDownloadMedia" && !downloads);
    }
    bool flag = true;
    std::optional<std::size_t> last_kept;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (remove[i]) continue;
        if (items[i].kind == Item::Kind::separator) {
            if (flag) {
                remove[i] = true;
                continue;
            }
            flag = true;
        } else {
            flag = false;
        }
        last_kept = i;
    }
    if (last_kept && items[*last_kept].kind == Item::Kind::separator) remove[*last_kept] = true;
    std::vector<std::size_t> out;
    for (std::size_t i = items.size(); i-- > 0;)
        if (remove[i]) out.push_back(i);
    return out;
}

std::optional<std::string> loopback_source(std::string_view source, std::string_view base) {
    if (source.size() <= 22 || !source.starts_with(media_prefix)) return std::nullopt;
    if (!relay::download_target(source)) return std::nullopt;
    std::string candidate = std::string(base) + std::string(source.substr(media_prefix.size()));
    auto u = url::parse(candidate);
    if (!u || u->serialize() != candidate) return std::nullopt;
    return candidate;
}

std::optional<std::string> DownloadDelegate::name(std::string_view source) const {
    std::string media(source);
    if (base_ && source.starts_with(*base_))
        media = std::string(media_prefix) + std::string(source.substr(base_->size()));
    auto target = relay::download_target(media);
    if (!target) return std::nullopt;
    const std::string& path = target->path;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<fs::path> DownloadDelegate::destination(const webshell::DownloadInfo& info) {
    if (info.status != 200 || !info.content_length || *info.content_length > max_download)
        return std::nullopt;
    auto n = name(info.url);
    if (!n || n->empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    for (const auto& candidate : relay::download_names(*n)) {
        fs::path p = folder_ / candidate;
        bool taken = std::any_of(reserved_.begin(), reserved_.end(),
                                 [&](const auto& kv) { return kv.second == p; });
        if (taken) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) continue;
        reserved_[info.url] = p;
        return p;
    }
    return std::nullopt;
}

std::optional<fs::path> DownloadDelegate::release(const std::string& url) {
    std::lock_guard lock(mu_);
    auto it = reserved_.find(url);
    if (it == reserved_.end()) return std::nullopt;
    fs::path p = std::move(it->second);
    reserved_.erase(it);
    return p;
}

bool DownloadDelegate::reroute(const webshell::DownloadInfo& info) {
    // A media URI is fetched again through the loopback listener, under its real name; the
    // download the web view started for the URI itself is cancelled.
    if (!base_) return false;
    auto loopback = loopback_source(info.url, *base_);
    if (!loopback) return false;
    auto view = app_.get_webview(info.webview_label);
    if (!view || !view->start_download(*loopback)) notify(std::nullopt);
    return true;
}

void DownloadDelegate::notify(std::optional<std::string> name) {
    (void)app_.emit_to("main", "media-menu-download", name ? json::Value(*name) : json::Value());
}

void DownloadDelegate::finished(const webshell::DownloadInfo& info,
                                const webshell::DownloadOutcome& outcome) {
    auto path = release(info.url);
    if (outcome.ok) {
        notify(path ? support::utf8::lossy(path->filename().native()) : std::string());
        return;
    }
    std::fprintf(stderr, "Could not download media: %s\n", outcome.error.c_str());
    if (path) remove_partial(*path);
    notify(std::nullopt);
}

void DownloadDelegate::discard() {
    std::map<std::string, fs::path> all;
    {
        std::lock_guard lock(mu_);
        all.swap(reserved_);
    }
    for (const auto& [url, path] : all)
        remove_partial(path);
}

void remove_partial(const fs::path& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        std::fprintf(stderr, "Could not remove a partial media download: %s\n",
                     ec.message().c_str());
}

webshell::Plugin plugin() {
    webshell::Plugin p;
    p.name = "media-context-menu";
    p.on_context_menu = [](const webshell::Webview& view, const webshell::ContextMenuTarget&,
                           std::vector<webshell::ContextMenuItem>& entries) {
        std::shared_ptr<DownloadDelegate> delegate;
        {
            std::lock_guard lock(main_mu);
            auto& m = main_cell();
            if (!m || m->webview != view.label()) return;
            delegate = m->delegate;
        }
        std::vector<Item> items;
        for (const auto& e : entries) {
            if (e.action == "separator") {
                items.push_back({Item::Kind::separator, {}});
            } else if (auto id = identifier_of(e.action)) {
                items.push_back({Item::Kind::identified, *id});
            } else {
                items.push_back({Item::Kind::plain, {}});
            }
        }
        for (std::size_t i : hide_media_links(items, delegate != nullptr))
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    };
    p.on_download = [](const webshell::DownloadInfo& info) -> std::optional<fs::path> {
        std::shared_ptr<DownloadDelegate> delegate;
        {
            std::lock_guard lock(main_mu);
            auto& m = main_cell();
            if (!m || m->webview != info.webview_label) return std::nullopt;
            delegate = m->delegate;
        }
        if (!delegate) return std::nullopt;
        if (delegate->reroute(info)) return std::nullopt;
        return delegate->destination(info);
    };
    p.on_download_done = [](const webshell::DownloadInfo& info,
                            const webshell::DownloadOutcome& outcome) {
        std::shared_ptr<DownloadDelegate> delegate;
        {
            std::lock_guard lock(main_mu);
            auto& m = main_cell();
            if (!m || m->webview != info.webview_label) return;
            delegate = m->delegate;
        }
        if (delegate) delegate->finished(info, outcome);
    };
    return p;
}

void install(const webshell::App& app, const std::string& webview,
             std::optional<fs::path> downloads, std::optional<std::string> base) {
    std::lock_guard lock(main_mu);
    auto& m = main_cell();
    if (m) return;
    std::shared_ptr<DownloadDelegate> delegate;
    if (downloads) {
        delegate = std::make_shared<DownloadDelegate>(app, *downloads, std::move(base));
    } else {
        std::fprintf(stderr, "Downloads from the media menu are unavailable\n");
    }
    m = Main{webview, std::move(delegate)};
}

void discard() {
    std::shared_ptr<DownloadDelegate> delegate;
    {
        std::lock_guard lock(main_mu);
        if (main_cell()) delegate = main_cell()->delegate;
    }
    if (delegate) delegate->discard();
}

}  // namespace zivazozud_desktop::media_context_menu
