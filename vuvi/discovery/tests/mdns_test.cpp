// The mDNS layer: DNS message reading and writing, our responder and resolver on loopback, the
// LAN publisher and the LAN browse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "lan_test_support.hpp"
#include "support/async/runtime.hpp"
#include "support/encoding.hpp"
#include "support/testing/ports.hpp"
#include "tarnet_events/output.hpp"
#include "tarnet_host_runtime/network/discovery/dns_message.hpp"
#include "tarnet_host_runtime/network/discovery/lan_details.hpp"
#include "tarnet_host_runtime/network/discovery/lan_mdns.hpp"

namespace {

namespace nd = tarnet_host_runtime::network::discovery;
namespace nn = tarnet_host_runtime::network::nostr;
namespace dns = tarnet_host_runtime::network::discovery::dns;
namespace mb = tarnet_membership;
namespace sa = support::async;
using namespace std::chrono_literals;
using lan_testing::addr_of;
using lan_testing::loopback_group;

using Bytes = std::vector<std::uint8_t>;

// ---- messages --------------------------------------------------------------------------------

dns::Message sample_message() {
    dns::Message m{.id = 7, .flags = dns::kFlagResponse | dns::kFlagAuthoritative};
    m.questions.push_back(
        {.name = "_tarnet._tcp.local.", .type = dns::kPtr, .unicast_response = true});
    m.answers.push_back({.name = "_tarnet._tcp.local.",
                         .type = dns::kPtr,
                         .ttl = 4500,
                         .target = "tarnet-ab._tarnet._tcp.local."});
    dns::Record srv{.name = "tarnet-ab._tarnet._tcp.local.",
                    .type = dns::kSrv,
                    .cache_flush = true,
                    .ttl = 120,
                    .target = "tarnet-ab.local."};
    srv.priority = 1;
    srv.weight = 2;
    srv.port = 8080;
    m.answers.push_back(srv);
    m.answers.push_back({.name = "tarnet-ab._tarnet._tcp.local.",
                         .type = dns::kTxt,
                         .ttl = 4500,
                         .txt = {"svc=tarnet", "bare", "", std::string(255, 'x')}});
    dns::Record a{.name = "tarnet-ab.local.", .type = dns::kA, .cache_flush = true, .ttl = 120};
    a.a = {192, 168, 1, 5};
    m.additionals.push_back(a);
    dns::Record aaaa{.name = "tarnet-ab.local.", .type = dns::kAaaa, .ttl = 120};
    aaaa.aaaa[15] = 1;
    m.additionals.push_back(aaaa);
    m.authorities.push_back({.name = "tarnet-ab.local.", .type = 47, .ttl = 120, .raw = {1, 2}});
    return m;
}

TEST(DnsMessage, WritesAndReadsEveryRecordKind) {
    auto m = sample_message();
    auto bytes = dns::encode(m);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = dns::decode(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);

    // Names a responder compresses: the SRV target points back at "local." of the question.
    Bytes packet = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
    auto q = Bytes{7,   '_', 't', 'a', 'r', 'n', 'e', 't', 4, '_', 't', 'c',
                   'p', 5,   'l', 'o', 'c', 'a', 'l', 0,   0, 12,  0,   1};
    packet.insert(packet.end(), q.begin(), q.end());
    // Owner: "x" + pointer to offset 12; SRV target "h" + pointer to "local." at offset 25.
    auto rec = Bytes{1, 'x', 0xC0, 12, 0, 33, 0x80, 1,    0, 0,   0,    120,
                     0, 10,  0,    0,  0, 0,  0x1F, 0x90, 1, 'h', 0xC0, 25};
    packet.insert(packet.end(), rec.begin(), rec.end());
    auto read = dns::decode(packet);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->answers.size(), 1u);
    EXPECT_EQ(read->answers[0].name, "x._tarnet._tcp.local.");
    EXPECT_EQ(read->answers[0].target, "h.local.");
    EXPECT_EQ(read->answers[0].port, 8080);
    EXPECT_TRUE(read->answers[0].cache_flush);

    // An empty TXT record is written and read as one empty string.
    dns::Message empty_txt;
    empty_txt.answers.push_back({.name = "x.local.", .type = dns::kTxt});
    auto empty_back = dns::decode(*dns::encode(empty_txt));
    ASSERT_TRUE(empty_back);
    EXPECT_EQ(empty_back->answers[0].txt, std::vector<std::string>{""});

