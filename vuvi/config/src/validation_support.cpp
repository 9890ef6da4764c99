#include "tarnet_config/validation_support.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "tarnet_config/built_in_schema.hpp"

namespace tarnet_config::validation_support {

using diagnostic::ConfigDiagnosticCode;
using diagnostic::ConfigDiagnosticSeverity;
using diagnostic::ConfigDiagnosticSource;
using model::schema_types::ConfigPath;
using model::schema_types::ConfigSettingOwner;
using model::schema_types::ConfigSupportState;

OptDiag built_in_support_diagnostic(std::string_view path, std::string message) {
    auto resolved = model::built_in_schema::resolve_built_in_config_identifier(path);
    if (!resolved) return std::nullopt;
    ConfigDiagnostic d;
    d.severity = ConfigDiagnosticSeverity::Error;
    d.schema_source = ConfigSettingOwner::BuiltIn;
    d.path = resolved->requested_path;
    d.canonical_path = resolved->canonical_path;
    d.message = std::move(message);
    switch (resolved->support) {
        case ConfigSupportState::Unwired:
        case ConfigSupportState::Unsupported:
            d.code = ConfigDiagnosticCode::UnsupportedField;
            d.source = ConfigDiagnosticSource::Schema;
            break;
        case ConfigSupportState::Rejected:
            d.code = ConfigDiagnosticCode::RejectedField;
            d.source = ConfigDiagnosticSource::Schema;
            break;
        default:
            d.code = ConfigDiagnosticCode::InvalidValue;
            d.source = ConfigDiagnosticSource::Validation;
            break;
    }
    return d;
}

ConfigDiagnostic validation_diagnostic(std::string_view path, std::string message) {
    if (auto d = built_in_support_diagnostic(path, message)) return std::move(*d);
    ConfigDiagnostic d;
    d.code = ConfigDiagnosticCode::InvalidValue;
    d.severity = ConfigDiagnosticSeverity::Error;
    d.source = ConfigDiagnosticSource::Validation;
    if (auto p = ConfigPath::parse_rendered(path)) d.path = std::move(*p);
    d.message = std::move(message);
    return d;
}

namespace {
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

OptDiag validate_allowed(std::string_view value, const std::vector<std::string_view>& allowed,
                         std::string_view path) {
    if (support::is_blank(value))
        return validation_diagnostic(path, fmt::format("{} must not be empty when set", path));
    for (auto a : allowed)
        if (ascii_iequals(value, a)) return std::nullopt;
    std::string words;
    for (std::size_t i = 0; i < allowed.size(); ++i)
        words += (i ? ", " : "") + std::string(allowed[i]);
    return validation_diagnostic(path, fmt::format("{} must be one of: {}", path, words));
}

OptDiag validate_non_empty(std::string_view value, std::string_view path) {
    if (support::is_blank(value))
        return validation_diagnostic(path, fmt::format("{} must not be empty when set", path));
    return std::nullopt;
}

OptDiag validate_string_list(const std::vector<std::string>& values, std::string_view path) {
    for (const auto& v : values)
        if (support::is_blank(v))
            return validation_diagnostic(path, fmt::format("{} must not be empty when set", path));
    return std::nullopt;
}

OptDiag validate_bool_or_auto(const std::optional<model::BoolOrAuto>& value,
                              std::string_view path) {
    if (!value) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&value->value))
        return validate_allowed(*s, {"auto"}, path);
    return std::nullopt;
}

