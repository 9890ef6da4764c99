// Generated from tarnet.proto by support/tools/gen_messages.py; do not edit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "support/protobuf.hpp"

namespace tarnet_protocol::proto {

enum class NodeRole : std::int32_t {
    unspecified = 0,
    worker = 1,
    host = 2,
    client = 3,
};

enum class LatencySource : std::int32_t {
    unspecified = 0,
    direct = 1,
    estimated = 2,
    unknown = 3,
};

enum class OwnerControlErrorCode : std::int32_t {
    unspecified = 0,
    bad_request = 1,
    unauthorized = 2,
    revision_conflict = 3,
    control_unsupported = 4,
    control_endpoint_required = 5,
    control_unavailable = 6,
    unknown_command = 7,
    legacy_json_unsupported = 8,
    invalid_handshake = 9,
    target_node_mismatch = 10,
};

struct PeerDown {
    support::Bytes peer_id;
    std::uint32_t gen = 0;

    bool operator==(const PeerDown&) const = default;
    static constexpr std::string_view proto_name = "PeerDown";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("peer_id", &PeerDown::peer_id),
            pb::field<2, K::uint32>("gen", &PeerDown::gen),
        };
    }
};

struct PeerLeaving {
    support::Bytes peer_id;
    std::uint32_t gen = 0;

    bool operator==(const PeerLeaving&) const = default;
    static constexpr std::string_view proto_name = "PeerLeaving";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("peer_id", &PeerLeaving::peer_id),
            pb::field<2, K::uint32>("gen", &PeerLeaving::gen),
        };
    }
};

struct DirectPathRequest {
    support::Bytes requester_id;
    std::uint32_t gen = 0;
    support::Bytes serialized_addr;

    bool operator==(const DirectPathRequest&) const = default;
    static constexpr std::string_view proto_name = "DirectPathRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("requester_id", &DirectPathRequest::requester_id),
            pb::field<2, K::uint32>("gen", &DirectPathRequest::gen),
            pb::field<3, K::bytes>("serialized_addr", &DirectPathRequest::serialized_addr),
        };
    }
};

struct RouteTableRequest {
    std::uint32_t gen = 0;
    support::Bytes requester_id;

    bool operator==(const RouteTableRequest&) const = default;
    static constexpr std::string_view proto_name = "RouteTableRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &RouteTableRequest::gen),
            pb::field<2, K::bytes>("requester_id", &RouteTableRequest::requester_id),
        };
    }
};

struct RouteEntry {
    support::Bytes endpoint_id;
    std::string model;

    bool operator==(const RouteEntry&) const = default;
    static constexpr std::string_view proto_name = "RouteEntry";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("endpoint_id", &RouteEntry::endpoint_id),
            pb::field<2, K::string>("model", &RouteEntry::model),
        };
    }
};

struct RouteTable {
    std::vector<RouteEntry> entries;
    std::optional<std::string> vuvi_id;
    std::uint32_t gen = 0;

    bool operator==(const RouteTable&) const = default;
    static constexpr std::string_view proto_name = "RouteTable";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::message>("entries", &RouteTable::entries),
            pb::field<2, K::string>("vuvi_id", &RouteTable::vuvi_id),
            pb::field<3, K::uint32>("gen", &RouteTable::gen),
        };
    }
};

struct TunnelEntry {
    support::Bytes target_peer_id;
    std::optional<support::Bytes> relay_peer_id;
    std::uint32_t tunnel_port = 0;

    bool operator==(const TunnelEntry&) const = default;
    static constexpr std::string_view proto_name = "TunnelEntry";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("target_peer_id", &TunnelEntry::target_peer_id),
            pb::field<2, K::bytes>("relay_peer_id", &TunnelEntry::relay_peer_id),
            pb::field<3, K::uint32>("tunnel_port", &TunnelEntry::tunnel_port),
        };
    }
};

struct TunnelMap {
    support::Bytes owner_peer_id;
    std::vector<TunnelEntry> entries;

    bool operator==(const TunnelMap&) const = default;
    static constexpr std::string_view proto_name = "TunnelMap";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("owner_peer_id", &TunnelMap::owner_peer_id),
            pb::field<2, K::message>("entries", &TunnelMap::entries),
        };
    }
};

struct VuviSubprotocolOpen {
    std::uint32_t gen = 0;
    std::string name;
    std::uint32_t major = 0;

    bool operator==(const VuviSubprotocolOpen&) const = default;
    static constexpr std::string_view proto_name = "VuviSubprotocolOpen";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &VuviSubprotocolOpen::gen),
            pb::field<2, K::string>("name", &VuviSubprotocolOpen::name),
            pb::field<3, K::uint32>("major", &VuviSubprotocolOpen::major),
        };
    }
};

struct NativeChatFrame {
    std::uint32_t generation = 0;
    support::Bytes payload_json;
    std::optional<std::string> error;

    bool operator==(const NativeChatFrame&) const = default;
    static constexpr std::string_view proto_name = "NativeChatFrame";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("generation", &NativeChatFrame::generation),
            pb::field<2, K::bytes>("payload_json", &NativeChatFrame::payload_json),
            pb::field<3, K::string>("error", &NativeChatFrame::error),
        };
    }
};

struct TransportAddr {
    std::variant<std::monostate, std::string, std::string> addr;
    static constexpr std::size_t addr_ip = 1;
    static constexpr std::size_t addr_relay = 2;

    bool operator==(const TransportAddr&) const = default;
    static constexpr std::string_view proto_name = "TransportAddr";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::oneof("addr", &TransportAddr::addr, pb::alt<1, K::string>("ip"),
                      pb::alt<2, K::string>("relay")),
        };
    }
};

struct SubprotocolEntry {
    std::string name;
    std::uint32_t major = 0;
    std::vector<std::string> features;

