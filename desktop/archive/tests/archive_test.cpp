#include "archive/archive.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>

using namespace archive;
namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder() {
        static std::atomic<int> n{0};
        path = fs::temp_directory_path()
               / ("archive-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(path);
    }
    ~Folder() { fs::remove_all(path); }
    [[nodiscard]] fs::path db() const { return path / "archive" / "events.sqlite3"; }
};

const std::string kViewer(64, 'a');
const std::string kAgentA(64, 'b');
const std::string kAgentB(64, 'c');
const std::string kCommunity = "https://relay.example";

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

Request request(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = Request::read(*v);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : Request{};
}

AgentEvent event(int n, const std::string& agent, std::uint16_t kind = kObserverKind) {
    AgentEvent e;
    e.id = std::string(60, '0') + std::to_string(1000 + n);
    e.pubkey = agent;
    e.sig = std::string(128, 'f');
    e.created_at = static_cast<std::uint64_t>(now() - 10);
    e.kind = kind;
    e.tags = {{"p", kViewer}, {"agent", agent}};
    e.content = "sealed-" + std::to_string(n);
    return e;
}

Outcome<Reply> run(ArchiveHost& host, const Folder& f, const Request& r,
                   std::string_view viewer = kViewer, std::string_view community = kCommunity) {
    return execute(host, f.db(), community, viewer, r, now());
}

json::Value value(const Outcome<Reply>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r || !std::holds_alternative<json::Value>(*r)) return {};
    return std::get<json::Value>(*r);
}

Page page(const Outcome<Reply>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r || !std::holds_alternative<Page>(*r)) return {};
    return std::get<Page>(*r);
}

Outcome<Reply> ingest(ArchiveHost& host, const Folder& f, const AgentEvent& e,
                      std::int64_t revision = 0, std::string_view viewer = kViewer) {
    return execute(host, f.db(), kCommunity, viewer, Request{Ingest{e, revision}}, now());
}

}  // namespace

TEST(ArchiveRequest, TaggedByActionAndStrict) {
    EXPECT_EQ(request(R"({"action":"settings"})").name(), "settings");
    auto rd = request(R"({"action":"read","kind":24200,"agent":null,"before":7})");
    ASSERT_EQ(rd.name(), "read");
    EXPECT_EQ(std::get<Read>(rd.action).before, 7);
    EXPECT_FALSE(std::get<Read>(rd.action).agent);
    EXPECT_FALSE(std::get<Clear>(request(R"({"action":"clear","kind":null})").action).kind);
    auto cfg = request(
        R"({"action":"configure","observer":false,"metrics":true,"observerDays":7,"revision":3})");
    EXPECT_EQ(std::get<Configure>(cfg.action).observer_days, 7u);
    EXPECT_FALSE(std::get<Configure>(cfg.action).observer);

    const char* refused[] = {
        R"({"action":"read","kind":24200,"extra":1})",
        R"({"action":"configure","observer":true,"metrics":true,"observerDays":30})",
        R"({"action":"purge"})",
        R"({"kind":24200})",
        R"({"action":"read","kind":70000})",
        R"({"action":"read","kind":24200,"kind":44200})",
        R"({"action":"settings","x":1})",
        R"({"action":"ingest","revision":0,"event":{"id":"x"}})",
        R"([])",
    };
    for (const char* text : refused) {
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_FALSE(Request::read(*v)) << text;
    }
    auto purge = Request::read(*json::parse(R"({"action":"purge"})"));
    EXPECT_NE(purge.error().message.find("unknown variant `purge`"), std::string::npos);
}

TEST(ArchiveStore, AFreshArchiveSettings) {
    Folder f;
    ArchiveHost host;
    auto v = value(run(host, f, Request{Settings{}}));
    EXPECT_EQ(v["observer"], json::Value(true));
    EXPECT_EQ(v["observerDays"], json::Value(30));
    EXPECT_EQ(v["metrics"], json::Value(true));
    EXPECT_EQ(v["revision"], json::Value(0));
    EXPECT_EQ(v["location"], json::Value("device"));
    EXPECT_EQ(v["path"], json::Value(f.db().string()));
    EXPECT_EQ(v["bytes"], json::Value(0));
    EXPECT_TRUE(fs::exists(f.db()));
    auto empty = page(run(host, f, Request{Read{kObserverKind, {}, {}}}));
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_TRUE(empty.agents.empty());
}

