#include "corvel_model_artifact/resolve_url.hpp"

#include <array>

namespace corvel_model_artifact {

namespace {

constexpr std::string_view kHubHost = "huggingface.co";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

// Length of the origin prefix (scheme, host, optional port, then "/"), or 0 when none matches.
std::size_t origin_length(std::string_view text) {
    const std::string lower = ascii_lower(text);
    const std::string host(kHubHost);
    const std::array<std::string, 8> origins = {
        "https://" + host + "/",      "https://" + host + "./",   "https://" + host + ":443/",
        "https://" + host + ".:443/", "http://" + host + "/",     "http://" + host + "./",
        "http://" + host + ":80/",    "http://" + host + ".:80/",
    };
    for (const auto& o : origins)
        if (lower.starts_with(o)) return o.size();
    return 0;
}

}  // namespace

std::optional<HfResolveUrlParts> parse_hf_resolve_url_parts(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t origin = origin_length(text);
    if (origin == 0) return std::nullopt;
    std::string_view path = text.substr(origin);
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
        path = path.substr(0, cut);

    static constexpr std::string_view kResolve = "/resolve/";
    auto r = path.find(kResolve);
    if (r == std::string_view::npos) return std::nullopt;
    std::string_view repo = path.substr(0, r);
    std::string_view rest = path.substr(r + kResolve.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view revision = rest.substr(0, slash);
    std::string_view file = rest.substr(slash + 1);

    if (path.ends_with('/') || ends_with_ci(path, "%2f")) return std::nullopt;

    // The file must keep at least one named segment once "." and ".." are applied.
    std::size_t named = 0;
    std::size_t start = 0;
    while (start <= file.size()) {
        auto end = file.find('/', start);
        if (end == std::string_view::npos) end = file.size();
        std::string_view seg = file.substr(start, end - start);
        if (seg == "..") {
            if (named > 0) --named;
        } else if (!seg.empty() && seg != ".") {
            ++named;
        }
        start = end + 1;
    }
    if (named == 0) return std::nullopt;

    std::size_t segments = 0;
    start = 0;
    while (start <= repo.size()) {
        auto end = repo.find('/', start);
        if (end == std::string_view::npos) end = repo.size();
        if (end == start) return std::nullopt;  // empty repository segment
        ++segments;
        start = end + 1;
    }
    if (segments > 2) return std::nullopt;
    if (revision.empty() || file.empty()) return std::nullopt;
    return HfResolveUrlParts{std::string(repo), std::string(revision), std::string(file)};
}

}  // namespace corvel_model_artifact
