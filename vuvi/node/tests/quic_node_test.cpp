// Two nodes on the real QUIC transport in one process, on loopback: they connect, admit each
// other, and an HTTP request reaches the far node's local HTTP server through the tunnel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "http_tunnel_peer.hpp"
#include "support/http/server.hpp"
#include "test_support.hpp"

namespace vuvi::node {
namespace {

namespace aio = support::async;
namespace http = support::http;
using namespace std::chrono_literals;

class QuicNodeTest : public ::testing::Test {
  public:
    aio::Runtime rt{{.worker_threads = 3, .name = "quic-node"}};
    testing::TestDir test_dir{"vuvi-quic-node"};
    const std::filesystem::path& dir = test_dir.path();

    NodeSpec spec(const std::string& name) {
        NodeSpec s;
        s.key_path = dir / (name + ".key");
        s.bind_ip = tarnet_transport::SocketAddr::parse("127.0.0.1:0");
        s.relay_disable_reason = RelayDisableReason::Embedded;
        s.log = [](LogLevel, const std::string&) {};
        return s;  // no binder: the QUIC transport
    }
};

TEST_F(QuicNodeTest, TwoNodesConnectAndTunnelAnHttpRequest) {
    http::Router router;
    router.get("/v1/models", [](http::Request&) -> aio::Task<http::Response> {
        co_return http::Response::json(200, R"({"data":[{"id":"tiny"}]})");
    });
    auto server = http::Server::start(rt.handle(), std::move(router));
    ASSERT_TRUE(server);
    const std::uint16_t port = (*server)->port();

    rt.block_on([](QuicNodeTest& t, std::uint16_t port) -> aio::Task<void> {
        auto a = co_await Node::start_with_spec(t.spec("a"));
        auto b = co_await Node::start_with_spec(t.spec("b"));
        EXPECT_TRUE(a && b);
        if (!a || !b) co_return;
        a->first.start_accepting();
        b->first.start_accepting();
        aio::spawn(testing::serve_http_tunnels(std::move(b->second.http_tunnel), port)).detach();

        // The endpoint publishes its bound address shortly after binding.
        auto published = co_await aio::with_timeout(
            b->first.endpoint().watch_addr().wait_for(
                [](const EndpointAddr& addr) { return !addr.addrs.empty(); }),
            10s);
        EXPECT_TRUE(published);
        auto connected = co_await a->first.connect_to_peer(b->first.addr());
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        EXPECT_TRUE(co_await a->first.is_admitted(b->first.id()));
        auto conn = co_await a->first.connection_to(b->first.id());
        EXPECT_TRUE(conn && conn->alpn() == kVuviAlpn);

        for (int i = 0; i < 3; ++i) {  // each request on a tunnel stream of its own
            auto tunnel = co_await a->first.open_http_tunnel(b->first.id());
            EXPECT_TRUE(tunnel) << (tunnel ? "" : tunnel.error());
            if (!tunnel) break;
            const std::string request = "GET /v1/models HTTP/1.1\r\nHost: peer\r\n\r\n";
            EXPECT_TRUE(co_await tunnel->send.write_all(std::string_view(request)));
            EXPECT_TRUE(tunnel->send.finish());
            auto answer = co_await tunnel->recv.read_to_end(1 << 20);
            EXPECT_TRUE(answer);
            if (!answer) break;
            auto body = testing::body_of(
                std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
            EXPECT_EQ(body, std::optional<std::string>(R"({"data":[{"id":"tiny"}]})"));
        }

        co_await a->first.shutdown_control_listener();
        co_await a->first.close_endpoint();
        co_await b->first.shutdown_control_listener();
        co_await b->first.close_endpoint();
        EXPECT_TRUE(a->first.endpoint().is_closed());
    }(*this, port));
    (*server)->shutdown_blocking(1s);
}

}  // namespace
}  // namespace vuvi::node
