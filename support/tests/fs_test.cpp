#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fs.hpp"
#include "support/testing/files.hpp"
#include "support/testing/process.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

namespace sfs = support::fs;
namespace stdfs = std::filesystem;

using support::testing::mode_of;

class FsTest : public ::testing::Test {
  protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    // Only the files the test made itself: no temporary siblings left behind.
    std::size_t entries(const stdfs::path& dir) {
        return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), {}));
    }
    support::testing::TempDir tmp_{"support-fs"};
    const stdfs::path root_ = tmp_.path();
    mode_t old_umask_ = 022;
};

TEST_F(FsTest, AtomicWriteReplacesContentWithExactModeAndLeavesNoTemporary) {
    auto target = root_ / "config.toml";
    ASSERT_TRUE(sfs::write_atomic(target, "first", 0640).has_value());
    EXPECT_EQ(support::testing::read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0640u);
    ASSERT_TRUE(sfs::write_atomic(target, std::string(100000, 'x')).has_value());
    EXPECT_EQ(support::testing::read_file(target).size(), 100000u);
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(entries(root_), 1u);
}

TEST_F(FsTest, AtomicWriteFailureLeavesTargetUntouchedAndNoTemporary) {
    // The rename cannot replace a non-empty directory, whoever runs the test.
    auto target = root_ / "occupied";
    stdfs::create_directories(target);
    std::ofstream(target / "inside") << "keep";
    auto r = sfs::write_atomic(target, "lost");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().os_code, 0);
    EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
    EXPECT_EQ(support::testing::read_file(target / "inside"), "keep");
    EXPECT_EQ(entries(root_), 1u);

    auto missing_dir = sfs::write_atomic(root_ / "no" / "such" / "file", "x");
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().kind, sfs::ErrorKind::not_found);
}

TEST_F(FsTest, WritePrivateCreatesOwnerOnlyFileAndDirectories) {
    auto target = root_ / "a" / "b" / "secret.json";
    ASSERT_TRUE(sfs::write_private(target, "{}").has_value());
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(root_ / "a"), 0700u);
    EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
    // An existing parent keeps its mode.
    ::chmod(root_.c_str(), 0755);
    EXPECT_EQ(mode_of(root_), 0755u);

    // Replacing a 0644 file gives a 0600 file.
    auto open_file = root_ / "open.txt";
    std::ofstream(open_file) << "old";
    ::chmod(open_file.c_str(), 0644);
    ASSERT_TRUE(sfs::write_private(open_file, "new").has_value());
    EXPECT_EQ(mode_of(open_file), 0600u);
    auto read = sfs::read_private(open_file);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, "new");
}

TEST_F(FsTest, SymlinkAttacksAreRefused) {
    auto victim = root_ / "victim";
    std::ofstream(victim) << "untouched";
    ::chmod(victim.c_str(), 0600);
    auto link = root_ / "link";
    stdfs::create_symlink(victim, link);

    // Writing through the link would overwrite the victim.
    auto w = sfs::write_private(link, "attack");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, sfs::ErrorKind::invalid_input);
    EXPECT_EQ(w.error().message, "path must be a regular file, not a link or a directory");
    EXPECT_EQ(support::testing::read_file(victim), "untouched");
    EXPECT_TRUE(stdfs::is_symlink(link));

    // Reading through the link is refused by the open itself.
    auto r = sfs::read_private(link);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, sfs::ErrorKind::invalid_input);

    // A directory at the target is refused the same way.
    stdfs::create_directories(root_ / "dir");
    EXPECT_EQ(sfs::write_private(root_ / "dir", "x").error().kind, sfs::ErrorKind::invalid_input);

    // A dangling link where a directory would be created is not followed into being.
    stdfs::create_symlink(root_ / "elsewhere", root_ / "linked-dir");
    EXPECT_FALSE(sfs::create_private_dirs(root_ / "linked-dir" / "sub").has_value());
    EXPECT_FALSE(stdfs::exists(root_ / "elsewhere"));
    // Changing a directory's mode never goes through a link.
    stdfs::create_directories(root_ / "real");
    ::chmod((root_ / "real").c_str(), 0755);
    stdfs::create_symlink(root_ / "real", root_ / "real-link");
    EXPECT_FALSE(sfs::restrict_private_directory(root_ / "real-link").has_value());
    EXPECT_EQ(mode_of(root_ / "real"), 0755u);
    // An existing parent reached through a link is used as it is.
    ASSERT_TRUE(sfs::write_private(root_ / "real-link" / "f", "x").has_value());
    EXPECT_EQ(support::testing::read_file(root_ / "real" / "f"), "x");
}

TEST_F(FsTest, ReadPrivateChecksModeAndKind) {
    struct Case {
        mode_t mode;
        bool ok;
    };
    const Case cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0660, false}};
    for (const auto& c : cases) {
        auto p = root_ / ("f" + std::to_string(c.mode));
        std::ofstream(p) << "data";
        ::chmod(p.c_str(), c.mode);
        auto r = sfs::read_private(p);
        EXPECT_EQ(r.has_value(), c.ok) << std::oct << c.mode;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, sfs::ErrorKind::permission_denied);
            EXPECT_EQ(r.error().message,
                      "private file must be owned by the current user and inaccessible to others");
        }
    }
    auto missing = sfs::read_private(root_ / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, sfs::ErrorKind::not_found);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    auto fifo = sfs::read_private(root_ / "fifo");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message, "private file must be a regular file");
}

