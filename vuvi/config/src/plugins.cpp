#include "tarnet_config/plugins.hpp"

#include <fmt/format.h>

#include <set>

#include "section_codecs.hpp"
#include "support/json.hpp"

#include "support/text.hpp"

namespace tarnet_config {

namespace operation_binding {

namespace {
// The ranges in these messages are written with an en dash.
constexpr std::string_view kIdentifiers = "binding identifiers must contain 1\u2013256 bytes";
constexpr std::string_view kCapability = "binding capability must contain 1\u2013256 bytes";
constexpr std::string_view kOperations = "bindings require 1\u201364 allowed operations";

bool bounded_identifier(std::string_view s) {
    return !support::is_blank(s) && s.size() <= 256;
}
}  // namespace

std::expected<void, std::string> PluginOperationBinding::validate(
    std::string_view entry_name) const {
    auto fail = [](std::string_view m) { return std::unexpected(std::string(m)); };
    std::string_view provider_text = provider;
    if (capability) {
        if (support::is_blank(*capability) || capability->size() > 256) return fail(kCapability);
        if (!provider.empty())
            return fail("a binding names either a provider or a capability, not both");
        provider_text = {};
    } else if (support::is_blank(provider)) {
        return fail(kIdentifiers);
    }
    for (std::string_view id :
         {std::string_view(name), std::string_view(profile), std::string_view(setup_operation)})
        if (!bounded_identifier(id)) return fail(kIdentifiers);
    if (provider_text.size() > 256) return fail(kIdentifiers);
    if (provider_text == entry_name) return fail("self bindings are not permitted");
    support::json::ParseOptions depth;
    depth.max_depth = 128;
    if (setup_input_json.size() > 65536 || !support::json::parse(setup_input_json, depth))
        return fail("setup_input_json must be valid JSON no larger than 65536 bytes");
    if (operations.empty() || operations.size() > 64) return fail(kOperations);
    std::set<std::string_view> seen;
    for (const auto& op : operations)
        if (!bounded_identifier(op) || op == setup_operation || !seen.insert(op).second)
            return fail("allowed operations must be unique, bounded and exclude setup");
    return {};
}

}  // namespace operation_binding

namespace openai_exchange {

namespace {
constexpr std::string_view kEndpoints[] = {"chat_completions", "completions", "responses"};
constexpr std::string_view kPhases[] = {"request_received", "backend_selected",
                                        "exchange_finished"};

template <std::size_t N>
bool one_of(std::string_view v, const std::string_view (&set)[N]) {
    for (auto s : set)
        if (s == v) return true;
    return false;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
}  // namespace

bool safe_exchange_header(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    std::string l = lower(name);
    for (std::string_view bad : {"token", "secret", "key", "auth", "cookie", "session", "jwt"})
        if (l.find(bad) != std::string::npos) return false;
    for (std::string_view prefix : {"x-owner-", "x-vuvi-owner-", "x-vuvi-control-"})
        if (l.starts_with(prefix)) return false;
    return true;
}

std::expected<void, std::string> OpenAiExchangeGrant::validate() const {
    auto fail = [](std::string m) { return std::unexpected(std::move(m)); };
    std::set<std::string_view> seen;
    for (const auto& e : endpoints)
        if (!one_of(e, kEndpoints) || !seen.insert(e).second)
            return fail(fmt::format("invalid or duplicate lifecycle endpoint {}",
                                    support::debug_quoted(e)));
    seen.clear();
    for (const auto& p : phases)
        if (!one_of(p, kPhases) || !seen.insert(p).second)
            return fail(
                fmt::format("invalid or duplicate lifecycle phase {}", support::debug_quoted(p)));
    if (endpoints.empty() || phases.empty())
        return fail("lifecycle grants require endpoints and phases");
    if (deadline_ms < 1 || deadline_ms > 30000)
        return fail("deadline_ms must be between 1 and 30000");
    if (max_body_bytes < 1 || max_body_bytes > 16777216)
        return fail("max_body_bytes must be between 1 and 16777216");
    if (max_queue_bytes < 1 || max_queue_bytes > 67108864)
        return fail("max_queue_bytes must be between 1 and 67108864");
    if (max_in_flight < 1 || max_in_flight > 1024)
        return fail("max_in_flight must be between 1 and 1024");
    std::set<std::string> headers_seen;
    for (const auto& h : headers)
        if (!safe_exchange_header(h) || !headers_seen.insert(lower(h)).second)
            return fail(fmt::format("header {} is sensitive or invalid", support::debug_quoted(h)));
    if (admission) {
        bool pre_dispatch = false;
        for (const auto& p : phases)
            pre_dispatch |= p == "request_received" || p == "backend_selected";
        if (!pre_dispatch) return fail("admission requires a pre-dispatch phase");
    }
    if (delegate_signing_key
        && (!read_identity_bundle || signing_scopes.empty() || max_delegation_ttl_secs < 1
            || max_delegation_ttl_secs > 86400))
        return fail("delegation requires identity permission, scopes, and a TTL of 1..86400");
    for (const auto& s : signing_scopes)
        if (s != kRegisteredSigningScope)
            return fail(
                "only the registered vuvi.openai.exchange.evidence.sign.v1 signing scope is "
                "supported");
    return {};
}

}  // namespace openai_exchange

namespace model {

namespace codec {

using openai_exchange::OpenAiExchangeGrant;
using operation_binding::PluginOperationBinding;

const std::vector<Field<PluginOperationBinding>>& RecordInfo<PluginOperationBinding>::fields() {
    using R = PluginOperationBinding;
    static const std::vector<Field<R>> f = [] {
        std::vector<Field<R>> v = {
            req("name", &R::name),
            val("provider", &R::provider),
            opt("capability", &R::capability, JsonUnset::Omit),
            val("setup_directory", &R::setup_directory),
            req("profile", &R::profile),
            req("setup_operation", &R::setup_operation),
            req("setup_input_json", &R::setup_input_json),
            req("operations", &R::operations),
        };
        v[3].write = [](const R& r, Form, Table& out) {
            if (r.setup_directory) out.emplace_back("setup_directory", Value(true));
        };
        return v;
    }();
    return f;
}

const std::vector<Field<OpenAiExchangeGrant>>& RecordInfo<OpenAiExchangeGrant>::fields() {
    using R = OpenAiExchangeGrant;
    static const std::vector<Field<R>> f = {
        val("endpoints", &R::endpoints),
        val("phases", &R::phases),
        val("request_body", &R::request_body),
        val("effective_request_body", &R::effective_request_body),
        val("response_body", &R::response_body),
        val("headers", &R::headers),
        val("admission", &R::admission),
        val("metadata", &R::metadata),
        val("read_identity_bundle", &R::read_identity_bundle),
        val("delegate_signing_key", &R::delegate_signing_key),
        val("signing_scopes", &R::signing_scopes),
        val("max_delegation_ttl_secs", &R::max_delegation_ttl_secs),
        val("deadline_ms", &R::deadline_ms),
        val("max_body_bytes", &R::max_body_bytes),
        val("max_queue_bytes", &R::max_queue_bytes),
        val("max_in_flight", &R::max_in_flight),
        val("failure_policy", &R::failure_policy),
    };
    return f;
}

const std::vector<Field<PluginStartupConfig>>& RecordInfo<PluginStartupConfig>::fields() {
    using R = PluginStartupConfig;
    static const std::vector<Field<R>> f = {
        opt("connect_timeout_secs", &R::connect_timeout_secs, JsonUnset::Omit),
        opt("init_timeout_secs", &R::init_timeout_secs, JsonUnset::Omit),
        val("optional", &R::optional),
        val("lazy_start", &R::lazy_start),
    };
    return f;
}

const std::vector<Field<PluginConfigEntry>>& RecordInfo<PluginConfigEntry>::fields() {
    using R = PluginConfigEntry;
    static const std::vector<Field<R>> f = [] {
        std::vector<Field<R>> v = {
            val("operation_bindings", &R::operation_bindings),
            req("name", &R::name),
            opt("enabled", &R::enabled),
            opt("web_ui_enabled", &R::web_ui_enabled, JsonUnset::Omit),
            opt("web_ui_primary_tab", &R::web_ui_primary_tab, JsonUnset::Omit),
            opt("allow_peer_blocks", &R::allow_peer_blocks, JsonUnset::Omit),
            opt("allow_inference_observation", &R::allow_inference_observation, JsonUnset::Omit),
            opt("openai_exchange_grant", &R::openai_exchange_grant, JsonUnset::Omit),
            opt("command", &R::command),
            val("args", &R::args),
            opt("url", &R::url),
            opt("models", &R::models, JsonUnset::Omit),
            val("settings", &R::settings),
            val("startup", &R::startup),
        };
        v[0].write = [](const R& r, Form f, Table& out) {
            if (!r.operation_bindings.empty())
                out.emplace_back(
                    "operation_bindings",
                    Codec<std::vector<PluginOperationBinding>>::write(r.operation_bindings, f));
        };
        v[12].write = [](const R& r, Form, Table& out) {
            if (!r.settings.empty()) out.emplace_back("settings", map_value(r.settings));
        };
        v[13].write = [](const R& r, Form f, Table& out) {
            if (!r.startup.is_default())
                out.emplace_back("startup", Codec<PluginStartupConfig>::write(r.startup, f));
        };
        return v;
    }();
    return f;
}

}  // namespace codec

Table PluginConfigEntry::to_table(WriteForm form) const {
    return codec::write_record(*this, form);
}

ReadResult<std::vector<PluginConfigEntry>> read_plugin_entries(const Value& list, bool json) {
    codec::Ctx c;
    c.json = json;
    return codec::Codec<std::vector<PluginConfigEntry>>::read(list, c);
}

}  // namespace model

}  // namespace tarnet_config
