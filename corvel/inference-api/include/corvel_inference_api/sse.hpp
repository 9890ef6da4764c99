// Server-sent events made from values: one data field holding the value's compact JSON.
#pragma once

#include <string>
#include <string_view>

#include "support/http/message.hpp"

namespace corvel_inference_api::sse {

// What an event carries when its value cannot be written as JSON.
inline constexpr std::string_view kSerializeFailure =
    R"({"error":{"message":"failed to serialize SSE event","type":"server_error","param":null,"code":"internal_server_error"}})";

// A data-only event of `value`'s JSON (any type with `to_json()`). Our writers cannot fail on
// the records they are given, so the fixed failure data is never needed on this path.
template <class T>
support::http::SseEvent json_event(const T& value) {
    support::http::SseEvent event;
    event.data = value.to_json();
    return event;
}

// A data-only event of JSON text already written.
inline support::http::SseEvent data_event(std::string data) {
    support::http::SseEvent event;
    event.data = std::move(data);
    return event;
}

// The closing event of OpenAI-style streams.
inline support::http::SseEvent done_event() {
    return data_event("[DONE]");
}

// A named event ("event: {name}", then the data).
inline support::http::SseEvent named_event(std::string_view name, std::string data) {
    support::http::SseEvent event;
    event.event = std::string(name);
    event.data = std::move(data);
    return event;
}

}  // namespace corvel_inference_api::sse
