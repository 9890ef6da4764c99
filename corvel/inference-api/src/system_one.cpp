#include "corvel_inference_api/system_one.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

namespace corvel_inference_api::system_one {

namespace {

constexpr std::string_view kExpectedObject = "expected a JSON object";

void write_key(std::string& out, std::string_view key) {
    json::write_string(out, key);
    out += ':';
}

void write_optional(std::string& out, const std::optional<SystemOneJson>& value) {
    if (value) {
        value->write(out);
    } else {
        out += "null";
    }
}

template <class T, class F>
void write_map(std::string& out, const std::map<std::string, T>& map, F&& write_value) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ',';
        first = false;
        write_key(out, key);
        write_value(out, value);
    }
    out += '}';
}

void write_f32_map(std::string& out, const std::map<std::string, float>& map) {
    write_map(out, map, [](std::string& o, float f) { json::write_f32(o, f); });
}

}  // namespace

// ---- Values ---------------------------------------------------------------------------------

SystemOneJsonObject SystemOneJsonObject::from_entries(std::vector<SystemOneJsonEntry> entries) {
    SystemOneJsonObject out;
    std::map<std::string, std::size_t> index;
    for (auto& entry : entries) {
        auto [it, fresh] = index.try_emplace(entry.key, out.entries_.size());
        if (fresh) {
            out.entries_.push_back(std::move(entry));
        } else {
            out.entries_[it->second].value = std::move(entry.value);
        }
    }
    return out;
}

json::Result<SystemOneJsonObject> SystemOneJsonObject::read(const json::Value& value) {
    if (!value.is_object())
        return std::unexpected(json::Error::custom(std::string(kExpectedObject)).at(value));
    auto read = SystemOneJson::read(value);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::get<SystemOneJsonObject>(std::move(read->value));
}

void SystemOneJsonObject::write(std::string& out) const {
    std::vector<const SystemOneJsonEntry*> sorted;
    sorted.reserve(entries_.size());
    for (const auto& e : entries_)
        sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });
    out += '{';
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ',';
        write_key(out, sorted[i]->key);
        sorted[i]->value.write(out);
    }
    out += '}';
}

json::Result<SystemOneJson> SystemOneJson::read(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::null:
            return SystemOneJson();
        case json::Kind::boolean:
            return SystemOneJson(Variant(*value.get_bool()));
        case json::Kind::unsigned_integer:
            return SystemOneJson(Variant(*value.get_u64()));
        case json::Kind::negative_integer:
            return SystemOneJson(Variant(*value.get_i64()));
        case json::Kind::floating: {
            double d = *value.get_f64();
            if (!std::isfinite(d))
                return std::unexpected(
                    json::Error::custom("JSON numbers must be finite").at(value));
            return SystemOneJson(Variant(d));
        }
        case json::Kind::string:
            return text(std::string(*value.get_string()));
        case json::Kind::array: {
            Array items;
            items.reserve(value.as_array().size());
            for (const auto& item : value.as_array()) {
                auto read = SystemOneJson::read(item);
                if (!read) return std::unexpected(std::move(read.error()));
                items.push_back(std::move(*read));
            }
            return SystemOneJson(Variant(std::move(items)));
        }
        case json::Kind::object: {
            // The parsed object is sorted by key; its text order comes back from where each
            // key first appeared.
            const json::Object& object = value.as_object();
            std::map<std::string, std::uint32_t> first_seen;
            for (const auto& dup : object.duplicates()) {
                auto [it, fresh] = first_seen.try_emplace(dup.key, dup.value_offset);
                if (!fresh) it->second = std::min(it->second, dup.value_offset);
            }
            struct Placed {
                std::uint32_t offset;
                SystemOneJsonEntry entry;
            };
            std::vector<Placed> placed;
            placed.reserve(object.size());
            for (const auto& [key, member] : object) {
                auto read = SystemOneJson::read(member);
                if (!read) return std::unexpected(std::move(read.error()));
                std::uint32_t offset = member.source_offset();
                if (auto it = first_seen.find(key); it != first_seen.end())
                    offset = std::min(offset, it->second);
                placed.push_back(Placed{offset, SystemOneJsonEntry{key, std::move(*read)}});
            }
            std::stable_sort(placed.begin(), placed.end(),
                             [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
            std::vector<SystemOneJsonEntry> entries;
            entries.reserve(placed.size());
            for (auto& p : placed)
                entries.push_back(std::move(p.entry));
            return SystemOneJson(Variant(SystemOneJsonObject::from_entries(std::move(entries))));
        }
    }
    return SystemOneJson();
}

void SystemOneJson::write(std::string& out) const {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T,
                                                std::uint64_t> || std::is_same_v<T, std::int64_t>) {
                out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                json::write_f64(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                json::write_string(out, v);
            } else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out += ',';
                    v[i].write(out);
                }
                out += ']';
            } else {
                v.write(out);
            }
        },
        value);
}

