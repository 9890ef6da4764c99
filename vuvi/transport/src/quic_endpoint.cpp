// The QUIC endpoint: sockets, routing datagrams to connections, accepting, dialling, relay
// registration and hole punching. Everything below `Engine::start` runs on the strand.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sodium.h>

#include <cstring>
#include <future>

#include "quic.hpp"
#include "relay_proto.hpp"
#include "sockaddr.hpp"

namespace tarnet_transport {

namespace aio = support::async;
using detail::make_error;
using namespace detail::quic;

namespace detail::quic {

namespace {
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxPendingIncoming = 256;
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kRelayPing = std::chrono::seconds(10);
constexpr auto kRelayDead = std::chrono::seconds(30);
constexpr auto kRelayRetry = std::chrono::seconds(2);
constexpr std::array<std::uint8_t, 14> kRelayPrefix = {0xfd, 0x74, 0x72, 0x6c, 0x79, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}  // namespace

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
            .count());
}

void random_bytes(std::uint8_t* p, std::size_t n) {
    randombytes_buf(p, n);
}

Addr Addr::from(const SocketAddr& a) {
    auto sys = to_sys(a);
    Addr r;
    r.ss = sys.ss;
    r.len = sys.len;
    return r;
}

SocketAddr Addr::to_socket_addr() const {
    return from_sys(ss);
}

bool Addr::operator==(const Addr& o) const {
    if (ss.ss_family != o.ss.ss_family) return false;
    return to_socket_addr() == o.to_socket_addr();
}

Addr relay_path_addr(std::size_t i) {
    SocketAddr a;
    a.v4 = false;
    std::copy(kRelayPrefix.begin(), kRelayPrefix.end(), a.ip.begin());
    a.ip[14] = static_cast<std::uint8_t>(i >> 8);
    a.ip[15] = static_cast<std::uint8_t>(i & 0xff);
    a.port = kDefaultRelayPort;
    return Addr::from(a);
}

Addr relay_local_addr(std::size_t i) {
    SocketAddr a;
    a.v4 = false;
    std::copy(kRelayPrefix.begin(), kRelayPrefix.end(), a.ip.begin());
    a.ip[12] = 1;
    a.ip[14] = static_cast<std::uint8_t>(i >> 8);
    a.ip[15] = static_cast<std::uint8_t>(i & 0xff);
    a.port = 1;
    return Addr::from(a);
}

std::optional<std::size_t> relay_index_of(const Addr& a) {
    if (a.ss.ss_family != AF_INET6) return std::nullopt;
    auto s = a.to_socket_addr();
    if (s.v4 || !std::equal(kRelayPrefix.begin(), kRelayPrefix.end(), s.ip.begin()))
        return std::nullopt;
    return (static_cast<std::size_t>(s.ip[14]) << 8) | s.ip[15];
}

// ---- incoming ----------------------------------------------------------------------------------

QIncoming::~QIncoming() {
    // An attempt nobody took is refused.
    std::lock_guard lk(m);
    if (!taken && result && *result) (**result)->close(0, "not-accepted");
}

void QIncoming::settle(Result<std::shared_ptr<ConnCore>> r) {
    {
        std::lock_guard lk(m);
        result = std::move(r);
    }
    sig.bump();
}

aio::Task<Result<Connection>> QIncoming::accept() {
    for (;;) {
        auto w = sig.subscribe();
        {
            std::lock_guard lk(m);
            if (taken)
                co_return std::unexpected(
                    make_error(Error::Kind::invalid_argument, "the attempt was already accepted"));
            if (result) {
                taken = true;
                if (!*result) co_return std::unexpected(result->error());
                Connection c(std::make_shared<ConnHandle>(**result));
                co_return c;
            }
        }
        if (!co_await wait_change(w)) co_return std::unexpected(cancelled_error());
    }
}

// ---- engine ------------------------------------------------------------------------------------

Engine::Engine(EndpointConfig c, EndpointId id_, EndpointCore* core_)
    : cfg(std::move(c)), id(id_), core(core_) {
    random_bytes(reset_secret.data(), reset_secret.size());
}

Engine::~Engine() {
    shutdown();
}

Result<void> Engine::open_sockets() {
    std::vector<SocketAddr> want;
    if (cfg.default_sockets) {
        want.push_back(*SocketAddr::parse("0.0.0.0:0"));
        want.push_back(*SocketAddr::parse("[::]:0"));
    }
    for (const auto& a : cfg.bind_addrs)
        want.push_back(a);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& a = want[i];
        bool is_default = cfg.default_sockets && i < 2;
        auto s = std::make_unique<Socket>(ioc);
        boost::system::error_code ec;
        s->sock.open(a.v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
        if (!ec && !a.v4) s->sock.set_option(asio::ip::v6_only(true), ec);
        auto local = Addr::from(a);
        if (!ec) {
            asio::ip::udp::endpoint ep;
            ep.resize(local.len);
            std::memcpy(ep.data(), local.sa(), local.len);
            s->sock.bind(ep, ec);
        }
        if (ec) {
            if (is_default && !a.v4) continue;  // a host without IPv6
            return std::unexpected(
                make_error(Error::Kind::bind_failed,
                           fmt::format("could not bind {}: {}", a.to_string(), ec.message())));
        }
        s->sock.non_blocking(true, ec);
        s->fd = s->sock.native_handle();
        int size = 4 * 1024 * 1024;
        ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        int one = 1;
        ::setsockopt(s->fd, SOL_UDP, UDP_GRO, &one, sizeof one);  // best effort
        Addr bound;
        bound.len = sizeof bound.ss;
        ::getsockname(s->fd, bound.sa(), &bound.len);
        s->local = bound;
        s->bound = bound.to_socket_addr();
        s->v4 = a.v4;
        sockets.push_back(std::move(s));
    }
    if (sockets.empty())
        return std::unexpected(make_error(Error::Kind::invalid_argument, "no socket to bind"));
    return {};
}

void Engine::start() {
    tick = std::make_unique<asio::steady_timer>(ioc);
    auto self = shared_from_this();
    asio::post(ioc, [self] {
        for (std::size_t i = 0; i < self->sockets.size(); ++i)
            self->receive_loop(i);
        for (std::size_t i = 0; i < self->relays.size(); ++i)
            self->resolve_relay(i);
        self->publish_addr();
        self->on_tick();
    });
    // The strand's thread holds no owning reference: the endpoint's handle owns the engine.
    Engine* raw = this;
    thread = std::thread([raw] {
        auto guard = asio::make_work_guard(raw->ioc);
        raw->ioc.run();
    });
}

void Engine::shutdown() {
    if (!thread.joinable()) return;
    if (std::this_thread::get_id() == thread.get_id()) {
        thread.detach();
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(ioc, [this, &done] { close_all([&done] { done.set_value(); }); });
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ioc.stop();
    ioc.stop();
    thread.join();
    // Handlers still queued hold the engine and its connections; run them out (everything is
    // closed, so they only let go) to break those cycles.
    ioc.restart();
    ioc.poll();
}

void Engine::receive_loop(std::size_t i) {
    auto& s = *sockets[i];
    s.sock.async_wait(
        asio::ip::udp::socket::wait_read, [this, i](const boost::system::error_code& ec) {
            if (ec || closing) return;
            auto& sk = *sockets[i];
            static thread_local std::array<std::uint8_t, 65536> buf;
            for (int n = 0; n < 128; ++n) {
                Addr from;
                iovec iov{buf.data(), buf.size()};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
                msghdr msg{};
                msg.msg_name = from.sa();
                msg.msg_namelen = sizeof from.ss;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                auto got = ::recvmsg(sk.fd, &msg, MSG_DONTWAIT);
                if (got < 0) break;
                from.len = msg.msg_namelen;
                // With receive offload the kernel hands over several datagrams of one sender
                // at once, cut at the size it reports.
                std::size_t seg = static_cast<std::size_t>(got);
                for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
                    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                        if (size > 0) seg = static_cast<std::size_t>(size);
                    }
                auto all = std::span(buf.data(), static_cast<std::size_t>(got));
                for (std::size_t off = 0; off < all.size(); off += seg) {
                    on_datagram(i, from, all.subspan(off, std::min(seg, all.size() - off)));
                    if (closing) return;
                }
            }
            // One flush per connection for the whole batch of datagrams.
            auto touched = std::move(dirty);
            dirty.clear();
            for (auto& c : touched)
                if (!c->closed) c->flush(*this);
            receive_loop(i);
        });
}

void Engine::on_datagram(std::size_t sock, const Addr& from, std::span<std::uint8_t> data) {
    if (relay::is_relay_packet(data)) {
        on_relay_packet(sock, from, data);
        return;
    }
    on_quic(sock, sockets[sock]->local, from, data);
}

void Engine::on_quic(std::size_t sock, const Addr& local, const Addr& from,
                     std::span<std::uint8_t> data) {
    if (data.empty()) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
    std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = by_cid.find(key); it != by_cid.end()) {
        auto c = it->second;
        c->on_packet(*this, local, from, data);
        dirty.insert(c);
        return;
    }
    if (closing || pending_incoming >= kMaxPendingIncoming) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    auto c = std::make_shared<QConn>(weak_from_this(), EndpointId{}, std::string(), true);
    if (!c->init_server(*this, local, from, sock, hd)) return;
    if (auto ri = relay_index_of(from)) c->relay = *ri;
    conns.insert(c);
    ++pending_incoming;
    c->incoming = std::make_shared<QIncoming>();
    if (!relay_index_of(from)) c->incoming->from = from.to_socket_addr();
    core->push_incoming(c->incoming);
    c->on_packet(*this, local, from, data);
    dirty.insert(c);
}

