#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "sodium_init.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"
#include "tarnet_identity/keystore.hpp"

namespace tarnet_identity::detail {

std::expected<void, CryptoError> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes, std::string_view label) {
    namespace fs = std::filesystem;
    if (path.empty() || !path.has_relative_path())
        return std::unexpected(CryptoError::io(
            IoError::custom(std::errc::invalid_argument,
                            fmt::format("{} {} has no parent directory", label, path.string()))));
    fs::path name = path.filename();
    if (name.empty() || name == ".." || name == ".")
        return std::unexpected(CryptoError::io(
            IoError::custom(std::errc::invalid_argument,
                            fmt::format("{} {} has no file name", label, path.string()))));

    ensure_sodium();
    std::uint64_t rnd = 0;
    randombytes_buf(&rnd, sizeof rnd);
    // One exclusive attempt with a random name; a taken name is the system's EEXIST error.
    std::string tmp_name =
        fmt::format(".{}.tmp-{}-{}", support::utf8::lossy(name.native()), ::getpid(), rnd);
    support::fs::AtomicWriteOptions how;
    how.mode = 0600;
    how.temp_name = [&](std::uint32_t) { return tmp_name; };
    how.attempts = 1;
    how.sync_directory = true;
    if (auto r = support::fs::write_atomic(path, support::as_bytes(bytes), how); !r)
        return io_failure(r.error());
    return {};
}

}  // namespace tarnet_identity::detail