    bool operator==(const SubprotocolEntry&) const = default;
    static constexpr std::string_view proto_name = "SubprotocolEntry";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("name", &SubprotocolEntry::name),
            pb::field<2, K::uint32>("major", &SubprotocolEntry::major),
            pb::field<3, K::string>("features", &SubprotocolEntry::features),
        };
    }
};

struct ModelDemandEntry {
    std::string model_name;
    std::uint64_t request_count = 0;
    std::uint64_t last_active = 0;

    bool operator==(const ModelDemandEntry&) const = default;
    static constexpr std::string_view proto_name = "ModelDemandEntry";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model_name", &ModelDemandEntry::model_name),
            pb::field<2, K::uint64>("request_count", &ModelDemandEntry::request_count),
            pb::field<3, K::uint64>("last_active", &ModelDemandEntry::last_active),
        };
    }
};

struct ThroughputMeasurement {
    std::uint64_t observed_at_unix_ms = 0;
    std::uint64_t window_ms = 0;
    std::string kind;

    bool operator==(const ThroughputMeasurement&) const = default;
    static constexpr std::string_view proto_name = "ThroughputMeasurement";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint64>("observed_at_unix_ms",
                                    &ThroughputMeasurement::observed_at_unix_ms),
            pb::field<2, K::uint64>("window_ms", &ThroughputMeasurement::window_ms),
            pb::field<3, K::string>("kind", &ThroughputMeasurement::kind),
        };
    }
};

struct ModelThroughputHint {
    std::string model_name;
    std::uint64_t avg_tokens_per_second_milli = 0;
    std::uint64_t throughput_samples = 0;
    std::optional<ThroughputMeasurement> measurement;

    bool operator==(const ModelThroughputHint&) const = default;
    static constexpr std::string_view proto_name = "ModelThroughputHint";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model_name", &ModelThroughputHint::model_name),
            pb::field<2, K::uint64>("avg_tokens_per_second_milli",
                                    &ModelThroughputHint::avg_tokens_per_second_milli),
            pb::field<3, K::uint64>("throughput_samples", &ModelThroughputHint::throughput_samples),
            pb::field<4, K::message>("measurement", &ModelThroughputHint::measurement),
        };
    }
};

struct SpecialToken {
    std::string name;
    std::uint32_t token_id = 0;

    bool operator==(const SpecialToken&) const = default;
    static constexpr std::string_view proto_name = "SpecialToken";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("name", &SpecialToken::name),
            pb::field<2, K::uint32>("token_id", &SpecialToken::token_id),
        };
    }
};

struct CompactModelMetadata {
    std::string model_key;
    std::uint32_t context_length = 0;
    std::uint32_t vocab_size = 0;
    std::uint32_t embedding_size = 0;
    std::uint32_t head_count = 0;
    std::uint32_t layer_count = 0;
    std::uint32_t feed_forward_length = 0;
    std::uint32_t key_length = 0;
    std::uint32_t value_length = 0;
    std::string architecture;
    std::string tokenizer_model_name;
    std::vector<SpecialToken> special_tokens;
    float rope_scale = 0;
    float rope_freq_base = 0;
    bool is_moe = false;
    std::uint32_t expert_count = 0;
    std::uint32_t used_expert_count = 0;
    std::string quantization_type;
    std::uint32_t kv_head_count = 0;
    std::optional<std::string> parameter_size;

    bool operator==(const CompactModelMetadata&) const = default;
    static constexpr std::string_view proto_name = "CompactModelMetadata";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model_key", &CompactModelMetadata::model_key),
            pb::field<2, K::uint32>("context_length", &CompactModelMetadata::context_length),
            pb::field<3, K::uint32>("vocab_size", &CompactModelMetadata::vocab_size),
            pb::field<4, K::uint32>("embedding_size", &CompactModelMetadata::embedding_size),
            pb::field<5, K::uint32>("head_count", &CompactModelMetadata::head_count),
            pb::field<6, K::uint32>("layer_count", &CompactModelMetadata::layer_count),
            pb::field<7, K::uint32>("feed_forward_length",
                                    &CompactModelMetadata::feed_forward_length),
            pb::field<8, K::uint32>("key_length", &CompactModelMetadata::key_length),
            pb::field<9, K::uint32>("value_length", &CompactModelMetadata::value_length),
            pb::field<10, K::string>("architecture", &CompactModelMetadata::architecture),
            pb::field<11, K::string>("tokenizer_model_name",
                                     &CompactModelMetadata::tokenizer_model_name),
            pb::field<12, K::message>("special_tokens", &CompactModelMetadata::special_tokens),
            pb::field<13, K::float32>("rope_scale", &CompactModelMetadata::rope_scale),
            pb::field<14, K::float32>("rope_freq_base", &CompactModelMetadata::rope_freq_base),
            pb::field<15, K::boolean>("is_moe", &CompactModelMetadata::is_moe),
            pb::field<16, K::uint32>("expert_count", &CompactModelMetadata::expert_count),
            pb::field<17, K::uint32>("used_expert_count", &CompactModelMetadata::used_expert_count),
            pb::field<18, K::string>("quantization_type", &CompactModelMetadata::quantization_type),
            pb::field<19, K::uint32>("kv_head_count", &CompactModelMetadata::kv_head_count),
            pb::field<20, K::string>("parameter_size", &CompactModelMetadata::parameter_size),
        };
    }
};

struct ServedModelIdentity {
    std::string model_name;
    bool is_primary = false;
    std::int32_t source_kind = 0;
    std::optional<std::string> canonical_ref;
    std::optional<std::string> repository;
    std::optional<std::string> revision;
    std::optional<std::string> artifact;
    std::optional<std::string> local_file_name;
    std::optional<std::string> identity_hash;

