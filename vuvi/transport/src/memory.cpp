// The in-memory backend. One network-wide mutex orders every hand-over between two ends; the
// cores' own mutexes are taken inside it and never the other way round.
#include "tarnet_transport/memory.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "core.hpp"

namespace tarnet_transport {

using detail::ConnCore;
using detail::ConnHandle;
using detail::make_error;
using detail::StreamCore;
namespace aio = support::async;

namespace {

constexpr std::size_t kStreamWindow = 256 * 1024;
constexpr std::size_t kSendBuffer = 1024 * 1024;

struct MemEndpoint;
struct MemConn;

// One direction-pair of a stream: the two cores and what is still owed between them.
struct MemStream {
    std::shared_ptr<StreamCore> end[2];    // [0] opener's core, [1] acceptor's core
    bool fin_sent[2] = {false, false};     // end i delivered its fin to the other
    bool sent_closed[2] = {false, false};  // direction from end i is over (fin, reset, stop)
    bool counted = true;                   // holds one of the acceptor's stream credits
};

struct Pair;

struct MemConn final : ConnCore {
    MemConn(EndpointId remote, std::string alpn, std::shared_ptr<MemoryNetwork::Impl> net)
        : ConnCore(remote, std::move(alpn)), net(std::move(net)) {}

    std::shared_ptr<MemoryNetwork::Impl> net;
    std::weak_ptr<Pair> pair;
    int side = 0;  // 0: dialler, 1: acceptor

    aio::Task<Result<std::shared_ptr<StreamCore>>> open_bi() override;
    void close(std::uint64_t code, std::string reason) override;
    void stream_written(const std::shared_ptr<StreamCore>& s) override;
    void stream_consumed(const std::shared_ptr<StreamCore>& s, std::size_t n) override;
    void stream_finished(const std::shared_ptr<StreamCore>& s) override;
    void stream_reset(const std::shared_ptr<StreamCore>& s, std::uint64_t code) override;
    void stream_stopped(const std::shared_ptr<StreamCore>& s, std::uint64_t code,
                        bool implicit) override;
};

// Both ends of one connection.
struct Pair {
    std::shared_ptr<MemConn> conn[2];
    std::map<const StreamCore*, std::shared_ptr<MemStream>> by_core;
    std::int64_t next_id[2] = {0, 1};      // client-initiated bidi ids 0, 4, ...; server 1, 5, ...
    std::uint64_t open_count[2] = {0, 0};  // streams opened by side i, holding the peer's credit
    std::uint64_t limit[2] = {0, 0};       // side i may have this many open at the peer
    bool done = false;
    EndpointId ids[2];
    const void* ep[2] = {nullptr, nullptr};  // the endpoint of each side (compared only)
    SocketAddr sock[2];
};

struct MemEndpoint final : detail::EndpointCore {
    MemEndpoint(EndpointId id, EndpointConfig cfg, SocketAddr sock,
                std::shared_ptr<MemoryNetwork::Impl> net)
        : EndpointCore(id), cfg(std::move(cfg)), sock(sock), net(std::move(net)) {}

    EndpointConfig cfg;
    SocketAddr sock;
    std::shared_ptr<MemoryNetwork::Impl> net;
    bool gone = false;

