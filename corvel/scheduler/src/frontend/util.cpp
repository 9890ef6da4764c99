#include <corvel_serving/frontend/util.hpp>

#include <support/digest.hpp>
#include <support/json.hpp>

#include <array>

namespace corvel_serving::frontend::util {

using corvel_inference_api::errors::InferenceErrorKind;

namespace {

void update_u64_le(support::Sha256& hash, uint64_t value) {
    std::array<uint8_t, 8> le{};
    for (size_t i = 0; i < 8; ++i)
        le[i] = static_cast<uint8_t>(value >> (8 * i));
    hash.update(le);
}

InferenceError service_unavailable(std::string_view message) {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message);
}

}  // namespace

uint64_t stable_wire_id(std::span<const std::string_view> parts) {
    support::Sha256 hash;
    for (std::string_view part : parts) {
        update_u64_le(hash, part.size());
        hash.update(part);
    }
    const auto digest = hash.finish();
    uint64_t id = 0;
    for (size_t i = 0; i < 8; ++i)
        id |= static_cast<uint64_t>(digest[i]) << (8 * i);
    return id == 0 ? 1 : id;
}

InferenceError openai_io_error(const corvel_protocol::binary::Error& error) {
    return service_unavailable(error.to_string());
}

InferenceError openai_io_error(const support::IoError& error) {
    return service_unavailable(error.to_string());
}

InferenceError openai_backend_error(const services::RuntimeError& error) {
    return service_unavailable(error.display());
}

InferenceError openai_backend_error(const services::BackendError& error) {
    return std::visit([](const auto& e) { return service_unavailable(e.display()); }, error);
}

InferenceError openai_media_error(const services::BackendError& error) {
    if (const auto* rejected = std::get_if<services::MediaRejected>(&error))
        return InferenceError::invalid_value(rejected->display());
    return openai_backend_error(error);
}

std::vector<std::string> generation_stop_values(
    const std::optional<corvel_inference_api::common::StopSequence>& stop,
    std::optional<std::string_view> chat_metadata) {
    std::vector<std::string> out;
    if (stop) {
        for (std::string_view value : stop->values())
            out.emplace_back(value);
    }
    if (!chat_metadata) return out;
    auto metadata = support::json::parse(*chat_metadata);
    if (!metadata) return out;
    const support::json::Value* extra = metadata->find("additional_stops");
    if (extra == nullptr || !extra->is_array()) return out;
    for (const auto& value : extra->as_array()) {
        if (value.is_string() && !value.as_string().empty()) out.emplace_back(value.as_string());
    }
    return out;
}

std::string_view trim_at_stop(std::string_view text, std::span<const std::string> stops) {
    size_t cut = text.size();
    for (const std::string& stop : stops) {
        if (stop.empty()) continue;
        if (const size_t at = text.find(stop); at != std::string_view::npos && at < cut) cut = at;
    }
    return text.substr(0, cut);
}

std::expected<bool, InferenceError> token_is_eog_with_runtime(services::SharedRuntime& runtime,
                                                              int32_t token) {
    auto guard = services::lock_runtime(runtime);
    auto eog = guard->model().token_is_eog(token);
    if (!eog) return std::unexpected(openai_backend_error(eog.error()));
    return *eog;
}

}  // namespace corvel_serving::frontend::util
