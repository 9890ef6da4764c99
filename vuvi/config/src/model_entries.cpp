#include "tarnet_config/model_entries.hpp"

#include <fmt/format.h>

#include <set>

#include "section_codecs.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "tarnet_config/toml_io.hpp"

namespace tarnet_config {

namespace managed_models {

namespace {
std::string some_text(const std::optional<std::string>& v) {
    return v ? "Some(" + support::debug_quoted(*v) + ")" : "None";
}
}  // namespace

std::string ModelLifecycle::debug() const {
    return fmt::format("ModelLifecycle {{ load: {}, idle_timeout_secs: {}, prefetch: {} }}",
                       load == ModelLoadPolicy::Startup ? "Startup" : "OnDemand", idle_timeout_secs,
                       prefetch);
}

std::string ModelSource::debug() const {
    return fmt::format("ModelSource {{ local_dir: {}, repo: {}, revision: {} }}",
                       some_text(local_dir), some_text(repo), some_text(revision));
}

std::string default_variant() {
    return "fp32";
}

}  // namespace managed_models

namespace model {

namespace codec {

using managed_models::ManagedModelConfig;
using managed_models::ModelLifecycle;
using managed_models::ModelSource;

const std::vector<Field<ModelLifecycle>>& RecordInfo<ModelLifecycle>::fields() {
    using R = ModelLifecycle;
    static const std::vector<Field<R>> f = {
        val("load", &R::load),
        val("idle_timeout_secs", &R::idle_timeout_secs),
        val("prefetch", &R::prefetch),
    };
    return f;
}

const std::vector<Field<ModelSource>>& RecordInfo<ModelSource>::fields() {
    using R = ModelSource;
    static const std::vector<Field<R>> f = [] {
        std::vector<Field<R>> v = {
            opt("local_dir", &R::local_dir),
            opt("repo", &R::repo),
            opt("revision", &R::revision),
        };
        v[0].read = [](R& r, const Value& x, const Ctx& c) -> ReadResult<void> {
            ZZ_ASSIGN_OR_RETURN(r.local_dir, read_string(x, c, "path string"));
            return {};
        };
        return v;
    }();
    return f;
}

const std::vector<Field<ManagedModelConfig>>& RecordInfo<ManagedModelConfig>::fields() {
    using R = ManagedModelConfig;
    static const std::vector<Field<R>> f = {
        req("model", &R::model),
        req("provider", &R::provider),
        val("variant", &R::variant),
        val("options", &R::options),
        val("request_defaults", &R::request_defaults),
        val("lifecycle", &R::lifecycle),
        val("source", &R::source),
    };
    return f;
}

const std::vector<Field<RawModelConfigDefaults>>& RecordInfo<RawModelConfigDefaults>::fields() {
    using R = RawModelConfigDefaults;
    static const std::vector<Field<R>> f = [] {
        std::vector<Field<R>> v = {
            opt("model_fit", &R::model_fit),
            opt("hardware", &R::hardware),
            opt("throughput", &R::throughput),
            opt("topology", &R::topology),
            opt("corvel", &R::corvel),
            opt("speculative", &R::speculative),
            opt("request_defaults", &R::request_defaults),
            opt("multimodal", &R::multimodal),
            opt("advanced", &R::advanced),
            opt("mmproj", &R::mmproj),
            opt("ctx_size", &R::ctx_size),
            opt("gpu_id", &R::gpu_id),
            opt("parallel", &R::parallel),
            opt("cache_type_k", &R::cache_type_k),
            opt("cache_type_v", &R::cache_type_v),
            opt("batch", &R::batch),
            opt("ubatch", &R::ubatch),
            opt("flash_attention", &R::flash_attention),
        };
        // The request defaults read a date-time as its text on every path.
        v[6].read = [](R& r, const Value& x, const Ctx& c) -> ReadResult<void> {
            ZZ_ASSIGN_OR_RETURN(r.request_defaults, read_request_defaults(x, c.json));
            return {};
        };
        return v;
    }();
    return f;
}

}  // namespace codec

namespace {

using codec::Ctx;
using codec::Form;

template <typename T>
ReadResult<void> into(std::optional<T>& slot, const Value& v, const Ctx& c) {
    if (v.is_null()) return {};
    ZZ_ASSIGN_OR_RETURN(auto x, codec::Codec<T>::read(v, c));
    slot = std::move(x);
    return {};
}

// One key of a row; false when no field takes it.
ReadResult<bool> read_row_key(RawModelConfigEntry& r, const std::string& k, const Value& v,
                              const Ctx& c) {
    // The row's own texts take a TOML date-time as its text; its sections read as they are.
    Ctx text = c;
    text.datetime_text = !c.json;
    Ctx plain = c;
    plain.datetime_text = false;
    auto opt_text = [&](std::optional<std::string>& slot) -> ReadResult<bool> {
        if (v.is_null()) return true;
        ZZ_ASSIGN_OR_RETURN(slot, codec::read_string(v, text));
        return true;
    };
    if (k == "model") {
        ZZ_ASSIGN_OR_RETURN(r.model, codec::read_string(v, text));
    } else if (k == "provider") {
        return opt_text(r.provider);
    } else if (k == "variant") {
        return opt_text(r.variant);
    } else if (k == "options") {
        ZZ_ASSIGN_OR_RETURN(r.options, codec::read_map(v, plain));
    } else if (k == "lifecycle") {
        ZZ_ASSIGN_OR_RETURN(r.lifecycle, codec::Codec<ModelLifecycle>::read(v, plain));
    } else if (k == "source") {
        ZZ_ASSIGN_OR_RETURN(r.source, codec::Codec<ModelSource>::read(v, text));
    } else if (k == "mmproj") {
        return opt_text(r.mmproj);
    } else if (k == "gpu_id") {
        return opt_text(r.gpu_id);
    } else if (k == "cache_type_k") {
        return opt_text(r.cache_type_k);
    } else if (k == "cache_type_v") {
        return opt_text(r.cache_type_v);
    } else if (k == "ctx_size") {
        ZZ_RETURN_IF_ERROR(into(r.ctx_size, v, plain));
    } else if (k == "batch") {
        ZZ_RETURN_IF_ERROR(into(r.batch, v, plain));
    } else if (k == "ubatch") {
        ZZ_RETURN_IF_ERROR(into(r.ubatch, v, plain));
    } else if (k == "parallel") {
        if (!v.is_null()) {
            ZZ_ASSIGN_OR_RETURN(r.parallel, codec::read_unsigned(v, UINT64_MAX, "usize"));
        }
    } else if (k == "flash_attention") {
        ZZ_RETURN_IF_ERROR(into(r.flash_attention, v, plain));
    } else if (k == "model_fit") {
        ZZ_RETURN_IF_ERROR(into(r.model_fit, v, plain));
    } else if (k == "hardware") {
        ZZ_RETURN_IF_ERROR(into(r.hardware, v, plain));
    } else if (k == "throughput") {
        ZZ_RETURN_IF_ERROR(into(r.throughput, v, plain));
    } else if (k == "topology") {
        ZZ_RETURN_IF_ERROR(into(r.topology, v, plain));
    } else if (k == "corvel") {
        ZZ_RETURN_IF_ERROR(into(r.corvel, v, plain));
    } else if (k == "speculative") {
        ZZ_RETURN_IF_ERROR(into(r.speculative, v, plain));
    } else if (k == "multimodal") {
        ZZ_RETURN_IF_ERROR(into(r.multimodal, v, plain));
    } else if (k == "advanced") {
        ZZ_RETURN_IF_ERROR(into(r.advanced, v, plain));
    } else if (k == "request_defaults") {
        if (!v.is_null()) {
            ZZ_ASSIGN_OR_RETURN(r.request_defaults, codec::read_any(v, plain));
        }
    } else {
        return false;
    }
    return true;
}

// The error of a row's request defaults: its whole text, key path included, as a message of
// the row itself; its position does not survive.
ReadError row_error(ReadError inner) {
    std::string path = inner.dotted_path();
    ReadError out;
    out.message = path.empty() ? inner.message : path + ": " + inner.message;
    return out;
}

}  // namespace

ReadResult<RawModelConfigEntry> read_raw_model_entry(const Value& row_in, bool json) {
    Ctx c;
    c.json = json;
    c.null_as_unit = true;
    Ctx text = c;
    text.datetime_text = !json;
    Value row = codec::datetime_as_text(row_in, text);
    if (!row.is_table())
        return std::unexpected(codec::invalid_type(row, "struct RawModelConfigEntry"));
    std::vector<const std::pair<std::string, Value>*> pairs;
    for (const auto& kv : row.as_table())
        pairs.push_back(&kv);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](auto* a, auto* b) { return a->first < b->first; });
    RawModelConfigEntry r;
    std::set<std::string> seen;
    bool has_model = false;
    for (const auto* kv : pairs) {
        const auto& [k, v] = *kv;
        auto took = read_row_key(r, k, v, c);
        if (!took) return std::unexpected(codec::under(std::move(took.error()), k));
        if (!*took) {
            Ctx plain = c;
            auto x = codec::read_any(v, plain);
            if (!x) return std::unexpected(codec::under(std::move(x.error()), k));
            r.unknown_fields.insert_or_assign(k, std::move(*x));
            continue;
        }
        if (!seen.insert(k).second)
            return std::unexpected(codec::fail_at(v, "duplicate field `" + k + "`"));
        has_model |= k == "model";
    }
    if (!has_model) return std::unexpected(codec::fail_at(row, "missing field `model`"));
    return r;
}

