#include "tarnet_membership/peer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "support/text.hpp"

namespace tarnet_membership {

using support::json::Value;

std::string short_id(const PeerId& id) {
    return support::hex_encode(std::span(id).first(5));
}

std::optional<PeerId> peer_id_from(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    PeerId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

// ---- roles ---------------------------------------------------------------------------------

std::string NodeRole::debug_string() const {
    switch (kind) {
        case Kind::Worker:
            return "Worker";
        case Kind::Host:
            return fmt::format("Host {{ http_port: {} }}", http_port);
        case Kind::Client:
            return "Client";
    }
    return "Worker";
}

Value NodeRole::to_json() const {
    switch (kind) {
        case Kind::Worker:
            return Value("Worker");
        case Kind::Client:
            return Value("Client");
        case Kind::Host: {
            Value inner = Value::object();
            inner["http_port"] = Value(static_cast<std::uint64_t>(http_port));
            Value outer = Value::object();
            outer["Host"] = std::move(inner);
            return outer;
        }
    }
    return Value("Worker");
}

std::expected<NodeRole, std::string> NodeRole::from_json(const Value& v) {
    if (auto s = v.get_string()) {
        if (*s == "Worker") return worker();
        if (*s == "Client") return client();
        return std::unexpected(fmt::format("unknown node role `{}`", *s));
    }
    if (const Value* host = v.find("Host")) {
        auto port = (*host)["http_port"].get_u64();
        if (!port || *port > 0xffff)
            return std::unexpected("`Host.http_port` must be a port number");
        return NodeRole::host(static_cast<std::uint16_t>(*port));
    }
    return std::unexpected("a node role is \"Worker\", \"Client\" or {\"Host\": {...}}");
}

// ---- addresses -----------------------------------------------------------------------------

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr a;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        a.v4 = false;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p > 0xffff || port.empty()) {
        return std::nullopt;
    }
    a.port = static_cast<std::uint16_t>(p);
    std::string h(host);
    if (inet_pton(a.v4 ? AF_INET : AF_INET6, h.c_str(), a.ip.data()) != 1) return std::nullopt;
    return a;
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
    return v4 ? fmt::format("{}:{}", buf, port) : fmt::format("[{}]:{}", buf, port);
}

namespace {

bool in_net(const SocketAddr& a, std::uint32_t net, int bits) {
    std::uint32_t ip = static_cast<std::uint32_t>(a.ip[0]) << 24
                       | static_cast<std::uint32_t>(a.ip[1]) << 16
                       | static_cast<std::uint32_t>(a.ip[2]) << 8 | a.ip[3];
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ip & mask) == (net & mask);
}

bool is_private_v4(const SocketAddr& a) {
    return in_net(a, 0x0a000000, 8) || in_net(a, 0xac100000, 12) || in_net(a, 0xc0a80000, 16);
}

}  // namespace

bool is_public_ipv4_candidate(const SocketAddr& a) {
    if (!a.v4) return false;
    struct Net {
        std::uint32_t net;
        int bits;
    };
    static constexpr Net excluded[] = {
        {0x00000000, 8},   // "this network"
        {0x0a000000, 8},   // private
        {0x64400000, 10},  // shared address space
        {0x7f000000, 8},   // loopback
        {0xa9fe0000, 16},  // link-local
        {0xac100000, 12},  // private
        {0xc0000000, 24},  // protocol assignments
        {0xc0000200, 24},  // documentation
        {0xc0a80000, 16},  // private
        {0xc6120000, 15},  // benchmarking
        {0xc6336400, 24},  // documentation
        {0xcb007100, 24},  // documentation
        {0xe0000000, 4},   // multicast
        {0xf0000000, 4},   // reserved and broadcast
    };
    return std::none_of(std::begin(excluded), std::end(excluded),
                        [&](const Net& n) { return in_net(a, n.net, n.bits); });
}

