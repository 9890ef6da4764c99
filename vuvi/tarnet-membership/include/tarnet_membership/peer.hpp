// What a node knows of a peer: its endpoint address, role, announcement and the record kept
// in the peer table.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/encoding.hpp"
#include "support/json.hpp"
#include "tarnet_identity/ownership.hpp"
#include "tarnet_membership/requirements.hpp"
#include "tarnet_types/vuvi.hpp"

namespace tarnet_membership {

using PeerId = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The first five bytes as ten lower-case hexadecimal digits.
std::string short_id(const PeerId& id);
std::optional<PeerId> peer_id_from(std::span<const std::uint8_t> bytes);

// ---- roles ---------------------------------------------------------------------------------

struct NodeRole {
    enum class Kind { Worker, Host, Client };
    Kind kind = Kind::Worker;
    std::uint16_t http_port = 0;  // Host only

    static NodeRole worker() { return {Kind::Worker, 0}; }
    static NodeRole host(std::uint16_t port) { return {Kind::Host, port}; }
    static NodeRole client() { return {Kind::Client, 0}; }

    // "Worker", "Host { http_port: 8080 }", "Client"
    std::string debug_string() const;
    // "Worker", "Client" or {"Host": {"http_port": 8080}}
    support::json::Value to_json() const;
    static std::expected<NodeRole, std::string> from_json(const support::json::Value& v);
    bool operator==(const NodeRole&) const = default;
};

// ---- addresses -----------------------------------------------------------------------------

struct SocketAddr {
    bool v4 = true;
    std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
    std::uint16_t port = 0;

    // "203.0.113.7:4433" or "[2001:db8::1]:4433"
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;
    auto operator<=>(const SocketAddr&) const = default;
};

// An IPv4 address usable as a public address: not private, loopback, link-local, shared
// (100.64.0.0/10), unspecified, broadcast, multicast, reserved, documentation or benchmarking.
bool is_public_ipv4_candidate(const SocketAddr& addr);

struct TransportAddr {
    enum class Kind { Relay, Ip, Custom };  // the set's order
    Kind kind = Kind::Ip;
    std::string relay_url;  // Relay
    SocketAddr ip;          // Ip
    std::uint64_t custom_id = 0;
    support::Bytes custom_data;
    auto operator<=>(const TransportAddr&) const = default;
};

// A peer's endpoint id and its set of transport addresses (kept sorted and without
// duplicates: relays, then IP addresses, then custom entries).
struct EndpointAddr {
    PeerId id{};
    std::vector<TransportAddr> addrs;

    void insert(TransportAddr addr);
    // {"id": "<64 hex>", "addrs": [{"Relay": url} | {"Ip": "a:p"} | {"Custom": {...}}]}
    std::string to_json() const;
    support::json::Value to_json_value() const;
    static std::expected<EndpointAddr, std::string> from_json(const support::json::Value& v);
    bool operator==(const EndpointAddr&) const = default;
};

// The endpoint's private-range IPv4 addresses (10/8, 172.16/12, 192.168/16), in set order.
std::vector<SocketAddr> lan_ipv4_candidates(const EndpointAddr& addr);

// ---- announcements -------------------------------------------------------------------------

enum class LatencySource { Direct, Estimated, Unknown };

struct ThroughputMeasurement {
    std::uint64_t observed_at_unix_ms = 0;
    std::uint64_t window_ms = 0;
    std::string kind = "unknown";  // "end_to_end_attempt" or "unknown"
    bool operator==(const ThroughputMeasurement&) const = default;
};

struct ModelThroughputHint {
    std::string model_name;
    std::uint64_t avg_tokens_per_second_milli = 0;
    std::uint64_t throughput_samples = 0;
    std::optional<ThroughputMeasurement> measurement;