ModelConfigEntry ModelConfigEntry::from_raw(RawModelConfigEntry raw) {
    ModelConfigEntry e;
    e.model_fit = merge_model_fit(std::move(raw.model_fit), raw.ctx_size, raw.cache_type_k,
                                  raw.cache_type_v, raw.batch, raw.ubatch, raw.flash_attention);
    e.multimodal = merge_multimodal(std::move(raw.multimodal), raw.mmproj);
    std::optional<std::string> mm_mmproj;
    std::optional<BoolOrAuto> mm_offload;
    if (e.multimodal) {
        mm_mmproj = e.multimodal->mmproj;
        mm_offload = e.multimodal->mmproj_offload;
    }
    e.hardware = merge_hardware(std::move(raw.hardware), raw.gpu_id, mm_mmproj, mm_offload);
    e.throughput = merge_throughput(std::move(raw.throughput), raw.parallel);
    e.model = std::move(raw.model);
    e.provider = std::move(raw.provider);
    e.variant = std::move(raw.variant);
    e.options = std::move(raw.options);
    e.lifecycle = raw.lifecycle;
    e.source = std::move(raw.source);
    if (e.model_fit) {
        e.ctx_size = e.model_fit->ctx_size;
        e.batch = e.model_fit->batch;
        e.ubatch = e.model_fit->ubatch;
    }
    const ModelFitConfig* fit = e.model_fit ? &*e.model_fit : nullptr;
    e.cache_type_k = fit && fit->cache_type_k ? fit->cache_type_k : raw.cache_type_k;
    e.cache_type_v = fit && fit->cache_type_v ? fit->cache_type_v : raw.cache_type_v;
    e.flash_attention = fit && fit->flash_attention ? fit->flash_attention : raw.flash_attention;
    e.gpu_id = e.hardware && e.hardware->device ? e.hardware->device : raw.gpu_id;
    if (e.multimodal && e.multimodal->mmproj)
        e.mmproj = e.multimodal->mmproj;
    else if (e.hardware && e.hardware->mmproj)
        e.mmproj = e.hardware->mmproj;
    else
        e.mmproj = raw.mmproj;
    if (e.throughput) e.parallel = e.throughput->parallel;
    e.topology = std::move(raw.topology);
    e.corvel = std::move(raw.corvel);
    e.speculative = std::move(raw.speculative);
    e.advanced = std::move(raw.advanced);
    e.gpu_id_from_legacy_shim = raw.gpu_id.has_value();
    return e;
}

