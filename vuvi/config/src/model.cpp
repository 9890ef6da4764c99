#include "tarnet_config/model.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "section_codecs.hpp"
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

using codec::fail_at;
using codec::int_value;
using codec::invalid_type;
using codec::read_bool;
using codec::string_list_value;
using codec::under;

ReadResult<std::string> read_string(const Value& v) {
    return codec::read_string(v, codec::Ctx{});
}

ReadResult<std::uint64_t> read_u64(const Value& v) {
    return codec::read_unsigned(v, UINT64_MAX, "u64");
}
ReadResult<std::uint32_t> read_u32(const Value& v) {
    ZZ_ASSIGN_OR_RETURN(auto r, codec::read_unsigned(v, UINT32_MAX, "u32"));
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
    for (const auto& e : v.as_array()) {
        ZZ_ASSIGN_OR_RETURN(auto s, read_string(e));
        out.push_back(std::move(s));
    }
    return out;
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
    return string_list_value(std::get<std::vector<std::string>>(value));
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

ReadResult<VuviConfig> read_root(const Value& root, bool json) {
    if (!root.is_table()) return std::unexpected(invalid_type(root, "struct RawVuviConfig"));
    codec::Ctx ctx;
    ctx.json = json;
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
            assign(c.gpu, codec::Codec<GpuConfig>::read(x, ctx));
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
            assign(c.logging, codec::Codec<LoggingConfig>::read(x, ctx));
        else if (k == "defaults") {
            if (!x.is_null()) {
                auto d = read_model_defaults(x, json);
                if (!d)
                    r = std::unexpected(under(d.error(), k));
                else
                    c.defaults = std::move(*d);
            }
        } else if (k == "runtime")
            assign(c.runtime, codec::Codec<RuntimeConfig>::read(x, ctx));
        else if (k == "models")
            assign(c.models, read_model_entries(x, json));
        else if (k == "plugin")
            assign(c.plugins, read_plugin_entries(x, json));
        ZZ_RETURN_IF_ERROR(r);
    }
    for (const auto& [k, x] : buffered) {
        if (json) {
            auto t = codec::read_any(*x, ctx);
            if (!t) return std::unexpected(under(t.error(), k));
            c.extra.emplace(k, std::move(*t));
        } else {
            c.extra.emplace(k, *x);
        }
    }
    return c;
}

}  // namespace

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
    t.emplace_back("release_signer_keys", string_list_value(c.release_signer_keys));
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
Table root_table(const VuviConfig& c, bool json) {
    WriteForm form = json ? WriteForm::Json : WriteForm::Toml;
    Table t;
    if (c.version)
        t.emplace_back("version", Value(static_cast<std::int64_t>(*c.version)));
    else if (json)
        t.emplace_back("version", Value());
    t.emplace_back("gpu", Value(codec::write_record(c.gpu, form)));
    t.emplace_back("vuvi_requirements", Value(requirements_table(c.vuvi_requirements, json)));
    t.emplace_back("owner_control", Value(owner_control_table(c.owner_control, json)));
    t.emplace_back("telemetry", Value(telemetry_table(c.telemetry, json)));
    Table analytics;
    put_opt(analytics, json, "enabled", c.analytics.enabled);
    t.emplace_back("analytics", Value(std::move(analytics)));
    Table updates;
    put_opt(updates, json, "check", c.updates.check);
    t.emplace_back("updates", Value(std::move(updates)));
    t.emplace_back("logging", Value(codec::write_record(c.logging, form)));
    if (c.defaults)
        t.emplace_back("defaults", Value(c.defaults->to_table(form)));
    else if (json)
        t.emplace_back("defaults", Value());
    t.emplace_back("runtime", Value(codec::write_record(c.runtime, form)));
    toml_value::Array models, plugins;
    for (const auto& m : c.models)
        models.emplace_back(m.to_table(form));
    for (const auto& p : c.plugins)
        plugins.emplace_back(p.to_table(form));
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
