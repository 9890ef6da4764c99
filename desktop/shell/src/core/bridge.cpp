#include "core/core.hpp"

namespace webshell::detail {
extern const std::string bridge_js_text;
const std::string& bridge_script() {
    return bridge_js_text;
}
}  // namespace webshell::detail
