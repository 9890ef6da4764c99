// What the node can honour of a Messages request: every other extension key, block kind or
// option is refused by name (400, "invalid_value").
#pragma once

#include <initializer_list>
#include <string_view>

#include "corvel_inference_api/anthropic/protocol.hpp"
#include "corvel_inference_api/errors.hpp"

namespace corvel_inference_api::anthropic::validation {
namespace json = support::json;

// The first check that fails, in a fixed order.
errors::Status validate_request(const protocol::AnthropicMessagesRequest& request);

// The smallest key of `map` that is not in `allowed`: "{context}.{key} is not supported".
errors::Status reject_fields(const json::Object& map,
                             std::initializer_list<std::string_view> allowed,
                             std::string_view context);
// The same check on the members of a raw JSON object.
errors::Status reject_json_fields(const json::Object& object,
                                  std::initializer_list<std::string_view> allowed,
                                  std::string_view context);
// Only "cache_control" may extend a record, as {"type": "ephemeral", "ttl": "5m" | "1h"}.
errors::Status validate_cache_control_fields(const json::Object& map, std::string_view context);
// Thinking and redacted-thinking blocks are the only opaque blocks an assistant may replay.
errors::Status validate_assistant_opaque_block(const json::Value& value);

}  // namespace corvel_inference_api::anthropic::validation
