#include <corvel_serving/thinking_probe.hpp>

#include <corvel_ffi/abi.h>

#include <support/digest.hpp>
#include <support/json.hpp>

#include <fmt/format.h>

namespace corvel_serving::thinking_probe {

namespace json = support::json;
using corvel_inference_api::thinking::ThinkingToggle;

std::vector<ProbeCase> probe_cases() {
    auto reasoning = [](bool enabled) {
        ReasoningConfig c;
        c.enabled = enabled;
        return c;
    };
    return {
        {"default", std::nullopt, std::nullopt},
        {"off", reasoning(false), std::nullopt},
        {"on", reasoning(true), std::nullopt},
        {"none", std::nullopt, ReasoningEffort::None},
        {"minimal", std::nullopt, ReasoningEffort::Minimal},
        {"low", std::nullopt, ReasoningEffort::Low},
        {"medium", std::nullopt, ReasoningEffort::Medium},
        {"high", std::nullopt, ReasoningEffort::High},
        {"xhigh", std::nullopt, ReasoningEffort::Xhigh},
        {"max", std::nullopt, ReasoningEffort::Max},
    };
}

std::expected<corvel_runtime::native::ChatTemplateJsonResult, std::string>
NativeChatTemplateProbe::render(std::string_view messages_json,
                                const ChatTemplateJsonOptions& options) {
    auto rendered = reader_.apply_chat_template_json(messages_json, options);
    if (!rendered) return std::unexpected(rendered.error().display());
    return std::move(*rendered);
}

std::string native_renderer_name() {
    return fmt::format("corvel-abi-{}", CORVEL_ABI_VERSION);
}

ProbeFingerprint ThinkingProbeInputs::fingerprint() const {
    return {model_id, chat_template ? "sha256:" + support::sha256_hex(*chat_template) : "embedded",
            renderer};
}

ProbeRender render_case(ChatTemplateProbeRenderer& renderer, const ThinkingProbeInputs& inputs,
                        const ProbeCase& probe_case) {
    static const EmbeddedOpenAiRequestDefaults no_defaults;
    auto options = frontend::request::thinking_probe_options(
        inputs.defaults ? *inputs.defaults : no_defaults, probe_case.reasoning, probe_case.effort,
        inputs.chat_template);
    if (!options) return {std::unexpected(options.error().debug())};
    auto rendered = renderer.render(kProbeMessages, *options);
    if (!rendered) return {std::unexpected(std::move(rendered.error()))};
    ProbeSuccess ok;
    ok.digest = support::sha256_hex(rendered->prompt);
    if (auto meta = json::parse(rendered->metadata)) {
        if (const json::Value* s = meta->find("supports_thinking"); s != nullptr && s->is_bool())
            ok.supports_thinking = s->as_bool();
    }
    return {std::move(ok)};
}

ThinkingControls summarize_controls(const std::vector<std::pair<ProbeCase, ProbeRender>>& renders) {
    auto find = [&](std::string_view label) -> const ProbeSuccess* {
        for (const auto& [c, r] : renders)
            if (c.label == label) return r.result ? &*r.result : nullptr;
        return nullptr;
    };
    ThinkingControls controls;
    const ProbeSuccess* on = find("on");
    const ProbeSuccess* off = find("off");
    if (on != nullptr && off != nullptr)
        controls.toggle =
            off->digest == on->digest ? ThinkingToggle::NotObserved : ThinkingToggle::Observed;
    if (const ProbeSuccess* d = find("default")) controls.reasoning_parser = d->supports_thinking;
    if (on == nullptr) return controls;
    for (const auto& [c, r] : renders) {
        if (!c.effort || !r.result) continue;
        if (r.result->digest != on->digest) controls.efforts.push_back(*c.effort);
    }
    return controls;
}

ThinkingProbeReport run_thinking_probe(ChatTemplateProbeRenderer& renderer,
                                       const ThinkingProbeInputs& inputs) {
    ThinkingProbeReport report;
    for (auto& c : probe_cases()) {
        auto render = render_case(renderer, inputs, c);
        report.renders.emplace_back(std::move(c), std::move(render));
    }
    report.controls = summarize_controls(report.renders);
    report.fingerprint = inputs.fingerprint();
    return report;
}

ThinkingProbeReport probe_loaded_model(frontend::services::SharedRuntime& runtime,
                                       const ThinkingProbeInputs& inputs) {
    NativeChatTemplateProbe renderer(frontend::services::lock_runtime(runtime)->reader());
    return run_thinking_probe(renderer, inputs);
}

std::string probe_status_line(const ThinkingProbeReport& report) {
    std::string cases;
    for (const auto& [c, r] : report.renders) {
        if (!cases.empty()) cases += ' ';
        if (r.result)
            cases += fmt::format("{}:{}", c.label, r.result->digest.substr(0, 12));
        else
            cases += fmt::format("{}:error({})", c.label, r.result.error());
    }
    std::string efforts;
    for (const auto e : report.controls.efforts) {
        if (!efforts.empty()) efforts += ',';
        efforts += corvel_inference_api::common::reasoning_effort_name(e);
    }
    const auto& parser = report.controls.reasoning_parser;
    return fmt::format(
        "corvel thinking probe: model_id={} template={} renderer={} toggle={} "
        "reasoning_parser={} efforts=[{}] cases: {}",
        report.fingerprint.model_id, report.fingerprint.template_id, report.fingerprint.renderer,
        corvel_inference_api::thinking::thinking_toggle_debug(report.controls.toggle),
        parser ? (*parser ? "Some(true)" : "Some(false)") : "None", efforts, cases);
}

corvel_events::diagnostics::IoResult emit_probe_status(const ThinkingProbeReport& report) {
    return corvel_events::diagnostics::emit(
        corvel_events::diagnostics::Line{probe_status_line(report)});
}

}  // namespace corvel_serving::thinking_probe
