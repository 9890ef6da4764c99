// Reading and verifying runtime bundle manifests, and opening bundles without installing them.
#include <gtest/gtest.h>
#include <corvel_ffi/dynamic.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include "support/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace dyn = corvel_ffi::dynamic;

namespace {

const char* kUntagged = "data did not match any variant of untagged enum Manifest";

std::string current(const std::string& runtime_extra, const std::string& top_extra = "") {
    return R"({"schema_version": 2, "runtime": {"id": "cpu-1", "corvel_abi": "0.1.79",)"
           R"( "platform": {"os": "linux", "arch": "x86_64", "future": 1}, "backend": {"kind": "cpu"},)"
           R"( "libraries": ["lib/a.so"], "files": {"lib/a.so": "00"})"
           + runtime_extra + "}" + top_extra + "}";
}

struct ParseCase {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
};

TEST(RuntimeManifest, ParsesCurrentAndLegacyFormsAndRejectsMalformedOnes) {
    const ParseCase cases[] = {
        {"current form", current(""), ""},
        {"unknown platform key is ignored", current(""), ""},
        {"build object is dropped", current("", R"(, "build": {"x": [1, {"y": 2}]})"), ""},
        {"unknown runtime key", current(R"(, "extra": 1)"), kUntagged},
        {"schema version 3",
         R"({"schema_version": 3, "runtime": {"id": "a", "corvel_abi": "1",)"
         R"( "platform": {"os": "linux", "arch": "x"}, "backend": {}, "libraries": []}})",
         "unsupported native runtime manifest schema_version 3; expected 2 or the unversioned Vuvi "
         "format"},
        {"schema version as text", R"({"schema_version": "2", "runtime": {}})", kUntagged},
        {"legacy form",
         R"({"runtime": {"id": "a", "vuvi_version": "0.76.1", "corvel_abi": "7",)"
         R"( "platform": {"os": "linux", "arch": "x"}, "backend": {}, "libraries": []}})",
         ""},
        {"legacy form with release_version",
         R"({"runtime": {"id": "a", "release_version": "0.76.1",)"
         R"( "corvel_abi": "7", "platform": {"os": "linux", "arch": "x"},)"
         R"( "backend": {}, "libraries": []}})",
         kUntagged},
        {"platform without arch",
         R"({"schema_version": 2, "runtime": {"id": "a", "corvel_abi": "1",)"
         R"( "platform": {"os": "linux"}, "backend": {}, "libraries": []}})",
         kUntagged},
        {"build given as text", current("", R"(, "build": "x")"), kUntagged},
        {"not JSON", "{", "manifest is not valid JSON"},
    };
    for (const auto& c : cases) {
        auto m = dyn::parse_runtime_manifest(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(m.has_value()) << c.name << ": " << (m ? "" : m.error());
        } else {
            ASSERT_FALSE(m.has_value()) << c.name;
            EXPECT_EQ(m.error(), c.error) << c.name;
        }
    }
    auto legacy = dyn::parse_runtime_manifest(cases[6].text);
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(legacy->release_version, "0.76.1");
}

class BundleDir : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "lib");
        std::ofstream(dir / "lib/a.so") << "abc";
    }
    void write_manifest(const std::string& libraries, const std::string& files,
                        const std::string& abi = "0.1.79", const std::string& tools = "") {
        std::ofstream(dir / "manifest.json")
            << R"({"schema_version": 2, "runtime": {"id": "t", "corvel_abi": ")" << abi
            << R"(", "platform": {"os": "linux", "arch": "x86_64"}, "backend": {"kind": "cpu"},)"
            << R"( "libraries": [)" << libraries << R"(], "files": {)" << files << "}"
            << (tools.empty() ? "" : R"(, "tools": {)" + tools + "}") << "}}";
    }
    support::testing::TempDir tmp{"corvel-bundle"};
    const fs::path dir = tmp.path();
};

