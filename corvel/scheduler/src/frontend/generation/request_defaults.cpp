#include <corvel_serving/frontend/generation/request_defaults.hpp>
#include <corvel_serving/frontend/request.hpp>

#include <support/encoding.hpp>
#include <support/propagate.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace corvel_serving::frontend::generation {

using corvel_inference_api::common::normalize_reasoning_template_options;
using corvel_inference_api::common::StopSequence;
using corvel_inference_api::errors::InferenceErrorKind;
using corvel_inference_api::generation::content::GenerationMessage;
using corvel_inference_api::generation::content::MessageContent;

namespace {
constexpr std::string_view kFormatNames[] = {"auto", "none", "deepseek", "deepseek-legacy",
                                             "hidden"};
}  // namespace

std::string_view reasoning_format_name(ReasoningFormat format) {
    return kFormatNames[static_cast<size_t>(format)];
}

std::optional<ReasoningFormat> reasoning_format_from_name(std::string_view name) {
    for (size_t i = 0; i < std::size(kFormatNames); ++i) {
        if (kFormatNames[i] == name) return static_cast<ReasoningFormat>(i);
    }
    return std::nullopt;
}

// ---- validation -----------------------------------------------------------------------------

std::expected<void, std::string> EmbeddedOpenAiRequestDefaults::validate() const {
    GenerationRequest probe;
    probe.model = "validation";
    if (auto ok = apply_chat_request_defaults(probe, *this); !ok)
        return std::unexpected("invalid request defaults: " + ok.error().debug());
    if (auto ok = request::chat_sampling_config(probe, *this); !ok)
        return std::unexpected("invalid sampling defaults: " + ok.error().debug());
    if (auto ok = request::chat_template_options(probe, *this); !ok)
        return std::unexpected("invalid chat defaults: " + ok.error().debug());
    if (max_tokens == 0u)
        return std::unexpected(std::string("sampling max_tokens must be positive"));
    return {};
}

// ---- live defaults --------------------------------------------------------------------------

SharedRequestDefaults LiveRequestDefaultsCell::load() const {
    std::shared_lock lock(lock_);
    return defaults_;
}

void LiveRequestDefaultsCell::store(SharedRequestDefaults defaults) {
    std::unique_lock lock(lock_);
    defaults_.swap(defaults);
    // The replaced record is released here, after the lock, when this was its last holder.
    lock.unlock();
}

namespace {

using RegistryKey = std::pair<uint64_t, std::string>;

struct Registry {
    std::mutex lock;
    std::optional<std::map<RegistryKey, std::vector<std::weak_ptr<LiveRequestDefaultsCell>>>> map;
};

Registry& registry() {
    static Registry r;
    return r;
}

void prune(std::vector<std::weak_ptr<LiveRequestDefaultsCell>>& cells) {
    std::erase_if(cells, [](const auto& weak) { return weak.expired(); });
}

}  // namespace

LiveRequestDefaults LiveRequestDefaults::register_defaults(uint64_t scope, std::string_view model,
                                                           EmbeddedOpenAiRequestDefaults defaults) {
    auto cell = std::make_shared<LiveRequestDefaultsCell>(
        std::make_shared<const EmbeddedOpenAiRequestDefaults>(std::move(defaults)));
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    if (!r.map) r.map.emplace();
    auto& cells = (*r.map)[RegistryKey(scope, std::string(model))];
    prune(cells);
    cells.push_back(cell);
    return LiveRequestDefaults(std::move(cell));
}

SharedRequestDefaults LiveRequestDefaults::snapshot() const {
    return cell_->load();
}

std::vector<LiveCell> live_cells(uint64_t scope, std::string_view model) {
    std::vector<LiveCell> out;
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    if (!r.map) return out;
    auto it = r.map->find(RegistryKey(scope, std::string(model)));
    if (it == r.map->end()) return out;
    prune(it->second);
    for (const auto& weak : it->second) {
        if (auto cell = weak.lock()) out.push_back(std::move(cell));
    }
    if (out.empty()) r.map->erase(it);
    return out;
}