    EXPECT_FALSE(dns::encode({.questions = {{.name = "a..b."}}}));
    EXPECT_FALSE(dns::encode({.questions = {{.name = std::string(64, 'a') + ".local."}}}));
    EXPECT_TRUE(dns::same_name("Tarnet-AB.Local.", "tarnet-ab.local."));
}

TEST(DnsMessage, RefusesMalformedPackets) {
    auto good = *dns::encode(sample_message());
    const Bytes header_one_question = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    auto with = [&](Bytes tail) {
        Bytes b = header_one_question;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    auto one_answer = [](Bytes rec) {
        Bytes b = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
        b.insert(b.end(), rec.begin(), rec.end());
        return b;
    };
    struct Case {
        std::string what;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"short header", {0, 0, 0}},
        {"counts beyond the bytes", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"label past the end", with({9, 'a', 'b', 0, 0, 0, 0})},
        {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1})},
        {"pointer forward", with({0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0})},
        {"pointer loop", with({1, 'a', 0xC0, 12, 0, 1, 0, 1})},
        {"reserved label type", with({0x40, 0, 0, 1, 0, 1})},
        {"dot inside a label", with({3, 'a', '.', 'b', 0, 0, 1, 0, 1})},
        {"no terminator", with({3, 'a', 'b', 'c'})},
        {"question cut short", with({1, 'a', 0, 0, 1})},
        {"A with three bytes", one_answer({1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 3, 1, 2, 3})},
        {"data past the end", one_answer({1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 9, 1, 2, 3, 4})},
        {"TXT string past its data",
         one_answer({1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 9, 0, 2, 5, 'x'})},
        {"SRV too short", one_answer({1, 'a', 0, 0, 33, 0, 1, 0, 0, 0, 9, 0, 3, 0, 0, 0})},
        {"PTR with trailing bytes",
         one_answer({1, 'a', 0, 0, 12, 0, 1, 0, 0, 0, 9, 0, 4, 1, 'b', 0, 7})},
        {"PTR target running out of its data",
         one_answer({1, 'a', 0, 0, 12, 0, 1, 0, 0, 0, 9, 0, 2, 3, 'b'})},
    };
    // A name longer than 255 bytes, built from 63-byte labels behind backward pointers.
    Bytes long_name;
    for (int i = 0; i < 5; ++i) {
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'a');
    }
    long_name.push_back(0);
    cases.push_back({"name over 255 bytes", with(long_name)});
    for (std::size_t cut = 1; cut < good.size(); cut += 7)
        cases.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut)});
    for (const auto& c : cases)
        EXPECT_FALSE(dns::decode(c.bytes)) << c.what;
}

// ---- the node --------------------------------------------------------------------------------

std::string token_for(std::uint8_t seed) {
    return "invite-token-" + std::to_string(seed);
}

class TestNode : public nd::LanPublisherNode {
  public:
    std::mutex m;
    std::string token = token_for(1);
    mb::EndpointAddr addr = addr_of(0xAB, {"127.0.0.1:4433", "[::1]:4433"});
    std::vector<nn::PublisherPeer> peer_list;
    std::optional<std::string> vuvi = "v1";
    std::vector<std::pair<nn::PublisherLogLevel, std::string>> logs;

