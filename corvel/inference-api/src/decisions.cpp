#include "corvel_inference_api/decisions.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace corvel_inference_api::decisions {

namespace {
using errors::InferenceError;
using errors::InferenceErrorKind;
using system_one::SystemOneJson;
using system_one::SystemOneJsonEntry;
using system_one::SystemOneJsonObject;
using system_one::SystemOneQuestion;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::unexpected<InferenceError> refuse(std::string_view message) {
    return std::unexpected(InferenceError::invalid_value(message));
}

std::unexpected<InferenceError> unfit(std::string_view message) {
    return std::unexpected(
        InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message));
}

std::string question_key(std::size_t n) {
    return "question_" + std::to_string(n);
}

// ---- Reading --------------------------------------------------------------------------------

// A member that must be a string when present; null is refused like any other non-string.
json::Status optional_text(json::ObjectReader& r, std::string_view key,
                           std::optional<std::string>& out) {
    if (const json::Value* v = r.get(key)) {
        if (auto s = v->get_string()) {
            out = std::string(*s);
        } else {
            r.reject(key, json::Error::invalid_type(*v, "a string"));
        }
    }
    return {};
}

// The "type" tag of an internally tagged object; an error at the object when it is missing or
// not one of `names`.
json::Result<std::size_t> tag(const json::Value& v, std::string_view expecting,
                              std::initializer_list<std::string_view> names) {
    const json::Object* object = v.get_object();
    if (!object) return std::unexpected(json::Error::invalid_type(v, expecting));
    const json::Value* type = object->find("type");
    if (!type) return std::unexpected(json::Error::missing_field("type").at(v));
    auto text = type->get_string();
    if (!text) return std::unexpected(json::Error::invalid_type(*type, "variant identifier"));
    std::size_t i = 0;
    for (std::string_view name : names) {
        if (*text == name) return i;
        ++i;
    }
    return std::unexpected(
        json::Error::unknown_variant(*text, std::vector<std::string_view>(names)));
}

json::Result<ChoiceValue> read_choice_value(const json::Value& v) {
    if (auto s = v.get_string()) return ChoiceValue(std::string(*s));
    if (auto b = v.get_bool()) return ChoiceValue(*b);
    return std::unexpected(
        json::Error::custom("data did not match any variant of untagged enum ChoiceValue").at(v));
}

json::Result<ChoiceOption> read_option(const json::Value& v) {
    ChoiceOption out;
    json::ObjectReader r(v, "struct ChoiceOption", json::Unknown::deny);
    r.required("value", out.value, read_choice_value);
    (void)optional_text(r, "description", out.description);
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return out;
}

json::Result<ScoreLevel> read_level(const json::Value& v) {
    ScoreLevel out;
    json::ObjectReader r(v, "struct ScoreLevel", json::Unknown::deny);
    r.required("label", out.label);
    (void)optional_text(r, "description", out.description);
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return out;
}

template <class T, class F>
json::Result<std::vector<T>> read_list(const json::Value& v, F&& read) {
    const json::Array* items = v.get_array();
    if (!items) return std::unexpected(json::Error::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        auto read_item = read(item);
        if (!read_item) return std::unexpected(std::move(read_item.error()));
        out.push_back(std::move(*read_item));
    }
    return out;
}

json::Result<DecisionsQuestion> read_question(const json::Value& v) {
    auto kind =
        tag(v, "internally tagged enum DecisionsQuestion", {"predicate", "choice", "score"});
    if (!kind) return std::unexpected(std::move(kind.error()));
    DecisionsQuestion out;
    out.kind = static_cast<DecisionsQuestion::Kind>(*kind);
    json::ObjectReader r(v, "internally tagged enum DecisionsQuestion", json::Unknown::deny);
    r.known("type");
    (void)optional_text(r, "name", out.name);
    r.required("instructions", out.instructions);
    if (out.kind == DecisionsQuestion::Kind::choice)
        r.required("choices", out.choices,
                   [](const json::Value& c) { return read_list<ChoiceOption>(c, read_option); });
    if (out.kind == DecisionsQuestion::Kind::score)
        r.required("levels", out.levels,
                   [](const json::Value& l) { return read_list<ScoreLevel>(l, read_level); });
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return out;
}

