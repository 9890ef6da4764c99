// Responses request normalisation and input translation.
#include <algorithm>
#include <utility>

#include "corvel_inference_api/anthropic/normalize.hpp"
#include "corvel_inference_api/common/reasoning.hpp"
#include "corvel_inference_api/responses.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace corvel_inference_api::responses {

namespace {
using errors::InferenceError;
using errors::InferenceErrorKind;

std::string_view path_part(std::string_view path) {
    return path.substr(0, path.find('?'));
}

bool is_true(const json::Value* v) {
    return v && v->is_bool() && v->as_bool();
}

std::optional<json::Value> take(json::Object& object, std::string_view key) {
    json::Value* v = object.find(key);
    if (!v) return std::nullopt;
    json::Value out = std::move(*v);
    object.erase(key);
    return out;
}

std::unexpected<InferenceError> unsupported(std::string message) {
    return std::unexpected(
        InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature, message));
}

std::unexpected<InferenceError> invalid(std::string message,
                                        std::optional<std::string> param = std::nullopt) {
    InferenceError e = InferenceError::invalid_value(message);
    if (param) e = std::move(e).with_param(*param);
    return std::unexpected(std::move(e));
}

json::Value message(std::string_view role, json::Value content) {
    json::Object m;
    m.insert_or_assign("role", role);
    m.insert_or_assign("content", std::move(content));
    return json::Value(std::move(m));
}

json::Value part(std::string_view type, std::string_view key, json::Value value) {
    json::Object p;
    p.insert_or_assign("type", type);
    p.insert_or_assign(key, std::move(value));
    return json::Value(std::move(p));
}

bool names_function_call(const json::Value& item) {
    auto type = item["type"].get_string();
    return type == "function_call" || type == "function_call_output";
}

// A message-shaped input element: a non-empty object with "role" or "content".
bool is_message_item(const json::Value& item) {
    const json::Object* o = item.get_object();
    return o && !o->empty() && (o->contains("role") || o->contains("content"));
}

// Copies the members the block itself carries into the container, unless already there.
void copy_absent(json::Object& container, const json::Value& block,
                 std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (const json::Value* v = block.find(key)) insert_absent(container, key, *v);
}

// The container of a media block: its own member when present (whatever its value), otherwise
// the alternative member, with the block's "url" as the fallback.
std::optional<json::Object> media_container(const json::Value& block, std::string_view member,
                                            std::string_view alternative) {
    std::optional<std::string_view> fallback;
    if (auto url = block["url"].get_string()) fallback = *url;
    if (const json::Value* v = block.find(member)) return object_or_url_container(v, fallback);
    return object_or_url_container(block.find(alternative), fallback);
}

// One chat tool call from a "function_call" item; the arguments text is passed on unparsed.
json::Value push_responses_function_call_value(const json::Value& item) {
    const json::Value* arguments = item.find("arguments");
    std::string arguments_text = "{}";
    if (arguments && !arguments->is_null()) {
        if (auto text = arguments->get_string())
            arguments_text = text->empty() ? "{}" : std::string(*text);
        else
            arguments_text = json::to_string(*arguments);
    }
    std::string call_id;
    if (const json::Value* id = item.find("call_id"))
        call_id = std::string(id->get_string().value_or(""));
    else
        call_id = std::string(item["id"].get_string().value_or(""));
    auto name = item["name"].get_string();
    json::Object function;
    function.insert_or_assign("name", name ? std::string(*name) : std::string("tool"));
    function.insert_or_assign("arguments", std::move(arguments_text));
    json::Object call;
    call.insert_or_assign("id", std::move(call_id));
    call.insert_or_assign("type", "function");
    call.insert_or_assign("function", json::Value(std::move(function)));
    return json::Value(std::move(call));
}

// Calls collect into the assistant message that ends the list, or start a new one.
void push_responses_function_call(std::vector<json::Value>& out, const json::Value& item) {
    json::Value call = push_responses_function_call_value(item);
    if (!out.empty() && out.back()["role"].get_string() == "assistant") {
        json::Object& last = out.back().as_object();
        if (!last.find("tool_calls"))
            last.insert_or_assign("tool_calls", json::Value(json::Array()));
        if (json::Array* calls = last.find("tool_calls")->get_array()) {
            calls->push_back(std::move(call));
            return;
        }
    }
    json::Object m;
    m.insert_or_assign("role", "assistant");
    m.insert_or_assign("content", json::Value());
    json::Array calls;
    calls.push_back(std::move(call));
    m.insert_or_assign("tool_calls", json::Value(std::move(calls)));
    out.emplace_back(std::move(m));
}

}  // namespace