ReadResult<ModelConfigEntry> read_model_entry(const Value& row, bool json) {
    ZZ_ASSIGN_OR_RETURN(auto raw, read_raw_model_entry(row, json));
    auto request_defaults = std::move(raw.request_defaults);
    ModelConfigEntry e = ModelConfigEntry::from_raw(std::move(raw));
    if (request_defaults) {
        if (!e.provider) {
            auto r = read_request_defaults(*request_defaults, json);
            if (!r) return std::unexpected(row_error(std::move(r.error())));
            e.request_defaults = std::move(*r);
        } else {
            codec::Ctx c;
            c.json = json;
            auto m = codec::read_map(*request_defaults, c);
            if (!m) return std::unexpected(row_error(std::move(m.error())));
            e.provider_request_defaults = std::move(*m);
        }
    }
    return e;
}

ReadResult<std::vector<ModelConfigEntry>> read_model_entries(const Value& list, bool json) {
    if (!list.is_array()) return std::unexpected(codec::invalid_type(list, "a sequence"));
    std::vector<ModelConfigEntry> out;
    const auto& a = list.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto e = read_model_entry(a[i], json);
        if (!e) return std::unexpected(codec::under_index(std::move(e.error()), i));
        out.push_back(std::move(*e));
    }
    return out;
}

