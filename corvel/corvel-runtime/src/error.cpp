#include <corvel_runtime/error.hpp>

#include <fmt/format.h>

#include "support/text.hpp"

namespace corvel_runtime::error {

std::string Error::alternate() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

Error Error::context(std::string context) const {
    Error e(std::move(context));
    e.causes_.push_back(message_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
}

Error Error::partial_batch(const Error& inner, size_t executed) {
    Error e = inner.context("batch executed " + std::to_string(executed)
                            + " request(s) before failing: " + inner.display());
    e.executed_ = executed;
    return e;
}

Error Error::with_cause(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
}

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is not valid.
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// Bytes of a maximal invalid prefix that are replaced by one U+FFFD: the lead byte plus the
// continuation bytes that still fit a valid sequence.
size_t invalid_run(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t want = 0;
    uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        want = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        want = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        want = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    size_t k = 1;
    while (k < want && i + k < s.size()) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        const uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) break;
        ++k;
    }
    return k;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_sequence(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_run(bytes, i);
        }
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    return support::debug_quoted(utf8_lossy(text));
}

}  // namespace corvel_runtime::error