std::string rewrite_path_preserving_query(std::string_view path) {
    std::string out = "/v1/chat/completions";
    if (auto q = path.find('?'); q != std::string_view::npos) out.append(path.substr(q));
    return out;
}

std::optional<std::string> responses_conversation_id(const json::Value& value) {
    if (auto s = value.get_string()) return std::string(*s);
    if (value.is_object()) {
        if (auto id = value["id"].get_string()) return std::string(*id);
        if (auto id = value["conversation_id"].get_string()) return std::string(*id);
    }
    return std::nullopt;
}

void insert_absent(json::Object& object, std::string_view key, json::Value value) {
    if (!object.contains(key)) object.insert_or_assign(key, std::move(value));
}

namespace tools {

errors::Result<bool> normalize_function(json::Value& tool, std::string_view param) {
    json::Object* o = tool.get_object();
    if (!o) return invalid("function tool must be an object", std::string(param));
    if (tool["type"].get_string() != std::optional<std::string_view>("function")) {
        auto refused = unsupported("only function tools are supported");
        refused.error() = std::move(refused.error()).with_param(std::string(param));
        return refused;
    }
    const json::Value* name = o->find("name");
    if (o->find("function")) {
        if (name) return invalid("ambiguous flat and nested function tool", std::string(param));
        return false;
    }
    auto text = name ? name->get_string() : std::nullopt;
    const std::string_view trimmed =
        text ? support::trim_unicode_white_space(*text) : std::string_view();
    if (trimmed.empty())
        return invalid(param == "tool_choice" ? "tool_choice must reference a function by name"
                                              : "function name must be a non-empty string",
                       std::string(param));
    json::Object function;
    for (const auto& [key, value] : *o)
        if (key != "type") function.insert_or_assign(key, value);
    function.insert_or_assign("name", std::string(trimmed));
    json::Object out;
    out.insert_or_assign("type", "function");
    out.insert_or_assign("function", json::Value(std::move(function)));
    tool = json::Value(std::move(out));
    return true;
}

errors::Result<bool> normalize(json::Object& body) {
    bool changed = false;
    if (json::Value* tools = body.find("tools")) {
        json::Array* items = tools->get_array();
        if (!items) return invalid("tools must be an array", "tools");
        for (json::Value& tool : *items) {
            auto rewritten = normalize_function(tool, "tools");
            if (!rewritten) return std::unexpected(rewritten.error());
            changed = changed || *rewritten;
        }
    }
    if (json::Value* choice = body.find("tool_choice"); choice && choice->is_object()) {
        auto rewritten = normalize_function(*choice, "tool_choice");
        if (!rewritten) return std::unexpected(rewritten.error());
        changed = changed || *rewritten;
    }
    return changed;
}

}  // namespace tools

errors::Result<NormalizedCompatRequest> normalize_openai_compat_request(std::string_view path,
                                                                        json::Value& body) {
    const std::string_view route = path_part(path);
    if (route == "/v1/messages") {
        if (auto st = anthropic::normalize::normalize_messages_request(body); !st)
            return std::unexpected(st.error());
        bool stream = is_true(body.find("stream"));
        return NormalizedCompatRequest{rewrite_path_preserving_query(path), std::nullopt, true,
                                       stream ? CompatResponseAdapter::AnthropicMessagesStream
                                              : CompatResponseAdapter::AnthropicMessagesJson};
    }
    json::Object* object = body.get_object();
    if (!object) return NormalizedCompatRequest{};

    NormalizedCompatRequest out;
    for (std::string_view key : {"max_completion_tokens", "max_output_tokens"}) {
        if (auto value = take(*object, key)) {
            out.body_changed = true;
            insert_absent(*object, "max_tokens", std::move(*value));
        }
    }
    if (route == "/v1/chat/completions") {
        auto changed = common::normalize_reasoning_compat_fields(*object);
        if (!changed) return std::unexpected(changed.error());
        out.body_changed = out.body_changed || *changed;
        return out;
    }
    if (route != "/v1/responses") return out;

    if (const json::Value* conversation = object->find("conversation"))
        out.conversation_id = responses_conversation_id(*conversation);
    out.response_adapter = is_true(object->find("stream"))
                               ? CompatResponseAdapter::OpenAiResponsesStream
                               : CompatResponseAdapter::OpenAiResponsesJson;
    auto tools_changed = tools::normalize(*object);
    if (!tools_changed) return std::unexpected(tools_changed.error());
    bool changed = *tools_changed;

    json::Array messages;
    if (auto instructions = take(*object, "instructions")) {
        changed = true;
        if (auto text = instructions->get_string()) {
            std::string_view trimmed = support::trim_unicode_white_space(*text);
            if (!trimmed.empty()) messages.push_back(message("system", json::Value(trimmed)));
        }
    }
    std::optional<json::Value> input = take(*object, "input");
    if (!input) input = take(*object, "messages");
    if (input) {
        auto translated = translate_responses_input_to_messages(*input);
        if (!translated) return std::unexpected(translated.error());
        for (auto& m : *translated)
            messages.push_back(std::move(m));
        changed = true;
    }
    if (!messages.empty()) object->insert_or_assign("messages", json::Value(std::move(messages)));

    std::optional<std::string> cache_key;
    if (const json::Value* previous_id = object->find("previous_response_id");
        previous_id && previous_id->is_string()) {
        auto previous = previous_id->get_string();
        cache_key = std::string(*previous);
    } else if (const json::Value* conversation = object->find("conversation")) {
        cache_key = responses_conversation_id(*conversation);
    }
    if (cache_key) insert_absent(*object, "prompt_cache_key", json::Value(*cache_key));

    for (std::string_view key : {"conversation", "include", "output", "output_text",
                                 "previous_response_id", "store", "text", "truncation"})
        changed = object->erase(key) || changed;

    out.rewritten_path = rewrite_path_preserving_query(path);
    out.body_changed = out.body_changed || changed;
    auto reasoning = common::normalize_reasoning_compat_fields(*object);
    if (!reasoning) return std::unexpected(reasoning.error());
    out.body_changed = out.body_changed || *reasoning;
    return out;
}

