#include "vuvi/control/client.hpp"

#include <fmt/format.h>

#include "support/protobuf.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"
#include "vuvi/connections/invite.hpp"
#include "vuvi/node/frames.hpp"

namespace vuvi::control {

namespace aio = support::async;
using namespace std::chrono_literals;
using tarnet_transport::Connection;
using tarnet_transport::Endpoint;
using tarnet_transport::EndpointId;

namespace {

constexpr const char* kControlAlpn = "tarnet-control/2";
constexpr auto kOpenLimit = 2s;
constexpr auto kHandshakeLimit = 2s;
constexpr auto kWriteLimit = 2s;
constexpr auto kReplyLimit = 35s;

ControlPlaneClientError transport_error(std::string message) {
    return {ControlPlaneClientError::Kind::transport, "", std::move(message), std::nullopt, false};
}
ControlPlaneClientError protocol_error(std::string message) {
    return {ControlPlaneClientError::Kind::protocol, "", std::move(message), std::nullopt, false};
}
std::string timed_out(std::string_view what, std::chrono::seconds limit) {
    return fmt::format("owner-control {} timed out after {}s", what, limit.count());
}

std::string code_name(pb::OwnerControlErrorCode code) {
    switch (code) {
        case pb::OwnerControlErrorCode::unauthorized:
            return "unauthorized";
        case pb::OwnerControlErrorCode::revision_conflict:
            return "revision_conflict";
        case pb::OwnerControlErrorCode::control_unsupported:
            return "control_unsupported";
        case pb::OwnerControlErrorCode::control_endpoint_required:
            return "control_endpoint_required";
        case pb::OwnerControlErrorCode::control_unavailable:
            return "control_unavailable";
        case pb::OwnerControlErrorCode::unknown_command:
            return "unknown_command";
        case pb::OwnerControlErrorCode::legacy_json_unsupported:
            return "legacy_json_unsupported";
        case pb::OwnerControlErrorCode::invalid_handshake:
            return "invalid_handshake";
        case pb::OwnerControlErrorCode::target_node_mismatch:
            return "target_node_mismatch";
        case pb::OwnerControlErrorCode::unspecified:
            return "internal";
        default:
            return "bad_request";  // bad_request, and any code this client does not know
    }
}

support::Bytes bytes_of(const EndpointId& id) {
    return support::Bytes(id.begin(), id.end());
}

bool names_protocol_mismatch(const tarnet_transport::Error& e) {
    return e.kind == tarnet_transport::Error::Kind::no_application_protocol
           || e.message.find("application protocol") != std::string::npos
           || e.message.find("ALPN") != std::string::npos;
}

}  // namespace

std::string ControlPlaneClientError::to_string() const {
    return code.empty() ? message : code + ": " + message;
}

struct OwnerControlClient::State {
    Endpoint endpoint;
    Connection conn;
    EndpointId requester{};
    EndpointId target{};
    std::atomic<std::uint64_t> next_id{1};
};

ClientResult<std::string> select_transport(const ControlPlaneBootstrapOptions& options) {
    if (!options.control_endpoint || options.control_endpoint->empty())
        return std::unexpected(ControlPlaneClientError{
            ControlPlaneClientError::Kind::connection, "control_endpoint_required",
            "owner-control endpoint must be provided explicitly", std::nullopt, false});
    return *options.control_endpoint;
}

std::expected<tarnet_transport::EndpointAddr, std::string> decode_endpoint_addr_token(
    std::string_view token) {
    auto bytes = support::base64_decode(token, support::Base64::url_unpadded);
    if (!bytes) return std::unexpected(std::string("invalid endpoint encoding"));
    std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto addr = connections::read_endpoint_addr_json(json);
    if (!addr) return std::unexpected(std::string("invalid endpoint JSON"));
    return *addr;
}

ConnectErrorDisposition connect_error_probe_disposition(const tarnet_transport::Error& error,
                                                        bool connection_existed) {
    if (!names_protocol_mismatch(error)) return ConnectErrorDisposition::target_unavailable;
    return connection_existed ? ConnectErrorDisposition::protocol_not_supported
                              : ConnectErrorDisposition::probe_needed;
}

ControlPlaneClientError control_unavailable_message(std::string_view detail) {
    return {ControlPlaneClientError::Kind::connection, "control_unavailable",
            "remote owner-control endpoint is unavailable or unreachable: " + std::string(detail),
            std::nullopt, false};
}

ControlPlaneClientError control_unsupported_message(std::string_view detail) {
    return {ControlPlaneClientError::Kind::connection, "control_unsupported",
            "remote endpoint did not negotiate tarnet-control/2: " + std::string(detail),
            std::nullopt, false};
}

ControlPlaneClientError map_unsupported(ControlPlaneClientError e, std::string_view what) {
    const bool unknown =
        e.kind == ControlPlaneClientError::Kind::remote
        && (e.code == "unknown_command"
            || e.message == "owner control request requires exactly one command variant");
    if (!unknown) return e;
    return {ControlPlaneClientError::Kind::remote, "control_unsupported",
            "remote owner-control endpoint does not support " + std::string(what), std::nullopt,
            false};
}

aio::Task<ClientResult<OwnerControlClient>> OwnerControlClient::connect(
    const tarnet_identity::keys::OwnerKeypair& owner, ControlPlaneBootstrapOptions options) {
    auto text = select_transport(options);
    if (!text) co_return std::unexpected(text.error());
    auto addr = decode_endpoint_addr_token(*text);
    if (!addr) co_return std::unexpected(control_unavailable_message(addr.error()));

    tarnet_transport::EndpointConfig cfg;
    cfg.secret_key = owner.signing_seed();
    cfg.alpns = {kControlAlpn};
    // Exactly the relays the target lists (none: relays off).
    for (const auto& t : addr->addrs)
        if (t.kind == tarnet_membership::TransportAddr::Kind::Relay)
            cfg.relays.push_back(tarnet_transport::RelayEntry{t.relay_url});
    auto bind = options.bind ? options.bind : EndpointBinder(Endpoint::bind);
    auto ep = bind(cfg);
    support::secure_wipe(cfg.secret_key);
    if (!ep) co_return std::unexpected(control_unavailable_message(ep.error().to_string()));

    auto conn =
        co_await aio::with_timeout(ep->connect(*addr, kControlAlpn), options.connect_timeout);
    auto fail = [&](ControlPlaneClientError e) -> aio::Task<ClientResult<OwnerControlClient>> {
        // A failed bootstrap's endpoint gets a short close; its outcome does not matter.
        (void)co_await aio::with_timeout(ep->close(), 250ms);
        co_return std::unexpected(std::move(e));
    };
    if (!conn) co_return co_await fail(control_unavailable_message("connect timed out"));
    if (!*conn) {
        const auto& err = conn->error();
        if (connect_error_probe_disposition(err, false)
            == ConnectErrorDisposition::target_unavailable)
            co_return co_await fail(control_unavailable_message(err.to_string()));
        co_return co_await fail(control_unsupported_message(err.to_string()));
    }
    auto s = std::make_shared<State>();
    s->endpoint = *ep;
    s->conn = std::move(**conn);
    s->requester = owner.verifying_key();
    s->target = addr->id;
    co_return OwnerControlClient(std::move(s));
}

const EndpointId& OwnerControlClient::target_node_id() const {
    return s_->target;
}
const EndpointId& OwnerControlClient::requester_node_id() const {
    return s_->requester;
}

std::uint64_t OwnerControlClient::next_request_id() {
    return s_->next_id.fetch_add(1);
}

aio::Task<ClientResult<pb::OwnerControlResponse>> OwnerControlClient::request(
    pb::OwnerControlRequest request, std::uint64_t request_id) {
    using R = ClientResult<pb::OwnerControlResponse>;
    if (request_id == 0) request_id = next_request_id();

    auto opened = co_await aio::with_timeout(s_->conn.open_bi(), kOpenLimit);
    if (!opened) co_return std::unexpected(transport_error(timed_out("stream open", kOpenLimit)));
    if (!*opened)
        co_return std::unexpected(
            transport_error("owner-control stream open failed: " + opened->error().to_string()));
    auto& bi = **opened;

    pb::OwnerControlEnvelope hello;
    hello.gen = 1;
    pb::OwnerControlHandshake hs;
    hs.gen = 1;
    hs.requester_node_id = bytes_of(s_->requester);
    hs.target_node_id = bytes_of(s_->target);
    hello.body = std::move(hs);
    auto hello_bytes = support::protobuf::encode(hello);
    auto wrote =
        co_await aio::with_timeout(node::write_len_prefixed(bi.send, hello_bytes), kHandshakeLimit);
    if (!wrote || !*wrote)
        co_return std::unexpected(transport_error(timed_out("handshake", kHandshakeLimit)));

    pb::OwnerControlEnvelope env;
    env.gen = 1;
    env.request_id = request_id;
    env.body = std::move(request);
    auto bytes = support::protobuf::encode(env);
    wrote = co_await aio::with_timeout(node::write_len_prefixed(bi.send, bytes), kWriteLimit);
    if (!wrote || !*wrote)
        co_return std::unexpected(transport_error(timed_out("request write", kWriteLimit)));
    (void)bi.send.finish();

    auto reply = co_await aio::with_timeout(node::read_len_prefixed(bi.recv), kReplyLimit);
    if (!reply)
        co_return std::unexpected(transport_error(timed_out("unary response", kReplyLimit)));
    if (!*reply)
        co_return std::unexpected(
            transport_error("owner-control response read failed: " + reply->error().message));
    auto answer = support::protobuf::decode<pb::OwnerControlEnvelope>(**reply);
    if (!answer)
        co_return std::unexpected(
            protocol_error("owner-control response decode failed: " + answer.error().message()));
    if (auto* err = std::get_if<pb::OwnerControlError>(&answer->body)) {
        ControlPlaneClientError e{ControlPlaneClientError::Kind::remote, code_name(err->code),
                                  err->message, std::nullopt, false};
        if (err->current_revision != 0) e.current_revision = err->current_revision;
        co_return std::unexpected(std::move(e));
    }
    if (answer->request_id != request_id)
        co_return std::unexpected(
            protocol_error(fmt::format("owner-control response request_id mismatch: expected "
                                       "{}, got {}",
                                       request_id, answer->request_id)));
    auto* response = std::get_if<pb::OwnerControlResponse>(&answer->body);
    if (!response)
        co_return std::unexpected(
            protocol_error("owner-control response envelope missing response payload"));
    co_return R(std::move(*response));
}

namespace {
template <class T, std::size_t Index>
aio::Task<ClientResult<T>> expect_result(aio::Task<ClientResult<pb::OwnerControlResponse>> call,
                                         std::string missing) {
    auto r = co_await std::move(call);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->result.index() != Index) co_return std::unexpected(protocol_error(std::move(missing)));
    co_return std::get<Index>(std::move(r->result));
}
}  // namespace

