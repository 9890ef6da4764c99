#include "corvel_inference_api/hooks.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "support/text.hpp"

namespace corvel_inference_api::hooks {
namespace json = support::json;
using generation::content::MessageContent;

ChatHookOutcome ChatHookOutcome::injected(std::string text) {
    return ChatHookOutcome{{InjectText{std::move(text)}}};
}

ChatHookOutcome ChatHookOutcome::injected_with_consumed_media(ChatMediaRef media,
                                                              std::string text) {
    return ChatHookOutcome{{ConsumeMedia{std::move(media)}, InjectText{std::move(text)}}};
}

std::string_view terminal_outcome_label(const ChatTerminalOutcome& outcome) {
    struct Label {
        std::string_view operator()(const terminal::Completed&) const { return "completed"; }
        std::string_view operator()(const terminal::StreamCompleted&) const { return "completed"; }
        std::string_view operator()(const terminal::BackendError& e) const {
            return e.status == 504 ? "timed_out" : "backend_error";
        }
        std::string_view operator()(const terminal::HookFailure& e) const {
            return e.status == 403 ? "policy_denied" : "internal_hook_failure";
        }
        std::string_view operator()(const terminal::ClientCancelled&) const {
            return "client_cancelled";
        }
    };
    return std::visit(Label{}, outcome);
}

void inject_text_into_message(GenerationMessage& message, std::string_view text) {
    if (message.content) {
        if (auto* old = std::get_if<std::string>(&message.content->shape)) {
            *old = std::string(text) + *old;
            return;
        }
        if (auto* parts = std::get_if<std::vector<MessageContentPart>>(&message.content->shape)) {
            parts->insert(parts->begin(), MessageContentPart{"text", std::string(text), {}});
            return;
        }
    }
    message.content = MessageContent{std::string(text)};
}

void inject_text_into_chat_messages(std::vector<GenerationMessage>& messages,
                                    std::string_view text) {
    if (text.empty()) return;
    auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                  [](const GenerationMessage& m) { return m.role == "user"; });
    if (last_user != messages.rend()) {
        inject_text_into_message(*last_user, text);
        return;
    }
    messages.push_back(GenerationMessage{"user", MessageContent{std::string(text)}, {}});
}