std::string SystemOneJson::canonical() const {
    std::string out;
    write(out);
    return out;
}

json::Value SystemOneJson::to_value() const {
    return std::visit(
        [](const auto& v) -> json::Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Array>) {
                json::Array items;
                for (const auto& item : v)
                    items.push_back(item.to_value());
                return json::Value(std::move(items));
            } else if constexpr (std::is_same_v<T, SystemOneJsonObject>) {
                json::Object object;
                for (const auto& e : v.entries())
                    object.insert_or_assign(e.key, e.value.to_value());
                return json::Value(std::move(object));
            } else {
                return json::Value(v);
            }
        },
        value);
}

// ---- Questions and the request --------------------------------------------------------------

void SystemOneNoulCriteria::write(std::string& out) const {
    out += "{\"true\":";
    write_optional(out, yes);
    out += ",\"false\":";
    write_optional(out, no);
    out += '}';
}

std::string_view SystemOneQuestion::type() const {
    static constexpr std::string_view kTypes[] = {"noul", "choice", "score"};
    return kTypes[kind.index()];
}

void SystemOneQuestion::serialize(std::string& out) const {
    out += "{\"type\":";
    json::write_string(out, type());
    out += ",\"instructions\":";
    std::visit([&](const auto& q) { write_optional(out, q.instructions); }, kind);
    out += ",\"criteria\":";
    if (const auto* noul = std::get_if<Noul>(&kind)) {
        if (noul->criteria) {
            noul->criteria->write(out);
        } else {
            out += "null";
        }
    } else if (const auto* choice = std::get_if<Choice>(&kind)) {
        choice->criteria.write(out);
    } else {
        const auto& levels = std::get<Score>(kind).criteria;
        out += '[';
        for (std::size_t i = 0; i < levels.size(); ++i) {
            if (i) out += ',';
            levels[i].write(out);
        }
        out += ']';
    }
    out += '}';
}

namespace {

// A member that occurs twice in `object`'s text.
bool repeated(const json::Object& object, std::string_view key) {
    return std::ranges::any_of(object.duplicates(),
                               [&](const json::Object::Duplicate& d) { return d.key == key; });
}

// An optional free-form member: null or absent gives nothing. Errors point at `at`.
json::Result<std::optional<SystemOneJson>> optional_member(const json::Object& object,
                                                           std::string_view key,
                                                           const json::Value& at) {
    const json::Value* v = object.find(key);
    if (!v || v->is_null()) return std::optional<SystemOneJson>();
    auto read = SystemOneJson::read(*v);
    if (!read) return std::unexpected(json::Error::custom(read.error().message).at(at));
    return std::optional<SystemOneJson>(std::move(*read));
}

}  // namespace

