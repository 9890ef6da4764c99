// Files the application writes for the page: saved downloads, the companion tool's link,
// library saves, the draft diagnostics file; and the clipboard.
#include "harness.hpp"

#include <zivazozud_desktop/cli_link.hpp>
#include <zivazozud_desktop/draft_diagnostics.hpp>

#include <support/random.hpp>

#include <sys/stat.h>

namespace zd = zivazozud_desktop;
namespace sd = zivazozud_desktop::saved_downloads;
namespace json = support::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path fresh(const std::string& name) {
    fs::path p = apptest::home() / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SavedDownloads, PruningKeepsRecentAndAtMost500) {
    const std::uint64_t now = 10'000'000;
    sd::Records r;
    r["old"] = {"/a", 1, 1, now - 2'592'000};     // exactly 30 days
    r["recent"] = {"/b", 1, 1, now - 2'591'999};  // 30 days less a second
    r["future"] = {"/c", 1, 1, now + 100};
    EXPECT_TRUE(sd::prune(r, now));
    EXPECT_FALSE(r.contains("old"));
    EXPECT_TRUE(r.contains("recent"));
    EXPECT_TRUE(r.contains("future"));
    sd::Records many;
    for (int i = 0; i < 501; ++i)
        many["k" + std::to_string(1000 + i)] = {"/x", 1, 1, now - (i == 7 || i == 8 ? 50 : 10)};
    EXPECT_TRUE(sd::prune(many, now));
    EXPECT_EQ(many.size(), 500u);
    EXPECT_FALSE(many.contains("k1007"));  // the oldest, the smaller key of the tie
    EXPECT_TRUE(many.contains("k1008"));
}

TEST(SavedDownloads, TheFileIsReadOnlyInItsOwnVersion) {
    sd::Records r;
    r["b"] = {"/tmp/b.png", 12, (static_cast<unsigned __int128>(1) << 62) + 5, 77};
    r["a"] = {"/tmp/a.png", 3, 4, 5};
    std::string text = sd::serialize(r);
    EXPECT_EQ(
        text,
        R"({"version":2,"records":{"a":{"path":"/tmp/a.png","size":3,"modified_ns":4,"used":5},)"
        R"("b":{"path":"/tmp/b.png","size":12,"modified_ns":4611686018427387909,"used":77}}})");
    auto back = sd::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("b").modified_ns, r["b"].modified_ns);
    EXPECT_TRUE(sd::parse(R"([2,{"a":["/p",1,2,3]}])"));
    EXPECT_FALSE(sd::parse(R"({"version":1,"records":{}})"));
    EXPECT_FALSE(sd::parse("not json"));
    EXPECT_FALSE(sd::parse(
        R"({"version":2,"records":{"a":{"path":"/p","size":"big","modified_ns":1,"used":1}}})"));
}

TEST(SavedDownloads, AChangedFileIsForgottenAndTheWindowsAreTold) {
    apptest::Running run(apptest::prepared());
    auto& page = run.page("main");
    ASSERT_TRUE(page.listen("saved-downloads-changed").ok);
    fs::path dir = fresh("downloads-a");
    fs::path file = dir / "cat.png";
    { std::ofstream(file) << "meow"; }
    const std::string source = "https://cdn.example/media/cat.png";
    zd::saved_downloads::recorded(run.app(), sd::key_of(source, "cat.png"), file);
    json::Value q = json::Value::object();
    q["source"] = source;
    q["name"] = "cat.png";
    EXPECT_EQ(page.invoke("media_download_status", q).json(), json::Value(true));
    fs::path stored = apptest::home() / "data/com.zivazozud.desktop/saved-downloads.json";
    EXPECT_NE(slurp(stored).find("cat.png"), std::string::npos);
    { std::ofstream(file) << "a different cat"; }
    EXPECT_EQ(page.invoke("media_download_status", q).json(), json::Value(false));
    q["reveal"] = false;
    EXPECT_EQ(page.invoke("media_download_open", q).json(),
              json::Value("Saved file moved or changed"));
    auto events = page.events(2);
    EXPECT_GE(events.size(), 2u);
    EXPECT_EQ(slurp(stored).find("cat.png"), std::string::npos);
    // A broken file reads as empty and is replaced by the next change.
    { std::ofstream(stored) << "{broken"; }
    zd::SavedDownloads fresh_store;
    EXPECT_FALSE(fresh_store.check(stored.parent_path(), "x", sd::now()));
}