void Engine::send_to(std::size_t sock, const Addr& to, std::span<const std::uint8_t> data) {
    if (sock >= sockets.size()) return;
    // A full send buffer drops the datagram; QUIC's loss recovery sends it again.
    (void)::sendto(sockets[sock]->fd, data.data(), data.size(), MSG_DONTWAIT, to.sa(), to.len);
}

void Engine::send_packet(QConn& c, const Addr& remote, std::size_t sock,
                         std::span<const std::uint8_t> data) {
    if (auto ri = relay_index_of(remote)) {
        if (*ri >= relays.size() || !relays[*ri].server || !c.relay_peer) return;
        auto wrapped = relay::encode_forward(relay::Type::send, *c.relay_peer, data);
        send_to(relays[*ri].socket, *relays[*ri].server, wrapped);
        return;
    }
    send_to(sock, remote, data);
}

void Engine::queue_packet(QConn& c, const Addr& remote, std::size_t sock,
                          std::span<const std::uint8_t> data) {
    if (relay_index_of(remote) || data.size() > batch.buf.size()) {
        send_packet(c, remote, sock, data);
        return;
    }
    if (batch.count > 0
        && (!(batch.to == remote) || batch.sock != sock || data.size() > batch.seg
            || batch.used + data.size() > batch.buf.size() || batch.count >= 64))
        flush_batch();
    if (batch.count == 0) {
        batch.to = remote;
        batch.sock = sock;
        batch.seg = data.size();
    }
    std::memcpy(batch.buf.data() + batch.used, data.data(), data.size());
    batch.used += data.size();
    ++batch.count;
    if (data.size() < batch.seg) flush_batch();  // a shorter packet ends the run
}