// SHA-256 of "abc".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(BundleDir, VerifiesEveryListedFileAgainstItsDigest) {
    struct Case {
        const char* name;
        std::string libraries, files;
        std::string error_part;  // empty: verifies
    } cases[] = {
        {"matching digest", R"("lib/a.so")", R"("lib/a.so": ")" + kAbc + "\"", ""},
        {"prefixed upper-case digest", R"("lib/a.so")",
         R"("lib/a.so": "sha256:)"
             + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
             + "\"",
         ""},
        {"wrong digest", R"("lib/a.so")", R"("lib/a.so": ")" + std::string(64, 'a') + "\"",
         "checksum mismatch"},
        {"missing file", R"("lib/a.so")",
         R"("lib/a.so": ")" + kAbc + R"(", "lib/b.so": ")" + kAbc + "\"", "is missing"},
        {"library without checksum", R"("lib/b.so")", R"("lib/a.so": ")" + kAbc + "\"",
         "has no checksum"},
        {"path climbing out", R"("lib/a.so")",
         R"("lib/a.so": ")" + kAbc + R"(", "../x": ")" + kAbc + "\"", "unsafe path"},
        {"absolute path", R"("lib/a.so")",
         R"("lib/a.so": ")" + kAbc + R"(", "/etc/passwd": ")" + kAbc + "\"", "unsafe path"},
        {"no checksums", R"("lib/a.so")", "", "does not declare file checksums"},
        {"malformed digest", R"("lib/a.so")", R"("lib/a.so": "xyz")", "malformed"},
    };
    for (const auto& c : cases) {
        write_manifest(c.libraries, c.files);
        auto m = dyn::read_runtime_manifest(dir);
        if (c.error_part.empty()) {
            ASSERT_TRUE(m.has_value()) << c.name << ": " << (m ? "" : m.error());
            EXPECT_EQ(m->files.at("lib/a.so"), kAbc);
        } else {
            ASSERT_FALSE(m.has_value()) << c.name;
            EXPECT_NE(m.error().find(c.error_part), std::string::npos)
                << c.name << ": " << m.error();
        }
    }
}

TEST_F(BundleDir, ConfinesFilesAndToolsToTheDirectoryAndVerifiesToolDigests) {
    // Outside the bundle, with the same content as lib/a.so, so only the location is wrong.
    const fs::path outside = dir.string() + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside / "evil.so") << "abc";
    // A sibling whose name starts like the bundle's: /x/bundle-2 is not inside /x/bundle.
    const fs::path sibling = dir.string() + "2";
    fs::create_directories(sibling);
    std::ofstream(sibling / "evil.so") << "abc";
    fs::create_directories(dir / "tools");
    std::ofstream(dir / "tools/bench") << "abc";
    fs::create_symlink(outside / "evil.so", dir / "lib/escape.so");
    fs::create_symlink(sibling / "evil.so", dir / "lib/sibling.so");
    fs::create_symlink("../lib/a.so", dir / "tools/inside");
    fs::create_symlink(outside, dir / "lib/outdir");
    fs::create_symlink(dir / "nowhere", dir / "lib/dangling.so");
    const std::string ok = R"("lib/a.so": ")" + kAbc + "\"";
    auto entry = [](const std::string& path, const std::string& digest) {
        return R"(, ")" + path + R"(": ")" + digest + "\"";
    };
    struct Case {
        const char* name;
        std::string libraries, files, tools;
        std::string error;  // empty: verifies
    } cases[] = {
        {"library linked out of the bundle", R"("lib/escape.so")",
         ok + entry("lib/escape.so", kAbc), "",
         "native runtime path escapes its bundle: lib/escape.so"},
        {"library linked into a sibling with a longer name", R"("lib/sibling.so")",
         ok + entry("lib/sibling.so", kAbc), "",
         "native runtime path escapes its bundle: lib/sibling.so"},
        {"file through a linked directory", R"("lib/a.so")", ok + entry("lib/outdir/evil.so", kAbc),
         "", "native runtime path escapes its bundle: lib/outdir/evil.so"},
        {"dangling link", R"("lib/a.so")", ok + entry("lib/dangling.so", kAbc), "",
         "lib/dangling.so is missing"},
        {"directory listed as a file", R"("lib/a.so")", ok + entry("tools", kAbc), "",
         "native runtime path is not a file: "},
        {"tool with its digest", R"("lib/a.so")", ok, R"("tools/bench": ")" + kAbc + "\"", ""},
        {"tool linked inside the bundle", R"("lib/a.so")", ok, R"("tools/inside": ")" + kAbc + "\"",
         ""},
        {"tool with another digest", R"("lib/a.so")", ok,
         R"("tools/bench": ")" + std::string(64, 'b') + "\"",
         "native runtime tool checksum mismatch for " + (dir / "tools/bench").string()
             + ": expected " + std::string(64, 'b') + ", got " + kAbc},
        {"tool that is not there", R"("lib/a.so")", ok, R"("tools/escape": ")" + kAbc + "\"",
         "tools/escape is missing"},
        {"tool with a malformed digest", R"("lib/a.so")", ok, R"("tools/bench": "zz")",
         "native runtime t tool tools/bench has a malformed sha256 digest"},
        {"tool path climbing out", R"("lib/a.so")", ok, R"("../x": ")" + kAbc + "\"",
         "native runtime t lists an unsafe path: \"../x\""},
    };
    fs::create_symlink(outside / "evil.so", dir / "tools/escape-target");
    for (const auto& c : cases) {
        write_manifest(c.libraries, c.files, "0.1.79", c.tools);
        auto m = dyn::read_runtime_manifest(dir);
        if (c.error.empty()) {
            ASSERT_TRUE(m.has_value()) << c.name << ": " << (m ? "" : m.error());
            EXPECT_EQ(m->tools.size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(m.has_value()) << c.name;
            EXPECT_NE(m.error().find(c.error), std::string::npos) << c.name << ": " << m.error();
        }
    }
    // The tool link out of the bundle exists and is refused for where it leads.
    write_manifest(R"("lib/a.so")", ok, "0.1.79", R"("tools/escape-target": ")" + kAbc + "\"");
    auto escaped = dyn::read_runtime_manifest(dir);
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error(), "native runtime path escapes its bundle: tools/escape-target");
    // The loader refuses the escaping library before opening anything.
    write_manifest(R"("lib/escape.so")", ok + entry("lib/escape.so", kAbc));
    auto rt = dyn::open_runtime_bundle(dir);
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error(), "native runtime path escapes its bundle: lib/escape.so");
    fs::remove_all(outside);
    fs::remove_all(sibling);
}

