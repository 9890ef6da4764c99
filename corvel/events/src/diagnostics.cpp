#include "corvel_events/diagnostics.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvel_events::diagnostics {

namespace {

// Emitters share the read lock only long enough to copy the handle, so a slow sink never
// holds up set_diagnostic_sink or other emitters.
struct SinkSlot {
    std::shared_mutex lock;
    std::shared_ptr<DiagnosticSink> sink;
};

SinkSlot& slot() {
    static SinkSlot instance;
    return instance;
}

}  // namespace

void set_diagnostic_sink(std::shared_ptr<DiagnosticSink> sink) {
    std::shared_ptr<DiagnosticSink> previous;
    {
        std::unique_lock guard(slot().lock);
        previous = std::exchange(slot().sink, std::move(sink));
    }
    // The previous sink is released outside the lock: its destructor may take time.
}

IoResult emit(ServingDiagnostic diagnostic) {
    std::shared_ptr<DiagnosticSink> sink;
    {
        std::shared_lock guard(slot().lock);
        sink = slot().sink;
    }
    if (!sink) return {};
    return sink->emit(std::move(diagnostic));
}

}  // namespace corvel_events::diagnostics
