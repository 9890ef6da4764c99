#include "tarnet_config/store.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/fs.hpp"
#include "support/propagate.hpp"
#include "tarnet_config/env_overrides.hpp"
#include "tarnet_config/private_file.hpp"
#include "tarnet_config/toml_io.hpp"
#include "tarnet_config/validate.hpp"

namespace tarnet_config::store {

namespace fs = std::filesystem;

std::string ConfigError::render() const {
    if (!cause) return message;
    std::string indented;
    std::istringstream in(*cause);
    std::string line;
    while (std::getline(in, line))
        indented += "    " + line + "\n";
    if (!indented.empty()) indented.pop_back();
    return message + "\n\nCaused by:\n" + indented;
}

ConfigResult<fs::path> config_path(const std::optional<fs::path>& explicit_path) {
    if (explicit_path) return *explicit_path;
    if (const char* env = std::getenv("TARNET_CONFIG"); env && *env) return fs::path(env);
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
        return std::unexpected(ConfigError{"Cannot determine home directory", std::nullopt});
    return fs::path(home) / ".tarnet" / "config.toml";
}

ConfigResult<model::VuviConfig> parse_config_toml_structural(std::string_view text) {
    auto doc = toml_io::parse_document(text);
    if (!doc)
        return std::unexpected(ConfigError{
            "failed to parse config TOML",
            toml_io::render_positioned_error(text, doc.error().pos, doc.error().message)});
    bool parser_in_file = false;
    if (const auto* rt = toml_value::find(doc->as_table(), "runtime"); rt && rt->is_table())
        parser_in_file = toml_value::find(rt->as_table(), "lifecycle_log_parser") != nullptr;
    auto config = model::VuviConfig::from_toml_value(*doc);
    if (!config)
        return std::unexpected(
            ConfigError{"failed to parse config TOML", config.error().render_tree()});
    config->source_directory.reset();
    if (parser_in_file)
        config->runtime.lifecycle_log_parser_source = model::ConfigValueSource::Config;
    return std::move(*config);
}

ConfigResult<model::VuviConfig> parse_config_toml(std::string_view text) {
    auto config = parse_config_toml_structural(text);
    if (!config) return config;
    if (auto v = validate::validate_config(*config); !v)
        return std::unexpected(ConfigError{v.error(), std::nullopt});
    return config;
}

ConfigResult<std::string> config_to_toml(const model::VuviConfig& config) {
    if (auto v = validate::validate_config(config); !v)
        return std::unexpected(ConfigError{v.error(), std::nullopt});
    auto text = toml_io::write_document(config.to_toml_table());
    if (!text) return std::unexpected(ConfigError{"toml serialization failed", text.error()});
    return std::move(*text);
}

ConfigResult<void> ConfigStore::save(const model::VuviConfig& config) const {
    ZZ_ASSIGN_OR_RETURN(auto text, config_to_toml(config));
    if (auto w = private_file::write_private_file(path_, text); !w)
        return std::unexpected(
            ConfigError{"failed to write config " + path_.string(), w.error().message});
    return {};
}

ConfigResult<model::VuviConfig> load_config(const fs::path& path) {
    model::VuviConfig config;
    struct stat st {};
    bool present = ::stat(path.c_str(), &st) == 0;
    if (present) {
        // A directory, FIFO or device is a read failure, never an empty configuration, and
        // nothing is read past the size bound.
        auto text = support::fs::read_regular(path, kMaxConfigFileBytes, support::fs::Links::follow,
                                              "config file");
        if (!text)
            return std::unexpected(
                ConfigError{"Failed to read config " + path.string(), text.error().system_text()});
        auto parsed = parse_config_toml(*text);
        if (!parsed)
            return std::unexpected(
                ConfigError{"Invalid config " + path.string(), parsed.error().render()});
        config = std::move(*parsed);
    }
    if (auto e = env_overrides::apply_env_overrides(config); !e)
        return std::unexpected(ConfigError{e.error(), std::nullopt});
    if (present) {
        std::error_code ec;
        fs::path absolute = fs::absolute(path, ec);
        fs::path parent = (ec ? path : absolute).parent_path();
        config.source_directory = parent.empty() ? fs::path(".") : parent;
    }
    return config;
}

}  // namespace tarnet_config::store
