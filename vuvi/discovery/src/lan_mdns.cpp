#include "tarnet_host_runtime/network/discovery/lan_mdns.hpp"

#include <algorithm>
#include <future>
#include <set>

#include <fmt/format.h>

#include "support/async/runtime.hpp"
#include "support/encoding.hpp"
#include "tarnet_events/output.hpp"
#include "tarnet_host_runtime/network/discovery/lan_details.hpp"

namespace tarnet_host_runtime::network::discovery {

namespace async = support::async;
using nostr::PublisherLogLevel;
using nostr::PublishStateUpdate;
using tarnet_membership::NodeRole;

namespace {

std::uint64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string short_hex(const tarnet_membership::PeerId& id) {
    return support::hex_encode(std::span<const std::uint8_t>(id.data(), 5));
}

// Browse waits are cut into slices so that a cancelled browse frees its worker soon.
constexpr auto kBrowseSlice = std::chrono::milliseconds(250);

}  // namespace

std::optional<std::string> first_ipv4_direct_address(const tarnet_membership::EndpointAddr& addr) {
    std::optional<tarnet_membership::SocketAddr> best;
    for (const auto& t : addr.addrs) {
        if (t.kind != tarnet_membership::TransportAddr::Kind::Ip || !t.ip.v4) continue;
        auto ip = t.ip;
        ip.port = 0;
        if (!best || ip < *best) best = ip;
    }
    if (!best) return std::nullopt;
    return fmt::format("{}.{}.{}.{}", best->ip[0], best->ip[1], best->ip[2], best->ip[3]);
}

void restrict_daemon_to_interface(MdnsDaemon& daemon, const std::optional<std::string>& address,
                                  const nostr::WarningSink& debug) {
    if (!address) return;
    if (auto off = daemon.disable_all_interfaces(); !off) {
        if (debug)
            debug(fmt::format("mDNS: could not disable interfaces before pinning to {}: {}",
                              *address, off.error()));
        return;
    }
    if (auto on = daemon.enable_interface(*address); !on && debug)
        debug(fmt::format("mDNS: could not pin daemon to {}: {}", *address, on.error()));
}

void shutdown_lan_daemon_blocking(MdnsDaemon& daemon, const nostr::WarningSink& debug) {
    auto asked = daemon.shutdown();
    if (!asked) {
        if (debug) debug(fmt::format("Failed to request mDNS daemon shutdown: {}", asked.error()));
    } else if (asked->wait_for(kDaemonShutdownWait) == std::future_status::ready) {
        return;
    }
    if (debug) debug("mDNS daemon shutdown did not report completion before timeout");
}

void push_unique(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

nostr::VuviListing build_local_vuvi_listing(LanPublisherNode& node,
                                            std::optional<std::uint64_t> max_clients,
                                            std::optional<std::string> name,
                                            std::optional<std::string> region) {
    auto peers = node.peers();
    std::uint64_t clients = 0;
    for (const auto& p : peers)
        if (p.role.kind == NodeRole::Kind::Client) ++clients;
    nostr::PublishLoopConfig config;
    config.max_clients = max_clients;
    config.name = std::move(name);
    config.region = std::move(region);
    return nostr::build_publish_listing(node, peers, clients, config);
}

// ---- the publisher ----------------------------------------------------------------------------

LanPublishLoop::LanPublishLoop(std::shared_ptr<LanPublisherNode> node, LanPublishConfig config)
    : node_(std::move(node)), config_(std::move(config)) {}

LanPublishLoop::~LanPublishLoop() {
    if (daemon_) shutdown_lan_daemon_blocking(*daemon_, {});
}

void LanPublishLoop::report(PublishStateUpdate state) {
    if (last_reported_ == state) return;
    last_reported_ = state;
    if (config_.publication_state) config_.publication_state->send(state);
}

void LanPublishLoop::warn(const std::string& text) {
    node_->log(PublisherLogLevel::warning, text);
}

bool LanPublishLoop::start() {
    auto interface = first_ipv4_direct_address(node_->endpoint_addr());
    auto created = MdnsDaemon::create(config_.mdns);
    if (!created) {
        warn(fmt::format("Failed to create mDNS daemon: {}", created.error()));
        report(PublishStateUpdate::Failed);
        return false;
    }
    daemon_ = std::move(*created);
    restrict_daemon_to_interface(*daemon_, interface, [this](const std::string& text) {
        node_->log(PublisherLogLevel::debug, text);
    });
    instance_name_ = "tarnet-" + sanitize_dns_label(short_hex(node_->id()));
    host_name_ = instance_name_ + ".local.";
    (void)tarnet_events::emit_event(tarnet_events::output_events::NostrPublishing{
        fmt::format("Publishing vuvi on local LAN via mDNS ({})", kServiceType)});
    return true;
}

void LanPublishLoop::cycle() {
    auto listing =
        build_local_vuvi_listing(*node_, config_.max_clients, config_.name, config_.region);
    auto ad = LanVuviAdvertisement::from_listing(listing, listing.invite_token,
                                                 std::string(kPublishedVersion),
                                                 config_.publish_lan_details, unix_now())
                  .with_endpoint_addr(node_->endpoint_addr());
    auto info = service_info_for_advertisement(ad, instance_name_, host_name_, config_.api_port);
    if (!info) {
        warn(fmt::format("Failed to encode mDNS vuvi advertisement: {}", info.error()));
        report(PublishStateUpdate::Failed);
        return;
    }
    if (auto ok = daemon_->register_service(*info); !ok) {
        warn(fmt::format("Failed to register mDNS vuvi advertisement: {}", ok.error()));
        report(PublishStateUpdate::Failed);
        return;
    }
    report(PublishStateUpdate::Published);
}

async::Task<void> publish_lan_loop(std::shared_ptr<LanPublisherNode> node,
                                   LanPublishConfig config) {
    auto interval = std::chrono::seconds(config.interval_secs);
    LanPublishLoop loop(std::move(node), std::move(config));
    if (!loop.start()) co_return;
    for (;;) {
        loop.cycle();
        auto slept = co_await async::sleep_for(interval);
        if (!slept) co_return;  // cancelled at node shutdown
    }
}

// ---- the browse -------------------------------------------------------------------------------

bool compare_lan_meshes(const LanDiscoveredVuvi& a, const LanDiscoveredVuvi& b) {
    if (a.listing.node_count != b.listing.node_count)
        return a.listing.node_count > b.listing.node_count;
    if (a.listing.total_vram_bytes != b.listing.total_vram_bytes)
        return a.listing.total_vram_bytes > b.listing.total_vram_bytes;
    return a.instance_name < b.instance_name;
}

std::vector<LanDiscoveredVuvi> sorted_lan_meshes(
    const std::map<std::string, LanDiscoveredVuvi>& found) {
    std::vector<LanDiscoveredVuvi> out;
    out.reserve(found.size());
    for (const auto& [_, v] : found)
        out.push_back(v);
    std::stable_sort(out.begin(), out.end(), compare_lan_meshes);
    return out;
}

std::string lan_meshes_json(const std::vector<LanDiscoveredVuvi>& meshes) {
    std::string out = "[";
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        if (i) out += ",";
        out += meshes[i].to_json();
    }
    return out + "]";
}

std::string discovery_source_label(bool mdns, std::string_view text) {
    return fmt::format("{} {}", mdns ? "mDNS LAN" : "Nostr", text);
}

async::Task<std::expected<std::vector<LanDiscoveredVuvi>, std::string>> discover_lan_on_interface(
    std::chrono::milliseconds timeout, nostr::VuviFilter filter,
    std::optional<std::string> supplied_token, LanBrowseOptions options) {
    using Result = std::expected<std::vector<LanDiscoveredVuvi>, std::string>;
    auto created = MdnsDaemon::create(options.mdns);
    if (!created) co_return std::unexpected("create mDNS daemon: " + created.error());
    std::shared_ptr<MdnsDaemon> daemon = std::move(*created);
    auto debug = options.debug;
    restrict_daemon_to_interface(*daemon, options.interface_address, debug);
    auto shutdown = [daemon, debug] {
        return async::spawn_blocking(
            [daemon, debug] { shutdown_lan_daemon_blocking(*daemon, debug); });
    };
    auto events = daemon->browse(std::string(kServiceType));
    if (!events) {
        auto stopping = shutdown();
        co_await stopping.join();
        co_return Result(
            std::unexpected(fmt::format("browse {}: {}", kServiceType, events.error())));
    }
    auto found = std::make_shared<std::map<std::string, LanDiscoveredVuvi>>();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto until = std::min(deadline, std::chrono::steady_clock::now() + kBrowseSlice);
        auto job = async::spawn_blocking([queue = *events, until, found, filter, supplied_token,
                                          debug] {
            bool stream_ended = false;
            while (auto e = queue->next_until(until)) {
                if (e->kind == MdnsEvent::Kind::search_stopped) {
                    stream_ended = true;
                    break;
                }
                record_lan_service(*found, e->service, filter, supplied_token, unix_now(), debug);
            }
            return stream_ended;
        });
        auto slice = co_await job.join();
        if (!slice) co_return Result(std::unexpected("LAN browse cancelled"));
        ended = *slice;
    }
    if (auto stopped = daemon->stop_browse(std::string(kServiceType)); !stopped && debug)
        debug(fmt::format("Failed to stop mDNS LAN browse before daemon shutdown: {}",
                          stopped.error()));
    auto stopping = shutdown();
    co_await stopping.join();
    co_return sorted_lan_meshes(*found);
}

async::Task<std::expected<std::vector<LanDiscoveredVuvi>, std::string>> discover_lan(
    std::chrono::milliseconds timeout, nostr::VuviFilter filter,
    std::optional<std::string> supplied_token) {
    return discover_lan_on_interface(timeout, std::move(filter), std::move(supplied_token), {});
}

}  // namespace tarnet_host_runtime::network::discovery
