#include "test_keys.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

namespace identity {

json::Value parse_json(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TestKeyring::TestKeyring() {
    static std::atomic<int> counter{0};
    home = (std::filesystem::temp_directory_path()
            / ("identity-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
               .string();
    std::filesystem::create_directories(home);
    keychain = std::make_shared<credential_store::MemoryKeychain>();
    items = std::make_unique<credential_store::Store>(keychain, [h = home] { return h; });
}

TestKeyring::~TestKeyring() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace identity