TEST_F(BundleDir, RefusesAnotherInterfaceVersionBeforeOpeningLibraries) {
    write_manifest(R"("lib/a.so")", R"("lib/a.so": ")" + kAbc + "\"", "9.9.9");
    auto rt = dyn::open_runtime_bundle(dir);
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error(),
              "native runtime t implements corvel_abi 9.9.9, expected " CORVEL_ABI_VERSION);
}

TEST_F(BundleDir, FindsRuntimeDirectoriesBelowARoot) {
    fs::create_directories(dir / "b-runtime");
    fs::create_directories(dir / "a-runtime");
    fs::create_directories(dir / "empty");
    std::ofstream(dir / "b-runtime/manifest.json") << "{}";
    std::ofstream(dir / "a-runtime/manifest.json") << "{}";
    const auto found = dyn::find_runtime_bundles(dir);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].filename(), "a-runtime");
    EXPECT_EQ(found[1].filename(), "b-runtime");
    write_manifest("", "");
    EXPECT_EQ(dyn::find_runtime_bundles(dir), std::vector<fs::path>{dir});
}

TEST(RuntimeBundle, OpensTheStandInAndNamesAMissingRequiredEntry) {
    auto ok = dyn::open_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    auto partial = dyn::open_runtime_bundle(std::string(CORVEL_TEST_RUNTIMES) + "/faulty-partial");
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(
        partial.error(),
        "load native runtime corvel-faulty-partial: native runtime is missing required entry point "
        "corvel_session_reset");
    // Entry points are looked up across the libraries in order, so a runtime split over
    // several libraries binds as one.
    const std::filesystem::path partial_lib =
        std::string(CORVEL_TEST_RUNTIMES) + "/faulty-partial/lib/libcorvel-faulty-partial.so";
    const std::filesystem::path standin_lib =
        std::string(CORVEL_TEST_STANDIN_BUNDLE) + "/lib/libcorvel-runtime.so";
    const std::filesystem::path both[] = {partial_lib, standin_lib};
    EXPECT_TRUE(dyn::open_runtime_libraries(both).has_value());
    const std::filesystem::path missing[] = {partial_lib, "/nonexistent/libx.so"};
    auto r = dyn::open_runtime_libraries(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("open native runtime library /nonexistent/libx.so: ", 0), 0u)
        << r.error();
}

}  // namespace