    bool operator==(const ServedModelIdentity&) const = default;
    static constexpr std::string_view proto_name = "ServedModelIdentity";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model_name", &ServedModelIdentity::model_name),
            pb::field<2, K::boolean>("is_primary", &ServedModelIdentity::is_primary),
            pb::field<3, K::int32>("source_kind", &ServedModelIdentity::source_kind),
            pb::field<4, K::string>("canonical_ref", &ServedModelIdentity::canonical_ref),
            pb::field<5, K::string>("repository", &ServedModelIdentity::repository),
            pb::field<6, K::string>("revision", &ServedModelIdentity::revision),
            pb::field<7, K::string>("artifact", &ServedModelIdentity::artifact),
            pb::field<8, K::string>("local_file_name", &ServedModelIdentity::local_file_name),
            pb::field<9, K::string>("identity_hash", &ServedModelIdentity::identity_hash),
        };
    }
};

struct ModelRuntimeDescriptor {
    std::string model_name;
    std::optional<std::string> identity_hash;
    std::optional<std::uint32_t> context_length;
    bool ready = false;

    bool operator==(const ModelRuntimeDescriptor&) const = default;
    static constexpr std::string_view proto_name = "ModelRuntimeDescriptor";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model_name", &ModelRuntimeDescriptor::model_name),
            pb::field<2, K::string>("identity_hash", &ModelRuntimeDescriptor::identity_hash),
            pb::field<3, K::uint32>("context_length", &ModelRuntimeDescriptor::context_length),
            pb::field<4, K::boolean>("ready", &ModelRuntimeDescriptor::ready),
        };
    }
};

struct ChannelRequirement {
    std::string channel;
    support::Bytes terms;

    bool operator==(const ChannelRequirement&) const = default;
    static constexpr std::string_view proto_name = "ChannelRequirement";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("channel", &ChannelRequirement::channel),
            pb::field<2, K::bytes>("terms", &ChannelRequirement::terms),
        };
    }
};

struct ServedModelDescriptor {
    std::optional<ServedModelIdentity> identity;
    std::string capabilities_json;
    bool capabilities_known = false;
    std::string topology_json;
    std::string metadata_json;
    std::vector<ChannelRequirement> requires_;

    bool operator==(const ServedModelDescriptor&) const = default;
    static constexpr std::string_view proto_name = "ServedModelDescriptor";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::message>("identity", &ServedModelDescriptor::identity),
            pb::field<2, K::string>("capabilities_json", &ServedModelDescriptor::capabilities_json),
            pb::field<3, K::boolean>("capabilities_known",
                                     &ServedModelDescriptor::capabilities_known),
            pb::field<4, K::string>("topology_json", &ServedModelDescriptor::topology_json),
            pb::field<5, K::string>("metadata_json", &ServedModelDescriptor::metadata_json),
            pb::field<6, K::message>("requires", &ServedModelDescriptor::requires_),
        };
    }
};

struct CacheAffinityEntry {
    std::string model;
    support::Bytes prefix_digest;
    std::uint32_t token_count = 0;

    bool operator==(const CacheAffinityEntry&) const = default;
    static constexpr std::string_view proto_name = "CacheAffinityEntry";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model", &CacheAffinityEntry::model),
            pb::field<2, K::bytes>("prefix_digest", &CacheAffinityEntry::prefix_digest),
            pb::field<3, K::uint32>("token_count", &CacheAffinityEntry::token_count),
        };
    }
};

struct CacheAffinityAdvertisement {
    support::Bytes salt;
    std::uint64_t generated_at_unix_ms = 0;
    std::uint32_t ttl_ms = 0;
    std::vector<CacheAffinityEntry> entries;

    bool operator==(const CacheAffinityAdvertisement&) const = default;
    static constexpr std::string_view proto_name = "CacheAffinityAdvertisement";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("salt", &CacheAffinityAdvertisement::salt),
            pb::field<2, K::uint64>("generated_at_unix_ms",
                                    &CacheAffinityAdvertisement::generated_at_unix_ms),
            pb::field<3, K::uint32>("ttl_ms", &CacheAffinityAdvertisement::ttl_ms),
            pb::field<4, K::message>("entries", &CacheAffinityAdvertisement::entries),
        };
    }
};

struct HopObservation {
    std::optional<std::uint32_t> latency_ms;
    std::optional<std::uint32_t> latency_age_ms;
    std::optional<LatencySource> latency_source;
    support::Bytes latency_observer_id;

    bool operator==(const HopObservation&) const = default;
    static constexpr std::string_view proto_name = "HopObservation";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("latency_ms", &HopObservation::latency_ms),
            pb::field<2, K::uint32>("latency_age_ms", &HopObservation::latency_age_ms),
            pb::field<3, K::enumeration>("latency_source", &HopObservation::latency_source),
            pb::field<4, K::bytes>("latency_observer_id", &HopObservation::latency_observer_id),
        };
    }
};

struct PluginKey {
    std::string plugin_id;
    support::Bytes public_key;
    std::uint64_t issued_at_unix_ms = 0;
    support::Bytes signature;

    bool operator==(const PluginKey&) const = default;
    static constexpr std::string_view proto_name = "PluginKey";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("plugin_id", &PluginKey::plugin_id),
            pb::field<2, K::bytes>("public_key", &PluginKey::public_key),
            pb::field<3, K::uint64>("issued_at_unix_ms", &PluginKey::issued_at_unix_ms),
            pb::field<4, K::bytes>("signature", &PluginKey::signature),
        };
    }
};

struct PluginKeyWithdrawal {
    std::string plugin_id;
    support::Bytes public_key;
    std::uint64_t withdrawn_at_unix_ms = 0;
    support::Bytes signature;

