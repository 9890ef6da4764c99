// Serving telemetry: named events with attributes and start and end times, at three levels (off,
// summaries, debug). Copies share their sinks: a buffer that keeps the events for inspection
// (tests), and the JSON-lines sink on standard error that CORVEL_TELEMETRY_STDERR switches on,
// written by its own thread so that emitting never waits. Full queues count dropped events.
#pragma once

#include <support/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::frontend::services {

using Attributes = support::json::Object;

enum class TelemetryLevel : uint8_t { Off, Summaries, Debug };

struct TelemetryEvent {
    std::string name;
    Attributes attributes;
    uint64_t start_unix_ns = 0;
    uint64_t end_unix_ns = 0;
};

class StderrTelemetrySink;

class Telemetry {
  public:
    static constexpr size_t kCapacity = 65536;

    Telemetry() = default;  // off
    // Keeps every event (up to kCapacity) for events(); the stderr sink as switched.
    static Telemetry create(TelemetryLevel level);
    // A long-running process's telemetry: no buffer, the stderr sink as switched (its queue
    // holds `queue_capacity` events, 1024 when 0). Off becomes debug when the sink is on.
    static Telemetry create_with_sinks(TelemetryLevel level, size_t queue_capacity = 0);

    TelemetryLevel level() const { return level_; }
    bool enabled() const { return level_ != TelemetryLevel::Off; }
    bool debug() const { return level_ == TelemetryLevel::Debug; }

    // Stamped now; nothing when telemetry is off.
    void emit(std::string_view name, Attributes attributes) const;
    // Only at the debug level.
    void emit_debug(std::string_view name, Attributes attributes) const;
    // A timed event that started at `start_unix_ns` and ends now; nothing when off.
    void emit_at(std::string_view name, Attributes attributes, uint64_t start_unix_ns) const;

    // The events recorded so far (a full buffer drops new events).
    std::vector<TelemetryEvent> events() const;
    // Events a full or closed sink could not take.
    uint64_t dropped() const;

  private:
    struct Sink {
        mutable std::mutex lock;
        std::vector<TelemetryEvent> events;
        bool record = true;
        std::atomic<uint64_t> dropped{0};
        std::shared_ptr<StderrTelemetrySink> stderr_sink;
    };
    std::shared_ptr<Sink> sink_;
    TelemetryLevel level_ = TelemetryLevel::Off;
};

// CORVEL_TELEMETRY_STDERR as a switch: unset, empty, "0", "no", "off", "false" (any case, white
// space trimmed) are off, anything else is on.
bool stderr_sink_enabled_from_value(const char* value);
// One event as its standard-error line (without the newline).
std::string stderr_telemetry_line(const TelemetryEvent& event);

// Nanoseconds since the Unix epoch; a clock before the epoch is a fatal fault.
uint64_t unix_now_ns();
double elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace corvel_serving::frontend::services
