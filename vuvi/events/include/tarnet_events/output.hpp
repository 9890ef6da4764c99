#pragma once

// The node's console and dashboard events, and the one process-wide receiver they go to.
// The node never prints these itself: whoever embeds or runs it installs a sink.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "tarnet_events/logging/envelope.hpp"

namespace tarnet_events {

// Result of a sink operation: success or an I/O error.
using IoResult = std::expected<void, std::error_code>;

struct DashboardModelRow {
    std::string model;
    std::string status;
};
struct DashboardModelLane {
    std::string model;
    std::uint64_t active = 0;
};
struct DashboardProcessRow {
    std::string name;
    std::string status;
};
// The first field is the label: "API", "Console" or "Plugin: <name>".
struct DashboardEndpointRow {
    std::string label;
    std::string address;
    std::uint16_t port = 0;
    std::uint8_t status = 0;
};
struct DashboardAcceptedRequestBucket {
    std::uint64_t second = 0;
    std::uint64_t count = 0;
};
struct DashboardSnapshot {
    std::vector<DashboardModelRow> models;
    std::vector<DashboardModelLane> lanes;
    std::vector<DashboardProcessRow> processes;
    std::vector<DashboardEndpointRow> endpoints;
    std::vector<DashboardAcceptedRequestBucket> accepted_requests;
};

namespace output_events {
using Text = std::string;
using OptText = std::optional<std::string>;

struct CliCommandLifecycle {
    std::uint8_t phase = 0;
    std::uint64_t elapsed_ms = 0;
};
struct Info {
    Text message;
    OptText detail;
};
struct Startup {
    Text message;
    OptText detail;
};
struct LaunchPlan {
    std::vector<DashboardProcessRow> processes;
    std::vector<DashboardEndpointRow> endpoints;
    std::vector<DashboardModelRow> models;
};
struct NodeIdentity {
    Text message;
    OptText detail;
};
struct InviteToken {
    Text token;
    Text vuvi_id;
    OptText vuvi_name;
};
struct DiscoveryStarting {
    Text source;
};
struct VuviFound {
    Text vuvi_name;
    OptText detail;
    std::uint64_t count = 0;
};
struct DiscoveryJoined {
    Text vuvi_name;
};
struct DiscoveryFailed {
    Text message;
    OptText detail;
};
struct WaitingForPeers {
    OptText detail;
};
struct PassiveMode {
    bool runtime_loaded = false;
    double vram_gb = 0;
    Text role;
    std::optional<std::vector<std::string>> models;
    OptText message;
    std::uint8_t flags = 0;
};
struct PeerJoined {
    Text message;
    OptText detail;
};
struct PeerLeft {
    Text message;
    OptText detail;
};
struct ModelQueued {
    Text model;
};
struct ModelLoading {
    Text model;
    OptText detail;
};
struct ModelLoaded {
    Text model;
    std::optional<std::uint64_t> value;
};
struct ModelUnloading {
    Text model;
};
struct ModelUnloaded {
    Text model;
};
struct HostElected {
    Text model;
    Text host;
    OptText detail;
};
struct RpcServerStarting {
    Text message;
    OptText detail;
};
struct RpcReady {
    Text message;
    OptText detail;
};
struct RpcStartupFailed {
    Text message;
    Text error;
    OptText detail;
};
struct LlamaStarting {
    OptText model;
    OptText detail;
};
struct LlamaReady {
    OptText model;
    OptText detail;
};
struct LlamaStartupFailed {
    Text error;
    OptText model;
    OptText detail;
};
struct ModelReady {
    Text model;
    OptText detail;
    std::optional<std::uint16_t> port;
};
struct MultiModelMode {
    std::vector<std::string> models;
};
struct WebserverStarting {
    Text url;
};
struct WebserverReady {
    Text url;
};
struct ApiStarting {
    Text url;
};
struct ApiReady {
    Text url;
};
struct ServingStrategy {
    Text summary;
    std::uint64_t decision_count = 0;
    std::uint64_t deferred_count = 0;
};
struct Ready {
    std::optional<std::uint64_t> model_count;
    Text api_url;
    OptText console_url;
    OptText cli_hint;
    OptText agent_hint;
    std::uint16_t startup_a = 0;
    std::uint16_t startup_b = 0;
    std::uint16_t api_port = 0;
};
struct ModelDownloadProgress {
    Text label;
    OptText file;
    std::optional<std::uint64_t> downloaded;
    std::optional<std::uint64_t> total;
    std::optional<bool> multipart;
};
struct RequestRouted {
    Text model;
    Text target;
};
struct NostrPublishing {
    Text message;
};
struct AutoUpdate {
    Text message;
    OptText detail;
};
struct Warning {
    Text message;
    OptText detail;
};
struct Error {
    Text message;
    OptText detail;
};
struct Fatal {
    Text message;
    OptText detail;
};
// Emitted by the runtime control loop when it handles a named kind of control request.
struct ControlAction {
    std::string_view name;
};
struct Shutdown {
    OptText reason;
};
// An event relayed from the native runtime's log stream, named by the runtime's own name.
struct RuntimeEvent {
    std::string_view name;
    Text message;
    std::vector<std::pair<std::string, std::string>> fields;
};
// An accepted request-lifecycle event in its envelope.
struct RequestLifecycle {
    std::unique_ptr<logging::envelope::CanonicalEnvelope> envelope;
};
}  // namespace output_events

using OutputEvent = std::variant<
    output_events::CliCommandLifecycle, output_events::Info, output_events::Startup,
    output_events::LaunchPlan, output_events::NodeIdentity, output_events::InviteToken,
    output_events::DiscoveryStarting, output_events::VuviFound, output_events::DiscoveryJoined,
    output_events::DiscoveryFailed, output_events::WaitingForPeers, output_events::PassiveMode,
    output_events::PeerJoined, output_events::PeerLeft, output_events::ModelQueued,
    output_events::ModelLoading, output_events::ModelLoaded, output_events::ModelUnloading,
    output_events::ModelUnloaded, output_events::HostElected, output_events::RpcServerStarting,
    output_events::RpcReady, output_events::RpcStartupFailed, output_events::LlamaStarting,
    output_events::LlamaReady, output_events::LlamaStartupFailed, output_events::ModelReady,
    output_events::MultiModelMode, output_events::WebserverStarting, output_events::WebserverReady,
    output_events::ApiStarting, output_events::ApiReady, output_events::ServingStrategy,
    output_events::Ready, output_events::ModelDownloadProgress, output_events::RequestRouted,
    output_events::NostrPublishing, output_events::AutoUpdate, output_events::Warning,
    output_events::Error, output_events::Fatal, output_events::ControlAction,
    output_events::Shutdown, output_events::RuntimeEvent, output_events::RequestLifecycle>;

static_assert(std::variant_size_v<OutputEvent> == 45);

// The event's wire name.
std::string_view event_name(const OutputEvent& event);

enum class TuiControlFlow { Continue, Stop };

// A key press or a resize, as the interactive loop passes it to the sink.
struct TuiInputEvent {
    enum class Kind : std::uint8_t { Key, Resize } kind = Kind::Key;
    std::uint32_t code = 0;
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
};

class DashboardSnapshotProvider {
  public:
    virtual ~DashboardSnapshotProvider() = default;
    virtual DashboardSnapshot snapshot() = 0;
};

// The receiver of output events. Called concurrently from any thread. Operations that the
// node treats as asynchronous complete when they return; a sink that needs real asynchrony
// hands the work to its own executor.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    virtual IoResult emit_event(OutputEvent event) = 0;
    virtual IoResult schedule_ready_prompt() { return {}; }
    virtual IoResult print_ready_prompt() { return {}; }
    virtual bool ready_prompt_active() { return false; }
    virtual IoResult flush() { return {}; }
    virtual bool console_output_suppressed() { return false; }
    virtual std::uint8_t console_session_mode() { return 0; }
    virtual void register_dashboard_snapshot_provider(std::shared_ptr<DashboardSnapshotProvider>) {}
    virtual IoResult enter_tui() { return {}; }
    virtual IoResult exit_tui() { return {}; }
    virtual std::expected<TuiControlFlow, std::error_code> dispatch_tui_event(TuiInputEvent) {
        return TuiControlFlow::Continue;
    }
    virtual IoResult render_tui_if_dirty() { return {}; }
    virtual IoResult restore_terminal() { return {}; }
};

IoResult emit_event(OutputEvent event);
std::shared_ptr<OutputSink> output_sink();
void set_output_sink(std::shared_ptr<OutputSink> sink);
IoResult schedule_ready_prompt();
bool interactive_tui_active();
void flush_output();
void sort_dashboard_endpoint_rows(std::vector<DashboardEndpointRow>& rows);

}  // namespace tarnet_events
