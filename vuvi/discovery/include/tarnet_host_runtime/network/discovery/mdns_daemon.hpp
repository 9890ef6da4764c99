// A small multicast DNS responder and resolver of our own (RFC 6762, DNS-SD per RFC 6763): it
// answers for the services registered with it (PTR, SRV, TXT and A records) and browses service
// types, reporting each service once its SRV, TXT and addresses are known. It runs one thread
// with one UDP socket; the group and port are settable so that tests can run on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarnet_host_runtime/network/discovery/mdns_record.hpp"
#include "tarnet_membership/peer.hpp"

namespace tarnet_host_runtime::network::discovery {

struct MdnsOptions {
    // The port the socket binds to.
    std::uint16_t port = 5353;
    // Where queries and announcements go; a unicast address lets tests pair two daemons.
    tarnet_membership::SocketAddr group = *tarnet_membership::SocketAddr::parse("224.0.0.251:5353");
};

struct MdnsEvent {
    enum class Kind { service_resolved, search_stopped };
    Kind kind = Kind::service_resolved;
    ResolvedService service;  // for service_resolved
};

// The events of one browse, read by the browsing thread with a deadline.
class MdnsEventQueue {
  public:
    void push(MdnsEvent event);
    void close();
    // The next event, or nothing once the deadline passed or the queue is closed and empty.
    std::optional<MdnsEvent> next_until(std::chrono::steady_clock::time_point deadline);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<MdnsEvent> events_;
    bool closed_ = false;
};

class MdnsDaemon {
  public:
    // Binds the socket and starts the daemon's thread.
    static std::expected<std::unique_ptr<MdnsDaemon>, std::string> create(MdnsOptions options = {});
    ~MdnsDaemon();
    MdnsDaemon(const MdnsDaemon&) = delete;
    MdnsDaemon& operator=(const MdnsDaemon&) = delete;

    // Interfaces are IPv4 interfaces named by one of their addresses. By default the daemon uses
    // every multicast-capable interface that is up.
    std::expected<void, std::string> disable_all_interfaces();
    std::expected<void, std::string> enable_interface(const std::string& ipv4_address);

    // Registers (or replaces, under the same full name) a service and announces it.
    std::expected<void, std::string> register_service(const ServiceInfo& info);
    std::expected<std::shared_ptr<MdnsEventQueue>, std::string> browse(
        const std::string& service_type);
    std::expected<void, std::string> stop_browse(const std::string& service_type);
    // Asks the thread to stop; the future is ready once it has.
    std::expected<std::future<void>, std::string> shutdown();

    struct State;

  private:
    explicit MdnsDaemon(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tarnet_host_runtime::network::discovery
