#include <corvel_serving/frontend/services/telemetry.hpp>

#include <cstdio>
#include <cstdlib>

namespace corvel_serving::frontend::services {

Telemetry Telemetry::create(TelemetryLevel level) {
    Telemetry t;
    t.level_ = level;
    t.sink_ = std::make_shared<Sink>();
    return t;
}

void Telemetry::emit(std::string_view name, Attributes attributes) const {
    emit_at(name, std::move(attributes), unix_now_ns());
}

void Telemetry::emit_debug(std::string_view name, Attributes attributes) const {
    if (debug()) emit(name, std::move(attributes));
}

void Telemetry::emit_at(std::string_view name, Attributes attributes,
                        uint64_t start_unix_ns) const {
    if (!enabled() || !sink_) return;
    std::lock_guard lock(sink_->lock);
    if (sink_->events.size() >= kCapacity) return;
    sink_->events.push_back({std::string(name), std::move(attributes), start_unix_ns});
}

std::vector<TelemetryEvent> Telemetry::events() const {
    if (!sink_) return {};
    std::lock_guard lock(sink_->lock);
    return sink_->events;
}

uint64_t unix_now_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) {
        std::fputs("system clock before Unix epoch\n", stderr);
        std::abort();
    }
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

}  // namespace corvel_serving::frontend::services
