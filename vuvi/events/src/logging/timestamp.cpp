#include "tarnet_events/logging/timestamp.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "support/time.hpp"

namespace tarnet_events::logging::timestamp {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

}  // namespace

std::expected<std::string, InvalidLoggingTimestamp> canonical_logging_timestamp(
    std::string_view s) {
    const auto bad = std::unexpected(InvalidLoggingTimestamp{});
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month)
        || s[7] != '-' || !digits(s, 8, 2, day)) {
        return bad;
    }
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':'
        || !digits(s, 17, 2, second)) {
        return bad;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23
        || minute > 59 || second > 60) {
        return bad;
    }
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int place = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits beyond nanoseconds are dropped (truncation towards the earlier instant).
            if (place < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
                ++place;
            }
            ++pos;
        }
        if (pos == start) return bad;
        for (; place < 9; ++place)
            nanos *= 10;
    }
    if (pos >= s.size()) return bad;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':'
            || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return bad;
        }
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad;
    }
    if (pos != s.size()) return bad;

    // Shift by whole minutes so a leap second keeps its second 60.
    std::int64_t minutes =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 1440
        + hour * 60 + minute - offset_minutes;
    std::int64_t days = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
    std::int64_t minute_of_day = minutes - days * 1440;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y < 0 || y > 9999) return bad;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", y, m, d, minute_of_day / 60,
                       minute_of_day % 60, second, nanos);
}

std::string now_canonical() {
    return support::format_rfc3339(support::now(), support::Fraction::nanos);
}

}  // namespace tarnet_events::logging::timestamp
