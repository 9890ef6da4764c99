#include "fixture.hpp"

#include <gtest/gtest.h>

using namespace sign_out;
using namespace sign_out::testing;

TEST(Paths, NamesFollowTheIdentifier) {
    Home h;
    auto p = h.paths();
    const auto& f = h.folders;
    EXPECT_EQ(
        p.marker,
        f.data / ".com.zivazozud.desktop--com.zivazozud.foundation.identity.sign-out-pending");
    EXPECT_EQ(p.finished, f.data / ".com.zivazozud.foundation.identity.sign-outs-finished");
    EXPECT_EQ(p.identity_lock, f.data / ".com.zivazozud.foundation.identity.instance.lock");
    EXPECT_EQ(p.desktop_lock, f.data / ".com.zivazozud.desktop.instance.lock");
    EXPECT_EQ(p.root, f.data / "com.zivazozud.desktop");
    EXPECT_EQ(p.backup, f.user_home / ".zivazozud/nsec-backups/com.zivazozud.foundation.identity");
    EXPECT_EQ(p.media, f.cache / "com.zivazozud.desktop" / "media");
    EXPECT_EQ(p.clear, (std::vector<fs::path>{f.cache / "com.zivazozud.desktop",
                                              f.config / "com.zivazozud.desktop"}));
    // Folders sorted by path: cache, config, data; each gives its trash and its folder.
    ASSERT_EQ(p.moves.size(), 7u);
    EXPECT_EQ(p.moves[0].first, f.cache / "com.zivazozud.foundation.sign-out-trash");
    EXPECT_EQ(p.moves[1], std::make_pair(f.cache / "com.zivazozud.foundation",
                                         f.cache / "com.zivazozud.desktop"));
    EXPECT_EQ(p.moves[5].second, f.data / "com.zivazozud.desktop");
    EXPECT_EQ(
        p.moves[6].first,
        f.data / ".com.zivazozud.foundation--com.zivazozud.foundation.identity.sign-out-pending");
    EXPECT_TRUE(p.seed_roots.empty());

    auto dev = h.paths("com.zivazozud.desktop.dev");
    ASSERT_EQ(dev.moves.size(), 1u);
    EXPECT_EQ(dev.moves[0].second, dev.marker);
    EXPECT_EQ(dev.seed_roots, (std::vector<fs::path>{f.cache, f.config, f.data}));
    auto other = h.paths("org.example.other");
    EXPECT_TRUE(other.moves.empty());
    EXPECT_TRUE(other.seed_roots.empty());
}

TEST(Paths, WipeListAndTrash) {
    Home h;
    auto p = h.paths();
    EXPECT_TRUE(p.wipe_list(false, true).empty());
    auto keep = p.wipe_list(true, false);
    ASSERT_EQ(keep.size(), 4u);
    EXPECT_EQ(keep[0].folder, p.root);
    EXPECT_EQ(keep[0].keep.size(), 3u);
    EXPECT_EQ(keep[3].folder, p.backup);
    EXPECT_TRUE(p.wipe_list(true, true)[0].keep.empty());
    EXPECT_EQ(trash(fs::path("/a/b")), fs::path("/a/b.sign-out-trash"));
}

TEST(Paths, LinksAreRefusedNeverFollowed) {
    Home h;
    auto p = h.paths();
    EXPECT_EQ(real_dir(h.base / "missing"), Dir::absent);
    EXPECT_EQ(real_dir(h.base), Dir::real);
    fs::create_directories(h.base / "elsewhere");
    fs::create_directory_symlink(h.base / "elsewhere", p.root);
    auto r = real_dir(p.root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), p.root.string() + " is a link or not a folder");
    EXPECT_TRUE(p.unlinked(false, false));
    EXPECT_FALSE(p.unlinked(true, false));
    fs::remove(p.root);
    fs::create_directories(p.root);
    fs::create_symlink(h.base / "elsewhere", p.root / "agents2");
    EXPECT_FALSE(p.unlinked(false, true));
    EXPECT_FALSE(p.unlinked(true, false));  // a kept folder inside the root is checked too
}

TEST(Legacy, DueMovesAndConflicts) {
    Home h;
    auto p = h.paths();
    auto d = legacy_identifier::due(p.moves);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->empty());
    fs::create_directories(h.folders.data / "com.zivazozud.foundation");
    d = legacy_identifier::due(p.moves);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 1u);
    EXPECT_EQ((*d)[0].second, p.root);
    fs::create_directories(p.root);
    d = legacy_identifier::due(p.moves);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "ZIVAZozud found storage from before 1.0 beside this version's:\n"
                             + (h.folders.data / "com.zivazozud.foundation").string() + " beside "
                             + p.root.string()
                             + "\nMove one of each pair elsewhere, then open ZIVAZozud again. "
                               "Nothing was moved.");
}

