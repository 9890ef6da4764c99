// The trusted agent-session identity of a request and the reserved extension keys that carry it
// to the backend.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::common {
namespace json = support::json;

inline constexpr std::string_view kAgentSessionIdKey = "dudu_dozedave_razer_urezoze_ro";
inline constexpr std::string_view kAgentSessionSourceKey = "rere_rozazura_vided_irarozu_vuzozi";
inline constexpr std::string_view kAgentSessionTrustKey = "rovi_vavaduzu_diriz_idodide_zuroviv";
// Source written for an identity taken from a Responses conversation.
inline constexpr std::string_view kConversationSource = "responses.conversation";

class AgentSessionIdentity {
  public:
    // Trims Unicode white space; the rest must be 1 to 512 bytes of UTF-8 without control
    // characters (U+0000..U+001F, U+007F..U+009F). Otherwise 400 "agent session identity must
    // be non-empty, printable, and at most 512 bytes".
    static errors::Result<AgentSessionIdentity> create(std::string_view value,
                                                       std::optional<std::string> source);

    [[nodiscard]] const std::string& id() const { return id_; }
    [[nodiscard]] const std::optional<std::string>& source() const { return source_; }
    bool operator==(const AgentSessionIdentity&) const = default;

  private:
    AgentSessionIdentity(std::string id, std::optional<std::string> source)
        : id_(std::move(id)), source_(std::move(source)) {}
    std::string id_;
    std::optional<std::string> source_;
};

// Removes whatever a client put under the three reserved keys, then stores the identity's id
// and source (or "responses.conversation") when one is given.
void set_agent_session_metadata(json::Object& extra, std::optional<AgentSessionIdentity> identity);

// The identity from the operator's trusted header: nothing without a configured header name or
// without the header; its first value must be header text (400 "configured agent-session
// header is not valid UTF-8"), then it is checked as above with the header name as source.
errors::Result<std::optional<AgentSessionIdentity>> agent_session_from_header(
    std::optional<std::string_view> configured_header, std::optional<std::string_view> first_value);

// One identity, that one; both, the header's when the ids are equal, else 400 "trusted
// agent-session header conflicts with Responses conversation identity".
errors::Result<std::optional<AgentSessionIdentity>> resolve_agent_session(
    std::optional<AgentSessionIdentity> from_header, std::optional<AgentSessionIdentity> from_body);

}  // namespace corvel_inference_api::common
