// Relay paths and hole punching of the QUIC backend: on loopback, and between two hosts behind
// NAT in network namespaces made by the test (skipped where namespaces cannot be made).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tarnet_transport/relay_server.hpp"
#include "test_support.hpp"

namespace tarnet_transport {
namespace {

using namespace std::chrono_literals;
namespace aio = support::async;
using testing::seed;

constexpr const char* kAlpn = "tarnet/1";

EndpointConfig relay_config(std::uint8_t key, const SocketAddr& relay, const char* bind) {
    EndpointConfig cfg;
    cfg.secret_key = seed(key);
    cfg.alpns = {kAlpn};
    cfg.default_sockets = false;
    cfg.bind_addrs = {*SocketAddr::parse(bind)};
    auto ip = relay;
    ip.port = 0;
    auto host = ip.to_string();
    host = host.substr(0, host.rfind(':'));
    cfg.relays = {RelayEntry{"http://" + host + "/", relay.port, std::nullopt}};
    return cfg;
}

EndpointAddr relay_only(const Endpoint& e) {
    EndpointAddr a{e.id(), {}};
    for (const auto& t : e.addr().addrs)
        if (t.kind == TransportAddr::Kind::Relay) a.insert(t);
    return a;
}

// Echoes every stream back until the connection ends.
aio::Task<void> echo(Connection c) {
    for (;;) {
        auto a = co_await c.accept_bi();
        if (!a) co_return;
        auto got = co_await a->recv.read_to_end(1 << 20);
        if (!got) co_return;
        if (!co_await a->send.write_all(*got)) co_return;
        if (!a->send.finish()) co_return;
    }
}

aio::Task<bool> round_trip(Connection& c, std::string msg) {
    auto s = co_await c.open_bi();
    if (!s) co_return false;
    if (!co_await s->send.write_all(msg)) co_return false;
    if (!s->send.finish()) co_return false;
    auto back = co_await s->recv.read_to_end(1 << 20);
    co_return back&& std::string(back->begin(), back->end()) == msg;
}

// A relay server on loopback for one test.
std::unique_ptr<RelayServer> loopback_relay(std::optional<std::string> token = std::nullopt) {
    RelayServerConfig rc;
    rc.bind = *SocketAddr::parse("127.0.0.1:0");
    rc.token = std::move(token);
    auto r = RelayServer::start(rc);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : nullptr;
}

// How long a test waits for something that must happen, such as a relay registration that
// takes milliseconds when the machine is idle. Passing runs never wait this long; it only has to
// outlast a machine busy with many test runs at once.
constexpr auto kEventLimit = std::chrono::seconds(30);

aio::Task<bool> online_within(Endpoint e, std::chrono::seconds limit) {
    auto r = co_await aio::with_timeout(e.online(), limit);
    co_return r.has_value();
}

aio::Task<std::optional<PathInfo>> wait_for_path(Connection& c, PathInfo::Kind kind,
                                                 std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto p = c.selected_path();
        if (p && p->kind == kind) co_return p;
        co_await aio::sleep_for(100ms);
    }
    co_return std::nullopt;
}

TEST(RelayUrls, ParseAndDefaults) {
    struct Case {
        const char* url;
        const char* normal;  // nullptr: refused
    } cases[] = {
        {"https://relay.example.com", "https://relay.example.com/"},
        {"https://Relay.Example.com./path", "https://relay.example.com./"},
        {"http://127.0.0.1:8443/", "http://127.0.0.1:8443/"},
        {"ftp://relay.example.com/", nullptr},
        {"https://user@relay.example.com/", nullptr},
        {"relay.example.com", nullptr},
        {"https:///", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_relay_url(c.url);
        if (c.normal) {
            ASSERT_TRUE(r) << c.url;
            EXPECT_EQ(*r, c.normal);
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_NE(r.error().message.find(c.url), std::string::npos);
        }
    }
    ASSERT_EQ(default_relay_urls().size(), 4u);
    for (const auto& u : default_relay_urls()) {
        EXPECT_TRUE(parse_relay_url(u)) << u;
        EXPECT_NE(u.find(".invalid./"), std::string::npos) << u;
    }
    EndpointConfig bad;
    bad.secret_key = seed(1);
    bad.alpns = {kAlpn};
    bad.relays = {RelayEntry{"https://ok.example/", 7842, std::nullopt},
                  RelayEntry{"not a url", 7842, std::nullopt}};
    auto e = Endpoint::bind(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, Error::Kind::invalid_argument);
    EXPECT_NE(e.error().message.find("not a url"), std::string::npos);
}

TEST(Relay, PlaceholderRelaysStayOfflineAndDialNothing) {
    aio::Runtime rt({.worker_threads = 2, .name = "relay"});
    rt.block_on([]() -> aio::Task<void> {
        EndpointConfig cfg;
        cfg.secret_key = seed(1);
        cfg.alpns = {kAlpn};
        cfg.default_sockets = false;
        cfg.bind_addrs = {*SocketAddr::parse("127.0.0.1:0")};
        for (const auto& u : default_relay_urls())
            cfg.relays.push_back(RelayEntry{u, kDefaultRelayPort, std::nullopt});
        auto e = Endpoint::bind(cfg);
        CO_ASSERT_TRUE(e);
        auto online = co_await aio::with_timeout(e->online(), 1s);
        EXPECT_FALSE(online.has_value());
        for (const auto& t : e->addr().addrs)
            EXPECT_NE(t.kind, TransportAddr::Kind::Relay);
        EndpointAddr target{public_key_of(seed(2)), {}};
        TransportAddr r;
        r.kind = TransportAddr::Kind::Relay;
        r.relay_url = default_relay_urls().front();
        target.insert(r);
        auto c = co_await e->connect(target, kAlpn);
        CO_ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind, Error::Kind::unreachable);
        co_await e->close();
    }());
}

TEST(Relay, TokenIsRequiredWhenTheServerHasOne) {
    aio::Runtime rt({.worker_threads = 2, .name = "relay"});
    auto relay = loopback_relay("let-me-in");
    ASSERT_TRUE(relay);
    auto addr = relay->local_addr();
    rt.block_on([](SocketAddr addr, RelayServer& server) -> aio::Task<void> {
        auto without = Endpoint::bind(relay_config(1, addr, "127.0.0.1:0"));
        CO_ASSERT_TRUE(without);
        auto cfg = relay_config(2, addr, "127.0.0.1:0");
        cfg.relays[0].token = "let-me-in";
        auto with = Endpoint::bind(cfg);
        CO_ASSERT_TRUE(with);
        auto ok = co_await aio::with_timeout(with->online(), kEventLimit);
        EXPECT_TRUE(ok.has_value());
        auto refused = co_await aio::with_timeout(without->online(), 1s);
        EXPECT_FALSE(refused.has_value());
        EXPECT_GE(server.stats().refused, 1u);
        co_await without->close();
        co_await with->close();
    }(addr, *relay));
}

TEST(Relay, AddressWatchAndOnlineSignalFollowTheHomeRelay) {
    aio::Runtime rt({.worker_threads = 2, .name = "relay"});
    auto relay = loopback_relay();
    ASSERT_TRUE(relay);
    auto addr = relay->local_addr();
    rt.block_on([](SocketAddr addr) -> aio::Task<void> {
        auto e = Endpoint::bind(relay_config(1, addr, "127.0.0.1:0"));
        CO_ASSERT_TRUE(e);
        auto addrs = e->watch_addr();
        auto online = e->watch_online();
        auto has_relay = [](const EndpointAddr& a) {
            for (const auto& t : a.addrs)
                if (t.kind == TransportAddr::Kind::Relay) return true;
            return false;
        };
        auto seen = co_await aio::with_timeout(addrs.wait_for(has_relay), kEventLimit);
        CO_ASSERT_TRUE(seen.has_value());
        const auto& a = *seen;
        EXPECT_EQ(a.id, e->id());
        bool relay_entry = false, own_socket = false;
        for (const auto& t : a.addrs) {
            if (t.kind == TransportAddr::Kind::Relay) {
                relay_entry = true;
                EXPECT_EQ(t.relay_url, "http://127.0.0.1/");
            } else if (t.kind == TransportAddr::Kind::Ip && t.ip == e->bound_sockets().front()) {
                own_socket = true;
            }
        }
        EXPECT_TRUE(relay_entry);
        EXPECT_TRUE(own_socket);
        auto up =
            co_await aio::with_timeout(online.wait_for([](bool v) { return v; }), kEventLimit);
        EXPECT_TRUE(up.has_value());
        EXPECT_TRUE(e->addr() == a);
        // Closing takes the endpoint offline, and watchers hear of it.
        co_await e->close();
        auto down =
            co_await aio::with_timeout(online.wait_for([](bool v) { return !v; }), kEventLimit);
        EXPECT_TRUE(down.has_value());
    }(addr));
}

TEST(Relay, CarriesAConnectionThenHolePunchingMovesItDirect) {
    aio::Runtime rt({.worker_threads = 2, .name = "relay"});
    auto relay = loopback_relay();
    ASSERT_TRUE(relay);
    auto addr = relay->local_addr();
    rt.block_on([](SocketAddr addr, RelayServer& server) -> aio::Task<void> {
        auto a = Endpoint::bind(relay_config(1, addr, "127.0.0.1:0"));
        auto b = Endpoint::bind(relay_config(2, addr, "127.0.0.1:0"));
        CO_ASSERT_TRUE(a && b);
        CO_ASSERT_TRUE(co_await online_within(*b, kEventLimit));
        CO_ASSERT_TRUE(co_await online_within(*a, kEventLimit));
        // The relay reports what it sees: here the loopback socket itself (not a public one).
        auto report = b->net_report().get();
        CO_ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->observed_v4, b->bound_sockets().front());
        EXPECT_FALSE(report->global_v4.has_value());
        auto target = relay_only(*b);
        CO_ASSERT_EQ(target.addrs.size(), 1u);

        auto dial = aio::spawn(a->connect(target, kAlpn));
        auto in = co_await b->accept();
        CO_ASSERT_TRUE(in);
        EXPECT_FALSE(in->remote_addr().has_value());  // it came through the relay
        auto srv = co_await in->accept();
        CO_ASSERT_TRUE(srv) << srv.error().to_string();
        auto joined = co_await dial;
        auto out = std::move(joined).value();
        CO_ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->remote_id(), b->id());
        EXPECT_EQ(srv->remote_id(), a->id());
        EXPECT_GT(server.stats().forwarded, 0u);
        auto echo_task = aio::spawn(echo(*srv));
        CO_ASSERT_TRUE(co_await round_trip(*out, "over the relay"));

        // Both sides learn each other's address from the relay, probe it, and the dialler
        // moves the connection onto the direct path once it answers.
        auto direct = co_await wait_for_path(*out, PathInfo::Kind::direct, 20s);
        CO_ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(direct->remote, b->bound_sockets().front());
        auto relayed_before = server.stats().forwarded;
        CO_ASSERT_TRUE(co_await round_trip(*out, "over the direct path"));
        auto server_side = co_await wait_for_path(*srv, PathInfo::Kind::direct, 20s);
        EXPECT_TRUE(server_side.has_value());
        // A connection on the direct path no longer needs the relay for its data.
        std::string big(200000, 'x');
        CO_ASSERT_TRUE(co_await round_trip(*out, big));
        EXPECT_LT(server.stats().forwarded - relayed_before, 20u);
        out->close(0, "done");
        (void)co_await echo_task;
        co_await a->close();
        co_await b->close();
    }(addr, *relay));
}

