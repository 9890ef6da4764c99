// The Nostr listing publisher of a public node: once per interval it rebuilds the node's vuvi
// listing from live node state and publishes it as a signed, expiring, replaceable event. It
// takes the listing down while the vuvi is full of clients, merges a lone node into a larger
// public vuvi instead of advertising a vuvi of one, and reports whether publication works.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/async/task.hpp"
#include "support/async/watch.hpp"
#include "support/nostr_pool.hpp"
#include "tarnet_host_runtime/network/nostr/discovery.hpp"
#include "tarnet_host_runtime/network/nostr/keys.hpp"
#include "tarnet_host_runtime/network/nostr/listing.hpp"
#include "tarnet_membership/peer.hpp"

namespace tarnet_host_runtime::network::nostr {

enum class PublishStateUpdate { Published, Failed };

// A peer as the publisher reads it.
struct PublisherPeer {
    tarnet_membership::NodeRole role = tarnet_membership::NodeRole::worker();
    std::uint64_t vram_bytes = 0;
    std::vector<std::string> routable_models;
    std::vector<std::string> available_models;  // announced as on its disk
};

enum class PublisherLogLevel { debug, info, warning, error };

// What the publisher reads of and does with the running node. The node implements it; reads are
// short copies under the node's own locks.
class PublisherNode {
  public:
    virtual ~PublisherNode() = default;
    virtual std::string invite_token() = 0;
    virtual tarnet_membership::NodeRole role() = 0;
    virtual std::vector<std::string> hosted_models() = 0;
    virtual std::vector<PublisherPeer> peers() = 0;
    // Model names of the active demand, in the demand map's order.
    virtual std::vector<std::string> active_demand() = 0;
    virtual std::vector<std::string> available_models() = 0;
    virtual std::uint64_t vram_bytes() = 0;
    virtual std::optional<std::string> vuvi_id() = 0;
    virtual bool local_serving_ready() = 0;
    virtual support::async::Task<std::expected<void, std::string>> join(std::string token) = 0;
    virtual void log(PublisherLogLevel level, const std::string& message) = 0;
};

struct PublishLoopConfig {
    std::optional<std::uint64_t> max_clients;
    std::vector<std::string> relays;
    std::optional<std::string> name;
    std::optional<std::string> region;
    std::uint64_t interval_secs = 60;
    std::optional<support::async::WatchSender<std::optional<PublishStateUpdate>>> publication_state;
};

// The node's write access to the relays.
class Publisher {
  public:
    // Every relay URL must be usable: the first refused one fails the creation.
    static support::async::Task<std::expected<std::unique_ptr<Publisher>, std::string>> create(
        NostrKeys keys, std::vector<std::string> relays);

    // Signs and sends one listing event expiring `lifetime_secs` after now.
    support::async::Task<std::expected<void, std::string>> publish(VuviListing listing,
                                                                   std::uint64_t lifetime_secs);
    // Deletes the node's listing events (its newest ten) with NIP-09 deletion requests.
    support::async::Task<std::expected<void, std::string>> unpublish();

    [[nodiscard]] const NostrKeys& keys() const { return keys_; }
    support::nostr::RelayPool& pool() { return pool_; }

  private:
    NostrKeys keys_;
    support::nostr::RelayPool pool_;
};

// The first vuvi the lone node may merge into (see the rules in the source), or nothing.
const DiscoveredVuvi* pick_larger_vuvi_target(const std::vector<DiscoveredVuvi>& found,
                                              const std::string& own_npub,
                                              const std::optional<std::string>& own_vuvi_id,
                                              const std::optional<std::string>& configured_name,
                                              std::uint64_t own_node_count);

void extend_unique(std::vector<std::string>& target, const std::vector<std::string>& items);
void extend_unique_filtered(std::vector<std::string>& target, const std::vector<std::string>& items,
                            const std::set<std::string>& excluded);

std::vector<std::string> collect_actually_serving_models(PublisherNode& node,
                                                         const std::vector<PublisherPeer>& peers);
std::vector<std::string> collect_available_models(PublisherNode& node,
                                                  const std::vector<PublisherPeer>& peers,
                                                  const std::set<std::string>& served);
VuviListing build_publish_listing(PublisherNode& node, const std::vector<PublisherPeer>& peers,
                                  std::uint64_t client_count, const PublishLoopConfig& config);

// The loop, in steps, so that a test can drive it cycle by cycle.
class PublishLoop {
  public:
    PublishLoop(std::shared_ptr<PublisherNode> node, PublishLoopConfig config, NostrKeys keys);
    ~PublishLoop();

    // Creates the publisher (false, with "Failed" reported, when it cannot be), announces the
    // cap, waits for local serving, opens the discovery client.
    support::async::Task<bool> start(
        std::chrono::milliseconds ready_poll = std::chrono::milliseconds(500));
    // One cycle, without its closing sleep; returns the seconds to sleep before the next.
    support::async::Task<std::uint64_t> cycle();

    [[nodiscard]] bool delisted() const { return delisted_; }
    [[nodiscard]] std::optional<PublishStateUpdate> last_reported() const { return last_reported_; }
    Publisher* publisher() { return publisher_.get(); }

  private:
    support::async::Task<bool> update_delisted_state(std::uint64_t client_count);
    support::async::Task<bool> maybe_rejoin_larger_vuvi(const std::vector<PublisherPeer>& peers,
                                                        std::uint64_t* sleep_secs);
    support::async::Task<void> publish_current_listing(VuviListing listing);
    void report(PublishStateUpdate state);

    std::shared_ptr<PublisherNode> node_;
    PublishLoopConfig config_;
    std::optional<NostrKeys> keys_;
    std::unique_ptr<Publisher> publisher_;
    std::unique_ptr<DiscoveryClient> discovery_;
    std::string npub_;
    bool delisted_ = false;
    std::optional<PublishStateUpdate> last_reported_;
};

// The task body: start, then cycles with their sleeps for ever (until cancelled). Returns only
// when the publisher cannot be created.
support::async::Task<void> publish_loop(std::shared_ptr<PublisherNode> node,
                                        PublishLoopConfig config, NostrKeys keys);

}  // namespace tarnet_host_runtime::network::nostr
