// The owner's side of owner control: one authenticated connection to one node's owner-control
// endpoint. The client's endpoint is keyed with the owner's signing key, so the node knows the
// owner by the identity the transport proved; every exchange runs on its own stream: the
// handshake, one request, one answer.
//
//   auto client = co_await OwnerControlClient::connect(owner, {.control_endpoint = token});
//   auto config = co_await client->get_config();
//   auto loaded = co_await client->load_model(model_ref);
//   co_await client->close();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/async.hpp"
#include "tarnet_identity/keys.hpp"
#include "tarnet_protocol/messages.hpp"
#include "tarnet_transport/transport.hpp"

namespace vuvi::control {

namespace pb = tarnet_protocol::proto;

// The client's failure, in four kinds.
struct ControlPlaneClientError {
    enum class Kind : std::uint8_t {
        remote,      // the node answered with an error: code, message, current revision
        connection,  // the connection failed: "control_unavailable" or "control_unsupported"
        transport,   // a step did not finish within its time limit, or the stream failed
        protocol,    // the answer does not fit the request
    };
    Kind kind = Kind::transport;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> current_revision;
    bool legacy_retry = false;
    [[nodiscard]] std::string to_string() const;
};

template <class T>
using ClientResult = std::expected<T, ControlPlaneClientError>;

using EndpointBinder = std::function<tarnet_transport::Result<tarnet_transport::Endpoint>(
    tarnet_transport::EndpointConfig)>;

struct ControlPlaneBootstrapOptions {
    // The node's owner-control endpoint address token.
    std::optional<std::string> control_endpoint;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // The transport for the client's endpoint: QUIC unless a test hands in the in-memory one.
    EndpointBinder bind;
};

// The endpoint text, or "control_endpoint_required".
ClientResult<std::string> select_transport(const ControlPlaneBootstrapOptions& options);

// URL-safe Base64 without padding of an endpoint address's JSON form.
std::expected<tarnet_transport::EndpointAddr, std::string> decode_endpoint_addr_token(
    std::string_view token);

// How a failed connect is told apart.
enum class ConnectErrorDisposition : std::uint8_t {
    probe_needed,            // failed before a connection existed, naming a protocol mismatch
    protocol_not_supported,  // an established connection failed for the same reason
    target_unavailable,
};
ConnectErrorDisposition connect_error_probe_disposition(const tarnet_transport::Error& error,
                                                        bool connection_existed);
ControlPlaneClientError control_unavailable_message(std::string_view detail);
ControlPlaneClientError control_unsupported_message(std::string_view detail);

// Turns a node's refusal of an unknown command into "not supported"; others pass unchanged.
ControlPlaneClientError map_unsupported(ControlPlaneClientError e, std::string_view what);

class OwnerControlClient {
  public:
    static support::async::Task<ClientResult<OwnerControlClient>> connect(
        const tarnet_identity::keys::OwnerKeypair& owner, ControlPlaneBootstrapOptions options);

    [[nodiscard]] const tarnet_transport::EndpointId& target_node_id() const;
    [[nodiscard]] const tarnet_transport::EndpointId& requester_node_id() const;

    support::async::Task<ClientResult<pb::OwnerControlConfigSnapshot>> get_config();
    support::async::Task<ClientResult<pb::OwnerControlApplyConfigResponse>> apply_config(
        pb::NodeConfigSnapshot config, std::uint64_t expected_revision,
        std::vector<pb::OwnerControlPluginCommandApproval> approvals = {});
    support::async::Task<ClientResult<pb::OwnerControlRefreshInventory>> scan_refresh();
    support::async::Task<ClientResult<pb::OwnerControlLoadModelResponse>> load_model(
        pb::OwnerControlModelRef model, std::optional<std::string> generation_profile = {});
    support::async::Task<ClientResult<pb::OwnerControlUnloadModelResponse>> unload_model(
        pb::OwnerControlModelRef model);

    // One exchange on a new stream. `request_id` 0 draws a fresh one; a retry passes the id of
    // the command it repeats, so the node runs it once.
    support::async::Task<ClientResult<pb::OwnerControlResponse>> request(
        pb::OwnerControlRequest request, std::uint64_t request_id = 0);
    [[nodiscard]] std::uint64_t next_request_id();

    support::async::Task<void> close();

    struct State;

  private:
    explicit OwnerControlClient(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace vuvi::control
