#include "tarnet_events/output.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

namespace tarnet_events {
namespace {

constexpr std::array<std::string_view, 45> kNames = {"cli_command_lifecycle",
                                                     "info",
                                                     "startup",
                                                     "launch_plan",
                                                     "node_identity",
                                                     "invite_token",
                                                     "discovery_starting",
                                                     "vuvi_found",
                                                     "discovery_joined",
                                                     "discovery_failed",
                                                     "waiting_for_peers",
                                                     "passive_mode",
                                                     "peer_joined",
                                                     "peer_left",
                                                     "model_queued",
                                                     "model_loading",
                                                     "model_loaded",
                                                     "model_unloading",
                                                     "model_unloaded",
                                                     "host_elected",
                                                     "rpc_server_starting",
                                                     "rpc_ready",
                                                     "rpc_startup_failed",
                                                     "llama_starting",
                                                     "llama_ready",
                                                     "llama_startup_failed",
                                                     "model_ready",
                                                     "multi_model_mode",
                                                     "webserver_starting",
                                                     "webserver_ready",
                                                     "api_starting",
                                                     "api_ready",
                                                     "serving_strategy",
                                                     "ready",
                                                     "model_download_progress",
                                                     "request_routed",
                                                     "nostr_publishing",
                                                     "auto_update",
                                                     "warning",
                                                     "error",
                                                     "fatal",
                                                     "",
                                                     "shutdown",
                                                     "",
                                                     ""};

constexpr std::array<std::string_view, 17> kLifecycleNames = {
    "request_admitted",          "request_route_selected", "request_attempt_started",
    "request_attempt_completed", "request_attempt_failed", "request_backend_stream_first_item",
    "request_stream_started",    "request_stream_chunk",   "request_stream_completed",
    "request_usage_recorded",    "request_stream_error",   "logging_audit_error",
    "request_completed",         "request_failed",         "request_rejected",
    "request_cancelled",         "request_dropped"};

struct Holder {
    std::shared_mutex lock;
    std::shared_ptr<OutputSink> sink;
};

Holder& holder() {
    static Holder h;
    return h;
}

}  // namespace

std::string_view event_name(const OutputEvent& event) {
    if (const auto* e = std::get_if<output_events::ControlAction>(&event)) return e->name;
    if (const auto* e = std::get_if<output_events::RuntimeEvent>(&event)) return e->name;
    if (const auto* e = std::get_if<output_events::RequestLifecycle>(&event)) {
        if (!e->envelope) return kLifecycleNames[0];
        return kLifecycleNames[e->envelope->event.index()];
    }
    return kNames[event.index()];
}

std::shared_ptr<OutputSink> output_sink() {
    auto& h = holder();
    std::shared_lock guard(h.lock);
    return h.sink;
}

void set_output_sink(std::shared_ptr<OutputSink> sink) {
    auto& h = holder();
    std::shared_ptr<OutputSink> previous;
    {
        std::unique_lock guard(h.lock);
        previous = std::exchange(h.sink, std::move(sink));
    }
    // `previous` is released here, outside the lock; callers still holding it keep it alive.
}

IoResult emit_event(OutputEvent event) {
    auto sink = output_sink();
    if (!sink) return {};
    return sink->emit_event(std::move(event));
}

IoResult schedule_ready_prompt() {
    auto sink = output_sink();
    if (!sink) return {};
    return sink->schedule_ready_prompt();
}

bool interactive_tui_active() {
    auto sink = output_sink();
    if (!sink) return false;
    if (sink->console_output_suppressed()) return false;
    return sink->console_session_mode() == 0;
}

void flush_output() {
    if (auto sink = output_sink()) (void)sink->flush();
}

void sort_dashboard_endpoint_rows(std::vector<DashboardEndpointRow>& rows) {
    if (rows.size() < 2) return;
    auto is_plugin = [](const DashboardEndpointRow& r) {
        return r.label.size() >= 8 && std::string_view(r.label).substr(0, 8) == "Plugin: ";
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        bool pa = is_plugin(a), pb = is_plugin(b);
        if (pa != pb) return !pa;
        return a.label < b.label;
    });
}

}  // namespace tarnet_events
