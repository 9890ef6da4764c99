// POST /v1/rerank: documents scored against a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel_inference_api/common/usage.hpp"
#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::rerank {
namespace json = support::json;

// A string, or any other JSON value kept exactly as sent.
struct RerankDocument {
    std::variant<std::string, json::Value> shape;
    bool operator==(const RerankDocument&) const = default;
    // The text used for scoring: the string, or an object's string "text"; otherwise 400
    // "rerank document objects must contain a string 'text' field".
    [[nodiscard]] errors::Result<std::string_view> text() const;
    static RerankDocument read_json(const json::Value& v);
};

struct RerankRequest {
    std::string model;
    std::string query;
    std::vector<RerankDocument> documents;
    std::optional<std::uint64_t> top_n;
    bool return_documents = false;

    bool operator==(const RerankRequest&) const = default;
    // An object, or the positional array [model, query, documents, top_n, return_documents].
    static json::Result<RerankRequest> read_json(const json::Value& v);
    static json::Result<RerankRequest> from_json_text(std::string_view text);
    [[nodiscard]] errors::Status validate() const;
};

// What the backend delivers per input document.
struct ScoredDocument {
    std::size_t index = 0;
    float score = 0;
    std::uint64_t tokens = 0;
};

struct RerankResult {
    std::size_t index = 0;
    float relevance_score = 0;
    std::optional<RerankDocument> document;

    // The document is copied in when the request asked for it.
    static RerankResult from_scored(const ScoredDocument& scored, const RerankRequest& request);
    void write_json(json::Writer& w) const;
};

struct RerankResponse {
    std::string id;  // "rerank-" and 32 hexadecimal digits of a random UUID
    std::vector<RerankResult> results;
    common::Usage usage;

    // Highest score first (IEEE total order; equal scores by index), cut to top_n, usage counting
    // every scored document.
    static RerankResponse from_scored(const RerankRequest& request,
                                      std::vector<ScoredDocument> scored);
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
};

}  // namespace corvel_inference_api::rerank
