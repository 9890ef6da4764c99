// The owner-control listener: a second endpoint, keyed like the vuvi one, that speaks only
// "tarnet-control/2", never uses a relay and by default listens on loopback. Each stream starts
// with the ownership handshake; the owner is the key the transport authenticated, so only a
// client holding the owner's signing key gets past it.
#include <fmt/format.h>

#include <chrono>

#include "state.hpp"
#include "support/protobuf.hpp"
#include "vuvi/connections/invite.hpp"
#include "vuvi/node/frames.hpp"

namespace vuvi::node {

namespace aio = support::async;
namespace pb = tarnet_protocol::proto;
using namespace std::chrono_literals;
using owner_lifecycle_cache::OwnerLifecycleResponseFollower;
using owner_lifecycle_cache::OwnerLifecycleResponseLeader;
using tarnet_membership::short_id;

namespace {

constexpr std::size_t kControlStreamsPerConnection = 32;
constexpr std::uint32_t kControlGeneration = 1;
// A stream that sends no handshake, or goes quiet between requests, holds one of its
// connection's 32 permits only this long.
constexpr auto kHandshakeLimit = 10s;
constexpr auto kRequestIdleLimit = 60s;
// How long a lifecycle command may run; its fallback reply says the deadline passed.
constexpr auto kLifecycleDeadline = 60s;

using Outcome = std::expected<void, std::string>;

pb::OwnerControlEnvelope error_envelope(std::uint64_t request_id, pb::OwnerControlErrorCode code,
                                        std::string message) {
    pb::OwnerControlEnvelope e;
    e.gen = kControlGeneration;
    e.request_id = request_id;
    pb::OwnerControlError err;
    err.code = code;
    err.message = std::move(message);
    e.body = std::move(err);
    return e;
}

aio::Task<Outcome> send_envelope(SendStream& send, const pb::OwnerControlEnvelope& e) {
    auto bytes = support::protobuf::encode(e);
    co_return co_await write_len_prefixed(send, bytes);
}

// Refuses the stream with an error answer, then fails with the same text for the listener's log.
aio::Task<Outcome> refuse(SendStream& send, std::uint64_t request_id,
                          pb::OwnerControlErrorCode code, std::string message) {
    (void)co_await send_envelope(send, error_envelope(request_id, code, message));
    (void)send.finish();
    co_return std::unexpected(std::move(message));
}

bool is_lifecycle(std::size_t command) {
    return command == pb::OwnerControlRequest::command_load_model
           || command == pb::OwnerControlRequest::command_ensure_model
           || command == pb::OwnerControlRequest::command_unload_model
           || command == pb::OwnerControlRequest::command_drain_model;
}

// The requester and target ids a lifecycle or configuration command names, when it names them.
std::pair<const support::Bytes*, const support::Bytes*> named_ids(
    const pb::OwnerControlRequest& r) {
    return std::visit(
        [](const auto& c) -> std::pair<const support::Bytes*, const support::Bytes*> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, pb::OwnerControlApplyConfigRequest>)
                return {&c.requester_node_id, nullptr};
            else if constexpr (requires { c.target_node_id; })
                return {&c.requester_node_id, &c.target_node_id};
            else
                return {nullptr, nullptr};
        },
        r.command);
}

support::Bytes bytes_of(const EndpointId& id) {
    return support::Bytes(id.begin(), id.end());
}

aio::Task<pb::OwnerControlEnvelope> run_command(Node node, OwnerCommandHandler handler,
                                                std::uint64_t request_id,
                                                pb::OwnerControlRequest request) {
    if (!handler)
        co_return error_envelope(request_id, pb::OwnerControlErrorCode::unknown_command,
                                 "owner-control commands are not served by this node yet");
    auto r = co_await handler(std::move(node), std::move(request));
    if (!r) {
        pb::OwnerControlEnvelope e;
        e.gen = kControlGeneration;
        e.request_id = request_id;
        e.body = std::move(r.error());
        co_return e;
    }
    pb::OwnerControlEnvelope e;
    e.gen = kControlGeneration;
    e.request_id = request_id;
    e.body = std::move(*r);
    co_return e;
}

// Runs a lifecycle command once per (owner, request id): copies of it wait for the first.
aio::Task<pb::OwnerControlEnvelope> run_lifecycle(Node node, OwnerCommandHandler handler,
                                                  const EndpointId& owner, std::uint64_t request_id,
                                                  pb::OwnerControlRequest request) {
    auto fallback = error_envelope(
        request_id, pb::OwnerControlErrorCode::unspecified,
        fmt::format("owner-control command deadline of {}s passed",
                    std::chrono::duration_cast<std::chrono::seconds>(kLifecycleDeadline).count()));
    auto reservation = node.state()->owner_lifecycle_responses->reserve_with_fallback(
        owner, request_id, std::move(fallback), kLifecycleDeadline);
    if (auto* lead = std::get_if<OwnerLifecycleResponseLeader>(&reservation)) {
        auto ran = co_await aio::with_timeout(
            run_command(std::move(node), std::move(handler), request_id, std::move(request)),
            kLifecycleDeadline);
        // Past the deadline the leader's fallback stands for the reply.
        if (!ran) co_return lead->fallback();
        lead->complete(*ran);
        co_return std::move(*ran);
    }
    if (auto* follow = std::get_if<OwnerLifecycleResponseFollower>(&reservation))
        co_return co_await follow->wait();
    co_return std::get<pb::OwnerControlEnvelope>(std::move(reservation));
}

