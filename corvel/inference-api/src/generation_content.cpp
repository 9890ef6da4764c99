#include <set>

#include "corvel_inference_api/generation/content.hpp"
#include "json_util.hpp"
#include "support/encoding.hpp"
#include "support/propagate.hpp"
#include "support/random.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::generation::content {

void MessageContentPart::write_json(json::Writer& w) const {
    w.begin_object().member("type", type).member("text", text);
    detail::write_members(w, extra, {"type", "text"});
    w.end_object();
}

json::Value MessageContentPart::to_value() const {
    json::Object o = extra;
    o.insert_or_assign("type", type);
    o.insert_or_assign("text", text ? json::Value(*text) : json::Value());
    return json::Value(std::move(o));
}

json::Result<MessageContentPart> MessageContentPart::read_json(const json::Value& v) {
    MessageContentPart part;
    json::ObjectReader reader(v, "struct MessageContentPart");
    reader.required("type", part.type);
    reader.optional("text", part.text);
    ZZ_RETURN_IF_ERROR(reader.finish());
    part.extra = detail::unknown_members(v.as_object(), {"type", "text"});
    return part;
}

void MessageContent::write_json(json::Writer& w) const {
    if (const auto* t = text()) {
        w.value(*t);
    } else if (const auto* list = parts()) {
        w.begin_array();
        for (const auto& p : *list)
            p.write_json(w);
        w.end_array();
    } else {
        w.value(*raw());
    }
}

json::Value MessageContent::to_value() const {
    if (const auto* t = text()) return json::Value(*t);
    if (const auto* list = parts()) {
        json::Array items;
        for (const auto& p : *list)
            items.push_back(p.to_value());
        return json::Value(std::move(items));
    }
    return *raw();
}

MessageContent MessageContent::read_json(const json::Value& v) {
    if (auto s = v.get_string()) return MessageContent{std::string(*s)};
    if (const auto* items = v.get_array()) {
        std::vector<MessageContentPart> list;
        list.reserve(items->size());
        for (const auto& item : *items) {
            auto part = MessageContentPart::read_json(item);
            if (!part) return MessageContent{v};
            list.push_back(std::move(*part));
        }
        return MessageContent{std::move(list)};
    }
    return MessageContent{v};
}

void GenerationMessage::write_json(json::Writer& w) const {
    w.begin_object().member("role", role);
    if (content) {
        w.key("content");
        content->write_json(w);
    }
    detail::write_members(w, extra, {"role", "content"});
    w.end_object();
}

std::string GenerationMessage::to_json() const {
    return detail::json_text(*this);
}

json::Value GenerationMessage::to_value() const {
    json::Object o = extra;
    o.insert_or_assign("role", role);
    if (content) o.insert_or_assign("content", content->to_value());
    return json::Value(std::move(o));
}

json::Result<GenerationMessage> GenerationMessage::read_json(const json::Value& v) {
    GenerationMessage m;
    json::ObjectReader reader(v, "struct GenerationMessage");
    reader.required("role", m.role);
    if (const json::Value* c = reader.get("content")) m.content = MessageContent::read_json(*c);
    ZZ_RETURN_IF_ERROR(reader.finish());
    m.extra = detail::unknown_members(v.as_object(), {"role", "content"});
    return m;
}

json::Result<std::vector<GenerationMessage>> read_messages(const json::Value& v) {
    return json::decode_array<GenerationMessage>(v, GenerationMessage::read_json);
}

void write_messages(json::Writer& w, const std::vector<GenerationMessage>& messages) {
    w.begin_array();
    for (const auto& m : messages)
        m.write_json(w);
    w.end_array();
}

namespace {
// A string, or an object's string member `member`.
std::optional<std::string> string_or_member(const json::Value& v, std::string_view member) {
    if (auto s = v.get_string()) return std::string(*s);
    if (auto s = v[member].get_string()) return std::string(*s);
    return std::nullopt;
}
}  // namespace

std::optional<std::string> media_url(const MessageContentPart& part) {
    if (part.extra.empty()) return std::nullopt;
    for (std::string_view key :
         {"image_url", "input_image", "image", "input_audio", "audio", "audio_url", "url"}) {
        if (const json::Value* v = part.extra.find(key))
            if (auto url = string_or_member(*v, "url")) return url;
    }
    return std::nullopt;
}

std::optional<std::string> media_data(const MessageContentPart& part) {
    if (part.extra.empty()) return std::nullopt;
    for (std::string_view key : {"input_audio", "audio", "image", "input_image", "image_url"}) {
        if (const json::Value* v = part.extra.find(key))
            if (auto data = (*v)["data"].get_string()) return std::string(*data);
    }
    return std::nullopt;
}

std::optional<std::string> message_content_to_text(const MessageContent& content) {
    if (const auto* t = content.text()) return *t;
    const auto* list = content.parts();
    if (!list) return std::nullopt;
    std::string out;
    bool first = true;
    for (const auto& p : *list) {
        if (p.type != "text" || !p.text) continue;
        if (!first) out += '\n';
        out += *p.text;
        first = false;
    }
    return out;
}

std::string messages_to_plain_prompt(const std::vector<GenerationMessage>& messages) {
    std::string out;
    bool first = true;
    for (const auto& m : messages) {
        if (!m.content) continue;
        auto text = message_content_to_text(*m.content);
        if (!text || text->empty()) continue;
        if (!first) out += '\n';
        out += *text;
        first = false;
    }
    return out;
}

void ensure_tool_call_ids(std::vector<json::Value>& tool_calls) {
    std::set<std::string, std::less<>> seen;
    for (auto& call : tool_calls) {
        json::Object* object = call.get_object();
        if (!object) continue;
        if (const json::Value* id = object->find("id")) {
            if (auto s = id->get_string(); s && !support::is_blank(*s) && !seen.contains(*s)) {
                seen.emplace(*s);
                continue;
            }
        }
        std::string fresh;
        do {
            fresh = "call_"
                    + support::hex_encode(
                        std::span<const std::uint8_t>(support::Uuid::v4().bytes().data(), 16));
        } while (seen.contains(fresh));
        seen.insert(fresh);
        object->insert_or_assign("id", json::Value(fresh));
    }
}

}  // namespace corvel_inference_api::generation::content