PreviousRequestDefaults capture_live_request_defaults(uint64_t scope, std::string_view model) {
    PreviousRequestDefaults previous;
    for (const auto& cell : live_cells(scope, model))
        previous.cells.emplace_back(cell, cell->load());
    return previous;
}

size_t replace_live_request_defaults(uint64_t scope, std::string_view model,
                                     EmbeddedOpenAiRequestDefaults defaults) {
    auto shared = std::make_shared<const EmbeddedOpenAiRequestDefaults>(std::move(defaults));
    const auto cells = live_cells(scope, model);
    for (const auto& cell : cells)
        cell->store(shared);
    return cells.size();
}

void restore_live_request_defaults(PreviousRequestDefaults previous) {
    for (auto& [weak, defaults] : previous.cells) {
        if (auto cell = weak.lock()) cell->store(std::move(defaults));
    }
}

// ---- package profiles -----------------------------------------------------------------------

namespace {

int32_t saturate_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

template <class T, class U, class F>
void fill(std::optional<T>& target, const std::optional<U>& source, F convert) {
    if (!target && source) target = convert(*source);
}

template <class T>
void fill(std::optional<T>& target, const std::optional<T>& source) {
    if (!target && source) target = source;
}

void fill_f32(std::optional<float>& target, const std::optional<double>& source) {
    fill(target, source, [](double v) { return static_cast<float>(v); });
}

void fill_i32(std::optional<int32_t>& target, const std::optional<int64_t>& source) {
    fill(target, source, saturate_i32);
}

}  // namespace

void apply_package_profile(EmbeddedOpenAiRequestDefaults& e, const services::GenerationProfile& p) {
    fill(e.max_tokens, p.max_tokens);
    fill_i32(e.top_k, p.top_k);
    fill_i32(e.repeat_last_n, p.repeat_last_n);
    fill_i32(e.mirostat_mode, p.mirostat_mode);
    fill(e.seed, p.seed);
    fill(e.ignore_eos, p.ignore_eos);
    fill(e.stop, p.stop);
    fill(e.samplers, p.samplers);
    fill(e.sampler_sequence, p.sampler_sequence);
    fill_f32(e.temperature, p.temperature);
    fill_f32(e.top_p, p.top_p);
    fill_f32(e.min_p, p.min_p);
    fill_f32(e.typical_p, p.typical_p);
    fill_f32(e.top_nsigma, p.top_nsigma);
    fill_f32(e.presence_penalty, p.presence_penalty);
    fill_f32(e.frequency_penalty, p.frequency_penalty);
    fill_f32(e.repeat_penalty, p.repeat_penalty);
    fill_f32(e.dynatemp_range, p.dynatemp_range);
    fill_f32(e.dynatemp_exponent, p.dynatemp_exponent);
    fill_f32(e.mirostat_entropy, p.mirostat_entropy);
    fill_f32(e.mirostat_learning_rate, p.mirostat_learning_rate);
    fill(e.logit_bias, p.logit_bias, [](const std::map<std::string, double>& bias) {
        json::Object o;
        for (const auto& [token, value] : bias)
            o.insert_or_assign(token, json::Value(value));
        return o;
    });
    fill(e.dry, p.dry, [](const services::GenerationDryDefaults& d) {
        DrySamplingConfig dry;
        dry.multiplier = static_cast<float>(d.multiplier.value_or(0.0));
        dry.base = static_cast<float>(d.base.value_or(1.75));
        dry.allowed_length = saturate_i32(d.allowed_length.value_or(2));
        dry.penalty_last_n = saturate_i32(d.penalty_last_n.value_or(64));
        if (d.sequence_breakers) dry.sequence_breakers = *d.sequence_breakers;
        return dry;
    });
    fill(e.xtc, p.xtc, [](const services::GenerationXtcDefaults& x) {
        return XtcDefaults{static_cast<float>(x.probability.value_or(0.0)),
                           static_cast<float>(x.threshold.value_or(0.1))};
    });
    if (p.reasoning) {
        const auto& r = *p.reasoning;
        fill(e.reasoning_enabled, r.enabled, [](services::GenerationReasoningEnabled v) {
            return static_cast<ReasoningSwitch>(static_cast<uint8_t>(v));
        });
        fill(e.reasoning_format, r.format, [](services::GenerationReasoningFormat v) {
            return static_cast<ReasoningFormat>(static_cast<uint8_t>(v));
        });
        using Budget = std::variant<uint32_t, services::GenerationReasoningBudgetLevel>;
        fill(e.reasoning_budget, r.budget, [](const Budget& b) {
            if (const auto* n = std::get_if<uint32_t>(&b))
                return DeploymentReasoningBudget::token_count(*n);
            using Level = services::GenerationReasoningBudgetLevel;
            switch (std::get<Level>(b)) {
                case Level::Low:
                    return DeploymentReasoningBudget::effort_level(ReasoningEffort::Low);
                case Level::Medium:
                    return DeploymentReasoningBudget::effort_level(ReasoningEffort::Medium);
                case Level::High:
                    return DeploymentReasoningBudget::effort_level(ReasoningEffort::High);
                case Level::Unrestricted:
                    return DeploymentReasoningBudget::unrestricted();
                case Level::Auto:
                    break;
            }
            return DeploymentReasoningBudget::automatic();
        });
    }
}