ModelConfigDefaults ModelConfigDefaults::from_raw(RawModelConfigDefaults raw) {
    ModelConfigDefaults d;
    d.model_fit = merge_model_fit(std::move(raw.model_fit), raw.ctx_size, raw.cache_type_k,
                                  raw.cache_type_v, raw.batch, raw.ubatch, raw.flash_attention);
    d.hardware = merge_hardware(std::move(raw.hardware), raw.gpu_id, std::nullopt, std::nullopt);
    d.throughput = merge_throughput(std::move(raw.throughput), raw.parallel);
    d.multimodal = merge_multimodal(std::move(raw.multimodal), raw.mmproj);
    d.topology = std::move(raw.topology);
    d.corvel = std::move(raw.corvel);
    d.speculative = std::move(raw.speculative);
    d.request_defaults = std::move(raw.request_defaults);
    d.advanced = std::move(raw.advanced);
    return d;
}

ReadResult<ModelConfigDefaults> read_model_defaults(const Value& v, bool json) {
    codec::Ctx c;
    c.json = json;
    ZZ_ASSIGN_OR_RETURN(auto raw, codec::read_record<RawModelConfigDefaults>(v, c));
    return ModelConfigDefaults::from_raw(std::move(raw));
}

// ---- writing ----

namespace {

template <typename S>
void put_section(Table& t, std::string_view key, const std::optional<S>& s, Form f,
                 bool json_null) {
    if (s)
        t.emplace_back(std::string(key), codec::Codec<S>::write(*s, f));
    else if (json_null && f == Form::Json)
        t.emplace_back(std::string(key), Value());
}

template <typename T>
void put_set(Table& t, std::string_view key, const std::optional<T>& v, Form f) {
    if (v) t.emplace_back(std::string(key), codec::Codec<T>::write(*v, f));
}

}  // namespace

Table ModelConfigEntry::to_table(WriteForm f) const {
    Table t;
    t.emplace_back("model", Value(model));
    if (provider) {
        t.emplace_back("provider", Value(*provider));
        if (variant)
            t.emplace_back("variant", Value(*variant));
        else if (f == Form::Json)
            t.emplace_back("variant", Value());
        t.emplace_back("options", codec::map_value(options));
        t.emplace_back("request_defaults", codec::map_value(provider_request_defaults));
        t.emplace_back("lifecycle", codec::Codec<ModelLifecycle>::write(lifecycle, f));
        t.emplace_back("source", codec::Codec<ModelSource>::write(source, f));
    } else if (!lifecycle.is_default()) {
        t.emplace_back("lifecycle", codec::Codec<ModelLifecycle>::write(lifecycle, f));
    }
    put_set(t, "mmproj", mmproj, f);
    put_set(t, "ctx_size", ctx_size, f);
    if (gpu_id_from_legacy_shim) put_set(t, "gpu_id", gpu_id, f);
    put_set(t, "parallel", parallel, f);
    put_set(t, "cache_type_k", cache_type_k, f);
    put_set(t, "cache_type_v", cache_type_v, f);
    put_set(t, "batch", batch, f);
    put_set(t, "ubatch", ubatch, f);
    put_set(t, "flash_attention", flash_attention, f);
    put_section(t, "model_fit", model_fit, f, false);
    put_section(t, "hardware", hardware, f, false);
    put_section(t, "throughput", throughput, f, false);
    put_section(t, "topology", topology, f, false);
    put_section(t, "corvel", corvel, f, false);
    put_section(t, "speculative", speculative, f, false);
    put_section(t, "request_defaults", request_defaults, f, false);
    put_section(t, "multimodal", multimodal, f, false);
    put_section(t, "advanced", advanced, f, false);
    return t;
}

Table ModelConfigDefaults::to_table(WriteForm f) const {
    Table t;
    put_section(t, "model_fit", model_fit, f, true);
    put_section(t, "hardware", hardware, f, true);
    put_section(t, "throughput", throughput, f, true);
    put_section(t, "topology", topology, f, true);
    put_section(t, "corvel", corvel, f, true);
    put_section(t, "speculative", speculative, f, true);
    put_section(t, "request_defaults", request_defaults, f, true);
    put_section(t, "multimodal", multimodal, f, true);
    put_section(t, "advanced", advanced, f, true);
    return t;
}

// ---- folds ----

