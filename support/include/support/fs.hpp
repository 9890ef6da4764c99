// File helpers: atomic replacement, owner-only (private) files and directories, and errors
// that carry a kind next to the operating system's message.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/encoding.hpp"

namespace support::fs {

enum class ErrorKind : std::uint8_t {
    not_found,
    permission_denied,
    already_exists,
    invalid_data,
    invalid_input,
    other,
};

std::string_view to_string(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::other;
    // The OS text in the form "No such file or directory (os error 2)", or our own sentence.
    std::string message;
    int os_code = 0;  // errno, 0 when the error is not from the OS

    [[nodiscard]] const std::string& to_string() const { return message; }
    static Error from_errno(int code);
    static Error make(ErrorKind kind, std::string message) { return {kind, std::move(message), 0}; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

ErrorKind kind_of_errno(int code);

Result<std::string> read_text(const std::filesystem::path& path);
Result<Bytes> read_bytes(const std::filesystem::path& path);

// Replaces `path` atomically: the bytes go to a new sibling named
// ".{name}.{pid}.{nanoseconds}.{attempt}.tmp", which is flushed to disk, renamed over the target
// and followed by a flush of the directory. The new file gets exactly `mode`. On failure the
// target is unchanged and the temporary file is removed.
Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                    mode_t mode = 0644);
inline Status write_atomic(const std::filesystem::path& path, std::string_view data,
                           mode_t mode = 0644) {
    return write_atomic(path, as_bytes(data), mode);
}

// Owner-only file: creates missing parent directories with mode 0700, refuses a target that
// is a symbolic link or anything but a regular file (invalid_input, "path must be a regular
// file, not a link or a directory"), then replaces it atomically with a 0600 file.
Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> data);
inline Status write_private(const std::filesystem::path& path, std::string_view data) {
    return write_private(path, as_bytes(data));
}

// Reads a private file without following a symbolic link. Refuses anything but a regular file
// (invalid_input, "private file must be a regular file") and a file that is not owned by the
// effective user or has any group/other permission bit (permission_denied, "private file must
// be owned by the current user and inaccessible to others").
Result<std::string> read_private(const std::filesystem::path& path);

// Creates each missing directory of `dir`, outermost first, each with mode 0700. Existing
// directories (also when reached through a symbolic link) keep their mode; a non-directory on
// the way fails with invalid_input.
Status create_private_dirs(const std::filesystem::path& dir);
// Sets an existing directory (not a link) to mode 0700.
Status restrict_private_directory(const std::filesystem::path& dir);

// Removes a file; a missing file is not an error.
Status remove_if_exists(const std::filesystem::path& path);

// Flushes a directory's entries (after a rename or create inside it).
Status sync_directory(const std::filesystem::path& dir);

}  // namespace support::fs
