#include <corvel_serving/frontend/services/telemetry.hpp>

#include <support/json.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

namespace corvel_serving::frontend::services {

// The standard-error sink: a bounded queue and the writer thread that empties it in bursts,
// one JSON line per event, holding the stream's lock for a burst so that lines never interleave
// with other writers. A write error ends the writer; later events count as dropped.
class StderrTelemetrySink {
  public:
    explicit StderrTelemetrySink(size_t capacity) : capacity_(capacity == 0 ? 1024 : capacity) {
        writer_ = std::thread([this] { run(); });
    }
    StderrTelemetrySink(const StderrTelemetrySink&) = delete;
    StderrTelemetrySink& operator=(const StderrTelemetrySink&) = delete;
    // Writes what is queued, then ends the writer.
    ~StderrTelemetrySink() {
        {
            std::lock_guard g(lock_);
            closed_ = true;
        }
        ready_.notify_all();
        writer_.join();
    }

    bool try_send(TelemetryEvent event) {
        {
            std::lock_guard g(lock_);
            if (closed_ || failed_ || queue_.size() >= capacity_) return false;
            queue_.push_back(std::move(event));
        }
        ready_.notify_one();
        return true;
    }

  private:
    void run() {
        pthread_setname_np(pthread_self(), "corvel-telemetr");
        std::string buffer;
        buffer.reserve(8192);
        std::unique_lock g(lock_);
        for (;;) {
            ready_.wait(g, [&] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) return;  // closed and drained
            std::deque<TelemetryEvent> burst;
            burst.swap(queue_);
            g.unlock();
            bool ok = true;
            ::flockfile(stderr);
            for (const auto& event : burst) {
                buffer += stderr_telemetry_line(event);
                buffer += '\n';
                if (buffer.size() >= 8192) {
                    ok =
                        ok && std::fwrite(buffer.data(), 1, buffer.size(), stderr) == buffer.size();
                    buffer.clear();
                }
            }
            if (!buffer.empty())
                ok = ok && std::fwrite(buffer.data(), 1, buffer.size(), stderr) == buffer.size();
            buffer.clear();
            ok = ok && std::fflush(stderr) == 0;
            ::funlockfile(stderr);
            g.lock();
            if (!ok) {
                failed_ = true;
                return;
            }
        }
    }

    size_t capacity_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<TelemetryEvent> queue_;
    bool closed_ = false;
    bool failed_ = false;
    std::thread writer_;
};

bool stderr_sink_enabled_from_value(const char* value) {
    if (value == nullptr) return false;
    std::string v(value);
    const auto begin = v.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return false;
    v = v.substr(begin, v.find_last_not_of(" \t\r\n\f\v") - begin + 1);
    for (auto& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v != "0" && v != "no" && v != "off" && v != "false";
}

std::string stderr_telemetry_line(const TelemetryEvent& event) {
    std::string line;
    support::json::Writer w(line);
    w.begin_object();
    w.member("event", event.name);
    w.key("attributes");
    w.value(support::json::Value(event.attributes));
    w.member("start_time_unix_nanos", event.start_unix_ns);
    w.member("end_time_unix_nanos", event.end_unix_ns);
    w.end_object();
    return line;
}

namespace {

bool stderr_switch() {
    static const bool on = stderr_sink_enabled_from_value(std::getenv("CORVEL_TELEMETRY_STDERR"));
    return on;
}

}  // namespace

Telemetry Telemetry::create(TelemetryLevel level) {
    Telemetry t;
    t.level_ = level;
    t.sink_ = std::make_shared<Sink>();
    if (stderr_switch()) t.sink_->stderr_sink = std::make_shared<StderrTelemetrySink>(0);
    return t;
}

Telemetry Telemetry::create_with_sinks(TelemetryLevel level, size_t queue_capacity) {
    Telemetry t;
    t.sink_ = std::make_shared<Sink>();
    t.sink_->record = false;
    if (stderr_switch()) {
        t.sink_->stderr_sink = std::make_shared<StderrTelemetrySink>(queue_capacity);
        if (level == TelemetryLevel::Off) level = TelemetryLevel::Debug;
    }
    t.level_ = level;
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
    const uint64_t end = std::max(unix_now_ns(), start_unix_ns + 1);
    attributes.insert_or_assign("corvel.otel_dropped_events",
                                support::json::Value(sink_->dropped.load()));
    TelemetryEvent event{std::string(name), std::move(attributes), start_unix_ns, end};
    if (sink_->stderr_sink) {
        if (!sink_->stderr_sink->try_send(sink_->record ? event : std::move(event)))
            sink_->dropped.fetch_add(1);
    }
    if (!sink_->record) return;
    std::lock_guard lock(sink_->lock);
    if (sink_->events.size() >= kCapacity) {
        sink_->dropped.fetch_add(1);
        return;
    }
    sink_->events.push_back(std::move(event));
}

std::vector<TelemetryEvent> Telemetry::events() const {
    if (!sink_) return {};
    std::lock_guard lock(sink_->lock);
    return sink_->events;
}

uint64_t Telemetry::dropped() const {
    return sink_ ? sink_->dropped.load() : 0;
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
