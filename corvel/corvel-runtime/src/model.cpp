#include <corvel_runtime/logging.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/model_files.hpp>
#include <corvel_runtime/native.hpp>
#include <corvel_runtime/session.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <fmt/format.h>

#include <cstring>
#include "support/propagate.hpp"

namespace corvel_runtime::native {

namespace dyn = corvel_ffi::dynamic;

std::shared_ptr<ModelOpenEventQueue> ModelOpenEventQueue::create(uint64_t open_id) {
    return std::make_shared<ModelOpenEventQueue>(open_id);
}

size_t ModelOpenEventQueue::drain(std::vector<runtime_events::NativeEventRecord>& out, size_t max) {
    size_t n = 0;
    while (n < max) {
        auto r = queue_.try_pop();
        if (!r) break;
        out.push_back(*r);
        ++n;
    }
    return n;
}

void ModelOpenEventQueue::report(const corvel_native_event* event) {
    auto record = runtime_events::NativeEventRecord::from_raw_ptr(event);
    if (!record) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!queue_.try_push(*record)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void model_open_event_trampoline(const corvel_native_event* event, void* user_data) {
    if (user_data == nullptr) return;
    static_cast<ModelOpenEventQueue*>(user_data)->report(event);
}

bool model_open_events_supported() {
    if (!dyn::native_runtime_loaded()) return false;
    const auto [present, bits] = dyn::try_abi_features();
    if (!present || (bits & CORVEL_FEATURE_RUNTIME_EVENTS) == 0) return false;
    return dyn::symbol_present("corvel_model_open_with_events")
           && dyn::symbol_present("corvel_model_open_from_parts_with_events");
}

StageModelInner::~StageModelInner() {
    if (handle != nullptr) dyn::corvel_model_free(handle, nullptr);
}

namespace {

std::string status_text(corvel_status st) {
    return std::string(corvel_ffi::status_name(st));
}

// Runs one native open (with or without a reporter), then turns the outcome into a model.
template <class Plain, class WithEvents>
error::Result<StageModel> finish_open(const std::string& operation,
                                      const config::RuntimeConfig& config,
                                      const std::shared_ptr<ModelOpenEventQueue>& queue,
                                      bool events, Plain plain, WithEvents with_events) {
    corvel_model* handle = nullptr;
    corvel_error* err = nullptr;
    corvel_status st;
    if (events) {
        std::shared_ptr<ModelOpenEventQueue> share = queue;  // held across the call
        corvel_runtime_event_reporter_v1 reporter{};
        reporter.version = 1;
        reporter.size = sizeof(corvel_runtime_event_reporter_v1);
        reporter.callback = &model_open_event_trampoline;
        reporter.user_data = share.get();
        st = with_events(&reporter, &handle, &err);
    } else {
        st = plain(&handle, &err);
    }
    if (auto ok = ensure_ok(st, err); !ok) {
        auto e = with_last_native_error(ok.error());
        logging::write_native_log_note_with_mask(
            fmt::format("{} returned status={} error={}", operation, status_text(st),
                        e.alternate()),
            logging::kMaskModel);
        if (handle != nullptr) dyn::corvel_model_free(handle, nullptr);
        return std::unexpected(e);
    }
    logging::write_native_log_note_with_mask(
        fmt::format("{} returned status={}", operation, status_text(st)), logging::kMaskModel);
    return StageModel::from_opened_raw(handle, config, operation + " returned a null handle");
}

}  // namespace

error::Result<StageModel> StageModel::open_path_with_optional_event_queue(
    const std::filesystem::path& path, const config::RuntimeConfig& config,
    std::shared_ptr<ModelOpenEventQueue> queue) {
    if (checkpoint::is_safetensors_checkpoint(path)) {
        if (queue)
            logging::write_native_log_note_with_mask(
                "SafeTensors source loading does not yet emit native model-open events",
                logging::kMaskNote);
        return error::fail("safetensors checkpoint sources are not supported by this build: "
                           + path.string());
    }
    const bool events = queue != nullptr && model_open_events_supported();
    const std::string operation = events ? "corvel_model_open_with_events" : "corvel_model_open";
    logging::write_native_log_note_with_mask(
        fmt::format("{} begin path={} {}", operation, path.string(), config.native_log_summary()),
        logging::kMaskModel);
    clear_last_native_error();
    ZZ_ASSIGN_OR_RETURN(auto c_path, path_to_cstring(path, "model path"));
    ZZ_ASSIGN_OR_RETURN(auto raw, config.as_raw());
    const auto* record = &raw->record();
    return finish_open(
        operation, config, queue, events,
        [&](corvel_model** out, corvel_error** err) {
            return dyn::corvel_model_open(c_path.c_str(), record, out, err);
        },
        [&](const corvel_runtime_event_reporter_v1* reporter, corvel_model** out,
            corvel_error** err) {
            return dyn::corvel_model_open_with_events(c_path.c_str(), record, reporter, out, err);
        });
}

error::Result<StageModel> StageModel::open_parts_with_optional_event_queue(
    const std::vector<std::filesystem::path>& parts, const config::RuntimeConfig& config,
    std::shared_ptr<ModelOpenEventQueue> queue) {
    const bool events = queue != nullptr && model_open_events_supported();
    const std::string operation =
        events ? "corvel_model_open_from_parts_with_events" : "corvel_model_open_from_parts";
    std::string list;
    for (const auto& p : parts) {
        if (!list.empty()) list += ",";
        list += p.string();
    }
    logging::write_native_log_note_with_mask(
        fmt::format("{} begin parts={} {}", operation, list, config.native_log_summary()),
        logging::kMaskModel);
    std::vector<std::string> c_parts;
    for (const auto& p : parts) {
        ZZ_ASSIGN_OR_RETURN(auto c, path_to_cstring(p, "part path"));
        c_parts.push_back(std::move(c));
    }
    std::vector<const char*> pointers;
    for (const auto& c : c_parts)
        pointers.push_back(c.c_str());
    ZZ_ASSIGN_OR_RETURN(auto raw, config.as_raw());
    clear_last_native_error();
    const auto* record = &raw->record();
    return finish_open(
        operation, config, queue, events,
        [&](corvel_model** out, corvel_error** err) {
            return dyn::corvel_model_open_from_parts(pointers.data(), pointers.size(), record, out,
                                                     err);
        },
        [&](const corvel_runtime_event_reporter_v1* reporter, corvel_model** out,
            corvel_error** err) {
            return dyn::corvel_model_open_from_parts_with_events(pointers.data(), pointers.size(),
                                                                 record, reporter, out, err);
        });
}

error::Result<StageModel> StageModel::from_opened_raw(corvel_model* handle,
                                                      const config::RuntimeConfig& config,
                                                      std::string_view null_handle_text) {
    if (handle == nullptr) return error::fail(std::string(null_handle_text));
    auto inner = std::make_shared<StageModelInner>();
    inner->handle = handle;
    inner->terminal_stage = config.terminal_stage();
    if (const llama_model* base = dyn::corvel_model_llama_model(handle); base != nullptr) {
        const auto recurrent = dyn::llama_model_is_recurrent(base);
        const auto hybrid = dyn::llama_model_is_hybrid(base);
        const auto diffusion = dyn::llama_model_is_diffusion(base);
        const uint32_t caps = dyn::corvel_model_memory_cache_capabilities(handle);
        if (recurrent && hybrid && diffusion) {
            MemoryProfile p;
            p.capability_0 = (caps & 1u) != 0;
            p.capability_1 = (caps & 2u) != 0;
            p.capability_2 = (caps & 4u) != 0;
            p.kind = *diffusion   ? ModelStateKind::Diffusion
                     : *hybrid    ? ModelStateKind::Hybrid
                     : *recurrent ? ModelStateKind::Recurrent
                                  : ModelStateKind::Dense;
            inner->memory_profile = p;
        }
    }
    if (config.projector_path) {
        // Dropping `inner` releases the model: a failed projector leaves nothing behind.
        return error::fail("multimodal projector support is not available in this build: "
                           + *config.projector_path);
    }
    return StageModel(std::move(inner));
}

error::Result<ModelWorkloadInfo> StageModel::workload_info() const {
    corvel_workload_info_v1 desc{};
    desc.version = 1;
    desc.size = sizeof(corvel_workload_info_v1);
    desc.flag = 1;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_model_workload_info_v1(inner_->handle, &desc, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    if (desc.version != 1 || desc.size != sizeof(corvel_workload_info_v1))
        return error::fail("native workload descriptor uses an incompatible ABI");
    ModelWorkloadInfo info;
    info.workload_raw = desc.workload;
    if (desc.workload <= 3) info.workload = static_cast<ModelWorkload>(desc.workload);
    info.value_plus_one = static_cast<uint8_t>(desc.pooling + 1);
    info.value_16 = desc.embedding_dimensions;
    info.value_20 = desc.context_length;
    info.byte_24 = desc.byte24;
    info.byte_25 = desc.byte25;
    info.flag = desc.flag;
    return info;
}

namespace {
template <class Query>
std::optional<activation::ActivationBoundaryDesc> boundary(Query query) {
    corvel_activation_boundary_desc raw{};
    raw.version = activation::kBoundaryVersion;
    if (!query(&raw)) return std::nullopt;
    return activation::ActivationBoundaryDesc::from_raw(raw);
}
}  // namespace

std::optional<activation::ActivationBoundaryDesc> StageModel::input_activation_boundary() const {
    return boundary([&](corvel_activation_boundary_desc* d) {
        return dyn::corvel_model_input_activation_boundary(inner_->handle, d);
    });
}

std::optional<activation::ActivationBoundaryDesc> StageModel::output_activation_boundary() const {
    return boundary([&](corvel_activation_boundary_desc* d) {
        return dyn::corvel_model_output_activation_boundary(inner_->handle, d);
    });
}

error::Result<bool> StageModel::token_is_eog(int32_t token) const {
    return tokenizer::token_is_eog(inner_->handle, token);
}

error::Result<session::StageSession> StageModel::create_session() const {
    logging::write_native_log_note_with_mask("corvel_session_create begin", logging::kMaskModel);
    corvel_session* s = nullptr;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_create(inner_->handle, &s, &err);
    logging::write_native_log_note_with_mask(
        "corvel_session_create returned status=" + status_text(st), logging::kMaskModel);
    if (auto ok = ensure_ok(st, err); !ok) {
        if (s != nullptr) dyn::corvel_session_free(s, nullptr);
        return std::unexpected(ok.error());
    }
    if (s == nullptr) return error::fail("corvel_session_create returned a null handle");
    const bool dense =
        inner_->memory_profile && inner_->memory_profile->kind == ModelStateKind::Dense;
    return session::StageSession(s, inner_->terminal_stage, dense);
}

error::Result<std::vector<int32_t>> StageModel::tokenize(std::string_view text,
                                                         bool add_special) const {
    return tokenizer::tokenize(inner_->handle, text, add_special);
}
error::Result<BoundedTokens> StageModel::tokenize_bounded(std::string_view text, bool add_special,
                                                          size_t max_count) const {
    return tokenizer::tokenize_bounded(inner_->handle, text, add_special, max_count);
}
error::Result<std::string> StageModel::detokenize_bytes(std::span<const int32_t> ids) const {
    return tokenizer::detokenize_bytes(inner_->handle, ids);
}
error::Result<uint32_t> StageModel::vocabulary_size() const {
    return tokenizer::vocabulary_size(inner_->handle);
}
error::Result<ChatTemplateJsonResult> StageModel::apply_chat_template_json(
    std::string_view messages_json, const ChatTemplateJsonOptions& options) const {
    return tokenizer::apply_chat_template_json(inner_->handle, messages_json, options);
}
error::Result<std::string> StageModel::apply_chat_template_with_options(
    const std::vector<ChatTemplateMessage>& messages, const ChatTemplateOptions& options) const {
    return tokenizer::apply_chat_template_with_options(inner_->handle, messages, options);
}

error::Result<bool> StageModelReader::token_is_eog(int32_t token) const {
    return tokenizer::token_is_eog(inner_->handle, token);
}
error::Result<std::vector<int32_t>> StageModelReader::tokenize(std::string_view text,
                                                               bool add_special) const {
    return tokenizer::tokenize(inner_->handle, text, add_special);
}
error::Result<std::string> StageModelReader::detokenize_bytes(std::span<const int32_t> ids) const {
    return tokenizer::detokenize_bytes(inner_->handle, ids);
}
error::Result<ChatTemplateJsonResult> StageModelReader::apply_chat_template_json(
    std::string_view messages_json, const ChatTemplateJsonOptions& options) const {
    return tokenizer::apply_chat_template_json(inner_->handle, messages_json, options);
}
error::Result<std::string> StageModelReader::parse_chat_response_json(std::string_view text,
                                                                      std::string_view metadata,
                                                                      bool is_partial) const {
    return tokenizer::parse_chat_response_json_native(text, metadata, is_partial);
}

}  // namespace corvel_runtime::native
