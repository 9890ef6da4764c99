#include "tarnet_config/model.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "section_keys.hpp"
#include "support/propagate.hpp"
#include "tarnet_config/toml_io.hpp"

namespace tarnet_config::env_overrides {
std::string_view to_string(ConfigValueSource s) {
    switch (s) {
        case ConfigValueSource::Env:
            return "Env";
        case ConfigValueSource::Config:
            return "Config";
        case ConfigValueSource::Default:
            return "Default";
    }
    return "Default";
}
}  // namespace tarnet_config::env_overrides

namespace tarnet_config::model {

using toml_value::Array;
using toml_value::describe;

// ---------------------------------------------------------------------------------------------
// Errors

std::string ReadError::dotted_path() const {
    std::string out;
    for (const auto& p : path) {
        if (!out.empty() && !p.starts_with('[')) out += '.';
        out += p;
    }
    return out;
}

std::string ReadError::render_tree() const {
    if (path.empty()) return message;
    return message + "\nin `" + dotted_path() + "`";
}

namespace {

ReadError fail_at(const Value& v, std::string message) {
    return ReadError{std::move(message), {}, v.pos};
}

ReadError invalid_type(const Value& v, std::string_view expected) {
    return fail_at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

ReadError under(ReadError e, std::string key) {
    e.path.insert(e.path.begin(), std::move(key));
    return e;
}

template <typename T>
ReadResult<T> keyed(ReadResult<T> r, std::string_view key) {
    if (!r) return std::unexpected(under(std::move(r.error()), std::string(key)));
    return r;
}

ReadResult<bool> read_bool(const Value& v) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
    return std::get<bool>(v.data);
}

ReadResult<std::string> read_string(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.as_string();
}

ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    if (v.is_int()) {
        auto i = std::get<std::int64_t>(v.data);
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
            return std::unexpected(
                fail_at(v, fmt::format("invalid value: integer `{}`, expected {}", i, name)));
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_u64()) {
        auto u = std::get<std::uint64_t>(v.data);
        if (u > max)
            return std::unexpected(
                fail_at(v, fmt::format("invalid value: integer `{}`, expected {}", u, name)));
        return u;
    }
    return std::unexpected(invalid_type(v, name));
}

ReadResult<std::uint64_t> read_u64(const Value& v) {
    return read_unsigned(v, UINT64_MAX, "u64");
}
ReadResult<std::uint32_t> read_u32(const Value& v) {
    ZZ_ASSIGN_OR_RETURN(auto r, read_unsigned(v, UINT32_MAX, "u32"));
    return static_cast<std::uint32_t>(r);
}

// Optional readers: a JSON null means absent.
template <typename F>
auto read_opt(const Value& v, F&& f)
    -> ReadResult<std::optional<typename decltype(f(v))::value_type>> {
    using T = typename decltype(f(v))::value_type;
    if (v.is_null()) return std::optional<T>{};
    ZZ_ASSIGN_OR_RETURN(auto r, f(v));
    return std::optional<T>(std::move(r));
}

ReadResult<std::vector<std::string>> read_string_list(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
        ZZ_ASSIGN_OR_RETURN(auto s, read_string(a[i]));
        out.push_back(std::move(s));
    }
    return out;
}

template <typename E>
ReadResult<E> read_enum(const Value& v,
                        std::initializer_list<std::pair<std::string_view, E>> variants) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    for (const auto& [name, e] : variants)
        if (v.as_string() == name) return e;
    std::string expected;
    std::size_t i = 0;
    for (const auto& [name, e] : variants) {
        (void)e;
        if (i) expected += i + 1 == variants.size() ? " or " : ", ";
        expected += fmt::format("`{}`", name);
        ++i;
    }
    return std::unexpected(
        fail_at(v, fmt::format("unknown variant `{}`, expected {}{}", v.as_string(),
                               variants.size() == 2 ? "" : "one of ", expected)));
}

// Visits a section table; `field(key, value)` returns true when it took the key. A known key
// given twice fails with "duplicate field".
using FieldFn = std::function<ReadResult<bool>(const std::string&, const Value&)>;

ReadResult<void> visit_table(const Table& t, const FieldFn& field) {
    std::set<std::string> seen;
    for (const auto& [k, v] : t) {
        auto took = field(k, v);
        if (!took) return std::unexpected(under(std::move(took.error()), k));
        if (*took && !seen.insert(k).second)
            return std::unexpected(fail_at(v, fmt::format("duplicate field `{}`", k)));
    }
    return {};
}

const Table* expect_table(const Value& v, std::string_view struct_name, ReadError& err) {
    if (!v.is_table()) {
        err = invalid_type(v, fmt::format("struct {}", struct_name));
        return nullptr;
    }
    return &v.as_table();
}

// One statement, so that it can stand alone in the branches of an if-else chain.
#define TRY_ASSIGN(target, expr)           \
    do {                                   \
        ZZ_ASSIGN_OR_RETURN(target, expr); \
    } while (0)

// ---- value writers ----

Value int_value(std::uint64_t u) {
    Value v;
    if (u > static_cast<std::uint64_t>(INT64_MAX))
        v.data.emplace<std::uint64_t>(u);
    else
        v.data.emplace<std::int64_t>(static_cast<std::int64_t>(u));
    return v;
}

// Adds an optional key: JSON form writes null, TOML form leaves it out.
template <typename T>
void put_opt(Table& t, bool json, std::string key, const std::optional<T>& v) {
    if (v) {
        if constexpr (std::is_same_v<T, std::string>)
            t.emplace_back(std::move(key), Value(*v));
        else if constexpr (std::is_same_v<T, bool>)
            t.emplace_back(std::move(key), Value(*v));
        else
            t.emplace_back(std::move(key), int_value(*v));
    } else if (json) {
        t.emplace_back(std::move(key), Value());
    }
}

