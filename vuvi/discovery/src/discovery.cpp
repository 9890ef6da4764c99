#include "tarnet_host_runtime/network/nostr/discovery.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "decimal.hpp"
#include "support/async/runtime.hpp"
#include "support/encoding.hpp"
#include "tarnet_types/text.hpp"
#include "vuvi/node_identity/invite.hpp"

namespace tarnet_host_runtime::network::nostr {

namespace sn = support::nostr;
namespace async = support::async;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string npub_of(const sn::Event& e) {
    sn::Key32 key{};
    auto bytes = support::hex_decode(e.pubkey);
    if (!bytes || bytes->size() != key.size()) return e.pubkey;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return sn::encode_npub(key);
}

std::uint64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void say(const WarningSink& warn, std::string text) {
    if (warn) warn(text);
}

}  // namespace

bool VuviFilter::matches(const DiscoveredVuvi& vuvi) const {
    const auto& l = vuvi.listing;
    if (name && !(l.name && ascii_iequal(*l.name, *name))) return false;
    if (model) {
        auto needle = tarnet_types::text::lower_full(*model);
        bool hit = false;
        for (const auto* list : {&l.serving, &l.wanted, &l.on_disk}) {
            for (const auto& entry : *list) {
                if (tarnet_types::text::lower_full(entry).find(needle) != std::string::npos) {
                    hit = true;
                    break;
                }
            }
            if (hit) break;
        }
        if (!hit) return false;
    }
    if (min_vram_gb && *min_vram_gb > static_cast<double>(l.total_vram_bytes) / 1'000'000'000.0)
        return false;
    if (region && !(l.region && ascii_iequal(*l.region, *region))) return false;
    return true;
}

async::Task<std::expected<std::unique_ptr<DiscoveryClient>, std::string>> DiscoveryClient::create(
    std::vector<std::string> relay_urls, WarningSink warn) {
    auto client = std::make_unique<DiscoveryClient>();
    std::size_t added = 0;
    for (const auto& url : relay_urls) {
        if (auto ok = client->pool_.add_relay(url); !ok) {
            say(warn, fmt::format("Nostr relay {}: {}", url, ok.error()));
            continue;
        }
        ++added;
    }
    if (added == 0)
        co_return std::unexpected(
            fmt::format("Could not connect to any Nostr relay (tried {})", relay_urls.size()));
    auto connecting = client->pool_.connect();
    co_await connecting;
    co_return client;
}

sn::Filter listing_query() {
    sn::Filter f;
    f.kinds = {kListingKind};
    f.tags['k'] = {std::string(kListingTag)};
    f.limit = 100;
    return f;
}

std::map<std::string, sn::Event> latest_events_by_pubkey(std::vector<sn::Event> events) {
    std::sort(events.begin(), events.end(), [](const sn::Event& a, const sn::Event& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id < b.id;  // hex of equal length orders as the bytes do
    });
    std::map<std::string, sn::Event> out;
    for (auto& e : events) {
        auto it = out.find(e.pubkey);
        if (it == out.end()) {
            out.emplace(e.pubkey, std::move(e));
        } else if (e.created_at > it->second.created_at) {
            it->second = std::move(e);
        }
    }
    return out;
}

std::optional<DiscoveredVuvi> parse_discovered_vuvi(const sn::Event& event, std::uint64_t now,
                                                    const WarningSink& warn) {
    std::optional<std::uint64_t> expires_at;
    for (const auto& tag : event.tags) {
        if (tag.empty() || tag[0] != "expiration") continue;
        if (tag.size() >= 2) {
            if (auto v = detail::parse_decimal_u64(tag[1])) {
                if (*v < now) return std::nullopt;
                expires_at = *v;
            }
        }
        break;  // only the first expiration tag counts
    }
    auto listing = read_listing(event.content);
    if (!listing) {
        say(warn, fmt::format("Skipping Nostr listing from {}: bad JSON: {}", npub_of(event),
                              listing.error()));
        return std::nullopt;
    }
    if (auto addr = vuvi::node_identity::decode_invite_token(listing->invite_token); !addr) {
        say(warn, fmt::format("Skipping Nostr listing from {}: {}", npub_of(event), addr.error()));
        return std::nullopt;
    }
    return DiscoveredVuvi{std::move(*listing), npub_of(event), event.created_at, expires_at};
}

void sort_by_size(std::vector<DiscoveredVuvi>& list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.listing.node_count != b.listing.node_count)
            return a.listing.node_count > b.listing.node_count;
        return a.listing.total_vram_bytes > b.listing.total_vram_bytes;
    });
}

async::Task<std::expected<std::vector<DiscoveredVuvi>, std::string>> discover(
    std::vector<std::string> relay_urls, VuviFilter filter, DiscoveryClient* client,
    WarningSink warn) {
    std::unique_ptr<DiscoveryClient> own;
    if (!client) {
        auto creating = DiscoveryClient::create(std::move(relay_urls), warn);
        auto built = co_await creating;
        if (!built) co_return std::unexpected(built.error());
        own = std::move(*built);
        client = own.get();
    }
    std::vector<DiscoveredVuvi> out;
    auto fetching = client->pool().fetch(listing_query(), kFetchWait);
    auto events = co_await fetching;
    if (!events) {
        say(warn, fmt::format("Nostr fetch failed: {}", events.error()));
    } else {
        auto now = unix_now();
        for (auto& [key, event] : latest_events_by_pubkey(std::move(*events))) {
            auto vuvi = parse_discovered_vuvi(event, now, warn);
            if (vuvi && filter.matches(*vuvi)) out.push_back(std::move(*vuvi));
        }
        sort_by_size(out);
    }
    if (own) {
        auto closing = own->pool().disconnect();
        co_await closing;
    }
    co_return out;
}

}  // namespace tarnet_host_runtime::network::nostr