void Engine::flush_batch() {
    if (batch.count == 0) return;
    auto all = std::span<const std::uint8_t>(batch.buf.data(), batch.used);
    bool sent = false;
    if (gso && batch.count > 1 && batch.sock < sockets.size()) {
        iovec iov{const_cast<std::uint8_t*>(all.data()), all.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(batch.to.sa());
        msg.msg_namelen = batch.to.len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        auto* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(batch.seg);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        if (::sendmsg(sockets[batch.sock]->fd, &msg, MSG_DONTWAIT) >= 0) {
            sent = true;
        } else if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
            gso = false;  // no segmentation offload here: one datagram per call from now on
        } else {
            sent = true;  // a full buffer drops the lot; loss recovery sends it again
        }
    }
    if (!sent)
        for (std::size_t off = 0; off < all.size(); off += batch.seg)
            send_to(batch.sock, batch.to, all.subspan(off, std::min(batch.seg, all.size() - off)));
    batch.used = batch.count = batch.seg = 0;
}

void Engine::register_cid(const std::string& cid, const std::shared_ptr<QConn>& c) {
    by_cid[cid] = c;
}

void Engine::unregister_cid(const std::string& cid) {
    by_cid.erase(cid);
}

void Engine::forget(const std::shared_ptr<QConn>& c) {
    for (const auto& k : c->cids)
        by_cid.erase(k);
    c->cids.clear();
    conns.erase(c);
}

std::size_t Engine::socket_for(const Addr& remote) const {
    bool v4 = remote.to_socket_addr().v4 && remote.ss.ss_family == AF_INET;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i]->v4 == v4) return i;
    return 0;
}

std::optional<std::size_t> Engine::socket_by_local(const ngtcp2_addr& local) const {
    if (!local.addr || local.addrlen == 0) return std::nullopt;
    Addr a;
    std::memcpy(&a.ss, local.addr, local.addrlen);
    a.len = local.addrlen;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i]->local == a) return i;
    return std::nullopt;
}

