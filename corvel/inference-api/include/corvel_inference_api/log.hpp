// Structured log records of the inference API (level, target, message, fields) and the one
// process-wide sink they go to. Whoever runs the serving runtime installs the sink that writes
// them in its configured format; until then warnings and errors go to standard error as one
// line each and everything else is dropped, so that no record is formatted for nobody.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace corvel_inference_api::log {

enum class Level : unsigned char { Error, Warn, Info, Debug, Trace };
std::string_view level_name(Level level);  // "error", "warn", ...

struct Field {
    std::string_view name;
    std::string value;
};

struct Record {
    Level level;
    std::string_view target;  // the module that wrote it, e.g. "corvel_inference_api::router"
    std::string_view message;
    std::span<const Field> fields;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` for every later record; an empty sink restores the default.
void set_sink(Sink sink);
// Whether a record of `level` would reach anyone (cheap; lets callers skip building fields).
bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// "warn corvel_inference_api::router: message env=X value=Y"
std::string format_line(const Record& record);

}  // namespace corvel_inference_api::log
