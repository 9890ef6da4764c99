#include "support/time.hpp"

#include <fmt/format.h>

namespace support {

namespace {
using namespace std::chrono;

constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    std::string_view error;

    bool digits(int n, int& out) {
        out = 0;
        for (int k = 0; k < n; ++k) {
            if (i >= s.size()) return fail(kShort);
            char c = s[i];
            if (c < '0' || c > '9') return fail(kInvalid);
            out = out * 10 + (c - '0');
            ++i;
        }
        return true;
    }
    bool expect(char c) {
        if (i >= s.size()) return fail(kShort);
        if (s[i] != c) return fail(kInvalid);
        ++i;
        return true;
    }
    bool fail(std::string_view e) {
        if (error.empty()) error = e;
        return false;
    }
};
}  // namespace

SysTime now() {
    return time_point_cast<nanoseconds>(system_clock::now());
}

std::string format_rfc3339(SysTime t, Fraction fraction, UtcSuffix suffix) {
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto since_midnight = t - day;
    auto secs = floor<seconds>(since_midnight);
    auto ns = (since_midnight - secs).count();
    hh_mm_ss<seconds> hms{secs};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                  unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                  hms.minutes().count(), hms.seconds().count());
    int digits = 0;
    switch (fraction) {
        case Fraction::none:
            break;
        case Fraction::millis:
            digits = 3;
            break;
        case Fraction::micros:
            digits = 6;
            break;
        case Fraction::nanos:
            digits = 9;
            break;
        case Fraction::automatic:
            digits = ns == 0 ? 0 : ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
            break;
    }
    if (digits > 0) {
        std::string f = fmt::format("{:09}", ns);
        out += '.';
        out += f.substr(0, static_cast<std::size_t>(digits));
    }
    out += suffix == UtcSuffix::z ? "Z" : "+00:00";
    return out;
}

std::string now_rfc3339(Fraction fraction, UtcSuffix suffix) {
    return format_rfc3339(now(), fraction, suffix);
}

std::expected<SysTime, std::string> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    int y, mo, d, h, mi, s;
    auto err = [&]() { return std::unexpected(std::string(c.error)); };
    if (!c.digits(4, y) || !c.expect('-') || !c.digits(2, mo) || !c.expect('-') || !c.digits(2, d))
        return err();
    if (c.i >= text.size()) return std::unexpected(std::string(kShort));
    char sep = text[c.i];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(std::string(kInvalid));
    ++c.i;
    if (!c.digits(2, h) || !c.expect(':') || !c.digits(2, mi) || !c.expect(':') || !c.digits(2, s))
        return err();
    std::int64_t ns = 0;
    if (c.i < text.size() && text[c.i] == '.') {
        ++c.i;
        int n = 0;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
            if (n < 9) {
                ns = ns * 10 + (text[c.i] - '0');
                ++n;
            }
            ++c.i;
        }
        if (n == 0) {
            return std::unexpected(std::string(c.i >= text.size() ? kShort : kInvalid));
        }
        for (; n < 9; ++n)
            ns *= 10;
    }
    if (c.i >= text.size()) return std::unexpected(std::string(kShort));
    int offset_minutes = 0;
    char z = text[c.i];
    if (z == 'Z' || z == 'z') {
        ++c.i;
    } else if (z == '+' || z == '-') {
        ++c.i;
        int oh, om;
        if (!c.digits(2, oh) || !c.expect(':') || !c.digits(2, om)) return err();
        if (oh > 23 || om > 59) return std::unexpected(std::string(kRange));
        offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
    } else {
        return std::unexpected(std::string(kInvalid));
    }
    if (c.i != text.size()) return std::unexpected(std::string(kTrailing));

    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The nanosecond clock spans the years 1678 to 2261.
    if (y < 1678 || y > 2261) return std::unexpected(std::string(kRange));
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::unexpected(std::string(kRange));
    SysTime t = SysTime(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(s)
                + nanoseconds(ns) - minutes(offset_minutes);
    return t;
}

std::int64_t unix_seconds(SysTime t) {
    return floor<seconds>(t.time_since_epoch()).count();
}

SysTime from_unix_seconds(std::int64_t s) {
    return SysTime(seconds(s));
}

}  // namespace support