TEST(ArchiveStore, PagesAreNewestFirstAndPartitioned) {
    Folder f;
    ArchiveHost host;
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(ingest(host, f, event(i, i % 2 ? kAgentA : kAgentB)));
    ASSERT_TRUE(ingest(host, f, event(500, kAgentA, kMetricsKind)));
    // The same event twice is stored once and still saved.
    EXPECT_EQ(value(ingest(host, f, event(3, kAgentA)))["saved"], json::Value(true));

    auto first = page(run(host, f, Request{Read{kObserverKind, {}, {}}}));
    ASSERT_EQ(first.rows.size(), kPageRows);
    for (std::size_t i = 1; i < first.rows.size(); ++i)
        EXPECT_GT(first.rows[i - 1].seq, first.rows[i].seq);
    EXPECT_NE(first.rows[0].envelope.find("sealed-149"), std::string::npos);
    EXPECT_EQ(first.agents, (std::vector<std::string>{kAgentA, kAgentB}));  // ascending
    auto second = page(run(host, f, Request{Read{kObserverKind, {}, first.rows.back().seq}}));
    ASSERT_EQ(second.rows.size(), 50u);
    EXPECT_LT(second.rows[0].seq, first.rows.back().seq);
    EXPECT_NE(second.rows.back().envelope.find("sealed-0\""), std::string::npos);
    // The envelope keeps the protocol's member order.
    EXPECT_TRUE(second.rows.back().envelope.starts_with("{\"id\":\"" + event(0, kAgentB).id
                                                        + "\",\"pubkey\":"));

    auto only_a = page(run(host, f, Request{Read{kObserverKind, kAgentA, {}}}));
    EXPECT_EQ(only_a.rows.size(), 75u);
    auto metrics = page(run(host, f, Request{Read{kMetricsKind, {}, {}}}));
    ASSERT_EQ(metrics.rows.size(), 1u);
    EXPECT_GE(metrics.rows[0].received, now() - 60);

    // Another viewer, another community: nothing of this partition.
    EXPECT_TRUE(page(run(host, f, Request{Read{kObserverKind, {}, {}}}, std::string(64, 'd')))
                    .rows.empty());
    EXPECT_TRUE(
        page(run(host, f, Request{Read{kObserverKind, {}, {}}}, kViewer, "https://other.example"))
            .rows.empty());

    for (auto bad : {Read{1, {}, {}}, Read{kObserverKind, std::string(63, 'a'), {}},
                     Read{kObserverKind, {}, 0}}) {
        auto r = run(host, f, Request{bad});
        EXPECT_FALSE(r);
    }
}

TEST(ArchiveStore, RevisionsGuardSettingsAndWrites) {
    Folder f;
    ArchiveHost host;
    auto v = value(run(host, f, Request{Configure{false, true, 7, 0}}));
    EXPECT_EQ(v["revision"], json::Value(1));
    EXPECT_EQ(v["observer"], json::Value(false));
    EXPECT_EQ(v["observerDays"], json::Value(7));
    auto stale = run(host, f, Request{Configure{true, true, 30, 0}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Archive settings changed; reload and retry");
    auto days = run(host, f, Request{Configure{true, true, 91, 1}});
    ASSERT_FALSE(days);
    EXPECT_EQ(days.error(), "Observer retention must be 1 to 90 days");

    // A switched-off subscription stores nothing, and says saved.
    EXPECT_EQ(value(ingest(host, f, event(1, kAgentA), 1))["saved"], json::Value(true));
    EXPECT_TRUE(page(run(host, f, Request{Read{kObserverKind, {}, {}}})).rows.empty());
    ASSERT_TRUE(ingest(host, f, event(2, kAgentA, kMetricsKind), 1));

    EXPECT_EQ(value(run(host, f, Request{Clear{}}))["cleared"], json::Value(true));
    EXPECT_TRUE(page(run(host, f, Request{Read{kMetricsKind, {}, {}}})).rows.empty());
    auto old = ingest(host, f, event(3, kAgentA, kMetricsKind), 1);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "Archive revision changed");
    EXPECT_EQ(page(run(host, f, Request{Read{kMetricsKind, {}, {}}})).revision, 2);
}

TEST(ArchiveStore, AFileOfANewerAppIsLeftAlone) {
    Folder f;
    fs::create_directories(f.db().parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(f.db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=3", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ArchiveHost host;
    auto r = run(host, f, Request{Settings{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Archive was created by a newer app");

    Folder nowhere;
    fs::create_directories(nowhere.path);
    std::ofstream(nowhere.path / "archive") << "a file where the folder should be";
    ArchiveHost other;
    auto blocked = run(other, nowhere, Request{Settings{}});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Archive directory unavailable");
}
