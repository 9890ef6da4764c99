#include "relay/archive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <iterator>

#include "fake_relay.hpp"
#include "relay/agents.hpp"
#include "support/async/runtime.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"

namespace relay::commands {
namespace {

namespace nostr = support::nostr;
namespace fs = std::filesystem;

nostr::Key32 secret_of(std::uint8_t n) {
    nostr::Key32 k{};
    k[0] = 0x5a;
    k[31] = n;
    return k;
}

// The store hides events past their retention by the real clock, so this clock is real too.
const std::uint64_t kNow = static_cast<std::uint64_t>(std::time(nullptr));

struct Archive : ::testing::Test {
    Archive() {
        static std::atomic<int> n{0};
        dir = fs::temp_directory_path()
              / ("relay-archive-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(dir);
        s.relay.host = me.host;
        s.relay.clock = [] { return identity::Outcome<std::uint64_t>(kNow); };
        s.archive = std::make_shared<archive::ArchiveHost>();
        s.data_dir = dir;
    }
    ~Archive() override { fs::remove_all(dir); }

    Outcome<json::Value> call(const std::string& community, const std::string& viewer,
                              const std::string& request) {
        auto v = json::parse(R"({"community":")" + community + R"(","viewer":")" + viewer
                             + R"(","request":)" + request + "}");
        EXPECT_TRUE(v) << request;
        return rt.block_on(relay_archive(s, *v));
    }
    Outcome<json::Value> call(const std::string& request) {
        return call("https://relay.example", me.viewer, request);
    }

    // An agent's sealed event to `to`.
    json::Value event(std::uint16_t kind, std::uint64_t at, std::string plaintext,
                      const std::string& to) {
        auto conv = nostr::nip44::conversation_key(agent_secret, *nostr::public_key(secret_of(1)));
        nostr::Tags tags{{"p", to}, {"agent", agent}};
        if (kind == 24200) tags.push_back({"frame", "telemetry"});
        nostr::Event e;
        e.pubkey = agent;
        e.created_at = at;
        e.kind = kind;
        e.tags = tags;
        e.content = *nostr::nip44::encrypt(*conv, plaintext);
        const auto id = nostr::event_id(nostr::canonical(e.pubkey, at, kind, tags, e.content));
        e.id = support::hex_encode(id);
        e.sig = support::hex_encode(*nostr::sign(agent_secret, id));
        return nostr::to_json(e);
    }
    static std::string ingest(const json::Value& e, std::int64_t revision = 0) {
        return R"({"action":"ingest","revision":)" + std::to_string(revision) + R"(,"event":)"
               + json::to_string(e) + "}";
    }
    [[nodiscard]] fs::path db() const { return dir / "archive" / "events.sqlite3"; }

    support::async::Runtime rt{{.worker_threads = 2}};
    testing::TestIdentity me{1};
    ArchiveServices s;
    fs::path dir;
    const nostr::Key32 agent_secret = secret_of(9);
    const std::string agent = support::hex_encode(*nostr::public_key(secret_of(9)));
};

TEST_F(Archive, KeepsSealedEventsAndOpensThemOnRead) {
    auto saved = call(ingest(event(44200, kNow - 60, R"({"tokens":12})", me.viewer)));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["saved"], json::Value(true));
    // Stored still sealed: the plaintext is nowhere in the archive's files.
    for (const auto& file : {db(), fs::path(db().string() + "-wal")}) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("tokens"), std::string::npos) << file;
    }

    // Another spelling of the same community reads the same partition.
    auto read = call("https://RELAY.example:443/", me.viewer, R"({"action":"read","kind":44200})");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ((*read)["records"].as_array().size(), 1u);
    const auto& record = (*read)["records"].at_index(0);
    EXPECT_EQ(record["plaintext"].as_string(), R"({"tokens":12})");
    EXPECT_EQ(record["agent"].as_string(), agent);
    EXPECT_EQ(record["createdAt"].as_u64(), kNow - 60);
    EXPECT_EQ(record["receivedAt"].as_u64(), kNow * 1000);
    EXPECT_EQ((*read)["skipped"], json::Value(0));
    EXPECT_EQ((*read)["agents"].at_index(0).as_string(), agent);
    EXPECT_TRUE((*read)["before"].is_null());
    EXPECT_EQ((*read)["revision"], json::Value(0));

    auto settings = call(R"({"action":"settings"})");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ((*settings)["observerDays"], json::Value(30));
    EXPECT_EQ((*call(R"({"action":"clear","kind":44200})"))["cleared"], json::Value(true));
}

