#include "tarnet_transport/relay_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core.hpp"
#include "relay_proto.hpp"
#include "sockaddr.hpp"

namespace tarnet_transport {

namespace proto = detail::relay;
using Clock = std::chrono::steady_clock;

struct RelayServer::Impl {
    RelayServerConfig cfg;
    int fd = -1;
    SocketAddr local;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::array<std::uint8_t, crypto_generichash_KEYBYTES> secret{};

    struct Registration {
        SocketAddr addr;
        Clock::time_point last;
    };
    std::map<EndpointId, Registration> by_id;  // I/O thread only
    std::map<SocketAddr, EndpointId> by_addr;

    mutable std::mutex stats_m;
    Stats stats;

    void send(const SocketAddr& to, const support::Bytes& b) {
        auto s = detail::to_sys(to);
        (void)::sendto(fd, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&s.ss),
                       s.len);
    }

    // A challenge bound to the sender's address, its id and the minute: nothing to remember.
    std::array<std::uint8_t, 16> challenge(const SocketAddr& from, const EndpointId& id,
                                           std::int64_t minute) const {
        support::Bytes m;
        m.push_back(from.v4 ? 4 : 6);
        m.insert(m.end(), from.ip.begin(), from.ip.end());
        m.push_back(static_cast<std::uint8_t>(from.port >> 8));
        m.push_back(static_cast<std::uint8_t>(from.port));
        m.insert(m.end(), id.begin(), id.end());
        for (int i = 0; i < 8; ++i)
            m.push_back(static_cast<std::uint8_t>(minute >> (8 * i)));
        std::array<std::uint8_t, 16> out{};
        crypto_generichash(out.data(), out.size(), m.data(), m.size(), secret.data(),
                           secret.size());
        return out;
    }

    static std::int64_t minute_now() {
        return std::chrono::duration_cast<std::chrono::minutes>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    void refuse() {
        std::lock_guard lk(stats_m);
        ++stats.refused;
    }

    void handle(const SocketAddr& from, std::span<const std::uint8_t> d) {
        auto p = proto::parse(d);
        if (!p) return;
        auto now = Clock::now();
        auto sender = by_addr.find(from);
        switch (p->type) {
            case proto::Type::register_request: {
                proto::Packet c;
                c.type = proto::Type::challenge;
                c.nonce = challenge(from, p->id, minute_now());
                send(from, proto::encode(c));
                break;
            }
            case proto::Type::register_: {
                auto m = minute_now();
                bool fresh =
                    sodium_memcmp(p->nonce.data(), challenge(from, p->id, m).data(), 16) == 0
                    || sodium_memcmp(p->nonce.data(), challenge(from, p->id, m - 1).data(), 16)
                           == 0;
                bool token_ok =
                    !cfg.token
                    || (p->token.size() == cfg.token->size()
                        && sodium_memcmp(p->token.data(), cfg.token->data(), p->token.size()) == 0);
                if (!fresh || !token_ok || !proto::verify_registration(p->id, p->nonce, p->sig)) {
                    refuse();
                    break;
                }
                if (auto old = by_id.find(p->id); old != by_id.end())
                    by_addr.erase(old->second.addr);
                if (sender != by_addr.end()) by_id.erase(sender->second);
                by_id[p->id] = Registration{from, now};
                by_addr[from] = p->id;
                {
                    std::lock_guard lk(stats_m);
                    ++stats.registrations;
                }
                proto::Packet r;
                r.type = proto::Type::registered;
                r.addr = from;
                send(from, proto::encode(r));
                break;
            }
            case proto::Type::ping: {
                if (sender == by_addr.end()) {
                    proto::Packet n;
                    n.type = proto::Type::not_registered;
                    send(from, proto::encode(n));
                    break;
                }
                by_id[sender->second].last = now;
                proto::Packet r;
                r.type = proto::Type::pong;
                r.nonce = p->nonce;
                r.addr = from;
                send(from, proto::encode(r));
                break;
            }
            case proto::Type::send: {
                if (sender == by_addr.end()) {
                    refuse();
                    proto::Packet n;
                    n.type = proto::Type::not_registered;
                    send(from, proto::encode(n));
                    break;
                }
                by_id[sender->second].last = now;
                auto dst = by_id.find(p->id);
                if (dst == by_id.end()) {
                    proto::Packet u;
                    u.type = proto::Type::unknown_peer;
                    u.id = p->id;
                    send(from, proto::encode(u));
                    break;
                }
                send(dst->second.addr,
                     proto::encode_forward(proto::Type::recv, sender->second, p->payload));
                std::lock_guard lk(stats_m);
                ++stats.forwarded;
                break;
            }
            case proto::Type::punch_request: {
                if (sender == by_addr.end()) break;
                auto dst = by_id.find(p->id);
                if (dst == by_id.end()) break;
                proto::Packet to_src;
                to_src.type = proto::Type::peer_addr;
                to_src.id = p->id;
                to_src.addr = dst->second.addr;
                send(from, proto::encode(to_src));
                proto::Packet to_dst;
                to_dst.type = proto::Type::peer_addr;
                to_dst.id = sender->second;
                to_dst.addr = from;
                send(dst->second.addr, proto::encode(to_dst));
                break;
            }
            default:
                break;
        }
    }

    void expire() {
        auto now = Clock::now();
        for (auto it = by_id.begin(); it != by_id.end();) {
            if (now - it->second.last > cfg.registration_ttl) {
                by_addr.erase(it->second.addr);
                it = by_id.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        std::array<std::uint8_t, 65536> buf;
        auto last_expiry = Clock::now();
        while (!stopping.load()) {
            pollfd pfd{fd, POLLIN, 0};
            int n = ::poll(&pfd, 1, 100);
            if (n > 0) {
                for (int i = 0; i < 256; ++i) {
                    sockaddr_storage ss{};
                    socklen_t len = sizeof ss;
                    auto got = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&ss), &len);
                    if (got < 0) break;
                    handle(detail::from_sys(ss),
                           std::span(buf.data(), static_cast<std::size_t>(got)));
                }
            }
            if (Clock::now() - last_expiry > std::chrono::seconds(1)) {
                expire();
                last_expiry = Clock::now();
            }
        }
    }
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() {
    stop();
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayServerConfig config) {
    if (sodium_init() < 0)
        return std::unexpected(detail::make_error(Error::Kind::invalid_argument, "no crypto"));
    auto impl = std::make_unique<Impl>();
    impl->cfg = std::move(config);
    randombytes_buf(impl->secret.data(), impl->secret.size());
    auto sa = detail::to_sys(impl->cfg.bind);
    impl->fd = ::socket(impl->cfg.bind.v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0 || ::bind(impl->fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0) {
        auto why = std::string(std::strerror(errno));
        if (impl->fd >= 0) ::close(impl->fd);
        return std::unexpected(detail::make_error(
            Error::Kind::bind_failed,
            fmt::format("could not bind {}: {}", impl->cfg.bind.to_string(), why)));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &len);
    impl->local = detail::from_sys(bound);
    auto* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

SocketAddr RelayServer::local_addr() const {
    return impl_->local;
}

RelayServer::Stats RelayServer::stats() const {
    std::lock_guard lk(impl_->stats_m);
    return impl_->stats;
}

void RelayServer::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    impl_->stopping.store(true);
    impl_->thread.join();
    ::close(impl_->fd);
    impl_->fd = -1;
}

}  // namespace tarnet_transport
