#include "corvel_inference_api/rerank.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "corvel_inference_api/json_body.hpp"
#include "json_util.hpp"
#include "support/encoding.hpp"
#include "support/propagate.hpp"
#include "support/random.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::rerank {

namespace {
using errors::InferenceError;

InferenceError no_text_field() {
    return InferenceError::invalid_value(
        "rerank document objects must contain a string 'text' field");
}

json::Result<std::vector<RerankDocument>> read_documents(const json::Value& v) {
    return json::decode_array<RerankDocument>(
        v, [](const json::Value& item) -> json::Result<RerankDocument> {
            return RerankDocument::read_json(item);
        });
}

// IEEE-754 total order as a signed key: negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
std::int32_t total_order_key(float f) {
    auto bits = std::bit_cast<std::int32_t>(f);
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}
}  // namespace

errors::Result<std::string_view> RerankDocument::text() const {
    if (const auto* s = std::get_if<std::string>(&shape)) return std::string_view(*s);
    const auto& value = std::get<json::Value>(shape);
    if (auto t = value["text"].get_string(); t && value.is_object()) return *t;
    return std::unexpected(no_text_field());
}

RerankDocument RerankDocument::read_json(const json::Value& v) {
    if (auto s = v.get_string()) return RerankDocument{std::string(*s)};
    return RerankDocument{v};
}

json::Result<RerankRequest> RerankRequest::read_json(const json::Value& v) {
    RerankRequest r;
    if (const json::Array* items = v.get_array()) {
        ZZ_RETURN_IF_ERROR(detail::check_positional_length(v, 3, 5, "struct RerankRequest"));
        auto model = json::decode<std::string>((*items)[0]);
        if (!model) return std::unexpected(model.error().at((*items)[0]));
        auto query = json::decode<std::string>((*items)[1]);
        if (!query) return std::unexpected(query.error().at((*items)[1]));
        ZZ_ASSIGN_OR_RETURN(auto documents, read_documents((*items)[2]));
        r.model = std::move(*model);
        r.query = std::move(*query);
        r.documents = std::move(documents);
        if (items->size() > 3) {
            auto top_n = json::decode<std::optional<std::uint64_t>>((*items)[3]);
            if (!top_n) return std::unexpected(top_n.error().at((*items)[3]));
            r.top_n = *top_n;
        }
        if (items->size() > 4) {
            auto flag = json::decode<bool>((*items)[4]);
            if (!flag) return std::unexpected(flag.error().at((*items)[4]));
            r.return_documents = *flag;
        }
        return r;
    }
    json::ObjectReader reader(v, "struct RerankRequest");
    reader.required("model", r.model);
    reader.required("query", r.query);
    reader.required("documents", r.documents, read_documents);
    reader.optional("top_n", r.top_n);
    reader.defaulted("return_documents", r.return_documents);
    ZZ_RETURN_IF_ERROR(reader.finish());
    return r;
}

json::Result<RerankRequest> RerankRequest::from_json_text(std::string_view text) {
    return json_body::read_text(text, read_json);
}

errors::Status RerankRequest::validate() const {
    if (support::is_blank(model))
        return std::unexpected(InferenceError::invalid_value("model must not be empty"));
    if (query.empty())
        return std::unexpected(InferenceError::invalid_value("query must not be empty"));
    if (documents.empty())
        return std::unexpected(
            InferenceError::invalid_value("documents must contain at least one item"));
    for (const auto& d : documents) {
        ZZ_ASSIGN_OR_RETURN(auto text, d.text());
        if (text.empty())
            return std::unexpected(
                InferenceError::invalid_value("rerank documents must not be empty"));
    }
    if (top_n == 0u)
        return std::unexpected(InferenceError::invalid_value("top_n must be greater than zero"));
    return {};
}

RerankResult RerankResult::from_scored(const ScoredDocument& scored, const RerankRequest& request) {
    RerankResult r{scored.index, scored.score, std::nullopt};
    if (request.return_documents && scored.index < request.documents.size())
        r.document = request.documents[scored.index];
    return r;
}

void RerankResult::write_json(json::Writer& w) const {
    w.begin_object()
        .member("index", static_cast<std::uint64_t>(index))
        .member("relevance_score", relevance_score);
    if (document) {
        w.key("document");
        if (const auto* s = std::get_if<std::string>(&document->shape)) {
            w.value(*s);
        } else {
            w.value(std::get<json::Value>(document->shape));
        }
    }
    w.end_object();
}

RerankResponse RerankResponse::from_scored(const RerankRequest& request,
                                           std::vector<ScoredDocument> scored) {
    std::uint64_t tokens = 0;
    for (const auto& s : scored)
        tokens = s.tokens > std::numeric_limits<std::uint64_t>::max() - tokens
                     ? std::numeric_limits<std::uint64_t>::max()
                     : tokens + s.tokens;
    std::ranges::stable_sort(scored, [](const ScoredDocument& a, const ScoredDocument& b) {
        auto ka = total_order_key(a.score), kb = total_order_key(b.score);
        if (ka != kb) return ka > kb;
        return a.index < b.index;
    });
    if (request.top_n && *request.top_n <= scored.size()) scored.resize(*request.top_n);

    RerankResponse r;
    const support::Uuid uuid = support::Uuid::v4();
    r.id = "rerank-" + support::hex_encode(std::span<const std::uint8_t>(uuid.bytes()));
    for (const auto& s : scored)
        r.results.push_back(RerankResult::from_scored(s, request));
    auto counted = static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, 0xffffffffu));
    r.usage = common::Usage{counted, 0, counted, std::nullopt};
    return r;
}

void RerankResponse::write_json(json::Writer& w) const {
    w.begin_object().member("id", id).key("results").begin_array();
    for (const auto& result : results)
        result.write_json(w);
    w.end_array().key("usage");
    usage.write_json(w);
    w.end_object();
}

std::string RerankResponse::to_json() const {
    return detail::json_text(*this);
}

}  // namespace corvel_inference_api::rerank
