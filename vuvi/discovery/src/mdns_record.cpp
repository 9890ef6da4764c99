#include "tarnet_host_runtime/network/discovery/mdns_record.hpp"

#include <fmt/format.h>

#include "decimal.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "tarnet_host_runtime/network/discovery/lan_details.hpp"
#include "vuvi/connections/invite.hpp"

namespace tarnet_host_runtime::network::discovery {

namespace json = support::json;
using tarnet_membership::EndpointAddr;

namespace {

std::string_view trim(std::string_view s) {
    return support::trim_unicode_white_space(s);
}

void push_optional_txt(TxtEntries& entries, std::string_view key,
                       const std::optional<std::string>& value) {
    if (!value) return;
    auto v = trim(*value);
    if (v.empty()) return;
    entries.emplace_back(std::string(key), cut_chars(v, kTxtValueChars));
}

std::optional<std::string> optional_txt(const std::map<std::string, std::string>& values,
                                        std::string_view key) {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    auto v = trim(it->second);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

std::expected<std::uint64_t, std::string> parse_txt_number(
    const std::map<std::string, std::string>& values, std::string_view key) {
    auto it = values.find(std::string(key));
    if (it == values.end())
        return std::unexpected(fmt::format("missing mDNS TXT property '{}'", key));
    auto n = detail::parse_decimal_u64(it->second);
    if (n) return *n;
    std::string_view why = n.error() == detail::DecimalError::empty
                               ? "cannot parse integer from empty string"
                           : n.error() == detail::DecimalError::invalid_digit
                               ? "invalid digit found in string"
                               : "number too large to fit in target type";
    return std::unexpected(fmt::format("invalid mDNS TXT property '{}': {}", key, why));
}

void write_optional(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    out += ",";
    json::write_string(out, key);
    out += ":";
    if (v) {
        json::write_string(out, *v);
    } else {
        out += "null";
    }
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t n) {
    return std::string(text.substr(0, support::utf8::prefix_bytes(text, n)));
}

std::string pack_txt_list(const std::vector<std::string>& list) {
    std::string joined;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) joined += '|';
        joined += list[i];
    }
    return cut_chars(joined, kTxtValueChars);
}

std::vector<std::string> unpack_txt_list(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    if (!value || trim(*value).empty()) return out;
    std::string_view rest = *value;
    for (;;) {
        auto bar = rest.find('|');
        auto piece = trim(rest.substr(0, bar));
        if (!piece.empty()) out.emplace_back(piece);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return out;
}

std::vector<std::string> bounded_list(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) {
        auto t = trim(entry);
        if (t.empty()) continue;
        out.push_back(cut_chars(t, kTxtValueChars));
        if (out.size() == kListEntries) break;
    }
    return out;
}

std::string sanitize_dns_label(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        } else if (c == '-' || c == '_') {
            out += '-';
        }
    }
    if (out.size() > 48) out.resize(48);
    auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "node";
    auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

LanVuviAdvertisement LanVuviAdvertisement::from_listing(const nostr::VuviListing& listing,
                                                        std::string_view token,
                                                        std::optional<std::string> version,
                                                        bool publish_lan_details,
                                                        std::uint64_t now) {
    LanVuviAdvertisement ad;
    auto source = support::trim_ascii_white_space(token);
    if (source.empty()) source = support::trim_ascii_white_space(listing.invite_token);
    if (!source.empty()) ad.token_fingerprint = lan_token_fingerprint(source);
    if (publish_lan_details && ad.token_fingerprint) {
        ad.proof_challenge =
            lan_details_challenge_for_bucket(*ad.token_fingerprint, now / kBucketSeconds);
        ad.details_path = std::string(kDetailsPath);
    }
    ad.vuvi_id = listing.vuvi_id;
    ad.name = listing.name;
    ad.region = listing.region;
    ad.serving = bounded_list(listing.serving);
    ad.wanted = bounded_list(listing.wanted);
    ad.on_disk = bounded_list(listing.on_disk);
    ad.total_vram_bytes = listing.total_vram_bytes;
    ad.node_count = listing.node_count;
    ad.client_count = listing.client_count;
    ad.max_clients = listing.max_clients;
    ad.version = std::move(version);
    return ad;
}

LanVuviAdvertisement LanVuviAdvertisement::with_endpoint_addr(const EndpointAddr& addr) const {
    auto ad = *this;
    auto token = vuvi::connections::encode_endpoint_addr_token(addr);
    // A long address is left out, never cut: a cut token would not decode.
    if (token.size() > kEndpointAddrChars) {
        ad.endpoint_addr.reset();
    } else {
        ad.endpoint_addr = std::move(token);
    }
    return ad;
}

