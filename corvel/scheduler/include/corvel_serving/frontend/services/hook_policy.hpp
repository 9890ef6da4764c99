// What the generation front end needs of the inference hook policies: whether a request enables
// hooks, the two hook calls and the outcome they answer with. The hook policies' own component
// implements the interface; here it is only declared, with the two small request helpers.
#pragma once

#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/request.hpp>

#include <support/async.hpp>
#include <support/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::services {

using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::generation::request::GenerationRequest;

// Text the policy wants pushed into the running decode session.
struct InjectText {
    std::string text;
    bool operator==(const InjectText&) const = default;
};
// An extension field the policy sets on the request.
struct SetExtension {
    std::string key;
    support::json::Value value;
    bool operator==(const SetExtension&) const = default;
};
using ChatHookAction = std::variant<InjectText, SetExtension>;

struct ChatHookOutcome {
    std::vector<ChatHookAction> actions;
    bool operator==(const ChatHookOutcome&) const = default;
};

// The drift window handed to the mid-generation hook.
struct HookWindowRecord {
    int64_t generated_tokens = 0;
    std::array<double, 4> statistics{};
    uint32_t window_tokens = 0;
    uint32_t ratio_count = 0;
    uint32_t event_count = 0;
};

using HookResult = std::expected<ChatHookOutcome, InferenceError>;

class InferenceHookPolicy {
  public:
    virtual ~InferenceHookPolicy() = default;
    virtual support::async::Task<HookResult> after_prefill(const GenerationRequest& request,
                                                           double entropy, double margin) = 0;
    virtual support::async::Task<HookResult> mid_generation(const GenerationRequest& request,
                                                            HookWindowRecord window) = 0;
};

// "corvel_hooks": true, or an object whose "enabled" is true.
bool chat_corvel_hooks_enabled(const GenerationRequest& request);
// Sets the extension fields the outcome names; injected text goes to the session, not here.
void apply_chat_hook_outcome(GenerationRequest& request, const ChatHookOutcome& outcome);

}  // namespace corvel_serving::frontend::services
