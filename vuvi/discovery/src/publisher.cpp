#include "tarnet_host_runtime/network/nostr/publisher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/async/runtime.hpp"
#include "tarnet_events/output.hpp"

namespace tarnet_host_runtime::network::nostr {

namespace async = support::async;
namespace sn = support::nostr;
using tarnet_membership::NodeRole;

namespace {

constexpr std::chrono::seconds kSendWait{10};
constexpr std::chrono::seconds kDeleteFetchWait{5};
constexpr int kReadyChecks = 120;
constexpr std::uint64_t kAfterMergeSecs = 30;

std::uint64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void console(std::string text) {
    (void)tarnet_events::emit_event(tarnet_events::output_events::NostrPublishing{std::move(text)});
}

bool is_client(const PublisherPeer& p) {
    return p.role.kind == NodeRole::Kind::Client;
}

}  // namespace

// ---- the publisher -----------------------------------------------------------------------

async::Task<std::expected<std::unique_ptr<Publisher>, std::string>> Publisher::create(
    NostrKeys keys, std::vector<std::string> relays) {
    auto p = std::make_unique<Publisher>();
    p->keys_ = std::move(keys);
    for (const auto& url : relays) {
        if (auto ok = p->pool_.add_relay(url); !ok)
            co_return std::unexpected(fmt::format("{}: {}", url, ok.error()));
    }
    auto connecting = p->pool_.connect();
    co_await connecting;
    co_return p;
}

async::Task<std::expected<void, std::string>> Publisher::publish(VuviListing listing,
                                                                 std::uint64_t lifetime_secs) {
    auto event = build_listing_event(listing, keys_.secret, unix_now(), lifetime_secs);
    if (!event) co_return std::unexpected("could not sign the listing event");
    auto sending = pool_.publish(std::move(*event), kSendWait);
    auto sent = co_await sending;
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::expected<void, std::string>{};
}

async::Task<std::expected<void, std::string>> Publisher::unpublish() {
    sn::Filter mine;
    mine.kinds = {kListingKind};
    mine.authors = {keys_.public_hex()};
    mine.limit = 10;
    auto fetching = pool_.fetch(mine, kDeleteFetchWait);
    auto events = co_await fetching;
    if (!events) co_return std::unexpected(events.error());
    std::sort(events->begin(), events->end(),
              [](const sn::Event& a, const sn::Event& b) { return a.created_at > b.created_at; });
    for (const auto& e : *events) {
        auto deletion = sn::sign_event(keys_.secret.bytes(), unix_now(), 5, {{"e", e.id}}, "");
        if (!deletion) continue;
        auto sending = pool_.publish(std::move(*deletion), kSendWait);
        (void)co_await sending;
    }
    co_return std::expected<void, std::string>{};
}

// ---- pure steps ----------------------------------------------------------------------------

const DiscoveredVuvi* pick_larger_vuvi_target(const std::vector<DiscoveredVuvi>& found,
                                              const std::string& own_npub,
                                              const std::optional<std::string>& own_vuvi_id,
                                              const std::optional<std::string>& configured_name,
                                              std::uint64_t own_node_count) {
    if (own_vuvi_id) {
        // A split-off node finds the rest of its own vuvi under another publisher.
        for (const auto& v : found)
            if (v.listing.vuvi_id == own_vuvi_id && v.publisher_npub != own_npub
                && v.listing.node_count > own_node_count)
                return &v;
    }
    if (configured_name) return nullptr;  // a named vuvi only merges with its own id
    for (const auto& v : found)
        if (v.publisher_npub != own_npub && !v.listing.name
            && v.listing.node_count > own_node_count)
            return &v;
    return nullptr;
}

void extend_unique(std::vector<std::string>& target, const std::vector<std::string>& items) {
    for (const auto& item : items)
        if (std::find(target.begin(), target.end(), item) == target.end()) target.push_back(item);
}

void extend_unique_filtered(std::vector<std::string>& target, const std::vector<std::string>& items,
                            const std::set<std::string>& excluded) {
    for (const auto& item : items)
        if (!excluded.contains(item)
            && std::find(target.begin(), target.end(), item) == target.end())
            target.push_back(item);
}

std::vector<std::string> collect_actually_serving_models(PublisherNode& node,
                                                         const std::vector<PublisherPeer>& peers) {
    std::vector<std::string> serving;
    if (node.role().kind == NodeRole::Kind::Host) extend_unique(serving, node.hosted_models());
    for (const auto& p : peers)
        if (p.role.kind == NodeRole::Kind::Host) extend_unique(serving, p.routable_models);
    return serving;
}

std::vector<std::string> collect_available_models(PublisherNode& node,
                                                  const std::vector<PublisherPeer>& peers,
                                                  const std::set<std::string>& served) {
    std::vector<std::string> out;
    extend_unique_filtered(out, node.available_models(), served);
    for (const auto& p : peers)
        extend_unique_filtered(out, p.available_models, served);
    return out;
}

VuviListing build_publish_listing(PublisherNode& node, const std::vector<PublisherPeer>& peers,
                                  std::uint64_t client_count, const PublishLoopConfig& config) {
    VuviListing l;
    l.invite_token = node.invite_token();
    l.serving = collect_actually_serving_models(node, peers);
    std::set<std::string> served(l.serving.begin(), l.serving.end());
    extend_unique_filtered(l.wanted, node.active_demand(), served);
    l.on_disk = collect_available_models(node, peers, served);
    l.total_vram_bytes = node.vram_bytes();
    l.node_count = 1;
    for (const auto& p : peers) {
        if (is_client(p)) continue;
        l.total_vram_bytes += p.vram_bytes;
        ++l.node_count;
    }
    l.client_count = client_count;
    l.max_clients = config.max_clients.value_or(0);
    l.name = config.name;
    l.region = config.region;
    l.vuvi_id = node.vuvi_id();
    return l;
}

// ---- the loop ------------------------------------------------------------------------------

PublishLoop::PublishLoop(std::shared_ptr<PublisherNode> node, PublishLoopConfig config,
                         NostrKeys keys)
    : node_(std::move(node)), config_(std::move(config)), keys_(std::move(keys)) {}

PublishLoop::~PublishLoop() = default;

void PublishLoop::report(PublishStateUpdate state) {
    if (last_reported_ == state) return;
    last_reported_ = state;
    if (config_.publication_state) config_.publication_state->send(state);
}

async::Task<bool> PublishLoop::start(std::chrono::milliseconds ready_poll) {
    auto creating = Publisher::create(std::move(*keys_), config_.relays);
    keys_.reset();
    auto created = co_await creating;
    if (!created) {
        report(PublishStateUpdate::Failed);
        node_->log(PublisherLogLevel::error,
                   fmt::format("Failed to create Nostr publisher: {}", created.error()));
        co_return false;
    }
    publisher_ = std::move(*created);
    npub_ = publisher_->keys().npub();
    if (config_.max_clients)
        console(fmt::format("   Will delist when {} clients connected", *config_.max_clients));
    for (int i = 0; i < kReadyChecks; ++i) {
        if (node_->local_serving_ready()) break;
        if (i + 1 < kReadyChecks) co_await async::sleep_for(ready_poll);
    }
    console(fmt::format("📡 Publishing vuvi to Nostr (npub: {}...{})", npub_.substr(0, 12),
                        npub_.size() > 8 ? npub_.substr(npub_.size() - 8) : npub_));
    auto opening = DiscoveryClient::create(config_.relays);
    auto opened = co_await opening;
    if (opened) discovery_ = std::move(*opened);
    co_return true;
}

async::Task<bool> PublishLoop::update_delisted_state(std::uint64_t client_count) {
    if (!config_.max_clients) co_return false;
    auto cap = *config_.max_clients;
    if (client_count < cap) {
        if (delisted_) {
            console(
                fmt::format("📡 Re-publishing to Nostr ({} clients, cap is {})", client_count, cap));
            delisted_ = false;
        }
        co_return false;
    }
    if (delisted_) co_return false;
    auto removing = publisher_->unpublish();
    if (auto r = co_await removing; !r)
        node_->log(PublisherLogLevel::warning,
                   fmt::format("Failed to unpublish from Nostr: {}", r.error()));
    console(fmt::format("📡 Delisted from Nostr ({} clients, cap is {})", client_count, cap));
    delisted_ = true;
    co_return true;
}

async::Task<bool> PublishLoop::maybe_rejoin_larger_vuvi(const std::vector<PublisherPeer>& peers,
                                                        std::uint64_t* sleep_secs) {
    if (std::any_of(peers.begin(), peers.end(), [](const auto& p) { return !is_client(p); }))
        co_return false;
    const std::uint64_t own_count = 1;
    auto searching = discover(config_.relays, {}, discovery_.get());
    auto found = co_await searching;
    if (!found) co_return false;
    auto vuvi_id = node_->vuvi_id();
    const auto* target = pick_larger_vuvi_target(*found, npub_, vuvi_id, config_.name, own_count);
    if (!target) co_return false;
    console(fmt::format("📡 Found larger vuvi '{}' ({} nodes vs our {}) — rejoining",
                        target->listing.name.value_or("unnamed"), target->listing.node_count,
                        own_count));
    auto removing = publisher_->unpublish();
    if (auto r = co_await removing; !r)
        node_->log(PublisherLogLevel::warning,
                   fmt::format("Failed to unpublish solo listing: {}", r.error()));
    auto joining = node_->join(target->listing.invite_token);
    auto joined = co_await joining;
    if (joined) {
        console("📡 Merged into vuvi — resuming publish as member");
        *sleep_secs = kAfterMergeSecs;
    } else {
        node_->log(PublisherLogLevel::warning,
                   fmt::format("Merge/rejoin failed: {}", joined.error()));
        *sleep_secs = config_.interval_secs;
    }
    co_return true;
}

async::Task<void> PublishLoop::publish_current_listing(VuviListing listing) {
    auto serving = listing.serving.size();
    auto nodes = listing.node_count;
    auto clients = listing.client_count;
    auto publishing = publisher_->publish(std::move(listing), 2 * config_.interval_secs);
    auto r = co_await publishing;
    if (r) {
        report(PublishStateUpdate::Published);
        node_->log(PublisherLogLevel::debug,
                   fmt::format("Published vuvi listing ({} models, {} nodes, {} clients)", serving,
                               nodes, clients));
    } else {
        report(PublishStateUpdate::Failed);
        node_->log(PublisherLogLevel::warning,
                   fmt::format("Failed to publish to Nostr: {}", r.error()));
    }
}

async::Task<std::uint64_t> PublishLoop::cycle() {
    auto peers = node_->peers();
    std::uint64_t clients = static_cast<std::uint64_t>(
        std::count_if(peers.begin(), peers.end(), [](const auto& p) { return is_client(p); }));
    // The cycle that delists has already waited its interval's worth inside the step.
    if (co_await update_delisted_state(clients)) co_return config_.interval_secs;
    if (delisted_) co_return config_.interval_secs;
    std::uint64_t sleep_secs = 0;
    if (co_await maybe_rejoin_larger_vuvi(peers, &sleep_secs)) co_return sleep_secs;
    auto publishing =
        publish_current_listing(build_publish_listing(*node_, peers, clients, config_));
    co_await publishing;
    co_return config_.interval_secs;
}

async::Task<void> publish_loop(std::shared_ptr<PublisherNode> node, PublishLoopConfig config,
                               NostrKeys keys) {
    PublishLoop loop(std::move(node), std::move(config), std::move(keys));
    if (!co_await loop.start()) co_return;
    for (;;) {
        auto secs = co_await loop.cycle();
        auto slept = co_await async::sleep_for(std::chrono::seconds(secs));
        if (!slept) co_return;  // cancelled
    }
}

}  // namespace tarnet_host_runtime::network::nostr