bool request_body_requires_json_normalization(std::string_view path, std::string_view body) {
    if (body.empty()) return false;
    const std::string_view route = path_part(path);
    if (route == "/v1/messages" || route == "/v1/responses") return true;
    if (route != "/v1/chat/completions" || !support::utf8::is_valid(body)) return false;
    static constexpr std::string_view kKeys[] = {
        "\"max_completion_tokens\"", "\"max_output_tokens\"", "\"reasoning\"",
        "\"reasoning_effort\"",      "\"thinking_budget\"",   "\"chat_template_kwargs\"",
        "\"enable_thinking\"",       "\"enableThinking\"",    "\"enable_reasoning\"",
        "\"use_reasoning\"",         "\"reasoning_enabled\"", "\"use_thinking\"",
        "\"thinking_enabled\"",      "\"enable_think\"",      "\"think_enabled\""};
    return std::ranges::any_of(
        kKeys, [&](std::string_view key) { return body.find(key) != std::string_view::npos; });
}

// ---- Input translation ----------------------------------------------------------------------

namespace {

// One message item as a chat message.
errors::Status append_message(std::vector<json::Value>& out, const json::Value& item) {
    auto m = translate_responses_input_message(item);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
    return {};
}

// Content blocks (or a list read as blocks) as one user message.
errors::Status append_content_message(std::vector<json::Value>& out, const json::Value& content) {
    auto translated = translate_responses_message_content(content);
    if (!translated) return std::unexpected(translated.error());
    out.push_back(message("user", std::move(*translated)));
    return {};
}

}  // namespace

errors::Result<std::vector<json::Value>> translate_responses_input_to_messages(
    const json::Value& input) {
    std::vector<json::Value> out;
    if (auto text = input.get_string()) {
        out.push_back(message("user", json::Value(*text)));
        return out;
    }
    if (const json::Array* items = input.get_array()) {
        if (std::ranges::any_of(*items, names_function_call))
            return translate_responses_conversation_items(*items);
        if (items->empty()) return out;
        if (std::ranges::all_of(*items, is_message_item)) {
            for (const auto& item : *items)
                if (auto st = append_message(out, item); !st) return std::unexpected(st.error());
            return out;
        }
        if (auto st = append_content_message(out, input); !st) return std::unexpected(st.error());
        return out;
    }
    if (input.is_object()) {
        auto st = input.find("role") || input.find("content") ? append_message(out, input)
                                                              : append_content_message(out, input);
        if (!st) return std::unexpected(st.error());
        return out;
    }
    return unsupported("unsupported /v1/responses input shape");
}

errors::Result<json::Value> translate_responses_input_message(const json::Value& item) {
    if (!item.is_object()) return unsupported("unsupported /v1/responses message shape");
    std::string role = "user";
    if (auto r = item["role"].get_string()) role = *r == "developer" ? "system" : std::string(*r);
    json::Value content("");
    if (const json::Value* c = item.find("content")) {
        auto translated = translate_responses_message_content(*c);
        if (!translated) return std::unexpected(translated.error());
        content = std::move(*translated);
    }
    return message(role, std::move(content));
}

