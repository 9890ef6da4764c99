#include <sqlite3.h>

#include <system_error>

#include "archive/archive.hpp"

namespace archive {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kObserverBudget = 512LL * 1024 * 1024;
constexpr std::int64_t kMetricsBudget = 64LL * 1024 * 1024;
constexpr int kSchemaVersion = 2;

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}
// SQLite's own messages never reach the page.
std::unexpected<std::string> storage() {
    return fail(kStorageFailed);
}

constexpr const char* kCreate = R"sql(
CREATE TABLE IF NOT EXISTS archive_partitions(
  viewer TEXT NOT NULL, community TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(viewer, community));
CREATE TABLE IF NOT EXISTS archive_subscriptions(
  viewer TEXT NOT NULL, community TEXT NOT NULL, name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1, days INTEGER NOT NULL, budget INTEGER NOT NULL,
  PRIMARY KEY(viewer, community, name));
CREATE TABLE IF NOT EXISTS archive_events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, viewer TEXT NOT NULL, community TEXT NOT NULL,
  subscription TEXT NOT NULL, id TEXT NOT NULL, agent TEXT NOT NULL, kind INTEGER NOT NULL,
  created INTEGER NOT NULL, received INTEGER NOT NULL, bytes INTEGER NOT NULL,
  envelope TEXT NOT NULL, UNIQUE(viewer, community, id));
CREATE INDEX IF NOT EXISTS archive_page ON archive_events(viewer, community, kind, seq DESC);
CREATE INDEX IF NOT EXISTS archive_agent_page
  ON archive_events(viewer, community, kind, agent, seq DESC);
CREATE INDEX IF NOT EXISTS archive_expiry
  ON archive_events(viewer, community, subscription, created);
CREATE TABLE IF NOT EXISTS archive_usage(
  viewer TEXT NOT NULL, community TEXT NOT NULL, subscription TEXT NOT NULL,
  agent TEXT NOT NULL, bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(viewer, community, subscription, agent));
CREATE TRIGGER IF NOT EXISTS archive_insert_usage AFTER INSERT ON archive_events BEGIN
  INSERT INTO archive_usage(viewer, community, subscription, agent, bytes)
    VALUES (NEW.viewer, NEW.community, NEW.subscription, NEW.agent, NEW.bytes)
    ON CONFLICT(viewer,community,subscription,agent) DO UPDATE SET bytes=bytes+NEW.bytes;
  INSERT INTO archive_usage(viewer, community, subscription, agent, bytes)
    VALUES (NEW.viewer, NEW.community, NEW.subscription, '', NEW.bytes)
    ON CONFLICT(viewer,community,subscription,agent) DO UPDATE SET bytes=bytes+NEW.bytes;
END;
CREATE TRIGGER IF NOT EXISTS archive_delete_usage AFTER DELETE ON archive_events BEGIN
  UPDATE archive_usage SET bytes=bytes-OLD.bytes
    WHERE viewer=OLD.viewer AND community=OLD.community
      AND subscription=OLD.subscription AND agent IN ('',OLD.agent);
END;
)sql";

