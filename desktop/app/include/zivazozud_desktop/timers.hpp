// Delayed and periodic work of the application (upload-spool reaping, clearing a secret from
// the clipboard): one background thread for all timers, so that sleeping work holds no worker
// of the shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zivazozud_desktop::timers {

using Clock = std::chrono::steady_clock;

// Runs `work` once after `delay` on the timer thread (keep it short or hand it on).
std::uint64_t after(Clock::duration delay, std::function<void()> work);
// Runs `work` every `period`, the first time after `first`.
std::uint64_t every(Clock::duration first, Clock::duration period, std::function<void()> work);
void cancel(std::uint64_t id);

}  // namespace zivazozud_desktop::timers
