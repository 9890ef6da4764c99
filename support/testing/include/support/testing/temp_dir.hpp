// A fresh directory for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support::testing {

class TempDir {
  public:
    // Made with mkdtemp below std::filesystem::temp_directory_path() (so TMPDIR is honoured),
    // named `prefix` and six random characters. A test cannot go on without it: failing to make
    // it ends the test program with a message.
    explicit TempDir(std::string_view prefix = "zz-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace support::testing
