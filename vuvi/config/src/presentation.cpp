#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "tarnet_config/built_in_schema.hpp"

namespace tarnet_config::model::built_in_schema::presentation {

using namespace tarnet_config::model::schema_types;

namespace {

struct TableRecord {
    std::string_view path, label, help, category_id, category_label, category_summary;
    std::uint32_t category_order, setting_order;
    std::optional<std::string_view> unit, placeholder, control_hint, renderer_id;
};

const TableRecord kTable[] = {
#include "presentation_table.inc"
};

std::vector<ConfigPresentationChoice> choices_of(std::string_view path) {
    if (path == "runtime.native_runtime.selection")
        return {{"recommended", "Recommended (auto-detect)",
                 "Auto-detect the best backend for this host."}};
    if (path == "runtime.kv_cache.disk.mode")
        return {{"off", "Off", "Do not read or write the disk cache."},
                {"auto", "Automatic", "Derive a bounded budget from available local storage."},
                {"fixed", "Fixed", "Use the configured hard budget."}};
    if (path == "runtime.kv_cache.disk.codec")
        return {{"native", "Native", "Persist exact native KV pages."},
                {"cachegen", "CacheGen", "Use CacheGen for qualified Metal KV layouts."}};
    return {};
}

struct Category {
    std::string_view id, label, summary;
    std::uint32_t order;
};

const Category kCategories[] = {
    {"tarnet", "General", "Local node startup and observability settings", 10},
    {"runtime", "Runtime", "Load-time runtime behavior and concurrency defaults", 10},
    {"runtime-policy", "Runtime Policy",
     "Runtime reconciliation behavior applied by the local process", 10},
    {"plugin-host", "Plugin Host", "Host-owned plugin process and startup settings", 10},
    {"prompt-cache", "Prompt Cache", "Node-local durable prefix cache storage and capacity", 15},
    {"memory", "Memory", "VRAM accounting and KV cache precision", 20},
    {"network", "Network", "Owner-control listener and advertised control endpoint settings", 20},
    {"attestation", "Attestation", "Creation-time peer admission and signed-gossip requirements",
     30},
    {"speculative-decoding", "Speculative Decoding", "Speculative draft policy defaults", 30},
    {"request-defaults", "Request Defaults", "Request-time sampling and reasoning defaults", 40},
    {"telemetry", "Telemetry", "Opt-in metrics export and local telemetry queue settings", 40},
    {"analytics", "Analytics", "Anonymous usage reporting to the tarnet maintainers", 50},
    {"corvel-transport", "Corvel Transport", "Stage transport, chunking, and lifecycle defaults",
     50},
    {"multimodal", "Multimodal", "Vision projector and image token defaults", 60},
    {"advanced-server", "Advanced Server", "Advanced server defaults and identity overrides", 70},
};

const Category* category(std::string_view id) {
    for (const auto& c : kCategories)
        if (c.id == id) return &c;
    return nullptr;
}

// Prefix rules for settings without a record; the first match wins.
const std::pair<std::string_view, std::string_view> kPrefixRules[] = {
    {"gpu.", "tarnet"},
    {"telemetry.", "telemetry"},
    {"runtime.native_runtime.", "runtime"},
    {"runtime.", "runtime-policy"},
    {"owner_control.", "network"},
    {"vuvi_requirements.", "attestation"},
    {"plugin.<plugin-name>.", "plugin-host"},
    {"models.<model-ref>.model_fit.", "memory"},
    {"models.<model-ref>.", "runtime"},
    {"defaults.corvel.", "corvel-transport"},
    {"defaults.multimodal.", "multimodal"},
    {"defaults.advanced.server.", "advanced-server"},
    {"defaults.model_fit.", "memory"},
    {"defaults.hardware.safety_margin_gb", "memory"},
    {"defaults.hardware.", "runtime"},
    {"defaults.throughput.", "runtime"},
    {"defaults.speculative.", "speculative-decoding"},
    {"defaults.request_defaults.", "request-defaults"},
};

std::optional<std::string> unit_for(std::string_view key) {
    static const std::pair<std::string_view, std::string_view> units[] = {
        {"batch", "tokens"},
        {"ubatch", "tokens"},
        {"ctx_size", "tokens"},
        {"max_tokens", "tokens"},
        {"draft_max_tokens", "tokens"},
        {"draft_min_tokens", "tokens"},
        {"image_min_tokens", "tokens"},
        {"image_max_tokens", "tokens"},
        {"prefill_chunk_size", "tokens"},
        {"threads", "threads"},
        {"threads_batch", "threads"},
        {"draft_threads", "threads"},
        {"parallel", "slots"},
        {"cache_idle_slots", "slots"},
        {"cache_ram_mib", "MiB"},
        {"fit_target_mib", "MiB"},
        {"safety_margin_gb", "GB"},
        {"lifecycle_startup_timeout_ms", "ms"},
        {"lifecycle_health_interval_ms", "ms"},
    };
    for (const auto& [k, u] : units)
        if (k == key) return std::string(u);
    return std::nullopt;
}

std::optional<std::string> placeholder_for(std::string_view key) {
    static const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"url", "http://127.0.0.1:8000/v1"},
        {"args", "comma-separated CLI arguments"},
        {"alias", "model alias"},
        {"device", "cuda:0 or CUDA0"},
        {"mmproj", "/path/to/mmproj.gguf"},
        {"command", "use bundled plugin binary"},
        {"priority", "e.g. 0 or normal"},
        {"gpu_layers", "auto or integer layer count"},
        {"mmproj_url", "https://example.com/mmproj.gguf"},
        {"tensor_split", "e.g. 0.5,0.5"},
        {"cpu_affinity", "e.g. 0-3,8-11"},
        {"stage_topology", "topology name or path"},
        {"stage_model_path", "hf://... or /path/to/stage.gguf"},
        {"prefill_chunk_schedule", "e.g. 512,1024,2048"},
    };
    for (const auto& [k, p] : placeholders)
        if (k == key) return std::string(p);
    return std::nullopt;
}

