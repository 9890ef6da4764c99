// The stream loop of one vuvi connection: read each stream's type byte, admit or refuse the
// stream, limit handlers per connection and hand the stream on.
#include <fmt/format.h>

#include "state.hpp"

namespace vuvi::node {

namespace aio = support::async;
using namespace std::chrono_literals;
using tarnet_membership::short_id;

namespace {

constexpr auto kTypeByteLimit = 5s;
constexpr std::size_t kControlSlots = 8;
constexpr std::size_t kPluginSlots = 32;

struct Accepted {
    std::uint8_t type = 0;
    SendStream send;
    RecvStream recv;
};

aio::Task<std::optional<Accepted>> accept_vuvi_stream(const Node& node, Connection& conn,
                                                      const EndpointId& peer) {
    auto bi = co_await conn.accept_bi();
    if (!bi) {
        node.log(LogLevel::info, fmt::format("Connection to {} closed: {}", short_id(peer),
                                             bi.error().to_string()));
        co_return std::nullopt;
    }
    std::uint8_t byte[1] = {0};
    auto read = co_await aio::with_timeout(bi->recv.read_exact(std::span<std::uint8_t>(byte, 1)),
                                           kTypeByteLimit);
    if (!read || !*read) {
        (void)bi->recv.stop(0);
        co_return std::nullopt;
    }
    co_return Accepted{byte[0], std::move(bi->send), std::move(bi->recv)};
}

void refuse(Accepted& s) {
    (void)s.recv.stop(0);
    (void)s.send.reset(0);
}

std::string hex_type(std::uint8_t t) {
    return fmt::format("0x{:02x}", t);
}

aio::Task<void> run_handler(StreamHandler handler, Node node, IncomingStream stream) {
    co_await handler(std::move(node), std::move(stream));
}

}  // namespace

aio::Task<void> Node::dispatch_streams(Connection conn, EndpointId peer) const {
    using namespace stream_type;
    aio::Semaphore control_slots(kControlSlots);
    aio::Semaphore plugin_slots(kPluginSlots);
    const std::string sid = short_id(peer);
    for (;;) {
        auto next = co_await accept_vuvi_stream(*this, conn, peer);
        if (!next) break;
        Accepted& st = *next;
        const std::uint8_t t = st.type;

        // Admission.
        bool at_once = false;
        bool needs_check = false;
        if (s_->full_model_only) {
            if (t == kGossip)
                at_once = true;
            else if (t == kTunnelHttp || t == kRouteRequest || t == kPeerDown || t == kPeerLeaving
                     || t == kDirectPathRequest)
                needs_check = true;
            else {
                refuse(st);
                continue;
            }
        } else {
            const bool open_policy = s_->trust_policy == TrustPolicy::Off
                                     || s_->trust_policy == TrustPolicy::PreferOwned;
            if (t == kGossip || ((t == kTunnelHttp || t == kRouteRequest) && open_policy))
                at_once = true;
            else
                needs_check = true;
        }
        if (needs_check && !at_once && !co_await is_admitted(peer)) {
            log(LogLevel::warn, "Quarantine: stream " + hex_type(t) + " from unadmitted peer " + sid
                                    + " rejected — peer must complete gossip first");
            if (s_->full_model_only) refuse(st);
            continue;
        }

        // Per-connection slots.
        std::optional<aio::Permit> permit;
        aio::Semaphore* slots = nullptr;
        if (t == kGossip || t == kRouteRequest) slots = &control_slots;
        if (t == kPluginChannel || t == kPluginBulk || t == kPluginVuvi) slots = &plugin_slots;
        if (slots) {
            auto p = slots->try_acquire();
            if (!p) {
                log(LogLevel::warn, "Refusing stream " + hex_type(t) + " from " + sid
                                        + ": too many handlers of this kind on one connection");
                refuse(st);
                continue;
            }
            permit.emplace(std::move(*p));
        }

        // Tunnels go to the tunnel manager; a gone receiver ends the loop.
        if (t == kTunnelHttp) {
            auto sent = co_await s_->http_tunnel_tx.send(
                PeerStream{peer, std::move(st.send), std::move(st.recv)});
            if (!sent) {
                log(LogLevel::warn, "HTTP tunnel receiver dropped");
                co_return;
            }
            continue;
        }
        if (t == kTunnel) {
            auto sent =
                co_await s_->tunnel_tx.send(TunnelStream{std::move(st.send), std::move(st.recv)});
            if (!sent) {
                log(LogLevel::warn, "Tunnel receiver dropped");
                co_return;
            }
            continue;
        }

        if (!has_handler(t)) {
            log(LogLevel::warn, fmt::format("Unknown stream type {} from {}", t, sid));
            continue;
        }
        if (t == kNativeChat) {
            auto p = s_->native_chat_permits.try_acquire();
            if (!p) {
                refuse(st);
                continue;
            }
            permit.emplace(std::move(*p));
        }
        auto handler = stream_handler(*this, t);
        if (!handler) {
            log(LogLevel::warn,
                "No handler for stream " + hex_type(t) + " from " + sid + " on this node");
            refuse(st);
            continue;
        }
        IncomingStream in{peer, t, {}, std::move(st.recv), std::move(permit)};
        if (!receive_only(t)) in.send = std::move(st.send);
        aio::spawn(run_handler(std::move(*handler), clone(), std::move(in))).detach();
    }

    // The connection is gone (or one stream never said what it was).
    co_await handle_closed_connection(*this, std::move(conn), peer);
}

}  // namespace vuvi::node
