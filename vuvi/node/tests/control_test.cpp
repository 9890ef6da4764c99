// Owner control on the in-memory transport: the owner lists and controls its node, anybody else
// is refused, and hostile clients of either endpoint do not stop the node serving others.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "support/protobuf.hpp"
#include "tarnet_transport/memory.hpp"
#include "test_support.hpp"
#include "vuvi/control/client.hpp"
#include "vuvi/node/frames.hpp"
#include "vuvi/node/node.hpp"

namespace vuvi::node {
namespace {

namespace aio = support::async;
namespace pb = tarnet_protocol::proto;
namespace own = tarnet_identity::ownership;
using control::ControlPlaneClientError;
using control::OwnerControlClient;
using tarnet_identity::keys::OwnerKeypair;
using namespace std::chrono_literals;

support::Bytes bytes_of(const EndpointId& id) {
    return support::Bytes(id.begin(), id.end());
}

// A node's owner-side stand-in: counts what it was asked and answers like a node would.
struct Commands {
    std::atomic<int> loads{0};
    std::atomic<int> other{0};
    aio::Notify release_load;  // a load waits for this when `hold_loads` is set
    std::atomic<bool> hold_loads{false};

    OwnerCommandHandler handler() {
        return [this](Node node, pb::OwnerControlRequest r) -> aio::Task<OwnerCommandResult> {
            pb::OwnerControlResponse out;
            switch (r.command.index()) {
                case pb::OwnerControlRequest::command_get_config: {
                    ++other;
                    pb::OwnerControlConfigSnapshot snap;
                    snap.node_id = bytes_of(node.id());
                    snap.revision = 4;
                    out.result = std::move(snap);
                    co_return out;
                }
                case pb::OwnerControlRequest::command_refresh_inventory: {
                    ++other;
                    pb::OwnerControlRefreshInventory inv;
                    pb::OwnerControlInventoryEntry e;
                    e.canonical_model_ref = "hf:org/model@main";
                    e.total_size_bytes = 1234;
                    inv.inventory.push_back(e);
                    out.result = std::move(inv);
                    co_return out;
                }
                case pb::OwnerControlRequest::command_load_model: {
                    ++loads;
                    if (hold_loads.load()) (void)co_await release_load.notified();
                    const auto& load = std::get<pb::OwnerControlLoadModelRequest>(r.command);
                    pb::OwnerControlLoadModelResponse resp;
                    resp.intent_id = "intent-" + std::to_string(loads.load());
                    resp.target = load.model;
                    resp.accepted_state = "loading";
                    out.result = std::move(resp);
                    co_return out;
                }
                case pb::OwnerControlRequest::command_apply_config: {
                    ++other;
                    pb::OwnerControlError err;
                    err.code = pb::OwnerControlErrorCode::revision_conflict;
                    err.message = "config revision conflict at revision 4";
                    err.current_revision = 4;
                    co_return std::unexpected(err);
                }
                default:
                    pb::OwnerControlError unknown;
                    unknown.code = pb::OwnerControlErrorCode::unknown_command;
                    unknown.message = "unknown";
                    co_return std::unexpected(unknown);
            }
        };
    }
};

class ControlTest : public ::testing::Test {
  public:
    aio::Runtime rt{{.worker_threads = 3, .name = "control"}};
    tarnet_transport::MemoryNetwork net;
    testing::TestDir test_dir{"vuvi-control"};
    const std::filesystem::path& dir = test_dir.path();
    OwnerKeypair owner = OwnerKeypair::generate();

    EndpointBinder binder() {
        return [this](EndpointConfig c) { return net.bind(std::move(c)); };
    }

    aio::Task<Node> start_owned(Commands* commands) {
        // Start once to learn the persistent id, then again with a certificate for it.
        auto key_path = dir / "owned.key";
        NodeSpec first;
        first.key_path = key_path;
        first.bind_endpoint = binder();
        first.log = [](LogLevel, const std::string&) {};
        auto probe = co_await Node::start_with_spec(first);
        CO_ASSERT_TRUE(probe) << probe.error();
        const EndpointId id = probe->first.id();
        EXPECT_FALSE(probe->first.control_token()) << "no certificate: no listener";
        co_await probe->first.close_endpoint();

        auto cert =
            own::sign_node_ownership(owner, id, now_ms() + 3'600'000, "test node", std::nullopt);
        CO_ASSERT_TRUE(cert);
        NodeSpec s = first;
        s.ownership = *cert;
        auto r = co_await Node::start_with_spec(std::move(s));
        CO_ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->first.id(), id);
        EXPECT_TRUE(r->first.ownership_summary().verified);
        if (commands) r->first.set_owner_command_handler(commands->handler());
        r->first.start_accepting();
        co_return r->first;
    }