Value string_list(const std::vector<std::string>& l) {
    Array a;
    for (const auto& s : l)
        a.emplace_back(s);
    return Value(std::move(a));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Flexible values

namespace {
template <typename T>
ReadResult<T> no_variant(const Value& v, std::string_view name) {
    return std::unexpected(
        fail_at(v, fmt::format("data did not match any variant of untagged enum {}", name)));
}
std::string debug_str(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

ReadResult<BoolOrAuto> BoolOrAuto::read(const Value& v) {
    if (v.is_bool()) return BoolOrAuto{std::get<bool>(v.data)};
    if (v.is_string()) return BoolOrAuto{v.as_string()};
    return no_variant<BoolOrAuto>(v, "BoolOrAuto");
}
Value BoolOrAuto::to_value() const {
    return std::visit([](const auto& x) { return Value(x); }, value);
}
std::string BoolOrAuto::debug() const {
    if (auto* b = std::get_if<bool>(&value)) return fmt::format("Bool({})", *b);
    return "String(" + debug_str(std::get<std::string>(value)) + ")";
}

ReadResult<BoolOrString> BoolOrString::read(const Value& v) {
    if (v.is_bool()) return BoolOrString{std::get<bool>(v.data)};
    if (v.is_string()) return BoolOrString{v.as_string()};
    return no_variant<BoolOrString>(v, "BoolOrString");
}
Value BoolOrString::to_value() const {
    return std::visit([](const auto& x) { return Value(x); }, value);
}
std::string BoolOrString::debug() const {
    if (auto* b = std::get_if<bool>(&value)) return fmt::format("Bool({})", *b);
    return "String(" + debug_str(std::get<std::string>(value)) + ")";
}

ReadResult<IntegerOrString> IntegerOrString::read(const Value& v) {
    if (v.is_int()) return IntegerOrString{std::get<std::int64_t>(v.data)};
    if (v.is_string()) return IntegerOrString{v.as_string()};
    return no_variant<IntegerOrString>(v, "IntegerOrString");
}
Value IntegerOrString::to_value() const {
    return std::visit([](const auto& x) { return Value(x); }, value);
}
std::string IntegerOrString::debug() const {
    if (auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("Integer({})", *i);
    return "String(" + debug_str(std::get<std::string>(value)) + ")";
}

ReadResult<StringOrStringList> StringOrStringList::read(const Value& v) {
    if (v.is_string()) return StringOrStringList{v.as_string()};
    if (v.is_array()) {
        std::vector<std::string> list;
        for (const auto& e : v.as_array()) {
            if (!e.is_string()) return no_variant<StringOrStringList>(v, "StringOrStringList");
            list.push_back(e.as_string());
        }
        return StringOrStringList{std::move(list)};
    }
    return no_variant<StringOrStringList>(v, "StringOrStringList");
}
Value StringOrStringList::to_value() const {
    if (auto* s = std::get_if<std::string>(&value)) return Value(*s);
    return string_list(std::get<std::vector<std::string>>(value));
}
std::string StringOrStringList::debug() const {
    if (auto* s = std::get_if<std::string>(&value)) return "String(" + debug_str(*s) + ")";
    std::string out = "List([";
    const auto& l = std::get<std::vector<std::string>>(value);
    for (std::size_t i = 0; i < l.size(); ++i)
        out += (i ? ", " : "") + debug_str(l[i]);
    return out + "])";
}

ReadResult<ReservedObjectConfig> ReservedObjectConfig::read(const Value& v) {
    ReadError err;
    const Table* t = expect_table(v, "ReservedObjectConfig", err);
    if (!t) return std::unexpected(err);
    if (!t->empty())
        return std::unexpected(
            fail_at(t->front().second,
                    fmt::format("unknown field `{}`, there are no fields", t->front().first)));
    return ReservedObjectConfig{};
}

// ---------------------------------------------------------------------------------------------
// Socket addresses

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr out;
    std::string_view host, port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6 = true;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5) return std::nullopt;
    std::uint32_t p = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        p = p * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (p > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(p);
    std::string h(host);
    if (auto pct = h.find('%'); pct != std::string::npos) {
        // Only a numeric zone of an IPv6 address, as the standard syntax allows.
        std::string_view zone = std::string_view(h).substr(pct + 1);
        if (!out.v6 || zone.empty()) return std::nullopt;
        std::uint64_t z = 0;
        for (char c : zone) {
            if (c < '0' || c > '9') return std::nullopt;
            z = z * 10 + static_cast<std::uint64_t>(c - '0');
            if (z > UINT32_MAX) return std::nullopt;
        }
        out.scope_id = static_cast<std::uint32_t>(z);
        h.resize(pct);
    }
    if (inet_pton(out.v6 ? AF_INET6 : AF_INET, h.c_str(), out.bytes) != 1) return std::nullopt;
    return out;
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
    if (!v6) return fmt::format("{}:{}", buf, port);
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
    return fmt::format("[{}]:{}", buf, port);
}

bool SocketAddr::is_loopback() const {
    if (!v6) return bytes[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (bytes[i] != 0) return false;
    return bytes[15] == 1;
}

bool SocketAddr::is_unspecified() const {
    int n = v6 ? 16 : 4;
    for (int i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

bool SocketAddr::operator==(const SocketAddr& o) const {
    return v6 == o.v6 && port == o.port && scope_id == o.scope_id
           && std::memcmp(bytes, o.bytes, 16) == 0;
}

namespace {

ReadResult<SocketAddr> read_socket_addr(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "socket address"));
    auto a = SocketAddr::parse(v.as_string());
    if (!a) return std::unexpected(fail_at(v, "invalid socket address syntax"));
    return *a;
}

// ---------------------------------------------------------------------------------------------
// Section readers

ReadResult<OwnerControlConfig> read_owner_control(const Value& v) {
    OwnerControlConfig c;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() > 2)
            return std::unexpected(fail_at(
                v, fmt::format("invalid length {}, expected fewer elements in array", a.size())));
        if (a.size() > 0) TRY_ASSIGN(c.bind, read_opt(a[0], read_socket_addr));
        if (a.size() > 1) TRY_ASSIGN(c.advertise_addr, read_opt(a[1], read_socket_addr));
        return c;
    }
    ReadError err;
    const Table* t = expect_table(v, "OwnerControlConfig", err);
    if (!t) return std::unexpected(err);
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "bind")
                TRY_ASSIGN(c.bind, read_opt(x, read_socket_addr));
            else if (k == "advertise_addr")
                TRY_ASSIGN(c.advertise_addr, read_opt(x, read_socket_addr));
            else
                return false;
            return true;
        }));
    return c;
}

ReadResult<VuviRequirementsConfig> read_vuvi_requirements(const Value& v) {
    VuviRequirementsConfig c;
    ReadError err;
    const Table* t = expect_table(v, "VuviRequirementsConfig", err);
    if (!t) return std::unexpected(err);
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "require_signed_gossip")
                TRY_ASSIGN(c.require_signed_gossip, read_bool(x));
            else if (k == "min_node_version")
                TRY_ASSIGN(c.min_node_version, read_opt(x, read_string));
            else if (k == "max_node_version")
                TRY_ASSIGN(c.max_node_version, read_opt(x, read_string));
            else if (k == "min_protocol_version")
                TRY_ASSIGN(c.min_protocol_version, read_opt(x, read_u32));
            else if (k == "max_protocol_version")
                TRY_ASSIGN(c.max_protocol_version, read_opt(x, read_u32));
            else if (k == "require_release_attestation")
                TRY_ASSIGN(c.require_release_attestation, read_bool(x));
            else if (k == "release_signer_keys")
                TRY_ASSIGN(c.release_signer_keys, read_string_list(x));
            else
                return false;
            return true;
        }));
    return c;
}

ReadResult<TelemetryMetricsConfig> read_telemetry_metrics(const Value& v) {
    TelemetryMetricsConfig c;
    ReadError err;
    const Table* t = expect_table(v, "TelemetryMetricsConfig", err);
    if (!t) return std::unexpected(err);
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "endpoint")
                TRY_ASSIGN(c.endpoint, read_opt(x, read_string));
            else
                return false;
            return true;
        }));
    return c;
}

ReadResult<std::map<std::string, std::string>> read_headers(const Value& v) {
    if (!v.is_table()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [k, x] : v.as_table()) {
        auto s = read_string(x);
        if (!s) return std::unexpected(under(s.error(), k));
        out[k] = *s;
    }
    return out;
}

