#include <algorithm>

#include "corvel_guardrails/content.hpp"
#include "corvel_guardrails/tools.hpp"
#include "corvel_inference_api/guardrails/engine.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::guardrails {

namespace json = support::json;
namespace contract_ns = corvel_guardrails::request_contract;
using corvel_guardrails::tools::kEmitStructuredTool;
using corvel_guardrails::tools::kRespondTool;
using K = GuardrailReplyKind;

std::vector<json::Value> normalized_tool_calls(const std::vector<ParsedToolCall>& calls) {
    std::vector<json::Value> out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        json::Object function;
        function.insert_or_assign("name", calls[i].name);
        function.insert_or_assign("arguments", json::to_string(json::Value(calls[i].arguments)));
        json::Object call;
        call.insert_or_assign("id", "call_guardrail_" + std::to_string(i));
        call.insert_or_assign("type", "function");
        call.insert_or_assign("function", json::Value(std::move(function)));
        out.emplace_back(std::move(call));
    }
    return out;
}

namespace {

ClassifiedGuardrailResponse failure(K kind, std::optional<common::FinishReason> finish) {
    ClassifiedGuardrailResponse r;
    r.kind = kind;
    r.finish_reason = finish;
    return r;
}

// The calls of a reply, or the failure met while reading them.
std::variant<std::vector<ParsedToolCall>, K> read_calls(const json::Value& value,
                                                        const std::vector<std::string>& allowed) {
    const json::Array* list = value.get_array();
    json::Array single;
    if (!list) {
        const json::Object* object = value.get_object();
        if (!object) return K::TextInsteadOfCall;
        if (const json::Value* inner = object->find("tool_calls"); inner && inner->is_array()) {
            list = inner->get_array();
        } else {
            single.push_back(value);
            list = &single;
        }
    }
    if (list->empty()) return K::TextInsteadOfCall;
    std::vector<ParsedToolCall> calls;
    for (const auto& call : *list) {
        // Replies name their calls in "function"."name", "name" or a text "function" only.
        auto found = corvel_guardrails::tools::tool_call_name_and_arguments(call, false);
        if (!found) return K::TextInsteadOfCall;
        auto [name, arguments] = *found;
        if (std::ranges::find(allowed, name) == allowed.end()) return K::ToolNotAllowed;
        std::optional<json::Object> parsed;
        if (const json::Object* o = arguments->get_object()) {
            parsed = *o;
        } else if (auto text = arguments->get_string()) {
            auto v = json::parse(*text);
            if (v && v->is_object()) parsed = v->as_object();
        }
        if (!parsed)
            return name == kEmitStructuredTool ? K::InvalidStructuredArguments
                                               : K::InvalidToolArguments;
        calls.push_back(ParsedToolCall{std::string(name), std::move(*parsed)});
    }
    return calls;
}

}  // namespace

ClassifiedGuardrailResponse classify_response(
    const PreparedGuardrailRequest& prepared,
    const generation::response::GenerationResponse& reply) {
    const auto& contract = prepared.state.contract;
    if (reply.choices.empty()) return failure(K::Empty, std::nullopt);
    const auto& choice = reply.choices.front();
    const auto finish = choice.finish_reason;
    const std::string visible =
        corvel_guardrails::content::strip_thinking_blocks(choice.message.content.value_or(""));
    const auto& raw_calls = choice.message.tool_calls;
    const auto* spec =
        std::get_if<contract_ns::structured_output::Spec>(&contract.structured_output);

    if (!visible.empty()) {
        if (raw_calls) {
            auto r = failure(K::MixedOutput, finish);
            r.text = visible;
            r.tool_calls = *raw_calls;
            return r;
        }
        if (std::holds_alternative<contract_ns::tool_choice::None>(contract.tool_choice)
            && !contract.requests_structured_output()) {
            auto r = failure(K::PlainText, finish);
            r.text = visible;
            return r;
        }
        return failure(K::TextInsteadOfCall, finish);
    }
    if (!raw_calls) return failure(K::Empty, std::nullopt);
    if (!contract.declares_tools() && spec && raw_calls->is_object()) {
        if (!spec->spec.validate_payload(*raw_calls))
            return failure(K::InvalidStructuredArguments, finish);
        auto r = failure(K::Structured, finish);
        r.structured_payload = *raw_calls;
        return r;
    }

    std::vector<std::string> allowed = contract.tool_names();
    if (const auto* eligible = std::get_if<outcome::Eligible>(&prepared.outcome))
        for (auto& name : from_request(eligible->request).tool_names())
            allowed.push_back(std::move(name));
    auto read = read_calls(*raw_calls, allowed);
    if (const K* failed = std::get_if<K>(&read)) return failure(*failed, finish);
    auto& calls = std::get<std::vector<ParsedToolCall>>(read);

    auto with_calls = [&](K kind, const std::vector<ParsedToolCall>& which) {
        auto r = failure(
            kind, is_success(kind) ? std::optional(common::FinishReason::ToolCalls) : finish);
        auto normalized = normalized_tool_calls(which);
        r.tool_calls = json::Value(json::Array(normalized.begin(), normalized.end()));
        return r;
    };
    auto named = [&](std::string_view name) {
        return std::ranges::any_of(calls, [&](const ParsedToolCall& c) { return c.name == name; });
    };
    const auto client_tools = contract.tool_names();
    const bool calls_client_tool = std::ranges::any_of(calls, [&](const ParsedToolCall& c) {
        return std::ranges::find(client_tools, c.name) != client_tools.end();
    });

    if (const auto* forced = std::get_if<contract_ns::tool_choice::Function>(&contract.tool_choice))
        if (std::ranges::any_of(calls,
                                [&](const ParsedToolCall& c) { return c.name != forced->name; }))
            return with_calls(K::ToolNotAllowed, calls);
    if (std::holds_alternative<contract_ns::tool_choice::None>(contract.tool_choice)
        && !contract.requests_structured_output())
        return with_calls(K::ToolCallsDisabled, calls);
    if (contract.parallel_tool_calls == contract_ns::ParallelToolCalls::Disallowed
        && calls.size() > 1)
        return with_calls(K::TooManyToolCalls, calls);
    if (named(kRespondTool)) {
        if (named(kEmitStructuredTool) || calls_client_tool || calls.size() > 1)
            return with_calls(K::MixedOutput, calls);
        const json::Value* message = calls.front().arguments.find("message");
        if (!message || !message->is_string()) return with_calls(K::InvalidToolArguments, calls);
        auto r = with_calls(K::Respond, calls);
        r.respond_message = std::string(message->as_string());
        return r;
    }
    if (named(kEmitStructuredTool)) {
        if (calls_client_tool || calls.size() > 1) return with_calls(K::MixedOutput, calls);
        json::Value payload(calls.front().arguments);
        if (!spec || !spec->spec.validate_payload(payload))
            return with_calls(K::InvalidStructuredArguments, calls);
        auto r = with_calls(K::Structured, calls);
        r.structured_payload = std::move(payload);
        return r;
    }
    return with_calls(K::ToolCalls, calls);
}

}  // namespace corvel_inference_api::guardrails