// ---- relays ------------------------------------------------------------------------------------

void Engine::resolve_relay(std::size_t i) {
    auto& r = relays[i];
    if (r.server || r.resolving) return;
    // ".invalid" never resolves (RFC 6761); asking a resolver would send the name off the
    // machine for nothing.
    std::string host = r.host;
    if (host.ends_with(".")) host.pop_back();
    if (host == "invalid" || host.ends_with(".invalid")) return;
    if (auto lit = SocketAddr::parse(host.find(':') != std::string::npos ? "[" + host + "]:0"
                                                                         : host + ":0")) {
        auto a = *lit;
        a.port = r.entry.port;
        r.server = Addr::from(a);
        r.socket = socket_for(*r.server);
        return;
    }
    r.resolving = true;
    std::weak_ptr<Engine> weak = weak_from_this();
    std::uint16_t port = r.entry.port;
    std::thread([weak, i, host, port] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        std::optional<Addr> found;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
            for (auto* p = res; p; p = p->ai_next) {
                if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
                Addr a;
                std::memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
                a.len = static_cast<socklen_t>(p->ai_addrlen);
                auto sa = a.to_socket_addr();
                sa.port = port;
                found = Addr::from(sa);
                if (p->ai_family == AF_INET) break;
            }
            ::freeaddrinfo(res);
        }
        auto e = weak.lock();
        if (!e) return;
        asio::post(e->ioc, [e, i, found] {
            if (i >= e->relays.size()) return;
            e->relays[i].resolving = false;
            if (found) {
                e->relays[i].server = *found;
                e->relays[i].socket = e->socket_for(*found);
                e->relay_maintenance();
            }
        });
    }).detach();
}

std::optional<std::size_t> Engine::relay_for_url(const std::string& url) {
    auto norm = parse_relay_url(url);
    if (!norm) return std::nullopt;
    for (std::size_t i = 0; i < relays.size(); ++i)
        if (relays[i].url == *norm) return i;
    if (relays.size() >= 0xffff) return std::nullopt;
    // A peer's home relay that we do not use ourselves: register there too, so it forwards.
    RelayState r;
    r.url = *norm;
    r.entry.url = *norm;
    r.entry.port = kDefaultRelayPort;
    r.from_config = false;
    auto host_start = norm->find("://") + 3;
    r.host = norm->substr(host_start, norm->find('/', host_start) - host_start);
    if (auto colon = r.host.rfind(':');
        colon != std::string::npos && r.host.find(']') == std::string::npos) {
        r.entry.port = static_cast<std::uint16_t>(std::stoi(r.host.substr(colon + 1)));
        r.host = r.host.substr(0, colon);
    }
    if (r.host.starts_with("[")) r.host = r.host.substr(1, r.host.size() - 2);
    relays.push_back(std::move(r));
    resolve_relay(relays.size() - 1);
    relay_maintenance();
    return relays.size() - 1;
}

void Engine::relay_maintenance() {
    auto now = SteadyClock::now();
    bool changed = false;
    for (std::size_t i = 0; i < relays.size(); ++i) {
        auto& r = relays[i];
        if (!r.server) continue;
        if (r.registered && now - r.last_heard > kRelayDead) {
            r.registered = false;
            changed = true;
        }
        auto since = now - r.last_sent;
        if (!r.registered && since >= kRelayRetry) {
            relay::Packet p;
            p.type = relay::Type::register_request;
            p.id = id;
            send_to(r.socket, *r.server, relay::encode(p));
            r.last_sent = now;
        } else if (r.registered && since >= kRelayPing) {
            relay::Packet p;
            p.type = relay::Type::ping;
            random_bytes(p.nonce.data(), 8);
            send_to(r.socket, *r.server, relay::encode(p));
            r.last_sent = now;
        }
    }
    if (changed) publish_addr();
}

