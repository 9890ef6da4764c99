// The mDNS advertisement of a vuvi: a DNS-SD service of type "_tarnet._tcp.local." whose TXT
// record carries a summary of the listing, a fingerprint of the invite token (never the token),
// an optional LAN details challenge, the software version and the node's endpoint address.
// Here: the advertisement, its TXT encoding, and reading a resolved service back.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnet_host_runtime/network/nostr/discovery.hpp"
#include "tarnet_host_runtime/network/nostr/listing.hpp"
#include "tarnet_membership/peer.hpp"

namespace tarnet_host_runtime::network::discovery {

inline constexpr std::size_t kTxtValueChars = 220;
inline constexpr std::size_t kTxtEntryBytes = 254;
inline constexpr std::size_t kListEntries = 8;
inline constexpr std::size_t kEndpointAddrChars = 219;

using TxtEntries = std::vector<std::pair<std::string, std::string>>;

// A service record handed to the mDNS responder.
struct ServiceInfo {
    std::string service_type;
    std::string instance_name;
    std::string host_name;
    std::uint16_t port = 0;
    TxtEntries txt;
    bool automatic_addresses = true;  // the responder fills in its interfaces' addresses
};

// A service as the resolver reports it; TXT values are raw bytes, absent for a bare key.
struct ResolvedService {
    std::string service_type;
    std::string full_name;
    std::string host_name;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
};

struct LanVuviAdvertisement {
    std::vector<std::string> serving, wanted, on_disk;
    std::optional<std::string> vuvi_id, name, region;
    std::optional<std::string> token_fingerprint;
    std::optional<std::string> details_path;
    std::optional<std::string> proof_challenge;
    std::optional<std::string> version;
    std::optional<std::string> endpoint_addr;  // endpoint-address token
    std::uint64_t total_vram_bytes = 0, node_count = 0, client_count = 0, max_clients = 0;

    static LanVuviAdvertisement from_listing(const nostr::VuviListing& listing,
                                             std::string_view token,
                                             std::optional<std::string> version,
                                             bool publish_lan_details, std::uint64_t now_unix_secs);
    LanVuviAdvertisement with_endpoint_addr(const tarnet_membership::EndpointAddr& addr) const;
    static std::expected<LanVuviAdvertisement, std::string> from_resolved_service(
        const ResolvedService& service);
};

struct LanDiscoveredVuvi {
    std::string instance_name;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
    nostr::VuviListing listing;
    std::optional<std::string> token_fingerprint;
    std::optional<std::string> details_path;
    std::optional<std::string> proof_challenge;
    bool joinable_with_supplied_token = false;
    std::optional<std::string> published_version;
    std::uint64_t discovered_at = 0;
    // Kept in memory only.
    std::optional<tarnet_membership::EndpointAddr> endpoint_addr;
    std::optional<std::string> supplied_token;

    [[nodiscard]] std::string to_json() const;
    // Only a vuvi whose fingerprint the supplied token matched is a candidate: the token and a
    // listing view carrying it, published "mdns:{instance_name}" at `discovered_at`.
    [[nodiscard]] std::optional<std::pair<std::string, nostr::DiscoveredVuvi>> to_join_candidate()
        const;
};

// Fails with "mDNS TXT property '<key>' exceeds DNS-SD length limit", or "create mDNS service
// info: ..." when the names cannot form a record.
std::expected<ServiceInfo, std::string> service_info_for_advertisement(
    const LanVuviAdvertisement& ad, std::string instance_name, std::string host_name,
    std::uint16_t port);

// Reads one resolved service into `found` (keyed by full name, a later record replaces an
// earlier one). Invalid services are ignored; malformed ones are reported to `debug` as
// "Skipping malformed mDNS vuvi advertisement <name>: <error>".
void record_lan_service(std::map<std::string, LanDiscoveredVuvi>& found,
                        const ResolvedService& service, const nostr::VuviFilter& filter,
                        const std::optional<std::string>& supplied_token,
                        std::uint64_t now_unix_secs, const nostr::WarningSink& debug = {});

std::string pack_txt_list(const std::vector<std::string>& list);
std::vector<std::string> unpack_txt_list(const std::optional<std::string>& value);
std::vector<std::string> bounded_list(const std::vector<std::string>& list);
std::string sanitize_dns_label(std::string_view text);
// The first `n` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace tarnet_host_runtime::network::discovery