    bool operator==(const PluginKeyWithdrawal&) const = default;
    static constexpr std::string_view proto_name = "PluginKeyWithdrawal";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("plugin_id", &PluginKeyWithdrawal::plugin_id),
            pb::field<2, K::bytes>("public_key", &PluginKeyWithdrawal::public_key),
            pb::field<3, K::uint64>("withdrawn_at_unix_ms",
                                    &PluginKeyWithdrawal::withdrawn_at_unix_ms),
            pb::field<4, K::bytes>("signature", &PluginKeyWithdrawal::signature),
        };
    }
};

struct PeerAnnouncement {
    support::Bytes endpoint_id;
    NodeRole role = NodeRole{};
    std::optional<std::uint32_t> http_port;
    std::optional<std::string> version;
    std::uint64_t vram_bytes = 0;
    std::string hardware;
    std::optional<std::uint64_t> first_joined_vuvi_ts;
    std::vector<std::string> serving_models;
    std::vector<std::string> requested_models;
    std::vector<std::string> catalog_models;
    std::vector<std::string> hosted_models;
    bool hosted_models_known = false;
    std::vector<std::string> explicit_model_interests;
    std::vector<SubprotocolEntry> subprotocols;
    std::string experts_summary;
    std::optional<std::string> model_source;
    std::optional<std::string> primary_serving;
    std::optional<std::string> vuvi_id;
    std::optional<std::string> vuvi_policy_hash;
    std::vector<ServedModelDescriptor> served_model_descriptors;
    std::vector<ServedModelIdentity> served_model_identities;
    std::vector<ModelRuntimeDescriptor> served_model_runtime;
    std::vector<ModelThroughputHint> advertised_model_throughput;
    std::optional<std::uint32_t> inference_admission_state;
    support::Bytes owner_attestation;
    support::Bytes genesis_policy;
    support::Bytes release_attestation;
    std::optional<std::uint32_t> latency_ms;
    std::optional<LatencySource> latency_source;
    std::optional<std::uint32_t> latency_age_ms;
    support::Bytes latency_observer_id;
    std::optional<CacheAffinityAdvertisement> cache_affinity;
    std::vector<std::string> available_models;
    std::vector<CompactModelMetadata> available_model_metadata;
    std::optional<std::string> gpu_name;
    std::optional<std::string> hostname;
    std::optional<std::string> gpu_vram;
    std::optional<std::string> gpu_reserved_bytes;
    std::optional<std::string> gpu_mem_bandwidth_gbps;
    std::optional<std::string> gpu_compute_tflops_fp32;
    std::optional<std::string> gpu_compute_tflops_fp16;
    support::Bytes direct_admission_proof;
    std::vector<ModelDemandEntry> demand;
    std::map<std::string, std::uint64_t> available_model_sizes;
    std::optional<bool> is_soc;
    std::vector<TransportAddr> addrs;
    std::vector<PluginKey> plugin_keys;
    std::vector<PluginKeyWithdrawal> plugin_key_withdrawals;

    bool operator==(const PeerAnnouncement&) const = default;
    static constexpr std::string_view proto_name = "PeerAnnouncement";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("endpoint_id", &PeerAnnouncement::endpoint_id),
            pb::field<2, K::enumeration>("role", &PeerAnnouncement::role),
            pb::field<3, K::uint32>("http_port", &PeerAnnouncement::http_port),
            pb::field<4, K::string>("version", &PeerAnnouncement::version),
            pb::field<5, K::uint64>("vram_bytes", &PeerAnnouncement::vram_bytes),
            pb::field<6, K::string>("hardware", &PeerAnnouncement::hardware),
            pb::field<7, K::uint64>("first_joined_vuvi_ts",
                                    &PeerAnnouncement::first_joined_vuvi_ts),
            pb::field<8, K::string>("serving_models", &PeerAnnouncement::serving_models),
            pb::field<9, K::string>("requested_models", &PeerAnnouncement::requested_models),
            pb::field<10, K::string>("catalog_models", &PeerAnnouncement::catalog_models),
            pb::field<11, K::string>("hosted_models", &PeerAnnouncement::hosted_models),
            pb::field<12, K::boolean>("hosted_models_known",
                                      &PeerAnnouncement::hosted_models_known),
            pb::field<13, K::string>("explicit_model_interests",
                                     &PeerAnnouncement::explicit_model_interests),
            pb::field<14, K::message>("subprotocols", &PeerAnnouncement::subprotocols),
            pb::field<15, K::string>("experts_summary", &PeerAnnouncement::experts_summary),
            pb::field<16, K::string>("model_source", &PeerAnnouncement::model_source),
            pb::field<17, K::string>("primary_serving", &PeerAnnouncement::primary_serving),
            pb::field<18, K::string>("vuvi_id", &PeerAnnouncement::vuvi_id),
            pb::field<19, K::string>("vuvi_policy_hash", &PeerAnnouncement::vuvi_policy_hash),
            pb::field<20, K::message>("served_model_descriptors",
                                      &PeerAnnouncement::served_model_descriptors),
            pb::field<21, K::message>("served_model_identities",
                                      &PeerAnnouncement::served_model_identities),
            pb::field<22, K::message>("served_model_runtime",
                                      &PeerAnnouncement::served_model_runtime),
            pb::field<23, K::message>("advertised_model_throughput",
                                      &PeerAnnouncement::advertised_model_throughput),
            pb::field<24, K::uint32>("inference_admission_state",
                                     &PeerAnnouncement::inference_admission_state),
            pb::field<25, K::bytes>("owner_attestation", &PeerAnnouncement::owner_attestation),
            pb::field<26, K::bytes>("genesis_policy", &PeerAnnouncement::genesis_policy),
            pb::field<27, K::bytes>("release_attestation", &PeerAnnouncement::release_attestation),
            pb::field<28, K::uint32>("latency_ms", &PeerAnnouncement::latency_ms),
            pb::field<29, K::enumeration>("latency_source", &PeerAnnouncement::latency_source),
            pb::field<30, K::uint32>("latency_age_ms", &PeerAnnouncement::latency_age_ms),
            pb::field<31, K::bytes>("latency_observer_id", &PeerAnnouncement::latency_observer_id),
            pb::field<32, K::message>("cache_affinity", &PeerAnnouncement::cache_affinity),
            pb::field<33, K::string>("available_models", &PeerAnnouncement::available_models),
            pb::field<34, K::message>("available_model_metadata",
                                      &PeerAnnouncement::available_model_metadata),
            pb::field<35, K::string>("gpu_name", &PeerAnnouncement::gpu_name),
            pb::field<36, K::string>("hostname", &PeerAnnouncement::hostname),
            pb::field<37, K::string>("gpu_vram", &PeerAnnouncement::gpu_vram),
            pb::field<38, K::string>("gpu_reserved_bytes", &PeerAnnouncement::gpu_reserved_bytes),
            pb::field<39, K::string>("gpu_mem_bandwidth_gbps",
                                     &PeerAnnouncement::gpu_mem_bandwidth_gbps),
            pb::field<40, K::string>("gpu_compute_tflops_fp32",
                                     &PeerAnnouncement::gpu_compute_tflops_fp32),
            pb::field<41, K::string>("gpu_compute_tflops_fp16",
                                     &PeerAnnouncement::gpu_compute_tflops_fp16),
            pb::field<42, K::bytes>("direct_admission_proof",
                                    &PeerAnnouncement::direct_admission_proof),
            pb::field<43, K::message>("demand", &PeerAnnouncement::demand),
            pb::map_field<44, K::string, K::uint64>("available_model_sizes",
                                                    &PeerAnnouncement::available_model_sizes),
            pb::field<45, K::boolean>("is_soc", &PeerAnnouncement::is_soc),
            pb::field<46, K::message>("addrs", &PeerAnnouncement::addrs),
            pb::field<47, K::message>("plugin_keys", &PeerAnnouncement::plugin_keys),
            pb::field<48, K::message>("plugin_key_withdrawals",
                                      &PeerAnnouncement::plugin_key_withdrawals),
        };
    }
};