// One prepared statement; parameters are bound by position from 1.
class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view sql) {
        ok_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr)
              == SQLITE_OK;
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    Stmt& bind(int i, std::string_view t) {
        ok_ = ok_
              && sqlite3_bind_text(s_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT)
                     == SQLITE_OK;
        return *this;
    }
    Stmt& bind(int i, std::int64_t n) {
        ok_ = ok_ && sqlite3_bind_int64(s_, i, n) == SQLITE_OK;
        return *this;
    }
    Stmt& bind_null(int i) {
        ok_ = ok_ && sqlite3_bind_null(s_, i) == SQLITE_OK;
        return *this;
    }
    // True for a row, false when done; none on failure.
    std::optional<bool> step() {
        if (!ok_) return std::nullopt;
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        ok_ = false;
        return std::nullopt;
    }
    // Runs to the end.
    bool run() {
        for (;;) {
            auto r = step();
            if (!r) return false;
            if (!*r) return true;
        }
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
    std::string text(int col) {
        const auto* p = sqlite3_column_text(s_, col);
        int n = sqlite3_column_bytes(s_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                 : std::string();
    }

  private:
    sqlite3_stmt* s_ = nullptr;
    bool ok_ = false;
};

std::string_view subscription_of(std::uint16_t kind) {
    return kind == kObserverKind ? "observer" : "metrics";
}

bool archived_kind(std::uint16_t kind) {
    return kind == kObserverKind || kind == kMetricsKind;
}

bool agent_key(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

class Store {
  public:
    ~Store() { sqlite3_close_v2(db_); }

    static Outcome<std::unique_ptr<Store>> open(const fs::path& path) {
        if (!path.has_parent_path()) return fail(kLocationUnavailable);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("Archive directory unavailable");
        auto store = std::unique_ptr<Store>(new Store(path));
        int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &store->db_, flags, nullptr) != SQLITE_OK)
            return storage();
        sqlite3_busy_timeout(store->db_, 2000);
        {
            Stmt av(store->db_, "PRAGMA auto_vacuum");
            auto row = av.step();
            if (!row) return storage();
            if (*row && av.integer(0) == 0 && !store->exec("PRAGMA auto_vacuum=INCREMENTAL"))
                return storage();
        }
        if (!store->exec("BEGIN IMMEDIATE")) return storage();
        std::int64_t version = 0;
        {
            Stmt uv(store->db_, "PRAGMA user_version");
            auto row = uv.step();
            if (!row || !*row) return storage();
            version = uv.integer(0);
        }
        if (version == 0) {
            if (!store->exec(kCreate)) return storage();
        } else if (version == 1) {
            if (!store->exec("ALTER TABLE archive_subscriptions DROP COLUMN scope;"
                             "ALTER TABLE archive_subscriptions DROP COLUMN value;"
                             "ALTER TABLE archive_subscriptions DROP COLUMN kinds;"))
                return storage();
        } else if (version > kSchemaVersion) {
            if (!store->exec("ROLLBACK")) return storage();
            return fail("Archive was created by a newer app");
        }
        if (!store->exec("PRAGMA user_version=2; COMMIT; PRAGMA journal_mode=WAL; "
                         "PRAGMA secure_delete=ON;"))
            return storage();
        return store;
    }

    Outcome<void> seed(std::string_view viewer, std::string_view community) {
        Stmt p(db_, "INSERT OR IGNORE INTO archive_partitions(viewer,community) VALUES (?1,?2)");
        if (!p.bind(1, viewer).bind(2, community).run()) return storage();
        for (auto [name, days, budget] : {std::tuple<std::string_view, std::int64_t, std::int64_t>{
                                              "observer", 30, kObserverBudget},
                                          {"metrics", 90, kMetricsBudget}}) {
            Stmt s(db_,
                   "INSERT OR IGNORE INTO archive_subscriptions(viewer,community,name,days,budget) "
                   "VALUES (?1,?2,?3,?4,?5)");
            if (!s.bind(1, viewer)
                     .bind(2, community)
                     .bind(3, name)
                     .bind(4, days)
                     .bind(5, budget)
                     .run())
                return storage();
        }
        return {};
    }

    Outcome<void> prune(std::int64_t now) {
        if (now < last_prune_ + 60) return {};
        Stmt d(db_,
               "DELETE FROM archive_events WHERE seq IN (SELECT e.seq FROM archive_events e JOIN "
               "archive_subscriptions s ON s.viewer=e.viewer AND s.community=e.community AND "
               "s.name=e.subscription WHERE e.created <= ?1-s.days*86400)");
        if (!d.bind(1, now).run()) return storage();
        (void)vacuum(64);
        last_prune_ = now;
        return {};
    }

    Outcome<std::int64_t> revision(std::string_view viewer, std::string_view community) {
        Stmt s(db_, "SELECT revision FROM archive_partitions WHERE viewer=?1 AND community=?2");
        auto row = s.bind(1, viewer).bind(2, community).step();
        if (!row || !*row) return storage();
        return s.integer(0);
    }

    Outcome<Page> read(std::string_view viewer, std::string_view community, const Read& r) {
        if (!archived_kind(r.kind)) return fail("Unsupported archive kind");
        if ((r.agent && !agent_key(*r.agent)) || (r.before && *r.before < 1))
            return fail("Invalid archive page");
        Stmt s(db_,
               "SELECT seq,received,envelope FROM archive_events WHERE viewer=?1 AND community=?2 "
               "AND kind=?3 AND (?4 IS NULL OR agent=?4) AND (?5 IS NULL OR seq<?5) AND created > "
               "strftime('%s','now')-(SELECT days*86400 FROM archive_subscriptions WHERE "
               "viewer=?1 AND community=?2 AND name=subscription) ORDER BY seq DESC LIMIT 100");
        s.bind(1, viewer).bind(2, community).bind(3, static_cast<std::int64_t>(r.kind));
        r.agent ? s.bind(4, *r.agent) : s.bind_null(4);
        r.before ? s.bind(5, *r.before) : s.bind_null(5);
        Page page;
        for (;;) {
            auto row = s.step();
            if (!row) return storage();
            if (!*row) break;
            page.rows.push_back({s.integer(0), s.integer(1), s.text(2)});
        }
        auto rev = revision(viewer, community);
        if (!rev) return std::unexpected(rev.error());
        page.revision = *rev;
        Stmt a(db_,
               "SELECT DISTINCT agent FROM archive_events WHERE viewer=?1 AND community=?2 AND "
               "kind=?3 ORDER BY agent LIMIT 256");
        a.bind(1, viewer).bind(2, community).bind(3, static_cast<std::int64_t>(r.kind));
        for (;;) {
            auto row = a.step();
            if (!row) return storage();
            if (!*row) break;
            page.agents.push_back(a.text(0));
        }
        return page;
    }

    Outcome<void> clear(std::string_view viewer, std::string_view community,
                        std::optional<std::uint16_t> kind) {
        if (kind && !archived_kind(*kind)) return fail("Unsupported archive kind");
        if (!exec("BEGIN IMMEDIATE")) return storage();
        Stmt up(db_,
                "UPDATE archive_partitions SET revision=revision+1 WHERE viewer=?1 AND "
                "community=?2");
        Stmt del(db_,
                 "DELETE FROM archive_events WHERE viewer=?1 AND community=?2 AND (?3 IS NULL OR "
                 "kind=?3)");
        del.bind(1, viewer).bind(2, community);
        kind ? del.bind(3, static_cast<std::int64_t>(*kind)) : del.bind_null(3);
        if (!up.bind(1, viewer).bind(2, community).run() || !del.run() || !exec("COMMIT"))
            return roll_back();
        (void)vacuum(0);
        (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return {};
    }

    Outcome<json::Value> settings(std::string_view viewer, std::string_view community) {
        Stmt s(db_,
               "SELECT o.enabled,o.days,m.enabled,p.revision,(SELECT COALESCE(SUM(bytes),0) FROM "
               "archive_usage WHERE viewer=p.viewer AND community=p.community AND agent='') FROM "
               "archive_partitions p JOIN archive_subscriptions o USING(viewer,community) JOIN "
               "archive_subscriptions m USING(viewer,community) WHERE p.viewer=?1 AND "
               "p.community=?2 AND o.name='observer' AND m.name='metrics'");
        auto row = s.bind(1, viewer).bind(2, community).step();
        if (!row || !*row) return storage();
        json::Value v = json::Value::object();
        v["observer"] = s.integer(0) != 0;
        v["observerDays"] = static_cast<std::uint32_t>(s.integer(1));
        v["metrics"] = s.integer(2) != 0;
        v["revision"] = s.integer(3);
        v["location"] = "device";
        v["path"] = path_.string();
        v["bytes"] = s.integer(4);
        return v;
    }

    Outcome<json::Value> configure(std::string_view viewer, std::string_view community,
                                   const Configure& c, std::int64_t now) {
        if (c.observer_days < 1 || c.observer_days > 90)
            return fail("Observer retention must be 1 to 90 days");
        if (!exec("BEGIN IMMEDIATE")) return storage();
        Stmt rev(db_,
                 "UPDATE archive_partitions SET revision=revision+1 WHERE viewer=?1 AND "
                 "community=?2 AND revision=?3");
        if (!rev.bind(1, viewer).bind(2, community).bind(3, c.revision).run()) return roll_back();
        if (sqlite3_changes(db_) != 1) {
            (void)roll_back();
            return fail("Archive settings changed; reload and retry");
        }
        Stmt o(db_,
               "UPDATE archive_subscriptions SET enabled=?3, days=?4 WHERE viewer=?1 AND "
               "community=?2 AND name='observer'");
        Stmt m(db_,
               "UPDATE archive_subscriptions SET enabled=?3 WHERE viewer=?1 AND community=?2 AND "
               "name='metrics'");
        if (!o.bind(1, viewer)
                 .bind(2, community)
                 .bind(3, std::int64_t{c.observer})
                 .bind(4, std::int64_t{c.observer_days})
                 .run()
            || !m.bind(1, viewer).bind(2, community).bind(3, std::int64_t{c.metrics}).run()
            || !exec("COMMIT"))
            return roll_back();
        // A shorter retention takes effect at once.
        last_prune_ = 0;
        if (auto p = prune(now); !p) return std::unexpected(p.error());
        return settings(viewer, community);
    }

    Outcome<void> ingest(std::string_view viewer, std::string_view community, const AgentEvent& e,
                         std::int64_t revision, std::int64_t now) {
        std::string envelope = e.envelope();
        std::string_view sub = subscription_of(e.kind);
        if (!exec("BEGIN IMMEDIATE")) return storage();
        auto current = this->revision(viewer, community);
        if (!current) return roll_back();
        if (*current != revision) {
            (void)roll_back();
            return fail("Archive revision changed");
        }
        Stmt s(db_,
               "SELECT enabled,budget FROM archive_subscriptions WHERE viewer=?1 AND community=?2 "
               "AND name=?3");
        auto row = s.bind(1, viewer).bind(2, community).bind(3, sub).step();
        if (!row || !*row) return roll_back();
        bool enabled = s.integer(0) != 0;
        std::int64_t budget = s.integer(1);
        if (!enabled) {
            if (!exec("COMMIT")) return roll_back();
            return {};
        }
        Stmt ins(db_,
                 "INSERT OR IGNORE INTO archive_events(viewer,community,subscription,id,agent,kind,"
                 "created,received,bytes,envelope) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
        if (!ins.bind(1, viewer)
                 .bind(2, community)
                 .bind(3, sub)
                 .bind(4, e.id)
                 .bind(5, e.pubkey)
                 .bind(6, std::int64_t{e.kind})
                 .bind(7, static_cast<std::int64_t>(e.created_at))
                 .bind(8, now)
                 .bind(9, static_cast<std::int64_t>(envelope.size()))
                 .bind(10, envelope)
                 .run())
            return roll_back();
        // One noisy agent may hold a quarter of its subscription; then the whole is bounded.
        for (bool author : {true, false}) {
            if (auto t = trim(viewer, community, sub, e, author ? budget / 4 : budget, author);
                !t) {
                (void)roll_back();
                return t;
            }
        }
        if (!exec("COMMIT")) return roll_back();
        return {};
    }

  private:
    explicit Store(fs::path path) : path_(std::move(path)) {}

    bool exec(const char* sql) {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    std::unexpected<std::string> roll_back() {
        if (!sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK");
        return storage();
    }

    Outcome<void> vacuum(std::uint32_t pages) {
        std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(pages) + ")";
        Stmt s(db_, sql);
        if (!s.run()) return storage();
        return {};
    }

    Outcome<void> trim(std::string_view viewer, std::string_view community, std::string_view sub,
                       const AgentEvent& e, std::int64_t limit, bool author) {
        Stmt u(db_,
               "SELECT bytes FROM archive_usage WHERE viewer=?1 AND community=?2 AND "
               "subscription=?3 AND agent=?4");
        auto row = u.bind(1, viewer)
                       .bind(2, community)
                       .bind(3, sub)
                       .bind(4, author ? std::string_view(e.pubkey) : std::string_view(""))
                       .step();
        if (!row || !*row) return storage();
        std::int64_t excess = u.integer(0) - limit;
        if (excess <= 0) return {};
        std::string select =
            "SELECT seq,bytes FROM archive_events WHERE viewer=?1 AND community=?2 AND kind=?3";
        if (author) select += " AND agent=?4";
        select += " ORDER BY seq";
        Stmt s(db_, select);
        s.bind(1, viewer).bind(2, community).bind(3, std::int64_t{e.kind});
        if (author) s.bind(4, e.pubkey);
        std::optional<std::int64_t> cut;
        for (;;) {
            auto r = s.step();
            if (!r) return storage();
            if (!*r) break;
            excess -= s.integer(1);
            if (excess <= 0) {
                cut = s.integer(0);
                break;
            }
        }
        if (!cut) return fail("Archive usage mismatch");
        std::string del = "DELETE FROM archive_events WHERE viewer=?1 AND community=?2 AND kind=?3";
        if (author) del += " AND agent=?4";
        del += " AND seq<=?5";
        Stmt d(db_, del);
        d.bind(1, viewer).bind(2, community).bind(3, std::int64_t{e.kind});
        author ? d.bind(4, e.pubkey) : d.bind_null(4);
        if (!d.bind(5, *cut).run()) return storage();
        return {};
    }

    fs::path path_;
    sqlite3* db_ = nullptr;
    std::int64_t last_prune_ = 0;
};

ArchiveHost::ArchiveHost() = default;
ArchiveHost::~ArchiveHost() = default;

Outcome<Reply> execute(ArchiveHost& host, const fs::path& path, std::string_view community,
                       std::string_view viewer, const Request& request, std::int64_t now) {
    std::lock_guard lock(host.mutex_);
    if (!host.store_) {
        auto opened = Store::open(path);
        if (!opened) return std::unexpected(opened.error());
        host.store_ = std::move(*opened);
    }
    Store& store = *host.store_;
    if (auto s = store.seed(viewer, community); !s) return std::unexpected(s.error());
    if (auto p = store.prune(now); !p) return std::unexpected(p.error());
    return std::visit(
        [&](const auto& a) -> Outcome<Reply> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Settings>) {
                auto v = store.settings(viewer, community);
                if (!v) return std::unexpected(v.error());
                return Reply(std::move(*v));
            } else if constexpr (std::is_same_v<A, Configure>) {
                auto v = store.configure(viewer, community, a, now);
                if (!v) return std::unexpected(v.error());
                return Reply(std::move(*v));
            } else if constexpr (std::is_same_v<A, Read>) {
                auto page = store.read(viewer, community, a);
                if (!page) return std::unexpected(page.error());
                return Reply(std::move(*page));
            } else if constexpr (std::is_same_v<A, Clear>) {
                if (auto c = store.clear(viewer, community, a.kind); !c)
                    return std::unexpected(c.error());
                json::Value v = json::Value::object();
                v["cleared"] = true;
                return Reply(std::move(v));
            } else {
                if (auto i = store.ingest(viewer, community, a.event, a.revision, now); !i)
                    return std::unexpected(i.error());
                json::Value v = json::Value::object();
                v["saved"] = true;
                return Reply(std::move(v));
            }
        },
        request.action);
}

}  // namespace archive