    std::string invite_token() override {
        std::lock_guard lk(m);
        return token;
    }
    mb::NodeRole role() override { return mb::NodeRole::host(8080); }
    std::vector<std::string> hosted_models() override { return {"own-model"}; }
    std::vector<nn::PublisherPeer> peers() override {
        std::lock_guard lk(m);
        return peer_list;
    }
    std::vector<std::string> active_demand() override { return {"wanted-model", "own-model"}; }
    std::vector<std::string> available_models() override { return {"disk-model"}; }
    std::uint64_t vram_bytes() override { return 8'000'000'000; }
    std::optional<std::string> vuvi_id() override { return vuvi; }
    bool local_serving_ready() override { return true; }
    sa::Task<std::expected<void, std::string>> join(std::string) override {
        co_return std::expected<void, std::string>{};
    }
    void log(nn::PublisherLogLevel level, const std::string& text) override {
        std::lock_guard lk(m);
        logs.emplace_back(level, text);
    }
    mb::PeerId id() override { return addr.id; }
    mb::EndpointAddr endpoint_addr() override { return addr; }
};

nd::LanBrowseOptions browse_on(const nd::MdnsOptions& group, std::vector<std::string>* debug = {}) {
    nd::LanBrowseOptions o{.interface_address = "127.0.0.1", .mdns = group};
    if (debug) o.debug = [debug](const std::string& s) { debug->push_back(s); };
    return o;
}

std::vector<nd::LanDiscoveredVuvi> browse(sa::Runtime& rt, const nd::MdnsOptions& group,
                                          std::optional<std::string> token,
                                          std::chrono::milliseconds window = 1500ms,
                                          nn::VuviFilter filter = {}) {
    auto found = rt.block_on(nd::discover_lan_on_interface(window, std::move(filter),
                                                           std::move(token), browse_on(group)));
    EXPECT_TRUE(found) << (found ? "" : found.error());
    return found ? *found : std::vector<nd::LanDiscoveredVuvi>{};
}

TEST(LanMdns, PublishedRecordIsFoundWithItsContent) {
    sa::Runtime rt({.worker_threads = 2});
    auto group = loopback_group();
    auto node = std::make_shared<TestNode>();
    node->peer_list = {{mb::NodeRole::worker(), 16'000'000'000, {}, {"peer-disk"}},
                       {mb::NodeRole::client(), 99, {}, {}}};
    auto [tx, rx] = sa::watch<std::optional<nn::PublishStateUpdate>>(std::nullopt);
    nd::LanPublishLoop loop(node, {.max_clients = 4,
                                   .name = "mesh",
                                   .region = "eu",
                                   .publication_state = std::move(tx),
                                   .api_port = 3131,
                                   .publish_lan_details = true,
                                   .mdns = group});
    ASSERT_TRUE(loop.start());
    EXPECT_EQ(loop.instance_name(), "tarnet-ababababab");
    loop.cycle();
    EXPECT_EQ(rx.get(), nn::PublishStateUpdate::Published);

    auto found = browse(rt, group, "  " + token_for(1) + "\n");
    ASSERT_EQ(found.size(), 1u);
    const auto& v = found[0];
    EXPECT_EQ(v.instance_name, "tarnet-ababababab._tarnet._tcp.local.");
    EXPECT_EQ(v.host, "tarnet-ababababab.local.");
    EXPECT_EQ(v.port, 3131);
    EXPECT_EQ(v.addresses, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(v.listing.serving, (std::vector<std::string>{"own-model"}));
    EXPECT_EQ(v.listing.wanted, (std::vector<std::string>{"wanted-model"}));
    EXPECT_EQ(v.listing.on_disk, (std::vector<std::string>{"disk-model", "peer-disk"}));
    EXPECT_EQ(v.listing.total_vram_bytes, 24'000'000'000u);
    EXPECT_EQ(v.listing.node_count, 2u);
    EXPECT_EQ(v.listing.client_count, 1u);
    EXPECT_EQ(v.listing.max_clients, 4u);
    EXPECT_EQ(v.listing.name, "mesh");
    EXPECT_EQ(v.listing.region, "eu");
    EXPECT_EQ(v.listing.vuvi_id, "v1");
    EXPECT_TRUE(v.listing.invite_token.empty());
    EXPECT_EQ(v.token_fingerprint, nd::lan_token_fingerprint(token_for(1)));
    EXPECT_EQ(v.details_path, std::string(nd::kDetailsPath));
    ASSERT_TRUE(v.proof_challenge);
    EXPECT_TRUE(v.proof_challenge->starts_with("v1:"));
    EXPECT_EQ(v.published_version, std::string(nd::kPublishedVersion));
    EXPECT_EQ(v.endpoint_addr, node->addr);
    EXPECT_TRUE(v.joinable_with_supplied_token);
    auto candidate = v.to_join_candidate();
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->first, "  " + token_for(1) + "\n");
    EXPECT_EQ(candidate->second.listing.invite_token, candidate->first);
    EXPECT_EQ(candidate->second.publisher_npub, "mdns:" + v.instance_name);
    EXPECT_EQ(candidate->second.published_at, v.discovered_at);

    // Another token, or none: listed, never a candidate.
    for (auto token : {std::optional<std::string>(token_for(2)), std::optional<std::string>()}) {
        auto other = browse(rt, group, token);
        ASSERT_EQ(other.size(), 1u);
        EXPECT_FALSE(other[0].joinable_with_supplied_token);
        EXPECT_FALSE(other[0].to_join_candidate());
    }
    // A filter on another name drops it; a zero window finds nothing.
    EXPECT_TRUE(browse(rt, group, std::nullopt, 1000ms, {.name = "other"}).empty());
    EXPECT_TRUE(browse(rt, group, std::nullopt, 0ms).empty());
}

TEST(LanMdns, ReRegistrationCarriesNewStateAndReportsOnlyChanges) {
    sa::Runtime rt({.worker_threads = 2});
    auto group = loopback_group();
    auto node = std::make_shared<TestNode>();
    auto [tx, rx] = sa::watch<std::optional<nn::PublishStateUpdate>>(std::nullopt);
    nd::LanPublishLoop loop(node,
                            {.publication_state = std::move(tx), .api_port = 1, .mdns = group});
    ASSERT_TRUE(loop.start());
    loop.cycle();
    (void)rx.get_and_update();
    loop.cycle();
    EXPECT_FALSE(rx.has_changed());  // Published twice is reported once

    // A record the responder would refuse: a name over the TXT length limit.
    auto [tx2, rx2] = sa::watch<std::optional<nn::PublishStateUpdate>>(std::nullopt);
    std::string too_long;
    for (int i = 0; i < 200; ++i)
        too_long += "\xC3\xA9";
    nd::LanPublishLoop broken(
        node, {.name = too_long, .publication_state = std::move(tx2), .mdns = group});
    ASSERT_TRUE(broken.start());
    broken.cycle();
    EXPECT_EQ(rx2.get(), nn::PublishStateUpdate::Failed);
    EXPECT_EQ(broken.last_reported(), nn::PublishStateUpdate::Failed);
    EXPECT_TRUE(node->logs.back().second.starts_with(
        "Failed to encode mDNS vuvi advertisement: mDNS TXT property 'name'"));

    // New peers and a new token reach browsers with the next registration.
    {
        std::lock_guard lk(node->m);
        node->peer_list = {{mb::NodeRole::worker(), 1, {}, {}},
                           {mb::NodeRole::worker(), 1, {}, {}}};
        node->token = token_for(9);
    }
    loop.cycle();
    auto found = browse(rt, group, token_for(9));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].listing.node_count, 3u);
    EXPECT_TRUE(found[0].joinable_with_supplied_token);
}

TEST(LanMdns, PublisherTaskRunsUntilCancelledAndEndsWhenItCannotBind) {
    sa::Runtime rt({.worker_threads = 2});
    auto group = loopback_group();
    auto node = std::make_shared<TestNode>();
    auto [tx, rx] = sa::watch<std::optional<nn::PublishStateUpdate>>(std::nullopt);
    auto task = rt.spawn(nd::publish_lan_loop(
        node,
        {.interval_secs = 1, .publication_state = std::move(tx), .api_port = 9, .mdns = group}));
    auto found = browse(rt, group, std::nullopt);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(rx.get(), nn::PublishStateUpdate::Published);
    task.cancel();
    (void)task.blocking_join();
    // The cancelled task took its responder down: nobody answers a later browse.
    EXPECT_TRUE(browse(rt, group, std::nullopt, 1000ms).empty());

    // A port held exclusively cannot be bound: Failed, and the task ends by itself. The system
    // picks the port, so that no other socket can hold it too.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t len = sizeof any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len), 0);
    auto held = ntohs(any.sin_port);
    nd::MdnsOptions taken{held, *mb::SocketAddr::parse("224.0.0.251:" + std::to_string(held))};
    auto [tx2, rx2] = sa::watch<std::optional<nn::PublishStateUpdate>>(std::nullopt);
    rt.block_on(nd::publish_lan_loop(node, {.publication_state = std::move(tx2), .mdns = taken}));
    EXPECT_EQ(rx2.get(), nn::PublishStateUpdate::Failed);
    EXPECT_TRUE(
        node->logs.back().second.starts_with("Failed to create mDNS daemon: bind mDNS socket"));
    auto failed =
        rt.block_on(nd::discover_lan_on_interface(100ms, {}, std::nullopt, browse_on(taken)));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("create mDNS daemon: ")) << failed.error();
    ::close(fd);
}

