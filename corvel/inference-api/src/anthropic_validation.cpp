#include "corvel_inference_api/anthropic/validation.hpp"

#include <algorithm>
#include <string>

namespace corvel_inference_api::anthropic::validation {

namespace {
using errors::InferenceError;
using namespace protocol;

std::unexpected<InferenceError> refuse(std::string message) {
    return std::unexpected(InferenceError::invalid_value(message));
}

errors::Status check_thinking(const json::Value& thinking) {
    const json::Object* t = thinking.get_object();
    if (!t) return refuse("thinking must be an object");
    auto type = thinking["type"].get_string();
    if (type == "enabled") {
        if (auto st = reject_json_fields(*t, {"type", "budget_tokens"}, "thinking"); !st) return st;
        const json::Value& budget = thinking["budget_tokens"];
        if (!budget.is_u64() || budget.as_u64() < 1 || budget.as_u64() > 4294967295ull)
            return refuse("thinking.budget_tokens must be a positive integer");
        return {};
    }
    if (type == "adaptive") {
        if (auto st = reject_json_fields(*t, {"type", "display"}, "thinking"); !st) return st;
        if (const json::Value* display = t->find("display")) {
            auto d = display->get_string();
            if (!d) return refuse("thinking.display must be a string");
            if (*d != "omitted" && *d != "summarized")
                return refuse("thinking.display must be `omitted` or `summarized`");
        }
        return {};
    }
    if (type == "disabled") return reject_json_fields(*t, {"type"}, "thinking");
    return refuse("thinking.type must be `adaptive`, `enabled`, or `disabled`");
}

errors::Status check_context_management(const json::Value& value) {
    const json::Object* cm = value.get_object();
    if (!cm) return refuse("context_management must be an object");
    if (auto st = reject_json_fields(*cm, {"edits"}, "context_management"); !st) return st;
    const json::Array* edits = value["edits"].get_array();
    if (!edits) return refuse("context_management.edits must be an array");
    for (std::size_t i = 0; i < edits->size(); ++i) {
        const std::string at = "context_management.edits[" + std::to_string(i) + "]";
        const json::Value& edit = (*edits)[i];
        const json::Object* e = edit.get_object();
        if (!e) return refuse(at + " must be an object");
        if (auto st = reject_json_fields(*e, {"type", "keep"}, at); !st) return st;
        if (edit["type"].get_string() != std::optional<std::string_view>("clear_thinking_20251015")
            || edit["keep"].get_string() != std::optional<std::string_view>("all"))
            return refuse(at + " must be clear_thinking_20251015 with keep `all`");
    }
    return {};
}

errors::Status check_blocks(const AnthropicMessage& message) {
    const auto* blocks = message.content.blocks();
    if (!blocks) return {};
    const bool assistant = message.role == "assistant";
    for (const auto& b : *blocks) {
        if (const auto* use = std::get_if<AnthropicToolUseContent>(&b.block)) {
            if (auto st = reject_fields(use->extra, {}, "tool_use"); !st) return st;
            if (!assistant || use->id.empty() || use->name.empty() || !use->input.is_object())
                return refuse("tool_use requires assistant role, id, name and object input");
        } else if (const auto* result = std::get_if<AnthropicToolResultContent>(&b.block)) {
            if (auto st = validate_cache_control_fields(result->extra, "tool_result"); !st)
                return st;
            if (message.role != "user" || result->tool_use_id.empty())
                return refuse("tool_result requires user role and tool_use_id");
        } else if (const auto* text = std::get_if<AnthropicTextContent>(&b.block)) {
            if (auto st = validate_cache_control_fields(text->extra, "text"); !st) return st;
            if (!text->text) return refuse("text block requires text");
        } else if (assistant) {
            if (auto st = validate_assistant_opaque_block(*b.opaque()); !st) return st;
        }
    }
    return {};
}
}  // namespace

errors::Status reject_fields(const json::Object& map,
                             std::initializer_list<std::string_view> allowed,
                             std::string_view context) {
    return reject_json_fields(map, allowed, context);
}

errors::Status reject_json_fields(const json::Object& object,
                                  std::initializer_list<std::string_view> allowed,
                                  std::string_view context) {
    // Maps are sorted, so the smallest refused key is the one named; an insertion-ordered
    // object is searched the same way.
    const std::string* smallest = nullptr;
    for (const auto& [key, value] : object) {
        if (std::ranges::find(allowed, key) != allowed.end()) continue;
        if (!smallest || key < *smallest) smallest = &key;
    }
    if (smallest) return refuse(std::string(context) + "." + *smallest + " is not supported");
    return {};
}

errors::Status validate_cache_control_fields(const json::Object& map, std::string_view context) {
    if (auto st = reject_fields(map, {"cache_control"}, context); !st) return st;
    const json::Value* cc = map.find("cache_control");
    if (!cc) return {};
    const std::string at = std::string(context) + ".cache_control";
    const json::Object* o = cc->get_object();
    if (!o) return refuse(at + " must be an object");
    if (auto st = reject_json_fields(*o, {"type", "ttl"}, at); !st) return st;
    if ((*cc)["type"].get_string() != std::optional<std::string_view>("ephemeral"))
        return refuse(at + ".type must be `ephemeral`");
    if (const json::Value* ttl = o->find("ttl")) {
        auto t = ttl->get_string();
        if (!t) return refuse(at + ".ttl must be a string");
        if (*t != "5m" && *t != "1h") return refuse(at + ".ttl must be `5m` or `1h`");
    }
    return {};
}

errors::Status validate_assistant_opaque_block(const json::Value& value) {
    const json::Object* o = value.get_object();
    auto type = value["type"].get_string();
    if (!o || !type) return refuse("unsupported assistant content block");
    if (*type == "redacted_thinking") {
        if (auto st = reject_json_fields(*o, {"type", "data"}, "redacted_thinking block"); !st)
            return st;
        if (!value["data"].is_string())
            return refuse("redacted_thinking block requires a data string");
        return {};
    }
    if (*type == "thinking") {
        if (auto st = reject_json_fields(*o, {"type", "thinking", "signature"}, "thinking block");
            !st)
            return st;
        if (!value["thinking"].is_string() || !value["signature"].is_string())
            return refuse("thinking block requires thinking and signature strings");
        return {};
    }
    return refuse("unsupported assistant content block");
}

errors::Status validate_request(const AnthropicMessagesRequest& request) {
    if (request.max_tokens == 0) return refuse("max_tokens must be positive");
    if (auto st = reject_fields(
            request.extra,
            {"vuvo_rudor", "corvel_hooks", "zara_vodiruvavi", "zora_vizez_ivirizo",
             "zovi_zuved_udazuvu_dariru", "prompt_cache_key", "prompt_cache_retention",
             "output_config", "thinking", "context_management"},
            "request");
        !st)
        return st;
    if (const json::Value* output = request.extra.find("output_config")) {
        const json::Object* o = output->get_object();
        if (!o) return refuse("output_config must be an object");
        if (auto st = reject_json_fields(*o, {"effort", "format"}, "output_config"); !st) return st;
    }
    if (const json::Value* thinking = request.extra.find("thinking"))
        if (auto st = check_thinking(*thinking); !st) return st;
    if (const json::Value* cm = request.extra.find("context_management"))
        if (auto st = check_context_management(*cm); !st) return st;
    if (request.metadata)
        if (auto st = reject_fields(request.metadata->extra, {}, "metadata"); !st) return st;
    if (request.system) {
        if (const auto* blocks = request.system->blocks()) {
            for (const auto& block : *blocks) {
                if (block.type != "text" || !block.text)
                    return refuse("system supports text blocks only");
                if (auto st = validate_cache_control_fields(block.extra, "system"); !st) return st;
            }
        }
    }
    if (request.tools) {
        for (std::size_t i = 0; i < request.tools->size(); ++i) {
            const auto& tool = (*request.tools)[i];
            if (auto st = validate_cache_control_fields(tool.extra, "tools"); !st) return st;
            if (!tool.input_schema || !tool.input_schema->is_object())
                return refuse("tools[" + std::to_string(i) + "].input_schema must be an object");
        }
    }
    if (request.tool_choice) {
        if (auto st = reject_fields(request.tool_choice->extra, {"disable_parallel_tool_use"},
                                    "tool_choice");
            !st)
            return st;
        if (const json::Value* d = request.tool_choice->extra.find("disable_parallel_tool_use");
            d && !d->is_bool())
            return refuse("disable_parallel_tool_use must be a boolean");
    }
    for (const auto& message : request.messages)
        if (auto st = check_blocks(message); !st) return st;
    return {};
}

}  // namespace corvel_inference_api::anthropic::validation
