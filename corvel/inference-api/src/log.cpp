#include "corvel_inference_api/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace corvel_inference_api::log {

namespace {
struct Installed {
    std::mutex lock;
    std::shared_ptr<const Sink> sink;
    std::atomic<bool> custom{false};
};
Installed& installed() {
    static Installed i;
    return i;
}
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "error";
        case Level::Warn:
            return "warn";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
        case Level::Trace:
            break;
    }
    return "trace";
}

void set_sink(Sink sink) {
    auto& i = installed();
    std::lock_guard g(i.lock);
    if (sink) {
        i.sink = std::make_shared<const Sink>(std::move(sink));
        i.custom.store(true, std::memory_order_release);
    } else {
        i.sink.reset();
        i.custom.store(false, std::memory_order_release);
    }
}

bool enabled(Level level) {
    return installed().custom.load(std::memory_order_acquire) || level <= Level::Warn;
}

std::string format_line(const Record& record) {
    std::string line;
    line.append(level_name(record.level)).append(" ").append(record.target).append(": ");
    line.append(record.message);
    for (const auto& f : record.fields)
        line.append(" ").append(f.name).append("=").append(f.value);
    return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    auto& i = installed();
    std::shared_ptr<const Sink> sink;
    if (i.custom.load(std::memory_order_acquire)) {
        std::lock_guard g(i.lock);
        sink = i.sink;
    }
    Record record{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
    if (sink) {
        (*sink)(record);
    } else if (level <= Level::Warn) {
        std::string line = format_line(record) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace corvel_inference_api::log