TEST_F(Archive, OnlyTheSignedInViewerReachesTheStore) {
    std::string upper = me.viewer;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string other(64, 'e');
    for (const auto& viewer : {upper, other}) {
        for (
            const char* request :
            {R"({"action":"read","kind":24200})", R"({"action":"settings"})",
             R"({"action":"clear"})",
             R"({"action":"configure","observer":true,"metrics":true,"observerDays":30,"revision":0})"}) {
            auto r = call("https://relay.example", viewer, request);
            ASSERT_FALSE(r) << request;
            EXPECT_EQ(r.error(), kArchiveViewerChanged) << request;
        }
        auto r = call("https://relay.example", viewer, ingest(event(44200, kNow, "{}", me.viewer)));
        EXPECT_EQ(r.error(), kArchiveViewerChanged);
    }
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(Archive, EventsThatDoNotProveThemselvesAreNotKept) {
    struct Case {
        const char* name;
        json::Value event;
        std::string_view error;
    };
    const Case cases[] = {
        {"addressed to another key", event(44200, kNow, "{}", agent), kInvalidObserverEnvelope},
        {"an old live frame", event(24200, kNow - 301, "{}", me.viewer), kInvalidObserverEnvelope},
        {"not a frame", event(44200, kNow, "plain words", me.viewer), kInvalidObserverFrame},
    };
    for (const auto& c : cases) {
        auto r = call(ingest(c.event));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    auto read = call(R"({"action":"read","kind":44200})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE((*read)["records"].as_array().empty());

    auto bad = call("http://relay.example", me.viewer, R"({"action":"settings"})");
    EXPECT_EQ(bad.error(), kOriginRequirements);
    EXPECT_FALSE(call(R"({"action":"purge"})"));
    s.data_dir = std::unexpected(std::string("no data folder"));
    EXPECT_EQ(call(R"({"action":"settings"})").error(), archive::kLocationUnavailable);
}

TEST_F(Archive, UnreadableRowsAreSkippedAndFullPagesPointFurther) {
    // Rows the key cannot open, written straight into the store.
    auto put = [&](int n) {
        archive::AgentEvent e;
        e.id = support::hex_encode(support::sha256("row" + std::to_string(n)));
        e.pubkey = agent;
        e.sig = std::string(128, '0');
        e.created_at = kNow - 60;
        e.kind = 44200;
        e.content = "not sealed";
        auto r = archive::execute(*s.archive, db(), "https://relay.example", me.viewer,
                                  archive::Request{archive::Ingest{e, 0}},
                                  static_cast<std::int64_t>(kNow));
        ASSERT_TRUE(r) << r.error();
    };
    ASSERT_TRUE(call(ingest(event(44200, kNow - 10, "{}", me.viewer))));
    for (int i = 0; i < 98; ++i)
        put(i);
    auto partial = call(R"({"action":"read","kind":44200})");
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ((*partial)["records"].as_array().size(), 1u);
    EXPECT_EQ((*partial)["skipped"], json::Value(98));
    EXPECT_TRUE((*partial)["before"].is_null());

    put(98);  // the 100th row
    auto full = call(R"({"action":"read","kind":44200})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ((*full)["skipped"], json::Value(99));
    EXPECT_EQ((*full)["before"], json::Value(1));  // the oldest row of the page
    auto next = call(R"({"action":"read","kind":44200,"before":1})");
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE((*next)["records"].as_array().empty());
}

}  // namespace
}  // namespace relay::commands