TEST_F(FsTest, CreatePrivateDirsAndRestrict) {
    auto deep = root_ / "x" / "y" / "z";
    ASSERT_TRUE(sfs::create_private_dirs(deep).has_value());
    for (auto p : {root_ / "x", root_ / "x" / "y", deep})
        EXPECT_EQ(mode_of(p), 0700u) << p;
    ASSERT_TRUE(sfs::create_private_dirs(deep).has_value());  // existing is fine
    ::chmod(deep.c_str(), 0755);
    ASSERT_TRUE(sfs::restrict_private_directory(deep).has_value());
    EXPECT_EQ(mode_of(deep), 0700u);
    std::ofstream(root_ / "file") << "x";
    EXPECT_EQ(sfs::create_private_dirs(root_ / "file" / "sub").error().kind,
              sfs::ErrorKind::invalid_input);
}

TEST_F(FsTest, ErrorKindsFromErrno) {
    const std::pair<int, sfs::ErrorKind> cases[] = {
        {ENOENT, sfs::ErrorKind::not_found},        {EACCES, sfs::ErrorKind::permission_denied},
        {EPERM, sfs::ErrorKind::permission_denied}, {EEXIST, sfs::ErrorKind::already_exists},
        {EINVAL, sfs::ErrorKind::invalid_input},    {EIO, sfs::ErrorKind::other},
    };
    for (auto [code, kind] : cases)
        EXPECT_EQ(sfs::Error::from_errno(code).kind, kind) << code;
    EXPECT_TRUE(sfs::remove_if_exists(root_ / "nothing").has_value());
    auto text = sfs::read_text(root_ / "nothing");
    EXPECT_EQ(text.error().kind, sfs::ErrorKind::not_found);
}

TEST_F(FsTest, BoundedReadsTakeOnlyRegularFilesAndNeverBlock) {
    auto file = root_ / "data";
    std::ofstream(file) << std::string(100, 'x');
    EXPECT_EQ(sfs::read_regular(file, 100).value().size(), 100u);
    auto over = sfs::read_regular(file, 99, sfs::Links::follow, "config file");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, sfs::ErrorKind::invalid_data);
    EXPECT_EQ(over.error().message, "config file exceeds 99 bytes");

    // A FIFO without a writer would block a plain open; a device never ends.
    auto fifo = root_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const stdfs::path& p : {fifo, stdfs::path("/dev/zero"), root_}) {
        auto r = sfs::read_regular(p, 1024);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().kind, sfs::ErrorKind::invalid_input) << p;
        EXPECT_EQ(r.error().message, "file must be a regular file") << p;
    }
    auto text = sfs::read_text("/dev/zero");
    ASSERT_FALSE(text.has_value());

    auto link = root_ / "link";
    stdfs::create_symlink(file, link);
    EXPECT_TRUE(sfs::read_regular(link, 1024).has_value());
    auto refused = sfs::read_regular(link, 1024, sfs::Links::refuse);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_code, ELOOP);
    EXPECT_EQ(refused.error().system_text(), support::errno_text(ELOOP));
}

TEST_F(FsTest, ExclusiveTemporariesAndTheirExhaustion) {
    sfs::TempNamer same = [](std::uint32_t) { return std::string(".taken.tmp"); };
    auto first = sfs::create_exclusive(root_, same, 3, 0600);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(static_cast<bool>(first->fd));
    auto named = sfs::create_exclusive(root_, same, 3, 0600, "no free temporary name");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().kind, sfs::ErrorKind::already_exists);
    EXPECT_EQ(named.error().message, "no free temporary name");
    auto plain = sfs::create_exclusive(root_, same, 1, 0600);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().os_code, EEXIST);

    // A descriptor closes once, whoever holds it.
    int raw = first->fd.get();
    sfs::UniqueFd moved = std::move(first->fd);
    EXPECT_FALSE(static_cast<bool>(first->fd));
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(moved.close().has_value());
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST_F(FsTest, StaleTemporariesGoOnlyWhenTheirWriterIsGone) {
    const pid_t dead = support::testing::exited_pid();
    auto writer_of = [](std::string_view name) -> std::optional<pid_t> {
        if (!name.starts_with(".t.") || !name.ends_with(".tmp")) return std::nullopt;
        return static_cast<pid_t>(std::stol(std::string(name.substr(3))));
    };
    auto plant = [&](const std::string& name, std::chrono::minutes age) {
        std::ofstream(root_ / name) << "x";
        stdfs::last_write_time(root_ / name, stdfs::file_time_type::clock::now() - age);
    };
    const std::string dead_name = ".t." + std::to_string(dead) + ".tmp";
    const std::string mine = ".t." + std::to_string(::getpid()) + ".tmp";
    const std::string mine_old = ".t." + std::to_string(::getpid()) + ".0.tmp";
    plant(dead_name, std::chrono::minutes(0));
    plant(mine, std::chrono::minutes(0));
    plant(mine_old, std::chrono::minutes(20));
    plant("other", std::chrono::minutes(20));
    stdfs::create_directory(root_ / (".t." + std::to_string(dead) + ".d.tmp"));
    EXPECT_EQ(sfs::remove_stale_temps(root_, writer_of, std::chrono::minutes(5)), 2u);
    EXPECT_FALSE(stdfs::exists(root_ / dead_name));
    EXPECT_FALSE(stdfs::exists(root_ / mine_old));
    EXPECT_TRUE(stdfs::exists(root_ / mine));
    EXPECT_TRUE(stdfs::exists(root_ / "other"));
    EXPECT_TRUE(sfs::process_is_running(::getpid()));
    EXPECT_FALSE(sfs::process_is_running(dead));
}

}  // namespace
