#include "fixture.hpp"

#include <gtest/gtest.h>

using namespace sign_out;
using namespace sign_out::testing;

namespace {

struct Calls {
    int forget = 0;
    std::vector<fs::path> agent_folders;
    Outcome forget_result;
};

std::expected<std::shared_ptr<Instance>, std::string> start(const Paths& p, Calls& calls) {
    return boot(
        p,
        [&](const fs::path& data) -> Outcome {
            calls.agent_folders.push_back(data);
            return {};
        },
        [&]() -> Outcome {
            ++calls.forget;
            return calls.forget_result;
        },
        kQuick);
}

// Another running copy: its own open file descriptions of the two lock files.
struct OtherCopy {
    LockFile identity, desktop;
    explicit OtherCopy(const Paths& p)
        : identity(*LockFile::open(p.identity_lock)), desktop(*LockFile::open(p.desktop_lock)) {}
};

void plant_storage(const Paths& p) {
    write(p.root / "agents" / "identities.json", "[1]");
    write(p.root / "agents" / "cache.db", "x");
    write(p.root / "agent-controller" / "agents.json", "{}");
    write(p.root / "settings.json", "{}");
    write(p.clear[0] / "media" / "photo.png", "png");
    write(p.clear[1] / "prefs", "p");
    write(p.backup / "backup.json", "b");
}

}  // namespace

TEST(Boot, WithoutAMarkerHoldsBothLocksShared) {
    Home h;
    auto p = h.paths();
    Calls calls;
    auto inst = start(p, calls);
    ASSERT_TRUE(inst) << inst.error();
    EXPECT_EQ((*inst)->finished_count(), 0u);
    EXPECT_EQ(calls.forget, 0);
    OtherCopy other(p);
    EXPECT_EQ(other.identity.try_lock(LockFile::Mode::shared), true);
    EXPECT_EQ(other.desktop.try_lock(LockFile::Mode::shared), true);
    ASSERT_TRUE(other.identity.unlock());
    EXPECT_EQ(other.identity.try_lock(LockFile::Mode::exclusive), false);

    // The first start writes the seen counter; the key is left alone.
    int removed = 0;
    ASSERT_TRUE(reconcile_sign_outs(**inst, p, [&] {
        ++removed;
        return Outcome{};
    }));
    EXPECT_EQ(read(p.finished.parent_path() / ".com.zivazozud.foundation.identity.sign-outs-seen"),
              "0");
    EXPECT_EQ(removed, 0);
}

TEST(Boot, APlainSignOutForgetsTheIdentityAndKeepsTheFolders) {
    Home h;
    auto p = h.paths();
    plant_storage(p);
    write(p.finished.parent_path() / ".com.zivazozud.foundation.identity.sign-outs-seen", "0");
    ASSERT_TRUE(write_marker(p.marker, false, false));
    Calls calls;
    auto inst = start(p, calls);
    ASSERT_TRUE(inst) << inst.error();
    EXPECT_EQ(calls.forget, 1);
    EXPECT_TRUE(calls.agent_folders.empty());
    EXPECT_FALSE(fs::exists(p.marker));
    EXPECT_EQ(read(p.finished), ".");
    EXPECT_EQ((*inst)->finished_count(), 1u);
    EXPECT_FALSE(fs::exists(p.media));
    EXPECT_TRUE(fs::exists(p.root / "settings.json"));
    EXPECT_TRUE(fs::exists(p.backup / "backup.json"));
    // The seen counter was one behind: the key item goes too, then the counter catches up.
    int removed = 0;
    ASSERT_TRUE(reconcile_sign_outs(**inst, p, [&] {
        ++removed;
        return Outcome{};
    }));
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(read(p.finished.parent_path() / ".com.zivazozud.foundation.identity.sign-outs-seen"),
              "1");
}

TEST(Boot, AnEraseKeepsOnlyTheAgentsListsInAFreshFolder) {
    Home h;
    auto p = h.paths();
    plant_storage(p);
    ASSERT_TRUE(write_marker(p.marker, true, false));
    Calls calls;
    auto inst = start(p, calls);
    ASSERT_TRUE(inst) << inst.error();
    EXPECT_TRUE(fs::exists(p.root / "agents" / "identities.json"));
    EXPECT_FALSE(fs::exists(p.root / "agents" / "cache.db"));
    EXPECT_TRUE(fs::exists(p.root / "agent-controller" / "agents.json"));
    EXPECT_FALSE(fs::exists(p.root / "settings.json"));
    EXPECT_FALSE(fs::exists(p.clear[0]));
    EXPECT_FALSE(fs::exists(p.clear[1]));
    EXPECT_FALSE(fs::exists(p.backup));
    EXPECT_FALSE(fs::exists(trash(p.root)));
    EXPECT_FALSE(fs::exists(p.marker));
    EXPECT_TRUE(calls.agent_folders.empty());

    // Removing agents too hands the data folder to the agent-key step and keeps nothing.
    plant_storage(p);
    ASSERT_TRUE(write_marker(p.marker, true, true));
    inst->reset();
    Calls again;
    auto second = start(p, again);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(again.agent_folders, std::vector<fs::path>{p.root});
    EXPECT_FALSE(fs::exists(p.root));
    EXPECT_EQ((*second)->finished_count(), 2u);
}