void Engine::on_relay_packet(std::size_t sock, const Addr& from, std::span<const std::uint8_t> d) {
    auto p = relay::parse(d);
    if (!p) return;
    // Direct probes between endpoints.
    if (p->type == relay::Type::probe) {
        relay::Packet ack;
        ack.type = relay::Type::probe_ack;
        ack.id = id;
        ack.nonce = p->nonce;
        send_to(sock, from, relay::encode(ack));
        return;
    }
    if (p->type == relay::Type::probe_ack) {
        std::uint64_t nonce = 0;
        std::memcpy(&nonce, p->nonce.data(), 8);
        if (!probes.erase({p->id, nonce})) return;  // not ours
        for (auto& c : conns)
            if (!c->server && !c->closed && c->handshake_done && c->remote_id == p->id
                && c->on_relay_path())
                c->migrate(*this, sockets[sock]->local, from, sock);
        return;
    }
    // Everything else must come from a relay server we talk to.
    std::optional<std::size_t> ri;
    for (std::size_t i = 0; i < relays.size(); ++i)
        if (relays[i].server && *relays[i].server == from) ri = i;
    if (!ri) return;
    auto& r = relays[*ri];
    r.last_heard = SteadyClock::now();
    switch (p->type) {
        case relay::Type::challenge: {
            relay::Packet reg;
            reg.type = relay::Type::register_;
            reg.id = id;
            reg.nonce = p->nonce;
            reg.sig = relay::sign_registration(cfg.secret_key, p->nonce);
            if (r.entry.token) reg.token = *r.entry.token;
            send_to(r.socket, *r.server, relay::encode(reg));
            break;
        }
        case relay::Type::registered:
        case relay::Type::pong: {
            bool was = r.registered;
            r.registered = true;
            auto before = r.observed;
            r.observed = p->addr;
            if (!was || before != r.observed) {
                if (!home_relay || !relays[*home_relay].registered) home_relay = *ri;
                publish_addr();
            }
            break;
        }
        case relay::Type::not_registered:
            r.registered = false;
            r.last_sent = {};
            relay_maintenance();
            publish_addr();
            break;
        case relay::Type::recv: {
            // A QUIC datagram from `p->id`, as if it came from this relay's made-up address.
            auto fake = relay_path_addr(*ri);
            std::vector<std::uint8_t> copy(p->payload.begin(), p->payload.end());
            if (copy.empty()) break;
            ngtcp2_version_cid vc;
            if (ngtcp2_pkt_decode_version_cid(&vc, copy.data(), copy.size(), kCidLen) != 0) break;
            std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
            auto it = by_cid.find(key);
            if (it != by_cid.end()) {
                auto c = it->second;
                if (!c->relay_peer) c->relay_peer = p->id;
                if (!c->relay) c->relay = *ri;
                c->on_packet(*this, relay_local_addr(*ri), fake, copy);
                dirty.insert(c);
                break;
            }
            if (closing || pending_incoming >= kMaxPendingIncoming) break;
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, copy.data(), copy.size()) != 0) break;
            auto c = std::make_shared<QConn>(weak_from_this(), EndpointId{}, std::string(), true);
            c->relay_peer = p->id;
            c->relay = *ri;
            if (!c->init_server(*this, relay_local_addr(*ri), fake, r.socket, hd)) break;
            conns.insert(c);
            ++pending_incoming;
            c->incoming = std::make_shared<QIncoming>();
            core->push_incoming(c->incoming);
            c->on_packet(*this, relay_local_addr(*ri), fake, copy);
            dirty.insert(c);
            break;
        }
        case relay::Type::unknown_peer:
            for (auto& c : std::set<std::shared_ptr<QConn>>(conns))
                if (!c->server && !c->handshake_done && c->relay_peer == p->id && c->on_relay_path()
                    && c->direct_candidates.empty())
                    c->finish_with(*this, make_error(Error::Kind::unreachable,
                                                     "the relay does not know the peer"));
            break;
        case relay::Type::peer_addr:
            if (p->addr) {
                auto a = Addr::from(*p->addr);
                for (auto& c : conns) {
                    if (c->closed || c->remote_id != p->id) continue;
                    // Knock at once: the other side is told at the same moment and knocks
                    // back, which is what opens both NATs.
                    if (std::find(c->direct_candidates.begin(), c->direct_candidates.end(), a)
                        == c->direct_candidates.end())
                        c->direct_candidates.push_back(a);
                    probe(*c, a);
                }
            }
            break;
        default:
            break;
    }
}

