// The node's Nostr key file.
#include "tarnet_host_runtime/network/nostr/keys.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/testing/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

namespace nn = tarnet_host_runtime::network::nostr;
namespace fs = std::filesystem;
using support::testing::TempDir;

mode_t mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(NostrKeys, CreatedOnceThenLoadedAgain) {
    TempDir tmp;
    auto dir = tmp.path() / "state";
    std::string info;
    auto first = nn::load_or_create_keys_in(dir, &info);
    ASSERT_TRUE(first) << first.error();
    auto file = dir / "nostr.nsec";
    EXPECT_EQ(info, "Generated new Nostr key, saved to " + file.string());
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(dir), 0700u);
    auto text = support::testing::read_file(file);
    EXPECT_TRUE(text.starts_with("nsec1"));
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_TRUE(first->npub().starts_with("npub1"));

    info.clear();
    auto second = nn::load_or_create_keys_in(dir, &info);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(second->public_key, first->public_key);
}

TEST(NostrKeys, ToleratesWhiteSpaceAndNarrowsLoosePermissions) {
    TempDir tmp;
    auto dir = tmp.path() / "state";
    auto made = nn::load_or_create_keys_in(dir);
    ASSERT_TRUE(made);
    auto file = dir / "nostr.nsec";
    auto text = support::testing::read_file(file);
    support::testing::write_file(file, "  " + text + "\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    auto loaded = nn::load_or_create_keys_in(dir);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->public_key, made->public_key);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(dir), 0700u);
}

TEST(NostrKeys, LinksAndBadContentAreRefusedWithoutTouchingTheFile) {
    TempDir tmp;
    auto dir = tmp.path() / "state";
    auto made = nn::load_or_create_keys_in(tmp.path() / "elsewhere");
    ASSERT_TRUE(made);
    fs::create_directories(dir);
    auto file = dir / "nostr.nsec";

    // A link to a valid key file is refused.
    fs::create_symlink(tmp.path() / "elsewhere" / "nostr.nsec", file);
    auto linked = nn::load_or_create_keys_in(dir);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Nostr key path is not a regular file");
    fs::remove(file);

    // A dangling link counts as no key: a new file takes the link's place.
    fs::create_symlink(tmp.path() / "nowhere", file);
    auto fresh = nn::load_or_create_keys_in(dir);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
    fs::remove(file);

    fs::create_directory(file);
    EXPECT_EQ(nn::load_or_create_keys_in(dir).error(), "Nostr key path is not a regular file");
    fs::remove(file);

    for (std::string bad : {made->npub(), made->public_hex(), std::string("garbage")}) {
        support::testing::write_file(file, bad);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        auto r = nn::load_or_create_keys_in(dir);
        EXPECT_FALSE(r) << bad;
        EXPECT_EQ(support::testing::read_file(file), bad);
    }
}

}  // namespace
