// Nostr discovery: one question to the relays for vuvi listings, the newest listing of each
// publisher, expired, unreadable and unjoinable listings dropped, an optional filter applied,
// the biggest meshes first. No state of its own between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/async/task.hpp"
#include "support/nostr.hpp"
#include "support/nostr_pool.hpp"
#include "tarnet_host_runtime/network/nostr/listing.hpp"

namespace tarnet_host_runtime::network::nostr {

// Where discovery's warnings go (the node's log at warning level).
using WarningSink = std::function<void(const std::string&)>;

struct VuviFilter {
    std::optional<std::string> name;    // exact, ASCII case ignored
    std::optional<std::string> model;   // substring of a served, wanted or on-disk model
    std::optional<double> min_vram_gb;  // decimal gigabytes
    std::optional<std::string> region;  // exact, ASCII case ignored

    [[nodiscard]] bool matches(const DiscoveredVuvi& vuvi) const;
};

// A connection to a set of relays for reading (no signing key). Keep one to discover
// repeatedly without reconnecting.
class DiscoveryClient {
  public:
    // Fails with "Could not connect to any Nostr relay (tried N)" when no URL is accepted; a
    // refused URL is reported as "Nostr relay <url>: <why>" and the others are used.
    static support::async::Task<std::expected<std::unique_ptr<DiscoveryClient>, std::string>>
    create(std::vector<std::string> relay_urls, WarningSink warn = {});

    support::nostr::RelayPool& pool() { return pool_; }

  private:
    support::nostr::RelayPool pool_;
};

inline constexpr std::chrono::seconds kFetchWait{5};

// The query: kind 31990, "#k" = ["tarnet"], limit 100.
support::nostr::Filter listing_query();

// With `client` the relay URLs are ignored; without, a client is built for this call and
// released before it returns (its build failure is the only error). A failed fetch gives an
// empty list after the warning "Nostr fetch failed: ...".
support::async::Task<std::expected<std::vector<DiscoveredVuvi>, std::string>> discover(
    std::vector<std::string> relay_urls, VuviFilter filter, DiscoveryClient* client = nullptr,
    WarningSink warn = {});

// The newest event of each publisher (key: its public key in hex). Visits newest first, equal
// times by smaller id first; only a strictly newer event replaces the kept one.
std::map<std::string, support::nostr::Event> latest_events_by_pubkey(
    std::vector<support::nostr::Event> events);

// One listing at `now` (Unix seconds): expiry, content, invite token; nothing when dropped (with
// a warning for bad content or an unusable token).
std::optional<DiscoveredVuvi> parse_discovered_vuvi(const support::nostr::Event& event,
                                                    std::uint64_t now,
                                                    const WarningSink& warn = {});

// Sorts by node count, then total VRAM, both larger first (stable).
void sort_by_size(std::vector<DiscoveredVuvi>& list);

}  // namespace tarnet_host_runtime::network::nostr