ReadResult<TelemetryConfig> read_telemetry(const Value& v) {
    TelemetryConfig c;
    ReadError err;
    const Table* t = expect_table(v, "TelemetryConfig", err);
    if (!t) return std::unexpected(err);
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "enabled")
                TRY_ASSIGN(c.enabled, read_opt(x, read_bool));
            else if (k == "service_name")
                TRY_ASSIGN(c.service_name, read_opt(x, read_string));
            else if (k == "endpoint")
                TRY_ASSIGN(c.endpoint, read_opt(x, read_string));
            else if (k == "headers")
                TRY_ASSIGN(c.headers, read_headers(x));
            else if (k == "export_interval_secs")
                TRY_ASSIGN(c.export_interval_secs, read_opt(x, read_u64));
            else if (k == "queue_size")
                TRY_ASSIGN(c.queue_size, read_opt(x, read_u64));
            else if (k == "prompt_shape_metrics")
                TRY_ASSIGN(c.prompt_shape_metrics, read_bool(x));
            else if (k == "metrics")
                TRY_ASSIGN(c.metrics, read_telemetry_metrics(x));
            else
                return false;
            return true;
        }));
    return c;
}

ReadResult<AnalyticsConfig> read_analytics(const Value& v) {
    AnalyticsConfig c;
    ReadError err;
    const Table* t = expect_table(v, "AnalyticsConfig", err);
    if (!t) return std::unexpected(err);
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "enabled")
                TRY_ASSIGN(c.enabled, read_opt(x, read_bool));
            else
                return false;
            return true;
        }));
    return c;
}

ReadResult<UpdatesConfig> read_updates(const Value& v) {
    UpdatesConfig c;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() > 1)
            return std::unexpected(fail_at(
                v, fmt::format("invalid length {}, expected fewer elements in array", a.size())));
        if (!a.empty()) TRY_ASSIGN(c.check, read_opt(a[0], read_bool));
        return c;
    }
    ReadError err;
    const Table* t = expect_table(v, "UpdatesConfig", err);
    if (!t) return std::unexpected(err);
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "check")
                TRY_ASSIGN(c.check, read_opt(x, read_bool));
            else
                return false;
            return true;
        }));
    return c;
}

ReadResult<GpuConfig> read_gpu(const Value& v) {
    GpuConfig c;
    ReadError err;
    const Table* t = expect_table(v, "GpuConfig", err);
    if (!t) return std::unexpected(err);
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "assignment")
                TRY_ASSIGN(c.assignment, read_enum<GpuConfig::Assignment>(
                                             x, {{"auto", GpuConfig::Assignment::Auto},
                                                 {"pinned", GpuConfig::Assignment::Pinned}}));
            else if (k == "parallel")
                TRY_ASSIGN(c.parallel, read_opt(x, read_u64));
            else if (k == "host_ram_offload")
                TRY_ASSIGN(c.host_ram_offload, read_bool(x));
            else
                return false;
            return true;
        }));
    return c;
}

ReadResult<LoggingConfig> read_logging(const Value& v) {
    LoggingConfig c;
    ReadError err;
    const Table* t = expect_table(v, "LoggingConfig", err);
    if (!t) return std::unexpected(err);
    auto artifact = [&](const Value& x) -> ReadResult<LoggingArtifactConfig> {
        LoggingArtifactConfig a;
        ReadError e;
        const Table* at = expect_table(x, "LoggingArtifactConfig", e);
        if (!at) return std::unexpected(e);
        ZZ_RETURN_IF_ERROR(
            visit_table(*at, [&](const std::string& k, const Value& y) -> ReadResult<bool> {
                using M = LoggingArtifactConfig::CaptureMode;
                if (k == "capture_mode")
                    TRY_ASSIGN(a.capture_mode,
                               read_enum<M>(y, {{"metadata_only", M::MetadataOnly},
                                                {"redacted_artifacts", M::RedactedArtifacts}}));
                else if (k == "byte_limit_bytes")
                    TRY_ASSIGN(a.byte_limit_bytes, read_u64(y));
                else if (k == "aggregate_limit_bytes")
                    TRY_ASSIGN(a.aggregate_limit_bytes, read_u64(y));
                else
                    return false;
                return true;
            }));
        return a;
    };
    auto webhook = [&](const Value& x) -> ReadResult<LoggingWebhookConfig> {
        LoggingWebhookConfig w;
        ReadError e;
        const Table* wt = expect_table(x, "LoggingWebhookConfig", e);
        if (!wt) return std::unexpected(e);
        ZZ_RETURN_IF_ERROR(
            visit_table(*wt, [&](const std::string& k, const Value& y) -> ReadResult<bool> {
                if (k == "enabled")
                    TRY_ASSIGN(w.enabled, read_bool(y));
                else if (k == "url")
                    TRY_ASSIGN(w.url, read_opt(y, read_string));
                else if (k == "max_attempts")
                    TRY_ASSIGN(w.max_attempts, read_u32(y));
                else if (k == "timeout_secs")
                    TRY_ASSIGN(w.timeout_secs, read_u64(y));
                else if (k == "dead_letter_retention_secs")
                    TRY_ASSIGN(w.dead_letter_retention_secs, read_u64(y));
                else
                    return false;
                return true;
            }));
        return w;
    };
    auto audit = [&](const Value& x) -> ReadResult<AuditConfig> {
        AuditConfig a;
        ReadError e;
        const Table* at = expect_table(x, "AuditConfig", e);
        if (!at) return std::unexpected(e);
        ZZ_RETURN_IF_ERROR(
            visit_table(*at, [&](const std::string& k, const Value& y) -> ReadResult<bool> {
                if (k == "enabled")
                    TRY_ASSIGN(a.enabled, read_opt(y, read_bool));
                else if (k == "log_path")
                    TRY_ASSIGN(a.log_path, read_opt(y, read_string));
                else if (k == "log_format")
                    TRY_ASSIGN(a.log_format, read_opt(y, read_string));
                else if (k == "log_level")
                    TRY_ASSIGN(a.log_level, read_opt(y, read_string));
                else if (k == "max_file_size_mb")
                    TRY_ASSIGN(a.max_file_size_mb, read_opt(y, read_u64));
                else if (k == "max_files")
                    TRY_ASSIGN(a.max_files, read_opt(y, read_u64));
                else
                    return false;
                return true;
            }));
        return a;
    };
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "enabled")
                TRY_ASSIGN(c.enabled, read_bool(x));
            else if (k == "application_state_root")
                TRY_ASSIGN(c.application_state_root, read_opt(x, read_string));
            else if (k == "summary_line_limit")
                TRY_ASSIGN(c.summary_line_limit, read_u64(x));
            else if (k == "event_buffer_size")
                TRY_ASSIGN(c.event_buffer_size, read_u64(x));
            else if (k == "retention_ttl_secs")
                TRY_ASSIGN(c.retention_ttl_secs, read_u64(x));
            else if (k == "retention_max_rows")
                TRY_ASSIGN(c.retention_max_rows, read_u64(x));
            else if (k == "replay_capacity")
                TRY_ASSIGN(c.replay_capacity, read_u32(x));
            else if (k == "queue_capacity")
                TRY_ASSIGN(c.queue_capacity, read_u32(x));
            else if (k == "artifact")
                TRY_ASSIGN(c.artifact, artifact(x));
            else if (k == "export_limit_bytes")
                TRY_ASSIGN(c.export_limit_bytes, read_u64(x));
            else if (k == "cleanup_cadence_secs")
                TRY_ASSIGN(c.cleanup_cadence_secs, read_u64(x));
            else if (k == "webhook")
                TRY_ASSIGN(c.webhook, webhook(x));
            else if (k == "audit")
                TRY_ASSIGN(c.audit, audit(x));
            else
                return false;
            return true;
        }));
    return c;
}

