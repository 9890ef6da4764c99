#include "corvel_inference_api/hooks.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvel_inference_api::hooks {
namespace json = support::json;
using generation::content::GenerationMessage;

namespace {
constexpr std::array<std::string_view, 9> kMediaTypes = {
    "image",       "audio",     "video",     "input_image", "input_audio",
    "input_video", "image_url", "audio_url", "video_url"};
constexpr std::array<std::string_view, 10> kMediaKeys = {
    "image_url", "input_image", "image", "input_audio", "audio",
    "audio_url", "input_video", "video", "video_url",   "url"};

// Inline data becomes a data URL; the declared format names the media type when there is one.
std::string data_url(std::string_view type, const json::Value& holder, std::string_view data) {
    std::string media = "application/octet-stream";
    if (auto format = holder["format"].get_string(); format && !format->empty()) {
        std::string_view family = type.find("audio") != std::string_view::npos   ? "audio"
                                  : type.find("video") != std::string_view::npos ? "video"
                                                                                 : "image";
        media = std::string(family) + "/" + std::string(*format);
    }
    return "data:" + media + ";base64," + std::string(data);
}
}  // namespace

std::optional<std::string> first_chat_media(const std::vector<GenerationMessage>& messages) {
    auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                  [](const GenerationMessage& m) { return m.role == "user"; });
    if (last_user == messages.rend() || !last_user->content) return std::nullopt;
    const auto* parts = last_user->content->parts();
    if (!parts) return std::nullopt;
    for (const auto& part : *parts) {
        if (std::ranges::find(kMediaTypes, part.type) == kMediaTypes.end()) continue;
        for (std::string_view key : kMediaKeys) {
            const json::Value* v = part.extra.find(key);
            if (!v) continue;
            if (auto s = v->get_string()) return std::string(*s);
            if (auto url = (*v)["url"].get_string()) return std::string(*url);
            if (auto data = (*v)["data"].get_string()) return data_url(part.type, *v, *data);
        }
    }
    return std::nullopt;
}

}  // namespace corvel_inference_api::hooks
