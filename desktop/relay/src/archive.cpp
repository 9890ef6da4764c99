#include "relay/archive.hpp"

#include "identity/command_args.hpp"
#include "relay/agents.hpp"
#include "relay/borrow.inl"
#include "support/async/runtime.hpp"

namespace relay::commands {

namespace async = support::async;
using identity::Done;
using identity::commands::Args;

namespace {

// The signed-in viewer must still be the one the page named.
async::Task<Outcome<void>> same_viewer(const identity::IdentityHost& host, std::string viewer) {
    auto asked = borrow<std::string>([&](Done<std::string> done) { host.viewer(std::move(done)); });
    auto current = co_await std::move(asked);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (*current != viewer) co_return fail(kArchiveViewerChanged);
    co_return Outcome<void>{};
}

// Opens each stored row with the key; rows that do not read back or open are only counted.
json::Value open_page(const identity::Key& key, const std::string& viewer,
                      const archive::Page& page, std::int64_t now) {
    json::Array records;
    std::uint64_t skipped = 0;
    for (const auto& row : page.rows) {
        auto v = json::parse(row.envelope);
        if (!v || !archive::AgentEvent::read(*v)) {
            ++skipped;
            continue;
        }
        auto opened = decode_archive(key, viewer, *v, true, now);
        if (!opened) {
            ++skipped;
            continue;
        }
        (*opened)["receivedAt"] = row.received * 1000;
        records.push_back(std::move(*opened));
    }
    json::Array agents;
    for (const auto& a : page.agents)
        agents.emplace_back(a);
    json::Value out = json::Value::object();
    out["records"] = json::Value(std::move(records));
    out["skipped"] = skipped;
    out["agents"] = json::Value(std::move(agents));
    out["before"] =
        page.rows.size() == archive::kPageRows ? json::Value(page.rows.back().seq) : json::Value();
    out["revision"] = page.revision;
    return out;
}

// Borrows the key for `work` once its public key is still `viewer`, at the clock's time.
template <class F>
async::Task<Outcome<json::Value>> with_viewer_key(const identity::IdentityHost& host,
                                                  std::string viewer,
                                                  identity::IdentityHost::Clock clock, F work) {
    auto borrowed = borrow<json::Value>([&](Done<json::Value> done) {
        host.with_key<json::Value>(
            [work = std::move(work), viewer = std::move(viewer),
             clock = std::move(clock)](const identity::Key& key) -> identity::Outcome<json::Value> {
                auto own = key.viewer();
                if (!own) return std::unexpected(std::move(own.error()));
                if (*own != viewer) return fail<json::Value>(kArchiveViewerChanged);
                auto now = clock();
                if (!now) return fail<json::Value>(kInvalidClock);
                return work(key, viewer, static_cast<std::int64_t>(*now));
            },
            std::move(done));
    });
    co_return co_await std::move(borrowed);
}

}  // namespace

Answer relay_archive(ArchiveServices s, json::Value args) {
    Args a("relay_archive", args);
    auto community = a.required<std::string>("community");
    auto viewer = community ? a.required<std::string>("viewer") : std::nullopt;
    auto request = viewer ? a.required_with<archive::Request>("request", archive::Request::read)
                          : std::nullopt;
    if (!request) co_return std::unexpected(a.error());
    auto o = origin(*community);
    if (!o) co_return std::unexpected(std::move(o.error()));
    const std::string partition = o->origin();
    if (!s.data_dir) co_return fail<json::Value>(archive::kLocationUnavailable);
    const auto db = *s.data_dir / "archive" / "events.sqlite3";
    const identity::IdentityHost& host = *s.relay.host;

    const bool ingest = std::holds_alternative<archive::Ingest>(request->action);
    if (ingest) {
        // Only a recent event addressed to this user is kept; it is stored still sealed.
        json::Value event = args["request"]["event"];
        auto proving = with_viewer_key(
            host, *viewer, s.relay.clock,
            [event = std::move(event)](const identity::Key& key, const std::string& viewer,
                                       std::int64_t now) {
                return decode_archive(key, viewer, event, false, now);
            });
        auto proved = co_await std::move(proving);
        if (!proved) co_return std::unexpected(std::move(proved.error()));
    } else {
        auto checking = same_viewer(host, *viewer);
        auto same = co_await std::move(checking);
        if (!same) co_return std::unexpected(std::move(same.error()));
    }

    auto now = s.relay.clock();
    if (!now) co_return fail<json::Value>(kInvalidClock);
    auto store = s.archive;
    auto work = async::spawn_blocking([store, db, partition, viewer = *viewer, req = *request,
                                       at = static_cast<std::int64_t>(*now)] {
        return archive::execute(*store, db, partition, viewer, req, at);
    });
    auto reply = co_await std::move(work);
    if (!reply) co_return fail<json::Value>(kArchiveTaskFailed);
    if (!*reply) co_return std::unexpected(std::move(reply->error()));

    if (auto* page = std::get_if<archive::Page>(&**reply)) {
        auto opening = with_viewer_key(
            host, *viewer, s.relay.clock,
            [page = std::move(*page)](const identity::Key& key, const std::string& viewer,
                                      std::int64_t now) {
                return identity::Outcome<json::Value>(open_page(key, viewer, page, now));
            });
        co_return co_await std::move(opening);
    }
    json::Value value = std::move(std::get<json::Value>(**reply));
    if (std::holds_alternative<archive::Settings>(request->action)) {
        // The identity may have changed while the store worked.
        auto checking = same_viewer(host, *viewer);
        auto same = co_await std::move(checking);
        if (!same) co_return std::unexpected(std::move(same.error()));
    }
    co_return value;
}

}  // namespace relay::commands
