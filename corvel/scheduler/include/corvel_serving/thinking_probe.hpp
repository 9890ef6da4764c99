// Finds out once per loaded model which thinking controls its chat template really has: one
// fixed conversation rendered under ten reasoning settings, the prompts compared by digest.
// Whether the on/off switch changes the prompt, whether the template reports a reasoning
// parser, and which effort levels change the prompt beyond switching thinking on.
#pragma once

#include <corvel_serving/frontend/generation/request_defaults.hpp>
#include <corvel_serving/frontend/request.hpp>
#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <corvel_events/diagnostics.hpp>
#include <corvel_inference_api/common/reasoning.hpp>
#include <corvel_inference_api/thinking.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_serving::thinking_probe {

using corvel_inference_api::common::ReasoningConfig;
using corvel_inference_api::common::ReasoningEffort;
using corvel_inference_api::thinking::ThinkingControls;
using frontend::generation::EmbeddedOpenAiRequestDefaults;
using frontend::request::ChatTemplateJsonOptions;

// The conversation every case renders.
inline constexpr std::string_view kProbeMessages = R"([{"role":"user","content":"Answer 2 + 2."}])";

struct ProbeCase {
    std::string_view label;
    std::optional<ReasoningConfig> reasoning;
    std::optional<ReasoningEffort> effort;
};

// default, off, on, then the efforts none to max.
std::vector<ProbeCase> probe_cases();

struct ProbeSuccess {
    std::string digest;  // SHA-256 of the prompt, lower-case hex
    std::optional<bool> supports_thinking;
};
struct ProbeRender {
    std::expected<ProbeSuccess, std::string> result;
};

class ChatTemplateProbeRenderer {
  public:
    virtual ~ChatTemplateProbeRenderer() = default;
    virtual std::expected<corvel_runtime::native::ChatTemplateJsonResult, std::string> render(
        std::string_view messages_json, const ChatTemplateJsonOptions& options) = 0;
};

// Renders through the loaded model's native chat template.
class NativeChatTemplateProbe final : public ChatTemplateProbeRenderer {
  public:
    explicit NativeChatTemplateProbe(frontend::services::StageModelReader reader)
        : reader_(std::move(reader)) {}
    std::expected<corvel_runtime::native::ChatTemplateJsonResult, std::string> render(
        std::string_view messages_json, const ChatTemplateJsonOptions& options) override;

  private:
    frontend::services::StageModelReader reader_;
};

struct ProbeFingerprint {
    std::string model_id;
    std::string template_id;  // "embedded", or "sha256:" and the template's digest
    std::string renderer;
    bool operator==(const ProbeFingerprint&) const = default;
};

struct ThinkingProbeInputs {
    const EmbeddedOpenAiRequestDefaults* defaults = nullptr;
    std::string model_id;
    std::string renderer;  // "corvel-abi-{major}.{minor}.{patch}"
    std::optional<std::string> chat_template;
    ProbeFingerprint fingerprint() const;
};

// The native ABI this build expects, as the probe names its renderer.
std::string native_renderer_name();

struct ThinkingProbeReport {
    ThinkingControls controls;
    ProbeFingerprint fingerprint;
    std::vector<std::pair<ProbeCase, ProbeRender>> renders;
};

ProbeRender render_case(ChatTemplateProbeRenderer& renderer, const ThinkingProbeInputs& inputs,
                        const ProbeCase& probe_case);
ThinkingControls summarize_controls(const std::vector<std::pair<ProbeCase, ProbeRender>>& renders);
ThinkingProbeReport run_thinking_probe(ChatTemplateProbeRenderer& renderer,
                                       const ThinkingProbeInputs& inputs);
// Never fails: a case that cannot render is reported as such.
ThinkingProbeReport probe_loaded_model(frontend::services::SharedRuntime& runtime,
                                       const ThinkingProbeInputs& inputs);
std::string probe_status_line(const ThinkingProbeReport& report);
corvel_events::diagnostics::IoResult emit_probe_status(const ThinkingProbeReport& report);

}  // namespace corvel_serving::thinking_probe
