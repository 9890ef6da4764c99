// Relay refusals (sign-in required, access denied) reach the page even when no command waits
// for the request that met them: exchanges publish them on one process-wide channel and the
// refusal watcher forwards each to the main window as "relay-refusal".
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/client.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"

namespace relay {

inline constexpr std::string_view kRefusalEvent = "relay-refusal";

struct Refusal {
    std::string community;  // the refusing relay's origin
    std::string refusal;    // "sign-in" or "access"

    // {"community", "refusal"} in that order.
    [[nodiscard]] json::Value to_json() const;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// A broadcast channel: every subscription holds up to kCapacity undelivered refusals and loses
// the oldest beyond that; refusals published while nobody subscribes are dropped.
class RefusalChannel {
  public:
    static constexpr std::size_t kCapacity = 16;

    class Subscription {
      public:
        // The next refusal, or none once the channel is closed and drained (or the waiting task
        // is cancelled).
        support::async::Task<std::optional<Refusal>> next();

        struct State {
            std::mutex mutex;
            std::deque<Refusal> queue;
            bool closed = false;
            support::async::Notify notify;
        };
        std::shared_ptr<State> state;
    };

    Subscription subscribe();
    void publish(Refusal r);
    // The sending end is gone: subscriptions end after what they hold.
    void close();

  private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Subscription::State>> subscribers_;
    bool closed_ = false;
};

// The process-wide channel, created on first use.
RefusalChannel& refusals();

// Classifies a finished exchange and publishes a refusal for the URL's origin when it is one.
void observe_refusal(const Url& url, const Outcome<RelayResponse>& result);
// The same on a given channel.
void observe_refusal(RefusalChannel& channel, const Url& url, const Outcome<RelayResponse>& result);

// Sends an event with its payload to the window labelled "main"; a failure is the caller's
// (the watcher drops it).
using EmitToMain = std::function<bool(std::string_view event, const json::Value& payload)>;

// The refusal watcher: forwards every refusal of the subscription, in order, until the channel
// closes.
support::async::Task<void> watch(RefusalChannel::Subscription subscription, EmitToMain emit);
// Subscribes once to the process-wide channel and spawns the watcher on the calling runtime
// without waiting for it.
void watch_refusals(EmitToMain emit);

}  // namespace relay