struct SignedNodeRecord {
    support::Bytes signed_;
    support::Bytes signature;
    std::optional<HopObservation> hop;

    bool operator==(const SignedNodeRecord&) const = default;
    static constexpr std::string_view proto_name = "SignedNodeRecord";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("signed", &SignedNodeRecord::signed_),
            pb::field<2, K::bytes>("signature", &SignedNodeRecord::signature),
            pb::field<3, K::message>("hop", &SignedNodeRecord::hop),
        };
    }
};

struct SignedCacheAffinity {
    support::Bytes signed_;
    support::Bytes signature;

    bool operator==(const SignedCacheAffinity&) const = default;
    static constexpr std::string_view proto_name = "SignedCacheAffinity";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("signed", &SignedCacheAffinity::signed_),
            pb::field<2, K::bytes>("signature", &SignedCacheAffinity::signature),
        };
    }
};

struct GossipFrame {
    std::uint32_t gen = 0;
    support::Bytes sender_id;
    std::vector<PeerAnnouncement> announcements;
    std::vector<SignedNodeRecord> signed_records;
    std::vector<SignedCacheAffinity> signed_cache_affinity;

    bool operator==(const GossipFrame&) const = default;
    static constexpr std::string_view proto_name = "GossipFrame";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &GossipFrame::gen),
            pb::field<2, K::bytes>("sender_id", &GossipFrame::sender_id),
            pb::field<3, K::message>("announcements", &GossipFrame::announcements),
            pb::field<4, K::message>("signed_records", &GossipFrame::signed_records),
            pb::field<5, K::message>("signed_cache_affinity", &GossipFrame::signed_cache_affinity),
        };
    }
};

struct NodeRecord {
    NodeRole role = NodeRole{};
    std::optional<std::uint32_t> http_port;
    std::string version;
    std::vector<TransportAddr> addrs;
    std::string hardware;
    std::uint64_t vram_bytes = 0;
    std::string vuvi_id;
    std::string vuvi_policy_hash;
    std::vector<std::string> serving_models;
    std::vector<std::string> hosted_models;
    std::vector<ServedModelDescriptor> served_models;
    std::vector<ModelRuntimeDescriptor> served_runtime;
    std::vector<std::string> requested_models;
    std::vector<std::string> explicit_model_interests;
    std::vector<std::string> catalog_models;
    std::string model_source;
    std::string experts_summary;
    std::optional<std::uint64_t> first_joined_vuvi_ts;
    std::vector<SubprotocolEntry> subprotocols;
    std::uint32_t admission_state = 0;
    std::vector<ModelThroughputHint> throughput;
    support::Bytes owner_attestation;
    support::Bytes genesis_policy;
    support::Bytes release_attestation;