// ---- network namespaces ------------------------------------------------------------------------

// Two hosts, each behind its own masquerading NAT, and a relay on the "internet" between them:
//
//   [A 10.1.0.2] -- [NAT-A 10.1.0.1 | 198.18.1.2] -- [internet 198.18.1.1 | 198.18.2.1] --
//   [NAT-B 198.18.2.2 | 10.2.0.1] -- [B 10.2.0.2]          relay on the internet at 198.18.0.1
//
// The addresses exist only inside namespaces this test makes and removes.
class Namespaces {
  public:
    Namespaces() {
        suffix_ = std::to_string(::getpid());
        if (::geteuid() != 0) {
            skip_ = "needs root to make network namespaces";
            return;
        }
        if (std::system("command -v ip >/dev/null 2>&1 && command -v iptables >/dev/null 2>&1")
            != 0) {
            skip_ = "needs the ip and iptables commands";
            return;
        }
        std::string s = suffix_;
        std::string script = R"(set -e
S=)" + s + R"(
for n in i na nb a b; do ip netns add tq$n$S; ip -n tq$n$S link set lo up; done
ip link add tqia$S type veth peer name tqai$S
ip link add tqib$S type veth peer name tqbi$S
ip link add tqan$S type veth peer name tqna$S
ip link add tqbn$S type veth peer name tqnb$S
ip link set tqia$S netns tqi$S; ip link set tqib$S netns tqi$S
ip link set tqai$S netns tqna$S; ip link set tqan$S netns tqna$S
ip link set tqbi$S netns tqnb$S; ip link set tqbn$S netns tqnb$S
ip link set tqna$S netns tqa$S; ip link set tqnb$S netns tqb$S
ip -n tqi$S addr add 198.18.0.1/32 dev lo
ip -n tqi$S addr add 198.18.1.1/24 dev tqia$S; ip -n tqi$S link set tqia$S up
ip -n tqi$S addr add 198.18.2.1/24 dev tqib$S; ip -n tqi$S link set tqib$S up
ip -n tqna$S addr add 198.18.1.2/24 dev tqai$S; ip -n tqna$S link set tqai$S up
ip -n tqna$S addr add 10.1.0.1/24 dev tqan$S; ip -n tqna$S link set tqan$S up
ip -n tqnb$S addr add 198.18.2.2/24 dev tqbi$S; ip -n tqnb$S link set tqbi$S up
ip -n tqnb$S addr add 10.2.0.1/24 dev tqbn$S; ip -n tqnb$S link set tqbn$S up
ip -n tqa$S addr add 10.1.0.2/24 dev tqna$S; ip -n tqa$S link set tqna$S up
ip -n tqb$S addr add 10.2.0.2/24 dev tqnb$S; ip -n tqb$S link set tqnb$S up
ip -n tqna$S route add default via 198.18.1.1
ip -n tqnb$S route add default via 198.18.2.1
ip -n tqa$S route add default via 10.1.0.1
ip -n tqb$S route add default via 10.2.0.1
for n in i na nb; do ip netns exec tq$n$S sysctl -qw net.ipv4.ip_forward=1; done
ip netns exec tqna$S iptables -t nat -A POSTROUTING -o tqai$S -j MASQUERADE
ip netns exec tqnb$S iptables -t nat -A POSTROUTING -o tqbi$S -j MASQUERADE
)";
        std::string why;
        if (run(script, &why) != 0) {
            skip_ = "could not set up the namespaces (" + (why.empty() ? "no message" : why)
                    + "); the user needs CAP_NET_ADMIN and CAP_SYS_ADMIN and iptables NAT";
            cleanup();
        }
    }
    ~Namespaces() { cleanup(); }

    const std::string& skip_reason() const { return skip_; }
    std::string name(const char* n) const { return std::string("tq") + n + suffix_; }

    // Whether the internet forwards between the two NATs (the relay is always reachable).
    bool set_direct_route(bool allowed) {
        auto ns = name("i");
        return run("ip netns exec " + ns + " iptables -" + (allowed ? "D" : "A")
                   + " FORWARD -j DROP")
               == 0;
    }

    // Runs `fn` with this thread in namespace `n`; sockets made there stay there.
    template <class F>
    auto in(const char* n, F&& fn) {
        int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/var/run/netns/" + name(n)).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        struct Back {
            int self, target;
            bool entered;
            ~Back() {
                if (entered && ::setns(self, CLONE_NEWNET) != 0) std::abort();
                if (self >= 0) ::close(self);
                if (target >= 0) ::close(target);
            }
        } back{self, target, entered};
        EXPECT_TRUE(entered) << "setns " << name(n);
        return fn();
    }

  private:
    // Runs a script; `err` gets the last line it wrote to stderr.
    static int run(const std::string& script, std::string* err = nullptr) {
        std::string cmd = "bash -c '" + script + "' 2>&1 >/dev/null";
        FILE* f = ::popen(cmd.c_str(), "r");
        if (!f) return -1;
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, f))
            out += buf;
        int rc = ::pclose(f);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        if (err) *err = out.substr(out.rfind('\n') + 1);
        return rc;
    }
    void cleanup() {
        if (cleaned_ || suffix_.empty()) return;
        cleaned_ = true;
        // A namespace still in use right after the test can refuse once; try again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            bool left = false;
            for (const char* n : {"a", "b", "na", "nb", "i"})
                if (run("ip netns del " + name(n)) != 0
                    && run("test -e /var/run/netns/" + name(n)) == 0)
                    left = true;
            if (!left) break;
            ::usleep(200000);
        }
    }

    std::string suffix_;
    std::string skip_;
    bool cleaned_ = false;
};