ReadResult<LifecycleLogParserMode> read_parser_mode(const Value& v) {
    using M = LifecycleLogParserMode;
    return read_enum<M>(v, {{"auto", M::Auto}, {"enabled", M::Enabled}, {"disabled", M::Disabled}});
}

ReadResult<RuntimeConfig> read_runtime(const Value& v) {
    RuntimeConfig c;
    ReadError err;
    const Table* t = expect_table(v, "RuntimeConfig", err);
    if (!t) return std::unexpected(err);
    auto activity = [&](const Value& x) -> ReadResult<RuntimeActivityConfig> {
        RuntimeActivityConfig a;
        ReadError e;
        const Table* at = expect_table(x, "RuntimeActivityConfig", e);
        if (!at) return std::unexpected(e);
        using R = RuntimeActivityConfig::Response;
        using A = RuntimeActivityConfig::Advertisement;
        ZZ_RETURN_IF_ERROR(
            visit_table(*at, [&](const std::string& k, const Value& y) -> ReadResult<bool> {
                if (k == "enabled")
                    TRY_ASSIGN(a.enabled, read_bool(y));
                else if (k == "idle_after_secs")
                    TRY_ASSIGN(a.idle_after_secs, read_u64(y));
                else if (k == "poll_interval_secs")
                    TRY_ASSIGN(a.poll_interval_secs, read_u64(y));
                else if (k == "resume_debounce_secs")
                    TRY_ASSIGN(a.resume_debounce_secs, read_u64(y));
                else if (k == "response")
                    TRY_ASSIGN(a.response,
                               read_enum<R>(y, {{"pause_remote", R::PauseRemote},
                                                {"pause_all", R::PauseAll},
                                                {"reduce_priority", R::ReducePriority}}));
                else if (k == "advertisement")
                    TRY_ASSIGN(a.advertisement,
                               read_enum<A>(y, {{"none", A::None},
                                                {"availability_only", A::AvailabilityOnly},
                                                {"coarse_state", A::CoarseState},
                                                {"private_coarse_state", A::PrivateCoarseState}}));
                else
                    return false;
                return true;
            }));
        return a;
    };
    auto native = [&](const Value& x) -> ReadResult<NativeRuntimeConfig> {
        NativeRuntimeConfig n;
        ReadError e;
        const Table* nt = expect_table(x, "NativeRuntimeConfig", e);
        if (!nt) return std::unexpected(e);
        ZZ_RETURN_IF_ERROR(
            visit_table(*nt, [&](const std::string& k, const Value& y) -> ReadResult<bool> {
                if (k == "vuvi_version")
                    TRY_ASSIGN(n.vuvi_version, read_opt(y, read_string));
                else if (k == "corvel_abi")
                    TRY_ASSIGN(n.corvel_abi, read_opt(y, read_string));
                else if (k == "selection")
                    TRY_ASSIGN(n.selection, read_opt(y, read_string));
                else if (k == "download")
                    TRY_ASSIGN(n.download, read_opt(y, read_bool));
                else
                    return false;
                return true;
            }));
        return n;
    };
    auto disk = [&](const Value& x) -> ReadResult<KvDiskTierConfig> {
        KvDiskTierConfig d;
        ReadError e;
        const Table* dt = expect_table(x, "KvDiskTierConfig", e);
        if (!dt) return std::unexpected(e);
        using M = KvDiskTierConfig::Mode;
        using C = KvDiskTierConfig::Codec;
        ZZ_RETURN_IF_ERROR(
            visit_table(*dt, [&](const std::string& k, const Value& y) -> ReadResult<bool> {
                if (k == "mode")
                    TRY_ASSIGN(d.mode, read_opt(y, [](const Value& z) {
                                   return read_enum<M>(
                                       z,
                                       {{"off", M::Off}, {"auto", M::Auto}, {"fixed", M::Fixed}});
                               }));
                else if (k == "directory")
                    TRY_ASSIGN(d.directory, read_opt(y, read_string));
                else if (k == "budget_mib")
                    TRY_ASSIGN(d.budget_mib, read_opt(y, read_u64));
                else if (k == "minimum_free_mib")
                    TRY_ASSIGN(d.minimum_free_mib, read_opt(y, read_u64));
                else if (k == "codec")
                    TRY_ASSIGN(d.codec,
                               read_enum<C>(y, {{"native", C::Native}, {"cachegen", C::CacheGen}}));
                else
                    return false;
                return true;
            }));
        return d;
    };
    auto kv = [&](const Value& x) -> ReadResult<RuntimeKvCacheConfig> {
        RuntimeKvCacheConfig k;
        ReadError e;
        const Table* kt = expect_table(x, "RuntimeKvCacheConfig", e);
        if (!kt) return std::unexpected(e);
        ZZ_RETURN_IF_ERROR(
            visit_table(*kt, [&](const std::string& key, const Value& y) -> ReadResult<bool> {
                if (key == "disk")
                    TRY_ASSIGN(k.disk, disk(y));
                else
                    return false;
                return true;
            }));
        return k;
    };
    using Mo = RuntimeConfig::Mode;
    using S = RuntimeConfig::StartupFailurePolicy;
    ZZ_RETURN_IF_ERROR(
        visit_table(*t, [&](const std::string& k, const Value& x) -> ReadResult<bool> {
            if (k == "debug")
                TRY_ASSIGN(c.debug, read_bool(x));
            else if (k == "listen_all")
                TRY_ASSIGN(c.listen_all, read_bool(x));
            else if (k == "mode")
                TRY_ASSIGN(c.mode, read_enum<Mo>(x, {{"client", Mo::Client},
                                                     {"serve", Mo::Serve},
                                                     {"on_demand", Mo::OnDemand}}));
            else if (k == "startup_failure_policy")
                TRY_ASSIGN(
                    c.startup_failure_policy,
                    read_enum<S>(x, {{"best_effort", S::BestEffort}, {"fail_fast", S::FailFast}}));
            else if (k == "lifecycle_log_parser")
                TRY_ASSIGN(c.lifecycle_log_parser, read_parser_mode(x));
            else if (k == "drain_timeout_secs")
                TRY_ASSIGN(c.drain_timeout_secs, read_u64(x));
            else if (k == "drain_timeout_max_secs")
                TRY_ASSIGN(c.drain_timeout_max_secs, read_u64(x));
            else if (k == "activity")
                TRY_ASSIGN(c.activity, activity(x));
            else if (k == "reconcile_model_targets")
                TRY_ASSIGN(c.reconcile_model_targets, read_bool(x));
            else if (k == "reconcile_model_target_demand_upgrades")
                TRY_ASSIGN(c.reconcile_model_target_demand_upgrades, read_bool(x));
            else if (k == "native_runtime")
                TRY_ASSIGN(c.native_runtime, native(x));
            else if (k == "kv_cache")
                TRY_ASSIGN(c.kv_cache, kv(x));
            else if (k == "model_target_demand_upgrade_min_requests")
                TRY_ASSIGN(c.model_target_demand_upgrade_min_requests, read_u64(x));
            else if (k == "model_target_demand_upgrade_max_age_secs")
                TRY_ASSIGN(c.model_target_demand_upgrade_max_age_secs, read_u64(x));
            else
                return false;
            return true;
        }));
    return c;
}

