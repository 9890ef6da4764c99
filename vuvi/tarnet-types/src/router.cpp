#include "tarnet_types/router.hpp"

#include "tarnet_types/text.hpp"

#include <array>

namespace tarnet_types::router {

using support::json::Value;

std::string_view debug_name(Category c) {
    static constexpr std::string_view kNames[] = {"Code",     "Reasoning", "Chat", "ToolCall",
                                                  "Creative", "Info",      "Image"};
    return kNames[static_cast<int>(c)];
}

std::string_view debug_name(Complexity c) {
    static constexpr std::string_view kNames[] = {"Quick", "Moderate", "Deep"};
    return kNames[static_cast<int>(c)];
}

std::string message_text(const Value& message) {
    const Value& content = message["content"];
    if (auto s = content.get_string()) return std::string(*s);
    std::string out;
    if (const auto* parts = content.get_array()) {
        for (const Value& part : *parts) {
            if (auto t = part["text"].get_string()) {
                out.append(*t);
                out += '\n';
            }
        }
    }
    return out;
}

namespace {

const support::json::Array* messages_of(const Value& body) {
    return body["messages"].get_array();
}

template <std::size_t N>
int count_found(std::string_view text, const std::array<std::string_view, N>& keywords) {
    int n = 0;
    for (auto k : keywords)
        if (text.find(k) != std::string_view::npos) ++n;
    return n;
}

constexpr std::array<std::string_view, 42> kCode = {
    "```",         "def ",         "fn ",      "func ",     "class ",        "import ",
    "function",    "const ",       "let ",     "var ",      "return ",       "write a program",
    "write code",  "implement",    "refactor", "debug",     "fix the bug",   "write a script",
    "code review", "pull request", "git ",     "compile",   "syntax",        "python",
    "javascript",  "typescript",   " rust ",   "golang",    "java ",         "c++",
    " ruby ",      " swift ",      "kotlin",   "algorithm", "binary search", " sort ",
    "regex",       " api ",        " http ",   " sql ",     "database",      " query ",
};

constexpr std::array<std::string_view, 17> kReasoning = {
    "prove",
    "explain why",
    "step by step",
    "calculate",
    "solve",
    "derive",
    "what is the probability",
    "how many",
    "analyze",
    "compare and contrast",
    "evaluate",
    "mathematical",
    "theorem",
    "equation",
    "logic",
    "think carefully",
    "reason about",
};

constexpr std::array<std::string_view, 11> kCreative = {
    "write a story", "write a poem", "creative",     "imagine",    "fiction",  "narrative",
    "compose",       "brainstorm",   "write a song", "screenplay", "dialogue",
};

constexpr std::array<std::string_view, 17> kInfo = {
    "what is",       "who is",     "when did",     "where is", "how does",
    "define ",       "explain ",   "summarize",    "summary",  "overview",
    "tell me about", "describe ",  "what are the", "list the", "difference between",
    "compare ",      "history of",
};

constexpr std::array<std::string_view, 9> kImage = {
    "image",   "picture",           "photo",
    "draw",    "generate an image", "visualize",
    "diagram", "screenshot",        "describe this image",
};

constexpr std::array<std::string_view, 14> kDepth = {
    "architect", "design a system",   "trade-off", "tradeoff", "in depth", "comprehensive",
    "thorough",  "detailed analysis", "long-term", "strategy", "plan for", "duvezi this codebase",
    "rewrite",   "from scratch",
};

}  // namespace

MediaRequirements media_requirements(const Value& body) {
    MediaRequirements m;
    const auto* messages = messages_of(body);
    if (messages == nullptr) return m;
    for (const Value& message : *messages) {
        const auto* parts = message["content"].get_array();
        if (parts == nullptr) continue;
        for (const Value& part : *parts) {
            if (auto type = part["type"].get_string()) {
                if (*type == "image" || *type == "image_url" || *type == "input_image") {
                    m.needs_image = m.has_media = true;
                    continue;
                }
                if (*type == "audio" || *type == "audio_url" || *type == "input_audio") {
                    m.needs_audio = m.has_media = true;
                    continue;
                }
                if (*type == "file" || *type == "input_file") {
                    m.has_media = true;
                    continue;
                }
            }
            if (part.find("image_url") != nullptr || part.find("image") != nullptr)
                m.needs_image = m.has_media = true;
            if (part.find("audio_url") != nullptr || part.find("audio") != nullptr)
                m.needs_audio = m.has_media = true;
        }
    }
    return m;
}

RequestClassification classify(const Value& body) {
    RequestClassification out;
    const auto* messages = messages_of(body);

    std::string working;
    if (messages != nullptr) {
        for (const Value& message : *messages) {
            std::string t = message_text(message);
            if (!t.empty()) {
                working += t;
                working += '\n';
            }
        }
    }
    const std::string text = tarnet_types::text::lower_full(working);

    const MediaRequirements media = media_requirements(body);
    out.has_media = media.has_media;

    if (const auto* tools = body["tools"].get_array(); tools != nullptr && !tools->empty()) {
        out.needs_tools = true;
    } else if (messages != nullptr) {
        for (const Value& message : *messages) {
            const auto* parts = message["content"].get_array();
            if (parts == nullptr) continue;
            for (const Value& part : *parts) {
                auto type = part["type"].get_string();
                if (type && (*type == "tool_use" || *type == "tool_result")) out.needs_tools = true;
            }
        }
    }

    std::size_t last_user_len = 0;
    if (messages != nullptr) {
        for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
            auto role = (*it)["role"].get_string();
            if (role && *role == "user") {
                last_user_len = message_text(*it).size();
                break;
            }
        }
    }
    const std::size_t message_count = messages != nullptr ? messages->size() : 0;