// ---- resolution -----------------------------------------------------------------------------

namespace {

bool states(const json::Object& extra, std::string_view key) {
    const json::Value* v = extra.find(key);
    return v != nullptr && !v->is_null();
}

bool budget_switch(const ReasoningBudget& b) {
    switch (b.kind) {
        case ReasoningBudget::Kind::Explicit:
        case ReasoningBudget::Kind::Resolved:
            return b.value != 0;
        case ReasoningBudget::Kind::Unrestricted:
        case ReasoningBudget::Kind::Capped:
            return true;
    }
    return true;
}

bool deployment_budget_switch(const std::optional<DeploymentReasoningBudget>& b) {
    if (!b) return false;
    switch (b->kind) {
        case DeploymentReasoningBudget::Kind::Unrestricted:
            return true;
        case DeploymentReasoningBudget::Kind::Tokens:
            return b->tokens != 0;
        case DeploymentReasoningBudget::Kind::Effort:
            return b->effort != ReasoningEffort::None;
        case DeploymentReasoningBudget::Kind::Auto:
            return false;
    }
    return false;
}

const services::GenerationProfile* find_profile(const EmbeddedOpenAiRequestDefaults& deployment,
                                                const std::optional<std::string>& name,
                                                std::optional<std::string>& selected) {
    if (!deployment.package_generation_defaults || !name) return nullptr;
    const auto& profiles = deployment.package_generation_defaults->profiles;
    auto it = profiles.find(*name);
    if (it == profiles.end()) return nullptr;
    selected = *name;
    return &it->second;
}

// What each key of the sources table reads: whether the request states it, and whether the
// deployment and the profile set it.
struct SourceRow {
    std::string_view key;
    bool request;
    bool deployment;
    bool profile;
};

template <class Request>
std::vector<SourceRow> shared_rows(const Request& r, bool request_max_tokens,
                                   const EmbeddedOpenAiRequestDefaults& d,
                                   const services::GenerationProfile* p) {
    const json::Object& x = r.extra;
    auto pp = [&](auto member) { return p != nullptr && (p->*member).has_value(); };
    using P = services::GenerationProfile;
    return {
        {"max_tokens", request_max_tokens, d.max_tokens.has_value(), pp(&P::max_tokens)},
        {"stop", r.stop.has_value(), d.stop.has_value(), pp(&P::stop)},
        {"temperature", r.temperature.has_value(), d.temperature.has_value(), pp(&P::temperature)},
        {"top_p", r.top_p.has_value(), d.top_p.has_value(), pp(&P::top_p)},
        {"presence_penalty", r.presence_penalty.has_value(), d.presence_penalty.has_value(),
         pp(&P::presence_penalty)},
        {"frequency_penalty", r.frequency_penalty.has_value(), d.frequency_penalty.has_value(),
         pp(&P::frequency_penalty)},
        {"seed", r.seed.has_value(), d.seed.has_value(), pp(&P::seed)},
        {"logit_bias", r.logit_bias.has_value(), d.logit_bias.has_value(), pp(&P::logit_bias)},
        {"top_k", states(x, "top_k"), d.top_k.has_value(), pp(&P::top_k)},
        {"min_p", states(x, "min_p"), d.min_p.has_value(), pp(&P::min_p)},
        {"typical_p", states(x, "typical_p"), d.typical_p.has_value(), pp(&P::typical_p)},
        {"top_nsigma", states(x, "top_nsigma"), d.top_nsigma.has_value(), pp(&P::top_nsigma)},
        {"repeat_penalty", states(x, "repeat_penalty") || states(x, "repetition_penalty"),
         d.repeat_penalty.has_value(), pp(&P::repeat_penalty)},
        {"repeat_last_n", states(x, "repeat_last_n"), d.repeat_last_n.has_value(),
         pp(&P::repeat_last_n)},
        {"dynatemp_range", states(x, "dynatemp_range"), d.dynatemp_range.has_value(),
         pp(&P::dynatemp_range)},
        {"dynatemp_exponent", states(x, "dynatemp_exponent"), d.dynatemp_exponent.has_value(),
         pp(&P::dynatemp_exponent)},
        {"dry", states(x, "dry"), d.dry.has_value(), pp(&P::dry)},
        {"xtc", states(x, "xtc"), d.xtc.has_value(), pp(&P::xtc)},
        {"mirostat_mode", states(x, "mirostat_mode"), d.mirostat_mode.has_value(),
         pp(&P::mirostat_mode)},
        {"mirostat_entropy", states(x, "mirostat_entropy"), d.mirostat_entropy.has_value(),
         pp(&P::mirostat_entropy)},
        {"mirostat_learning_rate", states(x, "mirostat_learning_rate"),
         d.mirostat_learning_rate.has_value(), pp(&P::mirostat_learning_rate)},
        {"samplers", states(x, "samplers"), d.samplers.has_value(), pp(&P::samplers)},
        {"sampler_sequence", states(x, "sampler_sequence"), d.sampler_sequence.has_value(),
         pp(&P::sampler_sequence)},
        {"ignore_eos", states(x, "ignore_eos"), d.ignore_eos.has_value(), pp(&P::ignore_eos)},
    };
}

std::string_view source_of(const SourceRow& row) {
    if (row.request) return "request";
    if (row.deployment) return "deployment";
    if (row.profile) return "package";
    return "fallback";
}

std::map<std::string, std::string_view> source_map(const std::vector<SourceRow>& rows) {
    std::map<std::string, std::string_view> out;
    for (const SourceRow& row : rows)
        out.emplace(std::string(row.key), source_of(row));
    return out;
}

}  // namespace