// ---- model sections kept as tables ----

// Checks one model section table: known keys only (nested tables for dotted keys), and the
// flexible values parse. `strict` is false for the provider form of request_defaults.
ReadResult<void> check_section(std::string_view section, const Value& v) {
    const auto* keys = section_keys::find_section(section);
    std::string struct_name = fmt::format("struct {}", section);
    if (!v.is_table()) return std::unexpected(invalid_type(v, struct_name));
    for (const auto& [k, x] : v.as_table()) {
        bool known = false, nested = false;
        for (auto key : keys->keys) {
            if (key == k)
                known = true;
            else if (key.starts_with(k) && key.size() > k.size() && key[k.size()] == '.')
                nested = true;
        }
        if (!known && !nested) {
            std::string expected;
            std::set<std::string_view> firsts;
            for (auto key : keys->keys) {
                auto first = key.substr(0, key.find('.'));
                if (firsts.insert(first).second)
                    expected += (expected.empty() ? "`" : ", `") + std::string(first) + "`";
            }
            return std::unexpected(under(
                fail_at(x, fmt::format("unknown field `{}`, expected one of {}", k, expected)), k));
        }
        if (nested && !known) {
            if (!x.is_table()) return std::unexpected(under(invalid_type(x, "a map"), k));
            for (const auto& [k2, y] : x.as_table()) {
                std::string dotted = k + "." + k2;
                bool ok =
                    std::find(keys->keys.begin(), keys->keys.end(), dotted) != keys->keys.end();
                if (!ok)
                    return std::unexpected(
                        under(under(fail_at(y, fmt::format("unknown field `{}`", k2)), k2), k));
            }
        }
        for (const auto& fk : section_keys::flex_keys()) {
            if (fk.section != section || fk.key != k) continue;
            ReadResult<void> r;
            switch (fk.kind) {
                case section_keys::Flex::BoolOrAuto: {
                    auto x1 = BoolOrAuto::read(x);
                    if (!x1) r = std::unexpected(x1.error());
                    break;
                }
                case section_keys::Flex::BoolOrString: {
                    auto x1 = BoolOrString::read(x);
                    if (!x1) r = std::unexpected(x1.error());
                    break;
                }
                case section_keys::Flex::IntegerOrString: {
                    auto x1 = IntegerOrString::read(x);
                    if (!x1) r = std::unexpected(x1.error());
                    break;
                }
                case section_keys::Flex::StringOrStringList: {
                    auto x1 = StringOrStringList::read(x);
                    if (!x1) r = std::unexpected(x1.error());
                    break;
                }
                case section_keys::Flex::Reserved: {
                    auto x1 = ReservedObjectConfig::read(x);
                    if (!x1) r = std::unexpected(x1.error());
                    break;
                }
            }
            if (!r) return std::unexpected(under(r.error(), k));
        }
    }
    return {};
}

bool is_section_name(std::string_view k) {
    return section_keys::find_section(k) != nullptr;
}

bool is_flat_key(std::string_view k) {
    for (const auto& a : section_keys::flat_aliases())
        if (a.flat_key == k) return true;
    return false;
}

ReadResult<ModelConfigDefaults> read_defaults(const Value& v) {
    ReadError err;
    const Table* t = expect_table(v, "RawModelConfigDefaults", err);
    if (!t) return std::unexpected(err);
    for (const auto& [k, x] : *t) {
        if (is_section_name(k)) {
            auto r = check_section(k, x);
            if (!r) return std::unexpected(under(r.error(), k));
        } else if (!is_flat_key(k)) {
            return std::unexpected(under(fail_at(x, fmt::format("unknown field `{}`", k)), k));
        }
    }
    return ModelConfigDefaults::from_raw(*t);
}

ReadResult<std::vector<ModelConfigEntry>> read_models(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<ModelConfigEntry> out;
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto e = read_model_entry(a[i]);
        if (!e) return std::unexpected(under(e.error(), fmt::format("[{}]", i)));
        out.push_back(std::move(*e));
    }
    return out;
}

ReadResult<std::vector<PluginConfigEntry>> read_plugins(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<PluginConfigEntry> out;
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_table())
            return std::unexpected(
                under(invalid_type(a[i], "struct PluginConfigEntry"), fmt::format("[{}]", i)));
        out.push_back(PluginConfigEntry{a[i].as_table()});
    }
    return out;
}

// A retained value must be a TOML value: no null, no integer above the signed range; the JSON
// date-time marker object becomes a date-time again.
ReadResult<Value> to_toml_value(const Value& v) {
    if (v.is_null())
        return std::unexpected(fail_at(v, "invalid type: null, expected any valid TOML value"));
    if (v.is_u64()) return std::unexpected(fail_at(v, "u64 value was too large"));
    if (v.is_array()) {
        Value out(Array{});
        out.pos = v.pos;
        for (const auto& e : v.as_array()) {
            auto x = to_toml_value(e);
            if (!x) return x;
            out.as_array().push_back(std::move(*x));
        }
        return out;
    }
    if (v.is_table()) {
        const auto& t = v.as_table();
        if (t.size() == 1 && t[0].first == "$__toml_private_datetime" && t[0].second.is_string()) {
            // The marker's text is written into the file bare: only a real date-time passes.
            auto parsed = toml_io::parse_datetime(t[0].second.as_string());
            if (!parsed)
                return std::unexpected(
                    fail_at(v, fmt::format("invalid value: {}, expected a TOML date-time",
                                           toml_value::describe(t[0].second))));
            Value out(std::move(*parsed));
            out.pos = v.pos;
            return out;
        }
        Value out(Table{});
        out.pos = v.pos;
        for (const auto& [k, e] : t) {
            auto x = to_toml_value(e);
            if (!x) return std::unexpected(under(x.error(), k));
            out.as_table().emplace_back(k, std::move(*x));
        }
        return out;
    }
    return v;
}

