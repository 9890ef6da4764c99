// A small Nostr relay client (NIP-01 over WebSocket) for several relays at once: add relays by
// URL, connect, fetch stored events by filter with a time-out (duplicates merged by id, only
// events whose id and signature verify), publish an event to every relay and collect their
// "OK" answers. It holds no signing key; callers sign events themselves (support/nostr.hpp).
//
//   nostr::RelayPool pool;
//   if (auto added = pool.add_relay("ws://127.0.0.1:7000"); !added) log(added.error());
//   co_await pool.connect();
//   auto events = co_await pool.fetch(filter, std::chrono::seconds(5));
//
// "wss://" relays are reached over TLS with the system's trust store and host-name checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/task.hpp"
#include "support/json.hpp"
#include "support/nostr.hpp"

namespace support::nostr {

// A NIP-01 filter. Empty lists mean "no restriction"; tag filters are keyed by the tag's
// single letter ("#k" is {'k', {...}}).
struct Filter {
    std::vector<std::string> ids;
    std::vector<std::string> authors;
    std::vector<std::uint16_t> kinds;
    std::map<char, std::vector<std::string>> tags;
    std::optional<std::uint64_t> since;
    std::optional<std::uint64_t> until;
    std::optional<std::uint64_t> limit;

    [[nodiscard]] json::Value to_json() const;
    // Reads a filter object as a relay receives it; unknown members are ignored.
    static std::expected<Filter, std::string> from_json(const json::Value& v);
    // Whether the event passes every given restriction (`limit` plays no part).
    [[nodiscard]] bool matches(const Event& e) const;
};

// One relay's answer to a published event.
struct PublishAnswer {
    std::string relay;
    bool accepted = false;
    std::string message;  // the relay's "OK" message, or why no answer came
};

class RelayPool {
  public:
    RelayPool();
    ~RelayPool();
    RelayPool(const RelayPool&) = delete;
    RelayPool& operator=(const RelayPool&) = delete;

    // Checks the URL ("ws[s]://host[:port][/path]") and remembers it; the same URL twice is kept
    // once. The error says why the URL cannot be used.
    std::expected<void, std::string> add_relay(std::string_view url);
    [[nodiscard]] std::vector<std::string> relays() const;
    // Certificates trusted beside the system's store (a private relay's own authority).
    void set_extra_ca_pem(std::string pem);

    // Opens a connection to every added relay not connected yet, all at once; a relay that
    // cannot be reached stays unconnected (fetch and publish try it again).
    async::Task<void> connect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    [[nodiscard]] std::size_t connected_count() const;

    // Asks every relay for the stored events that match, waits for each relay's end of stored
    // events ("EOSE") or the time-out, and returns the verified events merged by id, in no
    // particular order; each relay contributes at most the filter's limit (1000 without one).
    // Fails only when no relay could be asked.
    async::Task<std::expected<std::vector<Event>, std::string>> fetch(
        Filter filter, std::chrono::milliseconds timeout);

    // Sends the event to every relay and waits (at most `timeout`) for each one's "OK".
    // Fails only when no relay could be sent to.
    async::Task<std::expected<std::vector<PublishAnswer>, std::string>> publish(
        Event event, std::chrono::milliseconds timeout);

    // Closes every connection.
    async::Task<void> disconnect();

    struct Relay;

  private:
    std::shared_ptr<struct PoolState> state_;
};

}  // namespace support::nostr
