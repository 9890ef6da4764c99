// The node configuration file: where it lives, parsing its text, writing it back, saving it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnet_config/model.hpp"

namespace tarnet_config::store {

// A plain message with its cause beneath it ("failed to parse config TOML", then the reader's
// error).
struct ConfigError {
    std::string message;
    std::optional<std::string> cause;
    // The message, then "Caused by:" and the cause on the following lines.
    std::string render() const;
};

template <typename T>
using ConfigResult = std::expected<T, ConfigError>;

// The given path unchanged; else TARNET_CONFIG when set and not empty; else
// <home>/.tarnet/config.toml. Fails with "Cannot determine home directory".
ConfigResult<std::filesystem::path> config_path(
    const std::optional<std::filesystem::path>& explicit_path);

ConfigResult<model::VuviConfig> parse_config_toml_structural(std::string_view text);
// Structural parse, then validation: nothing of a refused file is returned.
ConfigResult<model::VuviConfig> parse_config_toml(std::string_view text);
// Validates, then writes the document text.
ConfigResult<std::string> config_to_toml(const model::VuviConfig& config);

class ConfigStore {
  public:
    explicit ConfigStore(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    // Validates, writes the text and replaces the file atomically as an owner-only file.
    ConfigResult<void> save(const model::VuviConfig& config) const;

  private:
    std::filesystem::path path_;
};

// The largest configuration file the loader reads: a node with hundreds of models and plugins
// stays far below it, and a larger file is refused before it is parsed.
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

// The loader's steps: a file whose metadata cannot be read counts as absent (defaults); otherwise
// it is read ("Failed to read config <path>"; only a regular file of at most
// kMaxConfigFileBytes, and a FIFO or device never blocks) and parsed ("Invalid config <path>");
// then the environment overrides apply and source_directory is set for a loaded file.
ConfigResult<model::VuviConfig> load_config(const std::filesystem::path& path);

}  // namespace tarnet_config::store
