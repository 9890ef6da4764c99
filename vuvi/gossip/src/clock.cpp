#include "vuvi/gossip/clock.hpp"

namespace vuvi::gossip {

namespace aio = support::async;
using namespace std::chrono_literals;

Instant SystemClock::now() const {
    return tarnet_membership::Clock::now();
}
std::uint64_t SystemClock::unix_ms() const {
    return tarnet_membership::current_time_unix_ms();
}
aio::Task<bool> SystemClock::sleep_for(Duration d) const {
    co_return (co_await aio::sleep_for(d)).has_value();
}

ManualClock::ManualClock()
    : base_(tarnet_membership::Clock::now()),
      base_unix_ms_(tarnet_membership::current_time_unix_ms()) {}

Instant ManualClock::now() const {
    return base_ + Duration(offset_ns_.load());
}

std::uint64_t ManualClock::unix_ms() const {
    return base_unix_ms_ + static_cast<std::uint64_t>(offset_ns_.load() / 1'000'000);
}

aio::Task<bool> ManualClock::sleep_for(Duration d) const {
    const Instant deadline = now() + d;
    // Manual time moves in large steps from outside; a short real poll notices each one.
    while (now() < deadline)
        if (!co_await aio::sleep_for(1ms)) co_return false;
    co_return true;
}

}  // namespace vuvi::gossip