json::Result<SystemOneQuestion> SystemOneQuestion::read(const json::Value& value) {
    // The question is taken whole first, so what fails inside it is reported at its own path.
    const json::Object* object = value.get_object();
    if (!object)
        return std::unexpected(
            json::Error::invalid_type(value, "internally tagged enum SystemOneQuestion"));
    for (std::string_view key : {"type", "instructions", "criteria"})
        if (repeated(*object, key))
            return std::unexpected(json::Error::duplicate_field(key).at(value));
    const json::Value* tag = object->find("type");
    if (!tag) return std::unexpected(json::Error::missing_field("type").at(value));
    auto type = tag->get_string();
    if (!type)
        return std::unexpected(
            json::Error::custom(json::Error::invalid_type(*tag, "variant identifier").message)
                .at(value));
    auto fail = [&](json::Error e) {
        return std::unexpected(json::Error::custom(e.message).at(value));
    };
    auto instructions = optional_member(*object, "instructions", value);
    if (!instructions) return std::unexpected(std::move(instructions.error()));
    SystemOneQuestion out;
    if (*type == "noul") {
        Noul noul{std::move(*instructions), std::nullopt};
        const json::Value* c = object->find("criteria");
        if (c && !c->is_null()) {
            const json::Object* criteria = c->get_object();
            if (!criteria)
                return fail(json::Error::invalid_type(*c, "struct SystemOneNoulCriteria"));
            for (std::string_view key : {"true", "false"})
                if (repeated(*criteria, key)) return fail(json::Error::duplicate_field(key));
            auto yes = optional_member(*criteria, "true", value);
            if (!yes) return std::unexpected(std::move(yes.error()));
            auto no = optional_member(*criteria, "false", value);
            if (!no) return std::unexpected(std::move(no.error()));
            noul.criteria = SystemOneNoulCriteria{std::move(*yes), std::move(*no)};
        }
        out.kind = std::move(noul);
    } else if (*type == "choice") {
        const json::Value* c = object->find("criteria");
        if (!c) return fail(json::Error::missing_field("criteria"));
        auto criteria = SystemOneJsonObject::read(*c);
        if (!criteria) return fail(std::move(criteria.error()));
        out.kind = Choice{std::move(*instructions), std::move(*criteria)};
    } else if (*type == "score") {
        const json::Value* c = object->find("criteria");
        if (!c) return fail(json::Error::missing_field("criteria"));
        if (!c->is_array()) return fail(json::Error::invalid_type(*c, "a sequence"));
        Score score{std::move(*instructions), {}};
        for (const auto& level : c->as_array()) {
            auto read = SystemOneJson::read(level);
            if (!read) return fail(std::move(read.error()));
            score.criteria.push_back(std::move(*read));
        }
        out.kind = std::move(score);
    } else {
        return fail(json::Error::unknown_variant(*type, {"noul", "choice", "score"}));
    }
    return out;
}

