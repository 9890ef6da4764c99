#include "corvel_inference_api/common/agent_session.hpp"
#include "corvel_inference_api/http.hpp"
#include "support/propagate.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace corvel_inference_api::common {

namespace {
using errors::InferenceError;

bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = support::utf8::sequence_length(s, i);
        if (n == 0) return true;  // not text at all
        auto c = static_cast<unsigned char>(s[i]);
        if (n == 1 && (c < 0x20 || c == 0x7F)) return true;
        // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
        i += n;
    }
    return false;
}
}  // namespace

errors::Result<AgentSessionIdentity> AgentSessionIdentity::create(
    std::string_view value, std::optional<std::string> source) {
    std::string_view trimmed = support::trim_unicode_white_space(value);
    if (trimmed.empty() || trimmed.size() > 512 || has_control_character(trimmed))
        return std::unexpected(InferenceError::invalid_value(
            "agent session identity must be non-empty, printable, and at most 512 bytes"));
    return AgentSessionIdentity(std::string(trimmed), std::move(source));
}

void set_agent_session_metadata(json::Object& extra, std::optional<AgentSessionIdentity> identity) {
    extra.erase(kAgentSessionIdKey);
    extra.erase(kAgentSessionSourceKey);
    extra.erase(kAgentSessionTrustKey);
    if (!identity) return;
    extra.insert_or_assign(
        kAgentSessionSourceKey,
        json::Value(identity->source().value_or(std::string(kConversationSource))));
    extra.insert_or_assign(kAgentSessionIdKey, json::Value(identity->id()));
}

errors::Result<std::optional<AgentSessionIdentity>> agent_session_from_header(
    std::optional<std::string_view> configured_header,
    std::optional<std::string_view> first_value) {
    if (!configured_header || !first_value) return std::optional<AgentSessionIdentity>{};
    if (!http::is_header_text(*first_value))
        return std::unexpected(
            InferenceError::invalid_value("configured agent-session header is not valid UTF-8"));
    ZZ_ASSIGN_OR_RETURN(
        auto identity, AgentSessionIdentity::create(*first_value, std::string(*configured_header)));
    return std::optional<AgentSessionIdentity>(std::move(identity));
}

errors::Result<std::optional<AgentSessionIdentity>> resolve_agent_session(
    std::optional<AgentSessionIdentity> from_header,
    std::optional<AgentSessionIdentity> from_body) {
    if (from_header && from_body && from_header->id() != from_body->id())
        return std::unexpected(InferenceError::invalid_value(
            "trusted agent-session header conflicts with Responses conversation identity"));
    if (from_header) return from_header;
    return from_body;
}

}  // namespace corvel_inference_api::common