std::expected<ResolvedRequestDefaults, InferenceError> resolve_chat_request_defaults(
    const GenerationRequest& request, const EmbeddedOpenAiRequestDefaults& deployment) {
    ZZ_ASSIGN_OR_RETURN(auto controls,
                        normalize_reasoning_template_options(
                            request.reasoning, request.reasoning_effort, request.extra));
    ZZ_ASSIGN_OR_RETURN(auto budget, request::request_reasoning_budget(request));

    bool reasoning_on = false;
    if (budget) {
        reasoning_on = budget_switch(*budget);
    } else if (controls.thinking) {
        reasoning_on = *controls.thinking;
    } else if (deployment.reasoning_enabled == ReasoningSwitch::On) {
        reasoning_on = true;
    } else if (deployment.reasoning_enabled == ReasoningSwitch::Off) {
        reasoning_on = false;
    } else {
        reasoning_on = deployment_budget_switch(deployment.reasoning_budget);
    }

    ResolvedRequestDefaults out{deployment, {}};
    const services::GenerationProfile* profile = nullptr;
    if (deployment.package_generation_defaults) {
        const auto& selection = deployment.package_generation_defaults->selection;
        profile = find_profile(
            deployment, reasoning_on ? selection.reasoning_enabled : selection.reasoning_disabled,
            out.diagnostics.generation_profile);
    }

    const bool request_max_tokens =
        request.max_tokens.has_value() || request.max_completion_tokens.has_value();
    auto rows = shared_rows(request, request_max_tokens, deployment, profile);
    const services::GenerationReasoningDefaults* pr =
        profile != nullptr && profile->reasoning ? &*profile->reasoning : nullptr;
    rows.push_back({"reasoning_enabled", controls.thinking.has_value() || budget.has_value(),
                    deployment.reasoning_enabled.has_value(),
                    pr != nullptr && pr->enabled.has_value()});
    rows.push_back({"reasoning_format", states(request.extra, "reasoning_format"),
                    deployment.reasoning_format.has_value(),
                    pr != nullptr && pr->format.has_value()});
    rows.push_back({"reasoning_budget", budget.has_value(), deployment.reasoning_budget.has_value(),
                    pr != nullptr && pr->budget.has_value()});
    out.diagnostics.generation_default_sources = source_map(rows);

    if (profile != nullptr) apply_package_profile(out.effective, *profile);

    auto layer = [&](bool by_request, bool by_deployment, bool by_effective) -> std::string_view {
        if (by_request) return "request";
        if (by_deployment) return "deployment";
        if (by_effective) return "package";
        return "fallback";
    };
    out.diagnostics.max_tokens_source = layer(request_max_tokens, deployment.max_tokens.has_value(),
                                              out.effective.max_tokens.has_value());
    out.diagnostics.reasoning_budget_source =
        layer(budget.has_value(), deployment.reasoning_budget.has_value(),
              out.effective.reasoning_budget.has_value());
    return out;
}