namespace {

void consume_media(GenerationRequest& request, const ChatMediaRef& target) {
    if (target.message_index >= request.messages.size()) return;
    GenerationMessage& message = request.messages[target.message_index];
    if (message.role != "user" || !message.content) return;
    auto* parts = std::get_if<std::vector<MessageContentPart>>(&message.content->shape);
    if (!parts || target.part_index >= parts->size()) return;
    auto current =
        media_from_part(target.message_index, target.part_index, (*parts)[target.part_index], "");
    if (!current || current->kind != target.kind || current->url != target.url) return;
    parts->erase(parts->begin() + static_cast<std::ptrdiff_t>(target.part_index));
}

std::optional<ChatMediaKind> media_kind(std::string_view type) {
    if (type == "image" || type == "input_image" || type == "image_url")
        return ChatMediaKind::Image;
    if (type == "audio" || type == "input_audio" || type == "audio_url")
        return ChatMediaKind::Audio;
    if (type == "video" || type == "input_video" || type == "video_url")
        return ChatMediaKind::Video;
    return std::nullopt;
}

constexpr std::array<std::string_view, 10> kMediaKeys = {
    "image_url", "input_image", "image", "input_audio", "audio",
    "audio_url", "input_video", "video", "video_url",   "url"};

std::string_view fallback_mime(std::string_view key) {
    if (is_audio_container(key)) return "audio/wav";
    if (key == "video" || key == "video_url" || key == "input_video") return "video/mp4";
    return "image/png";
}

std::string_view format_mime(std::string_view format, std::string_view key) {
    const bool audio = is_audio_container(key);
    if (format == "flac") return "audio/flac";
    if (format == "opus" || format == "ogg") return "audio/ogg";
    if (format == "wav") return "audio/wav";
    if (format == "mp3") return "audio/mpeg";
    if (format == "mpeg" || format == "mpga") return audio ? "audio/mpeg" : fallback_mime(key);
    if (format == "m4a") return audio ? "audio/mp4" : fallback_mime(key);
    if (format == "mp4") return audio ? "audio/mp4" : "video/mp4";
    if (format == "webm") return audio ? "audio/webm" : "video/webm";
    if (format == "png") return "image/png";
    if (format == "jpg" || format == "jpeg") return "image/jpeg";
    if (format == "gif") return "image/gif";
    if (format == "webp") return "image/webp";
    return fallback_mime(key);
}

std::string bare_data_mime(const json::Value& holder, std::string_view key) {
    const json::Value* declared = holder.find("mime_type");
    if (!declared) declared = holder.find("media_type");
    if (declared) {
        if (auto s = declared->get_string()) {
            auto trimmed = support::trim_unicode_white_space(*s);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    if (auto format = holder["format"].get_string()) {
        std::string f(support::trim_unicode_white_space(*format));
        f.erase(
            0, f.find_first_not_of('.') == std::string::npos ? f.size() : f.find_first_not_of('.'));
        for (char& c : f)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return std::string(format_mime(f, key));
    }
    return std::string(fallback_mime(key));
}

std::optional<std::string> url_of(const json::Value& value, std::string_view key) {
    if (auto s = value.get_string()) return std::string(*s);
    if (auto url = value["url"].get_string()) return std::string(*url);
    if (auto data = value["data"].get_string()) {
        auto trimmed = data->substr(std::min(data->size(), data->find_first_not_of(" \t\r\n\f\v")));
        if (trimmed.starts_with("data:")) return std::string(*data);
        return "data:" + bare_data_mime(value, key) + ";base64," + std::string(*data);
    }
    return std::nullopt;
}

}  // namespace

void apply_chat_hook_outcome(GenerationRequest& request, const ChatHookOutcome& outcome) {
    for (const auto& action : outcome.actions) {
        if (const auto* inject = std::get_if<InjectText>(&action))
            inject_text_into_chat_messages(request.messages, inject->text);
        else
            consume_media(request, std::get<ConsumeMedia>(action).media);
    }
}

bool chat_corvel_hooks_enabled(const GenerationRequest& request) {
    const json::Value* flag = request.extra.find("corvel_hooks");
    if (!flag) flag = request.extra.find("vuvo_rudor");
    return flag && flag->get_bool() == true;
}

bool is_audio_container(std::string_view key) {
    return key == "audio" || key == "audio_url" || key == "input_audio";
}

std::optional<ChatMediaRef> media_from_part(std::size_t message_index, std::size_t part_index,
                                            const MessageContentPart& part, std::string_view text) {
    auto kind = media_kind(part.type);
    if (!kind) return std::nullopt;
    for (std::string_view key : kMediaKeys) {
        const json::Value* value = part.extra.find(key);
        if (!value) continue;
        if (auto url = url_of(*value, key))
            return ChatMediaRef{std::move(*url), std::string(text), message_index, part_index,
                                *kind};
    }
    return std::nullopt;
}

std::optional<ChatMediaRef> first_chat_media(const std::vector<GenerationMessage>& messages) {
    auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                  [](const GenerationMessage& m) { return m.role == "user"; });
    if (last_user == messages.rend() || !last_user->content) return std::nullopt;
    const auto* parts = last_user->content->parts();
    if (!parts) return std::nullopt;
    const std::size_t message_index =
        static_cast<std::size_t>(std::distance(last_user, messages.rend())) - 1;
    std::string text;
    bool first = true;
    for (const auto& part : *parts) {
        if (part.type != "text" || !part.text) continue;
        if (!first) text += '\n';
        text += *part.text;
        first = false;
    }
    for (std::size_t i = 0; i < parts->size(); ++i)
        if (auto media = media_from_part(message_index, i, (*parts)[i], text)) return media;
    return std::nullopt;
}

std::optional<std::string> hook_injected_text(const ChatHookOutcome& outcome) {
    std::optional<std::string> joined;
    for (const auto& action : outcome.actions)
        if (const auto* inject = std::get_if<InjectText>(&action); inject && !inject->text.empty())
            joined = joined.value_or("") + inject->text;
    return joined;
}

}  // namespace corvel_inference_api::hooks
