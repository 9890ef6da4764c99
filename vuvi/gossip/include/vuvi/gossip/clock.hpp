// The clock the gossip and liveness tasks run by. The system clock in production; tests and
// the simulation benchmark use a manual clock that only moves when they advance it, so
// minutes of heartbeats pass in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "support/async.hpp"
#include "tarnet_membership/peer.hpp"

namespace vuvi::gossip {

using Instant = tarnet_membership::Instant;
using Duration = std::chrono::nanoseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual std::uint64_t unix_ms() const = 0;
    // False when the task was cancelled first.
    virtual support::async::Task<bool> sleep_for(Duration d) const = 0;
};

class SystemClock final : public Clock {
  public:
    Instant now() const override;
    std::uint64_t unix_ms() const override;
    support::async::Task<bool> sleep_for(Duration d) const override;
};

// Starts at the real time of its creation and moves only by `advance`.
class ManualClock final : public Clock {
  public:
    ManualClock();
    Instant now() const override;
    std::uint64_t unix_ms() const override;
    support::async::Task<bool> sleep_for(Duration d) const override;
    void advance(Duration d) { offset_ns_.fetch_add(d.count()); }

  private:
    Instant base_;
    std::uint64_t base_unix_ms_;
    std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace vuvi::gossip
