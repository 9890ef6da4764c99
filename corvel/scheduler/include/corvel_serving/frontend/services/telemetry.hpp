// Serving telemetry as the generation front end uses it: named events with attributes at three
// levels (off, summaries, debug). Copies share one event buffer; exporting the events is the
// runtime host's business.
#pragma once

#include <support/json.hpp>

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
};

class Telemetry {
  public:
    static constexpr size_t kCapacity = 65536;

    Telemetry() = default;  // off
    static Telemetry create(TelemetryLevel level);

    TelemetryLevel level() const { return level_; }
    bool enabled() const { return level_ != TelemetryLevel::Off; }
    bool debug() const { return level_ == TelemetryLevel::Debug; }

    // Stamped now; nothing when telemetry is off.
    void emit(std::string_view name, Attributes attributes) const;
    // Only at the debug level.
    void emit_debug(std::string_view name, Attributes attributes) const;
    // A timed event that started at `start_unix_ns`; nothing when off.
    void emit_at(std::string_view name, Attributes attributes, uint64_t start_unix_ns) const;

    // The events recorded so far (a full buffer drops new events).
    std::vector<TelemetryEvent> events() const;

  private:
    struct Sink {
        mutable std::mutex lock;
        std::vector<TelemetryEvent> events;
    };
    std::shared_ptr<Sink> sink_;
    TelemetryLevel level_ = TelemetryLevel::Off;
};

// Nanoseconds since the Unix epoch; a clock before the epoch is a fatal fault.
uint64_t unix_now_ns();
double elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace corvel_serving::frontend::services
