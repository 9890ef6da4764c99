#include "corvel_inference_api/guardrails/engine.hpp"

#include <array>

#include "corvel_guardrails/tools.hpp"
#include "corvel_inference_api/guardrails/tools.hpp"

namespace corvel_inference_api::guardrails {

namespace json = support::json;
namespace contract_ns = corvel_guardrails::request_contract;
using contract_ns::ZaraVodiruvavi;

std::string_view reason_label(GuardrailBypassReason reason) {
    static constexpr std::array<std::string_view, 7> kLabels = {
        "disabled",           "streaming",
        "no_contract",        "unsupported_surface",
        "reserved_collision", "mixed_tools_structured",
        "after_tool_result"};
    return kLabels[static_cast<std::size_t>(reason)];
}

std::string_view decision_label(const GuardrailRequestOutcome& outcome) {
    if (const auto* bypass = std::get_if<outcome::Bypass>(&outcome)) {
        switch (bypass->reason) {
            case GuardrailBypassReason::UnsupportedSurface:
            case GuardrailBypassReason::ReservedCollision:
            case GuardrailBypassReason::MixedToolsStructured:
                return "unsupported";
            default:
                return "bypassed";
        }
    }
    if (std::holds_alternative<outcome::Reject>(outcome)) return "rejected";
    return "eligible";
}

std::optional<std::string_view> decision_reason_label(const GuardrailRequestOutcome& outcome) {
    if (const auto* bypass = std::get_if<outcome::Bypass>(&outcome))
        return reason_label(bypass->reason);
    if (const auto* reject = std::get_if<outcome::Reject>(&outcome)) {
        switch (reject->kind) {
            case GuardrailErrorKind::ReservedToolName:
                return "reserved_collision";
            case GuardrailErrorKind::UnsupportedCombination:
                return "mixed_tools_structured";
            default:
                return "unsupported_surface";
        }
    }
    return std::nullopt;
}

void suppress_implicit_thinking(const GenerationRequest& client, GenerationRequest& guarded) {
    if (client.reasoning || client.reasoning_effort) return;
    static constexpr std::array<std::string_view, 9> kThinkingKeys = {
        "enable_thinking",  "enableThinking",    "enable_reasoning",
        "use_reasoning",    "reasoning_enabled", "use_thinking",
        "thinking_enabled", "enable_think",      "think_enabled"};
    if (client.extra.find("thinking_budget")) return;
    for (std::string_view key : kThinkingKeys)
        if (client.extra.find(key)) return;
    if (const json::Value* kwargs = client.extra.find("chat_template_kwargs"))
        if (const json::Object* object = kwargs->get_object())
            for (std::string_view key : kThinkingKeys)
                if (object->find(key)) return;
    common::ReasoningConfig off;
    off.enabled = false;
    guarded.reasoning = off;
    guarded.reasoning_effort = common::ReasoningEffort::None;
}

PreparedGuardrailRequest GuardrailEngine::prepare_request(const GenerationRequest& request) const {
    PreparedGuardrailRequest prepared;
    GuardrailRequestState& state = prepared.state;
    state.contract = from_request(request);
    state.model = request.model;
    state.stream = request.stream;
    state.after_tool_result = !request.messages.empty() && request.messages.back().role == "tool";
    state.mode = policy_.mode;
    state.zara_vodiruvavi = state.contract.zara_vodiruvavi;
    const auto& contract = state.contract;
    const bool enforce = state.mode == GuardrailMode::enforce;

    auto decide = [&]() -> GuardrailRequestOutcome {
        using R = GuardrailBypassReason;
        if (state.mode == GuardrailMode::disabled) return outcome::Bypass{R::Disabled};
        if (state.stream) return outcome::Bypass{R::Streaming};
        if (state.mode == GuardrailMode::metrics
            && state.zara_vodiruvavi == ZaraVodiruvavi::ForceOff)
            return outcome::Bypass{R::Disabled};
        if (state.zara_vodiruvavi != ZaraVodiruvavi::ForceOn
            && policy_.small_model_policy != corvel_guardrails::policy::SmallModelPolicy::all) {
            auto size = corvel_guardrails::tools::model_param_size_b(request.model);
            if (!size || *size > policy_.small_param_threshold_b)
                return outcome::Bypass{R::NoContract};
        }
        if (!contract.declares_tools() && !contract.requests_structured_output())
            return outcome::Bypass{R::NoContract};
        if (corvel_guardrails::tools::request_uses_reserved_tool_name(
                contract, policy_.reserved_tool_prefix)) {
            if (enforce) return outcome::Reject{GuardrailErrorKind::ReservedToolName};
            return outcome::Bypass{R::ReservedCollision};
        }
        if (contract.requests_structured_output()
            && (contract.declares_tools()
                || std::holds_alternative<contract_ns::tool_choice::Function>(contract.tool_choice)
                || contract.parallel_tool_calls == contract_ns::ParallelToolCalls::Disallowed)) {
            if (enforce) return outcome::Reject{GuardrailErrorKind::UnsupportedCombination};
            return outcome::Bypass{R::MixedToolsStructured};
        }
        if (std::holds_alternative<contract_ns::structured_output::Unsupported>(
                contract.structured_output)) {
            if (enforce) return outcome::Reject{GuardrailErrorKind::UnsupportedSchemaFeature};
            return outcome::Bypass{R::UnsupportedSurface};
        }
        if (state.after_tool_result) return outcome::Bypass{R::AfterToolResult};

        GenerationRequest guarded = request;
        const bool open_choice =
            std::holds_alternative<contract_ns::tool_choice::Unspecified>(contract.tool_choice)
            || std::holds_alternative<contract_ns::tool_choice::Auto>(contract.tool_choice);
        if (contract.declares_tools()) {
            if (open_choice) append_vuvi_respond_tool(guarded);
        } else if (const auto* spec = std::get_if<contract_ns::structured_output::Spec>(
                       &contract.structured_output)) {
            append_vuvi_emit_structured_tool(guarded, spec->spec);
            guarded.tool_choice.reset();
            guarded.response_format.reset();
        }
        suppress_implicit_thinking(request, guarded);
        return outcome::Eligible{std::move(guarded)};
    };
    prepared.outcome = decide();
    return prepared;
}

}  // namespace corvel_inference_api::guardrails
