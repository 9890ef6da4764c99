// A small relay server of our own: endpoints register their id from their UDP address (proving
// the key with a signed challenge), then the server forwards datagrams between registered ids
// and tells each endpoint the address it sees it from, which is what hole punching starts from.
// It never looks inside what it forwards: QUIC stays end-to-end encrypted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarnet_transport/transport.hpp"

namespace tarnet_transport {

struct RelayServerConfig {
    SocketAddr bind = *SocketAddr::parse("0.0.0.0:7842");
    std::optional<std::string> token;  // when set, registrations must carry it
    std::chrono::seconds registration_ttl{60};
};

class RelayServer {
  public:
    struct Stats {
        std::uint64_t registrations = 0;
        std::uint64_t forwarded = 0;
        std::uint64_t refused = 0;  // bad signatures, tokens, unknown senders
    };

    // Opens the socket now (in the calling thread's network namespace) and serves it on a
    // thread of its own until stopped.
    static Result<std::unique_ptr<RelayServer>> start(RelayServerConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    [[nodiscard]] SocketAddr local_addr() const;
    [[nodiscard]] Stats stats() const;
    void stop();

    struct Impl;

  private:
    explicit RelayServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnet_transport
