// A small real Nostr relay on loopback for tests (NIP-01 over WebSocket): it stores the events
// it is sent after checking their id and signature, answers every "EVENT" with "OK", serves
// "REQ" with the stored events that match (newest first, up to the filter's limit), then
// "EOSE", then live events until "CLOSE". Addressable events (kinds 30000-39999) replace the
// older one of the same author, kind and "d" tag, replaceable ones (0, 3, 10000-19999) the older
// one of the same author and kind; a kind-5 deletion removes the author's events it names by
// "e" id or "a" address; events whose NIP-40 "expiration" lies in the past are not served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/async/runtime.hpp"
#include "support/nostr.hpp"

namespace support::testing {

class NostrRelay {
  public:
    // Listens on 127.0.0.1 (on an ephemeral port unless one is given), on the given runtime's
    // workers. A relay started again on the port of a stopped one plays a relay that was away.
    static std::unique_ptr<NostrRelay> start(async::Handle runtime, std::uint16_t port = 0);
    ~NostrRelay();

    // "ws://127.0.0.1:<port>"
    [[nodiscard]] std::string url() const;
    // The events held now (after replacement and deletion), in arrival order.
    [[nodiscard]] std::vector<nostr::Event> events() const;
    // Stores an event directly, as if a client had sent it (no signature check), so tests can
    // plant old or malformed-but-signed events.
    void plant(nostr::Event event);
    // Requests received so far ("REQ" messages).
    [[nodiscard]] std::size_t request_count() const;
    // While set, the relay answers "REQ" with nothing (no events, no "EOSE"): a silent relay.
    void set_silent(bool silent);
    // While set, the relay sends every stored match whatever the filter's limit: a greedy relay.
    void set_ignore_limit(bool ignore);

    void stop();

    struct State;

  private:
    explicit NostrRelay(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace support::testing
