#include "corvel_inference_api/embeddings.hpp"

#include <bit>
#include <cstring>

#include "corvel_inference_api/json_body.hpp"
#include "json_util.hpp"
#include "support/encoding.hpp"
#include "support/propagate.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::embeddings {

namespace {
using errors::InferenceError;

}  // namespace

json::Result<EmbeddingInput> EmbeddingInput::read_json(const json::Value& v) {
    if (auto s = v.get_string()) return EmbeddingInput{std::string(*s)};
    if (auto texts = detail::string_list(v)) return EmbeddingInput{std::move(*texts)};
    if (auto ids = detail::token_ids(v)) return EmbeddingInput{std::move(*ids)};
    if (auto lists = detail::token_id_lists(v)) return EmbeddingInput{std::move(*lists)};
    return std::unexpected(
        json::Error::custom("data did not match any variant of untagged enum EmbeddingInput")
            .at(v));
}

json::Result<EmbeddingsRequest> EmbeddingsRequest::read_json(const json::Value& v) {
    EmbeddingsRequest r;
    if (const json::Array* items = v.get_array()) {
        ZZ_RETURN_IF_ERROR(detail::check_positional_length(v, 2, 5, "struct EmbeddingsRequest"));
        auto model = json::decode<std::string>((*items)[0]);
        if (!model) return std::unexpected(model.error().at((*items)[0]));
        ZZ_ASSIGN_OR_RETURN(auto input, EmbeddingInput::read_json((*items)[1]));
        r.model = std::move(*model);
        r.input = std::move(input);
        if (items->size() > 2) {
            auto format = json::decode<std::string>((*items)[2]);
            if (!format) return std::unexpected(format.error().at((*items)[2]));
            r.encoding_format = std::move(*format);
        }
        if (items->size() > 3) {
            auto dims = json::decode<std::optional<std::uint64_t>>((*items)[3]);
            if (!dims) return std::unexpected(dims.error().at((*items)[3]));
            r.dimensions = *dims;
        }
        if (items->size() > 4) {
            auto user = json::decode<std::optional<std::string>>((*items)[4]);
            if (!user) return std::unexpected(user.error().at((*items)[4]));
            r.user = std::move(*user);
        }
        return r;
    }
    json::ObjectReader reader(v, "struct EmbeddingsRequest");
    reader.required("model", r.model);
    reader.required("input", r.input, EmbeddingInput::read_json);
    reader.defaulted("encoding_format", r.encoding_format);
    reader.optional("dimensions", r.dimensions);
    reader.optional("user", r.user);
    ZZ_RETURN_IF_ERROR(reader.finish());
    return r;
}

json::Result<EmbeddingsRequest> EmbeddingsRequest::from_json_text(std::string_view text) {
    return json_body::read_text(text, read_json);
}

errors::Status EmbeddingsRequest::validate() const {
    if (support::is_blank(model))
        return std::unexpected(InferenceError::invalid_value("model must not be empty"));
    bool empty = std::visit(
        [](const auto& in) -> bool {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, EmbeddingInput::Text>) {
                return in.empty();
            } else if constexpr (std::is_same_v<T, EmbeddingInput::TextList>) {
                if (in.empty()) return true;
                for (const auto& s : in)
                    if (s.empty()) return true;
                return false;
            } else if constexpr (std::is_same_v<T, EmbeddingInput::TokenIds>) {
                return in.empty();
            } else {
                if (in.empty()) return true;
                for (const auto& ids : in)
                    if (ids.empty()) return true;
                return false;
            }
        },
        input.shape);
    if (empty)
        return std::unexpected(InferenceError::invalid_value(
            "embedding input must contain at least one non-empty item"));
    bool negative = false;
    if (const auto* ids = std::get_if<EmbeddingInput::TokenIds>(&input.shape)) {
        for (auto id : *ids)
            negative |= id < 0;
    } else if (const auto* lists = std::get_if<EmbeddingInput::TokenIdLists>(&input.shape)) {
        for (const auto& list : *lists)
            for (auto id : list)
                negative |= id < 0;
    }
    if (negative)
        return std::unexpected(
            InferenceError::invalid_value("embedding token IDs must be non-negative"));
    if (encoding_format != "float" && encoding_format != "base64")
        return std::unexpected(
            InferenceError::invalid_value("encoding_format must be 'float' or 'base64'"));
    if (dimensions == 0u)
        return std::unexpected(
            InferenceError::invalid_value("dimensions must be greater than zero"));
    return {};
}

std::string encode_f32_base64(std::span<const float> values) {
    std::string bytes;
    bytes.reserve(values.size() * 4);
    for (float f : values) {
        auto bits = std::bit_cast<std::uint32_t>(f);
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
    }
    return support::base64_encode(bytes);
}

EmbeddingResponse EmbeddingResponse::from_embeddings(std::string model,
                                                     std::vector<Embedding> embeddings,
                                                     std::uint32_t prompt_tokens,
                                                     std::string_view encoding_format) {
    EmbeddingResponse r;
    r.model = std::move(model);
    r.usage = common::Usage{prompt_tokens, 0, prompt_tokens, std::nullopt};
    for (auto& e : embeddings) {
        EmbeddingObject item;
        item.index = e.index;
        if (encoding_format == "base64") {
            item.embedding.shape = encode_f32_base64(e.vector);
        } else {
            item.embedding.shape = std::move(e.vector);
        }
        r.data.push_back(std::move(item));
    }
    return r;
}

void EmbeddingResponse::write_json(json::Writer& w) const {
    w.begin_object().member("object", "list").key("data").begin_array();
    for (const auto& item : data) {
        w.begin_object().member("object", "embedding").key("embedding");
        if (const auto* packed = std::get_if<std::string>(&item.embedding.shape)) {
            w.value(*packed);
        } else {
            w.begin_array();
            for (float f : std::get<std::vector<float>>(item.embedding.shape))
                w.value(f);
            w.end_array();
        }
        w.member("index", static_cast<std::uint64_t>(item.index)).end_object();
    }
    w.end_array().member("model", model).key("usage");
    usage.write_json(w);
    w.end_object();
}

std::string EmbeddingResponse::to_json() const {
    return detail::json_text(*this);
}

}  // namespace corvel_inference_api::embeddings
