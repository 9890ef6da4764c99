#include "tarnet_host_runtime/network/nostr/listing.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace tarnet_host_runtime::network::nostr {

namespace json = support::json;

namespace {

void write_strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
    w.key(key).begin_array();
    for (const auto& s : list)
        w.value(s);
    w.end_array();
}

void write_listing_to(json::Writer& w, const VuviListing& l) {
    w.begin_object();
    w.key("invite_token").value(l.invite_token);
    write_strings(w, "serving", l.serving);
    write_strings(w, "wanted", l.wanted);
    write_strings(w, "on_disk", l.on_disk);
    w.key("total_vram_bytes").value(l.total_vram_bytes);
    w.key("node_count").value(l.node_count);
    w.key("client_count").value(l.client_count);
    w.key("max_clients").value(l.max_clients);
    if (l.name) w.key("name").value(*l.name);
    if (l.region) w.key("region").value(*l.region);
    if (l.vuvi_id) w.key("vuvi_id").value(*l.vuvi_id);
    w.end_object();
}

void write_discovered_to(json::Writer& w, const DiscoveredVuvi& d) {
    w.begin_object();
    w.key("listing");
    write_listing_to(w, d.listing);
    w.key("publisher_npub").value(d.publisher_npub);
    w.key("published_at").value(d.published_at);
    w.key("expires_at");
    if (d.expires_at) {
        w.value(*d.expires_at);
    } else {
        w.null();
    }
    w.end_object();
}

std::expected<std::uint64_t, std::string> read_u64(const json::Value& v, std::string_view key) {
    // Only plain non-negative integers: the parser keeps "2.0", "1e3" and values beyond 64 bits
    // as floating point, and negative ones as negative integers.
    if (!v.is_u64())
        return std::unexpected(
            fmt::format("{}: expected a non-negative integer, found {}", key, json::describe(v)));
    return v.as_u64();
}

std::expected<std::vector<std::string>, std::string> read_strings(const json::Value& v,
                                                                  std::string_view key) {
    const auto* arr = v.get_array();
    if (!arr)
        return std::unexpected(
            fmt::format("{}: expected an array of strings, found {}", key, json::describe(v)));
    std::vector<std::string> out;
    out.reserve(arr->size());
    for (const auto& item : *arr) {
        auto s = item.get_string();
        if (!s)
            return std::unexpected(
                fmt::format("{}: expected a string, found {}", key, json::describe(item)));
        out.emplace_back(*s);
    }
    return out;
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const json::Value& v,
                                                                            std::string_view key) {
    if (v.is_null()) return std::optional<std::string>();
    auto s = v.get_string();
    if (!s)
        return std::unexpected(
            fmt::format("{}: expected a string, found {}", key, json::describe(v)));
    return std::optional<std::string>(std::string(*s));
}

}  // namespace

std::string write_listing(const VuviListing& listing) {
    std::string out;
    json::Writer w(out);
    write_listing_to(w, listing);
    return out;
}

std::expected<VuviListing, std::string> read_listing(std::string_view content) {
    auto parsed = json::parse(content);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    const auto* obj = parsed->get_object();
    if (!obj)
        return std::unexpected(
            fmt::format("expected a listing object, found {}", json::describe(*parsed)));
    if (!obj->duplicates().empty())
        return std::unexpected(fmt::format("duplicate field `{}`", obj->duplicates().front().key));
    VuviListing l;
    bool token = false, serving = false, vram = false, nodes = false;
    for (const auto& [key, value] : *obj) {
        if (key == "invite_token") {
            auto s = value.get_string();
            if (!s)
                return std::unexpected(fmt::format("invite_token: expected a string, found {}",
                                                   json::describe(value)));
            l.invite_token = std::string(*s);
            token = true;
        } else if (key == "serving" || key == "wanted" || key == "on_disk") {
            auto list = read_strings(value, key);
            if (!list) return std::unexpected(list.error());
            (key == "serving"  ? l.serving
             : key == "wanted" ? l.wanted
                               : l.on_disk) = std::move(*list);
            serving |= key == "serving";
        } else if (key == "total_vram_bytes" || key == "node_count" || key == "client_count"
                   || key == "max_clients") {
            auto n = read_u64(value, key);
            if (!n) return std::unexpected(n.error());
            if (key == "total_vram_bytes") {
                l.total_vram_bytes = *n;
                vram = true;
            } else if (key == "node_count") {
                l.node_count = *n;
                nodes = true;
            } else if (key == "client_count") {
                l.client_count = *n;
            } else {
                l.max_clients = *n;
            }
        } else if (key == "name" || key == "region" || key == "vuvi_id") {
            auto s = read_optional_string(value, key);
            if (!s) return std::unexpected(s.error());
            (key == "name" ? l.name : key == "region" ? l.region : l.vuvi_id) = std::move(*s);
        }
    }
    if (!token) return std::unexpected("missing field `invite_token`");
    if (!serving) return std::unexpected("missing field `serving`");
    if (!vram) return std::unexpected("missing field `total_vram_bytes`");
    if (!nodes) return std::unexpected("missing field `node_count`");
    return l;
}

std::string write_discovered(const DiscoveredVuvi& vuvi) {
    std::string out;
    json::Writer w(out);
    write_discovered_to(w, vuvi);
    return out;
}

std::string write_discovered_list(const std::vector<DiscoveredVuvi>& list) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& d : list)
        write_discovered_to(w, d);
    w.end_array();
    return out;
}

std::optional<support::nostr::Event> build_listing_event(const VuviListing& listing,
                                                         const support::SecretArray<32>& secret,
                                                         std::uint64_t created_at,
                                                         std::uint64_t expires_after) {
    return support::nostr::sign_event(secret.bytes(), created_at, kListingKind,
                                      {{"d", std::string(kListingTag)},
                                       {"k", std::string(kListingTag)},
                                       {"expiration", std::to_string(created_at + expires_after)}},
                                      write_listing(listing));
}

}  // namespace tarnet_host_runtime::network::nostr