    static std::uint64_t now_ms() {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }

    aio::Task<OwnerControlClient> client_for(const Node& node, const OwnerKeypair& who) {
        auto token = node.control_token();
        CO_ASSERT_TRUE(token);
        // Options built apart: g++ 12 mishandles aggregate temporaries inside coroutines.
        control::ControlPlaneBootstrapOptions options;
        options.control_endpoint = *token;
        options.bind = binder();
        auto c = co_await OwnerControlClient::connect(who, std::move(options));
        CO_ASSERT_TRUE(c) << c.error().to_string();
        co_return std::move(*c);
    }
};

TEST_F(ControlTest, OwnerListsAndControlsItsNode) {
    rt.block_on([](ControlTest& t) -> aio::Task<void> {
        Commands commands;
        auto node = co_await t.start_owned(&commands);
        auto client = co_await t.client_for(node, t.owner);
        EXPECT_EQ(client.target_node_id(), node.id());

        auto config = co_await client.get_config();
        CO_ASSERT_TRUE(config) << config.error().to_string();
        EXPECT_EQ(config->node_id, bytes_of(node.id()));
        EXPECT_EQ(config->revision, 4u);

        auto inventory = co_await client.scan_refresh();
        CO_ASSERT_TRUE(inventory) << inventory.error().to_string();
        CO_ASSERT_TRUE(inventory->inventory.size() == 1u);
        EXPECT_EQ(inventory->inventory[0].canonical_model_ref, "hf:org/model@main");

        pb::OwnerControlModelRef model;
        model.canonical_model_ref = "hf:org/model@main";
        auto loaded = co_await client.load_model(model);
        CO_ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->accepted_state, "loading");
        EXPECT_EQ(loaded->target, model);

        // A node's error reaches the owner with its code and revision.
        pb::NodeConfigSnapshot snap;
        snap.version = 1;
        auto applied = co_await client.apply_config(snap, 3);
        CO_ASSERT_TRUE(!applied);
        EXPECT_EQ(applied.error().kind, ControlPlaneClientError::Kind::remote);
        EXPECT_EQ(applied.error().code, "revision_conflict");
        EXPECT_EQ(applied.error().current_revision, std::optional<std::uint64_t>(4));

        // A request without a command is refused as such.
        auto empty = co_await client.request(pb::OwnerControlRequest{});
        CO_ASSERT_TRUE(!empty);
        EXPECT_EQ(empty.error().message,
                  "owner control request requires exactly one command variant");
        EXPECT_EQ(control::map_unsupported(empty.error(), "kv-cache operations").message,
                  "remote owner-control endpoint does not support kv-cache operations");

        co_await client.close();
        co_await node.shutdown_control_listener();
        EXPECT_FALSE(node.control_token());
        co_await node.close_endpoint();
    }(*this));
}

TEST_F(ControlTest, RetriedLifecycleCommandRunsOnce) {
    rt.block_on([](ControlTest& t) -> aio::Task<void> {
        Commands commands;
        commands.hold_loads = true;
        auto node = co_await t.start_owned(&commands);
        auto client = co_await t.client_for(node, t.owner);

        pb::OwnerControlLoadModelRequest load;
        load.requester_node_id = bytes_of(client.requester_node_id());
        load.target_node_id = bytes_of(node.id());
        pb::OwnerControlModelRef model;
        model.canonical_model_ref = "hf:org/model@main";
        load.model = model;
        pb::OwnerControlRequest req;
        req.command = load;
        const std::uint64_t id = client.next_request_id();
        // Two copies on two streams while the command runs, then release it.
        auto a = aio::spawn(client.request(req, id));
        auto b = aio::spawn(client.request(req, id));
        for (int i = 0; i < 2000 && commands.loads.load() == 0; ++i)
            (void)co_await aio::sleep_for(2ms);
        (void)co_await aio::sleep_for(50ms);
        commands.release_load.notify_one();
        auto ra = co_await a;
        auto rb = co_await b;
        CO_ASSERT_TRUE(ra && *ra) << (ra ? ra->error().to_string() : "join");
        CO_ASSERT_TRUE(rb && *rb) << (rb ? rb->error().to_string() : "join");
        EXPECT_EQ(**ra, **rb);
        EXPECT_EQ(commands.loads.load(), 1);
        // A retry after completion gets the stored reply.
        auto again = co_await client.request(req, id);
        CO_ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(*again, **ra);
        EXPECT_EQ(commands.loads.load(), 1);

        co_await client.close();
        co_await node.shutdown_control_listener();
        co_await node.close_endpoint();
    }(*this));
}

