// POST /v1/embeddings: request, checks, answer, and the packed Base64 vector form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel_inference_api/common/usage.hpp"
#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::embeddings {
namespace json = support::json;

struct EmbeddingInput {
    using Text = std::string;
    using TextList = std::vector<std::string>;
    using TokenIds = std::vector<std::int32_t>;
    using TokenIdLists = std::vector<std::vector<std::int32_t>>;
    std::variant<Text, TextList, TokenIds, TokenIdLists> shape;
    bool operator==(const EmbeddingInput&) const = default;
    // "data did not match any variant of untagged enum EmbeddingInput" for other values.
    static json::Result<EmbeddingInput> read_json(const json::Value& v);
};

// Unknown keys are read over and dropped.
struct EmbeddingsRequest {
    std::string model;
    EmbeddingInput input;
    std::string encoding_format = "float";
    std::optional<std::uint64_t> dimensions;
    std::optional<std::string> user;

    bool operator==(const EmbeddingsRequest&) const = default;
    // An object, or the positional array [model, input, encoding_format, dimensions, user].
    static json::Result<EmbeddingsRequest> read_json(const json::Value& v);
    static json::Result<EmbeddingsRequest> from_json_text(std::string_view text);
    [[nodiscard]] errors::Status validate() const;
};

// One computed vector and the position of the input item it belongs to.
struct Embedding {
    std::vector<float> vector;
    std::size_t index = 0;
};

struct EmbeddingOutput {
    std::variant<std::vector<float>, std::string> shape;  // Float or Base64
};

struct EmbeddingObject {
    EmbeddingOutput embedding;
    std::size_t index = 0;
};

struct EmbeddingResponse {
    std::vector<EmbeddingObject> data;
    std::string model;
    common::Usage usage;

    // Vectors in the order given; "base64" packs them, any other format keeps floats.
    static EmbeddingResponse from_embeddings(std::string model, std::vector<Embedding> embeddings,
                                             std::uint32_t prompt_tokens,
                                             std::string_view encoding_format);
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
};

// Each value's little-endian binary32 bytes, in order, as standard padded Base64.
std::string encode_f32_base64(std::span<const float> values);

}  // namespace corvel_inference_api::embeddings
