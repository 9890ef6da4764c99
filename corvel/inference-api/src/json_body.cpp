#include "corvel_inference_api/json_body.hpp"

#include <algorithm>
#include <vector>

namespace corvel_inference_api::json_body {

namespace {

struct Step {
    std::string_view key;  // empty for an array element
    std::size_t index = 0;
    bool is_index = false;
};

struct Child {
    Step step;
    const json::Value* value;
};

std::vector<Child> children_by_position(const json::Value& v) {
    std::vector<Child> out;
    if (const auto* a = v.get_array()) {
        for (std::size_t i = 0; i < a->size(); ++i)
            out.push_back({Step{{}, i, true}, &(*a)[i]});
    } else if (const auto* o = v.get_object()) {
        for (const auto& [key, item] : *o)
            out.push_back({Step{key, 0, false}, &item});
        std::ranges::sort(out, {}, [](const Child& c) { return c.value->source_offset(); });
    }
    return out;
}

bool is_container(const json::Value& v) {
    return v.is_array() || v.is_object();
}

}  // namespace

std::string error_path(const json::Value& root, const json::Error& error) {
    const std::uint32_t target = error.offset;
    if (target == json::Error::no_offset || root.source_offset() == json::Error::no_offset)
        return {};
    // A repeated key is a fault of the object that repeats it; an unexpected key is named by
    // its own path.
    const bool member_fault =
        error.anchor == json::Anchor::key_end && !error.message.starts_with("unknown field");
    std::vector<Step> path;
    const json::Value* current = &root;
    while (current->source_offset() != target && is_container(*current)) {
        const Child* chosen = nullptr;
        auto children = children_by_position(*current);
        for (const auto& child : children) {
            if (child.value->source_offset() > target) break;
            chosen = &child;
        }
        if (!chosen) break;
        if (chosen->value->source_offset() == target) {
            if (!member_fault) path.push_back(chosen->step);
            break;
        }
        if (!is_container(*chosen->value)) break;
        path.push_back(chosen->step);
        current = chosen->value;
    }
    std::string out;
    for (const auto& step : path) {
        if (step.is_index) {
            out += '[' + std::to_string(step.index) + ']';
        } else {
            if (!out.empty()) out += '.';
            out += step.key;
        }
    }
    return out;
}

JsonRejection JsonRejection::missing_json_content_type() {
    return {RejectionKind::MissingJsonContentType,
            "Expected request with `Content-Type: application/json`"};
}

JsonRejection JsonRejection::body_too_large(std::string transport_detail) {
    return {RejectionKind::BodyTooLarge, std::move(transport_detail)};
}

JsonRejection JsonRejection::body_unreadable(std::string transport_detail) {
    return {RejectionKind::BodyUnreadable, std::move(transport_detail)};
}

JsonRejection JsonRejection::from_read_error(const json::Error& error) {
    if (error.category == json::Category::data)
        return {RejectionKind::DataError,
                "Failed to deserialize the JSON body into the target type: " + error.to_string()};
    return {RejectionKind::SyntaxError,
            "Failed to parse the request body as JSON: " + error.to_string()};
}

bool is_json_content_type(std::string_view content_type) {
    std::string_view essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t'))
        essence.remove_prefix(1);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
        essence.remove_suffix(1);
    std::string lower(essence);
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    });
    constexpr std::string_view kPrefix = "application/";
    if (!lower.starts_with(kPrefix)) return false;
    std::string_view subtype = std::string_view(lower).substr(kPrefix.size());
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

errors::InferenceError rejection_error(const JsonRejection& rejection) {
    using errors::InferenceError;
    using errors::InferenceErrorKind;
    if (rejection.kind == RejectionKind::BodyTooLarge)
        return InferenceError::from_kind(413, InferenceErrorKind::PayloadTooLarge,
                                         "request body too large: " + rejection.detail);
    return InferenceError::invalid_value("invalid JSON request body: " + rejection.detail);
}

}  // namespace corvel_inference_api::json_body