// A plain socket speaking to the responder: garbage first, then a one-shot query that must still
// be answered by unicast with the query's id.
TEST(LanMdns, ResponderSurvivesGarbageAndAnswersOneShotQueries) {
    auto group = loopback_group();
    auto daemon = nd::MdnsDaemon::create(group);
    ASSERT_TRUE(daemon) << daemon.error();
    (*daemon)->disable_all_interfaces();
    ASSERT_TRUE((*daemon)->enable_interface("127.0.0.1"));
    EXPECT_FALSE((*daemon)->enable_interface("203.0.113.77"));
    nd::ServiceInfo info{.service_type = "_tarnet._tcp.local.",
                         .instance_name = "tarnet-q",
                         .host_name = "tarnet-q.local.",
                         .port = 77,
                         .txt = {{"svc", "tarnet"}}};
    ASSERT_TRUE((*daemon)->register_service(info));

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(group.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](const Bytes& b) {
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    send({});
    send({1, 2, 3});
    send({0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xC0, 12});
    send(Bytes(9000, 0xC0));
    dns::Message q{.id = 4242};
    q.questions.push_back({.name = "_TARNET._tcp.local.", .type = dns::kPtr});
    send(*dns::encode(q));
    std::optional<dns::Message> answer;
    for (int i = 0; i < 50 && !answer; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        Bytes buf(9000);
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        auto m = dns::decode(std::span(buf.data(), static_cast<std::size_t>(n)));
        if (m && m->is_response() && m->id == 4242) answer = *m;
    }
    ::close(fd);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->answers.size(), 1u);
    EXPECT_EQ(answer->answers[0].target, "tarnet-q._tarnet._tcp.local.");
    EXPECT_EQ(answer->questions, q.questions);
    bool srv = false, txt = false, a = false;
    for (const auto& r : answer->additionals) {
        EXPECT_LE(r.ttl, 10u);
        srv |= r.type == dns::kSrv && r.port == 77;
        txt |= r.type == dns::kTxt && r.txt == std::vector<std::string>{"svc=tarnet"};
        a |= r.type == dns::kA && r.a == std::array<std::uint8_t, 4>{127, 0, 0, 1};
    }
    EXPECT_TRUE(srv && txt && a);
    auto stopped = (*daemon)->shutdown();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->wait_for(2s), std::future_status::ready);
    EXPECT_FALSE((*daemon)->register_service(info));
}