std::optional<ModelFitConfig> merge_model_fit(std::optional<ModelFitConfig> section,
                                              std::optional<std::uint32_t> ctx_size,
                                              std::optional<std::string> cache_type_k,
                                              std::optional<std::string> cache_type_v,
                                              std::optional<std::uint32_t> batch,
                                              std::optional<std::uint32_t> ubatch,
                                              std::optional<FlashAttentionType> flash_attention) {
    ModelFitConfig s = section ? std::move(*section) : ModelFitConfig{};
    if (!s.ctx_size) s.ctx_size = ctx_size;
    if (!s.batch) s.batch = batch;
    if (!s.ubatch) s.ubatch = ubatch;
    if (!s.cache_type_k) s.cache_type_k = std::move(cache_type_k);
    if (!s.cache_type_v) s.cache_type_v = std::move(cache_type_v);
    if (!s.flash_attention) s.flash_attention = flash_attention;
    if (s == ModelFitConfig{}) return std::nullopt;
    return s;
}

std::optional<HardwareConfig> merge_hardware(std::optional<HardwareConfig> section,
                                             std::optional<std::string> device,
                                             std::optional<std::string> mmproj,
                                             std::optional<BoolOrAuto> mmproj_offload) {
    HardwareConfig s = section ? std::move(*section) : HardwareConfig{};
    if (!s.device) s.device = std::move(device);
    if (!s.mmproj) s.mmproj = std::move(mmproj);
    if (!s.mmproj_offload) s.mmproj_offload = std::move(mmproj_offload);
    if (s == HardwareConfig{}) return std::nullopt;
    return s;
}

std::optional<ThroughputConfig> merge_throughput(std::optional<ThroughputConfig> section,
                                                 std::optional<std::uint64_t> parallel) {
    ThroughputConfig s = section ? std::move(*section) : ThroughputConfig{};
    if (!s.parallel) s.parallel = parallel;
    if (s == ThroughputConfig{}) return std::nullopt;
    return s;
}

std::optional<ModelTopologyConfig> merge_model_topology(const ModelTopologyConfig* defaults,
                                                        const ModelTopologyConfig* row) {
    ModelTopologyConfig out = defaults ? *defaults : ModelTopologyConfig{};
    if (row) {
        if (row->mode) out.mode = row->mode;
        if (row->manifest_sha256) out.manifest_sha256 = row->manifest_sha256;
        if (row->stages) out.stages = row->stages;
    }
    if (!out.mode && !out.manifest_sha256 && !out.stages) return std::nullopt;
    return out;
}

// ---- profile defaults ----

namespace {
template <typename S, typename... M>
void fill_unset(S& into, const S& from, M... members) {
    ((into.*members ? void() : void(into.*members = from.*members)), ...);
}
}  // namespace

namespace profile::defaults {

void merge_model_fit(ModelConfigEntry& e, const ModelConfigDefaults& d) {
    if (!d.model_fit) return;
    if (!e.model_fit) e.model_fit.emplace();
    using F = ModelFitConfig;
    fill_unset(*e.model_fit, *d.model_fit, &F::ctx_size, &F::batch, &F::ubatch, &F::cache_type_k,
               &F::cache_type_v, &F::kv_offload, &F::kv_unified, &F::cache_ram_mib,
               &F::cache_idle_slots, &F::prompt_cache, &F::prefix_cache, &F::keep_tokens,
               &F::context_shift, &F::swa_full, &F::checkpoint_interval, &F::checkpoint_count,
               &F::lookup_cache_static, &F::lookup_cache_dynamic, &F::flash_attention);
}

void merge_hardware(ModelConfigEntry& e, const ModelConfigDefaults& d) {
    if (!d.hardware) return;
    if (!e.hardware) e.hardware.emplace();
    using H = HardwareConfig;
    auto& h = *e.hardware;
    const auto& dh = *d.hardware;
    // `placement` and `rpc_backend` are never taken from the defaults.
    fill_unset(h, dh, &H::model_runtime, &H::device, &H::gpu_layers, &H::stage_layer_start,
               &H::stage_layer_end, &H::tensor_split, &H::split_mode, &H::main_gpu, &H::cpu_moe,
               &H::n_cpu_moe, &H::fit_target_mib, &H::safety_margin_gb, &H::fit_context,
               &H::model_path, &H::hf_repo, &H::hf_file, &H::mmproj, &H::mmproj_offload,
               &H::check_tensors, &H::checkpoint_quantization, &H::checkpoint_imatrix, &H::mmap,
               &H::use_mmap_prefetch, &H::use_mmap_buffer, &H::mlock, &H::direct_io, &H::repack,
               &H::op_offload, &H::no_host_buffer, &H::warmup);
    if (h.lora_adapters.empty()) h.lora_adapters = dh.lora_adapters;
    if (h.control_vectors.empty()) h.control_vectors = dh.control_vectors;
}

void merge_throughput(ModelConfigEntry& e, const ModelConfigDefaults& d) {
    if (!d.throughput) return;
    if (!e.throughput) e.throughput.emplace();
    using T = ThroughputConfig;
    fill_unset(*e.throughput, *d.throughput, &T::parallel, &T::continuous_batching,
               &T::pipeline_decode_groups, &T::last_stage_decode_batch, &T::threads,
               &T::threads_batch, &T::threads_http, &T::priority, &T::poll, &T::cpu_affinity,
               &T::numa, &T::slot_prompt_similarity, &T::sleep_idle_seconds, &T::tuning_profile);
}

}  // namespace profile::defaults

