// Admission quotas of tunnelled requests and reading their heads.
#include "tarnet_host_runtime/network/tunnel/admission.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/async/runtime.hpp"

namespace {

namespace tn = tarnet_host_runtime::network::tunnel;
namespace sa = support::async;

tn::PeerId peer(std::uint8_t b) {
    tn::PeerId p{};
    p.fill(b);
    return p;
}

TEST(TunnelAdmission, PerPeerAndGlobalQuotas) {
    tn::TunnelHttpAdmission admission;
    std::vector<tn::TunnelHttpPermit> held;
    for (int i = 0; i < 32; ++i) {
        auto p = admission.claim(peer(1));
        ASSERT_TRUE(p) << i;
        held.push_back(std::move(*p));
    }
    EXPECT_FALSE(admission.claim(peer(1)));  // the 33rd of one peer
    auto other = admission.claim(peer(2));
    EXPECT_TRUE(other);
    held.pop_back();  // one of the 32 ends
    auto again = admission.claim(peer(1));
    EXPECT_TRUE(again);
    held.push_back(std::move(*again));
    other.reset();
    EXPECT_EQ(admission.per_peer().count(peer(2)), 0u);  // no entry without open permits

    // Fill the global quota with peers of 32 each: 256 in flight, the 257th refused.
    for (std::uint8_t p = 3; admission.in_flight() < 256; ++p)
        while (admission.in_flight() < 256) {
            auto got = admission.claim(peer(p));
            if (!got) break;
            held.push_back(std::move(*got));
        }
    EXPECT_EQ(admission.in_flight(), 256u);
    auto before = admission.per_peer();
    EXPECT_FALSE(admission.claim(peer(200)));
    EXPECT_EQ(admission.per_peer(), before);  // a refusal changes no count
    held.clear();
    EXPECT_EQ(admission.in_flight(), 0u);
    EXPECT_TRUE(admission.per_peer().empty());
}

// A stream that hands out the given pieces, then the end.
tn::ReadSome pieces(std::deque<std::string> list) {
    auto shared = std::make_shared<std::deque<std::string>>(std::move(list));
    return
        [shared](std::span<std::uint8_t> out) -> sa::Task<std::expected<std::size_t, std::string>> {
            if (shared->empty()) co_return 0;
            auto& front = shared->front();
            auto n = std::min(out.size(), front.size());
            std::copy_n(front.data(), n, out.data());
            front.erase(0, n);
            if (front.empty()) shared->pop_front();
            co_return n;
        };
}

TEST(TunnelAdmission, HeaderPrefix) {
    sa::Runtime rt({.worker_threads = 1});
    auto read = [&](std::deque<std::string> list) {
        return rt.block_on(tn::read_tunneled_http_header_prefix(pieces(std::move(list))));
    };
    EXPECT_EQ(*read({"GET / HTTP/1.1\r\nHost: x\r\n", "\r\nbody-start", "never read"}),
              "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody-start");
    EXPECT_EQ(*read({"GET / HTTP/1.1\nHost: x\n\n", "rest"}), "GET / HTTP/1.1\nHost: x\n\n");
    EXPECT_EQ(*read({"GET / HTT"}), "GET / HTT");  // the peer finished early
    EXPECT_EQ(*read({}), "");
    auto big = read({"GET / HTTP/1.1\r\n" + std::string(70'000, 'a')});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 65'536u);
    auto failing = rt.block_on(tn::read_tunneled_http_header_prefix(
        [](std::span<std::uint8_t>) -> sa::Task<std::expected<std::size_t, std::string>> {
            co_return std::unexpected("stream reset by peer");
        }));
    EXPECT_EQ(failing.error(), "stream reset by peer");
}

TEST(TunnelAdmission, CallerIdentity) {
    auto direct = tn::remote_tunnel_request_metadata(
        peer(0xab), tn::PathObservation{"direct", std::string("192.168.1.4:4433")});
    std::string ab;
    for (int i = 0; i < 32; ++i)
        ab += "ab";
    EXPECT_EQ(direct.peer_id, ab);
    EXPECT_EQ(direct.path_type, "remote_quic_http");
    EXPECT_EQ(direct.addr, "192.168.1.4:4433");
    auto relayed = tn::remote_tunnel_request_metadata(
        peer(1), tn::PathObservation{"relay", std::string("1.2.3.4:1")});
    EXPECT_EQ(relayed.path_type, "relay");
    EXPECT_FALSE(relayed.addr);
    auto unknown = tn::remote_tunnel_request_metadata(peer(1), std::nullopt);
    EXPECT_FALSE(unknown.path_type || unknown.addr);
}

}  // namespace
