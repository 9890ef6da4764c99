#include "tarnet_config/validate.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "codec.hpp"
#include "tarnet_config/plugin_validation.hpp"
#include "tarnet_config/section_validation.hpp"
#include "tarnet_config/toml_io.hpp"
#include "tarnet_config/validation_support.hpp"

#include "support/text.hpp"
#include "wiring_manifest.hpp"

namespace tarnet_config {

using diagnostic::ConfigDiagnostic;
using diagnostic::ConfigDiagnosticCode;
using diagnostic::ConfigDiagnosticSeverity;
using diagnostic::ConfigDiagnosticSource;
using model::Table;
using model::Value;
using model::schema_types::ConfigPath;
using validation_support::OptDiag;
using validation_support::validation_diagnostic;

namespace {

const Value* lookup(const Table* t, std::string_view dotted) {
    if (!t) return nullptr;
    const Table* cur = t;
    while (true) {
        auto dot = dotted.find('.');
        const Value* v = toml_value::find(*cur, dotted.substr(0, dot));
        if (!v) return nullptr;
        if (dot == std::string_view::npos) return v;
        if (!v->is_table()) return nullptr;
        cur = &v->as_table();
        dotted.remove_prefix(dot + 1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Model entries

namespace model_validation {

using hardware_validation::validate_gpu_assignment_constraints;
using hardware_validation::validate_hardware;
using hardware_validation::validate_throughput;

std::optional<ConfigDiagnostic> validate_model_defaults(const model::ModelConfigDefaults& d,
                                                        std::string_view scope, bool pinned) {
    auto p = [&](std::string_view s) { return fmt::format("{}.{}", scope, s); };
    if (d.model_fit)
        if (auto r = validate_model_fit(*d.model_fit, p("model_fit"))) return r;
    if (d.hardware) {
        if (auto r = validate_hardware(*d.hardware, p("hardware"), pinned)) return r;
        if (auto r = validate_gpu_assignment_constraints(&*d.hardware, std::nullopt, std::nullopt,
                                                         p("hardware.device"), pinned, false))
            return r;
    }
    if (d.throughput)
        if (auto r = validate_throughput(*d.throughput, p("throughput"))) return r;
    if (d.corvel)
        if (auto r = validate_corvel(*d.corvel, p("corvel"))) return r;
    if (d.speculative)
        if (auto r = validate_speculative(*d.speculative, p("speculative"))) return r;
    if (d.request_defaults)
        if (auto r = validate_request_defaults(*d.request_defaults, p("request_defaults")))
            return r;
    if (auto r = validate_multimodal_pair(d.hardware ? &*d.hardware : nullptr,
                                          d.multimodal ? &*d.multimodal : nullptr, p("hardware"),
                                          p("multimodal")))
        return r;
    if (d.multimodal)
        if (auto r = validate_multimodal(*d.multimodal, p("multimodal"))) return r;
    if (d.advanced)
        if (auto r = validate_advanced(*d.advanced, p("advanced"))) return r;
    return std::nullopt;
}

std::optional<ConfigDiagnostic> validate_model_entry(
    const model::ModelConfigEntry& e, std::string_view scope, bool pinned,
    const model::HardwareConfig* defaults_hardware) {
    auto p = [&](std::string_view s) { return fmt::format("{}.{}", scope, s); };
    const auto& src = e.source;
    bool has_source = src.local_dir || src.repo || src.revision;
    if (!e.provider) {
        if (e.variant || !e.options.empty() || !e.provider_request_defaults.empty() || has_source)
            return validation_diagnostic(scope, "provider model options require provider");
    } else {
        if (support::is_blank(*e.provider))
            return validation_diagnostic(
                p("provider"), fmt::format("{}.provider must not be empty when set", scope));
        if (e.variant && support::is_blank(*e.variant))
            return validation_diagnostic(
                p("variant"), fmt::format("{}.variant must not be empty when set", scope));
        if (src.local_dir && (src.repo || src.revision))
            return validation_diagnostic(
                scope, "local_dir cannot be combined with remote source overrides");
        if (e.model_fit || e.hardware || e.throughput || e.topology || e.corvel || e.speculative
            || e.request_defaults || e.multimodal || e.advanced)
            return validation_diagnostic(scope,
                                         "provider models use their own options and "
                                         "request_defaults, not built-in runtime controls");
        return std::nullopt;
    }
    auto model_fit = model::merge_model_fit(e.model_fit, e.ctx_size, e.cache_type_k, e.cache_type_v,
                                            e.batch, e.ubatch, e.flash_attention);
    auto multimodal = model::merge_multimodal(e.multimodal, e.mmproj);
    std::optional<std::string> mm_mmproj;
    std::optional<model::BoolOrAuto> mm_offload;
    if (multimodal) {
        mm_mmproj = multimodal->mmproj;
        mm_offload = multimodal->mmproj_offload;
    }
    auto hardware = model::merge_hardware(e.hardware, e.gpu_id, mm_mmproj, mm_offload);
    auto throughput = model::merge_throughput(e.throughput, e.parallel);
    if (e.mmproj && support::is_blank(*e.mmproj))
        return validation_diagnostic(
            p("multimodal.mmproj"),
            fmt::format("{}.multimodal.mmproj must not be empty when set", scope));
    if (model_fit)
        if (auto r = validate_model_fit(*model_fit, p("model_fit"))) return r;
    if (hardware)
        if (auto r = validate_hardware(*hardware, p("hardware"), pinned)) return r;
    if (throughput)
        if (auto r = validate_throughput(*throughput, p("throughput"))) return r;
    if (e.corvel)
        if (auto r = validate_corvel(*e.corvel, p("corvel"))) return r;
    if (e.speculative)
        if (auto r = validate_speculative(*e.speculative, p("speculative"))) return r;
    if (e.request_defaults)
        if (auto r = validate_request_defaults(*e.request_defaults, p("request_defaults")))
            return r;
    if (auto r = validate_multimodal_pair(hardware ? &*hardware : nullptr,
                                          multimodal ? &*multimodal : nullptr, p("hardware"),
                                          p("multimodal")))
        return r;
    if (multimodal)
        if (auto r = validate_multimodal(*multimodal, p("multimodal"))) return r;
    if (e.advanced)
        if (auto r = validate_advanced(*e.advanced, p("advanced"))) return r;
    std::optional<std::string> defaults_device =
        defaults_hardware ? defaults_hardware->device : std::nullopt;
    std::optional<std::string> legacy_gpu_id = e.gpu_id_from_legacy_shim ? e.gpu_id : std::nullopt;
    return validate_gpu_assignment_constraints(hardware ? &*hardware : nullptr, defaults_device,
                                               legacy_gpu_id, p("hardware.device"), pinned, true);
}

namespace {
std::string profile_label(const model::ModelConfigEntry& e, const model::ModelConfigDefaults* d) {
    return e.with_profile_defaults(d).derived_profile();
}
}  // namespace

std::string effective_served_model_name(const model::ModelConfigEntry& e,
                                        const model::ModelConfigDefaults* d) {
    return model::served_model_name(e, d);
}

void validate_duplicate_model_entries(const std::vector<model::ModelConfigEntry>& entries,
                                      const model::ModelConfigDefaults* d,
                                      std::vector<ConfigDiagnostic>& out) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            const std::string& mi = entries[i].model;
            const std::string& mj = entries[j].model;
            std::string ni(support::trim_unicode_white_space(mi)),
                nj(support::trim_unicode_white_space(mj));
            std::string pi = profile_label(entries[i], d), pj = profile_label(entries[j], d);
            if (mi == mj && pi == pj) {
                std::string suffix =
                    pi.empty() ? " and default profile" : fmt::format(" and profile=\"{}\"", pi);
                out.push_back(validation_diagnostic(
                    "models",
                    fmt::format(
                        "duplicate model entry: models[{}] and models[{}] both have model=\"{}\"{}",
                        i, j, mi, suffix)));
                continue;
            }
            if (!ni.empty() && ni == nj)
                out.push_back(validation_diagnostic(
                    "models", fmt::format("duplicate public served identity: models[{}] and "
                                          "models[{}] both publish \"{}\"",
                                          i, j, ni)));
            std::string si = effective_served_model_name(entries[i], d);
            std::string sj = effective_served_model_name(entries[j], d);
            if (si == sj)
                out.push_back(validation_diagnostic(
                    "models", fmt::format("duplicate served model identity: models[{}] and "
                                          "models[{}] both resolve to {}",
                                          i, j, support::debug_quoted(si))));
        }
    }
}

}  // namespace model_validation

// ---------------------------------------------------------------------------------------------
// Wiring

namespace wiring_validation {

namespace {
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x))
                      == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<ConfigDiagnostic> diagnostic_for_behavior(WiringBehavior behavior,
                                                        std::string_view rendered,
                                                        std::string_view row_path,
                                                        std::string_view owner,
                                                        std::string_view reason) {
    auto parsed = ConfigPath::parse_rendered(rendered);
    if (!parsed) return std::nullopt;
    std::string canonical_text = rendered.starts_with("defaults.")
                                     ? fmt::format("defaults.{}", row_path)
                                     : fmt::format("models.<model-ref>.{}", row_path);
    auto canonical = ConfigPath::parse_rendered(canonical_text);
    ConfigDiagnostic d;
    d.severity = ConfigDiagnosticSeverity::Error;
    d.path = std::move(*parsed);
    if (canonical) d.canonical_path = std::move(*canonical);
    switch (behavior) {
        case WiringBehavior::None:
            return std::nullopt;
        case WiringBehavior::Rejected:
            d.code = ConfigDiagnosticCode::RejectedField;
            d.source = ConfigDiagnosticSource::Schema;
            d.message = fmt::format("{} is not supported by tarnet config: {}", row_path, reason);
            d.help = fmt::format("remove {} from config.toml; {}", row_path, reason);
            break;
        case WiringBehavior::FailsDownstream:
            d.code = ConfigDiagnosticCode::InvalidValue;
            d.source = ConfigDiagnosticSource::Validation;
            d.message = fmt::format("{} is set, but this value fails downstream today: {}",
                                    row_path, reason);
            d.help = fmt::format(
                "remove {} until {} wires this field, or it will fail at model load/resolution",
                row_path, owner);
            break;
        case WiringBehavior::NotSupported:
            d.code = ConfigDiagnosticCode::UnsupportedField;
            d.source = ConfigDiagnosticSource::Schema;
            d.message = fmt::format("{} is not supported: {}", row_path, reason);
            d.help = fmt::format("remove {} from config.toml until {} wires a runtime consumer",
                                 row_path, owner);
            break;
    }
    return d;
}
}  // namespace

void push_scope_diagnostics(const Table& scope_table, std::string_view scope,
                            std::vector<ConfigDiagnostic>& out) {
    for (const auto& row : wiring_manifest()) {
        if (row.behavior == WiringBehavior::None || row.path.starts_with("plugin.")) continue;
        const Value* v = lookup(&scope_table, row.path);
        if (!v) continue;
        if ((v->is_string() && v->as_string().empty()) || (v->is_array() && v->as_array().empty()))
            continue;
        if (row.path == "model_fit.keep_tokens") {
            if (!(v->is_int() && std::get<std::int64_t>(v->data) > 0)) continue;
        } else if (row.path == "model_fit.context_shift") {
            bool report = (v->is_bool() && std::get<bool>(v->data))
                          || (v->is_string() && !ascii_iequals(v->as_string(), "auto"));
            if (!report) continue;
        }
        std::string rendered = fmt::format("{}.{}", scope, row.path);
        if (auto d =
                diagnostic_for_behavior(row.behavior, rendered, row.path, row.owner, row.reason))
            out.push_back(std::move(*d));
    }
}

std::vector<ConfigDiagnostic> wiring_manifest_diagnostics(const model::VuviConfig& config) {
    std::vector<ConfigDiagnostic> out;
    if (config.defaults)
        push_scope_diagnostics(config.defaults->to_table(model::WriteForm::Toml), "defaults", out);
    for (std::size_t i = 0; i < config.models.size(); ++i)
        push_scope_diagnostics(config.models[i].to_table(model::WriteForm::Toml),
                               fmt::format("models[{}]", i), out);
    return out;
}

}  // namespace wiring_validation