OptDiag validate_optional_kv_cache_type(const std::optional<std::string>& value,
                                        std::string_view path) {
    if (!value) return std::nullopt;
    return validate_allowed(
        *value, {"auto", "f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "iq4_nl", "q5_0", "q5_1"},
        path);
}

OptDiag validate_path_chars(std::string_view value, std::string_view path) {
    auto cps = support::utf8::code_points(value);
    if (std::find(cps.begin(), cps.end(), U'\0') != cps.end())
        return validation_diagnostic(path, fmt::format("{} must not contain NUL bytes", path));
    for (char32_t c : cps)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return validation_diagnostic(
                path, fmt::format("{} must not contain control characters", path));
    return std::nullopt;
}

OptDiag validate_optional_path(const std::optional<std::string>& value, std::string_view path) {
    if (!value || support::is_blank(*value)) return std::nullopt;
    return validate_path_chars(support::trim_unicode_white_space(*value), path);
}

OptDiag validate_safe_reference(std::string_view value, std::string_view path) {
    bool bad = value.find('\\') != std::string_view::npos;
    std::size_t start = 0;
    while (!bad) {
        auto end = value.find('/', start);
        auto seg = value.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg.empty() || seg == "." || seg == "..") bad = true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (bad)
        return validation_diagnostic(
            path,
            fmt::format("{} must not contain absolute or parent-directory path components", path));
    return std::nullopt;
}

OptDiag validate_hf_pair(const std::optional<std::string>& repo,
                         const std::optional<std::string>& file, std::string_view repo_path,
                         std::string_view file_path) {
    bool has_repo = repo && !support::is_blank(*repo);
    bool has_file = file && !support::is_blank(*file);
    if (has_repo && !has_file)
        return validation_diagnostic(
            file_path, fmt::format("{} must be set when {} is set", file_path, repo_path));
    if (has_file && !has_repo)
        return validation_diagnostic(
            repo_path, fmt::format("{} must be set when {} is set", repo_path, file_path));
    if (has_repo && has_file) {
        if (auto d = validate_safe_reference(support::trim_unicode_white_space(*repo), repo_path))
            return d;
        return validate_safe_reference(support::trim_unicode_white_space(*file), file_path);
    }
    return std::nullopt;
}

OptDiag validate_model_identifier(const std::optional<std::string>& value, std::string_view path,
                                  bool legacy_local_path) {
    if (!value || support::is_blank(*value)) return std::nullopt;
    std::string_view v = support::trim_unicode_white_space(*value);
    if (auto d = validate_path_chars(v, path)) return d;
    if (legacy_local_path) return std::nullopt;
    auto colon = v.rfind(':');
    auto slash = v.rfind('/');
    if (colon == std::string_view::npos || slash == std::string_view::npos || slash > colon)
        return validation_diagnostic(
            path, fmt::format("{} must be a model identifier (e.g. \"Qwen/Qwen3-0.6B:Q4_K_M\"), "
                              "not a bare file path; "
                              "use the legacy `draft_model_path` key for local paths",
                              path));
    return validate_safe_reference(v, path);
}

OptDiag validate_probability(std::optional<double> value, std::string_view path) {
    if (value && !(*value >= 0.0 && *value <= 1.0))
        return validation_diagnostic(path, fmt::format("{} must be between 0.0 and 1.0", path));
    return std::nullopt;
}

OptDiag validate_positive_f64(std::optional<double> value, std::string_view path) {
    if (value && !(*value > 0.0))
        return validation_diagnostic(path, fmt::format("{} must be greater than 0.0", path));
    return std::nullopt;
}

OptDiag validate_non_negative_f64(std::optional<double> value, std::string_view path) {
    if (value && !(*value >= 0.0))
        return validation_diagnostic(path,
                                     fmt::format("{} must be greater than or equal to 0.0", path));
    return std::nullopt;
}

OptDiag validate_optional_u32_range(std::optional<std::uint32_t> value, std::string_view path,
                                    std::uint32_t min, std::uint32_t max) {
    if (value && (*value < min || *value > max))
        return validation_diagnostic(
            path, fmt::format("{} must be between {} and {}, got {}", path, min, max, *value));
    return std::nullopt;
}

OptDiag validate_optional_positive_u64(std::optional<std::uint64_t> value, std::string_view path) {
    if (value && *value == 0)
        return validation_diagnostic(path, fmt::format("{} must be at least 1 when set", path));
    return std::nullopt;
}

OptDiag validate_optional_http_url(const std::optional<std::string>& value, std::string_view path) {
    if (!value || support::is_blank(*value)) return std::nullopt;
    auto url = parse_absolute_url(support::trim_unicode_white_space(*value));
    if (!url)
        return validation_diagnostic(
            path, fmt::format("{} must be a valid URL (http:// or https://)", path));
    if (url->scheme != "http" && url->scheme != "https")
        return validation_diagnostic(path,
                                     fmt::format("{} must use http:// or https:// scheme", path));
    return std::nullopt;
}

OptDiag validate_release_signer_key_shape(std::string_view key, std::string_view path) {
    std::string_view k = support::trim_unicode_white_space(key);
    if (k.empty())
        return validation_diagnostic(
            path, "vuvi_requirements.release_signer_keys entries must not be empty");
    bool ok = k.size() == 72 && k.starts_with("ed25519:")
              && std::all_of(k.begin() + 8, k.end(), [](char c) { return is_hex(c); });
    if (!ok)
        return validation_diagnostic(path,
                                     "vuvi_requirements.release_signer_keys entries must be of the "
                                     "form 'ed25519:<64-character-hex-public-key>'");
    return std::nullopt;
}

// ---- semantic versions ----

namespace {
bool all_digits(std::string_view s) {
    return !s.empty()
           && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
std::vector<std::string> split_dots(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto end = s.find('.', start);
        out.emplace_back(
            s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}
}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    auto v = SemVer::parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::strong_ordering version_precedence_cmp(const SemVer& a, const SemVer& b) {
    SemVer x = a, y = b;
    x.build.clear();
    y.build.clear();
    return support::precedence(x, y);
}

// ---- absolute URLs ----

namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss"
           || scheme == "ftp" || scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '#' || c == '/' || c == ':' || c == '<' || c == '>'
           || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|'
           || c == '%';
}

// An IPv4 number part (decimal, 0x hex or 0 octal), as the host parser reads it.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFFFull) return std::nullopt;
    }
    return v;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string> parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto& last = parts.back();
    if (all_digits(last)) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0'
           && (last[1] == 'x' || last[1] == 'X');
}

