#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "fs_util.hpp"

namespace tarnet_identity::detail {

std::expected<std::filesystem::path, CryptoError> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
        return std::filesystem::path(h);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr
        && result->pw_dir != nullptr && *result->pw_dir != '\0')
        return std::filesystem::path(result->pw_dir);
    return std::unexpected(CryptoError::io(
        IoError::custom(std::errc::no_such_file_or_directory, "cannot determine home directory")));
}

}  // namespace tarnet_identity::detail
