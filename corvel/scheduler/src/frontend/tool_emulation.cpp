#include <corvel_serving/frontend/tool_emulation.hpp>

#include <corvel_inference_api/generation/content.hpp>

#include <support/text.hpp>
#include <support/utf8.hpp>

#include <algorithm>
#include <cstdlib>

namespace corvel_serving::frontend::tool_emulation {

using corvel_inference_api::generation::content::message_content_to_text;
using corvel_inference_api::generation::content::MessageContent;

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

constexpr std::string_view kHeader =
    "# Tool calling\n"
    "\n"
    "You can call tools. To call a tool, emit a single line beginning with TOOL_CALL followed "
    "by a JSON object with \"name\" and \"arguments\":\n"
    "\n"
    "TOOL_CALL {\"name\": \"the_tool_name\", \"arguments\": {\"arg\": \"value\"}}\n"
    "\n"
    "Emit the line exactly, on its own line, with valid JSON. Use the exact argument names "
    "shown below. Call a tool only when it is needed; otherwise answer normally.\n"
    "\n"
    "## Available tools\n"
    "\n";

std::string_view trim(std::string_view s) {
    return support::trim_unicode_white_space(s);
}

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string message_text(const GenerationMessage& m) {
    if (!m.content) return {};
    return message_content_to_text(*m.content).value_or(std::string());
}

GenerationMessage text_message(std::string role, std::string text) {
    GenerationMessage m;
    m.role = std::move(role);
    m.content = MessageContent{std::move(text)};
    return m;
}

// Where the object starting at `open` (a '{') closes, counting braces outside JSON strings.
std::optional<size_t> matching_brace(std::string_view text, size_t open) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return i;
        }
    }
    return std::nullopt;
}

// A call object after the marker that ends at `marker_end`: its parsed value, trimmed name and
// the position just past its closing brace.
struct Candidate {
    json::Value object;
    std::string name;
    size_t end = 0;
};

std::optional<Candidate> candidate_after(std::string_view text, size_t marker_end) {
    size_t i = marker_end;
    // Unicode white space first, then colons, then ASCII white space.
    while (i < text.size()) {
        const auto d = support::utf8::decode(text, i);
        if (!d || !support::is_unicode_white_space(d->code_point)) break;
        i += d->length;
    }
    while (i < text.size() && text[i] == ':')
        ++i;
    while (i < text.size() && ascii_space(text[i]))
        ++i;
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    const auto close = matching_brace(text, i);
    if (!close) return std::nullopt;
    auto value = json::parse(text.substr(i, *close - i + 1));
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* name = value->find("name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    const std::string_view trimmed = trim(name->as_string());
    if (trimmed.empty()) return std::nullopt;
    return Candidate{std::move(*value), std::string(trimmed), *close + 1};
}

}  // namespace

bool template_supports_native_tool_calls(std::string_view chat_metadata) {
    const auto meta = json::parse(chat_metadata);
    if (!meta) return false;
    if (const json::Value* triggers = meta->find("grammar_triggers");
        triggers != nullptr && triggers->is_array() && !triggers->as_array().empty())
        return true;
    const json::Value* parser_text = meta->find("chat_parser");
    if (parser_text == nullptr || !parser_text->is_string()) return false;
    const auto parser = json::parse(parser_text->as_string());
    if (!parser) return false;
    const json::Value* parsers = parser->find("parsers");
    if (parsers == nullptr || !parsers->is_array()) return false;
    for (const json::Value& p : parsers->as_array()) {
        const json::Value* type = p.find("type");
        const json::Value* tag = p.find("tag");
        if (type == nullptr || !type->is_string() || type->as_string() != "tag") continue;
        if (tag == nullptr || !tag->is_string()) continue;
        const std::string_view t = tag->as_string();
        if (t == "tool" || t.starts_with("tool-")) return true;
    }
    return false;
}

