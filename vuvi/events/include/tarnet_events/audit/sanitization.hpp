#pragma once

// Rules that make any text or JSON value safe to store in an audit record: no secrets, no
// home directory, no control characters, and bounded size.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace tarnet_events::audit::sanitization {

inline constexpr std::size_t kMaxTextChars = 1024;
inline constexpr std::string_view kTruncationSuffix = "... [TRUNCATED]";
inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kTruncated = "[TRUNCATED]";
inline constexpr std::size_t kNodeBudget = 256;
inline constexpr std::size_t kMaxDepth = 8;
inline constexpr std::size_t kMaxDetailBytes = 262144;

std::string sanitize_audit_text(std::string_view text, bool redact);
bool is_sensitive_key(std::string_view key);
bool is_invite_token_key(std::string_view key);
std::string sanitize_audit_key(std::string_view key);

// A text that went through the text sanitiser with redaction.
class SanitizedAuditScalar {
  public:
    static SanitizedAuditScalar sanitize(std::string_view text);
    const std::string& as_str() const { return text_; }

  private:
    explicit SanitizedAuditScalar(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace detail {

using Metadata = std::map<std::string, support::json::Value>;

void sanitize_json_value(std::optional<std::string_view> key, support::json::Value& value,
                         std::size_t depth, std::size_t& budget);
void sanitize_object(support::json::Object& object, std::size_t depth, std::size_t& budget);
Metadata sanitize_metadata(Metadata metadata);

// A JSON text that went through the detail sanitiser.
class SanitizedAuditDetailJson {
  public:
    static SanitizedAuditDetailJson sanitize(std::string_view json_text);
    const std::string& as_str() const { return text_; }

  private:
    explicit SanitizedAuditDetailJson(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace detail

}  // namespace tarnet_events::audit::sanitization
