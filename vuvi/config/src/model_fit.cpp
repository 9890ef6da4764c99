#include "tarnet_config/model_fit.hpp"

#include <fmt/format.h>

#include "section_codecs.hpp"
#include "support/text.hpp"

namespace tarnet_config::model {

std::string_view to_string(FlashAttentionType f) {
    return codec::enum_name(f);
}

std::string_view debug_name(FlashAttentionType f) {
    switch (f) {
        case FlashAttentionType::Auto:
            return "Auto";
        case FlashAttentionType::Disabled:
            return "Disabled";
        case FlashAttentionType::Enabled:
            return "Enabled";
    }
    return "Auto";
}

namespace {
template <typename T>
std::string some(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>)
        return "Some(" + support::debug_quoted(*v) + ")";
    else
        return fmt::format("Some({})", *v);
}
}  // namespace

std::string PrefixCacheConfig::debug() const {
    return fmt::format(
        "PrefixCacheConfig {{ enabled: {}, max_entries: {}, max_bytes: {}, min_tokens: {}, "
        "shared_stride_tokens: {}, shared_record_limit: {} }}",
        some(enabled), some(max_entries), some(max_bytes), some(min_tokens),
        some(shared_stride_tokens), some(shared_record_limit));
}

std::string ModelTopologyNodeSelector::debug() const {
    return fmt::format("ModelTopologyNodeSelector {{ endpoint_id: {}, hostname: {} }}",
                       some(endpoint_id), some(hostname));
}

std::string ModelTopologyStageConfig::debug() const {
    return fmt::format("ModelTopologyStageConfig {{ node: {}, layer_start: {}, layer_end: {} }}",
                       node.debug(), layer_start, layer_end);
}

std::string ModelTopologyConfig::debug() const {
    std::string list = "None";
    if (stages) {
        list = "Some([";
        for (std::size_t i = 0; i < stages->size(); ++i)
            list += (i ? ", " : "") + (*stages)[i].debug();
        list += "])";
    }
    return fmt::format("ModelTopologyConfig {{ mode: {}, manifest_sha256: {}, stages: {} }}",
                       mode ? "Some(Locked)" : "None", some(manifest_sha256), list);
}

namespace codec {

const std::vector<Field<PrefixCacheConfig>>& RecordInfo<PrefixCacheConfig>::fields() {
    using R = PrefixCacheConfig;
    static const std::vector<Field<R>> f = {
        opt("enabled", &R::enabled),
        opt("max_entries", &R::max_entries),
        opt("max_bytes", &R::max_bytes),
        opt("min_tokens", &R::min_tokens),
        opt("shared_stride_tokens", &R::shared_stride_tokens),
        opt("shared_record_limit", &R::shared_record_limit),
    };
    return f;
}

const std::vector<Field<ModelFitConfig>>& RecordInfo<ModelFitConfig>::fields() {
    using R = ModelFitConfig;
    static const std::vector<Field<R>> f = {
        opt("ctx_size", &R::ctx_size),
        opt("batch", &R::batch),
        opt("ubatch", &R::ubatch),
        opt("cache_type_k", &R::cache_type_k),
        opt("cache_type_v", &R::cache_type_v),
        opt("kv_offload", &R::kv_offload),
        opt("kv_unified", &R::kv_unified),
        opt("cache_ram_mib", &R::cache_ram_mib),
        opt("cache_idle_slots", &R::cache_idle_slots),
        opt("prompt_cache", &R::prompt_cache),
        opt("prefix_cache", &R::prefix_cache),
        opt("keep_tokens", &R::keep_tokens),
        opt("context_shift", &R::context_shift),
        opt("swa_full", &R::swa_full),
        opt("checkpoint_interval", &R::checkpoint_interval),
        opt("checkpoint_count", &R::checkpoint_count),
        opt("lookup_cache_static", &R::lookup_cache_static),
        opt("lookup_cache_dynamic", &R::lookup_cache_dynamic),
        opt("flash_attention", &R::flash_attention),
    };
    return f;
}

const std::vector<Field<ModelTopologyNodeSelector>>&
RecordInfo<ModelTopologyNodeSelector>::fields() {
    using R = ModelTopologyNodeSelector;
    static const std::vector<Field<R>> f = {
        opt("endpoint_id", &R::endpoint_id, JsonUnset::Omit),
        opt("hostname", &R::hostname, JsonUnset::Omit),
    };
    return f;
}

const std::vector<Field<ModelTopologyStageConfig>>& RecordInfo<ModelTopologyStageConfig>::fields() {
    using R = ModelTopologyStageConfig;
    static const std::vector<Field<R>> f = {
        req("node", &R::node),
        req("layer_start", &R::layer_start),
        req("layer_end", &R::layer_end),
    };
    return f;
}

const std::vector<Field<ModelTopologyConfig>>& RecordInfo<ModelTopologyConfig>::fields() {
    using R = ModelTopologyConfig;
    static const std::vector<Field<R>> f = {
        opt("mode", &R::mode, JsonUnset::Omit),
        opt("manifest_sha256", &R::manifest_sha256, JsonUnset::Omit),
        opt("stages", &R::stages, JsonUnset::Omit),
    };
    return f;
}

}  // namespace codec

}  // namespace tarnet_config::model