TEST(Boot, AFailedForgetPutsEveryFolderBack) {
    Home h;
    auto p = h.paths();
    plant_storage(p);
    ASSERT_TRUE(write_marker(p.marker, true, false));
    Calls calls;
    calls.forget_result = std::unexpected(std::string("keychain refused"));
    auto inst = start(p, calls);
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error(), kDidntFinish);
    EXPECT_EQ(read(p.root / "settings.json"), "{}");
    EXPECT_EQ(read(p.root / "agents" / "cache.db"), "x");
    EXPECT_EQ(read(p.clear[1] / "prefs"), "p");
    EXPECT_EQ(read(p.backup / "backup.json"), "b");
    for (const auto& e : p.wipe_list(true, false))
        EXPECT_FALSE(fs::exists(trash(e.folder))) << e.folder;
    EXPECT_TRUE(fs::exists(p.marker));
    EXPECT_FALSE(fs::exists(p.finished));
}

TEST(Boot, RefusalsLeaveTheMarker) {
    struct Case {
        const char* name;
        std::function<void(const Paths&, Home&)> arrange;
    };
    const Case cases[] = {
        {"malformed marker", [](const Paths& p, Home&) { write(p.marker, "{\"wipe\":1}"); }},
        {"linked root",
         [](const Paths& p, Home& h) {
             ASSERT_TRUE(write_marker(p.marker, true, false));
             fs::create_directories(h.base / "elsewhere");
             fs::create_directory_symlink(h.base / "elsewhere", p.root);
         }},
    };
    for (const auto& c : cases) {
        Home h;
        auto p = h.paths();
        c.arrange(p, h);
        Calls calls;
        auto inst = start(p, calls);
        ASSERT_FALSE(inst) << c.name;
        EXPECT_EQ(inst.error(), kDidntFinish) << c.name;
        EXPECT_TRUE(fs::exists(p.marker)) << c.name;
        EXPECT_EQ(calls.forget, 0) << c.name;
    }
}

TEST(Boot, AnotherOpenWindowBlocksTheSignOut) {
    Home h;
    auto p = h.paths();
    ASSERT_TRUE(write_marker(p.marker, false, false));
    OtherCopy other(p);
    ASSERT_EQ(other.identity.try_lock(LockFile::Mode::shared), true);
    Calls calls;
    auto inst = start(p, calls);
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error(),
              "Another ZIVAZozud window using this sign-in is still open. Quit it, then open "
              "ZIVAZozud again to finish signing out.");
    EXPECT_EQ(calls.forget, 0);

    // An erase also needs every other window of any sign-in gone.
    ASSERT_TRUE(other.identity.unlock());
    ASSERT_EQ(other.desktop.try_lock(LockFile::Mode::shared), true);
    ASSERT_TRUE(write_marker(p.marker, true, false));
    inst = start(p, calls);
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error(),
              "Another ZIVAZozud window is still open. Quit every ZIVAZozud window, then open "
              "ZIVAZozud again to finish erasing.");

    // A running agent holds its lock: nothing is erased.
    ASSERT_TRUE(other.desktop.unlock());
    write(p.ownership / "agent-1.lock", "");
    auto agent = *LockFile::open(p.ownership / "agent-1.lock");
    ASSERT_EQ(agent.try_lock(LockFile::Mode::exclusive), true);
    inst = start(p, calls);
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error(),
              "Erasing didn't finish because an agent is still stopping; nothing was removed. "
              "Open ZIVAZozud again to retry.");
    EXPECT_EQ(calls.forget, 0);
}

TEST(Boot, StorageOfEarlierBuildsMoves) {
    Home h;
    auto p = h.paths();
    write(h.folders.data / "com.zivazozud.foundation" / "agents2" / "identities.json", "[]");
    write(h.folders.data
              / ".com.zivazozud.foundation--com.zivazozud.foundation.identity.sign-out-pending",
          R"({"wipe":false,"removeAgents":false})");
    Calls calls;
    auto inst = start(p, calls);
    ASSERT_TRUE(inst) << inst.error();
    // The earlier marker was moved and finished; agents2 became agents.
    EXPECT_EQ(calls.forget, 1);
    EXPECT_FALSE(fs::exists(h.folders.data / "com.zivazozud.foundation"));
    EXPECT_EQ(read(p.root / "agents" / "identities.json"), "[]");
    EXPECT_FALSE(fs::exists(p.root / "agents2"));
    inst->reset();

    // Both agents folders: the start refuses and moves nothing.
    fs::create_directories(p.root / "agents2");
    inst = start(p, calls);
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error(),
              "Both agents and agents2 storage exist. Resolve the conflicting folders before "
              "reopening ZIVAZozud; nothing was moved.");
}

TEST(Reconcile, TheSeenCounter) {
    struct Case {
        const char* seen;  // nullptr: no counter yet
        std::uint64_t finished;
        bool removes_key;
        const char* after;
    };
    const Case cases[] = {
        {nullptr, 3, false, "3"}, {" 7\n", 7, false, " 7\n"}, {"+2", 3, true, "3"},
        {"-1", 3, false, "3"},    {"", 3, false, "3"},        {"x", 3, false, "3"},
        {"9", 3, false, "3"},
    };
    for (const auto& c : cases) {
        Home h;
        auto p = h.paths();
        write(p.finished, std::string(c.finished, '.'));
        fs::path seen =
            p.finished.parent_path() / ".com.zivazozud.foundation.identity.sign-outs-seen";
        if (c.seen) write(seen, c.seen);
        write(p.media / "a.png", "x");
        Calls calls;
        auto inst = start(p, calls);
        ASSERT_TRUE(inst) << inst.error();
        int removed = 0;
        ASSERT_TRUE(reconcile_sign_outs(**inst, p, [&] {
            ++removed;
            return Outcome{};
        }));
        EXPECT_EQ(removed == 1, c.removes_key) << (c.seen ? c.seen : "none");
        EXPECT_EQ(fs::exists(p.media), !c.removes_key);
        EXPECT_EQ(read(seen), c.after);
    }
}