ResolvedRequestDefaults resolve_completion_request_defaults(
    const CompletionRequest& request, const EmbeddedOpenAiRequestDefaults& deployment) {
    ResolvedRequestDefaults out{deployment, {}};
    const services::GenerationProfile* profile = nullptr;
    if (deployment.package_generation_defaults) {
        const auto& selection = deployment.package_generation_defaults->selection;
        profile = find_profile(
            deployment,
            selection.reasoning_disabled ? selection.reasoning_disabled : selection.default_profile,
            out.diagnostics.generation_profile);
    }
    const bool request_max_tokens = request.max_tokens.has_value();
    out.diagnostics.generation_default_sources =
        source_map(shared_rows(request, request_max_tokens, deployment, profile));
    if (profile != nullptr) apply_package_profile(out.effective, *profile);
    out.diagnostics.max_tokens_source = request_max_tokens         ? "request"
                                        : deployment.max_tokens    ? "deployment"
                                        : out.effective.max_tokens ? "package"
                                                                   : "fallback";
    out.diagnostics.reasoning_budget_source = "not_applicable";
    return out;
}

// ---- applying -------------------------------------------------------------------------------

SharedDefaultsView SharedDefaultsView::of(GenerationRequest& r) {
    return {r.presence_penalty,
            r.frequency_penalty,
            r.seed,
            r.logit_bias,
            r.temperature,
            r.top_p,
            r.stop,
            r.extra};
}

SharedDefaultsView SharedDefaultsView::of(CompletionRequest& r) {
    return {r.presence_penalty,
            r.frequency_penalty,
            r.seed,
            r.logit_bias,
            r.temperature,
            r.top_p,
            r.stop,
            r.extra};
}

namespace {

// 32-bit defaults are written as the 64-bit value they widen to.
json::Value number(float v) {
    return json::Value(static_cast<double>(v));
}

void insert_if_silent(json::Object& extra, std::string_view key, json::Value value) {
    if (!states(extra, key)) extra.insert_or_assign(key, std::move(value));
}

template <class T, class F>
void insert_default(json::Object& extra, std::string_view key, const std::optional<T>& value,
                    F convert) {
    if (value) insert_if_silent(extra, key, convert(*value));
}

}  // namespace