json::Result<DecisionInputPart> read_part(const json::Value& v) {
    auto kind = tag(v, "internally tagged enum DecisionInputPart", {"input_text", "input_image"});
    if (!kind) return std::unexpected(std::move(kind.error()));
    DecisionInputPart out;
    out.kind = static_cast<DecisionInputPart::Kind>(*kind);
    json::ObjectReader r(v, "internally tagged enum DecisionInputPart", json::Unknown::deny);
    r.known("type");
    if (out.kind == DecisionInputPart::Kind::input_text) {
        r.required("text", out.text);
    } else {
        r.required("image_url", out.image_url);
        r.optional("detail", out.detail);
    }
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return out;
}

json::Result<DecisionInputMessage> read_message(const json::Value& v) {
    DecisionInputMessage out;
    json::ObjectReader r(v, "struct DecisionInputMessage", json::Unknown::deny);
    r.required("role", out.role);
    (void)optional_text(r, "type", out.type);
    r.required("content", out.content, [](const json::Value& c) -> json::Result<DecisionContent> {
        if (auto s = c.get_string()) return DecisionContent(std::string(*s));
        auto parts = read_list<DecisionInputPart>(c, read_part);
        if (!parts) return std::unexpected(std::move(parts.error()));
        return DecisionContent(std::move(*parts));
    });
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// Text, or a list of messages; what fits neither is refused as a whole.
json::Result<DecisionInput> read_input(const json::Value& v) {
    if (auto s = v.get_string()) return DecisionInput(std::string(*s));
    if (v.is_array()) {
        auto messages = read_list<DecisionInputMessage>(v, read_message);
        if (messages) return DecisionInput(std::move(*messages));
    }
    return std::unexpected(
        json::Error::custom("data did not match any variant of untagged enum DecisionInput").at(v));
}

// ---- Conversion -----------------------------------------------------------------------------

std::string value_text(const ChoiceValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::get<bool>(value) ? "true" : "false";
}

errors::Result<SystemOneQuestion> convert(const DecisionsQuestion& q) {
    auto instructions = std::optional<SystemOneJson>(SystemOneJson::text(q.instructions));
    switch (q.kind) {
        case DecisionsQuestion::Kind::predicate:
            return SystemOneQuestion{
                SystemOneQuestion::Noul{std::move(instructions), std::nullopt}};
        case DecisionsQuestion::Kind::choice: {
            auto keys = choice_keys(q.choices);
            if (!keys) return std::unexpected(std::move(keys.error()));
            std::vector<SystemOneJsonEntry> entries;
            for (std::size_t i = 0; i < q.choices.size(); ++i) {
                const auto& option = q.choices[i];
                entries.push_back(SystemOneJsonEntry{
                    (*keys)[i],
                    SystemOneJson::text(option.description ? *option.description
                                                           : value_text(option.value))});
            }
            return SystemOneQuestion{SystemOneQuestion::Choice{
                std::move(instructions), SystemOneJsonObject::from_entries(std::move(entries))}};
        }
        case DecisionsQuestion::Kind::score: {
            std::set<std::string> labels;
            for (const auto& level : q.levels)
                if (!labels.insert(level.label).second)
                    return refuse("score levels must have distinct labels");
            if (q.levels.empty()) return refuse("score levels must have distinct labels");
            std::vector<SystemOneJson> criteria;
            for (const auto& level : q.levels)
                criteria.push_back(
                    SystemOneJson::text(level.description ? *level.description : level.label));
            return SystemOneQuestion{
                SystemOneQuestion::Score{std::move(instructions), std::move(criteria)}};
        }
    }
    return refuse("unknown question kind");
}

errors::Result<std::string> state_text(const DecisionInput& input) {
    if (const auto* text = std::get_if<std::string>(&input)) return *text;
    std::vector<std::string> pieces;
    for (const auto& message : std::get<std::vector<DecisionInputMessage>>(input)) {
        if (message.role != "user" || (message.type && *message.type != "message"))
            return refuse("Decisions input supports only user messages");
        if (const auto* text = std::get_if<std::string>(&message.content)) {
            pieces.push_back(*text);
            continue;
        }
        for (const auto& part : std::get<std::vector<DecisionInputPart>>(message.content)) {
            if (part.kind == DecisionInputPart::Kind::input_image)
                return std::unexpected(InferenceError::from_kind(
                    400, InferenceErrorKind::UnsupportedModelFeature,
                    "Decisions image input is not supported by the local Rudiri Der backend"));
            pieces.push_back(part.text);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += "\n\n";
        out += pieces[i];
    }
    return out;
}

std::uint32_t saturated(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kU32Max));
}

