#include "corvel_guardrails/content.hpp"

#include "support/text.hpp"

namespace corvel_guardrails::content {

std::string strip_tag_pairs(std::string_view text, std::string_view open, std::string_view close) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const std::size_t start = text.find(open, at);
        if (start == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, start - at));
        std::size_t depth = 0;
        std::size_t scan = start;
        while (true) {
            const std::size_t next_close = text.find(close, scan);
            if (next_close == std::string_view::npos) return out;  // unclosed: the rest goes
            const std::size_t next_open = text.find(open, scan);
            if (next_open != std::string_view::npos && next_open < next_close) {
                ++depth;
                scan = next_open + open.size();
                continue;
            }
            scan = next_close + close.size();
            if (--depth == 0) break;
        }
        at = scan;
    }
}

std::string strip_thinking_blocks(std::string_view text) {
    std::string stripped =
        strip_tag_pairs(strip_tag_pairs(text, "<think>", "</think>"), "[THINK]", "[/THINK]");
    return std::string(support::trim_unicode_white_space(stripped));
}

}  // namespace corvel_guardrails::content