// ---- the listener ----

aio::Task<std::optional<tarnet_transport::BiStream>> next_control_stream(Connection& conn,
                                                                         const Node& node,
                                                                         const std::string& sid) {
    auto bi = co_await conn.accept_bi();
    if (!bi) {
        node.log(LogLevel::debug,
                 "Control-plane connection from " + sid + " closed: " + bi.error().to_string());
        co_return std::nullopt;
    }
    co_return std::move(*bi);
}

// The node clone is the last parameter, so it goes after the stream that refers to its endpoint.
aio::Task<void> control_stream_task(tarnet_transport::BiStream bi, EndpointId peer,
                                    aio::Permit permit, Node node) {
    auto served = co_await node.handle_control_stream(std::move(bi.send), std::move(bi.recv), peer);
    if (!served)
        node.log(LogLevel::debug,
                 "Control-plane stream from " + short_id(peer) + " failed: " + served.error());
    (void)permit;
}

aio::Task<void> dispatch_control_streams(const Node& node, Connection& conn, EndpointId peer) {
    aio::Semaphore limiter(kControlStreamsPerConnection);
    const std::string sid = short_id(peer);
    for (;;) {
        auto permit = co_await limiter.acquire();
        if (!permit) co_return;
        auto bi = co_await next_control_stream(conn, node, sid);
        if (!bi) co_return;
        aio::spawn(control_stream_task(std::move(*bi), peer, std::move(*permit), node.clone()))
            .detach();
    }
}

aio::Task<void> control_connection(const Node& node, tarnet_transport::Incoming incoming) {
    auto conn = co_await incoming.accept();
    if (!conn) {
        node.log(LogLevel::debug,
                 "Control-plane incoming connection error: " + conn.error().to_string());
        co_return;
    }
    // The endpoint offers nothing else; this guards against a transport that lets another
    // protocol through.
    if (conn->alpn() != kControlAlpn) {
        conn->close(0, "unsupported-alpn");
        node.log(LogLevel::debug,
                 "Control-plane incoming connection error: unsupported control-plane ALPN");
        co_return;
    }
    co_await dispatch_control_streams(node, *conn, conn->remote_id());
}

// The connection goes before the node clone, whose endpoint it refers to.
aio::Task<void> control_connection_task(Node node, tarnet_transport::Incoming incoming) {
    co_await control_connection(node, std::move(incoming));
}

aio::Task<void> wait_stop(aio::Notify notify) {
    (void)co_await notify.notified();
}

aio::Task<void> control_accept_loop(Node node, Endpoint ep, std::shared_ptr<std::atomic<bool>> stop,
                                    aio::Notify notify) {
    while (!stop->load()) {
        auto woke = co_await aio::select(wait_stop(notify), ep.accept());
        if (woke.index() == 0) co_return;
        auto& incoming = std::get<1>(woke);
        if (!incoming) co_return;  // the endpoint closed
        aio::spawn(control_connection_task(node.clone(), std::move(*incoming))).detach();
    }
}

}  // namespace

std::expected<void, std::string> maybe_start_control_listener(Node node, const NodeSpec& spec,
                                                              const EndpointBinder& bind) {
    auto s = node.state();
    if (s->full_model_only) return {};
    {
        std::lock_guard lk(s->ownership_mutex);
        if (!s->ownership_summary.verified || !s->ownership_summary.owner_id || !s->owner_sign_key)
            return {};
    }
    EndpointConfig cfg;
    cfg.secret_key = s->secret_key;
    cfg.alpns = {kControlAlpn};
    cfg.default_sockets = false;
    cfg.bind_addrs = {
        spec.control_bind_addr.value_or(*tarnet_transport::SocketAddr::parse("127.0.0.1:0"))};
    auto ep = bind(std::move(cfg));
    if (!ep) return std::unexpected(ep.error().to_string());

    ControlListenerLifecycle lifecycle;
    lifecycle.token = connections::encode_endpoint_addr_token(
        connections::control_endpoint_addr(ep->addr(), spec.control_advertised_addr));
    lifecycle.endpoint = *ep;
    lifecycle.accept_task.emplace(
        aio::spawn(control_accept_loop(node.clone(), *ep, lifecycle.stop, lifecycle.stop_notify)));
    std::lock_guard lk(s->control_listener_mutex);
    s->control_listener = std::move(lifecycle);
    return {};
}

tarnet_identity::ownership::OwnershipSummary Node::ownership_summary() const {
    std::lock_guard lk(s_->ownership_mutex);
    return s_->ownership_summary;
}

