#include <zivazozud_desktop/relay.hpp>
#include <zivazozud_desktop/unavailable.hpp>

#include <support/utf8.hpp>

#include <algorithm>
#include <cctype>

namespace zivazozud_desktop {

namespace relay {

namespace {
std::mutex agent_mu;
std::string& agent() {
    static std::string a;
    return a;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i]))
            != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}
}  // namespace

void set_user_agent(std::string_view package_version) {
    std::lock_guard lock(agent_mu);
    agent() = "ZIVAZozud/" + std::string(package_version);
}

std::string user_agent() {
    std::lock_guard lock(agent_mu);
    return agent();
}

void watch_refusals(const webshell::App&) {}

void media_protocol(const webshell::App&, webshell::SchemeRequest, webshell::Responder responder) {
    webshell::SchemeResponse r;
    r.status = 501;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::string(unavailable(Subsystem::relay_media));
    responder.respond(std::move(r));
}

std::optional<url::Url> media_url(std::string_view decoded_path) {
    auto u = url::parse(decoded_path);
    if (!u || u->scheme != "https" || !u->host || u->host->empty()) return std::nullopt;
    return u;
}

std::optional<url::Url> download_target(std::string_view text) {
    auto u = url::parse(text);
    if (!u) return std::nullopt;
    bool http_form = u->scheme == "http" && u->host == "wendle-media.localhost";
    bool scheme_form = u->scheme == media_scheme && u->host == "localhost";
    if (!http_form && !scheme_form) return std::nullopt;
    if (u->port || !u->username.empty() || !u->password.empty() || u->fragment) return std::nullopt;
    if (u->query) {
        std::string_view q = *u->query;
        while (!q.empty()) {
            auto amp = q.find('&');
            std::string_view pair = q.substr(0, amp);
            if (pair.substr(0, pair.find('=')) != "channel") return std::nullopt;
            if (amp == std::string_view::npos) break;
            q.remove_prefix(amp + 1);
        }
    }
    if (!u->path.starts_with("/")) return std::nullopt;
    auto decoded = url::percent_decode(std::string_view(u->path).substr(1), true);
    if (!decoded) return std::nullopt;
    return media_url(*decoded);
}

std::vector<std::string> download_names(std::string_view name) {
    std::string_view stem = name, ext;
    bool has_ext = false;
    if (auto agent_pos = name.find(".agent."); agent_pos != std::string_view::npos) {
        stem = name.substr(0, agent_pos);
        ext = name.substr(agent_pos + 1);
        has_ext = true;
    } else if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
        has_ext = true;
    }
    std::vector<std::string> out;
    out.reserve(1000);
    out.emplace_back(name);
    for (int n = 1; n < 1000; ++n) {
        std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")";
        if (has_ext) candidate += "." + std::string(ext);
        out.push_back(std::move(candidate));
    }
    return out;
}

bool safe_download_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    if (name.back() == ' ' || name.back() == '.') return false;
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    static constexpr std::string_view reserved[] = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (auto r : reserved)
        if (iequals(base, r)) return false;
    for (std::size_t i = 0; i < name.size();) {
        auto d = support::utf8::decode(name, i);
        if (!d) return false;
        char32_t c = d->code_point;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
        if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?'
            || c == '\\' || c == '|')
            return false;
        if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
            || (c >= 0x2066 && c <= 0x2069))
            return false;
        i += d->length;
    }
    return true;
}

std::expected<void, std::string> mark_download(int) {
    return {};
}

std::optional<std::string_view> MediaResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::expected<MediaResponse, std::string> fetch_media_bounded(const url::Url&,
                                                              const ::identity::IdentityHost&,
                                                              const FederatedIdentity&,
                                                              std::uint64_t) {
    return std::unexpected(std::string(unavailable(Subsystem::relay_media)));
}

}  // namespace relay

void Spools::reap(Uploads&) {}
void Spools::cancel_all(Uploads&) {}

std::expected<std::shared_ptr<MediaStream>, std::string> MediaStream::start(
    const ::identity::IdentityHost&, const FederatedIdentity&) {
    // The listener serves relay media; without the relay media transport there is nothing it
    // could serve, so it does not start.
    return std::unexpected(std::string(unavailable(Subsystem::relay_media)));
}

}  // namespace zivazozud_desktop