    // "model_name", "avg_tokens_per_second_milli", "throughput_samples", then "measurement"
    // ("observed_at_unix_ms", "window_ms", "kind") only when there is one.
    void write_json(support::json::Writer& w) const;
    bool operator==(const ModelThroughputHint&) const = default;
};

// Names trimmed, hints without a name dropped, the first hint of each name kept.
std::vector<ModelThroughputHint> sanitize_model_throughput_hints(
    std::vector<ModelThroughputHint> hints);

// The capability flags a node announces; on the wire they are subprotocol features.
struct CapabilityFlags {
    bool artifact_transfer = false;       // "artifact-transfer"
    bool stage_generation = false;        // "stage-generation-16"
    bool status_list = false;             // "status-list"
    bool local_gguf_content_id = false;   // "local-gguf-content-id-v1"
    bool decode_batch_policy = false;     // "decode-batch-policy-v1"
    bool plugin_vuvi = false;             // "plugin-vuvi" v1, "plugin-origin-signature"
    bool persistent_lane_marker = false;  // "persistent-lane-marker"
    bool operator==(const CapabilityFlags&) const = default;
};

struct ModelDemandEntry {
    std::string model_name;
    std::uint64_t request_count = 0;
    std::uint64_t last_active = 0;
    bool operator==(const ModelDemandEntry&) const = default;
};

// A peer's announcement as the node holds it. Fields are named after the wire fields.
struct PeerAnnouncement {
    EndpointAddr addr;
    NodeRole role;
    std::optional<std::string> version;
    std::uint64_t vram_bytes = 0;
    std::string hardware;
    std::optional<std::uint64_t> first_joined_vuvi_ts;
    std::vector<std::string> serving_models;
    std::vector<std::string> requested_models;
    std::vector<std::string> catalog_models;
    std::optional<std::vector<std::string>> hosted_models;
    std::vector<std::string> explicit_model_interests;
    std::vector<std::string> available_models;
    std::string experts_summary;
    std::optional<std::string> model_source;
    std::optional<std::string> vuvi_id;
    std::optional<std::string> vuvi_policy_hash;
    std::vector<tarnet_types::vuvi::ServedModelDescriptor> served_model_descriptors;
    std::vector<tarnet_types::vuvi::ModelRuntimeDescriptor> served_model_runtime;
    std::vector<ModelThroughputHint> advertised_model_throughput;
    std::optional<std::uint32_t> inference_admission_state;
    std::optional<tarnet_identity::ownership::SignedNodeOwnership> owner_attestation;
    std::optional<SignedVuviGenesisPolicy> genesis_policy;
    std::optional<ReleaseBuildAttestation> release_attestation;
    std::optional<DirectNodeAdmissionProof> direct_admission_proof;
    std::optional<std::string> hostname;
    std::optional<std::string> gpu_name;
    std::optional<std::string> gpu_vram;
    std::optional<std::string> gpu_reserved_bytes;
    std::optional<std::string> gpu_mem_bandwidth_gbps;
    std::optional<std::string> gpu_compute_tflops_fp32;
    std::optional<std::string> gpu_compute_tflops_fp16;
    std::optional<bool> is_soc;
    std::map<std::string, std::uint64_t> available_model_sizes;
    std::vector<ModelDemandEntry> demand;
    std::optional<std::uint32_t> latency_ms;
    std::optional<LatencySource> latency_source;
    std::optional<std::uint64_t> latency_age_ms;
    std::optional<PeerId> latency_observer_id;
    CapabilityFlags capabilities;

    bool operator==(const PeerAnnouncement&) const = default;
};

// One model of the vuvi catalog.
struct VuviCatalogEntry {
    std::string model;
    std::optional<tarnet_types::vuvi::ServedModelDescriptor> descriptor;
    bool operator==(const VuviCatalogEntry&) const = default;
};

// The identity of a model known only by name: local file name "<name>.gguf", source unknown.
tarnet_types::vuvi::ServedModelIdentity unknown_identity(std::string_view model_name);

// ---- the peer record -----------------------------------------------------------------------

struct PropagatedLatency {
    std::uint32_t latency_ms = 0;
    std::uint64_t reported_age_ms = 0;
    Instant received_at{};
    std::optional<PeerId> observer;
};

struct DisplayLatency {
    std::optional<std::uint32_t> latency_ms;
    std::uint64_t age_ms = 0;
    LatencySource source = LatencySource::Unknown;
    std::optional<PeerId> observer;
};

struct PeerInfo {
    PeerId id{};
    EndpointAddr addr;
    bool direct = false;  // admitted as a direct peer through gossip
    Instant last_seen{};
    Instant last_mentioned{};
    std::optional<PeerId> bridge_peer_id;
    PeerAnnouncement announcement;
    tarnet_identity::ownership::OwnershipSummary owner;
    std::optional<std::uint32_t> rtt_ms;
    std::optional<std::pair<Instant, std::uint32_t>> latest_rtt_sample;
    std::optional<PropagatedLatency> propagated_latency;

    bool admitted() const { return direct; }
    const NodeRole& role() const { return announcement.role; }

    // Replaces what the announcement says; true when anything changed, and in `plugin_relevant`
    // whether the change touches what plugins see (role, models, descriptors, vuvi id, flags).
    bool apply_announcement(const PeerAnnouncement& ann, bool* plugin_relevant);
    // A direct measurement first, then a propagated one (its age grown by the time since it
    // arrived), then the round-trip time with age 0.
    DisplayLatency display_latency(Instant now) const;
};

PeerInfo peer_info_from_announcement(const EndpointAddr& addr, const PeerAnnouncement& ann,
                                     const tarnet_identity::ownership::OwnershipSummary& owner);

// ---- small rules ---------------------------------------------------------------------------

// False only for a version that reads as 0.M with M below 60 (after trimming and cutting at
// the first "+" and then the first "-"); absent, blank or unreadable versions pass.
bool version_allowed_for_rebroadcast(const std::optional<std::string>& version);

// The reported peer when the probe says it must go and it is not the node itself.
std::optional<PeerId> resolve_peer_down(const PeerId& own, const PeerId& reported, bool must_go);

// Wall-clock milliseconds since 1970; 0 for a clock before that.
std::uint64_t current_time_unix_ms();

}  // namespace tarnet_membership