// ---- Writing --------------------------------------------------------------------------------

void write_value(std::string& out, const ChoiceValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        json::write_string(out, *s);
    } else {
        out += std::get<bool>(value) ? "true" : "false";
    }
}

void write_entry(std::string& out, const DecisionsAnswerEntry& e) {
    static constexpr std::string_view kTypes[] = {"predicate", "choice", "score"};
    out += "{\"type\":";
    json::write_string(out, kTypes[static_cast<int>(e.kind)]);
    out += ",\"name\":";
    if (e.name) {
        json::write_string(out, *e.name);
    } else {
        out += "null";
    }
    switch (e.kind) {
        case DecisionsQuestion::Kind::predicate:
            out += ",\"probability\":";
            json::write_f32(out, e.probability);
            break;
        case DecisionsQuestion::Kind::choice:
            out += ",\"choice\":";
            write_value(out, e.choice);
            out += ",\"probabilities\":[";
            for (std::size_t i = 0; i < e.choice_probabilities.size(); ++i) {
                if (i) out += ',';
                out += "{\"value\":";
                write_value(out, e.choice_probabilities[i].first);
                out += ",\"probability\":";
                json::write_f32(out, e.choice_probabilities[i].second);
                out += '}';
            }
            out += "],\"confidence\":";
            json::write_f32(out, e.confidence);
            break;
        case DecisionsQuestion::Kind::score:
            out += ",\"score\":";
            json::write_f32(out, e.score);
            out += ",\"probabilities\":[";
            for (std::size_t i = 0; i < e.level_probabilities.size(); ++i) {
                const auto& level = e.level_probabilities[i];
                if (i) out += ',';
                out += "{\"value\":" + std::to_string(level.value) + ",\"label\":";
                json::write_string(out, level.label);
                out += ",\"probability\":";
                json::write_f32(out, level.probability);
                out += '}';
            }
            out += "],\"confidence\":";
            json::write_f32(out, e.confidence);
            break;
    }
    if (e.readout) {
        out += ",\"readout\":";
        e.readout->write(out);
    }
    out += '}';
}

}  // namespace

json::Result<DecisionsRequest> DecisionsRequest::read_json(const json::Value& v) {
    DecisionsRequest q;
    json::ObjectReader r(v, "struct DecisionsRequest", json::Unknown::deny);
    r.required("model", q.model);
    r.required("input", q.input, read_input);
    r.required("questions", q.questions,
               [](const json::Value& l) { return read_list<DecisionsQuestion>(l, read_question); });
    r.optional("safety_identifier", q.safety_identifier);
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return q;
}

errors::Result<std::vector<std::string>> choice_keys(const std::vector<ChoiceOption>& options) {
    if (options.empty()) return refuse("choices must have distinct values");
    std::vector<ChoiceValue> seen;
    std::set<std::string> strings;
    for (const auto& option : options) {
        if (std::ranges::find(seen, option.value) != seen.end())
            return refuse("choices must have distinct values");
        seen.push_back(option.value);
        if (const auto* s = std::get_if<std::string>(&option.value)) strings.insert(*s);
    }
    std::vector<std::string> keys;
    keys.reserve(options.size());
    for (const auto& option : options) {
        if (const auto* s = std::get_if<std::string>(&option.value)) {
            keys.push_back(*s);
            continue;
        }
        std::string key =
            std::string("__boolean_") + (std::get<bool>(option.value) ? "true" : "false");
        while (strings.contains(key))
            key += '_';
        keys.push_back(std::move(key));
    }
    return keys;
}

errors::Result<SystemOneRequest> DecisionsRequest::to_system_one() const {
    if (support::is_blank(model) || questions.empty())
        return refuse("Decisions needs a model and at least one question");
    if (safety_identifier && support::utf8::length(*safety_identifier) > 128)
        return refuse("safety_identifier exceeds 128 characters");
    SystemOneRequest out;
    for (std::size_t n = 0; n < questions.size(); ++n) {
        auto converted = convert(questions[n]);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.questions.insert_or_assign(question_key(n), std::move(*converted));
    }
    auto state = state_text(input);
    if (!state) return std::unexpected(std::move(state.error()));
    out.model = model;
    out.state = SystemOneJson::text(std::move(*state));
    return out;
}

