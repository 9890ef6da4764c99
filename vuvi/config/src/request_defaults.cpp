#include "tarnet_config/request_defaults.hpp"

#include "section_codecs.hpp"

namespace tarnet_config::model {

namespace codec {

const std::vector<Field<DrySamplingConfig>>& RecordInfo<DrySamplingConfig>::fields() {
    using R = DrySamplingConfig;
    static const std::vector<Field<R>> f = {
        opt("multiplier", &R::multiplier),
        opt("base", &R::base),
        opt("allowed_length", &R::allowed_length),
        opt("penalty_last_n", &R::penalty_last_n),
        opt("sequence_breakers", &R::sequence_breakers),
    };
    return f;
}

const std::vector<Field<XtcSamplingConfig>>& RecordInfo<XtcSamplingConfig>::fields() {
    using R = XtcSamplingConfig;
    static const std::vector<Field<R>> f = {opt("probability", &R::probability),
                                            opt("threshold", &R::threshold)};
    return f;
}

// The reasoning values: the plain form is tried first, then the word; anything else is refused
// with one message that names the type.
ReadResult<ReasoningEnabled> Codec<ReasoningEnabled>::read(const Value& in, const Ctx& c) {
    Value v = datetime_as_text(in, c);
    if (v.is_bool()) return ReasoningEnabled{std::get<bool>(v.data)};
    if (v.is_string()) return ReasoningEnabled{v.as_string()};
    return std::unexpected(
        fail_at(v, "data did not match any variant of untagged enum ReasoningEnabled"));
}
Value Codec<ReasoningEnabled>::write(const ReasoningEnabled& r, Form) {
    return std::visit([](const auto& x) { return Value(x); }, r.value);
}

ReadResult<ReasoningBudget> Codec<ReasoningBudget>::read(const Value& in, const Ctx& c) {
    Value v = datetime_as_text(in, c);
    if (v.is_int()) {
        auto i = std::get<std::int64_t>(v.data);
        if (i >= 0 && i <= static_cast<std::int64_t>(UINT32_MAX))
            return ReasoningBudget{static_cast<std::uint32_t>(i)};
    }
    if (v.is_string()) return ReasoningBudget{v.as_string()};
    return std::unexpected(
        fail_at(v, "data did not match any variant of untagged enum ReasoningBudget"));
}
Value Codec<ReasoningBudget>::write(const ReasoningBudget& r, Form) {
    if (auto* n = std::get_if<std::uint32_t>(&r.value)) return int_value(*n);
    return Value(std::get<std::string>(r.value));
}

const std::vector<Field<RequestDefaultsConfig>>& RecordInfo<RequestDefaultsConfig>::fields() {
    using R = RequestDefaultsConfig;
    static const std::vector<Field<R>> f = {
        opt("max_tokens", &R::max_tokens),
        opt("stop", &R::stop),
        opt("temperature", &R::temperature),
        opt("top_p", &R::top_p),
        opt("top_k", &R::top_k),
        opt("min_p", &R::min_p),
        opt("typical_p", &R::typical_p),
        opt("top_nsigma", &R::top_nsigma),
        opt("dynatemp_range", &R::dynatemp_range),
        opt("dynatemp_exponent", &R::dynatemp_exponent),
        opt("repeat_penalty", &R::repeat_penalty),
        opt("repeat_last_n", &R::repeat_last_n),
        opt("presence_penalty", &R::presence_penalty),
        opt("frequency_penalty", &R::frequency_penalty),
        opt("dry", &R::dry),
        opt("xtc", &R::xtc),
        opt("adaptive", &R::adaptive),
        opt("mirostat_mode", &R::mirostat_mode),
        opt("mirostat_entropy", &R::mirostat_entropy),
        opt("mirostat_learning_rate", &R::mirostat_learning_rate),
        opt("samplers", &R::samplers),
        opt("sampler_sequence", &R::sampler_sequence),
        opt("seed", &R::seed),
        opt("logit_bias", &R::logit_bias),
        opt("ignore_eos", &R::ignore_eos),
        opt("backend_sampling", &R::backend_sampling),
        opt("reasoning_format", &R::reasoning_format),
        opt("reasoning_enabled", &R::reasoning_enabled),
        opt("reasoning_budget", &R::reasoning_budget),
        opt("chat_template", &R::chat_template),
        opt("chat_template_file", &R::chat_template_file),
        opt("allow_request_chat_template", &R::allow_request_chat_template),
        opt("jinja", &R::jinja),
        opt("chat_template_kwargs", &R::chat_template_kwargs),
        opt("skip_chat_parsing", &R::skip_chat_parsing),
        opt("prefill_assistant", &R::prefill_assistant),
        opt("system_prompt", &R::system_prompt),
        opt("grammar", &R::grammar),
        opt("json_schema", &R::json_schema),
        opt("logprobs", &R::logprobs),
    };
    return f;
}

}  // namespace codec

ReadResult<RequestDefaultsConfig> read_request_defaults(const Value& v, bool json) {
    codec::Ctx c;
    c.json = json;
    // The value-tree readers of the file hand a date-time on as its text.
    c.datetime_text = true;
    if (v.is_datetime())
        return std::unexpected(
            codec::invalid_type(codec::datetime_as_text(v, c), "struct RequestDefaultsConfig"));
    return codec::read_record<RequestDefaultsConfig>(v, c);
}

Table request_defaults_table(const RequestDefaultsConfig& r, WriteForm form) {
    return codec::write_record(r, form);
}

}  // namespace tarnet_config::model
