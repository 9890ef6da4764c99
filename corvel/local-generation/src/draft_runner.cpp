#include <corvel_serving/frontend/generation/draft_runner.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_runtime/native.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace corvel_serving::frontend::generation::draft_runner {

namespace {

using corvel_inference_api::errors::InferenceErrorKind;

InferenceError unavailable(std::string_view message) {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message);
}

}  // namespace

std::expected<std::shared_ptr<DraftRunner>, InferenceError> DraftRunner::open(
    const std::filesystem::path& path, const corvel_runtime::config::RuntimeConfig& config,
    uint64_t target_vocab) {
    auto model =
        corvel_runtime::native::StageModel::open_path_with_optional_event_queue(path, config);
    if (!model)
        return std::unexpected(unavailable(fmt::format("draft model {} cannot be opened: {}",
                                                       path.string(), model.error().display())));
    auto vocab = model->vocabulary_size();
    if (!vocab) return std::unexpected(unavailable(vocab.error().display()));
    if (*vocab != target_vocab)
        return std::unexpected(unavailable(
            fmt::format("draft model vocabulary ({} tokens) differs from the target's ({} tokens)",
                        *vocab, target_vocab)));
    return std::shared_ptr<DraftRunner>(new DraftRunner(std::move(*model), path.string()));
}

std::expected<std::vector<int32_t>, InferenceError> DraftRunner::propose(
    const std::string& session_key, std::span<const int32_t> history, size_t max_tokens) {
    std::vector<int32_t> out;
    if (history.empty() || max_tokens == 0) return out;
    auto fail = [](const corvel_runtime::error::Error& e) {
        return std::unexpected(unavailable(fmt::format("draft model: {}", e.display())));
    };
    std::lock_guard guard(lock_);
    auto it = lanes_.find(session_key);
    if (it == lanes_.end()) {
        auto session = model_.create_session();
        if (!session) return fail(session.error());
        it = lanes_.emplace(session_key, Lane{std::move(*session), {}}).first;
    }
    Lane& lane = it->second;
    // Keep what the draft already holds of the committed tokens; drop its own rejected tail.
    const auto context = history.first(history.size() - 1);
    size_t keep = 0;
    while (keep < lane.fed.size() && keep < context.size() && lane.fed[keep] == context[keep])
        ++keep;
    if (keep < lane.fed.size()) {
        if (auto r = lane.session.trim_session(keep); !r) {
            lanes_.erase(it);
            return fail(r.error());
        }
        lane.fed.resize(keep);
    }
    if (keep < context.size()) {
        if (auto r = lane.session.prefill_chunked(context.subspan(keep)); !r) {
            lanes_.erase(it);
            return fail(r.error());
        }
        lane.fed.insert(lane.fed.end(), context.begin() + static_cast<ptrdiff_t>(keep),
                        context.end());
    }
    int32_t next = history.back();
    for (size_t k = 0; k < max_tokens; ++k) {
        auto t = lane.session.decode_step(next);
        if (!t) {
            lanes_.erase(it);
            return fail(t.error());
        }
        lane.fed.push_back(next);
        next = *t;
        out.push_back(next);
    }
    return out;
}

void DraftRunner::end(const std::string& session_key) {
    std::lock_guard guard(lock_);
    lanes_.erase(session_key);
}

size_t DraftRunner::open_sessions() const {
    std::lock_guard guard(lock_);
    return lanes_.size();
}

InferenceError dflash_unsupported() {
    return InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature,
                                     "DFlash drafts are not supported by the loaded runtime");
}

std::expected<void, InferenceError> attach_external_mtp_draft(
    corvel_runtime::native::StageModel& target, const std::filesystem::path& draft,
    const corvel_runtime::config::RuntimeConfig& config) {
    const auto fn = corvel_ffi::dynamic::corvel_model_attach_mtp_draft_model_fn();
    if (!fn)
        return std::unexpected(InferenceError::from_kind(
            400, InferenceErrorKind::UnsupportedModelFeature,
            "the loaded runtime cannot attach external multi-token-prediction drafts"));
    auto raw = config.as_raw();
    if (!raw) return std::unexpected(unavailable(raw.error().display()));
    const std::string path = draft.string();
    corvel_error* err = nullptr;
    const auto st = (*fn)(target.handle(), path.c_str(), &(*raw)->record(), &err);
    if (auto ok = corvel_runtime::native::ensure_ok(st, err); !ok)
        return std::unexpected(InferenceError::from_kind(
            400, InferenceErrorKind::UnsupportedModelFeature, ok.error().display()));
    return {};
}

}  // namespace corvel_serving::frontend::generation::draft_runner