json::Result<SystemOneRequest> SystemOneRequest::read_json(const json::Value& value) {
    SystemOneRequest out;
    json::ObjectReader r(value, "struct SystemOneRequest");
    r.required("state", out.state, [](const json::Value& v) { return SystemOneJson::read(v); });
    r.required("model", out.model);
    r.required("questions", out.questions,
               [](const json::Value& v) -> json::Result<std::map<std::string, SystemOneQuestion>> {
                   const json::Object* object = v.get_object();
                   if (!object) return std::unexpected(json::Error::invalid_type(v, "a map"));
                   std::map<std::string, SystemOneQuestion> questions;
                   for (const auto& [id, question] : *object) {
                       auto read = SystemOneQuestion::read(question);
                       if (!read) return std::unexpected(std::move(read.error()));
                       questions.insert_or_assign(id, std::move(*read));
                   }
                   return questions;
               });
    r.optional("images", out.images);
    r.optional("steps", out.steps);
    r.optional("samples", out.samples);
    r.optional("think", out.think);
    r.optional("sequential", out.sequential);
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// ---- The response ---------------------------------------------------------------------------

void SystemOneAnswer::write(std::string& out) const {
    out += "{\"type\":";
    if (const auto* noul = std::get_if<Noul>(&kind)) {
        out += "\"noul\",\"noul\":";
        json::write_f32(out, noul->noul);
    } else if (const auto* choice = std::get_if<Choice>(&kind)) {
        out += "\"choice\",\"choice\":";
        json::write_string(out, choice->choice);
        out += ",\"probabilities\":";
        write_f32_map(out, choice->probabilities);
        out += ",\"confidence\":";
        json::write_f32(out, choice->confidence);
    } else {
        const auto& score = std::get<Score>(kind);
        out += "\"score\",\"score\":";
        json::write_f32(out, score.score);
        out += ",\"legend\":";
        write_map(out, score.legend,
                  [](std::string& o, const json::Value& v) { json::write(o, v); });
        out += ",\"probabilities\":";
        write_f32_map(out, score.probabilities);
        out += ",\"confidence\":";
        json::write_f32(out, score.confidence);
    }
    out += '}';
}

void DecisionReadout::write(std::string& out) const {
    out += "{\"method\":";
    json::write_string(out, method);
    out += ",\"normalization\":";
    json::write_string(out, normalization);
    out += ",\"probability_semantics\":";
    json::write_string(out, probability_semantics);
    out += ",\"candidate_log_probabilities\":[";
    for (std::size_t i = 0; i < candidate_log_probabilities.size(); ++i) {
        if (i) out += ',';
        json::write_f64(out, candidate_log_probabilities[i]);
    }
    out += "],\"candidate_token_counts\":[";
    for (std::size_t i = 0; i < candidate_token_counts.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(candidate_token_counts[i]);
    }
    out += "],\"evaluated_tokens\":" + std::to_string(evaluated_tokens)
           + ",\"cached_tokens\":" + std::to_string(cached_tokens) + "}";
}

void DecisionReadoutUsage::write(std::string& out) const {
    out += "{\"evaluated_tokens\":" + std::to_string(evaluated_tokens)
           + ",\"cached_tokens\":" + std::to_string(cached_tokens)
           + ",\"cache_preparation_tokens\":" + std::to_string(cache_preparation_tokens) + "}";
}

void SystemOneResponse::write(std::string& out) const {
    out += "{\"model\":";
    json::write_string(out, model);
    out += ",\"answers\":";
    write_map(out, answers, [](std::string& o, const SystemOneAnswer& a) { a.write(o); });
    out += ",\"usage\":{\"input_tokens\":" + std::to_string(usage.input_tokens)
           + ",\"output_tokens\":" + std::to_string(usage.output_tokens) + "}";
    if (!readouts.empty()) {
        out += ",\"readouts\":";
        write_map(out, readouts, [](std::string& o, const DecisionReadout& r) { r.write(o); });
    }
    if (readout_usage) {
        out += ",\"readout_usage\":";
        readout_usage->write(out);
    }
    out += '}';
}

std::string SystemOneResponse::to_json() const {
    std::string out;
    write(out);
    return out;
}

float confidence(const std::vector<float>& v) {
    float sum = 0;
    for (float x : v)
        if (x > 0) sum += x * std::log(x);
    float c = 1.0f + sum / std::log(static_cast<float>(v.size()));
    if (std::isnan(c)) return c;
    return std::clamp(c, 0.0f, 1.0f);
}

std::map<std::string, SystemOneAnswer> answers(
    const std::map<std::string, SystemOneQuestion>& questions,
    const std::vector<std::vector<float>>& probabilities) {
    std::map<std::string, SystemOneAnswer> out;
    auto vector = probabilities.begin();
    for (auto it = questions.begin(); it != questions.end() && vector != probabilities.end();
         ++it, ++vector) {
        const std::vector<float>& v = *vector;
        SystemOneAnswer answer{SystemOneAnswer::Noul{0}};
        if (std::holds_alternative<SystemOneQuestion::Noul>(it->second.kind)) {
            answer.kind = SystemOneAnswer::Noul{v.empty() ? std::numeric_limits<float>::quiet_NaN()
                                                          : v.front()};
        } else if (const auto* choice = std::get_if<SystemOneQuestion::Choice>(&it->second.kind)) {
            const auto& options = choice->criteria.entries();
            std::size_t best = 0;
            for (std::size_t i = 1; i < v.size(); ++i)
                if (std::strong_order(v[i], v[best]) >= 0) best = i;
            SystemOneAnswer::Choice c{};
            // A broken vector whose largest value falls past the options chooses nothing.
            if (best < options.size()) c.choice = options[best].key;
            for (std::size_t i = 0; i < std::min(options.size(), v.size()); ++i)
                c.probabilities.insert_or_assign(options[i].key, v[i]);
            c.confidence = confidence(v);
            answer.kind = std::move(c);
        } else {
            const auto& levels = std::get<SystemOneQuestion::Score>(it->second.kind).criteria;
            SystemOneAnswer::Score s{};
            for (std::size_t i = 0; i < v.size(); ++i) {
                s.score += static_cast<float>(i) * v[i];
                s.probabilities.insert_or_assign(std::to_string(i), v[i]);
            }
            for (std::size_t i = 0; i < levels.size(); ++i)
                s.legend.insert_or_assign(std::to_string(i), levels[i].to_value());
            s.confidence = confidence(v);
            answer.kind = std::move(s);
        }
        out.insert_or_assign(it->first, std::move(answer));
    }
    return out;
}

namespace causal {

std::expected<std::vector<float>, std::string> normalize_candidate_scores(
    const std::vector<double>& scores) {
    if (scores.size() < 2
        || !std::ranges::all_of(scores, [](double s) { return std::isfinite(s); }))
        return std::unexpected(
            std::string("candidate scores must be finite and include at least two choices"));
    const double top = *std::ranges::max_element(scores);
    double total = 0;
    std::vector<double> weights;
    weights.reserve(scores.size());
    for (double s : scores) {
        weights.push_back(std::exp(s - top));
        total += weights.back();
    }
    std::vector<float> out;
    out.reserve(scores.size());
    for (double w : weights)
        out.push_back(static_cast<float>(w / total));
    return out;
}

}  // namespace causal

}  // namespace corvel_inference_api::system_one
