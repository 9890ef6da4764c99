// Check applied to a model entry's local model file before it is used.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace tarnet_config::local_model_path {

struct LocalModelPathError {
    enum class Kind { NotAbsolute, Unavailable, NotRegularFile };
    Kind kind;
    std::error_code error;  // set for Unavailable
};

// Absolute, and a regular file by its own metadata (a symbolic link is refused).
std::expected<void, LocalModelPathError> check_local_model_path(const std::filesystem::path& path);

}  // namespace tarnet_config::local_model_path
