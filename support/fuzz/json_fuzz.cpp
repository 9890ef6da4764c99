// Parses arbitrary bytes; whatever parses must write back to text that parses to the same value,
// and errors must point inside the input.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = support::json::parse(text);
    if (!v) {
        const auto& e = v.error();
        if (e.line == 0 || e.message.empty()) std::abort();
        return 0;
    }
    // A top-level number reads as the correctly rounded double the library gives.
    if (v->is_double()) {
        std::size_t b = text.find_first_not_of(" \t\r\n");
        std::size_t e = text.find_last_not_of(" \t\r\n");
        std::string_view lexeme = text.substr(b, e - b + 1);
        double ref = 0;
        auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), ref);
        double got = v->as_double();
        bool same = res.ec == std::errc::result_out_of_range
                        ? got == 0
                        : std::memcmp(&ref, &got, sizeof ref) == 0;
        if (!same) std::abort();
    }
    for (bool pretty : {false, true}) {
        std::string out =
            pretty ? support::json::to_string_pretty(*v) : support::json::to_string(*v);
        auto again = support::json::parse(out);
        if (!again || !(*again == *v)) std::abort();
    }
    // Typed reading over whatever came out must not crash and must locate within the text.
    support::json::ObjectReader r(*v, "struct Fuzz", support::json::Unknown::deny);
    std::string s;
    std::optional<std::uint32_t> n;
    r.required("s", s);
    r.optional("n", n);
    auto st = r.finish();
    if (!st) {
        support::json::Error e = st.error();
        e.locate(text);
        if (e.line == 0) std::abort();
    }
    return 0;
}