void apply_shared_request_defaults(SharedDefaultsView v, const EmbeddedOpenAiRequestDefaults& d) {
    if (!v.presence_penalty) v.presence_penalty = d.presence_penalty;
    if (!v.frequency_penalty) v.frequency_penalty = d.frequency_penalty;
    if (!v.seed) v.seed = d.seed;
    if (!v.logit_bias) v.logit_bias = d.logit_bias;
    if (!v.temperature) v.temperature = d.temperature;
    if (!v.top_p) v.top_p = d.top_p;
    if (!v.stop && d.stop) v.stop = StopSequence::from_values(*d.stop);

    json::Object& x = v.extra;
    auto integer = [](int32_t n) { return json::Value(n); };
    insert_default(x, "top_k", d.top_k, integer);
    insert_default(x, "min_p", d.min_p, number);
    if (d.repeat_penalty && !states(x, "repeat_penalty") && !states(x, "repetition_penalty"))
        x.insert_or_assign("repeat_penalty", number(*d.repeat_penalty));
    insert_default(x, "repeat_last_n", d.repeat_last_n, integer);
    insert_default(x, "typical_p", d.typical_p, number);
    insert_default(x, "top_nsigma", d.top_nsigma, number);
    insert_default(x, "dynatemp_range", d.dynatemp_range, number);
    insert_default(x, "dynatemp_exponent", d.dynatemp_exponent, number);
    insert_default(x, "mirostat_mode", d.mirostat_mode, integer);
    insert_default(x, "mirostat_entropy", d.mirostat_entropy, number);
    insert_default(x, "mirostat_learning_rate", d.mirostat_learning_rate, number);
    insert_default(x, "ignore_eos", d.ignore_eos, [](bool b) { return json::Value(b); });
    insert_default(x, "dry", d.dry, [](const DrySamplingConfig& dry) {
        json::Array breakers;
        for (const auto& b : dry.sequence_breakers)
            breakers.emplace_back(b);
        json::Object o;
        o.insert_or_assign("multiplier", number(dry.multiplier));
        o.insert_or_assign("base", number(dry.base));
        o.insert_or_assign("allowed_length", json::Value(dry.allowed_length));
        o.insert_or_assign("penalty_last_n", json::Value(dry.penalty_last_n));
        o.insert_or_assign("sequence_breakers", json::Value(std::move(breakers)));
        return json::Value(std::move(o));
    });
    insert_default(x, "xtc", d.xtc, [](const XtcDefaults& xtc) {
        json::Object o;
        o.insert_or_assign("probability", number(xtc.probability));
        o.insert_or_assign("threshold", number(xtc.threshold));
        return json::Value(std::move(o));
    });
    insert_default(x, "samplers", d.samplers, [](const std::vector<std::string>& names) {
        json::Array a;
        for (const auto& n : names)
            a.emplace_back(n);
        return json::Value(std::move(a));
    });
    insert_default(x, "sampler_sequence", d.sampler_sequence,
                   [](const std::string& s) { return json::Value(s); });
}

