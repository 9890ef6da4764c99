// The two backends behind one small interface, for tests that must hold for both.
#pragma once

#include <gtest/gtest.h>

#include "support/testing/co_assert.hpp"
#include "tarnet_transport/memory.hpp"
#include "tarnet_transport/transport.hpp"

namespace tarnet_transport::testing {

inline SecretKey seed(std::uint8_t n) {
    SecretKey k{};
    k.fill(n);
    k[0] = 0x5a;
    return k;
}

class Backend {
  public:
    virtual ~Backend() = default;
    // Binds with the key made from `key`; ALPNs, limits and sockets from `cfg`.
    virtual Result<Endpoint> try_bind(EndpointConfig cfg, std::uint8_t key) = 0;
    Endpoint bind(EndpointConfig cfg, std::uint8_t key) {
        auto e = try_bind(std::move(cfg), key);
        EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
        return e ? *e : Endpoint();
    }
    // The address a peer dials: id and the bound socket.
    EndpointAddr dial_addr(const Endpoint& e) {
        EndpointAddr a{e.id(), {}};
        for (const auto& s : e.bound_sockets()) {
            TransportAddr t;
            t.kind = TransportAddr::Kind::Ip;
            t.ip = s;
            a.insert(t);
        }
        return a;
    }
};

// Dials `server` from `client` under `alpn` and accepts the attempt there: the client's
// connection and the server's.
inline support::async::Task<std::pair<Connection, Connection>> dial_and_accept(
    Backend& b, const Endpoint& client, const Endpoint& server, std::string alpn) {
    auto dial = support::async::spawn(client.connect(b.dial_addr(server), std::move(alpn)));
    auto in = co_await server.accept();
    CO_ASSERT_TRUE(in.has_value());
    auto accepted = co_await in->accept();
    CO_ASSERT_TRUE(accepted) << accepted.error().to_string();
    auto joined = co_await dial;
    auto out = std::move(joined).value();
    CO_ASSERT_TRUE(out) << out.error().to_string();
    co_return std::pair<Connection, Connection>{std::move(*out), std::move(*accepted)};
}

class MemoryBackend : public Backend {
  public:
    Result<Endpoint> try_bind(EndpointConfig cfg, std::uint8_t key) override {
        cfg.secret_key = seed(key);
        return net.bind(std::move(cfg));
    }
    MemoryNetwork net;
};

// QUIC on loopback, no relay; every endpoint on 127.0.0.1 with a port of the system's choice.
class QuicBackend : public Backend {
  public:
    Result<Endpoint> try_bind(EndpointConfig cfg, std::uint8_t key) override {
        cfg.secret_key = seed(key);
        if (cfg.bind_addrs.empty()) {
            cfg.default_sockets = false;
            cfg.bind_addrs = {*SocketAddr::parse("127.0.0.1:0")};
        }
        auto e = Endpoint::bind(std::move(cfg));
        if (e) endpoints.push_back(*e);
        return e;
    }
    std::vector<Endpoint> endpoints;
};

}  // namespace tarnet_transport::testing