void Engine::punch(QConn& c) {
    auto now = SteadyClock::now();
    if (now < c.next_punch) return;
    if (c.punch_rounds >= 10) {
        c.next_punch = now + std::chrono::seconds(15);
        c.punch_rounds = 5;
    } else {
        c.next_punch = now + std::chrono::milliseconds(500);
    }
    ++c.punch_rounds;
    // Ask the relay to tell both sides where the other is seen; then knock on every candidate.
    if (c.relay && *c.relay < relays.size() && relays[*c.relay].server && c.punch_rounds % 4 == 1) {
        relay::Packet req;
        req.type = relay::Type::punch_request;
        req.id = c.remote_id;
        send_to(relays[*c.relay].socket, *relays[*c.relay].server, relay::encode(req));
    }
    for (const auto& a : c.direct_candidates)
        probe(c, a);
}

void Engine::probe(QConn& c, const Addr& to) {
    if (probes.size() > 4096) return;  // bounded, whatever the candidates
    relay::Packet pr;
    pr.type = relay::Type::probe;
    pr.id = id;
    std::uint64_t nonce = 0;
    random_bytes(reinterpret_cast<std::uint8_t*>(&nonce), sizeof nonce);
    std::memcpy(pr.nonce.data(), &nonce, 8);
    probes[{c.remote_id, nonce}] = SteadyClock::now();
    send_to(socket_for(to), to, relay::encode(pr));
}

void Engine::on_tick() {
    if (closing) return;
    relay_maintenance();
    auto now = SteadyClock::now();
    std::erase_if(probes,
                  [&](const auto& kv) { return now - kv.second > std::chrono::seconds(5); });
    for (auto& c : std::set<std::shared_ptr<QConn>>(conns)) {
        if (c->closed || !c->handshake_done) continue;
        if (c->on_relay_path() && (c->relay || !c->direct_candidates.empty())) punch(*c);
        c->update_paths(*this, false);
    }
    tick->expires_after(kTick);
    std::weak_ptr<Engine> weak = weak_from_this();
    tick->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto e = weak.lock()) e->on_tick();
    });
}