TEST_F(ControlTest, NonOwnerIsRefusedAndUnownedNodesHaveNoListener) {
    rt.block_on([](ControlTest& t) -> aio::Task<void> {
        Commands commands;
        auto node = co_await t.start_owned(&commands);
        auto stranger = OwnerKeypair::generate();
        auto client = co_await t.client_for(node, stranger);
        auto config = co_await client.get_config();
        CO_ASSERT_TRUE(!config);
        EXPECT_EQ(config.error().kind, ControlPlaneClientError::Kind::remote);
        EXPECT_EQ(config.error().code, "unauthorized");
        pb::OwnerControlModelRef model;
        model.canonical_model_ref = "m";
        auto loaded = co_await client.load_model(model);
        CO_ASSERT_TRUE(!loaded);
        EXPECT_EQ(loaded.error().code, "unauthorized");
        EXPECT_EQ(commands.loads.load() + commands.other.load(), 0);
        co_await client.close();

        // The owner is still served.
        auto mine = co_await t.client_for(node, t.owner);
        EXPECT_TRUE(co_await mine.get_config());
        co_await mine.close();

        // No token, no connection.
        control::ControlPlaneBootstrapOptions options;
        options.bind = t.binder();
        auto none = co_await OwnerControlClient::connect(t.owner, options);
        CO_ASSERT_TRUE(!none);
        EXPECT_EQ(none.error().code, "control_endpoint_required");
        options.control_endpoint = "not base64!";
        auto bad = co_await OwnerControlClient::connect(t.owner, options);
        CO_ASSERT_TRUE(!bad);
        EXPECT_EQ(bad.error().code, "control_unavailable");

        // A certificate that does not verify (signed for another node) starts no listener.
        EndpointId other{};
        other.fill(3);
        auto foreign = own::sign_node_ownership(t.owner, other, now_ms() + 3'600'000, std::nullopt,
                                                std::nullopt);
        CO_ASSERT_TRUE(foreign);
        NodeSpec s;
        s.key_path = t.dir / "second.key";
        s.bind_endpoint = t.binder();
        s.log = [](LogLevel, const std::string&) {};
        s.ownership = *foreign;
        auto second = co_await Node::start_with_spec(std::move(s));
        CO_ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->first.ownership_summary().verified);
        EXPECT_FALSE(second->first.control_token());
        co_await second->first.shutdown_control_listener();
        co_await second->first.close_endpoint();

        co_await node.shutdown_control_listener();
        co_await node.close_endpoint();
    }(*this));
}

// Raw owner-keyed connection to the control endpoint, for streams a real client never sends.
aio::Task<Connection> raw_control_connection(ControlTest& t, const Node& node, std::string alpn,
                                             tarnet_transport::Result<Connection>* failure) {
    auto addr = control::decode_endpoint_addr_token(*node.control_token());
    CO_ASSERT_TRUE(addr);
    EndpointConfig cfg;
    cfg.secret_key = t.owner.signing_seed();
    cfg.alpns = {alpn};
    auto ep = t.net.bind(cfg);
    CO_ASSERT_TRUE(ep);
    auto conn = co_await ep->connect(*addr, alpn);
    if (failure) *failure = conn;
    if (!conn) co_return Connection{};
    co_return *conn;
}