std::expected<void, InferenceError> apply_chat_request_defaults(
    GenerationRequest& request, const EmbeddedOpenAiRequestDefaults& d) {
    if (!request.max_tokens && !request.max_completion_tokens) request.max_tokens = d.max_tokens;
    apply_shared_request_defaults(SharedDefaultsView::of(request), d);

    json::Object& x = request.extra;
    auto boolean = [](bool b) { return json::Value(b); };
    auto copy = [](const json::Value& v) { return v; };
    insert_default(x, "jinja", d.jinja, boolean);
    insert_default(x, "chat_template_kwargs", d.chat_template_kwargs, copy);
    insert_default(x, "skip_chat_parsing", d.skip_chat_parsing, boolean);
    insert_default(x, "prefill_assistant", d.prefill_assistant, copy);
    insert_default(x, "system_prompt", d.system_prompt,
                   [](const std::string& s) { return json::Value(s); });
    insert_default(x, "reasoning_format", d.reasoning_format,
                   [](ReasoningFormat f) { return json::Value(reasoning_format_name(f)); });
    if (!states(x, "grammar") && !states(x, "json_schema")) {
        if (d.grammar) x.insert_or_assign("grammar", *d.grammar);
        if (d.json_schema) x.insert_or_assign("json_schema", *d.json_schema);
    }

    ZZ_ASSIGN_OR_RETURN(auto system_prompt, request::optional_string_extra(x, "system_prompt"));
    if (system_prompt) {
        const bool has_system = std::any_of(request.messages.begin(), request.messages.end(),
                                            [](const auto& m) { return m.role == "system"; });
        if (!has_system) {
            GenerationMessage system;
            system.role = "system";
            system.content = MessageContent{std::move(*system_prompt)};
            request.messages.insert(request.messages.begin(), std::move(system));
        }
    }

    const json::Value* prefill = x.find("prefill_assistant");
    if (prefill == nullptr || prefill->is_null()) return {};
    if (prefill->is_string()) {
        GenerationMessage assistant;
        assistant.role = "assistant";
        assistant.content = MessageContent{std::string(prefill->as_string())};
        request.messages.push_back(std::move(assistant));
        return {};
    }
    auto message = GenerationMessage::read_json(*prefill);
    if (!prefill->is_object() || !message)
        return std::unexpected(InferenceError::invalid_value(
            "prefill_assistant must be a string or chat message object"));
    if (message->role != "assistant")
        return std::unexpected(
            InferenceError::invalid_value("prefill_assistant message role must be assistant"));
    request.messages.push_back(std::move(*message));
    return {};
}

namespace {

std::expected<std::vector<uint8_t>, InferenceError> decode_media(std::string_view text) {
    if (auto standard = support::base64_decode(text, support::Base64::standard)) return *standard;
    auto url = support::base64_decode(text, support::Base64::url_unpadded);
    if (url) return *url;
    return std::unexpected(InferenceError::invalid_value("invalid media base64: " + url.error()));
}

}  // namespace

std::expected<std::string, InferenceError> message_content_to_generation_text(
    const MessageContent& content, std::string_view media_marker,
    std::vector<services::MediaInput>& media) {
    if (const std::string* text = content.text()) return *text;
    const auto* parts = content.parts();
    if (parts == nullptr) return std::string();
    std::vector<std::string> pieces;
    for (const auto& part : *parts) {
        if (part.type == "text") {
            if (part.text) pieces.push_back(*part.text);
            continue;
        }
        if (!request::is_media_part(part.type)) continue;
        if (media.size() >= 16)
            return std::unexpected(
                InferenceError::invalid_value("a request may include at most 16 media parts"));
        std::string source;
        if (auto url = corvel_inference_api::generation::content::media_url(part)) {
            source = std::move(*url);
        } else if (auto data = corvel_inference_api::generation::content::media_data(part)) {
            source = std::move(*data);
        } else {
            return std::unexpected(InferenceError::invalid_value(
                fmt::format("media content block '{}' is missing url or data", part.type)));
        }
        std::string_view payload = source;
        const size_t comma = payload.find(',');
        if (payload.starts_with("data:") && comma != std::string_view::npos && comma >= 5
            && payload.substr(0, comma).find(";base64") != std::string_view::npos) {
            payload = payload.substr(comma + 1);
        } else if (payload.starts_with("http://") || payload.starts_with("https://")) {
            return std::unexpected(InferenceError::from_kind(
                400, InferenceErrorKind::UnsupportedModelFeature,
                "remote multimodal URLs must be fetched by vuvi before reaching corvel"));
        }
        ZZ_ASSIGN_OR_RETURN(auto bytes, decode_media(payload));
        media.push_back(services::MediaInput{std::move(bytes)});
        pieces.emplace_back(media_marker);
    }
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += '\n';
        out += pieces[i];
    }
    return out;
}

}  // namespace corvel_serving::frontend::generation