ReadResult<VuviConfig> read_root(const Value& root, bool json) {
    if (!root.is_table()) return std::unexpected(invalid_type(root, "struct RawVuviConfig"));
    VuviConfig c;
    std::vector<std::pair<std::string, const Value*>> buffered;
    // Visit in ascending byte order of the key.
    std::vector<const std::pair<std::string, Value>*> pairs;
    for (const auto& kv : root.as_table())
        pairs.push_back(&kv);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](auto* a, auto* b) { return a->first < b->first; });
    std::set<std::string> seen;
    static const std::set<std::string, std::less<>> known = {
        "version", "gpu",     "vuvi_requirements", "owner_control", "telemetry", "analytics",
        "updates", "logging", "defaults",          "runtime",       "models",    "plugin"};
    for (const auto* kv : pairs) {
        const std::string& k = kv->first;
        const Value& x = kv->second;
        if (!known.contains(k)) {
            buffered.emplace_back(k, &x);
            continue;
        }
        if (!seen.insert(k).second)
            return std::unexpected(fail_at(x, fmt::format("duplicate field `{}`", k)));
        ReadResult<void> r;
        auto assign = [&](auto& target, auto result) {
            if (!result)
                r = std::unexpected(under(std::move(result.error()), k));
            else
                target = std::move(*result);
        };
        if (k == "version")
            assign(c.version, read_opt(x, read_u32));
        else if (k == "gpu")
            assign(c.gpu, read_gpu(x));
        else if (k == "vuvi_requirements")
            assign(c.vuvi_requirements, read_vuvi_requirements(x));
        else if (k == "owner_control")
            assign(c.owner_control, read_owner_control(x));
        else if (k == "telemetry")
            assign(c.telemetry, read_telemetry(x));
        else if (k == "analytics")
            assign(c.analytics, read_analytics(x));
        else if (k == "updates")
            assign(c.updates, read_updates(x));
        else if (k == "logging")
            assign(c.logging, read_logging(x));
        else if (k == "defaults") {
            if (!x.is_null()) {
                auto d = read_defaults(x);
                if (!d)
                    r = std::unexpected(under(d.error(), k));
                else
                    c.defaults = std::move(*d);
            }
        } else if (k == "runtime")
            assign(c.runtime, read_runtime(x));
        else if (k == "models")
            assign(c.models, read_models(x));
        else if (k == "plugin")
            assign(c.plugins, read_plugins(x));
        ZZ_RETURN_IF_ERROR(r);
    }
    for (const auto& [k, x] : buffered) {
        if (json) {
            auto t = to_toml_value(*x);
            if (!t) return std::unexpected(under(t.error(), k));
            c.extra.emplace(k, std::move(*t));
        } else {
            c.extra.emplace(k, *x);
        }
    }
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Model entries and defaults

bool is_model_entry_key(std::string_view key) {
    static const std::set<std::string_view> keys = {
        "model", "provider", "variant", "options", "request_defaults", "source", "lifecycle"};
    return keys.contains(key) || is_section_name(key) || is_flat_key(key);
}