aio::Task<ClientResult<pb::OwnerControlConfigSnapshot>> OwnerControlClient::get_config() {
    pb::OwnerControlRequest req;
    req.command.emplace<pb::OwnerControlRequest::command_get_config>(true);
    return expect_result<pb::OwnerControlConfigSnapshot, pb::OwnerControlResponse::result_config>(
        request(std::move(req)), "owner-control get_config response missing snapshot payload");
}

aio::Task<ClientResult<pb::OwnerControlApplyConfigResponse>> OwnerControlClient::apply_config(
    pb::NodeConfigSnapshot config, std::uint64_t expected_revision,
    std::vector<pb::OwnerControlPluginCommandApproval> approvals) {
    pb::OwnerControlApplyConfigRequest apply;
    apply.requester_node_id = bytes_of(s_->requester);
    apply.expected_revision = expected_revision;
    apply.config = std::move(config);
    apply.plugin_command_approvals = std::move(approvals);
    pb::OwnerControlRequest req;
    req.command = std::move(apply);
    return expect_result<pb::OwnerControlApplyConfigResponse,
                         pb::OwnerControlResponse::result_apply_config>(
        request(std::move(req)), "owner-control apply_config response missing apply payload");
}

aio::Task<ClientResult<pb::OwnerControlRefreshInventory>> OwnerControlClient::scan_refresh() {
    pb::OwnerControlRequest req;
    req.command.emplace<pb::OwnerControlRequest::command_refresh_inventory>(true);
    return expect_result<pb::OwnerControlRefreshInventory,
                         pb::OwnerControlResponse::result_inventory>(
        request(std::move(req)), "owner-control refresh_inventory response missing payload");
}