    bool operator==(const NodeRecord&) const = default;
    static constexpr std::string_view proto_name = "NodeRecord";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::enumeration>("role", &NodeRecord::role),
            pb::field<2, K::uint32>("http_port", &NodeRecord::http_port),
            pb::field<3, K::string>("version", &NodeRecord::version),
            pb::field<4, K::message>("addrs", &NodeRecord::addrs),
            pb::field<5, K::string>("hardware", &NodeRecord::hardware),
            pb::field<6, K::uint64>("vram_bytes", &NodeRecord::vram_bytes),
            pb::field<7, K::string>("vuvi_id", &NodeRecord::vuvi_id),
            pb::field<8, K::string>("vuvi_policy_hash", &NodeRecord::vuvi_policy_hash),
            pb::field<9, K::string>("serving_models", &NodeRecord::serving_models),
            pb::field<10, K::string>("hosted_models", &NodeRecord::hosted_models),
            pb::field<11, K::message>("served_models", &NodeRecord::served_models),
            pb::field<12, K::message>("served_runtime", &NodeRecord::served_runtime),
            pb::field<13, K::string>("requested_models", &NodeRecord::requested_models),
            pb::field<14, K::string>("explicit_model_interests",
                                     &NodeRecord::explicit_model_interests),
            pb::field<15, K::string>("catalog_models", &NodeRecord::catalog_models),
            pb::field<16, K::string>("model_source", &NodeRecord::model_source),
            pb::field<17, K::string>("experts_summary", &NodeRecord::experts_summary),
            pb::field<18, K::uint64>("first_joined_vuvi_ts", &NodeRecord::first_joined_vuvi_ts),
            pb::field<19, K::message>("subprotocols", &NodeRecord::subprotocols),
            pb::field<20, K::uint32>("admission_state", &NodeRecord::admission_state),
            pb::field<21, K::message>("throughput", &NodeRecord::throughput),
            pb::field<23, K::bytes>("owner_attestation", &NodeRecord::owner_attestation),
            pb::field<24, K::bytes>("genesis_policy", &NodeRecord::genesis_policy),
            pb::field<25, K::bytes>("release_attestation", &NodeRecord::release_attestation),
        };
    }
};

struct OwnerControlError {
    OwnerControlErrorCode code = OwnerControlErrorCode{};
    std::string message;
    std::optional<std::uint64_t> current_revision;

    bool operator==(const OwnerControlError&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlError";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::enumeration>("code", &OwnerControlError::code),
            pb::field<2, K::string>("message", &OwnerControlError::message),
            pb::field<3, K::uint64>("current_revision", &OwnerControlError::current_revision),
        };
    }
};

struct OwnerControlModelRef {
    std::string canonical_model_ref;
    std::optional<std::string> instance_id;

    bool operator==(const OwnerControlModelRef&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlModelRef";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("canonical_model_ref",
                                    &OwnerControlModelRef::canonical_model_ref),
            pb::field<2, K::string>("instance_id", &OwnerControlModelRef::instance_id),
        };
    }
};

struct OwnerControlLoadModelRequest {
    support::Bytes requester_node_id;
    support::Bytes target_node_id;
    std::optional<OwnerControlModelRef> model;
    std::optional<std::string> generation_profile;

    bool operator==(const OwnerControlLoadModelRequest&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlLoadModelRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("requester_node_id",
                                   &OwnerControlLoadModelRequest::requester_node_id),
            pb::field<2, K::bytes>("target_node_id", &OwnerControlLoadModelRequest::target_node_id),
            pb::field<3, K::message>("model", &OwnerControlLoadModelRequest::model),
            pb::field<4, K::string>("generation_profile",
                                    &OwnerControlLoadModelRequest::generation_profile),
        };
    }
};

struct OwnerControlEnsureModelRequest {
    support::Bytes requester_node_id;
    support::Bytes target_node_id;
    std::optional<OwnerControlModelRef> model;
    std::optional<std::string> generation_profile;

    bool operator==(const OwnerControlEnsureModelRequest&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlEnsureModelRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("requester_node_id",
                                   &OwnerControlEnsureModelRequest::requester_node_id),
            pb::field<2, K::bytes>("target_node_id",
                                   &OwnerControlEnsureModelRequest::target_node_id),
            pb::field<3, K::message>("model", &OwnerControlEnsureModelRequest::model),
            pb::field<4, K::string>("generation_profile",
                                    &OwnerControlEnsureModelRequest::generation_profile),
        };
    }
};

struct OwnerControlUnloadModelRequest {
    support::Bytes requester_node_id;
    support::Bytes target_node_id;
    std::optional<OwnerControlModelRef> model;

    bool operator==(const OwnerControlUnloadModelRequest&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlUnloadModelRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("requester_node_id",
                                   &OwnerControlUnloadModelRequest::requester_node_id),
            pb::field<2, K::bytes>("target_node_id",
                                   &OwnerControlUnloadModelRequest::target_node_id),
            pb::field<3, K::message>("model", &OwnerControlUnloadModelRequest::model),
        };
    }
};

struct OwnerControlDrainModelRequest {
    support::Bytes requester_node_id;
    support::Bytes target_node_id;
    std::optional<OwnerControlModelRef> model;
    std::optional<std::uint64_t> drain_timeout_secs;

    bool operator==(const OwnerControlDrainModelRequest&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlDrainModelRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("requester_node_id",
                                   &OwnerControlDrainModelRequest::requester_node_id),
            pb::field<2, K::bytes>("target_node_id",
                                   &OwnerControlDrainModelRequest::target_node_id),
            pb::field<3, K::message>("model", &OwnerControlDrainModelRequest::model),
            pb::field<4, K::uint64>("drain_timeout_secs",
                                    &OwnerControlDrainModelRequest::drain_timeout_secs),
        };
    }
};

struct OwnerControlLoadModelResponse {
    std::string intent_id;
    std::optional<OwnerControlModelRef> target;
    std::string accepted_state;

    bool operator==(const OwnerControlLoadModelResponse&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlLoadModelResponse";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("intent_id", &OwnerControlLoadModelResponse::intent_id),
            pb::field<2, K::message>("target", &OwnerControlLoadModelResponse::target),
            pb::field<3, K::string>("accepted_state",
                                    &OwnerControlLoadModelResponse::accepted_state),
        };
    }
};

