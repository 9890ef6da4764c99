// LAN-only discovery: a node finds the other nodes of its vuvi on the local network by itself.
// The LAN bootstrap starts the long-lived tasks of that mode: the node's mDNS advertisement
// (unless start-up runs the published one), the mDNS reverse dial, and the LAN beacon. The
// reverse dial browses every 10 s for vuvi advertisements (restricted to the configured vuvi name
// and region) and dials every advertised node it is not connected to yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "tarnet_host_runtime/network/discovery/lan_mdns.hpp"
#include "tarnet_host_runtime/network/lan_beacon/beacon.hpp"

namespace tarnet_host_runtime::network::mdns_reverse_dial {

using tarnet_membership::EndpointAddr;
using tarnet_membership::PeerId;

inline constexpr std::chrono::seconds kPassPause{10};
inline constexpr std::chrono::seconds kBrowseWindow{3};

// The reverse dial reads and does with the node what the LAN beacon does.
using ReverseDialNode = lan_beacon::BeaconNode;

struct ReverseDialOptions {
    std::optional<std::string> name;
    std::optional<std::string> region;
    std::chrono::milliseconds pause = kPassPause;
    std::chrono::milliseconds window = kBrowseWindow;
    discovery::MdnsOptions mdns;
};

// The address to dial for one advertisement: none without an endpoint address, for the node
// itself and for a connected peer.
std::optional<EndpointAddr> dial_target(const discovery::LanDiscoveredVuvi& vuvi,
                                        const PeerId& own_id, const std::set<PeerId>& connected);

// One browse on the node's LAN address (its lowest IPv4 direct address; all interfaces without
// one); a failed browse counts as no advertisements.
support::async::Task<std::vector<discovery::LanDiscoveredVuvi>> browse_lan(
    ReverseDialNode& node, const ReverseDialOptions& options);
support::async::Task<void> dial_back(ReverseDialNode& node, EndpointAddr addr);
// One pass: browse, then dial every advertised node due, one after another.
support::async::Task<void> reverse_dial_tick(ReverseDialNode& node,
                                             const ReverseDialOptions& options);
// The task body: a pass `pause` after the start and `pause` after each pass, for ever.
support::async::Task<void> run_loop(std::shared_ptr<ReverseDialNode> node,
                                    ReverseDialOptions options);

}  // namespace tarnet_host_runtime::network::mdns_reverse_dial

namespace tarnet_host_runtime::network::lan_bootstrap {

// What the LAN bootstrap's three tasks need of the node. One override of `id`, `endpoint_addr`
// and `vuvi_id` serves both bases.
class LanBootstrapNode : public discovery::LanPublisherNode, public lan_beacon::BeaconNode {};

struct LanBootstrapOptions {
    bool lan_only = false;
    bool publish = false;  // start-up then runs the published advertiser itself
    std::optional<std::string> name;
    std::optional<std::string> region;
    std::optional<std::uint64_t> max_clients;
    std::uint16_t api_port = 0;
    bool publish_lan_details = false;
    // Settable for tests.
    discovery::MdnsOptions mdns;
    lan_beacon::BeaconOptions beacon;
    std::chrono::milliseconds reverse_dial_pause = mdns_reverse_dial::kPassPause;
};

inline constexpr std::uint64_t kLanPublishIntervalSecs = 30;

// The tasks started, in start order (publisher when started, reverse dial, beacon). Dropping the
// list aborts them all.
class LanBootstrapTasks {
  public:
    LanBootstrapTasks() = default;
    LanBootstrapTasks(LanBootstrapTasks&&) = default;
    LanBootstrapTasks& operator=(LanBootstrapTasks&&) = default;
    ~LanBootstrapTasks();

    [[nodiscard]] std::size_t size() const { return tasks_.size(); }
    [[nodiscard]] bool empty() const { return tasks_.empty(); }
    void push(support::async::JoinHandle<void> task) { tasks_.push_back(std::move(task)); }

  private:
    std::vector<support::async::JoinHandle<void>> tasks_;
};

LanBootstrapTasks spawn_mdns_reverse_dial(const LanBootstrapOptions& options,
                                          std::shared_ptr<LanBootstrapNode> node,
                                          support::async::Handle runtime);

}  // namespace tarnet_host_runtime::network::lan_bootstrap
