#include "tarnet_config/hardware.hpp"

#include <fmt/format.h>

#include "section_codecs.hpp"
#include "support/text.hpp"

namespace tarnet_config::model {

std::string TensorSplitConfig::debug() const {
    if (const auto* s = std::get_if<std::string>(&value))
        return "String(" + support::debug_quoted(*s) + ")";
    std::string out = "Ratios([";
    const auto& r = std::get<std::vector<double>>(value);
    for (std::size_t i = 0; i < r.size(); ++i)
        out += (i ? ", " : "") + codec::debug_float(r[i]);
    return out + "])";
}

TuningPreset tuning_preset(std::string_view name) {
    if (name == "throughput") return {2, "true", 1024, 1024};
    if (name == "saver") return {1, "false", 256, 256};
    return {4, "auto", 512, 512};
}

std::string_view debug_name(GpuConfig::Assignment a) {
    return a == GpuConfig::Assignment::Auto ? "Auto" : "Pinned";
}

namespace codec {

ReadResult<ModelRuntimeKind> Codec<ModelRuntimeKind>::read(const Value& v, const Ctx&) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    auto k = ModelRuntimeKind::read_string(v.as_string());
    if (!k) return std::unexpected(fail_at(v, k.error()));
    return *k;
}
Value Codec<ModelRuntimeKind>::write(ModelRuntimeKind k, Form) {
    return Value(std::string(k.as_str()));
}

// A list of numbers first, then a text; the first attempt's failure is not reported.
ReadResult<TensorSplitConfig> Codec<TensorSplitConfig>::read(const Value& v, const Ctx&) {
    if (v.is_array()) {
        std::vector<double> ratios;
        bool numbers = true;
        for (const auto& e : v.as_array()) {
            auto d = read_f64(e);
            if (!d) {
                numbers = false;
                break;
            }
            ratios.push_back(*d);
        }
        if (numbers) return TensorSplitConfig{std::move(ratios)};
    }
    if (v.is_string()) return TensorSplitConfig{v.as_string()};
    return std::unexpected(
        fail_at(v, "data did not match any variant of untagged enum TensorSplitConfig"));
}
Value Codec<TensorSplitConfig>::write(const TensorSplitConfig& t, Form) {
    if (const auto* s = std::get_if<std::string>(&t.value)) return Value(*s);
    Array a;
    for (double d : std::get<std::vector<double>>(t.value))
        a.emplace_back(d);
    return Value(std::move(a));
}

const std::vector<Field<HardwareConfig>>& RecordInfo<HardwareConfig>::fields() {
    using R = HardwareConfig;
    static const std::vector<Field<R>> f = {
        opt("model_runtime", &R::model_runtime),
        opt("device", &R::device),
        opt("gpu_layers", &R::gpu_layers),
        opt("stage_layer_start", &R::stage_layer_start),
        opt("stage_layer_end", &R::stage_layer_end),
        opt("placement", &R::placement),
        opt("tensor_split", &R::tensor_split),
        opt("split_mode", &R::split_mode),
        opt("main_gpu", &R::main_gpu),
        opt("cpu_moe", &R::cpu_moe),
        opt("n_cpu_moe", &R::n_cpu_moe),
        opt("rpc_backend", &R::rpc_backend),
        opt("fit_target_mib", &R::fit_target_mib),
        opt("safety_margin_gb", &R::safety_margin_gb),
        opt("fit_context", &R::fit_context),
        opt("model_path", &R::model_path),
        opt("hf_repo", &R::hf_repo),
        opt("hf_file", &R::hf_file),
        opt("mmproj", &R::mmproj),
        opt("mmproj_offload", &R::mmproj_offload),
        val("lora_adapters", &R::lora_adapters),
        val("control_vectors", &R::control_vectors),
        opt("check_tensors", &R::check_tensors),
        opt("checkpoint_quantization", &R::checkpoint_quantization),
        opt("checkpoint_imatrix", &R::checkpoint_imatrix),
        opt("mmap", &R::mmap),
        opt("use_mmap_prefetch", &R::use_mmap_prefetch),
        opt("use_mmap_buffer", &R::use_mmap_buffer),
        opt("mlock", &R::mlock),
        opt("direct_io", &R::direct_io),
        opt("repack", &R::repack),
        opt("op_offload", &R::op_offload),
        opt("no_host_buffer", &R::no_host_buffer),
        opt("warmup", &R::warmup),
    };
    return f;
}

const std::vector<Field<ThroughputConfig>>& RecordInfo<ThroughputConfig>::fields() {
    using R = ThroughputConfig;
    static const std::vector<Field<R>> f = {
        opt("parallel", &R::parallel),
        opt("continuous_batching", &R::continuous_batching),
        opt("pipeline_decode_groups", &R::pipeline_decode_groups),
        opt("last_stage_decode_batch", &R::last_stage_decode_batch),
        opt("threads", &R::threads),
        opt("threads_batch", &R::threads_batch),
        opt("threads_http", &R::threads_http),
        opt("priority", &R::priority),
        opt("poll", &R::poll),
        opt("cpu_affinity", &R::cpu_affinity),
        opt("numa", &R::numa),
        opt("slot_prompt_similarity", &R::slot_prompt_similarity),
        opt("sleep_idle_seconds", &R::sleep_idle_seconds),
        opt("tuning_profile", &R::tuning_profile),
    };
    return f;
}

const std::vector<Field<GpuConfig>>& RecordInfo<GpuConfig>::fields() {
    using R = GpuConfig;
    static const std::vector<Field<R>> f = {
        val("assignment", &R::assignment),
        opt("parallel", &R::parallel),
        opt("host_ram_offload", &R::host_ram_offload),
    };
    return f;
}

}  // namespace codec

}  // namespace tarnet_config::model