std::optional<std::string> hint_for(const ConfigValueSchema& v) {
    using K = ConfigValueSchema::Kind;
    switch (v.kind) {
        case K::Boolean:
            return "toggle";
        case K::Integer:
        case K::Float:
            return "number";
        case K::Enum:
            return v.values.size() <= 4 ? "segmented" : "select";
        case K::OneOf:
            for (const auto& x : v.variants)
                if (x.kind == K::Boolean) return "segmented";
            return std::nullopt;
        case K::Array:
            return "text";
        case K::Object:
            if (v.properties.empty()) return "textarea";
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<std::string> opt(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

void apply_record(ConfigSettingSchema& s, const BuiltInPresentation& r) {
    s.description = std::string(r.help);
    if (r.category_id != "logs-audit" && r.category_id != "advanced-server")
        s.visibility = ConfigVisibility::User;
    ConfigPresentationMetadata m;
    m.label = std::string(r.label);
    m.help = std::string(r.help);
    m.category_id = std::string(r.category_id);
    m.category_label = std::string(r.category_label);
    m.category_summary = std::string(r.category_summary);
    m.category_order = r.category_order;
    m.setting_order = r.setting_order;
    m.unit = opt(r.unit);
    m.placeholder = opt(r.placeholder);
    m.control_hint = opt(r.control_hint);
    m.renderer_id = opt(r.renderer_id);
    m.choices = r.choices;
    m.display_units = r.display_units;
    s.presentation = std::move(m);
}

// Full upper-case mapping of one character (it may give several, as for the German sharp s).
std::string to_upper_full(char32_t cp) {
    icu::UnicodeString u(static_cast<UChar32>(cp));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::uint32_t derived_setting_order(std::string_view path) {
    std::uint32_t h = 0;
    for (unsigned char b : path)
        h = h * 31u + b;
    return h;
}

std::string title_case_config_key(std::string_view key) {
    std::string spaced(key);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::string out;
    auto cps = support::utf8::code_points(spaced);
    bool at_word_start = true;
    bool pending_space = false;
    for (char32_t c : cps) {
        if (support::is_unicode_white_space(c)) {
            at_word_start = true;
            pending_space = !out.empty();
            continue;
        }
        if (at_word_start) {
            if (pending_space) out += ' ';
            pending_space = false;
            out += to_upper_full(c);
            at_word_start = false;
        } else {
            support::utf8::append(out, c);
        }
    }
    return out;
}

std::optional<BuiltInPresentation> logging_presentation(std::string_view path) {
    // The lists of choices or display units that a row carries.
    enum class Lists { None, ByteUnits, CaptureModes, AuditFormats, AuditLevels };
    struct Row {
        std::string_view path;
        std::uint32_t order;
        std::string_view label, help, category;
        std::optional<std::string_view> unit, placeholder, hint, renderer;
        Lists lists;
    };
    static const Row rows[] = {
        {"logging.enabled",
         10,
         "Request logging",
         "Records request lifecycle and operational events in the local log store.",
         "logs-general",
         {},
         {},
         "toggle",
         {},
         Lists::None},
        {"logging.application_state_root",
         20,
         "Log storage location",
         "Directory containing the local log database and retained artifact files.",
         "logs-general",
         {},
         "~/.tarnet/logging",
         {},
         "host-directory-picker",
         Lists::None},
        {"logging.export_limit_bytes",
         30,
         "Export size limit",
         "Maximum size of one generated log export.",
         "logs-general",
         "bytes",
         {},
         {},
         "byte-size",
         Lists::ByteUnits},
        {"logging.summary_line_limit",
         40,
         "Summary length",
         "Maximum number of Unicode characters in each generated request summary.",
         "logs-general",
         "characters",
         {},
         {},
         {},
         Lists::None},
        {"logging.cleanup_cadence_secs",
         10,
         "Cleanup interval",
         "Time between automatic retention cleanup runs.",
         "logs-retention",
         "seconds",
         {},
         {},
         {},
         Lists::None},
        {"logging.retention_max_rows",
         20,
         "Request history limit",
         "Maximum number of retained request summary rows.",
         "logs-retention",
         "requests",
         {},
         {},
         {},
         Lists::None},
        {"logging.retention_ttl_secs",
         30,
         "Retention period",
         "Age at which retained request records become eligible for cleanup.",
         "logs-retention",
         "seconds",
         {},
         {},
         {},
         Lists::None},
        {"logging.event_buffer_size",
         10,
         "Event buffer",
         "Maximum number of event entries held in memory for replay.",
         "logs-buffers",
         "events",
         {},
         {},
         {},
         Lists::None},
        {"logging.queue_capacity",
         20,
         "Write queue",
         "Maximum number of pending log entries waiting for persistence and webhook dispatch.",
         "logs-buffers",
         "entries",
         {},
         {},
         {},
         Lists::None},
        {"logging.replay_capacity",
         30,
         "Live replay window",
         "Number of recent events available to reconnecting console clients.",
         "logs-buffers",
         "events",
         {},
         {},
         {},
         Lists::None},
        {"logging.artifact.aggregate_limit_bytes",
         10,
         "Request artifact budget",
         "Maximum combined retained payload size for one request.",
         "logs-artifacts",
         "bytes",
         {},
         {},
         "byte-size",
         Lists::ByteUnits},
        {"logging.artifact.byte_limit_bytes",
         20,
         "Payload size limit",
         "Maximum retained size of an individual request or response payload.",
         "logs-artifacts",
         "bytes",
         {},
         {},
         "byte-size",
         Lists::ByteUnits},
        {"logging.artifact.capture_mode",
         30,
         "Captured content",
         "Choose the request information retained with each log record.",
         "logs-artifacts",
         {},
         {},
         "segmented",
         {},
         Lists::CaptureModes},
        {"logging.webhook.enabled",
         10,
         "Webhook delivery",
         "Sends terminal log events to the configured endpoint.",
         "logs-webhooks",
         {},
         {},
         "toggle",
         {},
         Lists::None},
        {"logging.webhook.url",
         20,
         "Endpoint URL",
         "Destination that receives terminal log event payloads.",
         "logs-webhooks",
         {},
         "https://logs.example.com/events",
         {},
         {},
         Lists::None},
        {"logging.webhook.max_attempts",
         30,
         "Retry attempts",
         "Maximum delivery attempts for each webhook event.",
         "logs-webhooks",
         "attempts",
         {},
         {},
         {},
         Lists::None},
        {"logging.webhook.timeout_secs",
         40,
         "Request timeout",
         "Maximum time allowed for one webhook delivery attempt.",
         "logs-webhooks",
         "seconds",
         {},
         {},
         {},
         Lists::None},
        {"logging.webhook.dead_letter_retention_secs",
         50,
         "Failed delivery retention",
         "Time exhausted webhook deliveries remain available for inspection.",
         "logs-webhooks",
         "seconds",
         {},
         {},
         {},
         Lists::None},
        {"logging.audit.enabled",
         10,
         "Security audit log",
         "Writes security-sensitive operator and authorization events to a dedicated local file.",
         "logs-audit",
         {},
         {},
         "toggle",
         {},
         Lists::None},
        {"logging.audit.log_path",
         20,
         "Audit file",
         "Filesystem path for the security audit log.",
         "logs-audit",
         {},
         "~/.tarnet/audit.jsonl",
         {},
         {},
         Lists::None},
        {"logging.audit.log_format",
         30,
         "File format",
         "Serialization format used for each audit record.",
         "logs-audit",
         {},
         {},
         "select",
         {},
         Lists::AuditFormats},
        {"logging.audit.log_level",
         40,
         "Minimum severity",
         "Lowest audit severity written to the security log.",
         "logs-audit",
         {},
         {},
         "select",
         {},
         Lists::AuditLevels},
        {"logging.audit.max_file_size_mb",
         50,
         "File size limit",
         "Size at which the active audit file rotates.",
         "logs-audit",
         "MB",
         {},
         {},
         {},
         Lists::None},
        {"logging.audit.max_files",
         60,
         "Rotated file count",
         "Maximum number of rotated audit files retained.",
         "logs-audit",
         "files",
         {},
         {},
         {},
         Lists::None},
    };
    struct Cat {
        std::string_view id, label, summary;
        std::uint32_t order;
    };
    static const Cat cats[] = {
        {"logs-general", "General", "Request logging, local storage, summaries, and exports", 10},
        {"logs-retention", "Retention", "Request history limits and automatic cleanup timing", 20},
        {"logs-buffers", "Buffers & Replay",
         "In-memory event buffering, persistence, and live replay", 30},
        {"logs-artifacts", "Artifacts & Storage",
         "Captured request content and per-request storage budgets", 40},
        {"logs-webhooks", "Webhooks", "Terminal-event delivery and failed-delivery retention", 50},
        {"logs-audit", "Security Audit", "Advanced security-event file output and rotation", 60},
    };
    for (const auto& r : rows) {
        if (r.path != path) continue;
        BuiltInPresentation p;
        p.label = r.label;
        p.help = r.help;
        for (const auto& c : cats)
            if (c.id == r.category) {
                p.category_id = c.id;
                p.category_label = c.label;
                p.category_summary = c.summary;
                p.category_order = c.order;
            }
        p.unit = r.unit;
        p.placeholder = r.placeholder;
        p.control_hint = r.hint;
        p.renderer_id = r.renderer;
        p.setting_order = r.order;
        switch (r.lists) {
            case Lists::ByteUnits:
                p.display_units = {{"bytes", "B", 1},
                                   {"kilobytes", "KB", 1024},
                                   {"megabytes", "MB", 1048576},
                                   {"gigabytes", "GB", 1073741824}};
                break;
            case Lists::CaptureModes:
                p.choices = {{"metadata_only", "Metadata only",
                              "Timing, routing, status, and usage fields."},
                             {"redacted_artifacts", "Redacted payloads",
                              "Bounded request and response bodies after configured redaction."}};
                break;
            case Lists::AuditFormats:
                p.choices = {
                    {"json_lines", "JSON Lines",
                     "One JSON object per line for streaming and command-line processing."}};
                break;
            case Lists::AuditLevels:
                p.choices = {{"info", "Informational",
                              "Includes informational, warning, error, and critical events."},
                             {"warn", "Warning", "Includes warning, error, and critical events."},
                             {"error", "Error", "Includes error and critical events."},
                             {"critical", "Critical", "Includes critical events only."}};
                break;
            case Lists::None:
                break;
        }
        return p;
    }
    return std::nullopt;
}

void apply_built_in_presentation_metadata(ConfigSettingSchema& setting) {
    std::string path = setting.canonical_path.render();
    if (auto r = logging_presentation(path)) return apply_record(setting, *r);
    for (const auto& t : kTable) {
        if (t.path != path) continue;
        BuiltInPresentation r;
        r.label = t.label;
        r.help = t.help;
        r.category_id = t.category_id;
        r.category_label = t.category_label;
        r.category_summary = t.category_summary;
        r.category_order = t.category_order;
        r.setting_order = t.setting_order;
        r.unit = t.unit;
        r.placeholder = t.placeholder;
        r.control_hint = t.control_hint;
        r.renderer_id = t.renderer_id;
        r.choices = choices_of(path);
        return apply_record(setting, r);
    }
    const Category* cat = nullptr;
    for (const auto& [prefix, id] : kPrefixRules)
        if (path.starts_with(prefix)) {
            cat = category(id);
            break;
        }
    if (!cat) return;
    auto dot = path.rfind('.');
    std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
    ConfigPresentationMetadata m;
    m.label = title_case_config_key(key);
    m.help = setting.description;
    m.category_id = std::string(cat->id);
    m.category_label = std::string(cat->label);
    m.category_summary = std::string(cat->summary);
    m.category_order = cat->order;
    m.setting_order = derived_setting_order(path);
    m.unit = unit_for(key);
    m.placeholder = placeholder_for(key);
    m.control_hint = hint_for(setting.value_schema);
    setting.presentation = std::move(m);
}

}  // namespace tarnet_config::model::built_in_schema::presentation