TEST(CliLink, TheLinkIsMadeReplacedWhenOursAndLeftWhenTheUsers) {
    fs::path home = fresh("cli");
    fs::path bin = home / ".local/bin";
    fs::path app = home / "ZIVAZozud.app/Contents/Resources/bin";
    fs::create_directories(app);
    fs::path target = app / "wendle";
    { std::ofstream(target) << "#!/bin/sh\n"; }
    ASSERT_TRUE(zd::cli_link::ensure(bin, target));  // no .local/bin yet
    EXPECT_EQ(fs::read_symlink(bin / "zivazozud-cli"), target);
    ASSERT_TRUE(zd::cli_link::ensure(bin, target));  // up to date
    // A link of an earlier install elsewhere, and a dangling one, are replaced.
    for (fs::path old : {fs::path("/Applications/Old.app/Contents/Resources/bin/wendle"),
                         home / "gone/somewhere"}) {
        fs::remove(bin / "zivazozud-cli");
        fs::create_symlink(old, bin / "zivazozud-cli");
        ASSERT_TRUE(zd::cli_link::ensure(bin, target));
        EXPECT_EQ(fs::read_symlink(bin / "zivazozud-cli"), target) << old;
    }
    // The user's own script and a regular file stay.
    fs::path mine = home / "my-script";
    { std::ofstream(mine) << "x"; }
    fs::remove(bin / "zivazozud-cli");
    fs::create_symlink(mine, bin / "zivazozud-cli");
    ASSERT_TRUE(zd::cli_link::ensure(bin, target));
    EXPECT_EQ(fs::read_symlink(bin / "zivazozud-cli"), mine);
    fs::remove(bin / "zivazozud-cli");
    { std::ofstream(bin / "zivazozud-cli") << "regular"; }
    ASSERT_TRUE(zd::cli_link::ensure(bin, target));
    EXPECT_EQ(slurp(bin / "zivazozud-cli"), "regular");
}

TEST(CliLink, TheOtherEditionsStaleShortcutGoesOnlyWhenItsApplicationIsGone) {
    fs::path home = fresh("legacy");
    fs::path bin = home / ".local/bin";
    fs::create_directories(bin);
    fs::path macos = home / "Apps/Wendle.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::create_symlink(macos / "wendle", bin / "wendle");
    { std::ofstream(macos / "wendle") << "x"; }
    ASSERT_TRUE(zd::legacy_cli_shortcut::remove_stale(bin));
    EXPECT_TRUE(fs::is_symlink(bin / "wendle"));  // still installed
    fs::remove(macos / "wendle");
    ASSERT_TRUE(zd::legacy_cli_shortcut::remove_stale(bin));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(bin / "wendle")));
    fs::create_symlink("/usr/local/bin/wendle", bin / "wendle");  // points elsewhere
    ASSERT_TRUE(zd::legacy_cli_shortcut::remove_stale(bin));
    EXPECT_TRUE(fs::is_symlink(bin / "wendle"));
    fs::remove(bin / "wendle");
    fs::create_symlink(home / "Deleted/Wendle.app/Contents/MacOS/wendle", bin / "wendle");
    ASSERT_TRUE(zd::legacy_cli_shortcut::remove_stale(bin));  // the whole bundle is gone
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(bin / "wendle")));
}

