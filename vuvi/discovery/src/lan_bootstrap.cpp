#include "tarnet_host_runtime/network/lan_bootstrap/lan_bootstrap.hpp"

#include <fmt/format.h>

#include "support/encoding.hpp"

namespace tarnet_host_runtime::network::mdns_reverse_dial {

namespace async = support::async;
using lan_beacon::BeaconLogLevel;

namespace {

std::string short_hex(const PeerId& id) {
    return support::hex_encode(std::span<const std::uint8_t>(id.data(), 5));
}

}  // namespace

std::optional<EndpointAddr> dial_target(const discovery::LanDiscoveredVuvi& vuvi,
                                        const PeerId& own_id, const std::set<PeerId>& connected) {
    if (!vuvi.endpoint_addr) return std::nullopt;
    const auto& id = vuvi.endpoint_addr->id;
    if (id == own_id || connected.contains(id)) return std::nullopt;
    return *vuvi.endpoint_addr;
}

async::Task<std::vector<discovery::LanDiscoveredVuvi>> browse_lan(
    ReverseDialNode& node, const ReverseDialOptions& options) {
    nostr::VuviFilter filter;
    filter.name = options.name;
    filter.region = options.region;
    auto lan_ip = discovery::first_ipv4_direct_address(node.endpoint_addr());
    discovery::LanBrowseOptions browse{.interface_address = lan_ip, .mdns = options.mdns};
    auto found = co_await discovery::discover_lan_on_interface(options.window, std::move(filter),
                                                               std::nullopt, std::move(browse));
    if (!found) {
        node.log(BeaconLogLevel::debug,
                 fmt::format("mDNS reverse-dial browse failed: {}", found.error()));
        co_return std::vector<discovery::LanDiscoveredVuvi>{};
    }
    node.log(BeaconLogLevel::debug,
             fmt::format("mDNS reverse-dial browse (lan_ip={}) found {} advert(s)",
                         lan_ip ? "Some(" + *lan_ip + ")" : std::string("None"), found->size()));
    co_return std::move(*found);
}

async::Task<void> dial_back(ReverseDialNode& node, EndpointAddr addr) {
    auto who = short_hex(addr.id);
    node.log(BeaconLogLevel::info,
             fmt::format("mDNS reverse-dial: dialing peer {} on advertised LAN address", who));
    auto dialing = node.dial_peer_addr(std::move(addr));
    auto dialed = co_await dialing;
    if (!dialed)
        node.log(
            BeaconLogLevel::debug,
            fmt::format("mDNS reverse-dial to {} failed (will retry): {}", who, dialed.error()));
}

async::Task<void> reverse_dial_tick(ReverseDialNode& node, const ReverseDialOptions& options) {
    auto browsing = browse_lan(node, options);
    auto found = co_await browsing;
    auto connected = node.connected_peer_ids();
    auto own = node.id();
    for (const auto& vuvi : found) {
        auto target = dial_target(vuvi, own, connected);
        if (!target) continue;
        auto dialing = dial_back(node, std::move(*target));
        co_await dialing;
    }
}

async::Task<void> run_loop(std::shared_ptr<ReverseDialNode> node, ReverseDialOptions options) {
    node->log(BeaconLogLevel::debug,
              fmt::format("mDNS reverse-dial loop started (self={})", short_hex(node->id())));
    for (;;) {
        auto slept = co_await async::sleep_for(options.pause);
        if (!slept) co_return;  // aborted at shutdown
        auto pass = reverse_dial_tick(*node, options);
        co_await pass;
    }
}

}  // namespace tarnet_host_runtime::network::mdns_reverse_dial

namespace tarnet_host_runtime::network::lan_bootstrap {

namespace async = support::async;

namespace {

async::Task<void> run_beacon(std::shared_ptr<LanBootstrapNode> node,
                             lan_beacon::BeaconOptions options) {
    auto ran = co_await lan_beacon::run(node, options);
    lan_beacon::BeaconNode& beacon_node = *node;
    if (!ran)
        beacon_node.log(lan_beacon::BeaconLogLevel::warn,
                        fmt::format("LAN beacon stopped: {}", ran.error()));
}

}  // namespace

LanBootstrapTasks::~LanBootstrapTasks() {
    for (auto& t : tasks_)
        t.cancel();
    tasks_.clear();
}

LanBootstrapTasks spawn_mdns_reverse_dial(const LanBootstrapOptions& options,
                                          std::shared_ptr<LanBootstrapNode> node,
                                          async::Handle runtime) {
    LanBootstrapTasks tasks;
    if (!options.lan_only) return tasks;
    if (!options.publish) {
        discovery::LanPublishConfig config{.max_clients = options.max_clients,
                                           .name = options.name,
                                           .region = options.region,
                                           .interval_secs = kLanPublishIntervalSecs,
                                           .api_port = options.api_port,
                                           .publish_lan_details = options.publish_lan_details,
                                           .mdns = options.mdns};
        tasks.push(runtime.spawn(discovery::publish_lan_loop(node, std::move(config))));
    }
    mdns_reverse_dial::ReverseDialOptions dial{.name = options.name,
                                               .region = options.region,
                                               .pause = options.reverse_dial_pause,
                                               .mdns = options.mdns};
    tasks.push(runtime.spawn(mdns_reverse_dial::run_loop(node, std::move(dial))));
    tasks.push(runtime.spawn(run_beacon(node, options.beacon)));
    return tasks;
}

}  // namespace tarnet_host_runtime::network::lan_bootstrap