aio::Task<ClientResult<pb::OwnerControlLoadModelResponse>> OwnerControlClient::load_model(
    pb::OwnerControlModelRef model, std::optional<std::string> generation_profile) {
    pb::OwnerControlLoadModelRequest load;
    load.requester_node_id = bytes_of(s_->requester);
    load.target_node_id = bytes_of(s_->target);
    load.model = std::move(model);
    load.generation_profile = std::move(generation_profile);
    pb::OwnerControlRequest req;
    req.command = std::move(load);
    return expect_result<pb::OwnerControlLoadModelResponse,
                         pb::OwnerControlResponse::result_load_model>(
        request(std::move(req)), "owner-control load_model response missing payload");
}

aio::Task<ClientResult<pb::OwnerControlUnloadModelResponse>> OwnerControlClient::unload_model(
    pb::OwnerControlModelRef model) {
    pb::OwnerControlUnloadModelRequest unload;
    unload.requester_node_id = bytes_of(s_->requester);
    unload.target_node_id = bytes_of(s_->target);
    unload.model = std::move(model);
    pb::OwnerControlRequest req;
    req.command = std::move(unload);
    return expect_result<pb::OwnerControlUnloadModelResponse,
                         pb::OwnerControlResponse::result_unload_model>(
        request(std::move(req)), "owner-control unload_model response missing payload");
}

aio::Task<void> OwnerControlClient::close() {
    s_->conn.close(0, "owner-control-closed");
    (void)co_await aio::with_timeout(s_->endpoint.close(), 5s);
}

}  // namespace vuvi::control