// ---------------------------------------------------------------------------------------------
// Unknown model row fields

namespace unknown_fields {

std::vector<ConfigDiagnostic> unknown_model_row_field_diagnostics(
    std::optional<std::string_view> raw) {
    std::vector<ConfigDiagnostic> out;
    if (!raw) return out;
    auto doc = toml_io::parse_document(*raw);
    if (!doc) return out;
    const Value* models = toml_value::find(doc->as_table(), "models");
    if (!models || !models->is_array()) return out;
    const auto& rows = models->as_array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto raw_entry = model::read_raw_model_entry(rows[i]);
        if (!raw_entry) continue;
        for (const auto& [key, v] : raw_entry->unknown_fields) {
            (void)v;
            ConfigDiagnostic d;
            d.code = ConfigDiagnosticCode::UnknownField;
            d.severity = ConfigDiagnosticSeverity::Warning;
            d.source = ConfigDiagnosticSource::Validation;
            d.path = ConfigPath::field("models");
            d.path->push_index(i).push_field(key);
            d.message = fmt::format("unknown field '{}' in model row {} is ignored", key, i);
            d.help = "check for a typo, or remove the key";
            out.push_back(std::move(d));
        }
    }
    return out;
}

}  // namespace unknown_fields

// ---------------------------------------------------------------------------------------------
// The driver

