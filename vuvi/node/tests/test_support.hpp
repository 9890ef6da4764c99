// Helpers shared by the node's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vuvi::node::testing {

// ASSERT_* returns, which a coroutine may not; this records the failure and throws instead, and
// the exception comes out of block_on into the test.
struct Abort {};
struct Failer {
    const char* file;
    int line;
    const char* expr;
    [[noreturn]] void operator=(const ::testing::Message& m) const {
        ADD_FAILURE_AT(file, line) << "failed: " << expr << " " << m;
        throw Abort{};
    }
};
#define CO_ASSERT_TRUE(c) \
    if (c) {              \
    } else                \
        ::vuvi::node::testing::Failer{__FILE__, __LINE__, #c} = ::testing::Message()

// An empty directory of the running test's own, removed again at the end of the test.
class TestDir {
  public:
    explicit TestDir(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path()
                / (prefix + "-" + std::to_string(::getpid()) + "-"
                   + ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TestDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace vuvi::node::testing
