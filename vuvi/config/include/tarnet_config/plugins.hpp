// The `[[plugin]]` entries of the configuration: start-up options, operation bindings and the
// OpenAI exchange grant of each plugin.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnet_config/record_values.hpp"

namespace tarnet_config::operation_binding {

// The operator's approval for one plugin to call operations of another local plugin.
struct PluginOperationBinding {
    std::string name;
    std::string provider;  // empty for a capability binding
    std::optional<std::string> capability;
    bool setup_directory = false;
    std::string profile;
    std::string setup_operation;
    std::string setup_input_json;
    std::vector<std::string> operations;
    bool operator==(const PluginOperationBinding&) const = default;

    // The first broken rule's message, given the name of the entry that holds the binding.
    std::expected<void, std::string> validate(std::string_view entry_name) const;
};

}  // namespace tarnet_config::operation_binding

namespace tarnet_config::openai_exchange {

enum class OpenAiExchangeFailurePolicy { BestEffort, Required };  // "best_effort", "required"

inline constexpr std::string_view kRegisteredSigningScope = "vuvi.openai.exchange.evidence.sign.v1";

// The operator's permission for one plugin to take part in OpenAI-style exchanges.
struct OpenAiExchangeGrant {
    std::vector<std::string> endpoints;
    std::vector<std::string> phases;
    bool request_body = false;
    bool effective_request_body = false;
    bool response_body = false;
    std::vector<std::string> headers;
    bool admission = false;
    bool metadata = false;
    bool read_identity_bundle = false;
    bool delegate_signing_key = false;
    std::vector<std::string> signing_scopes;
    std::uint64_t max_delegation_ttl_secs = 0;
    std::uint64_t deadline_ms = 0;
    std::uint64_t max_body_bytes = 0;
    std::uint64_t max_queue_bytes = 0;
    std::uint32_t max_in_flight = 0;
    OpenAiExchangeFailurePolicy failure_policy = OpenAiExchangeFailurePolicy::BestEffort;
    bool operator==(const OpenAiExchangeGrant&) const = default;

    // The first broken rule's message.
    std::expected<void, std::string> validate() const;
};

// Whether an HTTP header name may ever be shown to, or set by, an exchange plugin.
bool safe_exchange_header(std::string_view name);

}  // namespace tarnet_config::openai_exchange

namespace tarnet_config::model {

struct PluginStartupConfig {
    std::optional<std::uint64_t> connect_timeout_secs;
    std::optional<std::uint64_t> init_timeout_secs;
    bool optional = false;
    bool lazy_start = false;
    bool operator==(const PluginStartupConfig&) const = default;
    bool is_default() const { return *this == PluginStartupConfig{}; }
};

struct PluginConfigEntry {
    std::vector<operation_binding::PluginOperationBinding> operation_bindings;
    std::string name;
    std::optional<bool> enabled;
    std::optional<bool> web_ui_enabled;
    std::optional<bool> web_ui_primary_tab;
    std::optional<bool> allow_peer_blocks;
    std::optional<bool> allow_inference_observation;
    std::optional<openai_exchange::OpenAiExchangeGrant> openai_exchange_grant;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::optional<std::vector<std::string>> models;
    std::map<std::string, Value> settings;
    PluginStartupConfig startup;
    bool operator==(const PluginConfigEntry&) const = default;

    Table to_table(WriteForm form) const;
};

// The `plugin` list (`json`: the value came from a JSON configuration).
ReadResult<std::vector<PluginConfigEntry>> read_plugin_entries(const Value& list, bool json);

}  // namespace tarnet_config::model
