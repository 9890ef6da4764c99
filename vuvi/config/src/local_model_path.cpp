#include "tarnet_config/local_model_path.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tarnet_config::local_model_path {

std::expected<void, LocalModelPathError> check_local_model_path(const std::filesystem::path& path) {
    if (!path.is_absolute())
        return std::unexpected(LocalModelPathError{LocalModelPathError::Kind::NotAbsolute, {}});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(
            LocalModelPathError{LocalModelPathError::Kind::Unavailable,
                                std::error_code(errno, std::generic_category())});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(LocalModelPathError{LocalModelPathError::Kind::NotRegularFile, {}});
    return {};
}

}  // namespace tarnet_config::local_model_path