TEST(LibrarySave, ChunksInOrderMakeTheFileAtTheEnd) {
    fs::path dir = fresh("library");
    fs::path dest = dir / "notes.txt";
    { std::ofstream(dest) << "old content"; }
    zd::LibrarySave save;
    auto id = support::Uuid::v4().bytes();
    save.open(id);
    ASSERT_EQ(save.choose(id, dest, 10), true);
    // A hidden temporary, owner-only, beside the destination.
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tmp")) temps.push_back(e.path());
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0].filename().string().size(), 10u);
    struct stat st {};
    ASSERT_EQ(::stat(temps[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(save.append(id, 0, "hello"));
    EXPECT_EQ(slurp(dest), "old content");  // untouched until the last byte
    EXPECT_EQ(save.append(id, 3, "xx").error(), "Invalid library file chunk");
    // The save ended with that chunk.
    EXPECT_EQ(save.append(id, 5, "world").error(), "Library save expired");
    EXPECT_EQ(slurp(dest), "old content");
    EXPECT_FALSE(fs::exists(temps[0]));

    save.open(id);
    ASSERT_EQ(save.choose(id, dest, 10), true);
    ASSERT_TRUE(save.append(id, 0, "hello"));
    ASSERT_TRUE(save.append(id, 5, "world"));
    EXPECT_EQ(slurp(dest), "helloworld");
    EXPECT_EQ(save.append(id, 10, "").error(), "Library save expired");
    // An empty document is one empty chunk.
    save.open(id);
    ASSERT_EQ(save.choose(id, dir / "empty.txt", 0), true);
    ASSERT_TRUE(save.append(id, 0, ""));
    EXPECT_TRUE(fs::exists(dir / "empty.txt"));
    // Too long for what was announced.
    save.open(id);
    ASSERT_EQ(save.choose(id, dir / "short.txt", 2), true);
    EXPECT_EQ(save.append(id, 0, "abc").error(), "Invalid library file chunk");
}

TEST(LibrarySave, TheDialogDecidesAndAReplacedSaveAnswersFalse) {
    apptest::Running run(apptest::prepared());
    auto& page = run.page("main");
    fs::path dir = fresh("library-dialog");
    auto begin = [&](const std::string& id, const std::string& name) {
        json::Value a = json::Value::object();
        a["id"] = id;
        a["name"] = name;
        a["size"] = 3;
        return page.invoke("library_save_begin", a);
    };
    run.app().headless()->answer_path(std::nullopt);
    EXPECT_EQ(begin(support::new_uuid(), "a.txt").json(), json::Value(false));
    run.app().headless()->answer_path(dir / "b.txt");
    std::string id = support::new_uuid();
    EXPECT_EQ(begin(id, "b.txt").json(), json::Value(true));
    auto chunk = [&](const std::string& offset, std::string body) {
        return page.invoke_raw("library_save_chunk", std::move(body),
                               {{"x-library-save", id}, {"x-library-offset", offset}});
    };
    EXPECT_EQ(chunk("0", std::string(1'048'577, 'x')).json(),
              json::Value("Library chunk is too large"));
    EXPECT_TRUE(chunk("0", "abc").ok);
    EXPECT_EQ(slurp(dir / "b.txt"), "abc");
    // A malformed id to cancel changes nothing.
    EXPECT_TRUE(page.invoke("library_save_cancel", *json::parse(R"({"id":"nope"})")).ok);
    EXPECT_EQ(begin("not-a-uuid", "c").json(), json::Value("Invalid library save"));
    // Reloading the page drops a save that is waiting for chunks.
    run.app().headless()->answer_path(dir / "d.txt");
    std::string d = support::new_uuid();
    ASSERT_EQ(begin(d, "../d.txt").json(), json::Value(true));
    ASSERT_TRUE(page.navigate("app://localhost/index.html"));
    auto after = page.invoke_raw("library_save_chunk", "abc",
                                 {{"x-library-save", d}, {"x-library-offset", "0"}});
    EXPECT_EQ(after.json(), json::Value("Library save expired"));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST(DraftDiagnostics, TheLastBatchIsWrittenWithItsShapeChecked) {
    apptest::Running run(apptest::prepared());
    auto& page = run.page("main");
    auto records = [](std::size_t n, const std::string& extra = "") {
        std::string s = "{\"records\":[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) s += ",";
            s += R"({"sequence":)" + std::to_string(i)
                 + R"(,"draft":1,"editor":2,"operation":"send-start")" + extra + "}";
        }
        return *json::parse(s + "]}");
    };
    EXPECT_TRUE(page.invoke("draft_diagnostics_save", records(100)).ok);
    fs::path file = apptest::home() / "data/com.zivazozud.desktop/logs/draft-diagnostics.json";
    auto first = json::parse(slurp(file));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["records"].as_array().size(), 100u);
    EXPECT_EQ((*first)["version"], json::Value("1.1.1"));
    EXPECT_EQ((*first)["process"], json::Value(static_cast<std::uint64_t>(::getpid())));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = slurp(file);
    EXPECT_TRUE(text.starts_with(R"({"captured":)"));
    EXPECT_NE(
        text.find(
            R"({"current":null,"draft":1,"editor":2,"expected":null,"flags":null,"next":null,"operation":"send-start","sameExpected":null,"sameNext":null,"sequence":0})"),
        std::string::npos);

    EXPECT_EQ(page.invoke("draft_diagnostics_save", records(101)).json(),
              json::Value("Invalid draft diagnostics count"));
    EXPECT_EQ(page.invoke("draft_diagnostics_save", records(0)).json(),
              json::Value("Invalid draft diagnostics count"));
    auto extra = page.invoke("draft_diagnostics_save", records(1, R"(,"color":"red")"));
    EXPECT_TRUE(extra.json().as_string().starts_with(
        "invalid args `records` for command `draft_diagnostics_save`: unknown field `color`"))
        << extra.body;
    auto big = page.invoke(
        "draft_diagnostics_save",
        *json::parse(
            R"({"records":[{"sequence":4294967296,"draft":1,"editor":2,"operation":"write"}]})"));
    EXPECT_FALSE(big.ok);
    auto op = page.invoke("draft_diagnostics_save", records(1, R"(,"expected":"weird")"));
    EXPECT_TRUE(op.json().as_string().find("unknown variant `weird`") != std::string::npos)
        << op.body;
    // The file still holds the first batch; a second save replaces it.
    EXPECT_EQ((*json::parse(slurp(file)))["records"].as_array().size(), 100u);
    EXPECT_TRUE(
        page.invoke("draft_diagnostics_save", records(1, R"(,"flags":7,"sameNext":true)")).ok);
    auto second = *json::parse(slurp(file));
    ASSERT_EQ(second["records"].as_array().size(), 1u);
    EXPECT_EQ(second["records"].at_index(0)["flags"], json::Value(7));
    // Other web views are refused before anything is written.
    auto refused = zd::draft_diagnostics::command(webshell::Webview({}, "huddle", "huddle"),
                                                  records(1)["records"]);
    EXPECT_EQ(refused.error(), "Invalid draft diagnostics request");
}

TEST(Clipboard, PlainRichAndSecretCopies) {
    apptest::Running run(apptest::prepared());
    auto& page = run.page("main");
    auto* h = run.app().headless();
    auto copy = [&](const std::string& body) {
        return page.invoke("clipboard_write_text", *json::parse(body));
    };
    EXPECT_TRUE(copy(R"({"text":"plain"})").ok);
    EXPECT_EQ(h->clipboard()->text, "plain");
    EXPECT_FALSE(h->clipboard()->concealed);
    EXPECT_TRUE(copy(R"({"text":"alt","html":"<b>rich</b>","clearAfterSecs":null})").ok);
    EXPECT_EQ(h->clipboard()->html, "<b>rich</b>");
    EXPECT_EQ(copy(R"({"text":"alt","html":"<b>x</b>","clearAfterSecs":5})").json(),
              json::Value("Rich secret copies are not supported"));
    EXPECT_EQ(h->clipboard()->html, "<b>rich</b>");
    // A secret copy is concealed and cleared when its time is up.
    EXPECT_TRUE(copy(R"({"text":"hunter2","clearAfterSecs":0})").ok);
    for (int i = 0; i < 200 && h->clipboard() && !h->clipboard()->text.empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(!h->clipboard() || h->clipboard()->text.empty());
    // A later plain copy of other text defeats the clear.
    EXPECT_TRUE(copy(R"({"text":"secret","clearAfterSecs":1})").ok);
    EXPECT_TRUE(h->clipboard()->concealed);
    EXPECT_TRUE(copy(R"({"text":"not the secret"})").ok);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(h->clipboard()->text, "not the secret");
    // Of two secrets only the second one's clear can act.
    EXPECT_TRUE(copy(R"({"text":"one","clearAfterSecs":1})").ok);
    EXPECT_TRUE(copy(R"({"text":"one","clearAfterSecs":3})").ok);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(h->clipboard()->text, "one");
    // After release a write makes a new handle and works.
    run.app().state<zd::Clipboard>()->release();
    EXPECT_TRUE(copy(R"({"text":"again"})").ok);
    EXPECT_EQ(h->clipboard()->text, "again");
}