struct OwnerControlEnsureModelResponse {
    std::string intent_id;
    std::optional<OwnerControlModelRef> target;
    std::string accepted_state;

    bool operator==(const OwnerControlEnsureModelResponse&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlEnsureModelResponse";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("intent_id", &OwnerControlEnsureModelResponse::intent_id),
            pb::field<2, K::message>("target", &OwnerControlEnsureModelResponse::target),
            pb::field<3, K::string>("accepted_state",
                                    &OwnerControlEnsureModelResponse::accepted_state),
        };
    }
};

struct OwnerControlUnloadModelResponse {
    std::string intent_id;
    std::optional<OwnerControlModelRef> target;
    std::string accepted_state;

    bool operator==(const OwnerControlUnloadModelResponse&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlUnloadModelResponse";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("intent_id", &OwnerControlUnloadModelResponse::intent_id),
            pb::field<2, K::message>("target", &OwnerControlUnloadModelResponse::target),
            pb::field<3, K::string>("accepted_state",
                                    &OwnerControlUnloadModelResponse::accepted_state),
        };
    }
};

struct OwnerControlDrainModelResponse {
    std::string intent_id;
    std::optional<OwnerControlModelRef> target;
    std::string accepted_state;

    bool operator==(const OwnerControlDrainModelResponse&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlDrainModelResponse";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("intent_id", &OwnerControlDrainModelResponse::intent_id),
            pb::field<2, K::message>("target", &OwnerControlDrainModelResponse::target),
            pb::field<3, K::string>("accepted_state",
                                    &OwnerControlDrainModelResponse::accepted_state),
        };
    }
};

struct NodeConfigSnapshot {
    std::uint32_t version = 0;
    std::optional<std::string> config_toml;

    bool operator==(const NodeConfigSnapshot&) const = default;
    static constexpr std::string_view proto_name = "NodeConfigSnapshot";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("version", &NodeConfigSnapshot::version),
            pb::field<5, K::string>("config_toml", &NodeConfigSnapshot::config_toml),
        };
    }
};

struct OwnerControlConfigSnapshot {
    support::Bytes node_id;
    support::Bytes config_hash;
    std::optional<NodeConfigSnapshot> config;
    std::optional<std::string> hostname;
    std::uint64_t revision = 0;

    bool operator==(const OwnerControlConfigSnapshot&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlConfigSnapshot";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("node_id", &OwnerControlConfigSnapshot::node_id),
            pb::field<2, K::bytes>("config_hash", &OwnerControlConfigSnapshot::config_hash),
            pb::field<3, K::message>("config", &OwnerControlConfigSnapshot::config),
            pb::field<4, K::string>("hostname", &OwnerControlConfigSnapshot::hostname),
            pb::field<5, K::uint64>("revision", &OwnerControlConfigSnapshot::revision),
        };
    }
};

struct OwnerControlInventoryEntry {
    std::string canonical_model_ref;
    std::optional<std::string> display_name;
    std::uint64_t total_size_bytes = 0;
    std::optional<CompactModelMetadata> metadata;

    bool operator==(const OwnerControlInventoryEntry&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlInventoryEntry";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("canonical_model_ref",
                                    &OwnerControlInventoryEntry::canonical_model_ref),
            pb::field<2, K::string>("display_name", &OwnerControlInventoryEntry::display_name),
            pb::field<3, K::uint64>("total_size_bytes",
                                    &OwnerControlInventoryEntry::total_size_bytes),
            pb::field<4, K::message>("metadata", &OwnerControlInventoryEntry::metadata),
        };
    }
};

struct OwnerControlRefreshInventory {
    std::vector<OwnerControlInventoryEntry> inventory;
    std::uint32_t disposition = 0;

    bool operator==(const OwnerControlRefreshInventory&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlRefreshInventory";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::message>("inventory", &OwnerControlRefreshInventory::inventory),
            pb::field<2, K::uint32>("disposition", &OwnerControlRefreshInventory::disposition),
        };
    }
};

struct OwnerControlPluginArguments {
    std::vector<std::string> args;

    bool operator==(const OwnerControlPluginArguments&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlPluginArguments";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("args", &OwnerControlPluginArguments::args),
        };
    }
};

struct OwnerControlPluginCommandApproval {
    std::string plugin;
    std::string command;
    std::optional<OwnerControlPluginArguments> invocation;

    bool operator==(const OwnerControlPluginCommandApproval&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlPluginCommandApproval";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("plugin", &OwnerControlPluginCommandApproval::plugin),
            pb::field<2, K::string>("command", &OwnerControlPluginCommandApproval::command),
            pb::field<3, K::message>("invocation", &OwnerControlPluginCommandApproval::invocation),
        };
    }
};

struct OwnerControlApplyConfigRequest {
    support::Bytes requester_node_id;
    std::uint64_t expected_revision = 0;
    std::optional<NodeConfigSnapshot> config;
    std::vector<OwnerControlPluginCommandApproval> plugin_command_approvals;

    bool operator==(const OwnerControlApplyConfigRequest&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlApplyConfigRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("requester_node_id",
                                   &OwnerControlApplyConfigRequest::requester_node_id),
            pb::field<2, K::uint64>("expected_revision",
                                    &OwnerControlApplyConfigRequest::expected_revision),
            pb::field<3, K::message>("config", &OwnerControlApplyConfigRequest::config),
            pb::field<4, K::message>("plugin_command_approvals",
                                     &OwnerControlApplyConfigRequest::plugin_command_approvals),
        };
    }
};

struct ConfigDiagnostic {
    std::string message;
    std::optional<std::string> path;
    std::optional<std::string> canonical_path;
    std::optional<std::string> help;
    std::optional<std::uint32_t> schema_source;
    std::uint32_t code = 0;
    std::uint32_t severity = 0;
    std::uint32_t source = 0;