TEST_F(ControlTest, HostileControlClientsDoNotStopTheListener) {
    rt.block_on([](ControlTest& t) -> aio::Task<void> {
        Commands commands;
        auto node = co_await t.start_owned(&commands);

        // The vuvi protocol on the control endpoint is refused.
        tarnet_transport::Result<Connection> wrong = Connection{};
        (void)co_await raw_control_connection(t, node, kVuviAlpn, &wrong);
        CO_ASSERT_TRUE(!wrong);
        EXPECT_EQ(wrong.error().kind, tarnet_transport::Error::Kind::no_application_protocol);

        // A frame over the limit is refused before its body is read, with an answer that says so.
        auto conn = co_await raw_control_connection(t, node, kControlAlpn, nullptr);
        auto bi = co_await conn.open_bi();
        CO_ASSERT_TRUE(bi);
        const std::uint32_t too_long = 8 * 1024 * 1024 + 1;
        std::uint8_t prefix[4] = {
            static_cast<std::uint8_t>(too_long), static_cast<std::uint8_t>(too_long >> 8),
            static_cast<std::uint8_t>(too_long >> 16), static_cast<std::uint8_t>(too_long >> 24)};
        CO_ASSERT_TRUE(co_await bi->send.write_all(std::span<const std::uint8_t>(prefix, 4)));
        auto answer = co_await read_len_prefixed(bi->recv);
        CO_ASSERT_TRUE(answer) << answer.error().message;
        auto env = support::protobuf::decode<pb::OwnerControlEnvelope>(*answer);
        CO_ASSERT_TRUE(env);
        auto* err = std::get_if<pb::OwnerControlError>(&env->body);
        CO_ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "control frame too large: 8388609 bytes");

        // A stream whose first frame is a request, not a handshake.
        auto bi2 = co_await conn.open_bi();
        CO_ASSERT_TRUE(bi2);
        pb::OwnerControlEnvelope req;
        req.gen = 1;
        req.request_id = 5;
        pb::OwnerControlRequest get;
        get.command.emplace<pb::OwnerControlRequest::command_get_config>(true);
        req.body = get;
        CO_ASSERT_TRUE(co_await write_len_prefixed(bi2->send, support::protobuf::encode(req)));
        auto refused = co_await read_len_prefixed(bi2->recv);
        CO_ASSERT_TRUE(refused);
        auto renv = support::protobuf::decode<pb::OwnerControlEnvelope>(*refused);
        CO_ASSERT_TRUE(renv && std::holds_alternative<pb::OwnerControlError>(renv->body));
        EXPECT_EQ(std::get<pb::OwnerControlError>(renv->body).code,
                  pb::OwnerControlErrorCode::invalid_handshake);

        // The owner's real client is served all the while.
        auto client = co_await t.client_for(node, t.owner);
        auto config = co_await client.get_config();
        EXPECT_TRUE(config) << (config ? "" : config.error().to_string());
        EXPECT_EQ(commands.loads.load(), 0);
        co_await client.close();
        conn.close(0, "done");
        co_await node.shutdown_control_listener();
        co_await node.close_endpoint();
    }(*this));
}

TEST_F(ControlTest, OneConnectionRunsAtMost32StreamsAndStoppingEndsTheListener) {
    rt.block_on([](ControlTest& t) -> aio::Task<void> {
        Commands commands;
        commands.hold_loads = true;
        auto node = co_await t.start_owned(&commands);
        auto client = co_await t.client_for(node, t.owner);
        pb::OwnerControlModelRef model;
        model.canonical_model_ref = "m";
        std::vector<aio::JoinHandle<control::ClientResult<pb::OwnerControlLoadModelResponse>>>
            loads;
        for (int i = 0; i < 33; ++i)
            loads.push_back(aio::spawn(client.load_model(model)));
        auto running = [&](int n) -> aio::Task<bool> {
            for (int i = 0; i < 5000 && commands.loads.load() < n; ++i)
                (void)co_await aio::sleep_for(2ms);
            co_return commands.loads.load() == n;
        };
        EXPECT_TRUE(co_await running(32));
        (void)co_await aio::sleep_for(100ms);
        EXPECT_EQ(commands.loads.load(), 32) << "the 33rd stream waits for a free permit";
        commands.release_load.notify_one();
        EXPECT_TRUE(co_await running(33));
        commands.hold_loads = false;
        for (int i = 0; i < 40; ++i) {
            commands.release_load.notify_waiters();
            (void)co_await aio::sleep_for(5ms);
        }
        for (auto& h : loads) {
            auto r = co_await h;
            EXPECT_TRUE(r && *r);
        }

        // Stopping the listener ends its accept loop at once; its token is gone.
        co_await node.shutdown_control_listener();
        EXPECT_FALSE(node.control_token());
        auto after = co_await client.get_config();
        EXPECT_FALSE(after);
        co_await client.close();
        co_await node.close_endpoint();
    }(*this));
}

}  // namespace
}  // namespace vuvi::node
