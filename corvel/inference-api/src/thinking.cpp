#include "corvel_inference_api/thinking.hpp"

#include "json_util.hpp"

namespace corvel_inference_api::thinking {

std::string_view thinking_toggle_name(ThinkingToggle toggle) {
    switch (toggle) {
        case ThinkingToggle::Observed:
            return "observed";
        case ThinkingToggle::NotObserved:
            return "not_observed";
        case ThinkingToggle::Unknown:
            break;
    }
    return "unknown";
}

std::string_view thinking_toggle_debug(ThinkingToggle toggle) {
    switch (toggle) {
        case ThinkingToggle::Observed:
            return "Observed";
        case ThinkingToggle::NotObserved:
            return "NotObserved";
        case ThinkingToggle::Unknown:
            break;
    }
    return "Unknown";
}

void ThinkingControls::write_json(json::Writer& w) const {
    w.begin_object().member("toggle", thinking_toggle_name(toggle));
    w.member("reasoning_parser", reasoning_parser).key("efforts").begin_array();
    for (auto effort : efforts)
        w.value(common::reasoning_effort_name(effort));
    w.end_array().end_object();
}

std::string ThinkingControls::to_json() const {
    return detail::json_text(*this);
}

json::Value ThinkingControls::to_value() const {
    return detail::json_value(*this);
}

}  // namespace corvel_inference_api::thinking