bool valid_ipv4(std::string_view host) {
    std::vector<std::string> parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return false;
    std::vector<std::uint64_t> nums;
    for (const auto& p : parts) {
        auto n = ipv4_number(p);
        if (!n) return false;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return false;
    std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    return nums.back() < limit;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view input) {
    // Tabs and newlines anywhere are removed, as the URL standard does.
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    ParsedUrl url;
    std::size_t i = 0;
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    while (i < text.size()
           && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-'
               || text[i] == '.'))
        ++i;
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    for (std::size_t k = 0; k < i; ++k)
        url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
    std::string_view rest = std::string_view(text).substr(i + 1);
    auto take_query_fragment = [&](std::string_view tail) {
        auto hash = tail.find('#');
        if (hash != std::string_view::npos) {
            url.has_fragment = true;
            tail = tail.substr(0, hash);
        }
        if (tail.find('?') != std::string_view::npos) url.has_query = true;
    };
    bool special = is_special(url.scheme);
    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\'))
            rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (!has_authority || url.scheme == "file") {
        take_query_fragment(rest);
        return url;
    }
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#'
           && !(special && rest[end] == '\\'))
        ++end;
    std::string_view authority = rest.substr(0, end);
    take_query_fragment(rest.substr(end));
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        auto colon = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
            has_port = true;
        }
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            has_port = true;
        }
    }
    if (has_port && !port.empty()) {
        std::uint32_t p = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            p = p * 10 + static_cast<std::uint32_t>(c - '0');
            if (p > 65535) return std::nullopt;
        }
        url.port = static_cast<std::uint16_t>(p);
    }
    if (host.empty()) {
        if (special) return std::nullopt;
        return url;
    }
    if (host.starts_with('[')) {
        std::string inner(host.substr(1, host.size() - 2));
        unsigned char buf[16];
        if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), buf) != 1)
            return std::nullopt;
        url.host = std::string(host);
        return url;
    }
    // A special host is percent-decoded before its code points are judged ("%41" is "A"); an
    // opaque host keeps its escapes.
    std::string decoded;
    if (special) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        for (std::size_t k = 0; k < host.size(); ++k) {
            if (host[k] == '%' && k + 2 < host.size() && hex(host[k + 1]) >= 0
                && hex(host[k + 2]) >= 0) {
                decoded += static_cast<char>(hex(host[k + 1]) * 16 + hex(host[k + 2]));
                k += 2;
            } else {
                decoded += host[k];
            }
        }
        host = decoded;
    }
    for (unsigned char c : host) {
        if (special ? forbidden_host_char(c) : (c != '%' && forbidden_host_char(c)))
            return std::nullopt;
    }
    std::string lower;
    for (char c : host)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (special && ends_in_number(lower) && !valid_ipv4(lower)) return std::nullopt;
    url.host = special ? lower : std::string(host);
    return url;
}

}  // namespace tarnet_config::validation_support
