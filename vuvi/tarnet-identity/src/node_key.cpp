#include "tarnet_identity/node_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "fs_util.hpp"
#include "hex.hpp"
#include "support/fs.hpp"
#include "support/propagate.hpp"
#include "support/text.hpp"

namespace tarnet_identity::node_key {

namespace fs = std::filesystem;
using detail::display;

namespace {

std::unexpected<CryptoError> io_errno(int err) {
    return std::unexpected(CryptoError::io(IoError::from_errno(err)));
}

std::unexpected<CryptoError> not_regular(const fs::path& path) {
    return std::unexpected(CryptoError::invalid_key_material(
        fmt::format("node key path {} is not a regular file", display(path))));
}

std::unexpected<CryptoError> not_a_directory(const fs::path& dir) {
    return std::unexpected(CryptoError::io(
        IoError::custom(std::errc::not_a_directory,
                        fmt::format("node key parent {} is not a directory", display(dir)))));
}

// Requires a regular file (links not followed) and drops any group/other permission.
std::expected<void, CryptoError> check_private_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return io_errno(errno);
    if (!S_ISREG(st.st_mode)) return not_regular(path);
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0) return io_errno(errno);
    return {};
}

std::expected<void, CryptoError> ensure_parent(const fs::path& parent) {
    std::vector<fs::path> missing;
    fs::path dir = parent;
    while (true) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return not_a_directory(dir);
            break;
        }
        if (errno != ENOENT) return io_errno(errno);
        missing.push_back(dir);
        fs::path up = dir.parent_path();
        if (up.empty()) break;  // top of a relative path
        if (up == dir)
            return std::unexpected(CryptoError::io(IoError::custom(
                std::errc::no_such_file_or_directory,
                fmt::format("cannot find parent directory for {}", display(parent)))));
        dir = up;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return io_errno(errno);
        struct stat st {};
        if (::stat(it->c_str(), &st) != 0) return io_errno(errno);
        if (!S_ISDIR(st.st_mode)) return not_a_directory(*it);
    }
    return {};
}

}  // namespace

std::expected<fs::path, CryptoError> home_node_key_path() {
    ZZ_ASSIGN_OR_RETURN(auto home, detail::home_dir());
    return home / ".tarnet" / "key";
}

std::expected<fs::path, CryptoError> default_node_key_path() {
    if (const char* v = std::getenv("TARNET_NODE_KEY_PATH"); v != nullptr && *v != '\0')
        return fs::path(v);
    return home_node_key_path();
}

std::expected<void, CryptoError> save_node_key_bytes_to_path(const fs::path& path,
                                                             const keys::Bytes32& key) {
    if (path.empty() || !path.has_relative_path())
        return std::unexpected(CryptoError::io(IoError::custom(
            std::errc::invalid_argument,
            fmt::format("node key path {} has no parent directory", display(path)))));
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        ZZ_RETURN_IF_ERROR(ensure_parent(parent));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        ZZ_RETURN_IF_ERROR(check_private_file(path));
    }
    std::string hex = detail::hex_lower(key);
    ZZ_RETURN_IF_ERROR(detail::atomic_write(path, hex, "node key path"));
    return check_private_file(path);
}

std::expected<keys::Bytes32, CryptoError> load_node_key_bytes_from_path(const fs::path& path) {
    // One open without following a link; every check is made on that descriptor, so the file
    // read is the file checked.
    auto file = support::fs::open_read(path, support::fs::Links::refuse);
    if (!file) {
        if (file.error().os_code == ELOOP) return not_regular(path);
        return detail::io_failure(file.error());
    }
    if (!S_ISREG(file->status.st_mode)) return not_regular(path);
    if ((file->status.st_mode & 077) != 0 && ::fchmod(file->fd.get(), 0600) != 0)
        return io_errno(errno);
    ZZ_ASSIGN_OR_RETURN(std::string text, detail::read_utf8(file->fd.get()));
    std::string_view trimmed = support::trim_unicode_white_space(text);
    auto bytes = detail::hex_decode(trimmed);
    if (!bytes)
        return std::unexpected(CryptoError::invalid_key_material(
            fmt::format("bad node key hex in {}: {}", display(path), bytes.error())));
    if (bytes->size() != 32)
        return std::unexpected(CryptoError::invalid_key_material(
            fmt::format("node key in {} must be 32 bytes", display(path))));
    keys::Bytes32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace tarnet_identity::node_key