errors::Result<json::Value> translate_responses_message_content(const json::Value& content) {
    if (auto text = content.get_string()) return json::Value(*text);
    if (const json::Array* items = content.get_array()) {
        std::vector<json::Value> parts;
        for (const auto& item : *items) {
            auto p = translate_responses_content_item(item);
            if (!p) return std::unexpected(p.error());
            parts.push_back(std::move(*p));
        }
        return collapse_blocks_if_text_only(std::move(parts));
    }
    if (content.is_object()) {
        auto p = translate_responses_content_item(content);
        if (!p) return std::unexpected(p.error());
        std::vector<json::Value> parts;
        parts.push_back(std::move(*p));
        return collapse_blocks_if_text_only(std::move(parts));
    }
    return unsupported("unsupported /v1/responses input content shape");
}

errors::Result<json::Value> translate_responses_content_item(const json::Value& block) {
    if (!block.is_object()) {
        auto text = block.get_string();
        return part("text", "text", json::Value(text ? *text : std::string_view()));
    }
    std::string kind = "text";
    if (auto t = block["type"].get_string()) kind = *t;
    if (kind == "text" || kind == "input_text" || kind == "output_text") {
        auto text = block["text"].get_string();
        return part("text", "text", json::Value(text ? *text : std::string_view()));
    }
    if (kind == "image" || kind == "image_url" || kind == "input_image") {
        auto container = media_container(block, "image_url", "image");
        if (!container) return invalid("responses input_image block is missing image_url/url");
        return part("image_url", "image_url", json::Value(std::move(*container)));
    }
    if (kind == "audio" || kind == "audio_url" || kind == "input_audio") {
        json::Object container =
            media_container(block, "input_audio", "audio_url").value_or(json::Object());
        copy_absent(container, block,
                    {"data", "format", "mime_type", "vuvi_token", "blob_token", "token"});
        if (container.empty())
            return invalid("responses input_audio block is missing input_audio/audio_url/url");
        return part("input_audio", "input_audio", json::Value(std::move(container)));
    }
    if (kind == "file" || kind == "input_file") {
        auto container = media_container(block, "input_file", "file");
        if (!container) return invalid("responses input_file block is missing input_file/file/url");
        copy_absent(*container, block,
                    {"mime_type", "file_name", "filename", "vuvi_token", "blob_token", "token"});
        return part("input_file", "input_file", json::Value(std::move(*container)));
    }
    return unsupported("unsupported /v1/responses content block type '" + kind + "'");
}

json::Value collapse_blocks_if_text_only(std::vector<json::Value> parts) {
    if (parts.size() == 1)
        if (auto text = std::as_const(parts.front())["text"].get_string())
            return json::Value(*text);
    return json::Value(
        json::Array(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())));
}

std::optional<json::Object> object_or_url_container(const json::Value* value,
                                                    std::optional<std::string_view> fallback_url) {
    if (value) {
        if (auto s = value->get_string()) {
            json::Object o;
            o.insert_or_assign("url", *s);
            return o;
        }
        if (const json::Object* o = value->get_object()) return *o;
    }
    if (fallback_url) {
        json::Object o;
        o.insert_or_assign("url", *fallback_url);
        return o;
    }
    return std::nullopt;
}

errors::Result<std::vector<json::Value>> translate_responses_conversation_items(
    const json::Array& items) {
    std::vector<json::Value> out;
    for (const auto& item : items) {
        auto type = item.is_object() ? item["type"].get_string() : std::nullopt;
        if (type == "reasoning") continue;
        if (type == "function_call") {
            push_responses_function_call(out, item);
            continue;
        }
        if (type == "function_call_output") {
            auto call_id = item["call_id"].get_string();
            if (!call_id) return invalid("function_call_output is missing call_id", "input");
            json::Value content("");
            if (const json::Value* output = item.find("output")) {
                if (output->is_array() || output->is_object()) {
                    auto translated = translate_responses_message_content(*output);
                    if (!translated) return std::unexpected(translated.error());
                    content = std::move(*translated);
                } else if (auto text = output->get_string()) {
                    content = json::Value(*text);
                } else {
                    content = json::Value(json::to_string(*output));
                }
            }
            json::Object m;
            m.insert_or_assign("role", "tool");
            m.insert_or_assign("tool_call_id", *call_id);
            m.insert_or_assign("content", std::move(content));
            out.emplace_back(std::move(m));
            continue;
        }
        auto m = translate_responses_input_message(item);
        if (!m) return std::unexpected(m.error());
        out.push_back(std::move(*m));
    }
    return out;
}

}  // namespace corvel_inference_api::responses