std::optional<std::string> Node::control_token() const {
    std::lock_guard lk(s_->control_listener_mutex);
    if (!s_->control_listener) return std::nullopt;
    return s_->control_listener->token;
}

std::optional<Endpoint> Node::control_endpoint() const {
    std::lock_guard lk(s_->control_listener_mutex);
    if (!s_->control_listener) return std::nullopt;
    return s_->control_listener->endpoint;
}

void Node::set_owner_command_handler(OwnerCommandHandler handler) const {
    std::lock_guard lk(s_->hooks_mutex);
    s_->owner_commands = std::move(handler);
}

aio::Task<std::expected<void, std::string>> Node::handle_control_stream(SendStream send,
                                                                        RecvStream recv,
                                                                        EndpointId peer) const {
    using Code = pb::OwnerControlErrorCode;

    // The handshake.
    auto first = co_await aio::with_timeout(read_len_prefixed(recv), kHandshakeLimit);
    if (!first) {
        (void)recv.stop(0);
        co_return std::unexpected(fmt::format("owner-control handshake did not arrive within {}s",
                                              kHandshakeLimit.count()));
    }
    if (!*first) {
        auto refused = co_await refuse(send, 0, Code::bad_request, first->error().message);
        (void)recv.stop(0);
        co_return refused;
    }
    auto hello = support::protobuf::decode<pb::OwnerControlEnvelope>(**first);
    if (!hello)
        co_return co_await refuse(
            send, 0, Code::invalid_handshake,
            "owner-control handshake decode failed: " + hello.error().message());
    const auto* hs = std::get_if<pb::OwnerControlHandshake>(&hello->body);
    if (!hs || hello->gen != kControlGeneration || hs->gen != kControlGeneration)
        co_return co_await refuse(send, hello->request_id, Code::invalid_handshake,
                                  "owner-control stream must start with a generation 1 handshake");
    if (hs->requester_node_id != bytes_of(peer))
        co_return co_await refuse(send, hello->request_id, Code::unauthorized,
                                  "owner-control handshake requester does not match the "
                                  "connection identity");
    if (hs->target_node_id != bytes_of(s_->id))
        co_return co_await refuse(send, hello->request_id, Code::target_node_mismatch,
                                  "owner-control handshake names another node");
    bool is_owner = false;
    {
        std::lock_guard lk(s_->ownership_mutex);
        is_owner = s_->owner_sign_key && *s_->owner_sign_key == peer;
    }
    if (!is_owner)
        co_return co_await refuse(send, hello->request_id, Code::unauthorized,
                                  "requester " + short_id(peer) + " is not this node's owner");

    // The owner's requests, one answer each.
    for (;;) {
        auto frame = co_await aio::with_timeout(
            read_next_frame(recv, tarnet_protocol::framing::kMaxControlFrameBytes),
            kRequestIdleLimit);
        if (!frame) {
            (void)recv.stop(0);
            co_return std::unexpected("owner-control stream went quiet");
        }
        if (!*frame) {
            auto refused = co_await refuse(send, 0, Code::bad_request, frame->error().message);
            (void)recv.stop(0);
            co_return refused;
        }
        if (!**frame) break;  // the owner finished its side
        auto env = support::protobuf::decode<pb::OwnerControlEnvelope>(***frame);
        if (!env)
            co_return co_await refuse(
                send, 0, Code::bad_request,
                "owner-control request decode failed: " + env.error().message());
        const std::uint64_t id = env->request_id;
        auto* request = std::get_if<pb::OwnerControlRequest>(&env->body);
        pb::OwnerControlEnvelope reply;
        if (env->gen != kControlGeneration) {
            reply = error_envelope(
                id, Code::bad_request,
                fmt::format("bad protocol generation: expected 1, got {}", env->gen));
        } else if (!request || request->command.index() == 0) {
            reply = error_envelope(id, Code::bad_request,
                                   "owner control request requires exactly one command variant");
        } else if (auto [req, tgt] = named_ids(*request);
                   (req && !req->empty() && *req != bytes_of(peer))
                   || (tgt && !tgt->empty() && *tgt != bytes_of(s_->id))) {
            reply = error_envelope(id, Code::target_node_mismatch,
                                   "owner-control request names another requester or node");
        } else {
            OwnerCommandHandler handler;
            {
                std::lock_guard lk(s_->hooks_mutex);
                handler = s_->owner_commands;
            }
            if (is_lifecycle(request->command.index()))
                reply = co_await run_lifecycle(clone(), std::move(handler), peer, id,
                                               std::move(*request));
            else
                reply = co_await run_command(clone(), std::move(handler), id, std::move(*request));
        }
        auto sent = co_await send_envelope(send, reply);
        if (!sent) co_return std::unexpected("owner-control reply write failed: " + sent.error());
    }
    (void)send.finish();
    co_return std::expected<void, std::string>{};
}

}  // namespace vuvi::node
