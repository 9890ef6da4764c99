// File helpers: descriptors that close themselves, bounded non-blocking reads of regular files,
// atomic replacement through a temporary sibling, owner-only (private) files and directories,
// removal of temporaries that a dead writer left behind, and errors that carry a kind next to
// the operating system's message.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/encoding.hpp"
#include "support/io_error.hpp"

namespace support::fs {

using ErrorKind = IoErrorKind;
using Error = IoError;

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline ErrorKind kind_of_errno(int code) {
    return io_error_kind_of_errno(code);
}

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports the error of close (a deferred write error shows up here).
    Status close();

  private:
    int fd_ = -1;
};

// ---- reading ----

// Reads that are not told otherwise stop at 64 MiB: nothing this system reads whole is larger.
inline constexpr std::size_t kDefaultReadLimit = 64u * 1024 * 1024;

enum class Links { follow, refuse };

struct OpenedFile {
    UniqueFd fd;
    struct stat status {};  // of the open descriptor, not of the name
};

// Opens read-only and non-blocking (a FIFO or a device cannot stall the open), then reads the
// metadata of the open descriptor. With Links::refuse a symbolic link at the last component
// fails with the system's error (ELOOP, kind invalid_input).
Result<OpenedFile> open_read(const std::filesystem::path& path, Links links);

// Reads the rest of a descriptor, at most `max_bytes`: a longer file fails with invalid_data
// "{what} exceeds {max_bytes} bytes".
Result<std::string> read_fd(int fd, std::size_t max_bytes, std::string_view what = "file");

// A regular file's whole content: opened as open_read does, then anything but a regular file
// fails with invalid_input "{what} must be a regular file" and a file above `max_bytes` with
// invalid_data "{what} exceeds {max_bytes} bytes".
Result<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes,
                                 Links links = Links::follow, std::string_view what = "file");

Result<std::string> read_text(const std::filesystem::path& path,
                              std::size_t max_bytes = kDefaultReadLimit);
Result<Bytes> read_bytes(const std::filesystem::path& path,
                         std::size_t max_bytes = kDefaultReadLimit);

// Reads a private file without following a symbolic link. Refuses anything but a regular file
// (invalid_input, "private file must be a regular file"), a file that is not owned by the
// effective user or has any group/other permission bit (permission_denied, "private file must
// be owned by the current user and inaccessible to others") and one above `max_bytes`
// (invalid_data, "private file exceeds {max_bytes} bytes").
Result<std::string> read_private(const std::filesystem::path& path,
                                 std::size_t max_bytes = kDefaultReadLimit);

// ---- writing ----

Status write_all(int fd, std::span<const std::uint8_t> data);
inline Status write_all(int fd, std::string_view data) {
    return write_all(fd, as_bytes(data));
}

// Writes all bytes, flushes the file's data to stable storage and closes the descriptor; the
// descriptor is closed on every path.
Status write_sync_close(UniqueFd fd, std::span<const std::uint8_t> data);
inline Status write_sync_close(UniqueFd fd, std::string_view data) {
    return write_sync_close(std::move(fd), as_bytes(data));
}

// The name of a temporary sibling for one attempt.
using TempNamer = std::function<std::string(std::uint32_t attempt)>;

// ".{name}.{pid}.{nanoseconds}.{attempt}.tmp" for a target's last component.
std::string default_temp_name(const std::filesystem::path& target, std::uint32_t attempt);

struct TempFile {
    std::filesystem::path path;
    UniqueFd fd;  // open write-only
};

// Creates a new file in `dir` exclusively and without following a link, write-only, with
// `create_mode` (narrowed by the umask), trying the names `name_of(0..attempts-1)` in turn.
// When every name is taken: already_exists with `exhausted` as its text, or the system's
// EEXIST error when `exhausted` is empty.
Result<TempFile> create_exclusive(const std::filesystem::path& dir, const TempNamer& name_of,
                                  std::uint32_t attempts, mode_t create_mode,
                                  std::string_view exhausted = {});

// Renames `tmp` over `target`; on failure the temporary is removed (a failed removal is ignored).
Status rename_over(const std::filesystem::path& tmp, const std::filesystem::path& target);

struct AtomicWriteOptions {
    mode_t mode = 0644;    // the new file's exact mode
    bool set_mode = true;  // fchmod to `mode`; else the creation mode narrowed by the umask
    TempNamer temp_name;   // empty: default_temp_name
    std::uint32_t attempts = 100;
    std::string_view exhausted;  // text when every temporary name is taken
    bool sync_directory = true;  // flush the directory after the rename
};

// Replaces `path` atomically: the bytes go to a new sibling, which is flushed to disk and
// renamed over the target, then (by default) the directory is flushed. On failure the target is
// unchanged and the temporary file is removed.
Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                    const AtomicWriteOptions& options);
inline Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                           mode_t mode = 0644) {
    return write_atomic(path, data, AtomicWriteOptions{.mode = mode});
}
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

// ---- directories ----

// Creates each missing directory of `dir`, outermost first, each with mode 0700. A directory
// that another process creates meanwhile, and every existing one (also when reached through a
// symbolic link), keeps its mode. A non-directory on the way fails with the system's error.
Status create_private_dirs(const std::filesystem::path& dir);
// Sets an existing directory (not a link) to mode 0700.
Status restrict_private_directory(const std::filesystem::path& dir);

// The path's parent, or "." for a bare name.
std::filesystem::path parent_or_dot(const std::filesystem::path& path);

// Removes a file; a missing file is not an error.
Status remove_if_exists(const std::filesystem::path& path);

// Flushes a directory's entries (after a rename or create inside it).
Status sync_directory(const std::filesystem::path& dir);

// ---- temporaries left behind ----

// Whether a process with this id runs (a process of another user counts as running).
bool process_is_running(pid_t pid);

// Removes the regular files in `dir` that `writer_of` recognises as temporaries of ours (it
// returns the writing process's id) once their writer is gone: that process no longer runs, or
// the file has not changed for `max_age` (a process id can be reused, and no writer keeps a
// temporary that long). A temporary whose writer still runs and that is younger stays, so a
// concurrent writer can still rename it. Best effort: failures are skipped. Returns how many
// files were removed.
std::size_t remove_stale_temps(
    const std::filesystem::path& dir,
    const std::function<std::optional<pid_t>(std::string_view)>& writer_of,
    std::chrono::seconds max_age);

}  // namespace support::fs
