// Runs Debian's protoc as a test oracle: --encode turns text format into bytes, --decode turns
// bytes into text format. Test-only; the product never runs protoc.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace support_testing {

// `mode` is "--encode=pkg.Msg" or "--decode=pkg.Msg"; the .proto file is named relative to
// `proto_dir`. Returns protoc's standard output, or its error output when it fails.
inline std::expected<std::string, std::string> run_protoc(std::string_view mode,
                                                          const std::filesystem::path& proto_dir,
                                                          std::string_view proto_file,
                                                          std::string_view input) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/zz-protoc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::unexpected("mkdtemp failed");
    fs::path dir(tmpl);
    {
        std::ofstream in(dir / "in", std::ios::binary);
        in.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::string cmd = std::string(ZZ_PROTOC) + " " + std::string(mode) + " -I '"
                      + proto_dir.string() + "' '" + std::string(proto_file) + "' < '"
                      + (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2> '"
                      + (dir / "err").string() + "'";
    int rc = std::system(cmd.c_str());
    auto slurp = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    };
    std::string out = slurp(dir / "out");
    std::string err = slurp(dir / "err");
    fs::remove_all(dir);
    if (rc != 0) return std::unexpected(err.empty() ? "protoc failed" : err);
    return out;
}

}  // namespace support_testing