void Engine::publish_addr() {
    EndpointAddr a{id, {}};
    if (home_relay && relays[*home_relay].registered) {
        TransportAddr t;
        t.kind = TransportAddr::Kind::Relay;
        t.relay_url = relays[*home_relay].url;
        a.insert(t);
    } else {
        home_relay.reset();
        for (std::size_t i = 0; i < relays.size(); ++i)
            if (relays[i].registered && relays[i].from_config) {
                home_relay = i;
                TransportAddr t;
                t.kind = TransportAddr::Kind::Relay;
                t.relay_url = relays[i].url;
                a.insert(t);
                break;
            }
    }
    // Local addresses: a socket bound to one address gives it; a wildcard socket gives every
    // interface address of its family (loopback only when nothing else exists).
    // Listing the interfaces is a netlink dump, which can stall for a long while when the
    // machine is busy creating or removing network namespaces: this thread also carries the
    // relay registration, so ask only when a wildcard socket needs the answer.
    auto is_wildcard = [](const SocketAddr& b) {
        return std::all_of(b.ip.begin(), b.ip.begin() + (b.v4 ? 4 : 16),
                           [](std::uint8_t x) { return x == 0; });
    };
    bool any_wildcard = std::any_of(sockets.begin(), sockets.end(),
                                    [&](const auto& s) { return is_wildcard(s->bound); });
    std::vector<SocketAddr> ifaddrs_v4, ifaddrs_v6, loop;
    ifaddrs* list = nullptr;
    if (any_wildcard && ::getifaddrs(&list) == 0) {
        for (auto* p = list; p; p = p->ifa_next) {
            if (!p->ifa_addr || !(p->ifa_flags & IFF_UP)) continue;
            int fam = p->ifa_addr->sa_family;
            if (fam != AF_INET && fam != AF_INET6) continue;
            Addr x;
            std::memcpy(&x.ss, p->ifa_addr,
                        fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            x.len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            auto sa = x.to_socket_addr();
            if (fam == AF_INET6 && sa.ip[0] == 0xfe && (sa.ip[1] & 0xc0) == 0x80) continue;
            if (p->ifa_flags & IFF_LOOPBACK)
                loop.push_back(sa);
            else
                (sa.v4 ? ifaddrs_v4 : ifaddrs_v6).push_back(sa);
        }
        ::freeifaddrs(list);
    }
    for (const auto& s : sockets) {
        auto b = s->bound;
        std::vector<SocketAddr> ips;
        if (!is_wildcard(b)) {
            ips.push_back(b);
        } else {
            ips = b.v4 ? ifaddrs_v4 : ifaddrs_v6;
            if (ips.empty())
                for (auto l : loop)
                    if (l.v4 == b.v4) ips.push_back(l);
            for (auto& ip : ips)
                ip.port = b.port;
        }
        for (const auto& ip : ips) {
            TransportAddr t;
            t.kind = TransportAddr::Kind::Ip;
            t.ip = ip;
            a.insert(t);
        }
    }
    NetReport report;
    for (const auto& r : relays) {
        if (!r.registered || !r.observed || !r.observed->v4) continue;
        if (!report.observed_v4) {
            report.observed_v4 = r.observed;
        } else if (*report.observed_v4 != *r.observed) {
            report.mapping_varies_by_dest = true;
        }
    }
    if (report.observed_v4) {
        if (tarnet_membership::is_public_ipv4_candidate(*report.observed_v4))
            report.global_v4 = report.observed_v4;
        TransportAddr t;
        t.kind = TransportAddr::Kind::Ip;
        t.ip = *report.observed_v4;
        a.insert(t);
        if (core->report.first.get() != std::optional<NetReport>(report))
            core->report.first.send(report);
    }
    // The address first: whoever wakes on "online" reads an address that has the relay in it.
    if (core->addr.first.get() != a) core->addr.first.send(a);
    bool online = home_relay.has_value();
    if (core->online.first.get() != online) core->online.first.send(online);
}

void Engine::connect(EndpointAddr addr, std::string alpn,
                     aio::OneShotSender<Result<std::shared_ptr<ConnCore>>> tx) {
    if (closing) {
        (void)tx.send(
            std::unexpected(make_error(Error::Kind::endpoint_closed, "the endpoint is closed")));
        return;
    }
    std::vector<Addr> ips;
    std::optional<std::size_t> relay;
    for (const auto& t : addr.addrs) {
        if (t.kind == TransportAddr::Kind::Ip) {
            auto a = Addr::from(t.ip);
            bool have = false;
            for (auto& s : sockets)
                if (s->v4 == t.ip.v4) have = true;
            if (have) ips.push_back(a);
        } else if (t.kind == TransportAddr::Kind::Relay && !relay) {
            relay = relay_for_url(t.relay_url);
            if (relay && !relays[*relay].server && !relays[*relay].resolving) relay.reset();
        }
    }
    if (!relay && ips.empty()) {
        (void)tx.send(std::unexpected(make_error(
            Error::Kind::unreachable,
            fmt::format("no usable address for {}", tarnet_membership::short_id(addr.id)))));
        return;
    }
    auto c = std::make_shared<QConn>(weak_from_this(), addr.id, alpn, false);
    c->expected_id = addr.id;
    c->direct_candidates = ips;
    Addr remote;
    std::size_t sock;
    if (relay) {
        // Start over the relay, which always gets through, and punch a direct path beside it.
        c->relay = *relay;
        c->relay_peer = addr.id;
        remote = relay_path_addr(*relay);
        sock = relays[*relay].socket;
    } else {
        remote = ips.front();
        sock = socket_for(remote);
    }
    auto local = relay ? relay_local_addr(*relay) : sockets[sock]->local;
    if (!c->init_client(*this, local, remote, sock)) {
        (void)tx.send(std::unexpected(
            make_error(Error::Kind::handshake_failed, c->handshake_problem.empty()
                                                          ? "could not set up the connection"
                                                          : c->handshake_problem)));
        return;
    }
    c->connected = std::move(tx);
    conns.insert(c);
    c->flush(*this);
}

void Engine::close_all(std::function<void()> done) {
    if (!closing) {
        closing = true;
        for (auto& c : std::set<std::shared_ptr<QConn>>(conns))
            c->close_now(*this, 0, "endpoint-closed", true);
        if (tick) tick->cancel();
        for (auto& s : sockets) {
            boost::system::error_code ec;
            s->sock.close(ec);
        }
        {
            std::lock_guard lk(core->m);
            core->closing = true;
            core->incoming.clear();
        }
        core->sig.bump();
        core->online.first.send(false);
    }
    done();
}

}  // namespace detail::quic

// ---- the endpoint handle
// -------------------------------------------------------------------------

namespace {

struct QuicEndpoint final : detail::EndpointCore {
    explicit QuicEndpoint(EndpointId id) : EndpointCore(id) {}
    ~QuicEndpoint() override {
        if (engine) engine->shutdown();
    }
    std::shared_ptr<Engine> engine;

    std::vector<SocketAddr> bound_sockets() const override {
        std::vector<SocketAddr> out;
        for (const auto& s : engine->sockets)
            out.push_back(s->bound);
        return out;
    }

