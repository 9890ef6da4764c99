// The inference hook policy: how an outside policy admits, watches and steers an OpenAI-style
// exchange (refuse it, change a chat request before generation, inject text while decoding, mark
// a response with a capsule, learn how the exchange ended), the outcome its chat hooks return and
// the helpers that apply such an outcome to a request and find the media a request carries.
//
// Our backends are blocking, so the policy's operations are plain blocking calls made from the
// request's worker thread; implementations are shared and must accept concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel_inference_api/completions.hpp"
#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/generation/content.hpp"
#include "corvel_inference_api/generation/request.hpp"
#include "corvel_inference_api/generation/response.hpp"

namespace corvel_inference_api::http_exchange {
class HttpExchangePolicy;
}

namespace corvel_inference_api::hooks {

using generation::content::GenerationMessage;
using generation::content::MessageContentPart;
using generation::request::GenerationRequest;
using generation::response::CapsuleMarker;
using generation::response::GenerationResponse;

enum class ChatMediaKind : std::uint8_t { Image, Audio, Video };

// One media part of a chat request.
struct ChatMediaRef {
    std::string url;   // a URL or a "data:" URL
    std::string text;  // the message's text parts joined with "\n"; may be empty
    std::size_t message_index = 0;
    std::size_t part_index = 0;
    ChatMediaKind kind = ChatMediaKind::Image;
    bool operator==(const ChatMediaRef&) const = default;
};

struct InjectText {
    std::string text;
    bool operator==(const InjectText&) const = default;
};
// The hook has already turned this media part into text; the part leaves the request.
struct ConsumeMedia {
    ChatMediaRef media;
    bool operator==(const ConsumeMedia&) const = default;
};
using ChatHookAction = std::variant<InjectText, ConsumeMedia>;

struct ChatHookOutcome {
    std::vector<ChatHookAction> actions;  // empty: nothing changes
    bool operator==(const ChatHookOutcome&) const = default;

    static ChatHookOutcome injected(std::string text);
    // The media is consumed before the text is injected, so its part index still holds.
    static ChatHookOutcome injected_with_consumed_media(ChatMediaRef media, std::string text);
};

struct ChatExchangeRoute {
    std::string model;
    std::string exchange_id;
    bool operator==(const ChatExchangeRoute&) const = default;
};

// How a hooked chat exchange ended.
namespace terminal {
struct Completed {
    const GenerationResponse* response;  // the finished response, alive for the call
};
struct BackendError {
    std::uint16_t status;
    std::string message;
};
struct HookFailure {
    std::uint16_t status;
    std::string message;
};
struct ClientCancelled {};
struct StreamCompleted {};
}  // namespace terminal
using ChatTerminalOutcome =
    std::variant<terminal::Completed, terminal::BackendError, terminal::HookFailure,
                 terminal::ClientCancelled, terminal::StreamCompleted>;

// The exchange outcome labels: "completed", "timed_out" (a 504 backend error), "backend_error",
// "policy_denied" (a 403 hook failure), "internal_hook_failure", "client_cancelled".
std::string_view terminal_outcome_label(const ChatTerminalOutcome& outcome);

// What serving hands to `mid_generation`: the tokens generated so far (capped at the largest
// signed 64-bit value) and the decode statistics of its recent tokens.
struct MidGenerationSignal {
    std::uint64_t generated_tokens = 0;
    double mean_entropy = 0;
    double recent_entropy = 0;
    double mean_margin = 0;
    double recent_margin = 0;
    std::uint32_t window_tokens = 0;
    std::uint32_t high_entropy_tokens = 0;
    std::uint32_t low_margin_tokens = 0;
    bool operator==(const MidGenerationSignal&) const = default;
};

class InferenceHookPolicy {
  public:
    virtual ~InferenceHookPolicy() = default;

    virtual bool requires_exchange_lifecycle() const { return false; }
    virtual std::shared_ptr<http_exchange::HttpExchangePolicy> http_exchange_policy() const {
        return nullptr;
    }
    virtual errors::Result<void> admit_effective_chat_completion(const GenerationRequest&,
                                                                 const ChatExchangeRoute&) const {
        return {};
    }
    virtual errors::Result<void> admit_effective_completion(
        const completions::CompletionRequest&, std::string_view /*exchange_id*/) const {
        return {};
    }
    virtual void on_completion_terminal(std::string_view /*exchange_id*/,
                                        std::string_view /*outcome_label*/) const {}
    virtual errors::Result<ChatHookOutcome> before_chat_completion(GenerationRequest&) const {
        return ChatHookOutcome{};
    }
    virtual errors::Result<ChatHookOutcome> after_prefill(GenerationRequest&, double /*entropy*/,
                                                          double /*margin*/) const {
        return ChatHookOutcome{};
    }
    virtual errors::Result<ChatHookOutcome> mid_generation(GenerationRequest&,
                                                           const MidGenerationSignal&) const {
        return ChatHookOutcome{};
    }
    virtual void on_effective_chat_completion(const GenerationRequest&,
                                              const ChatExchangeRoute&) const {}
    virtual void on_chat_completion_terminal(const GenerationRequest&,
                                             std::string_view /*exchange_id*/,
                                             const ChatTerminalOutcome&) const {}
    virtual std::optional<CapsuleMarker> capsule_marker_for_response(
        const GenerationRequest&, const GenerationResponse&) const {
        return std::nullopt;
    }
    virtual bool observes_dispatched_request() const { return false; }
};

// Every action in order: injected text goes to the last user message; a consumed media part is
// removed only while the request still holds that very part.
void apply_chat_hook_outcome(GenerationRequest& request, const ChatHookOutcome& outcome);
// Into the last user message, or a new user message at the end; an empty text changes nothing.
void inject_text_into_chat_messages(std::vector<GenerationMessage>& messages,
                                    std::string_view text);
// In front of a text; as a new first text part of a part list; otherwise the text replaces it.
void inject_text_into_message(GenerationMessage& message, std::string_view text);
// "corvel_hooks" is true; when that key is absent, "vuvo_rudor" is true.
bool chat_corvel_hooks_enabled(const GenerationRequest& request);
// The first media part of the last user message, when its content is a list of parts.
std::optional<ChatMediaRef> first_chat_media(const std::vector<GenerationMessage>& messages);
std::optional<ChatMediaRef> media_from_part(std::size_t message_index, std::size_t part_index,
                                            const MessageContentPart& part, std::string_view text);
// "audio", "audio_url" and "input_audio".
bool is_audio_container(std::string_view key);
// The texts of the outcome's non-empty injections, joined without separator; none when none.
std::optional<std::string> hook_injected_text(const ChatHookOutcome& outcome);

}  // namespace corvel_inference_api::hooks