bool should_emulate_tool_calls(std::string_view chat_metadata) {
    if (const char* forced = std::getenv(kForceEnvironment)) {
        if (support::utf8::is_valid(forced)) {
            std::string value(trim(forced));
            std::transform(value.begin(), value.end(), value.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!value.empty() && value != "0" && value != "false") return true;
        }
    }
    return !template_supports_native_tool_calls(chat_metadata);
}

std::optional<std::string> build_emulation_instruction(const json::Value& tools) {
    if (!tools.is_array()) return std::nullopt;
    std::vector<const json::Value*> objects;
    for (const json::Value& element : tools.as_array()) {
        const json::Value* function = element.find("function");
        if (function != nullptr && function->is_object()) {
            objects.push_back(function);
        } else if (element.is_object()) {
            objects.push_back(&element);
        }
    }
    if (objects.empty()) return std::nullopt;
    std::string out(kHeader);
    for (const json::Value* tool : objects) {
        const json::Value* name = tool->find("name");
        if (name == nullptr || !name->is_string()) continue;
        out += "- ";
        out += name->as_string();
        if (const json::Value* d = tool->find("description"); d != nullptr && d->is_string()) {
            const std::string_view description = trim(d->as_string());
            if (!description.empty()) {
                out += ": ";
                out += description;
            }
        }
        const json::Value* schema = tool->find("parameters");
        if (schema == nullptr) schema = tool->find("input_schema");
        const json::Value* properties = schema != nullptr ? schema->find("properties") : nullptr;
        if (properties != nullptr && properties->is_object()) {
            std::vector<std::string_view> required;
            if (const json::Value* r = schema->find("required"); r != nullptr && r->is_array()) {
                for (const json::Value& n : r->as_array()) {
                    if (n.is_string()) required.push_back(n.as_string());
                }
            }
            std::vector<std::pair<std::string_view, const json::Value*>> entries;
            for (const auto& [key, value] : properties->as_object())
                entries.emplace_back(key, &value);
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            out += "\n  arguments: {";
            for (size_t i = 0; i < entries.size(); ++i) {
                if (i > 0) out += ", ";
                out += entries[i].first;
                if (std::find(required.begin(), required.end(), entries[i].first) == required.end())
                    out += '?';
                out += ": ";
                const json::Value* type = entries[i].second->find("type");
                out += type != nullptr && type->is_string() ? type->as_string() : "string";
            }
            out += '}';
        }
        out += '\n';
    }
    return out;
}

std::vector<GenerationMessage> rewrite_history_for_emulation(
    const std::vector<GenerationMessage>& messages, std::string_view instruction) {
    std::vector<GenerationMessage> out;
    out.reserve(messages.size() + 1);
    bool system_rewritten = false;
    for (const GenerationMessage& m : messages) {
        std::string text = message_text(m);
        if (m.role == "tool") {
            out.push_back(text_message("user", "Tool result: " + text));
        } else if (m.role == "system" && !system_rewritten) {
            system_rewritten = true;
            std::string content(instruction);
            if (!trim(text).empty()) {
                content += "\n\n# Task context\n\n";
                content += text;
            }
            out.push_back(text_message("system", std::move(content)));
        } else if (m.role == "assistant") {
            std::vector<std::string> lines;
            if (const json::Value* calls = m.extra.find("tool_calls");
                calls != nullptr && calls->is_array()) {
                for (const json::Value& call : calls->as_array()) {
                    const json::Value* function = call.find("function");
                    if (function == nullptr || !function->is_object()) continue;
                    const json::Value* name = function->find("name");
                    if (name == nullptr || !name->is_string() || name->as_string().empty())
                        continue;
                    json::Value arguments = json::Value::object();
                    if (const json::Value* a = function->find("arguments")) {
                        if (a->is_string()) {
                            if (auto parsed = json::parse(a->as_string())) {
                                arguments = std::move(*parsed);
                            } else {
                                json::Object raw;
                                raw.insert_or_assign("_raw", json::Value(a->as_string()));
                                arguments = json::Value(std::move(raw));
                            }
                        } else {
                            arguments = *a;
                        }
                    }
                    json::Object line;
                    line.insert_or_assign("name", json::Value(name->as_string()));
                    line.insert_or_assign("arguments", std::move(arguments));
                    lines.push_back(std::string(kMarker) + " "
                                    + json::to_string(json::Value(std::move(line))));
                }
            }
            std::string content;
            if (lines.empty()) {
                content = std::move(text);
            } else {
                if (!trim(text).empty()) content = text + "\n";
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (i > 0) content += '\n';
                    content += lines[i];
                }
            }
            out.push_back(text_message("assistant", std::move(content)));
        } else {
            out.push_back(text_message(m.role, std::move(text)));
        }
    }
    if (!system_rewritten)
        out.insert(out.begin(), text_message("system", std::string(instruction)));
    return out;
}