ReadResult<ModelConfigEntry> read_model_entry(const Value& row,
                                              std::map<std::string, Value>* unknown) {
    ReadError err;
    const Table* t = expect_table(row, "RawModelConfigEntry", err);
    if (!t) return std::unexpected(err);
    ModelConfigEntry e;
    bool has_model = false;
    for (const auto& [k, x] : *t) {
        if (!is_model_entry_key(k)) {
            if (unknown) unknown->emplace(k, x);
            continue;
        }
        if (k == "model" || k == "provider" || k == "variant") {
            if (!x.is_string()) return std::unexpected(under(invalid_type(x, "a string"), k));
            has_model |= k == "model";
        } else if (k == "options" || k == "source" || k == "lifecycle") {
            if (!x.is_table()) return std::unexpected(under(invalid_type(x, "a map"), k));
        } else if (k == "request_defaults") {
            // The built-in form is tried first; any other table is the provider form.
            if (!x.is_table()) return std::unexpected(under(invalid_type(x, "a map"), k));
            const auto* keys = section_keys::find_section("request_defaults");
            bool built_in =
                std::all_of(x.as_table().begin(), x.as_table().end(), [&](const auto& kv) {
                    return std::find(keys->keys.begin(), keys->keys.end(), kv.first)
                           != keys->keys.end();
                });
            if (built_in) {
                auto r = check_section(k, x);
                if (!r) return std::unexpected(under(r.error(), k));
            }
        } else if (is_section_name(k)) {
            auto r = check_section(k, x);
            if (!r) return std::unexpected(under(r.error(), k));
        }
        e.fields.emplace_back(k, x);
    }
    if (!has_model) return std::unexpected(fail_at(row, "missing field `model`"));
    // Written back in the entry's declaration order: identity, provider form, legacy flat keys,
    // then the sections in schema order.
    auto rank = [](const std::string& k) -> std::size_t {
        static const std::vector<std::string_view> order = {
            "model", "provider", "variant", "options", "request_defaults", "source", "lifecycle"};
        for (std::size_t i = 0; i < order.size(); ++i)
            if (order[i] == k && k != "request_defaults") return i;
        const auto& flats = section_keys::flat_aliases();
        for (std::size_t i = 0; i < flats.size(); ++i)
            if (flats[i].flat_key == k) return 10 + i;
        const auto& sections = section_keys::model_sections();
        for (std::size_t i = 0; i < sections.size(); ++i)
            if (sections[i].name == k) return 100 + i;
        return 1000;
    };
    std::stable_sort(e.fields.begin(), e.fields.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    return e;
}

std::string ModelConfigEntry::model() const {
    auto* v = toml_value::find(fields, "model");
    return v && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::string> ModelConfigEntry::text(std::string_view key) const {
    auto* v = toml_value::find(fields, key);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

const Table* ModelConfigEntry::section(std::string_view name) const {
    auto* v = toml_value::find(fields, name);
    return v && v->is_table() ? &v->as_table() : nullptr;
}

const Table* ModelConfigDefaults::section(std::string_view name) const {
    auto* v = toml_value::find(sections, name);
    return v && v->is_table() ? &v->as_table() : nullptr;
}

ModelConfigDefaults ModelConfigDefaults::from_raw(Table raw) {
    ModelConfigDefaults d;
    std::vector<std::pair<std::string, Value>> flats;
    for (auto& [k, v] : raw) {
        if (is_flat_key(k))
            flats.emplace_back(k, std::move(v));
        else
            d.sections.emplace_back(k, std::move(v));
    }
    for (auto& [k, v] : flats) {
        for (const auto& a : section_keys::flat_aliases()) {
            if (a.flat_key != k) continue;
            Value* sec = toml_value::find(d.sections, a.section);
            if (!sec) {
                d.sections.emplace_back(std::string(a.section), Value(Table{}));
                sec = &d.sections.back().second;
            }
            if (!toml_value::find(sec->as_table(), a.key))
                sec->as_table().emplace_back(std::string(a.key), v);
        }
    }
    // Keep the sections in their schema order so that writing is stable.
    std::vector<std::pair<std::string, Value>> ordered;
    for (const auto& s : section_keys::model_sections())
        if (auto* v = toml_value::find(d.sections, s.name))
            ordered.emplace_back(std::string(s.name), std::move(*v));
    d.sections = std::move(ordered);
    return d;
}

std::optional<std::string> PluginConfigEntry::name() const {
    auto* v = toml_value::find(fields, "name");
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

std::string_view to_string(LifecycleLogParserMode m) {
    switch (m) {
        case LifecycleLogParserMode::Auto:
            return "auto";
        case LifecycleLogParserMode::Enabled:
            return "enabled";
        case LifecycleLogParserMode::Disabled:
            return "disabled";
    }
    return "auto";
}

std::string TelemetryConfig::debug() const {
    auto o = [](const auto& v) -> std::string {
        if (!v) return "None";
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
            return "Some(" + debug_str(*v) + ")";
        else
            return fmt::format("Some({})", *v);
    };
    std::string names;
    for (const auto& [k, v] : headers)
        names += (names.empty() ? "" : ", ") + debug_str(k);
    return fmt::format(
        "TelemetryConfig {{ enabled: {}, service_name: {}, endpoint: {}, headers: [{}], "
        "export_interval_secs: {}, queue_size: {}, prompt_shape_metrics: {}, metrics: "
        "TelemetryMetricsConfig {{ endpoint: {} }} }}",
        o(enabled), o(service_name), o(endpoint), names, o(export_interval_secs), o(queue_size),
        prompt_shape_metrics, o(metrics.endpoint));
}

namespace {
template <typename T>
std::string opt_debug(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>)
        return "Some(" + debug_str(*v) + ")";
    else if constexpr (std::is_same_v<T, SocketAddr>)
        return "Some(" + v->to_string() + ")";
    else
        return fmt::format("Some({})", *v);
}
}  // namespace

std::string debug(const OwnerControlConfig& c) {
    return fmt::format("OwnerControlConfig {{ bind: {}, advertise_addr: {} }}", opt_debug(c.bind),
                       opt_debug(c.advertise_addr));
}

std::string debug(const VuviRequirementsConfig& c) {
    std::string keys;
    for (const auto& k : c.release_signer_keys)
        keys += (keys.empty() ? "" : ", ") + debug_str(k);
    return fmt::format(
        "VuviRequirementsConfig {{ require_signed_gossip: {}, min_node_version: {}, "
        "max_node_version: {}, "
        "min_protocol_version: {}, max_protocol_version: {}, require_release_attestation: {}, "
        "release_signer_keys: [{}] }}",
        c.require_signed_gossip, opt_debug(c.min_node_version), opt_debug(c.max_node_version),
        opt_debug(c.min_protocol_version), opt_debug(c.max_protocol_version),
        c.require_release_attestation, keys);
}

std::string debug(const UpdatesConfig& c) {
    return fmt::format("UpdatesConfig {{ check: {}, check_override: {} }}", opt_debug(c.check),
                       opt_debug(c.check_override));
}

std::string debug(const AnalyticsConfig& c) {
    return fmt::format("AnalyticsConfig {{ enabled: {} }}", opt_debug(c.enabled));
}

std::string debug(const ReservedObjectConfig&) {
    return "ReservedObjectConfig";
}

// ---------------------------------------------------------------------------------------------
// Root readers

ReadResult<VuviConfig> VuviConfig::from_toml_value(const Value& root) {
    return read_root(root, false);
}

ReadResult<VuviConfig> VuviConfig::from_json_value(const Value& root) {
    return read_root(root, true);
}

ReadResult<VuviConfig> VuviConfig::from_json_text(std::string_view text) {
    auto parsed = support::json::parse(text);
    if (!parsed) return std::unexpected(ReadError{parsed.error().to_string(), {}, std::nullopt});
    // A key that a JSON object repeats keeps its last value; a repeated section is an error.
    if (const auto* obj = parsed->get_object()) {
        static const std::set<std::string, std::less<>> known = {
            "version", "gpu",     "vuvi_requirements", "owner_control", "telemetry", "analytics",
            "updates", "logging", "defaults",          "runtime",       "models",    "plugin"};
        for (const auto& d : obj->duplicates())
            if (known.contains(d.key))
                return std::unexpected(
                    ReadError{fmt::format("duplicate field `{}`", d.key), {}, std::nullopt});
    }
    return read_root(json_text::from_support_json(*parsed), true);
}

std::expected<VuviConfig, std::string> VuviConfig::from_toml_text(std::string_view text) {
    auto doc = toml_io::parse_document(text);
    if (!doc)
        return std::unexpected(
            toml_io::render_positioned_error(text, doc.error().pos, doc.error().message));
    auto c = read_root(*doc, false);
    if (!c) {
        const auto& e = c.error();
        std::string msg =
            e.path.empty() ? e.message : fmt::format("{}: {}", e.dotted_path(), e.message);
        return std::unexpected(toml_io::render_positioned_error(
            text, e.pos.value_or(toml_value::Position{1, 1}), msg));
    }
    return std::move(*c);
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

Table owner_control_table(const OwnerControlConfig& c, bool json) {
    Table t;
    std::optional<std::string> b, a;
    if (c.bind) b = c.bind->to_string();
    if (c.advertise_addr) a = c.advertise_addr->to_string();
    put_opt(t, json, "bind", b);
    put_opt(t, json, "advertise_addr", a);
    return t;
}

Table requirements_table(const VuviRequirementsConfig& c, bool json) {
    Table t;
    t.emplace_back("require_signed_gossip", Value(c.require_signed_gossip));
    put_opt(t, json, "min_node_version", c.min_node_version);
    put_opt(t, json, "max_node_version", c.max_node_version);
    put_opt(t, json, "min_protocol_version", c.min_protocol_version);
    put_opt(t, json, "max_protocol_version", c.max_protocol_version);
    t.emplace_back("require_release_attestation", Value(c.require_release_attestation));
    t.emplace_back("release_signer_keys", string_list(c.release_signer_keys));
    return t;
}

Table telemetry_table(const TelemetryConfig& c, bool json) {
    Table t;
    put_opt(t, json, "enabled", c.enabled);
    put_opt(t, json, "service_name", c.service_name);
    put_opt(t, json, "endpoint", c.endpoint);
    Table headers;
    for (const auto& [k, v] : c.headers)
        headers.emplace_back(k, Value(v));
    t.emplace_back("headers", Value(std::move(headers)));
    put_opt(t, json, "export_interval_secs", c.export_interval_secs);
    put_opt(t, json, "queue_size", c.queue_size);
    t.emplace_back("prompt_shape_metrics", Value(c.prompt_shape_metrics));
    Table metrics;
    put_opt(metrics, json, "endpoint", c.metrics.endpoint);
    t.emplace_back("metrics", Value(std::move(metrics)));
    return t;
}

Table gpu_table(const GpuConfig& c, bool json) {
    Table t;
    t.emplace_back(
        "assignment",
        Value(std::string(c.assignment == GpuConfig::Assignment::Auto ? "auto" : "pinned")));
    put_opt(t, json, "parallel", c.parallel);
    t.emplace_back("host_ram_offload", Value(c.host_ram_offload));
    return t;
}

Table logging_table(const LoggingConfig& c, bool json) {
    Table t;
    t.emplace_back("enabled", Value(c.enabled));
    put_opt(t, json, "application_state_root", c.application_state_root);
    t.emplace_back("summary_line_limit", int_value(c.summary_line_limit));
    t.emplace_back("event_buffer_size", int_value(c.event_buffer_size));
    t.emplace_back("retention_ttl_secs", int_value(c.retention_ttl_secs));
    t.emplace_back("retention_max_rows", int_value(c.retention_max_rows));
    t.emplace_back("replay_capacity", int_value(c.replay_capacity));
    t.emplace_back("queue_capacity", int_value(c.queue_capacity));
    Table artifact;
    artifact.emplace_back(
        "capture_mode",
        Value(
            std::string(c.artifact.capture_mode == LoggingArtifactConfig::CaptureMode::MetadataOnly
                            ? "metadata_only"
                            : "redacted_artifacts")));
    artifact.emplace_back("byte_limit_bytes", int_value(c.artifact.byte_limit_bytes));
    artifact.emplace_back("aggregate_limit_bytes", int_value(c.artifact.aggregate_limit_bytes));
    t.emplace_back("artifact", Value(std::move(artifact)));
    t.emplace_back("export_limit_bytes", int_value(c.export_limit_bytes));
    t.emplace_back("cleanup_cadence_secs", int_value(c.cleanup_cadence_secs));
    Table webhook;
    webhook.emplace_back("enabled", Value(c.webhook.enabled));
    put_opt(webhook, json, "url", c.webhook.url);
    webhook.emplace_back("max_attempts", int_value(c.webhook.max_attempts));
    webhook.emplace_back("timeout_secs", int_value(c.webhook.timeout_secs));
    webhook.emplace_back("dead_letter_retention_secs",
                         int_value(c.webhook.dead_letter_retention_secs));
    t.emplace_back("webhook", Value(std::move(webhook)));
    Table audit;
    put_opt(audit, json, "enabled", c.audit.enabled);
    put_opt(audit, json, "log_path", c.audit.log_path);
    put_opt(audit, json, "log_format", c.audit.log_format);
    put_opt(audit, json, "log_level", c.audit.log_level);
    put_opt(audit, json, "max_file_size_mb", c.audit.max_file_size_mb);
    put_opt(audit, json, "max_files", c.audit.max_files);
    t.emplace_back("audit", Value(std::move(audit)));
    return t;
}

Table runtime_table(const RuntimeConfig& c, bool json) {
    static constexpr std::string_view modes[] = {"client", "serve", "on_demand"};
    static constexpr std::string_view policies[] = {"best_effort", "fail_fast"};
    static constexpr std::string_view responses[] = {"pause_remote", "pause_all",
                                                     "reduce_priority"};
    static constexpr std::string_view adverts[] = {"none", "availability_only", "coarse_state",
                                                   "private_coarse_state"};
    static constexpr std::string_view disk_modes[] = {"off", "auto", "fixed"};
    static constexpr std::string_view codecs[] = {"native", "cachegen"};
    Table t;
    t.emplace_back("debug", Value(c.debug));
    t.emplace_back("listen_all", Value(c.listen_all));
    t.emplace_back("mode", Value(std::string(modes[static_cast<int>(c.mode)])));
    t.emplace_back("startup_failure_policy",
                   Value(std::string(policies[static_cast<int>(c.startup_failure_policy)])));
    t.emplace_back("lifecycle_log_parser", Value(std::string(to_string(c.lifecycle_log_parser))));
    t.emplace_back("drain_timeout_secs", int_value(c.drain_timeout_secs));
    t.emplace_back("drain_timeout_max_secs", int_value(c.drain_timeout_max_secs));
    Table activity;
    activity.emplace_back("enabled", Value(c.activity.enabled));
    activity.emplace_back("idle_after_secs", int_value(c.activity.idle_after_secs));
    activity.emplace_back("poll_interval_secs", int_value(c.activity.poll_interval_secs));
    activity.emplace_back("resume_debounce_secs", int_value(c.activity.resume_debounce_secs));
    activity.emplace_back("response",
                          Value(std::string(responses[static_cast<int>(c.activity.response)])));
    activity.emplace_back("advertisement",
                          Value(std::string(adverts[static_cast<int>(c.activity.advertisement)])));
    t.emplace_back("activity", Value(std::move(activity)));
    t.emplace_back("reconcile_model_targets", Value(c.reconcile_model_targets));
    t.emplace_back("reconcile_model_target_demand_upgrades",
                   Value(c.reconcile_model_target_demand_upgrades));
    Table native;
    put_opt(native, json, "vuvi_version", c.native_runtime.vuvi_version);
    put_opt(native, json, "corvel_abi", c.native_runtime.corvel_abi);
    put_opt(native, json, "selection", c.native_runtime.selection);
    put_opt(native, json, "download", c.native_runtime.download);
    t.emplace_back("native_runtime", Value(std::move(native)));
    Table disk;
    std::optional<std::string> mode;
    if (c.kv_cache.disk.mode)
        mode = std::string(disk_modes[static_cast<int>(*c.kv_cache.disk.mode)]);
    put_opt(disk, json, "mode", mode);
    put_opt(disk, json, "directory", c.kv_cache.disk.directory);
    put_opt(disk, json, "budget_mib", c.kv_cache.disk.budget_mib);
    put_opt(disk, json, "minimum_free_mib", c.kv_cache.disk.minimum_free_mib);
    disk.emplace_back("codec", Value(std::string(codecs[static_cast<int>(c.kv_cache.disk.codec)])));
    Table kv;
    kv.emplace_back("disk", Value(std::move(disk)));
    t.emplace_back("kv_cache", Value(std::move(kv)));
    t.emplace_back("model_target_demand_upgrade_min_requests",
                   int_value(c.model_target_demand_upgrade_min_requests));
    t.emplace_back("model_target_demand_upgrade_max_age_secs",
                   int_value(c.model_target_demand_upgrade_max_age_secs));
    return t;
}

Table root_table(const VuviConfig& c, bool json) {
    Table t;
    if (c.version)
        t.emplace_back("version", Value(static_cast<std::int64_t>(*c.version)));
    else if (json)
        t.emplace_back("version", Value());
    t.emplace_back("gpu", Value(gpu_table(c.gpu, json)));
    t.emplace_back("vuvi_requirements", Value(requirements_table(c.vuvi_requirements, json)));
    t.emplace_back("owner_control", Value(owner_control_table(c.owner_control, json)));
    t.emplace_back("telemetry", Value(telemetry_table(c.telemetry, json)));
    Table analytics;
    put_opt(analytics, json, "enabled", c.analytics.enabled);
    t.emplace_back("analytics", Value(std::move(analytics)));
    Table updates;
    put_opt(updates, json, "check", c.updates.check);
    t.emplace_back("updates", Value(std::move(updates)));
    t.emplace_back("logging", Value(logging_table(c.logging, json)));
    if (c.defaults)
        t.emplace_back("defaults", Value(c.defaults->sections));
    else if (json)
        t.emplace_back("defaults", Value());
    t.emplace_back("runtime", Value(runtime_table(c.runtime, json)));
    Array models, plugins;
    for (const auto& m : c.models)
        models.emplace_back(m.fields);
    for (const auto& p : c.plugins)
        plugins.emplace_back(p.fields);
    t.emplace_back("models", Value(std::move(models)));
    t.emplace_back("plugin", Value(std::move(plugins)));
    for (const auto& [k, v] : c.extra)
        t.emplace_back(k, v);
    return t;
}

void sort_tables(Value& v) {
    if (v.is_table()) {
        auto& t = v.as_table();
        std::stable_sort(t.begin(), t.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [k, x] : t) {
            // A retained date-time marker object keeps its single key.
            sort_tables(x);
        }
    } else if (v.is_array()) {
        for (auto& x : v.as_array())
            sort_tables(x);
    }
}

}  // namespace

Table VuviConfig::to_toml_table() const {
    return root_table(*this, false);
}

Value VuviConfig::to_json_value() const {
    Value v(root_table(*this, true));
    sort_tables(v);
    return v;
}

support::json::Value VuviConfig::to_support_json() const {
    return json_text::to_support_json(to_json_value());
}

std::string VuviConfig::to_json_compact() const {
    json_text::Writer w;
    json_text::write_value(w, Value(root_table(*this, true)), false);
    return w.take();
}

}  // namespace tarnet_config::model