std::expected<ServiceInfo, std::string> service_info_for_advertisement(
    const LanVuviAdvertisement& ad, std::string instance_name, std::string host_name,
    std::uint16_t port) {
    TxtEntries e = {
        {"svc", "tarnet"},
        {"schema", "1"},
        {"join", "token-fingerprint"},
        {"nodes", std::to_string(ad.node_count)},
        {"clients", std::to_string(ad.client_count)},
        {"max_clients", std::to_string(ad.max_clients)},
        {"vram", std::to_string(ad.total_vram_bytes)},
        {"serving", pack_txt_list(ad.serving)},
        {"wanted", pack_txt_list(ad.wanted)},
        {"on_disk", pack_txt_list(ad.on_disk)},
    };
    push_optional_txt(e, "vuvi_id", ad.vuvi_id);
    push_optional_txt(e, "name", ad.name);
    push_optional_txt(e, "region", ad.region);
    push_optional_txt(e, "tok_fp", ad.token_fingerprint);
    push_optional_txt(e, "details", ad.details_path);
    push_optional_txt(e, "proof_challenge", ad.proof_challenge);
    push_optional_txt(e, "version", ad.version);
    push_optional_txt(e, "ep_addr", ad.endpoint_addr);
    for (const auto& [key, value] : e)
        if (key.size() + value.size() > kTxtEntryBytes)
            return std::unexpected(
                fmt::format("mDNS TXT property '{}' exceeds DNS-SD length limit", key));
    // The record's names must be usable DNS names: a label of at most 63 bytes, and a host in
    // the ".local." domain.
    if (instance_name.empty() || instance_name.size() > 63)
        return std::unexpected("create mDNS service info: instance name must be 1 to 63 bytes");
    if (!host_name.ends_with(".local.") || host_name.size() == 7)
        return std::unexpected("create mDNS service info: host name must end in \".local.\"");
    return ServiceInfo{std::string(kServiceType),
                       std::move(instance_name),
                       std::move(host_name),
                       port,
                       std::move(e),
                       true};
}

std::expected<LanVuviAdvertisement, std::string> LanVuviAdvertisement::from_resolved_service(
    const ResolvedService& service) {
    static constexpr std::string_view kKnown[] = {
        "svc",    "schema",  "join",    "nodes",           "clients", "max_clients",
        "vram",   "serving", "wanted",  "on_disk",         "vuvi_id", "name",
        "region", "tok_fp",  "details", "proof_challenge", "version", "ep_addr"};
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : service.txt) {
        bool known = false;
        for (auto k : kKnown)
            known |= key == k;
        if (!known) continue;
        std::string v = value && support::utf8::is_valid(*value) ? *value : std::string();
        values.try_emplace(key, std::move(v));  // DNS-SD: the first of a repeated key counts
    }
    auto raw = [&](std::string_view key) -> std::optional<std::string> {
        auto it = values.find(std::string(key));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    if (raw("svc") != std::optional<std::string>("tarnet"))
        return std::unexpected("not a tarnet advertisement");
    std::uint64_t schema = 0;
    if (auto s = values.find("schema"); s != values.end()) {
        auto n = parse_txt_number(values, "schema");
        schema = n && *n <= 255 ? *n : 0;
    }
    if (schema != 1)
        return std::unexpected(fmt::format("unsupported mDNS vuvi schema version {}", schema));
    if (raw("join") != std::optional<std::string>("token-fingerprint"))
        return std::unexpected("unsupported mDNS join material");
    LanVuviAdvertisement ad;
    ad.vuvi_id = optional_txt(values, "vuvi_id");
    ad.name = optional_txt(values, "name");
    ad.region = optional_txt(values, "region");
    ad.serving = unpack_txt_list(raw("serving"));
    ad.wanted = unpack_txt_list(raw("wanted"));
    ad.on_disk = unpack_txt_list(raw("on_disk"));
    auto vram = parse_txt_number(values, "vram");
    if (!vram) return std::unexpected(vram.error());
    auto nodes = parse_txt_number(values, "nodes");
    if (!nodes) return std::unexpected(nodes.error());
    ad.total_vram_bytes = *vram;
    ad.node_count = *nodes;
    ad.client_count = parse_txt_number(values, "clients").value_or(0);
    ad.max_clients = parse_txt_number(values, "max_clients").value_or(0);
    ad.token_fingerprint = optional_txt(values, "tok_fp");
    ad.details_path = optional_txt(values, "details");
    ad.proof_challenge = optional_txt(values, "proof_challenge");
    ad.version = optional_txt(values, "version");
    ad.endpoint_addr = optional_txt(values, "ep_addr");
    return ad;
}

