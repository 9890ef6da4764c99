#include <corvel_runtime/config.hpp>
#include <corvel_runtime/native.hpp>

#include <fmt/format.h>
#include "support/propagate.hpp"

namespace corvel_runtime::config {

std::string_view variant_name(FlashAttentionType v) {
    switch (v) {
        case FlashAttentionType::Auto:
            return "Auto";
        case FlashAttentionType::Disabled:
            return "Disabled";
        case FlashAttentionType::Enabled:
            return "Enabled";
    }
    return "Auto";
}
std::string_view variant_name(LoadMode v) {
    switch (v) {
        case LoadMode::RuntimeSlice:
            return "RuntimeSlice";
        case LoadMode::LayerPackage:
            return "LayerPackage";
        case LoadMode::ArtifactSlice:
            return "ArtifactSlice";
    }
    return "RuntimeSlice";
}
std::string_view variant_name(MtpSource v) {
    switch (v) {
        case MtpSource::Disabled:
            return "Disabled";
        case MtpSource::Integrated:
            return "Integrated";
        case MtpSource::External:
            return "External";
    }
    return "Disabled";
}

namespace {

using error::Result;

Result<void> convert_list(const std::vector<std::string>& in, std::string_view label,
                          std::vector<std::string>& out) {
    out.clear();
    for (const auto& s : in) {
        if (s.empty()) return error::fail(std::string(label) + " must not be empty");
        ZZ_ASSIGN_OR_RETURN(auto c, native::c_string(s, label));
        out.push_back(std::move(c));
    }
    return {};
}

void point(std::vector<std::string>& strings, std::vector<const char*>& pointers) {
    pointers.clear();
    for (const auto& s : strings)
        pointers.push_back(s.c_str());
}

int32_t tri(const std::optional<bool>& v) {
    return v ? (*v ? 1 : 0) : -1;
}

}  // namespace

Result<std::unique_ptr<RuntimeConfig::RawParts>> RuntimeConfig::as_raw() const {
    if (layer_start >= layer_end) return error::fail("layer_start must be less than layer_end");
    if (host_expert_layers) {
        const auto [s, e] = *host_expert_layers;
        if (e <= s || e - s > 4096)
            return error::fail("host_expert_layers must contain between 1 and 4096 blocks");
    }
    if (selected_backend_device && selected_backend_device->empty())
        return error::fail("selected_backend_device must not be empty");
    if (projector_path && projector_path->empty())
        return error::fail("projector_path must not be empty");
    if (n_batch == 0u) return error::fail("n_batch must be greater than zero when provided");
    if (n_ubatch == 0u) return error::fail("n_ubatch must be greater than zero when provided");
    if (n_threads == 0u) return error::fail("n_threads must be greater than zero when provided");
    if (n_threads_batch == 0u)
        return error::fail("n_threads_batch must be greater than zero when provided");

    // Automatic mmap stays undecided, except that a runtime slice keeping resident tensors
    // loads them by reading rather than mapping the whole file.
    std::optional<bool> mmap_decision = mmap;
    if (!mmap && !resident_tensor_names.empty() && load_mode == LoadMode::RuntimeSlice)
        mmap_decision = false;

    auto parts = std::make_unique<RawParts>();
    ZZ_ASSIGN_OR_RETURN(
        auto device, native::optional_c_string(selected_backend_device, "selected_backend_device"));
    parts->backend_device = std::move(device);

    for (const auto& name : resident_tensor_names) {
        if (name.empty()) return error::fail("resident tensor name must not be empty");
        ZZ_ASSIGN_OR_RETURN(auto c, native::c_string(name, "resident tensor name"));
        parts->resident.strings.push_back(std::move(c));
    }
    for (size_t i = 1; i < resident_tensor_names.size(); ++i)
        if (!(resident_tensor_names[i - 1] < resident_tensor_names[i]))
            return error::fail("resident tensor names must be strictly sorted and unique");

    ZZ_RETURN_IF_ERROR(convert_list(activation_import_identities, "activation import identity",
                                    parts->imports.strings));
    if (activation_import_bindings.size() != activation_import_identities.size())
        return error::fail("activation import bindings must match activation import identities");
    ZZ_RETURN_IF_ERROR(convert_list(activation_import_bindings, "activation import binding",
                                    parts->import_bindings.strings));
    ZZ_RETURN_IF_ERROR(convert_list(activation_export_identities, "activation export identity",
                                    parts->exports.strings));
    if (activation_export_bindings.size() != activation_export_identities.size())
        return error::fail("activation export bindings must match activation export identities");
    ZZ_RETURN_IF_ERROR(convert_list(activation_export_bindings, "activation export binding",
                                    parts->export_bindings.strings));

    if (const auto nul = resident_tensor_binding_identity.find('\0'); nul != std::string::npos)
        return error::fail(fmt::format("nul byte found in provided data at position: {}", nul));
    parts->binding_identity = resident_tensor_binding_identity;

    const uint32_t batch = n_batch.value_or(2048);
    const uint32_t ubatch = n_ubatch.value_or(512);
    const std::optional<uint32_t> threads_batch = n_threads_batch ? n_threads_batch : n_threads;
    auto& rec = parts->record_;
    const auto check = [](uint64_t v, const char* name, int32_t& out) -> Result<void> {
        ZZ_ASSIGN_OR_RETURN(auto r, native::to_i32(v, name));
        out = r;
        return {};
    };
    int32_t main_gpu_i32 = 0, host_start = 0, host_end = 0, cache_k = 0, cache_v = 0;
    int32_t threads_i32 = 0, threads_batch_i32 = 0;
    for (auto r :
         {check(stage_index, "stage_index", rec.stage_index),
          check(layer_start, "layer_start", rec.layer_start),
          check(layer_end, "layer_end", rec.layer_end), check(ctx_size, "ctx_size", rec.ctx_size),
          check(lane_count, "lane_count", rec.lane_count), check(batch, "n_batch", rec.n_batch),
          check(ubatch, "n_ubatch", rec.n_ubatch),
          n_threads ? check(*n_threads, "n_threads", threads_i32) : Result<void>{},
          threads_batch ? check(*threads_batch, "n_threads_batch", threads_batch_i32)
                        : Result<void>{},
          check(cache_type_k, "cache_type_k", cache_k),
          check(cache_type_v, "cache_type_v", cache_v),
          main_gpu ? check(*main_gpu, "main_gpu", main_gpu_i32) : Result<void>{},
          host_expert_layers
              ? check(host_expert_layers->first, "host_expert_layers.start", host_start)
              : Result<void>{},
          host_expert_layers ? check(host_expert_layers->second, "host_expert_layers.end", host_end)
                             : Result<void>{}}) {
        ZZ_RETURN_IF_ERROR(r);
    }

    point(parts->resident.strings, parts->resident.pointers);
    point(parts->imports.strings, parts->imports.pointers);
    point(parts->import_bindings.strings, parts->import_bindings.pointers);
    point(parts->exports.strings, parts->exports.pointers);
    point(parts->export_bindings.strings, parts->export_bindings.pointers);

    rec.n_threads = threads_i32;
    rec.n_threads_batch = threads_batch_i32;
    rec.n_gpu_layers = n_gpu_layers;
    rec.mmap_decided = mmap_decision ? 1 : 0;
    rec.mmap_value = mmap_decision.value_or(false) ? 1 : 0;
    rec.mlock = mlock ? 1 : 0;
    rec.cache_type_k = cache_k;
    rec.cache_type_v = cache_v;
    rec.flash_attn = static_cast<int32_t>(flash_attn);
    rec.load_mode = static_cast<int32_t>(load_mode);
    rec.no_repack = repack ? 0 : 1;
    rec.resident_tensor_names = parts->resident.data();
    rec.resident_tensor_count = parts->resident.strings.size();
    rec.resident_tensor_binding_identity = parts->binding_identity.c_str();
    rec.import_identities = parts->imports.data();
    rec.import_count = parts->imports.strings.size();
    rec.import_bindings = parts->import_bindings.data();
    rec.export_identities = parts->exports.data();
    rec.export_count = parts->exports.strings.size();
    rec.export_bindings = parts->export_bindings.data();
    rec.mtp_source = static_cast<int32_t>(mtp_source);
    rec.selected_backend_device = native::c_ptr(parts->backend_device);
    rec.preset_enabled = preset_block ? 1 : 0;
    rec.preset_tokens = preset_block ? 2048 : 0;
    rec.preset_bytes = preset_block ? 536870912ull : 0;
    rec.preset_flag = preset_block ? 1 : 0;
    rec.tri_state[0] = tri(tri_state_1);
    rec.tri_state[1] = tri(tri_state_2);
    rec.tri_state[2] = tri(tri_state_3);
    rec.tri_state[3] = tri(tri_state_4);
    rec.load_flag_a = load_flag_a ? 1 : 0;
    rec.load_flag_b = load_flag_b ? 1 : 0;
    rec.load_flag_c = load_flag_c ? 1 : 0;
    rec.main_gpu_given = main_gpu ? 1 : 0;
    rec.main_gpu = main_gpu_i32;
    rec.shifted_mode = static_cast<int32_t>(shifted_mode) - 1;
    rec.host_expert_start = host_start;
    rec.host_expert_end = host_end;
    rec.passthrough_value = passthrough_value;
    return parts;
}

std::string RuntimeConfig::native_log_summary() const {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    return fmt::format(
        "stage_index={} layers={}..{} ctx={} lanes={} n_batch={} n_ubatch={} n_gpu_layers={} "
        "mmap={} mlock={} repack={} backend={} cache_k={} cache_v={} flash_attn={} load_mode={} "
        "source_stage={} terminal_stage={} mtp_source={} resident_tensor_count={} "
        "checkpoint_quantization={} host_expert_layers={}",
        stage_index, layer_start, layer_end, ctx_size, lane_count, n_batch.value_or(2048),
        n_ubatch.value_or(512), n_gpu_layers, mmap ? b(*mmap) : "auto", b(mlock), b(repack),
        selected_backend_device.value_or("auto"), cache_type_k, cache_type_v,
        variant_name(flash_attn), variant_name(load_mode), b(source_stage()), b(terminal_stage()),
        variant_name(mtp_source), resident_tensor_names.size(),
        checkpoint::variant_name(checkpoint_quantization),
        host_expert_layers
            ? fmt::format("{}..{}", host_expert_layers->first, host_expert_layers->second)
            : std::string("none"));
}

Result<uint32_t> parse_cache_type(std::string_view text) {
    std::string norm;
    const auto ws = " \t\n\r\f\v";
    const auto b = text.find_first_not_of(ws);
    if (b != std::string_view::npos) {
        const auto e = text.find_last_not_of(ws);
        for (char c : text.substr(b, e - b + 1)) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '-') c = '_';
            norm += c;
        }
    }
    if (norm.empty() || norm == "f16") return CORVEL_TYPE_F16;
    if (norm == "q8_0" || norm == "q8") return CORVEL_TYPE_Q8_0;
    if (norm == "q4_0" || norm == "q4") return CORVEL_TYPE_Q4_0;
    return error::fail("unsupported KV cache type " + error::debug_quote(text));
}

}  // namespace corvel_runtime::config
