// Runs Debian's protoc as a test oracle: --encode turns text format into bytes, --decode turns
// bytes into text format. Test-only; the product never runs protoc.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/testing/process.hpp"

namespace support_testing {

// `mode` is "--encode=pkg.Msg" or "--decode=pkg.Msg"; the .proto file is named relative to
// `proto_dir`. Returns protoc's standard output, or its error output when it fails.
inline std::expected<std::string, std::string> run_protoc(std::string_view mode,
                                                          const std::filesystem::path& proto_dir,
                                                          std::string_view proto_file,
                                                          std::string_view input) {
    auto r = support::testing::run(
        {ZZ_PROTOC, std::string(mode), "-I", proto_dir.string(), std::string(proto_file)}, input);
    if (r.timed_out) return std::unexpected("protoc did not finish in time");
    if (r.exit_code != 0) return std::unexpected(r.err.empty() ? "protoc failed" : r.err);
    return r.out;
}

}  // namespace support_testing