    std::vector<SocketAddr> bound_sockets() const override { return {sock}; }
    aio::Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn) override;
    aio::Task<void> close() override;
};

struct MemIncoming final : detail::IncomingCore {
    std::optional<Result<std::shared_ptr<ConnCore>>> ready;
    SocketAddr from;
    // An attempt nobody accepted is refused, as a QUIC endpoint that drops it would.
    ~MemIncoming() override {
        if (ready && *ready) (**ready)->close(0, "not-accepted");
    }
    aio::Task<Result<Connection>> accept() override {
        if (!ready)
            co_return std::unexpected(
                make_error(Error::Kind::invalid_argument, "the attempt was already accepted"));
        auto r = std::move(*ready);
        ready.reset();
        if (!r) co_return std::unexpected(r.error());
        co_return Connection(std::make_shared<ConnHandle>(std::move(*r)));
    }
    std::optional<SocketAddr> remote_addr() const override { return from; }
};

std::pair<EndpointId, EndpointId> ordered(const EndpointId& a, const EndpointId& b) {
    return a < b ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace

struct MemoryNetwork::Impl : std::enable_shared_from_this<MemoryNetwork::Impl> {
    std::mutex m;
    std::vector<std::weak_ptr<MemEndpoint>> endpoints;
    std::vector<std::shared_ptr<Pair>> pairs;
    std::uint16_t next_port = 40000;
    std::set<std::pair<EndpointId, std::string>> refused;
    std::set<EndpointId> withholding;
    std::set<EndpointId> unreachable;
    std::map<std::pair<EndpointId, EndpointId>, std::pair<PathInfo::Kind, Duration>> path_labels;

    // All of the following run under `m`.
    std::vector<PathInfo> paths_for(const EndpointId& a, const EndpointId& b,
                                    const SocketAddr& remote) {
        PathInfo p;
        p.selected = true;
        auto it = path_labels.find(ordered(a, b));
        if (it != path_labels.end() && it->second.first == PathInfo::Kind::relay) {
            p.kind = PathInfo::Kind::relay;
            p.relay_url = "https://relay.memory.invalid./";
            p.rtt = it->second.second;
        } else {
            p.kind = PathInfo::Kind::direct;
            p.remote = remote;
            if (it != path_labels.end()) p.rtt = it->second.second;
        }
        return {p};
    }

    void pump(Pair& pr, MemStream& ms, int from) {
        auto& src = ms.end[from];
        auto& dst = ms.end[1 - from];
        if (ms.sent_closed[from]) return;
        for (;;) {
            std::size_t room;
            {
                std::lock_guard lk(dst->m);
                room = dst->rx_buffered >= kStreamWindow ? 0 : kStreamWindow - dst->rx_buffered;
                if (dst->rx_stopped) room = kStreamWindow;  // discarded at once
            }
            bool fin = false;
            auto bytes = src->take_tx(room, fin);
            if (bytes.empty() && !fin) break;
            std::size_t n = bytes.size();
            dst->deliver(std::move(bytes), fin);
            if (fin) {
                ms.fin_sent[from] = true;
                ms.sent_closed[from] = true;
            }
            src->acknowledged(n, fin);
            if (fin || room == n) break;
        }
        settle(pr, ms);
    }

    // Gives the acceptor's credit back once both directions are over.
    void settle(Pair& pr, MemStream& ms) {
        if (!ms.counted || !ms.sent_closed[0] || !ms.sent_closed[1]) return;
        ms.counted = false;
        int opener = (ms.end[0]->id & 1) == 0 ? 0 : 1;
        --pr.open_count[opener];
        pr.conn[opener]->sig.bump();
        std::erase_if(pr.by_core, [&](const auto& kv) { return kv.second.get() == &ms; });
    }

    void end_pair(Pair& pr, const Error& e0, const Error& e1) {
        if (pr.done) return;
        pr.done = true;
        std::vector<std::shared_ptr<StreamCore>> s0, s1;
        for (auto& [core, ms] : pr.by_core) {
            (void)core;
            if (ms->end[0]->conn.lock() == pr.conn[0]) {
                s0.push_back(ms->end[0]);
                s1.push_back(ms->end[1]);
            } else {
                s0.push_back(ms->end[1]);
                s1.push_back(ms->end[0]);
            }
        }
        pr.by_core.clear();
        pr.conn[0]->fail(e0, s0);
        pr.conn[1]->fail(e1, s1);
        std::erase_if(pairs, [&](const auto& p) { return p.get() == &pr; });
    }

    std::shared_ptr<MemStream> find(Pair& pr, const StreamCore* s) {
        auto it = pr.by_core.find(s);
        return it == pr.by_core.end() ? nullptr : it->second;
    }

    int side_of(const MemStream& ms, const StreamCore* s) { return ms.end[0].get() == s ? 0 : 1; }
};

namespace {

aio::Task<Result<std::shared_ptr<StreamCore>>> MemConn::open_bi() {
    auto self = std::static_pointer_cast<MemConn>(shared_from_this());
    for (;;) {
        auto w = sig.subscribe();
        {
            std::lock_guard nl(net->m);
            auto pr = pair.lock();
            {
                std::lock_guard lk(m);
                if (error) co_return std::unexpected(*error);
            }
            if (pr && pr->open_count[side] < pr->limit[side]) {
                auto ms = std::make_shared<MemStream>();
                std::int64_t id = pr->next_id[side];
                pr->next_id[side] += 4;
                ++pr->open_count[side];
                ms->end[0] = std::make_shared<StreamCore>(id, pr->conn[side], kSendBuffer);
                ms->end[1] = std::make_shared<StreamCore>(id, pr->conn[1 - side], kSendBuffer);
                pr->by_core[ms->end[0].get()] = ms;
                pr->by_core[ms->end[1].get()] = ms;
                pr->conn[1 - side]->push_incoming(ms->end[1]);
                co_return ms->end[0];
            }
        }
        if (!co_await detail::wait_change(w)) co_return std::unexpected(detail::cancelled_error());
    }
}

void MemConn::close(std::uint64_t code, std::string reason) {
    std::lock_guard nl(net->m);
    auto pr = pair.lock();
    if (!pr) return;
    auto local = make_error(Error::Kind::locally_closed, reason, code);
    auto remote = make_error(Error::Kind::application_closed, reason, code);
    if (side == 0)
        net->end_pair(*pr, local, remote);
    else
        net->end_pair(*pr, remote, local);
}

void MemConn::stream_written(const std::shared_ptr<StreamCore>& s) {
    std::lock_guard nl(net->m);
    auto pr = pair.lock();
    if (!pr) return;
    if (auto ms = net->find(*pr, s.get())) net->pump(*pr, *ms, net->side_of(*ms, s.get()));
}

void MemConn::stream_consumed(const std::shared_ptr<StreamCore>& s, std::size_t) {
    std::lock_guard nl(net->m);
    auto pr = pair.lock();
    if (!pr) return;
    if (auto ms = net->find(*pr, s.get())) net->pump(*pr, *ms, 1 - net->side_of(*ms, s.get()));
}

void MemConn::stream_finished(const std::shared_ptr<StreamCore>& s) {
    stream_written(s);
}

void MemConn::stream_reset(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
    std::lock_guard nl(net->m);
    auto pr = pair.lock();
    if (!pr) return;
    auto ms = net->find(*pr, s.get());
    if (!ms) return;
    int i = net->side_of(*ms, s.get());
    if (ms->sent_closed[i]) return;
    ms->sent_closed[i] = true;
    ms->end[1 - i]->deliver_reset(code);
    {
        std::lock_guard lk(s->m);
        s->tx_buffered = 0;
    }
    net->settle(*pr, *ms);
}

void MemConn::stream_stopped(const std::shared_ptr<StreamCore>& s, std::uint64_t code,
                             bool implicit) {
    std::lock_guard nl(net->m);
    auto pr = pair.lock();
    if (!pr) return;
    auto ms = net->find(*pr, s.get());
    if (!ms) return;
    int i = net->side_of(*ms, s.get());
    if (!implicit && !ms->sent_closed[i]) {
        // As on QUIC: an explicit stop also ends this side's unfinished sending half.
        ms->sent_closed[i] = true;
        s->reset_locally();
        ms->end[1 - i]->deliver_reset(code);
    }
    if (ms->sent_closed[1 - i]) return;
    // The peer learns that nobody reads: its writes fail and its half is over (as when a
    // QUIC peer answers STOP_SENDING with a reset).
    ms->sent_closed[1 - i] = true;
    ms->end[1 - i]->deliver_stop(code);
    net->settle(*pr, *ms);
}

aio::Task<Result<Connection>> MemEndpoint::connect(EndpointAddr addr, std::string alpn) {
    std::shared_ptr<ConnCore> mine;
    {
        std::lock_guard nl(net->m);
        {
            std::lock_guard lk(m);
            if (closing)
                co_return std::unexpected(
                    make_error(Error::Kind::endpoint_closed, "the endpoint is closed"));
        }
        if (alpn.empty() || alpn.size() > 255)
            co_return std::unexpected(
                make_error(Error::Kind::invalid_argument, "an application protocol is required"));
        std::shared_ptr<MemEndpoint> target;
        bool by_ip = false;
        for (const auto& t : addr.addrs) {
            if (t.kind != TransportAddr::Kind::Ip) continue;
            by_ip = true;
            for (auto& w : net->endpoints) {
                auto e = w.lock();
                if (e && !e->gone && e->sock == t.ip) target = e;
            }
            if (target) break;
        }
        if (!target && !by_ip) {
            for (auto& w : net->endpoints) {
                auto e = w.lock();
                if (e && !e->gone && e->id == addr.id) {
                    target = e;
                    break;
                }
            }
        }
        if (!target || net->unreachable.contains(addr.id))
            co_return std::unexpected(make_error(
                Error::Kind::unreachable,
                fmt::format("no path to {} answered", tarnet_membership::short_id(addr.id))));
        if (target->id != addr.id) {
            auto in = std::make_shared<MemIncoming>();
            in->from = sock;
            in->ready = std::unexpected(make_error(Error::Kind::handshake_failed,
                                                   "the peer refused this endpoint's certificate"));
            target->push_incoming(in);
            co_return std::unexpected(make_error(
                Error::Kind::identity_mismatch, fmt::format("the peer proved key {} instead of {}",
                                                            tarnet_membership::short_id(target->id),
                                                            tarnet_membership::short_id(addr.id))));
        }
        auto in = std::make_shared<MemIncoming>();
        in->from = sock;
        bool listed = std::find(target->cfg.alpns.begin(), target->cfg.alpns.end(), alpn)
                      != target->cfg.alpns.end();
        if (!listed || net->refused.contains({target->id, alpn})) {
            in->ready = std::unexpected(
                make_error(Error::Kind::no_application_protocol,
                           fmt::format("the peer offered {} and this endpoint speaks {}", alpn,
                                       fmt::join(target->cfg.alpns, ", "))));
            target->push_incoming(in);
            co_return std::unexpected(make_error(Error::Kind::no_application_protocol,
                                                 fmt::format("the peer does not speak {}", alpn)));
        }
        auto pr = std::make_shared<Pair>();
        pr->ids[0] = id;
        pr->ids[1] = target->id;
        pr->ep[0] = this;
        pr->ep[1] = target.get();
        pr->sock[0] = sock;
        pr->sock[1] = target->sock;
        pr->conn[0] = std::make_shared<MemConn>(target->id, alpn, net);
        pr->conn[1] = std::make_shared<MemConn>(id, alpn, net);
        pr->conn[0]->pair = pr;
        pr->conn[1]->pair = pr;
        pr->conn[1]->side = 1;
        pr->limit[0] =
            net->withholding.contains(target->id) ? 0 : target->cfg.max_concurrent_bidi_streams;
        pr->limit[1] = net->withholding.contains(id) ? 0 : cfg.max_concurrent_bidi_streams;
        pr->conn[0]->set_paths(net->paths_for(id, target->id, target->sock));
        pr->conn[1]->set_paths(net->paths_for(id, target->id, sock));
        net->pairs.push_back(pr);
        in->ready = std::shared_ptr<ConnCore>(pr->conn[1]);
        target->push_incoming(in);
        mine = pr->conn[0];
    }
    co_return Connection(std::make_shared<ConnHandle>(std::move(mine)));
}

aio::Task<void> MemEndpoint::close() {
    std::vector<std::shared_ptr<MemConn>> mine;
    std::deque<std::shared_ptr<detail::IncomingCore>> dropped;
    {
        std::lock_guard nl(net->m);
        {
            std::lock_guard lk(m);
            closing = true;
            dropped.swap(incoming);
        }
        gone = true;
        for (auto& pr : net->pairs)
            for (int i = 0; i < 2; ++i)
                if (pr->ep[i] == this) mine.push_back(pr->conn[i]);
    }
    dropped.clear();
    for (auto& c : mine)
        c->close(0, "endpoint-closed");
    sig.bump();
    co_return;
}

}  // namespace

MemoryNetwork::MemoryNetwork() : impl_(std::make_shared<Impl>()) {}
MemoryNetwork::~MemoryNetwork() = default;

Result<Endpoint> MemoryNetwork::bind(EndpointConfig config) {
    std::lock_guard nl(impl_->m);
    std::erase_if(impl_->endpoints, [](const auto& w) {
        auto e = w.lock();
        return !e || e->gone;
    });
    for (const auto& a : config.alpns)
        if (a.empty() || a.size() > 255)
            return std::unexpected(make_error(Error::Kind::invalid_argument,
                                              "application protocols are 1 to 255 bytes"));
    SocketAddr sock;
    if (!config.bind_addrs.empty()) {
        sock = config.bind_addrs.front();
        if (sock.port == 0) sock.port = impl_->next_port++;
        for (auto& w : impl_->endpoints)
            if (auto e = w.lock(); e && e->sock.port == sock.port && e->sock.v4 == sock.v4)
                return std::unexpected(make_error(
                    Error::Kind::bind_failed,
                    fmt::format("could not bind {}: address already in use", sock.to_string())));
    } else {
        sock = *SocketAddr::parse("127.0.0.1:0");
        bool taken = true;
        while (taken) {
            sock.port = impl_->next_port++;
            taken = false;
            for (auto& w : impl_->endpoints)
                if (auto e = w.lock(); e && e->sock.port == sock.port) taken = true;
        }
    }
    auto id = public_key_of(config.secret_key);
    auto ep = std::make_shared<MemEndpoint>(id, std::move(config), sock, impl_);
    EndpointAddr a{id, {}};
    TransportAddr t;
    t.kind = TransportAddr::Kind::Ip;
    t.ip = sock;
    a.insert(t);
    ep->addr.first.send(a);
    impl_->endpoints.push_back(ep);
    return Endpoint(ep);
}

void MemoryNetwork::refuse_protocol(const EndpointId& id, std::string alpn) {
    std::lock_guard nl(impl_->m);
    impl_->refused.insert({id, std::move(alpn)});
}

void MemoryNetwork::withhold_streams(const EndpointId& id) {
    std::lock_guard nl(impl_->m);
    impl_->withholding.insert(id);
}

void MemoryNetwork::lose_connections(const EndpointId& a, const EndpointId& b) {
    std::lock_guard nl(impl_->m);
    auto pairs = impl_->pairs;
    auto lost = make_error(Error::Kind::connection_lost, "the connection was lost");
    for (auto& pr : pairs)
        if (ordered(pr->ids[0], pr->ids[1]) == ordered(a, b)) impl_->end_pair(*pr, lost, lost);
}

void MemoryNetwork::set_path(const EndpointId& a, const EndpointId& b, PathInfo::Kind kind,
                             Duration rtt) {
    std::lock_guard nl(impl_->m);
    impl_->path_labels[ordered(a, b)] = {kind, rtt};
    for (auto& pr : impl_->pairs) {
        if (ordered(pr->ids[0], pr->ids[1]) != ordered(a, b)) continue;
        pr->conn[0]->set_paths(impl_->paths_for(a, b, pr->sock[1]));
        pr->conn[1]->set_paths(impl_->paths_for(a, b, pr->sock[0]));
    }
}

void MemoryNetwork::set_unreachable(const EndpointId& id, bool unreachable) {
    std::lock_guard nl(impl_->m);
    if (unreachable)
        impl_->unreachable.insert(id);
    else
        impl_->unreachable.erase(id);
}

}  // namespace tarnet_transport
