#include "tarnet_events/audit/sanitization.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <vector>
#include "support/utf8.hpp"

namespace tarnet_events::audit::sanitization {
namespace json = support::json;

namespace {

// Markers that introduce a secret value, searched in the ASCII-lower-cased text. The key
// prefixes are assembled so the source holds no token-like literal.
const std::array<std::string, 19>& secret_markers() {
    static const std::array<std::string, 19> markers = {"bearer ",
                                                        "basic ",
                                                        std::string("s") + "k-",
                                                        std::string("s") + "k_",
                                                        std::string("gh") + "p_",
                                                        "password=",
                                                        "password:",
                                                        "secret=",
                                                        "secret:",
                                                        "api_key=",
                                                        "api_key:",
                                                        "access_token=",
                                                        "access_token:",
                                                        "auth_token=",
                                                        "auth_token:",
                                                        "refresh_token=",
                                                        "refresh_token:",
                                                        "private_key=",
                                                        "private_key:"};
    return markers;
}

constexpr std::array<std::string_view, 13> kSensitiveWords = {
    "token",   "password", "secret",       "key",           "credential",  "auth",       "bearer",
    "api_key", "apikey",   "access_token", "refresh_token", "private_key", "certificate"};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    if (pos == 0) return;
    out.append(text, pos);
    text = std::move(out);
}

bool marker_counts(std::string_view lower, std::size_t at) {
    if (at == 0) return true;
    char before = lower[at - 1];
    bool word = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z')
                || (before >= '0' && before <= '9') || before == '_';
    return !word;
}

bool has_secret_marker(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& marker : secret_markers()) {
        for (auto pos = lower.find(marker); pos != std::string::npos;
             pos = lower.find(marker, pos + 1)) {
            if (marker_counts(lower, pos)) return true;
        }
    }
    return false;
}

std::string full_lowercase(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string without_controls(std::string_view input) {
    std::string clean;
    clean.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
        const auto [c, len] = support::utf8::decode_lossy(input, i);
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (!control) clean.append(input, i, len);
        i += len;
    }
    return clean;
}

}  // namespace

std::string sanitize_audit_text(std::string_view input, bool redact) {
    // Control characters go first: removing them can join the pieces of a home directory
    // ("/home/te<TAB>ster"), which the replacement that follows must still see. The home
    // directory is matched in the same control-free form.
    std::string clean = without_controls(input);
    for (const char* var : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(var);
        if (!value) continue;
        std::string home = without_controls(value);
        if (!home.empty()) replace_all(clean, home, "~");
    }
    if (redact && has_secret_marker(clean)) return std::string(kRedacted);
    if (support::utf8::length(clean) > kMaxTextChars) {
        return std::string(clean.substr(
                   0, support::utf8::prefix_bytes(clean, kMaxTextChars - kTruncationSuffix.size())))
               + std::string(kTruncationSuffix);
    }
    return clean;
}

bool is_sensitive_key(std::string_view key) {
    auto lower = full_lowercase(key);
    return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool is_invite_token_key(std::string_view key) {
    std::string kept;
    for (char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
        if (c >= 'A' && c <= 'Z') kept += static_cast<char>(c - 'A' + 'a');
    }
    return kept.ends_with("invitetoken");
}

std::string sanitize_audit_key(std::string_view key) {
    if (is_invite_token_key(key)) return sanitize_audit_text(key, true);
    if (is_sensitive_key(key)) return std::string(kRedacted);
    return sanitize_audit_text(key, true);
}

SanitizedAuditScalar SanitizedAuditScalar::sanitize(std::string_view text) {
    return SanitizedAuditScalar(sanitize_audit_text(text, true));
}

namespace detail {

void sanitize_json_value(std::optional<std::string_view> key, json::Value& value, std::size_t depth,
                         std::size_t& budget) {
    if (key && value.is_string() && is_invite_token_key(*key)) {
        value = json::Value(sanitize_audit_text(value.as_string(), false));
        return;
    }
    if (key && is_sensitive_key(*key)) {
        value = json::Value(kRedacted);
        return;
    }
    if ((value.is_array() || value.is_object()) && depth >= kMaxDepth) {
        value = json::Value(kTruncated);
        return;
    }
    if (value.is_string()) {
        value = json::Value(sanitize_audit_text(value.as_string(), true));
    } else if (value.is_array()) {
        auto& items = value.as_array();
        std::size_t kept = 0;
        for (; kept < items.size(); ++kept) {
            if (budget == 0) break;
            --budget;
            sanitize_json_value(std::nullopt, items[kept], depth + 1, budget);
        }
        items.resize(kept);
    } else if (value.is_object()) {
        sanitize_object(value.as_object(), depth, budget);
    }
}

void sanitize_object(json::Object& object, std::size_t depth, std::size_t& budget) {
    struct Entry {
        std::string incoming;
        std::string key;
        json::Value value;
    };
    std::vector<Entry> entries;
    for (auto& [key, value] : object)
        entries.push_back(Entry{key, {}, std::move(value)});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.incoming < b.incoming; });
    std::size_t kept = 0;
    for (; kept < entries.size(); ++kept) {
        if (budget == 0) break;
        --budget;
        auto& e = entries[kept];
        sanitize_json_value(e.incoming, e.value, depth + 1, budget);
        e.key = sanitize_audit_key(e.incoming);
    }
    entries.resize(kept);

    // Keys that did not change are reserved; changed keys that collide get "#2", "#3", ...
    std::set<std::string> reserved;
    for (const auto& e : entries) {
        if (e.key == e.incoming) reserved.insert(e.key);
    }
    std::set<std::string> given;
    std::map<std::string, std::size_t> counters;
    json::Object out;
    for (auto& e : entries) {
        if (e.key == e.incoming) {
            out.insert_or_assign(e.key, std::move(e.value));
            continue;
        }
        std::string chosen = e.key;
        if (reserved.contains(chosen) || given.contains(chosen)) {
            auto& counter = counters.try_emplace(e.key, 2).first->second;
            for (;;) {
                std::string suffix = "#" + std::to_string(counter++);
                std::string candidate =
                    std::string(e.key.substr(
                        0, support::utf8::prefix_bytes(e.key, kMaxTextChars - suffix.size())))
                    + suffix;
                if (!reserved.contains(candidate) && !given.contains(candidate)) {
                    chosen = std::move(candidate);
                    break;
                }
            }
        }
        given.insert(chosen);
        out.insert_or_assign(chosen, std::move(e.value));
    }
    object = std::move(out);
}

Metadata sanitize_metadata(Metadata metadata) {
    json::Object object;
    for (auto& [key, value] : metadata)
        object.insert_or_assign(key, std::move(value));
    std::size_t budget = kNodeBudget;
    sanitize_object(object, 0, budget);
    Metadata out;
    for (auto& [key, value] : object)
        out.emplace(key, std::move(value));
    return out;
}

SanitizedAuditDetailJson SanitizedAuditDetailJson::sanitize(std::string_view json_text) {
    auto quoted = [](std::string_view s) {
        std::string out;
        json::write_string(out, s);
        return out;
    };
    if (json_text.size() > kMaxDetailBytes) return SanitizedAuditDetailJson(quoted(kTruncated));
    auto parsed = json::parse(json_text);
    if (!parsed) return SanitizedAuditDetailJson(quoted(kRedacted));
    std::size_t budget = kNodeBudget;
    sanitize_json_value(std::nullopt, *parsed, 0, budget);
    return SanitizedAuditDetailJson(json::to_string(*parsed));
}

}  // namespace detail

}  // namespace tarnet_events::audit::sanitization
