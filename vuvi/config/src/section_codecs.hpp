// The readers and writers of the configuration's sections, as the generic record code sees them:
// each record's name, key list and strictness, each enumeration's spellings, and the codecs of
// the values that are read in a form of their own.
#pragma once

#include "codec.hpp"
#include "tarnet_config/model.hpp"

namespace tarnet_config::model::codec {

#define ZZ_RECORD(Type, Expecting, Strict, LengthExpecting)                   \
    template <>                                                               \
    struct RecordInfo<Type> {                                                 \
        static constexpr std::string_view expecting = Expecting;              \
        static constexpr bool strict = Strict;                                \
        static constexpr std::string_view length_expecting = LengthExpecting; \
        static const std::vector<Field<Type>>& fields();                      \
    }

// Request defaults.
ZZ_RECORD(DrySamplingConfig, "struct DrySamplingConfig", true, "");
ZZ_RECORD(XtcSamplingConfig, "struct XtcSamplingConfig", true, "");
ZZ_RECORD(RequestDefaultsConfig, "struct RequestDefaultsConfig", true, "");

// Speculation, stage serving, multimodal, advanced.
ZZ_RECORD(CorvelConfig, "struct CorvelConfig", true, "");
ZZ_RECORD(MultimodalConfig, "struct MultimodalConfig", true, "");
ZZ_RECORD(AdvancedServerConfig, "struct AdvancedServerConfig", true, "");
ZZ_RECORD(AdvancedConfig, "struct AdvancedConfig", true, "");

// Hardware, throughput, GPU.
ZZ_RECORD(HardwareConfig, "struct HardwareConfig", true, "");
ZZ_RECORD(ThroughputConfig, "struct ThroughputConfig", true, "");
ZZ_RECORD(GpuConfig, "struct GpuConfig", false, "");

// Model fit, prefix cache, topology.
ZZ_RECORD(PrefixCacheConfig, "struct PrefixCacheConfig", true, "");
ZZ_RECORD(ModelFitConfig, "struct ModelFitConfig", true, "");
ZZ_RECORD(ModelTopologyNodeSelector, "struct ModelTopologyNodeSelector", true, "");
ZZ_RECORD(ModelTopologyStageConfig, "struct ModelTopologyStageConfig", true,
          "struct ModelTopologyStageConfig with 3 elements");
ZZ_RECORD(ModelTopologyConfig, "struct ModelTopologyConfig", true, "");

// Model lifecycle and source.
ZZ_RECORD(managed_models::ModelLifecycle, "struct ModelLifecycle", true, "");
ZZ_RECORD(managed_models::ModelSource, "struct ModelSource", true, "");
ZZ_RECORD(managed_models::ManagedModelConfig, "struct ManagedModelConfig", true,
          "struct ManagedModelConfig with 7 elements");
ZZ_RECORD(RawModelConfigDefaults, "struct RawModelConfigDefaults", false, "");

// Logging and runtime.
ZZ_RECORD(LoggingArtifactConfig, "struct LoggingArtifactConfig", false, "");
ZZ_RECORD(LoggingWebhookConfig, "struct LoggingWebhookConfig", false, "");
ZZ_RECORD(AuditConfig, "struct AuditConfig", false, "");
ZZ_RECORD(LoggingConfig, "struct LoggingConfig", false, "");
ZZ_RECORD(RuntimeActivityConfig, "struct RuntimeActivityConfig", false, "");
ZZ_RECORD(NativeRuntimeConfig, "struct NativeRuntimeConfig", false, "");
ZZ_RECORD(KvDiskTierConfig, "struct KvDiskTierConfig", false, "");
ZZ_RECORD(RuntimeKvCacheConfig, "struct RuntimeKvCacheConfig", false, "");
ZZ_RECORD(RuntimeConfig, "struct RuntimeConfig", false, "");

// Plugins.
ZZ_RECORD(operation_binding::PluginOperationBinding, "struct PluginOperationBinding", true,
          "struct PluginOperationBinding with 8 elements");
ZZ_RECORD(openai_exchange::OpenAiExchangeGrant, "struct OpenAiExchangeGrant", true, "");
ZZ_RECORD(PluginStartupConfig, "struct PluginStartupConfig", false, "");
ZZ_RECORD(PluginConfigEntry, "struct PluginConfigEntry", false,
          "struct PluginConfigEntry with 14 elements");

#undef ZZ_RECORD

// ---- enumeration spellings ----

template <>
struct EnumNames<FlashAttentionType> {
    static constexpr std::array<std::string_view, 3> names = {"auto", "disabled", "enabled"};
};
template <>
struct EnumNames<ModelTopologyMode> {
    static constexpr std::array<std::string_view, 1> names = {"locked"};
};
template <>
struct EnumNames<GpuConfig::Assignment> {
    static constexpr std::array<std::string_view, 2> names = {"auto", "pinned"};
};
template <>
struct EnumNames<managed_models::ModelLoadPolicy> {
    static constexpr std::array<std::string_view, 2> names = {"startup", "on_demand"};
};
template <>
struct EnumNames<LoggingArtifactConfig::CaptureMode> {
    static constexpr std::array<std::string_view, 2> names = {"metadata_only",
                                                              "redacted_artifacts"};
};
template <>
struct EnumNames<LifecycleLogParserMode> {
    static constexpr std::array<std::string_view, 3> names = {"auto", "enabled", "disabled"};
};
template <>
struct EnumNames<RuntimeConfig::Mode> {
    static constexpr std::array<std::string_view, 3> names = {"client", "serve", "on_demand"};
};
template <>
struct EnumNames<RuntimeConfig::StartupFailurePolicy> {
    static constexpr std::array<std::string_view, 2> names = {"best_effort", "fail_fast"};
};
template <>
struct EnumNames<RuntimeActivityConfig::Response> {
    static constexpr std::array<std::string_view, 3> names = {"pause_remote", "pause_all",
                                                              "reduce_priority"};
};
template <>
struct EnumNames<RuntimeActivityConfig::Advertisement> {
    static constexpr std::array<std::string_view, 4> names = {
        "none", "availability_only", "coarse_state", "private_coarse_state"};
};
template <>
struct EnumNames<KvDiskTierConfig::Mode> {
    static constexpr std::array<std::string_view, 3> names = {"off", "auto", "fixed"};
};
template <>
struct EnumNames<KvDiskTierConfig::Codec> {
    static constexpr std::array<std::string_view, 2> names = {"native", "cachegen"};
};
template <>
struct EnumNames<openai_exchange::OpenAiExchangeFailurePolicy> {
    static constexpr std::array<std::string_view, 2> names = {"best_effort", "required"};
};

// ---- values read in a form of their own ----

template <>
struct Codec<ReasoningEnabled> {
    static ReadResult<ReasoningEnabled> read(const Value& v, const Ctx& c);
    static Value write(const ReasoningEnabled& r, Form f);
};
template <>
struct Codec<ReasoningBudget> {
    static ReadResult<ReasoningBudget> read(const Value& v, const Ctx& c);
    static Value write(const ReasoningBudget& r, Form f);
};
template <>
struct Codec<SpeculativeConfig> {
    static ReadResult<SpeculativeConfig> read(const Value& v, const Ctx& c);
    static Value write(const SpeculativeConfig& s, Form f);
};
template <>
struct Codec<ModelRuntimeKind> {
    static ReadResult<ModelRuntimeKind> read(const Value& v, const Ctx& c);
    static Value write(ModelRuntimeKind k, Form f);
};
template <>
struct Codec<TensorSplitConfig> {
    static ReadResult<TensorSplitConfig> read(const Value& v, const Ctx& c);
    static Value write(const TensorSplitConfig& t, Form f);
};

// Every section of a model entry and of the defaults, written or read as its table.
template <typename S>
Value section_value(const S& s, Form f) {
    return Codec<S>::write(s, f);
}

}  // namespace tarnet_config::model::codec
