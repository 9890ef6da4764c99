#pragma once
// Records with which a node says which models it serves and how each is identified.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_model_artifact/capabilities.hpp"
#include "tarnet_types/models/topology.hpp"

namespace tarnet_types::vuvi {

// In-memory order; the wire numbers these one higher, with 0 read as Unknown.
enum class ServedModelSourceKind { Catalog = 0, HubRepo = 1, LocalFile = 2, Url = 3, Unknown = 4 };

std::string_view debug_name(ServedModelSourceKind kind);
// Wire number (1..5) of a kind, and the kind of a wire number (0 and >5 give Unknown).
std::int32_t source_kind_to_wire(ServedModelSourceKind kind);
ServedModelSourceKind source_kind_from_wire(std::int32_t value);

struct ServedModelIdentity {
    std::string model_name;
    bool is_primary = false;
    ServedModelSourceKind source_kind = ServedModelSourceKind::Unknown;
    std::optional<std::string> canonical_ref;
    std::optional<std::string> repository;
    std::optional<std::string> revision;
    std::optional<std::string> artifact;
    std::optional<std::string> local_file_name;
    std::optional<std::string> identity_hash;
    // Digest of the local weights; never inferred and not part of the wire form.
    std::optional<std::string> weights_digest;

    friend bool operator==(const ServedModelIdentity&, const ServedModelIdentity&) = default;
};

enum class ModelWorkloadClass {
    CausalGeneration,
    Embedding,
    Rerank,
    EncoderDecoder,
    SpeechSynthesis,
    Decision,
    SpeechRecognition,
    DocumentOcr,
    ImageTextSimilarity,
    DepthEstimation,
    Unknown,
};

std::string_view to_wire(ModelWorkloadClass c);
std::string_view debug_name(ModelWorkloadClass c);
std::optional<ModelWorkloadClass> workload_class_from_wire(std::string_view text);

struct ServedModelMetadata {
    std::optional<std::vector<std::string>> thinking_efforts;
    std::optional<ModelWorkloadClass> workload_class;
    std::optional<std::string> architecture;
    std::optional<std::string> parameter_size;
    std::optional<double> parameter_count_b;
    std::optional<std::string> quant;
    std::optional<std::uint32_t> native_context_length;
    std::optional<std::string> tokenizer;
    std::optional<std::uint32_t> layer_count;
    std::optional<std::uint32_t> embedding_size;
    std::optional<std::uint32_t> head_count;
    std::optional<std::uint32_t> kv_head_count;
    std::optional<std::uint32_t> expert_count;
    std::optional<std::uint32_t> active_expert_count;

    // Field-wise; a not-a-number parameter count equals nothing, itself included.
    friend bool operator==(const ServedModelMetadata&, const ServedModelMetadata&) = default;
};

struct ModelRuntimeDescriptor {
    std::string model_name;
    std::optional<std::string> identity_hash;
    std::optional<std::uint32_t> context_length;
    bool ready = false;
    friend bool operator==(const ModelRuntimeDescriptor&, const ModelRuntimeDescriptor&) = default;
};

struct ChannelRequirement {
    std::string channel;
    std::vector<std::uint8_t> terms;  // opaque here
    friend bool operator==(const ChannelRequirement&, const ChannelRequirement&) = default;
};

struct ServedModelDescriptor {
    ServedModelIdentity identity;
    corvel_model_artifact::capabilities::ModelCapabilities capabilities;
    std::optional<models::topology::ModelTopology> topology;
    bool capabilities_known = false;
    std::optional<ServedModelMetadata> metadata;
    std::vector<ChannelRequirement> requires_;

    friend bool operator==(const ServedModelDescriptor&, const ServedModelDescriptor&) = default;
};

struct AdvertisedMemory {
    std::uint64_t total_bytes = 0;
    std::uint64_t reserved_bytes = 0;
    std::uint64_t platform_reserve_bytes = 0;
    std::uint64_t configured_reserve_bytes = 0;
    std::uint64_t usable_bytes = 0;
    std::uint64_t ram_offload_bytes = 0;
    std::optional<std::uint64_t> system_ram_bytes;
    friend bool operator==(const AdvertisedMemory&, const AdvertisedMemory&) = default;
};

struct ModelDemand {
    std::uint64_t last_active = 0;  // Unix seconds of the latest request seen
    std::uint64_t request_count = 0;
    friend bool operator==(const ModelDemand&, const ModelDemand&) = default;
};

using DemandMap = std::map<std::string, ModelDemand>;

// Name, optional revision and optional selector of a repository reference.
struct ModelRefParts {
    std::string name;
    std::optional<std::string> revision;
    std::optional<std::string> selector;
    friend bool operator==(const ModelRefParts&, const ModelRefParts&) = default;
};

// One descriptor per served name, in order, with the identity inferred from the source or path.
std::vector<ServedModelDescriptor> infer_served_model_descriptors(
    std::string_view model_name, const std::vector<std::string>& served_model_names,
    const std::optional<std::string>& model_source,
    const std::optional<std::filesystem::path>& model_path);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string identity_hash_for(std::string_view bytes);

std::optional<ModelRefParts> parse_repo_tail_selector_and_revision(std::string_view tail);

std::optional<ModelRefParts> nonempty_model_ref_parts(std::string_view name,
                                                      std::optional<std::string_view> revision,
                                                      std::optional<std::string_view> selector);

ServedModelIdentity local_gguf_identity_from_source(std::string_view source);

// Identity inferred from the model source alone (empty model name, not primary).
std::optional<ServedModelIdentity> identity_from_model_source(std::string_view source);

// Folds remote demand into the local map: per name the larger of each field; never adds counts.
void merge_demand(DemandMap& local, const DemandMap& remote);

}  // namespace tarnet_types::vuvi
