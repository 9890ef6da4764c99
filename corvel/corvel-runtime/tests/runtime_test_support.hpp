// Shared helpers of the serving runtime tests: the stand-in runtime bundle and fixture models.
#pragma once

#include <gtest/gtest.h>
#include <corvel_ffi/dynamic.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <support/json.hpp>

namespace corvel_runtime_test {

inline void load_standin() {
    auto loaded = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

inline std::string fixture(const std::string& name) {
    return std::string(CORVEL_TEST_FIXTURES) + "/" + name;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory below the system temporary directory, removed with the object.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/corvel-runtime-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace corvel_runtime_test