ModelConfigEntry ModelConfigEntry::with_profile_defaults(const ModelConfigDefaults* d) const {
    ModelConfigEntry e = *this;
    if (provider || !d) return e;
    profile::defaults::merge_model_fit(e, *d);
    profile::defaults::merge_hardware(e, *d);
    profile::defaults::merge_throughput(e, *d);
    if (d->corvel && d->corvel->source_policy) {
        if (!e.corvel) e.corvel.emplace();
        if (!e.corvel->source_policy) e.corvel->source_policy = d->corvel->source_policy;
    }
    e.topology = merge_model_topology(d->topology ? &*d->topology : nullptr,
                                      topology ? &*topology : nullptr);
    return e;
}

// ---- the profile text ----

namespace profile {

namespace {

void entry(std::string& text, std::string_view key, const std::string& rendering) {
    text += key;
    text += '=';
    text += rendering;
    text.push_back('\0');
}

std::string render(std::uint64_t v) {
    return std::to_string(v);
}
std::string render(std::uint32_t v) {
    return std::to_string(v);
}
std::string render(double v) {
    return codec::debug_float(v);
}
std::string render(bool v) {
    return v ? "true" : "false";
}
std::string render(const std::string& v) {
    return support::debug_quoted(v);
}
std::string render(const std::vector<std::string>& l) {
    std::string out = "[";
    for (std::size_t i = 0; i < l.size(); ++i)
        out += (i ? ", " : "") + support::debug_quoted(l[i]);
    return out + "]";
}
std::string render(const BoolOrAuto& v) {
    return v.debug();
}
std::string render(const BoolOrString& v) {
    return v.debug();
}
std::string render(const IntegerOrString& v) {
    return v.debug();
}
std::string render(const StringOrStringList& v) {
    return v.debug();
}
std::string render(const TensorSplitConfig& v) {
    return v.debug();
}
std::string render(FlashAttentionType v) {
    return std::string(debug_name(v));
}
std::string render(ModelRuntimeKind v) {
    return std::string(v.debug_name());
}
std::string render(const PrefixCacheConfig& v) {
    return v.debug();
}

template <typename T>
void set(std::string& text, std::string_view key, const std::optional<T>& v) {
    if (v) entry(text, key, render(*v));
}

}  // namespace

void write_effective_fit_profile(std::string& text, const ModelConfigEntry& e) {
    const ModelFitConfig* f = e.model_fit ? &*e.model_fit : nullptr;
    auto either = [&](auto member, const auto& flat) {
        return f && (f->*member) ? (f->*member) : flat;
    };
    set(text, "ctx_size", either(&ModelFitConfig::ctx_size, e.ctx_size));
    set(text, "batch", either(&ModelFitConfig::batch, e.batch));
    set(text, "ubatch", either(&ModelFitConfig::ubatch, e.ubatch));
    set(text, "cache_type_k", either(&ModelFitConfig::cache_type_k, e.cache_type_k));
    set(text, "cache_type_v", either(&ModelFitConfig::cache_type_v, e.cache_type_v));
    set(text, "flash_attention", either(&ModelFitConfig::flash_attention, e.flash_attention));
    if (!f) return;
    set(text, "kv_offload", f->kv_offload);
    set(text, "kv_unified", f->kv_unified);
    set(text, "cache_ram_mib", f->cache_ram_mib);
    set(text, "cache_idle_slots", f->cache_idle_slots);
    set(text, "prompt_cache", f->prompt_cache);
    set(text, "prefix_cache", f->prefix_cache);
    set(text, "keep_tokens", f->keep_tokens);
    set(text, "context_shift", f->context_shift);
    set(text, "swa_full", f->swa_full);
    set(text, "checkpoint_interval", f->checkpoint_interval);
    set(text, "checkpoint_count", f->checkpoint_count);
    set(text, "lookup_cache_static", f->lookup_cache_static);
    set(text, "lookup_cache_dynamic", f->lookup_cache_dynamic);
}

void write_effective_hardware_profile(std::string& text, const ModelConfigEntry& e) {
    const HardwareConfig* h = e.hardware ? &*e.hardware : nullptr;
    set(text, "gpu_id", h && h->device ? h->device : e.gpu_id);
    if (!h) return;
    set(text, "model_runtime", h->model_runtime);
    set(text, "gpu_layers", h->gpu_layers);
    set(text, "tensor_split", h->tensor_split);
    set(text, "split_mode", h->split_mode);
    set(text, "main_gpu", h->main_gpu);
    set(text, "cpu_moe", h->cpu_moe);
    set(text, "n_cpu_moe", h->n_cpu_moe);
    set(text, "fit_target_mib", h->fit_target_mib);
    set(text, "safety_margin_gb", h->safety_margin_gb);
    set(text, "fit_context", h->fit_context);
    set(text, "model_path", h->model_path);
    set(text, "hf_repo", h->hf_repo);
    set(text, "hf_file", h->hf_file);
    set(text, "mmproj", h->mmproj);
    set(text, "mmproj_offload", h->mmproj_offload);
    if (!h->lora_adapters.empty()) entry(text, "lora_adapters", render(h->lora_adapters));
    if (!h->control_vectors.empty()) entry(text, "control_vectors", render(h->control_vectors));
    set(text, "check_tensors", h->check_tensors);
    set(text, "checkpoint_quantization", h->checkpoint_quantization);
    set(text, "checkpoint_imatrix", h->checkpoint_imatrix);
    set(text, "mmap", h->mmap);
    set(text, "use_mmap_prefetch", h->use_mmap_prefetch);
    set(text, "use_mmap_buffer", h->use_mmap_buffer);
    set(text, "mlock", h->mlock);
    set(text, "direct_io", h->direct_io);
    set(text, "repack", h->repack);
    set(text, "op_offload", h->op_offload);
    set(text, "no_host_buffer", h->no_host_buffer);
    set(text, "warmup", h->warmup);
}

void write_effective_throughput_profile(std::string& text, const ModelConfigEntry& e) {
    const ThroughputConfig* t = e.throughput ? &*e.throughput : nullptr;
    set(text, "parallel", t && t->parallel ? t->parallel : e.parallel);
    if (!t) return;
    set(text, "continuous_batching", t->continuous_batching);
    set(text, "pipeline_decode_groups", t->pipeline_decode_groups);
    set(text, "last_stage_decode_batch", t->last_stage_decode_batch);
    set(text, "threads", t->threads);
    set(text, "threads_batch", t->threads_batch);
    set(text, "threads_http", t->threads_http);
    set(text, "priority", t->priority);
    set(text, "poll", t->poll);
    set(text, "cpu_affinity", t->cpu_affinity);
    set(text, "numa", t->numa);
    set(text, "slot_prompt_similarity", t->slot_prompt_similarity);
    set(text, "sleep_idle_seconds", t->sleep_idle_seconds);
    set(text, "tuning_profile", t->tuning_profile);
}

void write_effective_topology_profile(std::string& text, const ModelConfigEntry& e) {
    if (!e.topology) return;
    const auto& t = *e.topology;
    if (t.mode) entry(text, "topology_mode", "Locked");
    set(text, "topology_manifest_sha256", t.manifest_sha256);
    if (t.stages) {
        std::string list = "[";
        for (std::size_t i = 0; i < t.stages->size(); ++i)
            list += (i ? ", " : "") + (*t.stages)[i].debug();
        entry(text, "topology_stages", list + "]");
    }
}

namespace {
std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}
}  // namespace