    const int code = count_found(text, kCode);
    const int reasoning = count_found(text, kReasoning);
    const bool creative = count_found(text, kCreative) > 0;
    const int info = count_found(text, kInfo);
    const bool image = count_found(text, kImage) > 0;
    const bool depth = count_found(text, kDepth) > 0;

    bool system_says_code = false;
    if (messages != nullptr) {
        for (const Value& message : *messages) {
            auto role = message["role"].get_string();
            auto content = message["content"].get_string();
            if (!role || *role != "system" || !content) continue;
            std::string lower = tarnet_types::text::lower_full(*content);
            if (lower.find("developer") != std::string::npos
                || lower.find("coding") != std::string::npos
                || lower.find("programmer") != std::string::npos)
                system_says_code = true;
        }
    }

    if (system_says_code) {
        out.category = Category::Code;
    } else if (code >= 2) {
        out.category = Category::Code;
    } else if (code == 1 && reasoning == 0 && !creative) {
        out.category = Category::Code;
    } else if (reasoning >= 2) {
        out.category = Category::Reasoning;
    } else if (creative) {
        out.category = Category::Creative;
    } else if (media.needs_image || image) {
        out.category = Category::Image;
    } else if (out.needs_tools && reasoning == 0 && code == 0) {
        out.category = Category::ToolCall;
    } else if (code == 0 && info >= 2) {
        out.category = Category::Info;
    } else {
        out.category = Category::Chat;
    }

    if (last_user_len > 500 || message_count > 10 || depth) {
        out.complexity = Complexity::Deep;
    } else if (reasoning >= 1 || last_user_len > 59 || message_count > 2) {
        out.complexity = Complexity::Moderate;
    } else {
        out.complexity = Complexity::Quick;
    }
    return out;
}

std::string_view strip_split_suffix(std::string_view name) {
    auto of = name.rfind("-of-");
    if (of == std::string_view::npos) return name;
    std::string_view after = name.substr(of + 4);
    if (after.empty()) return name;
    for (char c : after)
        if (c < '0' || c > '9') return name;
    std::string_view before = name.substr(0, of);
    auto dash = before.rfind('-');
    if (dash == std::string_view::npos) return name;
    std::string_view digits = before.substr(dash + 1);
    if (digits.empty()) return name;
    for (char c : digits)
        if (c < '0' || c > '9') return name;
    return name.substr(0, dash);
}

std::string strip_split_suffix_owned(std::string_view name) {
    return std::string(strip_split_suffix(name));
}

}  // namespace tarnet_types::router
