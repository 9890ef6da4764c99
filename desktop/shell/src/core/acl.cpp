#include <webshell/acl.hpp>

namespace webshell {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: linear in practice for label patterns.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

bool grant_matches(const CommandGrant& g, const Caller& c) {
    if (g.local != c.local) return false;
    if (!g.local && !glob_match(g.remote_url_pattern, c.url)) return false;
    for (const auto& w : g.webview_patterns) {
        if (glob_match(w, c.webview_label)) return true;
    }
    for (const auto& w : g.window_patterns) {
        if (glob_match(w, c.window_label)) return true;
    }
    return false;
}

std::string refusal(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

// "plugin:window|show" -> "window"; bare application names -> "__app-acl__".
std::string manifest_of(std::string_view key) {
    if (!key.starts_with("plugin:")) return "__app-acl__";
    auto rest = key.substr(7);
    return std::string(rest.substr(0, rest.find('|')));
}

}  // namespace

Result<std::vector<CommandGrant>> Authority::check(std::string_view key,
                                                   const Caller& caller) const {
    if (!enforced_ || key == channel_fetch_command) return std::vector<CommandGrant>{};
    if (!table_.app_manifest && !key.starts_with("plugin:")) return std::vector<CommandGrant>{};
    if (auto d = table_.denied.find(std::string(key)); d != table_.denied.end()) {
        for (const auto& g : d->second) {
            bool origin = g.local == caller.local
                          && (g.local || glob_match(g.remote_url_pattern, caller.url));
            if (origin) return fail(refusal(key));
        }
    }
    auto a = table_.allowed.find(std::string(key));
    if (a == table_.allowed.end()) return fail(refusal(key));
    std::vector<CommandGrant> matched;
    for (const auto& g : a->second) {
        if (grant_matches(g, caller)) matched.push_back(g);
    }
    if (matched.empty()) return fail(refusal(key));
    return matched;
}

GrantScope Authority::scope(std::string_view key, const std::vector<CommandGrant>& grants) const {
    GrantScope out;
    for (const auto& g : grants) {
        if (!g.scope_id) continue;
        auto s = table_.command_scopes.find(*g.scope_id);
        if (s == table_.command_scopes.end()) continue;
        out.allow.insert(out.allow.end(), s->second.allow.begin(), s->second.allow.end());
        out.deny.insert(out.deny.end(), s->second.deny.begin(), s->second.deny.end());
    }
    if (auto gs = table_.global_scopes.find(manifest_of(key)); gs != table_.global_scopes.end()) {
        out.allow.insert(out.allow.end(), gs->second.allow.begin(), gs->second.allow.end());
        out.deny.insert(out.deny.end(), gs->second.deny.begin(), gs->second.deny.end());
    }
    return out;
}

}  // namespace webshell
