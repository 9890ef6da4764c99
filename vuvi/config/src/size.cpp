#include "tarnet_config/size.hpp"

#include "support/text.hpp"

namespace tarnet_config::size {

std::expected<std::uint64_t, IecSizeParseError> parse_iec_size(std::string_view text) {
    auto fail = [](const char* m) { return std::unexpected(IecSizeParseError{m}); };
    std::string_view t = support::trim_unicode_white_space(text);
    if (t.size() <= 2) return fail("size must use an explicit IEC suffix: KiB, MiB, GiB, or TiB");
    std::string_view suffix = t.substr(t.size() - 3);
    std::uint64_t multiplier = 0;
    if (suffix == "KiB")
        multiplier = 1024ull;
    else if (suffix == "MiB")
        multiplier = 1048576ull;
    else if (suffix == "GiB")
        multiplier = 1073741824ull;
    else if (suffix == "TiB")
        multiplier = 1099511627776ull;
    else
        return fail("size must use an explicit IEC suffix: KiB, MiB, GiB, or TiB");
    std::string_view digits = t.substr(0, t.size() - 3);
    if (digits.empty()) return fail("size must be a positive whole number with an IEC suffix");
    for (char c : digits)
        if (c < '0' || c > '9')
            return fail("size must be a positive whole number with an IEC suffix");
    std::uint64_t n = 0;
    for (char c : digits) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return fail("size is too large");
        n = n * 10 + d;
    }
    if (n == 0) return fail("size must be greater than zero");
    if (n > UINT64_MAX / multiplier) return fail("size is too large");
    return n * multiplier;
}

}  // namespace tarnet_config::size
