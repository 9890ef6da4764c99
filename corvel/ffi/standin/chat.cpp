#include "chat.hpp"

#include <nlohmann/json.hpp>

namespace corvel_standin {

namespace {

using json = nlohmann::json;

enum class Format { ChatML, Llama3 };

struct Markers {
    Format format;
    const char* name;
    const char* begin;     // before the role
    const char* role_end;  // between role and content
    const char* end;       // after the content
    const char* stop;
};

const Markers kChatML{Format::ChatML, "chatml", "<|im_start|>", "\n", "<|im_end|>\n", "<|im_end|>"};
const Markers kLlama3{Format::Llama3,          "llama3",     "<|start_header_id|>",
                      "<|end_header_id|>\n\n", "<|eot_id|>", "<|eot_id|>"};

}  // namespace

Result<ChatRendered> render_chat(const ChatRequest& request) {
    json messages = json::parse(request.messages_json, nullptr, false);
    if (messages.is_discarded() || !messages.is_array()) {
        return fail(CORVEL_INVALID_ARGUMENT, "messages JSON is not an array");
    }
    const Markers* markers = &kChatML;
    bool fallback = false;
    const std::string& t = request.template_text;
    if (t.find("<|im_start|>") != std::string::npos) {
        markers = &kChatML;
    } else if (t.find("<|start_header_id|>") != std::string::npos) {
        markers = &kLlama3;
    } else {
        fallback = true;
        log_line(3, "corvel_chat_template: unrecognised chat template, falling back to chatml");
    }
    ChatRendered out;
    for (const auto& m : messages) {
        if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) {
            return fail(CORVEL_INVALID_ARGUMENT, "every message needs a text role");
        }
        std::string content;
        if (auto c = m.find("content"); c != m.end()) {
            if (c->is_string()) {
                content = c->get<std::string>();
            } else if (c->is_array()) {
                for (const auto& part : *c) {
                    if (part.is_object() && part.value("type", "") == "text")
                        content += part.value("text", "");
                }
            } else if (!c->is_null()) {
                return fail(CORVEL_INVALID_ARGUMENT, "message content must be text or parts");
            }
        }
        out.prompt += markers->begin;
        out.prompt += m["role"].get<std::string>();
        out.prompt += markers->role_end;
        out.prompt += content;
        out.prompt += markers->end;
    }
    const bool thinking = request.enable_thinking.value_or(true);
    if (request.add_generation_prompt) {
        out.prompt += markers->begin;
        out.prompt += "assistant";
        out.prompt += markers->role_end;
        if (!thinking) out.prompt += "<think>\n\n</think>\n\n";
    }
    json meta = {
        {"format", markers->name},
        {"template_fallback", fallback},
        {"additional_stops", json::array({markers->stop})},
        {"grammar", ""},
        {"grammar_lazy", false},
        {"grammar_triggers", json::array()},
        {"preserved_tokens", json::array({"<think>", "</think>"})},
        {"thinking_forced_open", false},
        {"enable_thinking", thinking},
        {"reasoning_format", request.reasoning_format.empty() ? "none" : request.reasoning_format},
    };
    if (!request.tools_json.empty()) meta["tools_ignored"] = true;
    out.metadata = meta.dump();
    return out;
}

Result<std::string> parse_chat_response(const std::string& text, const std::string& metadata,
                                        bool is_partial) {
    json meta = metadata.empty() ? json::object() : json::parse(metadata, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) {
        return fail(CORVEL_INVALID_ARGUMENT, "chat metadata is not a JSON object");
    }
    std::string content = text;
    if (auto stops = meta.find("additional_stops"); stops != meta.end() && stops->is_array()) {
        for (const auto& s : *stops) {
            if (!s.is_string()) continue;
            const auto stop = s.get<std::string>();
            if (const auto at = content.find(stop); !stop.empty() && at != std::string::npos)
                content.erase(at);
        }
    }
    std::string reasoning;
    const std::string fmt = meta.value("reasoning_format", "none");
    if (fmt != "none") {
        const auto open = content.find("<think>");
        const auto close = content.find("</think>");
        if (close != std::string::npos && (open == std::string::npos || open < close)) {
            const size_t from = open == std::string::npos ? 0 : open + 7;
            reasoning = content.substr(from, close - from);
            content =
                content.substr(0, open == std::string::npos ? 0 : open) + content.substr(close + 8);
        } else if (open != std::string::npos && is_partial) {
            reasoning = content.substr(open + 7);
            content.erase(open);
        }
        auto trim = [](std::string s) {
            const auto a = s.find_first_not_of(" \n\r\t");
            const auto b = s.find_last_not_of(" \n\r\t");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        reasoning = trim(reasoning);
        content = trim(content);
    }
    json msg = {{"role", "assistant"}, {"content", content}};
    if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
    return msg.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace corvel_standin