errors::Result<DecisionsResponse> DecisionsRequest::response(SystemOneResponse r) const {
    DecisionsResponse out;
    for (std::size_t n = 0; n < questions.size(); ++n) {
        const DecisionsQuestion& q = questions[n];
        const std::string key = question_key(n);
        auto found = r.answers.find(key);
        if (found == r.answers.end())
            return unfit("Decisions backend omitted answer " + support::debug_quoted(key));
        const auto& answer = found->second.kind;
        if (static_cast<std::size_t>(q.kind) != answer.index())
            return unfit("Decisions backend returned wrong answer type for "
                         + support::debug_quoted(key));
        DecisionsAnswerEntry entry;
        entry.kind = q.kind;
        entry.name = q.name;
        if (const auto* noul = std::get_if<system_one::SystemOneAnswer::Noul>(&answer)) {
            entry.probability = noul->noul;
        } else if (const auto* choice = std::get_if<system_one::SystemOneAnswer::Choice>(&answer)) {
            auto keys = choice_keys(q.choices);
            if (!keys) return std::unexpected(std::move(keys.error()));
            auto chosen = std::ranges::find(*keys, choice->choice);
            if (chosen == keys->end()) return unfit("Decisions backend returned unknown choice");
            for (std::size_t i = 0; i < q.choices.size(); ++i) {
                auto p = choice->probabilities.find((*keys)[i]);
                if (p == choice->probabilities.end())
                    return unfit("Decisions backend omitted probability for "
                                 + support::debug_quoted((*keys)[i]));
                entry.choice_probabilities.emplace_back(q.choices[i].value, p->second);
            }
            entry.choice = q.choices[static_cast<std::size_t>(chosen - keys->begin())].value;
            entry.confidence = choice->confidence;
        } else {
            const auto& score = std::get<system_one::SystemOneAnswer::Score>(answer);
            for (std::size_t i = 0; i < q.levels.size(); ++i) {
                auto p = score.probabilities.find(std::to_string(i));
                if (p == score.probabilities.end())
                    return unfit("Decisions backend omitted score probability "
                                 + std::to_string(i));
                entry.level_probabilities.push_back({i, q.levels[i].label, p->second});
            }
            entry.score = score.score;
            entry.confidence = score.confidence;
        }
        out.answers.push_back(std::move(entry));
    }
    const bool readouts_required = r.readout_usage.has_value() || !r.readouts.empty();
    for (std::size_t n = 0; n < out.answers.size(); ++n) {
        const std::string key = question_key(n);
        if (auto readout = r.readouts.find(key); readout != r.readouts.end()) {
            out.answers[n].readout = readout->second;
        } else if (readouts_required) {
            return unfit("Decisions backend omitted readout " + support::debug_quoted(key));
        }
    }
    out.usage.input_tokens = r.usage.input_tokens;
    out.usage.output_tokens = r.usage.output_tokens;
    out.usage.cached_tokens = r.usage.cached_tokens;
    out.usage.total_tokens = saturated(std::uint64_t{r.usage.input_tokens} + r.usage.output_tokens);
    out.model = std::move(r.model);
    out.readout_usage = std::move(r.readout_usage);
    return out;
}

std::string DecisionsResponse::to_json() const {
    std::string out = "{\"model\":";
    json::write_string(out, model);
    out += ",\"answers\":[";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i) out += ',';
        write_entry(out, answers[i]);
    }
    out += "],\"usage\":{\"input_tokens\":" + std::to_string(usage.input_tokens)
           + ",\"input_tokens_details\":{\"cached_tokens\":" + std::to_string(usage.cached_tokens)
           + ",\"cache_write_tokens\":0},\"output_tokens\":" + std::to_string(usage.output_tokens)
           + ",\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":"
           + std::to_string(usage.total_tokens) + "}";
    if (readout_usage) {
        out += ",\"readout_usage\":";
        readout_usage->write(out);
    }
    out += '}';
    return out;
}

}  // namespace corvel_inference_api::decisions
