#include <corvel_serving/frontend/generation/draft_runner.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_runtime/model_files.hpp>
#include <corvel_runtime/native.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "common.hpp"

namespace corvel_serving::frontend::generation::draft_runner {

using local_common::unavailable;

namespace {

using corvel_inference_api::errors::InferenceErrorKind;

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

std::expected<uint32_t, InferenceError> model_layer_count(const std::filesystem::path& path) {
    auto shards = corvel_runtime::stage_planning::gguf_shard_paths(path);
    if (!shards) return std::unexpected(unavailable(shards.error().display()));
    std::optional<int32_t> highest;
    for (const auto& shard : *shards) {
        auto info = corvel_runtime::gguf_writer::ModelInfo::open(shard);
        if (!info)
            return std::unexpected(unavailable(
                fmt::format("open model info {}: {}", shard.string(), info.error().display())));
        auto tensors = info->tensors();
        if (!tensors)
            return std::unexpected(unavailable(fmt::format(
                "read model tensors {}: {}", shard.string(), tensors.error().display())));
        for (const auto& t : *tensors)
            if (t.layer_index && (!highest || *t.layer_index > *highest)) highest = t.layer_index;
    }
    if (!highest || *highest < 0)
        return std::unexpected(
            unavailable(fmt::format("could not infer layer count for {}", path.string())));
    return static_cast<uint32_t>(*highest) + 1;
}

std::expected<corvel_runtime::config::RuntimeConfig, InferenceError> draft_runtime_config(
    const corvel_runtime::config::RuntimeConfig& target, std::optional<int32_t> gpu_layers,
    const speculative::SpeculativeDecodeConfig& settings, DraftKind kind, uint32_t layer_count) {
    if (settings.draft_threads && *settings.draft_threads > UINT32_MAX)
        return std::unexpected(unavailable("draft thread count exceeds u32"));
    auto k = corvel_runtime::config::parse_cache_type(settings.draft_cache_type_k);
    if (!k) return std::unexpected(unavailable(k.error().display()));
    auto v = corvel_runtime::config::parse_cache_type(settings.draft_cache_type_v);
    if (!v) return std::unexpected(unavailable(v.error().display()));
    corvel_runtime::config::RuntimeConfig c;
    c.stage_index = 0;
    c.layer_start = 0;
    c.layer_end = layer_count;
    c.ctx_size = target.ctx_size;
    c.lane_count = kind == DraftKind::ExternalMtp ? target.lane_count : 1;
    c.n_gpu_layers = gpu_layers.value_or(target.n_gpu_layers);
    if (settings.draft_threads) {
        c.n_threads = static_cast<uint32_t>(*settings.draft_threads);
        c.n_threads_batch = c.n_threads;
    }
    c.cache_type_k = *k;
    c.cache_type_v = *v;
    c.selected_backend_device =
        settings.draft_device ? settings.draft_device : target.selected_backend_device;
    c.mtp_source = kind == DraftKind::ExternalMtp ? corvel_runtime::config::MtpSource::External
                                                  : corvel_runtime::config::MtpSource::Disabled;
    if (target.host_expert_layers) {
        const auto [start, end] = *target.host_expert_layers;
        const uint32_t s = std::min(start, layer_count), e = std::min(end, layer_count);
        if (start < e && e - s <= 4096) c.host_expert_layers = std::pair(s, e);
    }
    c.checkpoint_quantization = target.checkpoint_quantization;
    c.checkpoint_imatrix = target.checkpoint_imatrix;
    c.checkpoint_imatrix_sha256 = target.checkpoint_imatrix_sha256;
    c.mmap = target.mmap;
    c.mlock = target.mlock;
    c.repack = target.repack;
    return c;
}

std::expected<std::shared_ptr<DraftRunner>, InferenceError> open_draft_runner(
    const std::optional<std::filesystem::path>& path,
    const corvel_runtime::config::RuntimeConfig& target, std::optional<int32_t> gpu_layers,
    const speculative::SpeculativeDecodeConfig& settings, uint64_t target_vocab) {
    if (!path) return std::shared_ptr<DraftRunner>();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec))
        return std::unexpected(
            unavailable(fmt::format("draft model does not exist: {}", path->string())));
    auto layers = model_layer_count(*path);
    if (!layers) return std::unexpected(std::move(layers.error()));
    auto config = draft_runtime_config(target, gpu_layers, settings, DraftKind::Plain, *layers);
    if (!config) return std::unexpected(std::move(config.error()));
    return DraftRunner::open(*path, *config, target_vocab);
}

std::expected<void, InferenceError> attach_native_mtp_draft_model(
    const std::optional<std::filesystem::path>& path, services::SharedRuntime& runtime,
    const corvel_runtime::config::RuntimeConfig& target, std::optional<int32_t> gpu_layers,
    const speculative::SpeculativeDecodeConfig& settings) {
    if (!path) return {};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec))
        return std::unexpected(
            unavailable(fmt::format("MTP draft model does not exist: {}", path->string())));
    auto layers = model_layer_count(*path);
    if (!layers) return std::unexpected(std::move(layers.error()));
    auto guard = services::lock_runtime(runtime);
    auto config =
        draft_runtime_config(target, gpu_layers, settings, DraftKind::ExternalMtp, *layers);
    if (!config) return std::unexpected(std::move(config.error()));
    auto fail = [&](std::string_view message) {
        return std::unexpected(InferenceError::from_kind(
            400, InferenceErrorKind::UnsupportedModelFeature,
            fmt::format("attach MTP draft model {}: {}", path->string(), message)));
    };
    if (guard->model().handle() == nullptr)
        return fail("cannot attach MTP draft model to a null model");
    const auto fn = corvel_ffi::dynamic::corvel_model_attach_mtp_draft_model_fn();
    if (!fn) return fail("native runtime does not support external MTP draft models");
    auto raw = config->as_raw();
    if (!raw) return fail(raw.error().display());
    const std::string c_path = path->string();
    corvel_error* err = nullptr;
    const auto st = (*fn)(guard->model().handle(), c_path.c_str(), &(*raw)->record(), &err);
    if (auto ok = corvel_runtime::native::ensure_ok(st, err); !ok)
        return fail(ok.error().display());
    return {};
}

bool dflash_draft_attach_failed(const InferenceError& error) {
    return error.message.starts_with(kDFlashDraftAttachFailed);
}

std::expected<void, InferenceError> attach_dflash_draft(
    const speculative::SpeculativeDecodeConfig& settings) {
    if (!settings.dflash) return {};
    return std::unexpected(InferenceError::from_kind(
        400, InferenceErrorKind::UnsupportedModelFeature,
        fmt::format("{}: attach DFlash draft model {}: DFlash drafts are not supported by the "
                    "loaded runtime",
                    kDFlashDraftAttachFailed, settings.dflash->draft_path.string())));
}

}  // namespace corvel_serving::frontend::generation::draft_runner
