#include "corvel_inference_api/models.hpp"

#include "corvel_inference_api/common/usage.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::models {

std::expected<ModelObject, ModelIdError> ModelObject::create(std::string id) {
    if (support::is_blank(id)) return std::unexpected(ModelIdError{});
    return ModelObject(std::move(id), common::now_unix_secs());
}

ModelObject ModelObject::with_thinking(std::optional<thinking::ThinkingControls> controls) && {
    thinking_ = std::move(controls);
    return std::move(*this);
}

void ModelObject::write_json(json::Writer& w) const {
    w.begin_object()
        .member("id", id_)
        .member("object", "model")
        .member("created", created_)
        .member("owned_by", "corvel-runtime");
    if (thinking_) {
        w.key("thinking");
        thinking_->write_json(w);
    }
    w.end_object();
}

void ModelsResponse::write_json(json::Writer& w) const {
    w.begin_object().member("object", object).key("data").begin_array();
    for (const auto& m : data)
        m.write_json(w);
    w.end_array().end_object();
}

std::string ModelsResponse::to_json() const {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    write_json(w);
    return out;
}

http::Response models_response(const errors::Result<ModelsResponse>& result) {
    if (!result) return result.error().into_response();
    return http::json_response(200, result->to_json());
}

}  // namespace corvel_inference_api::models