void record_lan_service(std::map<std::string, LanDiscoveredVuvi>& found,
                        const ResolvedService& service, const nostr::VuviFilter& filter,
                        const std::optional<std::string>& supplied_token, std::uint64_t now,
                        const nostr::WarningSink& debug) {
    if (service.service_type.empty() || service.full_name.empty() || service.host_name.empty()
        || service.addresses.empty())
        return;
    auto ad = LanVuviAdvertisement::from_resolved_service(service);
    if (!ad) {
        if (debug)
            debug(fmt::format("Skipping malformed mDNS vuvi advertisement {}: {}",
                              service.full_name, ad.error()));
        return;
    }
    LanDiscoveredVuvi v;
    auto& l = v.listing;
    l.serving = ad->serving;
    l.wanted = ad->wanted;
    l.on_disk = ad->on_disk;
    l.total_vram_bytes = ad->total_vram_bytes;
    l.node_count = ad->node_count;
    l.client_count = ad->client_count;
    l.max_clients = ad->max_clients;
    l.name = ad->name;
    l.region = ad->region;
    l.vuvi_id = ad->vuvi_id;
    nostr::DiscoveredVuvi view{l, "mdns:" + service.full_name, now, std::nullopt};
    if (!filter.matches(view)) return;
    v.token_fingerprint = ad->token_fingerprint;
    v.details_path = ad->details_path;
    v.proof_challenge = ad->proof_challenge;
    v.published_version = ad->version;
    if (ad->token_fingerprint && supplied_token) {
        auto t = support::trim_ascii_white_space(*supplied_token);
        if (!t.empty() && lan_token_fingerprint(t) == *ad->token_fingerprint) {
            v.joinable_with_supplied_token = true;
            v.supplied_token = *supplied_token;
        }
    }
    if (ad->endpoint_addr) {
        auto bytes = support::base64_decode(*ad->endpoint_addr, support::Base64::url_unpadded);
        if (bytes) {
            auto parsed = json::parse(
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            if (parsed) {
                if (auto addr = EndpointAddr::from_json(*parsed))
                    v.endpoint_addr = std::move(*addr);
            }
        }
    }
    v.port = service.port;
    v.host = service.host_name;
    v.instance_name = service.full_name;
    v.addresses = service.addresses;
    v.discovered_at = now;
    found.insert_or_assign(service.full_name, std::move(v));
}

std::string LanDiscoveredVuvi::to_json() const {
    std::string out = "{\"mode\":\"mdns\",\"scope\":\"lan\",\"source\":";
    json::write_string(out, kMdnsSource);
    out += ",\"service_type\":";
    json::write_string(out, kServiceType);
    out += ",\"instance_name\":";
    json::write_string(out, instance_name);
    out += ",\"host\":";
    json::write_string(out, host);
    out += ",\"port\":" + std::to_string(port) + ",\"addresses\":[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) out += ",";
        json::write_string(out, addresses[i]);
    }
    out += "],\"listing\":" + nostr::write_listing(listing);
    write_optional(out, "token_fingerprint", token_fingerprint);
    write_optional(out, "details_path", details_path);
    write_optional(out, "proof_challenge", proof_challenge);
    out += ",\"join_material\":\"requires_supplied_token\",\"joinable_with_supplied_token\":";
    out += joinable_with_supplied_token ? "true" : "false";
    write_optional(out, "published_version", published_version);
    out += ",\"discovered_at\":" + std::to_string(discovered_at) + "}";
    return out;
}

}  // namespace tarnet_host_runtime::network::discovery

namespace tarnet_host_runtime::network::discovery {

std::optional<std::pair<std::string, nostr::DiscoveredVuvi>> LanDiscoveredVuvi::to_join_candidate()
    const {
    if (!joinable_with_supplied_token || !supplied_token) return std::nullopt;
    nostr::DiscoveredVuvi found{listing, "mdns:" + instance_name, discovered_at, std::nullopt};
    found.listing.invite_token = *supplied_token;
    return std::pair{*supplied_token, std::move(found)};
}

}  // namespace tarnet_host_runtime::network::discovery
