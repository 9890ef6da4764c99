// The Nostr listing of a vuvi: the one place where the exchange between a publishing node and
// the nodes looking for a public vuvi is fixed. A listing travels as the content of a kind-31990
// event tagged ["d","tarnet"], ["k","tarnet"] and ["expiration", <unix seconds>]; readers take
// it back as a `DiscoveredVuvi`. The same `VuviListing` describes meshes found on the LAN.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/nostr.hpp"
#include "support/secret.hpp"

namespace tarnet_host_runtime::network::nostr {

inline constexpr std::uint16_t kListingKind = 31990;
inline constexpr std::string_view kListingTag = "tarnet";

struct VuviListing {
    std::string invite_token;
    std::vector<std::string> serving;
    std::vector<std::string> wanted;
    std::vector<std::string> on_disk;
    std::uint64_t total_vram_bytes = 0;
    std::uint64_t node_count = 0;
    std::uint64_t client_count = 0;
    std::uint64_t max_clients = 0;  // 0: no limit
    std::optional<std::string> name;
    std::optional<std::string> region;
    std::optional<std::string> vuvi_id;

    bool operator==(const VuviListing&) const = default;
};

// Compact JSON, keys in the listing's fixed order; absent name, region and vuvi id are left out.
std::string write_listing(const VuviListing& listing);
// One JSON object (white space around it allowed). Unknown keys are ignored; a missing
// invite_token, serving, total_vram_bytes or node_count, a duplicate key, a wrong type, null for
// a key other than name/region/vuvi_id, or a number that is negative, fractional, written with an
// exponent or beyond 64 bits rejects the listing. The error names the key at fault.
std::expected<VuviListing, std::string> read_listing(std::string_view content);

struct DiscoveredVuvi {
    VuviListing listing;
    std::string publisher_npub;
    std::uint64_t published_at = 0;
    std::optional<std::uint64_t> expires_at;

    bool operator==(const DiscoveredVuvi&) const = default;
};

// {"listing":{...},"publisher_npub":...,"published_at":...,"expires_at":n|null}
std::string write_discovered(const DiscoveredVuvi& vuvi);
// A JSON array of them, in list order (what the management API's discovery route returns).
std::string write_discovered_list(const std::vector<DiscoveredVuvi>& list);

// The signed listing event: kind 31990, the three tags in their order, the listing as content,
// expiring `expires_after` seconds after `created_at`.
std::optional<support::nostr::Event> build_listing_event(const VuviListing& listing,
                                                         const support::SecretArray<32>& secret,
                                                         std::uint64_t created_at,
                                                         std::uint64_t expires_after);

}  // namespace tarnet_host_runtime::network::nostr
