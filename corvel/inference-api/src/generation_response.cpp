#include "corvel_inference_api/generation/response.hpp"

namespace corvel_inference_api::generation::response {

bool capsule_id_is_valid(std::string_view id) {
    if (id.empty()) return false;
    for (char ch : id) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

GenerationResponse GenerationResponse::new_with_reason(
    std::string model, std::string content, common::Usage usage,
    std::optional<common::FinishReason> finish_reason) {
    GenerationResponse r;
    r.id = common::completion_id("chatcmpl");
    r.created = common::now_unix_secs();
    r.model = std::move(model);
    GenerationChoice choice;
    choice.message.content = std::move(content);
    choice.finish_reason = finish_reason;
    r.choices.push_back(std::move(choice));
    r.usage = usage;
    return r;
}

GenerationResponse GenerationResponse::with_timings(std::optional<json::Object> new_timings) && {
    timings = std::move(new_timings);
    return std::move(*this);
}

namespace {
GenerationEvent fresh_event(std::string model) {
    GenerationEvent e;
    e.id = common::completion_id("chatcmpl");
    e.created = common::now_unix_secs();
    e.model = std::move(model);
    return e;
}
}  // namespace

GenerationEvent GenerationEvent::delta(std::string_view model, std::string_view content) {
    GenerationEvent e = fresh_event(std::string(model));
    GenerationEventChoice choice;
    choice.delta.content = std::string(content);
    e.choices.push_back(std::move(choice));
    return e;
}

GenerationEvent GenerationEvent::done_with_reason(
    std::string model, std::optional<common::FinishReason> finish_reason) {
    GenerationEvent e = fresh_event(std::move(model));
    GenerationEventChoice choice;
    choice.finish_reason = finish_reason;
    e.choices.push_back(std::move(choice));
    return e;
}

GenerationEvent GenerationEvent::usage_with_timings(std::string model, common::Usage usage,
                                                    std::optional<json::Object> timings) {
    GenerationEvent e = fresh_event(std::move(model));
    e.usage = usage;
    e.timings = std::move(timings);
    return e;
}

}  // namespace corvel_inference_api::generation::response