std::uint64_t profile_hash(std::string_view text) {
    std::string msg;
    std::uint64_t len = text.size();
    for (int i = 0; i < 8; ++i)
        msg.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    msg += text;
    std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull,
                  v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;
    std::size_t n = msg.size();
    std::size_t whole = n - n % 8;
    auto word = [&](std::size_t at, std::size_t count) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < count; ++i)
            m |= static_cast<std::uint64_t>(static_cast<unsigned char>(msg[at + i])) << (8 * i);
        return m;
    };
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t m = word(at, 8);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    std::uint64_t last = word(whole, n - whole) | (static_cast<std::uint64_t>(n & 0xff) << 56);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace profile

std::string ModelConfigEntry::derived_profile() const {
    std::string text;
    profile::write_effective_fit_profile(text, *this);
    profile::write_effective_hardware_profile(text, *this);
    profile::write_effective_throughput_profile(text, *this);
    profile::write_effective_topology_profile(text, *this);
    if (corvel && corvel->source_policy)
        text += "source_policy=" + support::debug_quoted(*corvel->source_policy) + '\0';
    if (text.empty()) return {};
    return fmt::format("{:08x}", static_cast<std::uint32_t>(profile::profile_hash(text)));
}

std::string served_model_name(const ModelConfigEntry& e, const ModelConfigDefaults* d) {
    auto alias = [](const std::optional<AdvancedConfig>& a) -> const std::optional<std::string>* {
        if (a && a->server && a->server->alias) return &a->server->alias;
        return nullptr;
    };
    std::string name;
    if (const auto* a = alias(e.advanced))
        name = **a;
    else if (const auto* b = d ? alias(d->advanced) : nullptr)
        name = **b;
    else
        name = e.model;
    std::string trimmed(support::trim_unicode_white_space(name));
    std::string id = e.with_profile_defaults(d).derived_profile();
    return id.empty() ? trimmed : trimmed + "#" + id;
}

