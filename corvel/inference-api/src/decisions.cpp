#include "corvel_inference_api/decisions.hpp"

#include <algorithm>
#include <set>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace corvel_inference_api::decisions {

namespace {
using errors::InferenceError;
using errors::InferenceErrorKind;

std::unexpected<InferenceError> refuse(std::string message) {
    return std::unexpected(InferenceError::invalid_value(message));
}

std::unexpected<InferenceError> unfit(std::string message) {
    return std::unexpected(
        InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message));
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string question_key(std::size_t i) {
    return "question_" + std::to_string(i);
}

std::string question_name(const json::Value& q, std::size_t i) {
    auto name = q["name"].get_string();
    return name ? std::string(*name) : question_key(i);
}

bool distinct(const json::Value& list, std::string_view key) {
    std::set<std::string> seen;
    if (const json::Array* items = list.get_array())
        for (const auto& item : *items)
            if (!seen.insert(json::to_string(item[key])).second) return false;
    return true;
}

// The text of one user message, or the refusal of what a message may not hold.
errors::Result<std::string> message_text(const json::Value& m) {
    auto role = m["role"].get_string();
    auto type = m["type"].get_string();
    if (role != "user" || (m.find("type") && type != "message"))
        return refuse("Decisions input supports only user messages");
    const json::Value& content = m["content"];
    if (auto s = content.get_string()) return std::string(*s);
    std::string text;
    if (const json::Array* parts = content.get_array()) {
        for (const auto& p : *parts) {
            if (p["type"].get_string() == "input_image")
                return std::unexpected(InferenceError::from_kind(
                    400, InferenceErrorKind::UnsupportedModelFeature,
                    "Decisions image input is not supported by the local Rudiri Der backend"));
            if (auto t = p["text"].get_string()) {
                if (!text.empty()) text += "\n";
                text += *t;
            }
        }
        return text;
    }
    return refuse("Decisions input supports only user messages");
}

}  // namespace

json::Result<DecisionsRequest> DecisionsRequest::read_json(const json::Value& v) {
    DecisionsRequest q;
    json::ObjectReader r(v, "struct DecisionsRequest");
    r.required("input", q.input);
    r.required("model", q.model);
    r.required("questions", q.questions);
    r.optional("safety_identifier", q.safety_identifier);
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    if (!q.input.is_string() && !q.input.is_array())
        return std::unexpected(
            json::Error::custom("input must be a string or an array of messages").at(v["input"]));
    return q;
}

errors::Result<SystemOneRequest> DecisionsRequest::to_system_one() const {
    if (support::is_blank(model) || questions.empty())
        return refuse("Decisions needs a model and at least one question");
    if (safety_identifier && characters(*safety_identifier) > 128)
        return refuse("safety_identifier exceeds 128 characters");
    for (const auto& q : questions) {
        if (!distinct(q["choices"], "value")) return refuse("choices must have distinct values");
        if (!distinct(q["levels"], "label"))
            return refuse("score levels must have distinct labels");
    }
    std::string state;
    if (auto s = input.get_string()) {
        state = *s;
    } else {
        std::vector<std::string> texts;
        for (const auto& m : input.as_array()) {
            auto text = message_text(m);
            if (!text) return std::unexpected(text.error());
            texts.push_back(std::move(*text));
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) state += "\n\n";
            state += texts[i];
        }
    }
    json::Object keyed;
    for (std::size_t i = 0; i < questions.size(); ++i)
        keyed.insert_or_assign(question_key(i), questions[i]);
    json::Object body;
    body.insert_or_assign("state", state);
    body.insert_or_assign("model", model);
    body.insert_or_assign("questions", json::Value(std::move(keyed)));
    return SystemOneRequest{json::Value(std::move(body))};
}

errors::Result<json::Value> DecisionsRequest::response(const SystemOneResponse& answer) const {
    const json::Value& answers = answer.body["answers"];
    json::Array out;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const json::Value& q = questions[i];
        const std::string key = question_key(i);
        const std::string name = question_name(q, i);
        const json::Value* a = answers.find(key);
        if (!a) return unfit("Decisions backend omitted answer " + key);
        if (!a->is_object())
            return unfit("Decisions backend returned wrong answer type for " + name);
        auto type = q["type"].get_string().value_or("");
        const json::Value& value = (*a)["value"];
        json::Object entry;
        entry.insert_or_assign("name", name);
        entry.insert_or_assign("type", type);
        if (type == "predicate") {
            if (!value.is_bool())
                return unfit("Decisions backend returned wrong answer type for " + name);
            if (!(*a)["probability"].is_number())
                return unfit("Decisions backend omitted probability for " + name);
            entry.insert_or_assign("answer", value);
            entry.insert_or_assign("probability", (*a)["probability"]);
        } else {
            auto chosen = value.get_string();
            if (!chosen) return unfit("Decisions backend returned wrong answer type for " + name);
            const bool is_score = type == "score";
            const json::Array* options = q[is_score ? "levels" : "choices"].get_array();
            const std::string_view option_key = is_score ? "label" : "value";
            bool known = false;
            json::Object probabilities;
            if (options) {
                for (const auto& option : *options) {
                    auto label = option[option_key].get_string().value_or("");
                    known = known || label == *chosen;
                    const json::Value* p = (*a)["probabilities"].find(label);
                    if (!p || !p->is_number()) {
                        if (is_score)
                            return unfit("Decisions backend omitted score probability "
                                         + std::string(label));
                        return unfit("Decisions backend omitted probability for " + name);
                    }
                    probabilities.insert_or_assign(label, *p);
                }
            }
            if (!known) return unfit("Decisions backend returned unknown choice");
            entry.insert_or_assign("answer", value);
            entry.insert_or_assign("probabilities", json::Value(std::move(probabilities)));
        }
        out.emplace_back(std::move(entry));
    }
    const json::Value& usage = answer.body["usage"];
    std::uint64_t input_tokens = usage["input_tokens"].get_u64().value_or(0);
    std::uint64_t output_tokens = usage["output_tokens"].get_u64().value_or(0);
    json::Object details_in;
    details_in.insert_or_assign("cached_tokens", 0);
    json::Object details_out;
    details_out.insert_or_assign("reasoning_tokens", 0);
    json::Object u = json::Object::ordered();
    u.insert_or_assign("input_tokens", input_tokens);
    u.insert_or_assign("input_tokens_details", json::Value(std::move(details_in)));
    u.insert_or_assign("output_tokens", output_tokens);
    u.insert_or_assign("output_tokens_details", json::Value(std::move(details_out)));
    u.insert_or_assign("total_tokens",
                       std::min<std::uint64_t>(input_tokens + output_tokens, 4294967295u));
    json::Object body = json::Object::ordered();
    body.insert_or_assign("model", model);
    body.insert_or_assign("answers", json::Value(std::move(out)));
    body.insert_or_assign("usage", json::Value(std::move(u)));
    if (const json::Value* readout = answer.body.find("readout_usage"))
        body.insert_or_assign("readout_usage", *readout);
    return json::Value(std::move(body));
}

}  // namespace corvel_inference_api::decisions
