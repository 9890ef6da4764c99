#include "config_toml_check.hpp"

#include "tarnet_config/store.hpp"

namespace tarnet_config::fuzz {

std::optional<std::string> check_config_document(std::string_view text) {
    auto config = store::parse_config_toml(text);
    if (!config) return std::nullopt;
    auto saved = store::config_to_toml(*config);
    if (!saved) return "an accepted configuration does not save: " + saved.error().render();
    auto reread = store::parse_config_toml(*saved);
    if (!reread) return "the saved text does not read back: " + reread.error().render();
    if (reread->to_json_compact() != config->to_json_compact())
        return "the saved text reads back to another configuration:\n" + *saved;
    auto resaved = store::config_to_toml(*reread);
    if (!resaved || *resaved != *saved) return "saving the read-back configuration differs";
    return std::nullopt;
}

}  // namespace tarnet_config::fuzz