std::string strip_think_blocks(std::string_view text) {
    std::string out;
    for (;;) {
        const size_t open = text.find(kThinkOpen);
        if (open == std::string_view::npos) {
            out += text;
            return out;
        }
        out += text.substr(0, open);
        const size_t close = text.find(kThinkClose, open + kThinkOpen.size());
        if (close == std::string_view::npos) return out;
        text = text.substr(close + kThinkClose.size());
    }
}

std::string partial_emulation_text(std::string_view text) {
    std::string visible = strip_think_blocks(text);
    if (const size_t at = visible.find(kMarker); at != std::string::npos) {
        visible.resize(at);
        return visible;
    }
    // A tail that may still grow into the marker stays back; so does one that may grow into an
    // opening think tag, since that tag would later hide what follows it and text already shown
    // could not be taken back.
    size_t hold = 0;
    for (std::string_view pattern : {kMarker, kThinkOpen}) {
        for (size_t k = std::min(pattern.size() - 1, visible.size()); k > hold; --k) {
            if (std::string_view(visible).ends_with(pattern.substr(0, k))) {
                hold = k;
                break;
            }
        }
    }
    visible.resize(visible.size() - hold);
    return visible;
}

EmulatedToolCalls parse_emulated_tool_calls(std::string_view input,
                                            const std::vector<std::string>& allowed) {
    const std::string text = strip_think_blocks(input);
    const std::string_view t = text;
    EmulatedToolCalls out;
    std::string content;
    size_t read = 0;
    for (;;) {
        const size_t marker = t.find(kMarker, read);
        if (marker == std::string_view::npos) {
            content += t.substr(read);
            break;
        }
        auto candidate = candidate_after(t, marker + kMarker.size());
        const bool allowed_name =
            candidate
            && (allowed.empty()
                || std::find(allowed.begin(), allowed.end(), candidate->name) != allowed.end());
        if (!allowed_name) {
            content += t.substr(read, marker + kMarker.size() - read);
            read = marker + kMarker.size();
            continue;
        }
        std::string arguments;
        const json::Value* a = candidate->object.find("arguments");
        if (a != nullptr && a->is_string()) {
            arguments = a->as_string();
        } else if (a != nullptr) {
            arguments = json::to_string(*a);
        } else {
            arguments = "{}";
        }
        json::Object function;
        function.insert_or_assign("name", json::Value(candidate->name));
        function.insert_or_assign("arguments", json::Value(arguments));
        json::Object call;
        call.insert_or_assign("type", json::Value("function"));
        call.insert_or_assign("function", json::Value(std::move(function)));
        out.calls.emplace_back(std::move(call));
        content += t.substr(read, marker - read);
        read = candidate->end;
    }
    const std::string_view trimmed = trim(content);
    if (!trimmed.empty()) out.content = std::string(trimmed);
    return out;
}

bool emulated_tool_call_complete(std::string_view input) {
    const std::string text = strip_think_blocks(input);
    for (size_t at = text.find(kMarker); at != std::string::npos;
         at = text.find(kMarker, at + kMarker.size())) {
        if (candidate_after(text, at + kMarker.size())) return true;
    }
    return false;
}

}  // namespace corvel_serving::frontend::tool_emulation
