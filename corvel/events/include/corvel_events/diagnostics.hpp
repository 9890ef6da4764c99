#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace corvel_events::diagnostics {

// An informational report, for example a cache tier changing state.
struct Info {
    std::string message;
    std::optional<std::string> context;
    bool operator==(const Info&) const = default;
};
// A condition the operator should look at, for example a cache disabled for a stage.
struct Warning {
    std::string message;
    std::optional<std::string> context;
    bool operator==(const Warning&) const = default;
};
// A preformatted console line.
struct Line {
    std::string text;
    bool operator==(const Line&) const = default;
};

// One noteworthy condition reported by serving code; how it is shown is the embedding
// program's business.
using ServingDiagnostic = std::variant<Info, Warning, Line>;

using IoResult = std::expected<void, std::error_code>;

// Receives diagnostics; shared between threads, so implementations must be thread-safe.
class DiagnosticSink {
  public:
    virtual ~DiagnosticSink() = default;
    virtual IoResult emit(ServingDiagnostic diagnostic) = 0;
};

// Installs the process-wide sink, releasing the one installed before (nullptr removes it).
void set_diagnostic_sink(std::shared_ptr<DiagnosticSink> sink);

// Hands the diagnostic to the installed sink, outside any lock, and returns its result; without
// a sink the diagnostic is dropped and the call succeeds.
IoResult emit(ServingDiagnostic diagnostic);

}  // namespace corvel_events::diagnostics
