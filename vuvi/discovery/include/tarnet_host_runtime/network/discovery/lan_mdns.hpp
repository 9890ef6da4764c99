// The mDNS advertisement moved over the LAN. The publisher owns one responder, names the service
// after the node's endpoint id and re-registers a freshly built record every interval, so that
// counts, models, the token fingerprint, the proof challenge and the endpoint address stay
// current. The browse is one-shot: its own responder, a fixed window, the meshes best first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/task.hpp"
#include "support/async/watch.hpp"
#include "tarnet_host_runtime/network/discovery/mdns_daemon.hpp"
#include "tarnet_host_runtime/network/discovery/mdns_record.hpp"
#include "tarnet_host_runtime/network/nostr/discovery.hpp"
#include "tarnet_host_runtime/network/nostr/publisher.hpp"
#include "tarnet_membership/peer.hpp"

namespace tarnet_host_runtime::network::discovery {

inline constexpr std::string_view kPublishedVersion = "0.79.0";
inline constexpr std::chrono::seconds kDaemonShutdownWait{2};

// What the LAN publisher reads of the running node, beyond what the Nostr publisher reads.
class LanPublisherNode : public nostr::PublisherNode {
  public:
    virtual tarnet_membership::PeerId id() = 0;
    // The current endpoint address, already narrowed to the bind address when one is set.
    virtual tarnet_membership::EndpointAddr endpoint_addr() = 0;
};

struct LanPublishConfig {
    std::optional<std::uint64_t> max_clients;
    std::optional<std::string> name;
    std::optional<std::string> region;
    std::uint64_t interval_secs = 60;
    std::optional<support::async::WatchSender<std::optional<nostr::PublishStateUpdate>>>
        publication_state;
    std::uint16_t api_port = 0;
    bool publish_lan_details = false;
    MdnsOptions mdns;  // the group and port (settable for tests)
};

// The first IPv4 direct address of the set, in its sorted order, as text.
std::optional<std::string> first_ipv4_direct_address(const tarnet_membership::EndpointAddr& addr);

// Pins the responder to the interface with this address; failures are only logged to `debug`.
void restrict_daemon_to_interface(MdnsDaemon& daemon, const std::optional<std::string>& address,
                                  const nostr::WarningSink& debug);

// Asks the responder to stop and waits up to 2 s for it (blocking; callers run it off the
// runtime's workers).
void shutdown_lan_daemon_blocking(MdnsDaemon& daemon, const nostr::WarningSink& debug);

nostr::VuviListing build_local_vuvi_listing(LanPublisherNode& node,
                                            std::optional<std::uint64_t> max_clients,
                                            std::optional<std::string> name,
                                            std::optional<std::string> region);

// The publisher in steps, so that a test can drive it cycle by cycle.
class LanPublishLoop {
  public:
    LanPublishLoop(std::shared_ptr<LanPublisherNode> node, LanPublishConfig config);
    ~LanPublishLoop();

    // Creates and pins the responder; false (with `Failed` reported) when it cannot be created.
    bool start();
    // One registration, without the sleep that follows it.
    void cycle();

    [[nodiscard]] std::optional<nostr::PublishStateUpdate> last_reported() const {
        return last_reported_;
    }
    [[nodiscard]] const std::string& instance_name() const { return instance_name_; }
    [[nodiscard]] const std::string& host_name() const { return host_name_; }
    MdnsDaemon* daemon() { return daemon_.get(); }

  private:
    void report(nostr::PublishStateUpdate state);
    void warn(const std::string& text);

    std::shared_ptr<LanPublisherNode> node_;
    LanPublishConfig config_;
    std::unique_ptr<MdnsDaemon> daemon_;
    std::string instance_name_, host_name_;
    std::optional<nostr::PublishStateUpdate> last_reported_;
};

// The publisher task: start, then cycles `interval_secs` apart until cancelled. Returns only when
// the responder cannot be created.
support::async::Task<void> publish_lan_loop(std::shared_ptr<LanPublisherNode> node,
                                            LanPublishConfig config);

struct LanBrowseOptions {
    std::optional<std::string> interface_address;  // none: all interfaces
    MdnsOptions mdns;
    nostr::WarningSink debug;
};

// Browses "_tarnet._tcp.local." for `timeout` and returns the meshes found, best first. Fails
// with "create mDNS daemon: ..." or "browse _tarnet._tcp.local.: ...".
support::async::Task<std::expected<std::vector<LanDiscoveredVuvi>, std::string>>
discover_lan_on_interface(std::chrono::milliseconds timeout, nostr::VuviFilter filter,
                          std::optional<std::string> supplied_token, LanBrowseOptions options);
support::async::Task<std::expected<std::vector<LanDiscoveredVuvi>, std::string>> discover_lan(
    std::chrono::milliseconds timeout, nostr::VuviFilter filter,
    std::optional<std::string> supplied_token);

// Larger vuvi first (nodes, then VRAM), then instance name; stable.
bool compare_lan_meshes(const LanDiscoveredVuvi& a, const LanDiscoveredVuvi& b);
std::vector<LanDiscoveredVuvi> sorted_lan_meshes(
    const std::map<std::string, LanDiscoveredVuvi>& found);
// The JSON array of a browse's answer.
std::string lan_meshes_json(const std::vector<LanDiscoveredVuvi>& meshes);

// "mDNS LAN {text}" or "Nostr {text}".
std::string discovery_source_label(bool mdns, std::string_view text);
void push_unique(std::vector<std::string>& list, const std::string& name);

}  // namespace tarnet_host_runtime::network::discovery