TEST(LanMdns, MeshOrderLabelsAndHelpers) {
    std::map<std::string, nd::LanDiscoveredVuvi> found;
    auto add = [&](std::string name, std::uint64_t nodes, std::uint64_t vram) {
        nd::LanDiscoveredVuvi v;
        v.instance_name = name;
        v.listing.node_count = nodes;
        v.listing.total_vram_bytes = vram;
        found[name] = v;
    };
    add("d", 1, 100);
    add("c", 3, 5);
    add("b", 3, 9);
    add("a", 3, 9);
    std::vector<std::string> order;
    for (const auto& v : nd::sorted_lan_meshes(found))
        order.push_back(v.instance_name);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    auto json = nd::lan_meshes_json(nd::sorted_lan_meshes(found));
    EXPECT_TRUE(json.starts_with("[{\"mode\":\"mdns\"")) << json;
    EXPECT_EQ(nd::discovery_source_label(true, "auto-discovery"), "mDNS LAN auto-discovery");
    EXPECT_EQ(nd::discovery_source_label(false, "auto-discovery"), "Nostr auto-discovery");
    EXPECT_EQ(nd::first_ipv4_direct_address(addr_of(1, {"[::1]:1", "192.168.1.9:5", "10.0.0.2:7"})),
              "10.0.0.2");
    EXPECT_FALSE(nd::first_ipv4_direct_address(addr_of(1, {"[::1]:1"})));
    std::vector<std::string> list;
    nd::push_unique(list, "x");
    nd::push_unique(list, "x");
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
