#include "tarnet_types/text.hpp"

namespace tarnet_types::text {

std::optional<std::string_view> final_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (!seg.empty() && seg != ".") last = seg;
        start = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

}  // namespace tarnet_types::text