TEST(Legacy, SeedingADevelopmentBuild) {
    Home h;
    auto p = h.paths("com.zivazozud.desktop.dev");
    EXPECT_EQ(legacy_identifier::seeding(p.seed_roots), false);
    fs::path installed = h.folders.data / "com.zivazozud.desktop";
    write(installed / "settings.json", "{}");
    write(installed / "archive" / "events.sqlite3", "db");
    write(installed / "agents" / "identities.json", "[]");
    fs::create_symlink("/etc/passwd", installed / "link");
    write(h.folders.cache / "com.zivazozud.desktop" / "archive" / "x", "kept");
    // A pending sign-out of the installed build refuses.
    write(h.folders.data
              / ".com.zivazozud.desktop--com.zivazozud.foundation.identity.sign-out-pending",
          "{}");
    auto refused = legacy_identifier::seeding(p.seed_roots);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Open the installed Wendle to finish signing out, then open this "
              "build again. Nothing was copied.");
    fs::remove(h.folders.data
               / ".com.zivazozud.desktop--com.zivazozud.foundation.identity.sign-out-pending");
    EXPECT_EQ(legacy_identifier::seeding(p.seed_roots), true);
    ASSERT_TRUE(legacy_identifier::seed(p.seed_roots));
    EXPECT_EQ(read(p.root / "settings.json"), "{}");
    EXPECT_EQ(read(p.root / "agents" / "identities.json"), "[]");
    EXPECT_FALSE(fs::exists(p.root / "archive"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / "link")));
    EXPECT_EQ(read(h.folders.cache / "com.zivazozud.desktop.dev" / "archive" / "x"), "kept");
    EXPECT_FALSE(fs::exists(h.folders.data / "com.zivazozud.desktop.dev.seeding"));
    EXPECT_EQ(legacy_identifier::seeding(p.seed_roots), false);
}

TEST(Legacy, AgentsFolderOfTheDevelopmentBuild) {
    Home h;
    fs::path d = h.folders.data;
    fs::path dev = d / "com.zivazozud.desktop.dev";
    EXPECT_EQ(legacy_identifier::agents("com.zivazozud.desktop", d / "x"), d / "x" / "agents");
    EXPECT_EQ(legacy_identifier::agents("com.zivazozud.desktop.dev", dev),
              d / "com.zivazozud.desktop" / "agents");
    fs::create_directories(d / "com.zivazozud.foundation");
    EXPECT_EQ(legacy_identifier::agents("com.zivazozud.desktop.dev", dev), dev / "agents");
    fs::create_directories(d / "com.zivazozud.desktop");
    EXPECT_EQ(legacy_identifier::agents("com.zivazozud.desktop.dev", dev),
              d / "com.zivazozud.desktop" / "agents");
}

TEST(Files, ClearExceptAndFinishedCount) {
    Home h;
    fs::path f = h.base / "f";
    EXPECT_TRUE(clear_except(f, {"a"}));
    write(f / "a" / "x", "1");
    write(f / "b" / "y", "2");
    write(f / "c", "3");
    ASSERT_TRUE(clear_except(f, {"a"}));
    EXPECT_TRUE(fs::exists(f / "a" / "x"));
    EXPECT_FALSE(fs::exists(f / "b"));
    EXPECT_FALSE(fs::exists(f / "c"));
    EXPECT_EQ(finished(h.base / "none"), 0u);
    write(h.base / "done", "...");
    EXPECT_EQ(finished(h.base / "done"), 3u);
}

TEST(Choices, ReadStrictlyWrittenCompact) {
    EXPECT_EQ((Choices{true, false}.to_json()), R"({"wipe":true,"removeAgents":false})");
    auto c = Choices::parse(R"({"removeAgents":true,"wipe":false})");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->wipe);
    EXPECT_TRUE(c->remove_agents);
    for (const char* bad :
         {"", "not json", "{}", R"({"wipe":true})", R"({"wipe":true,"removeAgents":false,"x":1})",
          R"({"wipe":1,"removeAgents":false})", R"({"wipe":true,"wipe":true,"removeAgents":false})",
          R"({"wipe":true,"remove_agents":false})"})
        EXPECT_FALSE(Choices::parse(bad)) << bad;
}