std::optional<managed_models::ManagedModelConfig> ModelConfigEntry::managed_model_config() const {
    if (!provider) return std::nullopt;
    managed_models::ManagedModelConfig m;
    m.model = model;
    m.provider = *provider;
    m.variant = variant ? *variant : managed_models::default_variant();
    m.options = options;
    m.request_defaults = provider_request_defaults;
    m.lifecycle = lifecycle;
    m.source = source;
    return m;
}

}  // namespace model

namespace managed_models {

std::expected<std::string, std::string> write_managed_model_list(
    const std::vector<ManagedModelConfig>& list) {
    toml_value::Array a;
    for (const auto& m : list) {
        if (m.source.local_dir && !support::utf8::is_valid(*m.source.local_dir))
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        a.push_back(model::codec::Codec<ManagedModelConfig>::write(m, model::WriteForm::Json));
    }
    json_text::Writer w;
    json_text::write_value(w, Value(std::move(a)), false);
    return w.take();
}

std::expected<std::vector<ManagedModelConfig>, std::string> read_managed_model_list(
    std::string_view text) {
    auto parsed = support::json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    Value v = json_text::from_support_json(*parsed);
    model::codec::Ctx c;
    c.json = true;
    if (!v.is_array()) return std::unexpected(model::codec::invalid_type(v, "a sequence").message);
    std::vector<ManagedModelConfig> out;
    for (const auto& e : v.as_array()) {
        auto m = model::codec::read_record<ManagedModelConfig>(e, c);
        if (!m) {
            const auto& err = m.error();
            std::string path = err.dotted_path();
            return std::unexpected(path.empty() ? err.message : path + ": " + err.message);
        }
        out.push_back(std::move(*m));
    }
    return out;
}

std::expected<std::string, std::string> plugin_models_text(
    const std::vector<model::ModelConfigEntry>& rows, std::string_view plugin_name,
    const std::filesystem::path& base_directory) {
    std::vector<ManagedModelConfig> mine;
    for (const auto& row : rows) {
        auto m = row.managed_model_config();
        if (!m) continue;
        if (m->source.local_dir) {
            std::filesystem::path p(*m->source.local_dir);
            if (!p.is_absolute()) m->source.local_dir = (base_directory / p).string();
        }
        if (m->provider == plugin_name) mine.push_back(std::move(*m));
    }
    return write_managed_model_list(mine);
}

std::expected<std::vector<ManagedModelConfig>, std::string> plugin_models_from_environment(
    const std::map<std::string, std::string>& launch_environment) {
    auto it = launch_environment.find(std::string(kPluginModelsEnv));
    if (it == launch_environment.end()) return std::vector<ManagedModelConfig>{};
    auto list = read_managed_model_list(it->second);
    if (!list) return std::unexpected("invalid managed model configuration: " + list.error());
    return list;
}

}  // namespace managed_models

}  // namespace tarnet_config
