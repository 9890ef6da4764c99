// The test-support library: temporary directories, child processes, ports and cached assets.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/testing/assets.hpp"
#include "support/testing/env.hpp"
#include "support/testing/files.hpp"
#include "support/testing/ports.hpp"
#include "support/testing/process.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

namespace st = support::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDir, IsFreshPrivateAndRemovedWithEverythingInIt) {
    fs::path kept;
    {
        st::TempDir a("zz-selftest"), b("zz-selftest");
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_TRUE(a.path().filename().string().starts_with("zz-selftest-"));
        EXPECT_EQ(st::mode_of(a.path()), 0700u);
        fs::create_directories(a / "x" / "y");
        st::write_file(a / "x" / "y" / "f", "text");
        EXPECT_EQ(st::read_file(a / "x" / "y" / "f"), "text");
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(Run, PassesInputAndCollectsBothOutputsAndTheExitCode) {
    // More than a pipe holds in both directions: feeding and reading must interleave.
    const std::string big(1 << 20, 'x');
    const auto echoed = st::run({"cat"}, big);
    EXPECT_EQ(echoed.exit_code, 0);
    EXPECT_EQ(echoed.out, big);
    const auto failed = st::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(failed.exit_code, 3);
    EXPECT_EQ(failed.out, "out\n");
    EXPECT_EQ(failed.err, "err\n");
    EXPECT_FALSE(failed.timed_out);
    // A child that leaves without reading its input.
    EXPECT_EQ(st::run({"true"}, big).exit_code, 0);
    const auto missing = st::run({"/nonexistent/zz-no-such-tool"});
    EXPECT_EQ(missing.exit_code, -1);
    EXPECT_NE(missing.err.find("zz-no-such-tool"), std::string::npos) << missing.err;
}

TEST(Run, KillsAChildThatOutlivesItsTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = st::run({"sleep", "30"}, {}, 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Processes, ExitedPidNamesNoLivingProcess) {
    const pid_t gone = st::exited_pid();
    EXPECT_GT(gone, 0);
    EXPECT_EQ(::kill(gone, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Ports, FreeLoopbackPortCanBeBoundAtOnce) {
    const auto port = st::free_loopback_port();
    ASSERT_NE(port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

TEST(ScopedEnv, RestoresEveryNameAsItWasBeforeTheScope) {
    ::setenv("ZZ_SELFTEST_A", "before", 1);
    ::unsetenv("ZZ_SELFTEST_B");
    {
        st::ScopedEnv env("ZZ_SELFTEST_A", nullptr);
        EXPECT_EQ(std::getenv("ZZ_SELFTEST_A"), nullptr);
        env.set("ZZ_SELFTEST_B", "one");
        env.set("ZZ_SELFTEST_B", "two");
        env.set("ZZ_SELFTEST_A", "changed");
        EXPECT_STREQ(std::getenv("ZZ_SELFTEST_A"), "changed");
        EXPECT_STREQ(std::getenv("ZZ_SELFTEST_B"), "two");
    }
    EXPECT_STREQ(std::getenv("ZZ_SELFTEST_A"), "before");
    EXPECT_EQ(std::getenv("ZZ_SELFTEST_B"), nullptr);
    ::unsetenv("ZZ_SELFTEST_A");
}

TEST(Assets, AreLookedUpInTheCacheThatZzCacheNames) {
    st::TempDir cache("zz-selftest-cache");
    st::ScopedEnv env("ZZ_CACHE", cache.path().c_str());
    fs::create_directories(cache / "pkg");
    st::write_file(cache / "pkg" / "model.bin", "m");
    EXPECT_EQ(st::asset_cache_dir(), cache.path());
    EXPECT_EQ(st::cached_asset("pkg/model.bin"), cache / "pkg" / "model.bin");
    EXPECT_EQ(st::cached_asset("pkg/other.bin"), std::nullopt);
    const auto message = st::missing_asset_message("pkg/other.bin");
    EXPECT_NE(message.find("pkg/other.bin"), std::string::npos) << message;
    EXPECT_NE(message.find("./dev setup"), std::string::npos) << message;
    ZZ_ASSET_OR_SKIP(model, "pkg/model.bin");
    EXPECT_EQ(st::read_file(model), "m");
}

}  // namespace