TEST(RelayNat, HostsBehindTwoNatsMeetThroughTheRelayThenPunchThrough) {
    Namespaces ns;
    if (!ns.skip_reason().empty()) GTEST_SKIP() << ns.skip_reason();
    ASSERT_TRUE(ns.set_direct_route(false));
    aio::Runtime rt({.worker_threads = 2, .name = "nat"});
    auto relay = ns.in("i", [] {
        RelayServerConfig rc;
        rc.bind = *SocketAddr::parse("198.18.0.1:7842");
        return RelayServer::start(rc);
    });
    ASSERT_TRUE(relay) << relay.error().to_string();
    auto relay_addr = (*relay)->local_addr();
    auto a = ns.in("a", [&] { return Endpoint::bind(relay_config(1, relay_addr, "0.0.0.0:0")); });
    auto b = ns.in("b", [&] { return Endpoint::bind(relay_config(2, relay_addr, "0.0.0.0:0")); });
    ASSERT_TRUE(a && b);
    rt.block_on([](Endpoint a, Endpoint b, RelayServer& server, Namespaces& ns) -> aio::Task<void> {
        CO_ASSERT_TRUE(co_await online_within(a, kEventLimit));
        CO_ASSERT_TRUE(co_await online_within(b, kEventLimit));
        // Each side is seen at its NAT's outside address.
        auto ra = a.net_report().get();
        CO_ASSERT_TRUE(ra && ra->observed_v4);
        EXPECT_EQ(ra->observed_v4->to_string().rfind("198.18.1.2:", 0), 0u)
            << ra->observed_v4->to_string();

        // B's full address: its relay and its private address, which A cannot reach.
        auto target = b.addr();
        auto dial = aio::spawn(a.connect(target, kAlpn));
        auto in = co_await b.accept();
        CO_ASSERT_TRUE(in);
        auto srv = co_await in->accept();
        CO_ASSERT_TRUE(srv) << srv.error().to_string();
        auto joined = co_await dial;
        auto out = std::move(joined).value();
        CO_ASSERT_TRUE(out) << out.error().to_string();
        auto echo_task = aio::spawn(echo(*srv));
        CO_ASSERT_TRUE(co_await round_trip(*out, "through the relay"));
        EXPECT_GT(server.stats().forwarded, 0u);

        // No direct route: the connection stays on the relay and keeps working.
        co_await aio::sleep_for(3s);
        auto p = out->selected_path();
        CO_ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->kind, PathInfo::Kind::relay);
        CO_ASSERT_TRUE(co_await round_trip(*out, std::string(100000, 'r')));

        // Open the route between the NATs: the punching that goes on finds the direct path.
        CO_ASSERT_TRUE(ns.set_direct_route(true));
        auto direct = co_await wait_for_path(*out, PathInfo::Kind::direct, 40s);
        CO_ASSERT_TRUE(direct.has_value());
        CO_ASSERT_TRUE(direct->remote.has_value());
        EXPECT_EQ(direct->remote->to_string().rfind("198.18.2.2:", 0), 0u)
            << direct->remote->to_string();
        CO_ASSERT_TRUE(co_await round_trip(*out, std::string(100000, 'd')));
        out->close(0, "done");
        (void)co_await echo_task;
        co_await a.close();
        co_await b.close();
    }(*a, *b, **relay, ns));
}

}  // namespace
}  // namespace tarnet_transport
