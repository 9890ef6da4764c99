// The answer of GET /v1/models.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/http.hpp"
#include "corvel_inference_api/thinking.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::models {
namespace json = support::json;

// The one failure of building a model entry: an empty or white-space id.
struct ModelIdError {
    [[nodiscard]] std::string_view display() const { return "model id must not be empty"; }
    [[nodiscard]] std::string_view debug() const { return "ModelIdError"; }
    bool operator==(const ModelIdError&) const = default;
};

// {"id", "object": "model", "created", "owned_by": "corvel-runtime", "thinking" when known}.
class ModelObject {
  public:
    // Keeps the id untrimmed; refuses one that is empty after trimming white space.
    static std::expected<ModelObject, ModelIdError> create(std::string id);
    ModelObject with_thinking(std::optional<thinking::ThinkingControls> controls) &&;

    [[nodiscard]] const std::string& id() const { return id_; }
    [[nodiscard]] std::uint64_t created() const { return created_; }
    [[nodiscard]] const std::optional<thinking::ThinkingControls>& thinking() const {
        return thinking_;
    }
    void write_json(json::Writer& w) const;

  private:
    ModelObject(std::string id, std::uint64_t created) : id_(std::move(id)), created_(created) {}
    std::string id_;
    std::uint64_t created_;
    std::optional<thinking::ThinkingControls> thinking_;
};

struct ModelsResponse {
    std::string object = "list";
    std::vector<ModelObject> data;

    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
};

// The models route's answer: 200 JSON, or the error's envelope with its own status.
http::Response models_response(const errors::Result<ModelsResponse>& result);

}  // namespace corvel_inference_api::models
