#include <corvel_serving/frontend/services/hook_policy.hpp>

namespace corvel_serving::frontend::services {

bool chat_corvel_hooks_enabled(const GenerationRequest& request) {
    const support::json::Value* hooks = request.extra.find("corvel_hooks");
    if (hooks == nullptr) return false;
    if (hooks->is_bool()) return hooks->as_bool();
    if (const support::json::Value* enabled = hooks->find("enabled"))
        return enabled->is_bool() && enabled->as_bool();
    return false;
}

void apply_chat_hook_outcome(GenerationRequest& request, const ChatHookOutcome& outcome) {
    for (const auto& action : outcome.actions) {
        if (const auto* set = std::get_if<SetExtension>(&action))
            request.extra.insert_or_assign(set->key, set->value);
    }
}

}  // namespace corvel_serving::frontend::services