    aio::Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn) override {
        if (alpn.empty() || alpn.size() > 255)
            co_return std::unexpected(
                make_error(Error::Kind::invalid_argument, "an application protocol is required"));
        auto [tx, rx] = aio::oneshot<Result<std::shared_ptr<detail::ConnCore>>>();
        auto e = engine;
        asio::post(e->ioc, [e, addr = std::move(addr), alpn = std::move(alpn),
                            tx = std::move(tx)]() mutable {
            e->connect(std::move(addr), std::move(alpn), std::move(tx));
        });
        auto r = co_await rx.recv();
        if (!r) {
            if (r.error() == aio::AsyncError::cancelled)
                co_return std::unexpected(detail::cancelled_error());
            co_return std::unexpected(
                make_error(Error::Kind::endpoint_closed, "the endpoint closed"));
        }
        if (!*r) co_return std::unexpected(r->error());
        Connection c(std::make_shared<detail::ConnHandle>(std::move(**r)));
        co_return c;
    }

    aio::Task<void> close() override {
        auto [tx, rx] = aio::oneshot<bool>();
        auto e = engine;
        asio::post(e->ioc, [e, tx = std::make_shared<aio::OneShotSender<bool>>(std::move(tx))] {
            e->close_all([tx] { (void)tx->send(true); });
        });
        (void)co_await rx.recv();
    }
};

}  // namespace

const std::vector<std::string>& default_relay_urls() {
    static const std::vector<std::string> urls = {
        "https://usw1.relay.tarnet.invalid./",
        "https://aps1.relay.tarnet.invalid./",
        "https://euc1.relay.tarnet.invalid./",
        "https://use1.relay.tarnet.invalid./",
    };
    return urls;
}

Result<std::string> parse_relay_url(std::string_view url) {
    auto bad = [&](std::string_view why) {
        return std::unexpected(make_error(Error::Kind::invalid_argument,
                                          fmt::format("invalid relay URL `{}`: {}", url, why)));
    };
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return bad("no scheme");
    auto scheme = url.substr(0, scheme_end);
    if (scheme != "https" && scheme != "http") return bad("the scheme must be http or https");
    auto rest = url.substr(scheme_end + 3);
    auto host_end = rest.find_first_of("/?#");
    auto host = rest.substr(0, host_end);
    if (host.empty()) return bad("no host");
    if (host.find('@') != std::string_view::npos) return bad("user information is not allowed");
    for (char ch : host)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == ':'
              || ch == '[' || ch == ']'))
            return bad("the host has characters a host name cannot have");
    std::string out(scheme);
    out += "://";
    for (char ch : host)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out += "/";
    return out;
}

Result<Endpoint> Endpoint::bind(EndpointConfig config) {
    if (config.alpns.empty())
        return std::unexpected(make_error(Error::Kind::invalid_argument,
                                          "at least one application protocol is needed"));
    for (const auto& a : config.alpns)
        if (a.empty() || a.size() > 255)
            return std::unexpected(make_error(Error::Kind::invalid_argument,
                                              "application protocols are 1 to 255 bytes"));
    std::vector<RelayState> relays;
    for (const auto& r : config.relays) {
        auto norm = parse_relay_url(r.url);
        if (!norm) return std::unexpected(norm.error());
        RelayState st;
        st.entry = r;
        st.url = *norm;
        auto host_start = norm->find("://") + 3;
        st.host = norm->substr(host_start, norm->find('/', host_start) - host_start);
        if (st.host.starts_with("[")) {
            st.host = st.host.substr(1, st.host.find(']') - 1);
        } else if (auto colon = st.host.rfind(':'); colon != std::string::npos) {
            st.host = st.host.substr(0, colon);  // the UDP port is the entry's, not the URL's
        }
        relays.push_back(std::move(st));
    }
    auto id = public_key_of(config.secret_key);
    auto ep = std::make_shared<QuicEndpoint>(id);
    auto engine = std::make_shared<Engine>(std::move(config), id, ep.get());
    auto tls = detail::TlsIdentity::create(engine->cfg.secret_key, id);
    if (!tls) return std::unexpected(make_error(Error::Kind::invalid_argument, tls.error()));
    engine->tls = *tls;
    engine->relays = std::move(relays);
    if (auto r = engine->open_sockets(); !r) return std::unexpected(r.error());
    ep->engine = engine;
    engine->start();
    return Endpoint(ep);
}

}  // namespace tarnet_transport
