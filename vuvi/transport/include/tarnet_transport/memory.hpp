// An in-process network of endpoints with the same interface as the QUIC transport, for tests
// of the node: no sockets, no timers, no packet loss, and every step happens at once, so runs
// are deterministic. Faults are injected by hand.
//
// Each endpoint gets one made-up socket address (127.0.0.1 with its own port, or its explicit
// bind address); `connect` finds the peer by the address's IP entries, else by its id.
#pragma once

#include <memory>
#include <string>

#include "tarnet_transport/transport.hpp"

namespace tarnet_transport {

class MemoryNetwork {
  public:
    MemoryNetwork();
    ~MemoryNetwork();
    MemoryNetwork(const MemoryNetwork&) = delete;
    MemoryNetwork& operator=(const MemoryNetwork&) = delete;

    Result<Endpoint> bind(EndpointConfig config);

    // Connections to `id` under `alpn` fail with no_application_protocol on both sides, even
    // when the endpoint lists it.
    void refuse_protocol(const EndpointId& id, std::string alpn);
    // Peers of `id` never get stream credit from it: their open_bi waits forever.
    void withhold_streams(const EndpointId& id);
    // Every connection between `a` and `b` ends with connection_lost on both sides.
    void lose_connections(const EndpointId& a, const EndpointId& b);
    // Connections between `a` and `b` (present and future) report this selected path.
    void set_path(const EndpointId& a, const EndpointId& b, PathInfo::Kind kind, Duration rtt);
    // Dialling `id` fails with unreachable.
    void set_unreachable(const EndpointId& id, bool unreachable);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarnet_transport