void EndpointAddr::insert(TransportAddr addr) {
    auto it = std::lower_bound(addrs.begin(), addrs.end(), addr);
    if (it != addrs.end() && *it == addr) return;
    addrs.insert(it, std::move(addr));
}

Value EndpointAddr::to_json_value() const {
    auto parsed = support::json::parse(to_json());
    return parsed ? *parsed : Value();
}

std::string EndpointAddr::to_json() const {
    std::string out;
    support::json::Writer w(out);
    w.begin_object();
    w.member("id", support::hex_encode(id));
    w.key("addrs").begin_array();
    for (const auto& a : addrs) {
        w.begin_object();
        switch (a.kind) {
            case TransportAddr::Kind::Relay:
                w.member("Relay", a.relay_url);
                break;
            case TransportAddr::Kind::Ip:
                w.member("Ip", a.ip.to_string());
                break;
            case TransportAddr::Kind::Custom:
                w.key("Custom").begin_object();
                w.member("id", a.custom_id);
                w.key("data").begin_array();
                for (auto b : a.custom_data)
                    w.value(static_cast<std::uint64_t>(b));
                w.end_array();
                w.end_object();
                break;
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::expected<EndpointAddr, std::string> EndpointAddr::from_json(const Value& v) {
    EndpointAddr out;
    auto id = v["id"].get_string();
    if (!id || !support::hex_decode_into(*id, out.id)) {
        return std::unexpected("`id` must be 64 hexadecimal digits");
    }
    const auto* arr = v["addrs"].get_array();
    if (arr == nullptr) return std::unexpected("`addrs` must be a list");
    for (const auto& e : *arr) {
        TransportAddr t;
        if (auto relay = e["Relay"].get_string()) {
            t.kind = TransportAddr::Kind::Relay;
            t.relay_url = std::string(*relay);
        } else if (auto ip = e["Ip"].get_string()) {
            auto sa = SocketAddr::parse(*ip);
            if (!sa) return std::unexpected(fmt::format("`{}` is not a socket address", *ip));
            t.kind = TransportAddr::Kind::Ip;
            t.ip = *sa;
        } else if (const Value* custom = e.find("Custom")) {
            auto cid = (*custom)["id"].get_u64();
            const auto* data = (*custom)["data"].get_array();
            if (!cid || data == nullptr) return std::unexpected("`Custom` needs `id` and `data`");
            t.kind = TransportAddr::Kind::Custom;
            t.custom_id = *cid;
            for (const auto& b : *data) {
                auto n = b.get_u64();
                if (!n || *n > 255) return std::unexpected("`Custom.data` must be bytes");
                t.custom_data.push_back(static_cast<std::uint8_t>(*n));
            }
        } else {
            return std::unexpected(
                "an address is {\"Relay\": ...}, {\"Ip\": ...} or {\"Custom\": ...}");
        }
        out.insert(std::move(t));
    }
    return out;
}

std::vector<SocketAddr> lan_ipv4_candidates(const EndpointAddr& addr) {
    std::vector<SocketAddr> out;
    for (const auto& a : addr.addrs) {
        if (a.kind == TransportAddr::Kind::Ip && a.ip.v4 && is_private_v4(a.ip)) {
            out.push_back(a.ip);
        }
    }
    return out;
}

// ---- announcements -------------------------------------------------------------------------

std::vector<ModelThroughputHint> sanitize_model_throughput_hints(
    std::vector<ModelThroughputHint> hints) {
    std::vector<ModelThroughputHint> out;
    std::set<std::string> seen;
    for (auto& h : hints) {
        h.model_name = std::string(support::trim_unicode_white_space(h.model_name));
        if (h.model_name.empty() || !seen.insert(h.model_name).second) continue;
        out.push_back(std::move(h));
    }
    return out;
}

void ModelThroughputHint::write_json(support::json::Writer& w) const {
    w.begin_object();
    w.member("model_name", model_name);
    w.member("avg_tokens_per_second_milli", avg_tokens_per_second_milli);
    w.member("throughput_samples", throughput_samples);
    if (measurement) {
        w.key("measurement").begin_object();
        w.member("observed_at_unix_ms", measurement->observed_at_unix_ms);
        w.member("window_ms", measurement->window_ms);
        w.member("kind", measurement->kind);
        w.end_object();
    }
    w.end_object();
}

tarnet_types::vuvi::ServedModelIdentity unknown_identity(std::string_view model_name) {
    tarnet_types::vuvi::ServedModelIdentity id;
    id.model_name = std::string(model_name);
    id.local_file_name = std::string(model_name) + ".gguf";
    id.source_kind = tarnet_types::vuvi::ServedModelSourceKind::Unknown;
    return id;
}

// ---- the peer record -----------------------------------------------------------------------

PeerInfo peer_info_from_announcement(const EndpointAddr& addr, const PeerAnnouncement& ann,
                                     const tarnet_identity::ownership::OwnershipSummary& owner) {
    PeerInfo p;
    p.id = addr.id;
    p.addr = addr;
    p.announcement = ann;
    p.announcement.addr = addr;
    p.owner = owner;
    if (ann.latency_ms && ann.latency_source == LatencySource::Estimated) {
        p.propagated_latency = PropagatedLatency{*ann.latency_ms, ann.latency_age_ms.value_or(0),
                                                 Clock::now(), ann.latency_observer_id};
    }
    return p;
}

bool PeerInfo::apply_announcement(const PeerAnnouncement& ann, bool* plugin_relevant) {
    const PeerAnnouncement& old = announcement;
    bool relevant = !(old.role == ann.role) || old.serving_models != ann.serving_models
                    || old.hosted_models != ann.hosted_models
                    || old.served_model_descriptors != ann.served_model_descriptors
                    || old.vuvi_id != ann.vuvi_id || !(old.capabilities == ann.capabilities);
    bool changed = !(old == ann) || !(addr == ann.addr);
    if (plugin_relevant != nullptr) *plugin_relevant = relevant;
    if (changed) {
        announcement = ann;
        if (!ann.addr.addrs.empty()) addr = ann.addr;
        announcement.addr = addr;
    }
    return changed;
}

DisplayLatency PeerInfo::display_latency(Instant now) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto since = [&](Instant t) {
        return now > t ? static_cast<std::uint64_t>(duration_cast<milliseconds>(now - t).count())
                       : 0;
    };
    if (latest_rtt_sample) {
        return {latest_rtt_sample->second, since(latest_rtt_sample->first), LatencySource::Direct,
                std::nullopt};
    }
    if (propagated_latency) {
        std::uint64_t age = propagated_latency->reported_age_ms;
        std::uint64_t extra = since(propagated_latency->received_at);
        age = age > UINT64_MAX - extra ? UINT64_MAX : age + extra;
        return {propagated_latency->latency_ms, age, LatencySource::Estimated,
                propagated_latency->observer};
    }
    return {rtt_ms, 0, LatencySource::Unknown, std::nullopt};
}

// ---- small rules ---------------------------------------------------------------------------

bool version_allowed_for_rebroadcast(const std::optional<std::string>& version) {
    if (!version) return true;
    std::string_view v = support::trim_unicode_white_space(*version);
    v = v.substr(0, v.find('+'));
    v = v.substr(0, v.find('-'));
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return true;
    std::string_view major = v.substr(0, dot);
    std::string_view rest = v.substr(dot + 1);
    std::string_view minor = rest.substr(0, rest.find('.'));
    auto plain_number = [](std::string_view s, std::uint64_t& out) {
        if (s.empty()) return false;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size();
    };
    std::uint64_t ma = 0, mi = 0;
    if (!plain_number(major, ma) || !plain_number(minor, mi)) return true;
    return !(ma == 0 && mi < 60);
}

std::optional<PeerId> resolve_peer_down(const PeerId& own, const PeerId& reported, bool must_go) {
    if (must_go && reported != own) return reported;
    return std::nullopt;
}

std::uint64_t current_time_unix_ms() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tarnet_membership
