#include <zivazozud_desktop/agents.hpp>
#include <zivazozud_desktop/huddles.hpp>
#include <zivazozud_desktop/relay.hpp>
#include <zivazozud_desktop/unavailable.hpp>
#include <zivazozud_desktop/vuvi_compute.hpp>

#include <credential_store/memory_keychain.hpp>
#include <identity/host.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace zd = zivazozud_desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path()
               / ("zd-services-" + std::to_string(::getpid()) + "-"
                  + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(MediaUrls, OnlyTheApplicationsMediaUrisHaveADownloadTarget) {
    const std::string remote = "https%3A%2F%2Fcdn.example%2Fmedia%2Fcat%20photo.png";
    struct Case {
        std::string in;
        const char* target;  // nullptr: refused
    };
    const Case cases[] = {
        {"wendle-media://localhost/" + remote, "https://cdn.example/media/cat%20photo.png"},
        {"http://wendle-media.localhost/" + remote, "https://cdn.example/media/cat%20photo.png"},
        {"wendle-media://localhost/" + remote + "?channel=general",
         "https://cdn.example/media/cat%20photo.png"},
        {"wendle-media://localhost/" + remote + "?other=1", nullptr},
        {"wendle-media://localhost/" + remote + "#frag", nullptr},
        {"wendle-media://localhost:8080/" + remote, nullptr},
        {"wendle-media://user@localhost/" + remote, nullptr},
        {"wendle-media://elsewhere/" + remote, nullptr},
        {"https://wendle-media.localhost/" + remote, nullptr},
        {"http://127.0.0.1:4000/" + remote, nullptr},
        {"wendle-media://localhost/http%3A%2F%2Fplain.example%2Fa.png", nullptr},
        {"wendle-media://localhost/%FF", nullptr},
    };
    for (const auto& c : cases) {
        auto t = zd::relay::download_target(c.in);
        if (!c.target) {
            EXPECT_FALSE(t) << c.in;
        } else {
            ASSERT_TRUE(t) << c.in;
            EXPECT_EQ(t->serialize(), c.target) << c.in;
        }
    }
}

TEST(DownloadNames, NumberTheStemAndKeepTheExtension) {
    auto names = zd::relay::download_names("photo.png");
    ASSERT_EQ(names.size(), 1000u);
    EXPECT_EQ(names[0], "photo.png");
    EXPECT_EQ(names[1], "photo (1).png");
    EXPECT_EQ(names[999], "photo (999).png");
    EXPECT_EQ(zd::relay::download_names("README")[2], "README (2)");
    EXPECT_EQ(zd::relay::download_names(".bashrc")[1], ".bashrc (1)");
    EXPECT_EQ(zd::relay::download_names("archive.tar.gz")[1], "archive.tar (1).gz");
    EXPECT_EQ(zd::relay::download_names("notes.v2.agent.json")[1], "notes.v2 (1).agent.json");
}

TEST(DownloadNames, SafeNamesRefuseWhatFileSystemsOrReadersMisread) {
    for (const char* ok : {"photo.png", "a", "résumé.pdf", "CONSOLE.txt", "x.con"})
        EXPECT_TRUE(zd::relay::safe_download_name(ok)) << ok;
    for (std::string bad :
         {std::string(), std::string("."), std::string(".."), std::string("name."),
          std::string("name "), std::string("CON"), std::string("con.txt"),
          std::string("Lpt9 .doc"), std::string("a/b"), std::string("a:b"),
          std::string("a\x01"
                      "b"),
          std::string("a\x7f"), std::string("evil\u202Etxt.exe"), std::string(256, 'x'),
          std::string("bad\xff")})
        EXPECT_FALSE(zd::relay::safe_download_name(bad)) << bad;
    EXPECT_TRUE(zd::relay::safe_download_name(std::string(255, 'x')));
}

TEST(Agents, KeyRemovalSucceedsOnlyWhenNothingIsListed) {
    TempDir t;
    auto backend = zd::CredentialBackend::default_backend();
    EXPECT_TRUE(zd::AppAgents::delete_keys(t.path / "identities.json", backend));
    std::ofstream(t.path / "identities.json") << "[]";
    auto r = zd::AppAgents::delete_keys(t.path / "identities.json", backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), zd::unavailable(zd::Subsystem::agents));
}

TEST(Unavailable, EverySubsystemHasItsOwnSentence) {
    std::set<std::string_view> seen;
    for (int s = 0; s <= static_cast<int>(zd::Subsystem::relay_admin); ++s) {
        auto text = zd::unavailable(static_cast<zd::Subsystem>(s));
        EXPECT_TRUE(text.ends_with(" is not available in this build; nothing was changed.")
                    || text.ends_with(" are not available in this build; nothing was changed."))
            << text;
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
}

TEST(Huddles, AStopSignalWakesItsListener) {
    auto signal = std::make_shared<zd::StopSignal>();
    EXPECT_FALSE(signal->has_listener());
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        zd::StopSignal::Listener l(signal);
        woke = l.wait_for(10s);
    });
    while (!signal->has_listener())
        std::this_thread::yield();
    signal->set();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(signal->has_listener());
    EXPECT_TRUE(signal->stopped());
}

// The vuvi host's identity adaptor reads the viewer from the one key owner; what the node may
// have signed or sent is the node's to decide, and it is not in this build.
TEST(VuviIdentity, TheAdaptorSharesTheKeyOwner) {
    TempDir t;
    credential_store::Store items(std::make_shared<credential_store::MemoryKeychain>(),
                                  [h = t.path.string()] { return h; });
    auto host = std::make_shared<identity::IdentityHost>(
        std::make_unique<identity::Identity>(std::make_unique<identity::OsStore>(items)));
    zd::AppHost adaptor(host);
    auto none = adaptor.viewer();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), identity::kSetUpFirst);
    auto created = identity::wait<std::string>([&](identity::Done<std::string> done) {
        host->with_identity<std::string>(
            [](identity::Identity& id) { return id.save(std::nullopt); }, std::move(done));
    });
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(adaptor.viewer(), *created);
    EXPECT_EQ(adaptor.sign(support::json::Value::object()).error(),
              zd::unavailable(zd::Subsystem::vuvi_compute));
    host->close();
    EXPECT_FALSE(adaptor.viewer());
}
