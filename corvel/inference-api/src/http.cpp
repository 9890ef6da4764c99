#include "corvel_inference_api/http.hpp"

#include <algorithm>

namespace corvel_inference_api::http {

namespace {
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}
}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (same_name(h.name, name)) return h.value;
    return std::nullopt;
}

Response json_response(std::uint16_t status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", "application/json"});
    r.body = std::move(body);
    return r;
}

bool is_header_text(std::string_view value) {
    return std::ranges::all_of(value, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

}  // namespace corvel_inference_api::http
