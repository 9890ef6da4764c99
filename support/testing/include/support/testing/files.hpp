// Whole-file reads and writes for test set-up and checks; a file that cannot be read reads as
// empty, which the test's own expectations then catch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support::testing {

std::string read_file(const std::filesystem::path& path);
// Replaces the file's content (creating it with the process umask).
void write_file(const std::filesystem::path& path, std::string_view content);
// Permission bits (including set-id and sticky) of the path itself, not of a link's target.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace support::testing
