// Owner-only files: bounded reads with kind/owner/mode checks, atomic replacement through a
// temporary sibling, create-once, owner-only directories, and replacement that keeps the
// permissions of a file another program owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fs.hpp"
#include "support/io_error.hpp"

namespace tarnet_config::private_file {

enum class ErrorKind {
    InvalidInput,
    PermissionDenied,
    InvalidData,
    AlreadyExists,
    NotFound,
    Other
};

struct FileError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;  // our own text, or the system's description
    int os_error = 0;     // errno when the error came from the system

    static FileError from_errno(int err);
    // The shared I/O error with this module's kinds and the bare system text.
    static FileError from_io(const support::IoError& err);
    const std::string& to_string() const { return message; }
};

template <typename T>
using FileResult = std::expected<T, FileError>;

inline constexpr std::size_t kMaxPrivateFileBytes = 1024;

FileResult<std::vector<std::uint8_t>> read_private_file(const std::filesystem::path& path);
FileResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);
FileResult<void> create_private_dirs(const std::filesystem::path& dir);

struct PrivateTemp {
    std::filesystem::path path;
    support::fs::UniqueFd fd;  // open write-only
};
FileResult<PrivateTemp> create_private_temp(const std::filesystem::path& dir,
                                            const std::filesystem::path& target);
FileResult<void> restrict_private_directory(const std::filesystem::path& dir);
FileResult<void> replace_file_keeping_access(const std::filesystem::path& path,
                                             std::string_view bytes);
FileResult<void> create_private_file_if_absent(const std::filesystem::path& path,
                                               std::string_view bytes);

// The name of the temporary sibling for a target, for one attempt.
std::string temp_file_name(const std::filesystem::path& target, std::uint32_t pid,
                           std::uint32_t nanos, std::uint32_t attempt);
// The writer's process id when `name` is a temporary sibling of `target` by the rule above.
std::optional<std::uint32_t> temp_file_writer(const std::filesystem::path& target,
                                              std::string_view name);
// Temporaries of `target` whose writer died (a save killed between creating and renaming its
// temporary) are removed by the next write once the writer is gone or they are this old.
inline constexpr std::chrono::seconds kStaleTempAge{300};

// Extended access list of a file: on Linux the POSIX access list, kept in its extended
// attribute form. A file without a list, or on a file system without lists, gives the empty one.
class Acl {
  public:
    enum class State { Read, Empty };
    static FileResult<Acl> of(const std::filesystem::path& path);
    State state() const { return state_; }
    // Sets this list on an open file; the empty list removes any list the file inherited.
    FileResult<void> apply_to(int fd) const;

  private:
    State state_ = State::Empty;
    std::string encoded_;  // the attribute value when read from a file
};

}  // namespace tarnet_config::private_file