namespace validate {

namespace {

using model::VuviConfig;

void push(std::vector<ConfigDiagnostic>& out, OptDiag d) {
    if (d) out.push_back(std::move(*d));
}

void owner_control(const VuviConfig& c, std::vector<ConfigDiagnostic>& out) {
    const auto& b = c.owner_control.bind;
    const auto& a = c.owner_control.advertise_addr;
    if (!b && a) {
        out.push_back(
            validation_diagnostic("owner_control.advertise_addr",
                                  "owner_control.advertise_addr requires owner_control.bind so the "
                                  "advertised port is actually listening"));
    } else {
        if (b && b->port == 0 && !b->is_loopback())
            out.push_back(validation_diagnostic(
                "owner_control.bind",
                "owner_control.bind must use a concrete port when binding a non-loopback address"));
        if (b && a) {
            if (b->port == 0)
                out.push_back(validation_diagnostic("owner_control.bind",
                                                    "owner_control.bind must use a concrete port "
                                                    "when owner_control.advertise_addr is set"));
            else if (b->port != a->port)
                out.push_back(validation_diagnostic(
                    "owner_control.advertise_addr",
                    "owner_control.advertise_addr must use the same port as owner_control.bind"));
        }
    }
    if (a) {
        if (a->port == 0)
            out.push_back(
                validation_diagnostic("owner_control.advertise_addr",
                                      "owner_control.advertise_addr must use a concrete port"));
        if (a->is_unspecified())
            out.push_back(validation_diagnostic(
                "owner_control.advertise_addr",
                "owner_control.advertise_addr must not use an unspecified IP address"));
    }
}

std::optional<validation_support::SemVer> node_version(const std::string& text) {
    std::string_view t = support::trim_unicode_white_space(text);
    if (t.empty()) return std::nullopt;
    if (t[0] == 'v' || t[0] == 'V') t.remove_prefix(1);
    return validation_support::parse_semver(t);
}

OptDiag requirements(const VuviConfig& c) {
    const auto& r = c.vuvi_requirements;
    static constexpr std::string_view bad_version =
        "vuvi_requirements node version bounds must be valid semver strings (an optional leading "
        "'v' is allowed)";
    std::optional<validation_support::SemVer> lo, hi;
    if (r.min_node_version) {
        lo = node_version(*r.min_node_version);
        if (!lo)
            return validation_diagnostic("vuvi_requirements.min_node_version",
                                         std::string(bad_version));
    }
    if (r.max_node_version) {
        hi = node_version(*r.max_node_version);
        if (!hi)
            return validation_diagnostic("vuvi_requirements.max_node_version",
                                         std::string(bad_version));
    }
    if (lo && hi && validation_support::version_precedence_cmp(*lo, *hi) > 0)
        return validation_diagnostic("vuvi_requirements.min_node_version",
                                     "vuvi_requirements.min_node_version must be less than or "
                                     "equal to vuvi_requirements.max_node_version");
    if (r.min_protocol_version && r.max_protocol_version
        && *r.min_protocol_version > *r.max_protocol_version)
        return validation_diagnostic("vuvi_requirements.min_protocol_version",
                                     "vuvi_requirements.min_protocol_version must be less than or "
                                     "equal to vuvi_requirements.max_protocol_version");
    for (const auto& key : r.release_signer_keys)
        if (auto d = validation_support::validate_release_signer_key_shape(
                key, "vuvi_requirements.release_signer_keys"))
            return d;
    if (r.release_signer_keys.empty() && r.require_release_attestation)
        return validation_diagnostic("vuvi_requirements.require_release_attestation",
                                     "vuvi_requirements.require_release_attestation is true but "
                                     "vuvi_requirements.release_signer_keys is "
                                     "empty; certified-build admission is not remote runtime "
                                     "attestation, so trust must be anchored in at "
                                     "least one release signer key");
    return std::nullopt;
}

OptDiag telemetry(const VuviConfig& c) {
    const auto& t = c.telemetry;
    if (t.service_name) {
        std::string_view name = support::trim_unicode_white_space(*t.service_name);
        bool ok = std::all_of(name.begin(), name.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
        });
        if (!ok)
            return validation_diagnostic("telemetry.service_name",
                                         "telemetry.service_name must contain only alphanumeric "
                                         "characters, dashes, and underscores");
    }
    if (auto d = validation_support::validate_optional_http_url(t.endpoint, "telemetry.endpoint"))
        return d;
    if (auto d = validation_support::validate_optional_http_url(t.metrics.endpoint,
                                                                "telemetry.metrics.endpoint"))
        return d;
    for (const auto& [name, value] : t.headers) {
        (void)value;
        if (support::is_blank(name))
            return validation_diagnostic("telemetry.headers",
                                         "telemetry.headers keys must not be empty");
    }
    if (t.export_interval_secs && *t.export_interval_secs == 0)
        return validation_diagnostic("telemetry.export_interval_secs",
                                     "telemetry.export_interval_secs must be at least 1");
    if (t.queue_size && *t.queue_size == 0)
        return validation_diagnostic("telemetry.queue_size",
                                     "telemetry.queue_size must be at least 1");
    return std::nullopt;
}

void range(std::vector<ConfigDiagnostic>& out, std::string_view path, std::uint64_t value,
           std::uint64_t min, std::uint64_t max) {
    if (value < min || value > max)
        out.push_back(validation_diagnostic(
            path, fmt::format("{} must be between {} and {}, got {}", path, min, max, value)));
}

bool has_traversal(std::string_view p) {
    std::size_t start = 0;
    while (true) {
        auto end = p.find_first_of("/\\", start);
        if (p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)
            == "..")
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

void logging(const VuviConfig& c, std::vector<ConfigDiagnostic>& out) {
    const auto& l = c.logging;
    if (l.application_state_root) {
        const std::string& root = *l.application_state_root;
        const char* path = "logging.application_state_root";
        if (root.empty()) {
            out.push_back(
                validation_diagnostic(path, "logging.application_state_root must not be empty"));
        } else {
            if (has_traversal(root))
                out.push_back(validation_diagnostic(path,
                                                    "logging.application_state_root must not "
                                                    "contain directory traversal sequences"));
            if (root == "/") {
                out.push_back(validation_diagnostic(
                    path, "logging.application_state_root must not be the filesystem root \"/\""));
            } else {
                for (std::string_view prefix : {"/etc", "/dev", "/proc", "/sys"}) {
                    if (root == prefix
                        || (root.starts_with(prefix) && root.size() > prefix.size()
                            && root[prefix.size()] == '/')) {
                        out.push_back(validation_diagnostic(
                            path, fmt::format("logging.application_state_root must not target "
                                              "system directories; "
                                              "rejecting path at or below \"{}\"",
                                              prefix)));
                        break;
                    }
                }
            }
            struct stat st {};
            if (::stat(root.c_str(), &st) == 0 && (st.st_mode & 0002))
                out.push_back(validation_diagnostic(
                    path, fmt::format("logging.application_state_root must not be world-writable; "
                                      "current mode is {:04o}",
                                      st.st_mode & 07777)));
        }
    }
    range(out, "logging.summary_line_limit", l.summary_line_limit, 1, 65536);
    range(out, "logging.event_buffer_size", l.event_buffer_size, 50, 100000);
    range(out, "logging.retention_ttl_secs", l.retention_ttl_secs, 3600, 7776000);
    range(out, "logging.retention_max_rows", l.retention_max_rows, 1, 1000000);
    range(out, "logging.replay_capacity", l.replay_capacity, 1, 10000);
    range(out, "logging.queue_capacity", l.queue_capacity, 64, 131072);
    if (l.event_buffer_size < l.replay_capacity)
        out.push_back(validation_diagnostic(
            "logging.replay_capacity",
            "logging.replay_capacity must not exceed logging.event_buffer_size"));
    range(out, "logging.artifact.byte_limit_bytes", l.artifact.byte_limit_bytes, 1024, 16777216);
    range(out, "logging.artifact.aggregate_limit_bytes", l.artifact.aggregate_limit_bytes, 524288,
          524288000);
    range(out, "logging.export_limit_bytes", l.export_limit_bytes, 65536, 104857600);
    range(out, "logging.cleanup_cadence_secs", l.cleanup_cadence_secs, 300, 86400);
    const auto& url = l.webhook.url;
    if (l.webhook.enabled && (!url || support::is_blank(*url))) {
        out.push_back(validation_diagnostic(
            "logging.webhook.url",
            "logging.webhook.url is required when logging.webhook.enabled is true"));
    } else if (url && !support::is_blank(*url)) {
        if (auto d = validation_support::validate_optional_http_url(url, "logging.webhook.url")) {
            out.push_back(std::move(*d));
        } else {
            auto parsed =
                validation_support::parse_absolute_url(support::trim_unicode_white_space(*url));
            if (parsed
                && (!parsed->username.empty() || !parsed->password.empty() || parsed->has_query
                    || parsed->has_fragment))
                out.push_back(validation_diagnostic("logging.webhook.url",
                                                    "logging.webhook.url must not include "
                                                    "credentials, a query string, or a fragment"));
        }
    }
    range(out, "logging.webhook.max_attempts", l.webhook.max_attempts, 1, 20);
    range(out, "logging.webhook.timeout_secs", l.webhook.timeout_secs, 1, 60);
    range(out, "logging.webhook.dead_letter_retention_secs", l.webhook.dead_letter_retention_secs,
          3600, 1555200);
}

void audit(const VuviConfig& c, std::vector<ConfigDiagnostic>& out) {
    const auto& a = c.logging.audit;
    if (a.enabled.value_or(false) && (!a.log_path || support::is_blank(*a.log_path)))
        out.push_back(validation_diagnostic(
            "logging.audit.log_path",
            "logging.audit.log_path must be set when logging.audit.enabled is true"));
    if (a.log_format && *a.log_format != "json_lines")
        out.push_back(validation_diagnostic("logging.audit.log_format",
                                            "logging.audit.log_format must be json_lines"));
    if (a.max_file_size_mb && *a.max_file_size_mb == 0)
        out.push_back(validation_diagnostic("logging.audit.max_file_size_mb",
                                            "logging.audit.max_file_size_mb must be at least 1"));
    if (a.max_files && *a.max_files == 0)
        out.push_back(validation_diagnostic("logging.audit.max_files",
                                            "logging.audit.max_files must be at least 1"));
}

// The provisioning subsystem's runtime selection parser, reduced to what validation asks of it:
// whether the text names a backend it recognises.
bool selection_recognised(std::string_view raw) {
    std::string_view t = support::trim_unicode_white_space(raw);
    if (t.empty()) return true;
    std::string lower(t);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "recommended") return true;
    if (t.starts_with("exact:")) return !support::is_blank(t.substr(6));
    if (t.starts_with("tarnet-")) return true;
    if (lower.starts_with("cuda")) {
        std::string_view rest = std::string_view(lower).substr(4);
        if (rest.starts_with('+')) rest.remove_prefix(1);
        if (!rest.empty()
            && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    static const std::set<std::string, std::less<>> kinds = {
        "cpu", "metal", "cuda", "blackwell", "cuda-blackwell", "rocm", "hip", "vulkan"};
    return kinds.contains(lower);
}

void runtime(const VuviConfig& c, std::vector<ConfigDiagnostic>& out) {
    const auto& r = c.runtime;
    const auto& n = r.native_runtime;
    if (!n.vuvi_version && n.corvel_abi)
        out.push_back(validation_diagnostic(
            "runtime.native_runtime",
            "runtime.native_runtime override must set vuvi_version when corvel_abi is set"));
    if (n.vuvi_version && support::is_blank(*n.vuvi_version))
        out.push_back(
            validation_diagnostic("runtime.native_runtime.vuvi_version",
                                  "runtime.native_runtime.vuvi_version must not be empty"));
    if (n.corvel_abi && support::is_blank(*n.corvel_abi))
        out.push_back(validation_diagnostic("runtime.native_runtime.corvel_abi",
                                            "runtime.native_runtime.corvel_abi must not be empty"));
    if (n.selection) {
        if (support::is_blank(*n.selection))
            out.push_back(
                validation_diagnostic("runtime.native_runtime.selection",
                                      "runtime.native_runtime.selection must not be empty"));
        else if (!selection_recognised(*n.selection))
            out.push_back(validation_diagnostic(
                "runtime.native_runtime.selection",
                "runtime.native_runtime.selection must be one of recommended, cpu, metal, "
                "cuda or cudaNN, rocm, vulkan, exact:<id>, or tarnet-<id>"));
    }
    range(out, "runtime.activity.idle_after_secs", r.activity.idle_after_secs, 30, 86400);
    range(out, "runtime.activity.poll_interval_secs", r.activity.poll_interval_secs, 1, 60);
    range(out, "runtime.activity.resume_debounce_secs", r.activity.resume_debounce_secs, 0, 300);
    if (r.drain_timeout_secs == 0)
        out.push_back(validation_diagnostic("runtime.drain_timeout_secs",
                                            "runtime.drain_timeout_secs must be at least 1"));
    if (r.drain_timeout_max_secs == 0)
        out.push_back(validation_diagnostic("runtime.drain_timeout_max_secs",
                                            "runtime.drain_timeout_max_secs must be at least 1"));
    if (r.drain_timeout_secs != 0 && r.drain_timeout_max_secs != 0
        && r.drain_timeout_secs > r.drain_timeout_max_secs)
        out.push_back(validation_diagnostic(
            "runtime.drain_timeout_secs",
            "runtime.drain_timeout_secs must not exceed runtime.drain_timeout_max_secs"));
    // Disk KV cache.
    std::vector<ConfigDiagnostic> disk;
    const auto& d = r.kv_cache.disk;
    using Mode = model::KvDiskTierConfig::Mode;
    bool fixed = d.mode == Mode::Fixed;
    constexpr std::uint64_t kTooLarge = 1ull << 44;
    if (fixed && !d.budget_mib)
        disk.push_back(validation_diagnostic(
            "runtime.kv_cache.disk.budget_mib",
            "runtime.kv_cache.disk.budget_mib is required when mode = \"fixed\""));
    else if (fixed && *d.budget_mib == 0)
        disk.push_back(
            validation_diagnostic("runtime.kv_cache.disk.budget_mib",
                                  "runtime.kv_cache.disk.budget_mib must be greater than zero"));
    else if (!fixed && d.budget_mib)
        disk.push_back(validation_diagnostic(
            "runtime.kv_cache.disk.budget_mib",
            "runtime.kv_cache.disk.budget_mib is only valid when mode = \"fixed\""));
    if (d.minimum_free_mib && *d.minimum_free_mib < 1024)
        disk.push_back(
            validation_diagnostic("runtime.kv_cache.disk.minimum_free_mib",
                                  "runtime.kv_cache.disk.minimum_free_mib must be at least 1024"));
    if (fixed && d.budget_mib && *d.budget_mib != 0 && *d.budget_mib >= kTooLarge)
        disk.push_back(validation_diagnostic(
            "runtime.kv_cache.disk.budget_mib",
            "runtime.kv_cache.disk.budget_mib is too large to represent as bytes"));
    if (d.minimum_free_mib && *d.minimum_free_mib >= kTooLarge)
        disk.push_back(validation_diagnostic(
            "runtime.kv_cache.disk.minimum_free_mib",
            "runtime.kv_cache.disk.minimum_free_mib is too large to represent as bytes"));
    if (d.directory) {
        if (support::is_blank(*d.directory))
            disk.push_back(
                validation_diagnostic("runtime.kv_cache.disk.directory",
                                      "runtime.kv_cache.disk.directory must not be empty"));
        else if (!d.directory->starts_with('/'))
            disk.push_back(
                validation_diagnostic("runtime.kv_cache.disk.directory",
                                      "runtime.kv_cache.disk.directory must be an absolute path"));
    }
    for (auto& x : disk)
        out.push_back(std::move(x));
}

}  // namespace

std::vector<ConfigDiagnostic> validate_config_diagnostics(const VuviConfig& c) {
    std::vector<ConfigDiagnostic> out;
    if (c.version && *c.version != 1)
        out.push_back(validation_diagnostic(
            "version",
            fmt::format("unsupported config version {}; expected version = 1", *c.version)));
    owner_control(c, out);
    if (c.gpu.parallel && *c.gpu.parallel == 0)
        out.push_back(validation_diagnostic(
            "gpu.parallel", fmt::format("gpu.parallel must be at least 1, got {}", 0)));
    push(out, requirements(c));
    push(out, telemetry(c));
    std::vector<ConfigDiagnostic> logging_list, audit_list, runtime_list;
    logging(c, logging_list);
    audit(c, audit_list);
    runtime(c, runtime_list);
    for (auto* list : {&logging_list, &audit_list, &runtime_list})
        for (auto& d : *list)
            out.push_back(std::move(d));
    push(out, plugin_validation::validate_plugin_entries(c.plugins));
    bool pinned = c.gpu.assignment == model::GpuConfig::Assignment::Pinned;
    const model::ModelConfigDefaults* defaults = c.defaults ? &*c.defaults : nullptr;
    if (defaults)
        push(out, model_validation::validate_model_defaults(*defaults, "defaults", pinned));
    const model::HardwareConfig* defaults_hardware =
        defaults && defaults->hardware ? &*defaults->hardware : nullptr;
    model_validation::topology::SeenSet seen_topology;
    for (std::size_t i = 0; i < c.models.size(); ++i) {
        std::string scope = fmt::format("models[{}]", i);
        if (support::is_blank(c.models[i].model))
            out.push_back(validation_diagnostic(scope + ".model",
                                                fmt::format("{}.model must not be empty", scope)));
        push(out,
             model_validation::validate_model_entry(c.models[i], scope, pinned, defaults_hardware));
        for (auto& d : model_validation::topology::model_topology_diagnostics(defaults, c.models[i],
                                                                              scope, seen_topology))
            out.push_back(std::move(d));
    }
    model_validation::collect_legacy_draft_model_path_warnings(c, out);
    model_validation::penalty_windows::collect_legacy_penalty_window_warnings(c, out);
    model_validation::validate_duplicate_model_entries(c.models, defaults, out);
    for (const auto& [key, v] : c.extra) {
        (void)v;
        ConfigDiagnostic d;
        d.code = ConfigDiagnosticCode::UnknownField;
        d.severity = ConfigDiagnosticSeverity::Warning;
        d.source = ConfigDiagnosticSource::Validation;
        d.path = ConfigPath::field(key);
        d.message = fmt::format("unknown top-level key '{}' is ignored", key);
        d.help = "check for a typo, or remove the key";
        out.push_back(std::move(d));
    }
    std::set<std::string> seen;
    for (const auto& d : out)
        if (d.path) seen.insert(d.path->render());
    for (auto& d : wiring_validation::wiring_manifest_diagnostics(c))
        if (!d.path || !seen.contains(d.path->render())) out.push_back(std::move(d));
    return out;
}

std::expected<void, std::string> validate_config(const VuviConfig& c) {
    auto list = validate_config_diagnostics(c);
    if (std::any_of(list.begin(), list.end(), [](const auto& d) { return d.is_error(); }))
        return std::unexpected(diagnostic::legacy_validation_error_text(list));
    return {};
}

std::vector<ConfigDiagnostic> validate_config_diagnostics_with_plugin_schemas(
    const VuviConfig& c, std::optional<std::string_view> raw,
    const plugin_validation::PluginSchemaLookup& lookup) {
    auto out = validate_config_diagnostics(c);
    for (auto& d : unknown_fields::unknown_model_row_field_diagnostics(raw))
        out.push_back(std::move(d));
    for (auto& d : plugin_validation::validate_plugin_entries_strict(c.plugins, raw, lookup))
        out.push_back(std::move(d));
    return out;
}

std::expected<void, std::string> validate_config_with_plugin_schemas(
    const VuviConfig& c, std::optional<std::string_view> raw,
    const plugin_validation::PluginSchemaLookup& lookup) {
    auto list = validate_config_diagnostics_with_plugin_schemas(c, raw, lookup);
    if (std::any_of(list.begin(), list.end(), [](const auto& d) { return d.is_error(); }))
        return std::unexpected(diagnostic::legacy_validation_error_text(list));
    return {};
}

}  // namespace validate

}  // namespace tarnet_config