    bool operator==(const ConfigDiagnostic&) const = default;
    static constexpr std::string_view proto_name = "ConfigDiagnostic";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("message", &ConfigDiagnostic::message),
            pb::field<2, K::string>("path", &ConfigDiagnostic::path),
            pb::field<3, K::string>("canonical_path", &ConfigDiagnostic::canonical_path),
            pb::field<4, K::string>("help", &ConfigDiagnostic::help),
            pb::field<5, K::uint32>("schema_source", &ConfigDiagnostic::schema_source),
            pb::field<6, K::uint32>("code", &ConfigDiagnostic::code),
            pb::field<7, K::uint32>("severity", &ConfigDiagnostic::severity),
            pb::field<8, K::uint32>("source", &ConfigDiagnostic::source),
        };
    }
};

struct OwnerControlApplyConfigResponse {
    bool success = false;
    std::uint64_t current_revision = 0;
    support::Bytes config_hash;
    std::uint32_t apply_mode = 0;
    std::optional<std::string> error;
    std::vector<ConfigDiagnostic> diagnostics;

    bool operator==(const OwnerControlApplyConfigResponse&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlApplyConfigResponse";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::boolean>("success", &OwnerControlApplyConfigResponse::success),
            pb::field<2, K::uint64>("current_revision",
                                    &OwnerControlApplyConfigResponse::current_revision),
            pb::field<3, K::bytes>("config_hash", &OwnerControlApplyConfigResponse::config_hash),
            pb::field<4, K::uint32>("apply_mode", &OwnerControlApplyConfigResponse::apply_mode),
            pb::field<5, K::string>("error", &OwnerControlApplyConfigResponse::error),
            pb::field<6, K::message>("diagnostics", &OwnerControlApplyConfigResponse::diagnostics),
        };
    }
};

struct OwnerControlHandshake {
    std::uint32_t gen = 0;
    support::Bytes requester_node_id;
    support::Bytes target_node_id;

    bool operator==(const OwnerControlHandshake&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlHandshake";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &OwnerControlHandshake::gen),
            pb::field<2, K::bytes>("requester_node_id", &OwnerControlHandshake::requester_node_id),
            pb::field<3, K::bytes>("target_node_id", &OwnerControlHandshake::target_node_id),
        };
    }
};

struct OwnerControlRequest {
    std::variant<std::monostate, OwnerControlLoadModelRequest, OwnerControlEnsureModelRequest,
                 OwnerControlUnloadModelRequest, OwnerControlDrainModelRequest,
                 OwnerControlApplyConfigRequest, bool, bool>
        command;
    static constexpr std::size_t command_load_model = 1;
    static constexpr std::size_t command_ensure_model = 2;
    static constexpr std::size_t command_unload_model = 3;
    static constexpr std::size_t command_drain_model = 4;
    static constexpr std::size_t command_apply_config = 5;
    static constexpr std::size_t command_get_config = 6;
    static constexpr std::size_t command_refresh_inventory = 7;

    bool operator==(const OwnerControlRequest&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::oneof("command", &OwnerControlRequest::command,
                      pb::alt<1, K::message>("load_model"), pb::alt<2, K::message>("ensure_model"),
                      pb::alt<3, K::message>("unload_model"), pb::alt<4, K::message>("drain_model"),
                      pb::alt<5, K::message>("apply_config"), pb::alt<6, K::boolean>("get_config"),
                      pb::alt<7, K::boolean>("refresh_inventory")),
        };
    }
};

struct OwnerControlResponse {
    std::variant<std::monostate, OwnerControlLoadModelResponse, OwnerControlEnsureModelResponse,
                 OwnerControlUnloadModelResponse, OwnerControlDrainModelResponse,
                 OwnerControlApplyConfigResponse, OwnerControlConfigSnapshot,
                 OwnerControlRefreshInventory>
        result;
    static constexpr std::size_t result_load_model = 1;
    static constexpr std::size_t result_ensure_model = 2;
    static constexpr std::size_t result_unload_model = 3;
    static constexpr std::size_t result_drain_model = 4;
    static constexpr std::size_t result_apply_config = 5;
    static constexpr std::size_t result_config = 6;
    static constexpr std::size_t result_inventory = 7;

    bool operator==(const OwnerControlResponse&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlResponse";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::oneof("result", &OwnerControlResponse::result, pb::alt<1, K::message>("load_model"),
                      pb::alt<2, K::message>("ensure_model"),
                      pb::alt<3, K::message>("unload_model"), pb::alt<4, K::message>("drain_model"),
                      pb::alt<5, K::message>("apply_config"), pb::alt<6, K::message>("config"),
                      pb::alt<7, K::message>("inventory")),
        };
    }
};

struct OwnerControlEnvelope {
    std::uint32_t gen = 0;
    std::uint64_t request_id = 0;
    std::variant<std::monostate, OwnerControlRequest, OwnerControlResponse, OwnerControlError,
                 OwnerControlHandshake>
        body;
    static constexpr std::size_t body_request = 1;
    static constexpr std::size_t body_response = 2;
    static constexpr std::size_t body_error = 3;
    static constexpr std::size_t body_handshake = 4;

    bool operator==(const OwnerControlEnvelope&) const = default;
    static constexpr std::string_view proto_name = "OwnerControlEnvelope";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &OwnerControlEnvelope::gen),
            pb::field<2, K::uint64>("request_id", &OwnerControlEnvelope::request_id),
            pb::oneof("body", &OwnerControlEnvelope::body, pb::alt<3, K::message>("request"),
                      pb::alt<4, K::message>("response"), pb::alt<5, K::message>("error"),
                      pb::alt<6, K::message>("handshake")),
        };
    }
};

}  // namespace tarnet_protocol::proto
