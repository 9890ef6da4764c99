#include "tarnet_host_runtime/network/lan_beacon/beacon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "support/async/runtime.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"
#include "vuvi/connections/invite.hpp"

namespace tarnet_host_runtime::network::lan_beacon {

namespace async = support::async;
namespace json = support::json;

namespace {

std::string errno_text(int e) {
    return fmt::format("{} (os error {})", std::strerror(e), e);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, a.ip.data(), 4);
    sa.sin_port = htons(a.port);
    return sa;
}

bool is_multicast(const SocketAddr& a) {
    return a.v4 && (a.ip[0] & 0xF0) == 0xE0;
}

std::string short_hex(const PeerId& id) {
    return support::hex_encode(std::span<const std::uint8_t>(id.data(), 5));
}

std::expected<std::shared_ptr<Fd>, std::string> bind_beacon_listener(const BeaconOptions& o) {
    auto fd = std::make_shared<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd->get() < 0) return std::unexpected(errno_text(errno));
    int one = 1;
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return std::unexpected(errno_text(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(o.port);
    if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return std::unexpected(errno_text(errno));
    if (is_multicast(o.group)) {
        ip_mreq mreq{};
        std::memcpy(&mreq.imr_multiaddr, o.group.ip.data(), 4);
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(fd->get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
            return std::unexpected(errno_text(errno));
    }
    int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(errno_text(errno));
    return fd;
}

struct Received {
    std::optional<std::string> datagram;
    std::optional<std::string> error;
};

// Waits up to `wait` for a datagram (blocking; runs on the blocking pool).
Received receive(const Fd& fd, std::chrono::milliseconds wait, std::vector<char>& buffer) {
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0)
        return {std::nullopt, errno == EINTR ? std::nullopt : std::optional(errno_text(errno))};
    if (n == 0) return {};
    auto got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
        return {std::nullopt, errno_text(errno)};
    }
    return {std::string(buffer.data(), static_cast<std::size_t>(got)), std::nullopt};
}

bool readable_now(const Fd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::string BeaconMessage::to_json() const {
    std::string out = "{\"v\":" + std::to_string(v) + ",\"id\":";
    json::write_string(out, id);
    out += ",\"vuvi_id\":";
    if (vuvi_id) {
        json::write_string(out, *vuvi_id);
    } else {
        out += "null";
    }
    out += ",\"addr\":";
    json::write_string(out, addr);
    out += "}";
    return out;
}

std::optional<BeaconMessage> parse_beacon(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::nullopt;
    const json::Value* v = nullptr;
    const json::Value* id = nullptr;
    const json::Value* vuvi = nullptr;
    const json::Value* addr = nullptr;
    if (const auto* arr = parsed->get_array()) {
        if (arr->size() != 4) return std::nullopt;
        v = &(*arr)[0];
        id = &(*arr)[1];
        vuvi = &(*arr)[2];
        addr = &(*arr)[3];
    } else if (const auto* obj = parsed->get_object()) {
        if (!obj->duplicates().empty()) return std::nullopt;
        v = obj->find("v");
        id = obj->find("id");
        vuvi = obj->find("vuvi_id");
        addr = obj->find("addr");
    } else {
        return std::nullopt;
    }
    if (!v || !id || !addr) return std::nullopt;
    auto version = v->get_u64();
    auto id_text = id->get_string();
    auto addr_text = addr->get_string();
    if (!version || *version > 255 || !v->is_u64() || !id_text || !addr_text) return std::nullopt;
    BeaconMessage m;
    m.v = static_cast<std::uint8_t>(*version);
    m.id = std::string(*id_text);
    m.addr = std::string(*addr_text);
    if (vuvi && !vuvi->is_null()) {
        auto s = vuvi->get_string();
        if (!s) return std::nullopt;
        m.vuvi_id = std::string(*s);
    }
    return m;
}

std::optional<std::string> encode_endpoint_addr(const EndpointAddr& addr) {
    return vuvi::connections::encode_endpoint_addr_token(addr);
}

std::optional<EndpointAddr> decode_endpoint_addr(std::string_view token) {
    auto bytes = support::base64_decode(token, support::Base64::url_unpadded);
    if (!bytes) return std::nullopt;
    auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!parsed) return std::nullopt;
    auto addr = EndpointAddr::from_json(*parsed);
    if (!addr) return std::nullopt;
    return std::move(*addr);
}

std::vector<SocketAddr> unicast_destinations(const std::vector<EndpointAddr>& peers,
                                             const std::vector<EndpointAddr>& join_targets,
                                             std::uint16_t port) {
    std::vector<SocketAddr> out;
    for (const auto* list : {&peers, &join_targets})
        for (const auto& addr : *list)
            for (auto c : tarnet_membership::lan_ipv4_candidates(addr)) {
                c.port = port;
                out.push_back(c);
            }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::expected<std::optional<std::string>, std::string> beacon_payload(BeaconNode& node) {
    auto addr = node.endpoint_addr();
    bool usable = std::any_of(addr.addrs.begin(), addr.addrs.end(), [](const auto& t) {
        if (t.kind != tarnet_membership::TransportAddr::Kind::Ip || !t.ip.v4) return false;
        bool unspecified = t.ip.ip[0] == 0 && t.ip.ip[1] == 0 && t.ip.ip[2] == 0 && t.ip.ip[3] == 0;
        return t.ip.ip[0] != 127 && !unspecified;
    });
    if (!usable) return std::optional<std::string>();
    BeaconMessage m;
    m.id = support::hex_encode(node.id());
    m.vuvi_id = node.vuvi_id();
    auto token = encode_endpoint_addr(addr);
    if (!token) return std::unexpected("encode endpoint addr");
    m.addr = std::move(*token);
    return std::optional<std::string>(m.to_json());
}

void emit_blocking(const SocketAddr& group, const std::vector<SocketAddr>& destinations,
                   std::string_view payload, BeaconNode* log_to) {
    auto trace = [&](std::string text) {
        if (log_to) log_to->log(BeaconLogLevel::trace, text);
    };
    {
        Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int ttl = 1;
        auto to = to_sockaddr(group);
        if (s.get() < 0
            || (is_multicast(group)
                && ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            || ::sendto(s.get(), payload.data(), payload.size(), 0,
                        reinterpret_cast<sockaddr*>(&to), sizeof to)
                   < 0)
            trace(fmt::format("LAN beacon multicast failed: {}", errno_text(errno)));
    }
    for (const auto& dest : destinations) {
        Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        auto to = to_sockaddr(dest);
        bool ok = s.get() >= 0
                  && ::sendto(s.get(), payload.data(), payload.size(), 0,
                              reinterpret_cast<sockaddr*>(&to), sizeof to)
                         >= 0;
        trace(fmt::format("LAN beacon unicast to {}: {}", dest.to_string(),
                          ok ? std::string("Ok(())") : "Err(" + errno_text(errno) + ")"));
    }
}

async::Task<void> handle_beacon(BeaconNode& node, std::string bytes) {
    auto m = parse_beacon(bytes);
    if (!m || m->v != 1) co_return;
    auto addr = decode_endpoint_addr(m->addr);
    if (!addr) co_return;
    if (addr->id == node.id()) co_return;  // our own beacon, back through multicast loopback
    auto own_vuvi = node.vuvi_id();
    if (own_vuvi && m->vuvi_id && *own_vuvi != *m->vuvi_id) co_return;
    if (node.connected_peer_ids().contains(addr->id)) co_return;
    auto who = short_hex(addr->id);
    node.log(BeaconLogLevel::info,
             fmt::format("LAN beacon: dialing peer {} on advertised LAN address", who));
    auto dialing = node.dial_peer_addr(std::move(*addr));
    auto dialed = co_await dialing;
    if (!dialed)
        node.log(BeaconLogLevel::debug,
                 fmt::format("LAN beacon dial to {} failed (will retry): {}", who, dialed.error()));
}

namespace {

async::Task<void> emit_once(std::shared_ptr<BeaconNode> node, const BeaconOptions& options) {
    auto payload = beacon_payload(*node);
    if (!payload) {
        node->log(BeaconLogLevel::trace,
                  fmt::format("LAN beacon emit failed: {}", payload.error()));
        co_return;
    }
    if (!*payload) co_return;
    auto destinations =
        unicast_destinations(node->peer_addrs(), node->join_target_addrs(), options.port);
    auto job = async::spawn_blocking(
        [group = options.group, destinations = std::move(destinations), text = std::move(**payload),
         node] { emit_blocking(group, destinations, text, node.get()); });
    auto done = co_await job.join();
    if (!done)
        node->log(BeaconLogLevel::warn,
                  fmt::format("LAN beacon emit task failed (err: {})", done.error().message));
}

}  // namespace

async::Task<std::expected<void, std::string>> run(std::shared_ptr<BeaconNode> node,
                                                  BeaconOptions options) {
    auto listener = bind_beacon_listener(options);
    if (!listener)
        co_return std::unexpected(fmt::format("bind LAN beacon listener: {}", listener.error()));
    auto fd = std::move(*listener);
    auto buffer = std::make_shared<std::vector<char>>(kReceiveBuffer, 0);
    node->log(BeaconLogLevel::debug,
              fmt::format("LAN beacon active on {}:{} (self={})", kMulticastGroup, options.port,
                          short_hex(node->id())));
    std::minstd_rand coin(std::random_device{}());
    auto next_tick = async::Clock::now();
    for (;;) {
        auto now = async::Clock::now();
        if (now >= next_tick) {
            // Neither a due tick nor a waiting datagram goes first every time.
            if (!(readable_now(*fd) && (coin() & 1))) {
                auto emitting = emit_once(node, options);
                co_await emitting;
                next_tick += kEmitPeriod;  // missed ticks follow one after another
                continue;
            }
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(next_tick - now, async::Duration::zero()));
        // Short waits keep a cancelled task from holding a blocking worker for long.
        wait = std::min(wait, std::chrono::milliseconds(250));
        auto job =
            async::spawn_blocking([fd, buffer, wait] { return receive(*fd, wait, *buffer); });
        auto got = co_await job.join();
        if (!got) co_return std::expected<void, std::string>{};  // cancelled: the node stops
        if (got->error) {
            node->log(BeaconLogLevel::trace, fmt::format("LAN beacon recv error: {}", *got->error));
        } else if (got->datagram) {
            auto handling = handle_beacon(*node, std::move(*got->datagram));
            co_await handling;
        }
    }
}

}  // namespace tarnet_host_runtime::network::lan_beacon
