#include "support/semver.hpp"

#include <fmt/format.h>
#include "support/propagate.hpp"

namespace support {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, const char* what) {
    if (s.empty()) return std::unexpected(fmt::format("empty {} version number", what));
    std::uint64_t n = 0;
    for (char c : s) {
        if (!is_digit(c))
            return std::unexpected(
                fmt::format("unexpected character '{}' in {} version number", c, what));
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10)
            return std::unexpected(fmt::format("value out of range in {} version number", what));
        n = n * 10 + d;
    }
    if (s.size() > 1 && s[0] == '0')
        return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
    return n;
}

std::expected<std::vector<std::string>, std::string> parse_idents(std::string_view s, bool is_pre) {
    const char* what = is_pre ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty()) return std::unexpected(fmt::format("empty identifier in {}", what));
        for (char c : id)
            if (!is_ident_char(c))
                return std::unexpected(fmt::format("unexpected character '{}' in {}", c, what));
        if (is_pre && id.size() > 1 && id[0] == '0' && all_digits(id))
            return std::unexpected(fmt::format("invalid leading zero in {} identifier", what));
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("empty string, expected a semver version"));
    SemVer v;
    std::string_view core = text;
    std::string_view pre, build;
    bool has_pre = false, has_build = false;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    auto d1 = core.find('.');
    if (d1 == std::string_view::npos)
        return std::unexpected(std::string("expected major.minor.patch"));
    auto d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos)
        return std::unexpected(std::string("expected major.minor.patch"));
    ZZ_ASSIGN_OR_RETURN(auto major, parse_number(core.substr(0, d1), "major"));
    ZZ_ASSIGN_OR_RETURN(auto minor, parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor"));
    ZZ_ASSIGN_OR_RETURN(auto patch, parse_number(core.substr(d2 + 1), "patch"));
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    if (has_pre) {
        ZZ_ASSIGN_OR_RETURN(auto ids, parse_idents(pre, true));
        v.pre = std::move(ids);
    }
    if (has_build) {
        ZZ_ASSIGN_OR_RETURN(auto ids, parse_idents(build, false));
        v.build = std::move(ids);
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre.size(); ++i) {
        out += i == 0 ? '-' : '.';
        out += pre[i];
    }
    for (std::size_t i = 0; i < build.size(); ++i) {
        out += i == 0 ? '+' : '.';
        out += build[i];
    }
    return out;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release sorts before the release itself.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (auto c = compare_ident(a.pre[i], b.pre[i]); c != 0) return c;
    return a.pre.size() <=> b.pre.size();
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = precedence(a, b); c != 0) return c;
    for (std::size_t i = 0; i < a.build.size() && i < b.build.size(); ++i)
        if (auto c = compare_ident(a.build[i], b.build[i]); c != 0) return c;
    return a.build.size() <=> b.build.size();
}

}  // namespace support
