#include "tarnet_membership/conversions.hpp"

#include <algorithm>

#include "json_read.hpp"
#include "support/json.hpp"

namespace tarnet_membership {

namespace own = tarnet_identity::ownership;

namespace {

constexpr std::string_view kStageSubprotocol = "corvel-stage";
constexpr std::string_view kPluginSubprotocol = "plugin-vuvi";

support::Bytes bytes_of(const std::string& s) {
    return support::Bytes(s.begin(), s.end());
}

template <class Record>
std::optional<Record> record_from_bytes(const support::Bytes& b) {
    if (b.empty()) return std::nullopt;
    auto v = support::json::parse(support::as_text(b));
    if (!v) return std::nullopt;
    auto r = Record::from_json(*v);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<own::SignedNodeOwnership> ownership_from_bytes(const support::Bytes& b) {
    if (b.empty()) return std::nullopt;
    auto v = support::json::parse(support::as_text(b));
    if (!v) return std::nullopt;
    const auto& c = (*v)["claim"];
    own::SignedNodeOwnership cert;
    auto version = detail::read_u32(c, "version");
    auto cert_id = detail::read_string(c, "cert_id");
    auto owner_id = detail::read_string(c, "owner_id");
    auto key = detail::read_string(c, "owner_sign_public_key");
    auto node = detail::read_string(c, "node_endpoint_id");
    auto issued = detail::read_u64(c, "issued_at_unix_ms");
    auto expires = detail::read_u64(c, "expires_at_unix_ms");
    auto sig = detail::read_string(*v, "signature");
    if (!version || !cert_id || !owner_id || !key || !node || !issued || !expires || !sig) {
        return std::nullopt;
    }
    cert.claim.version = *version;
    cert.claim.cert_id = *cert_id;
    cert.claim.owner_id = *owner_id;
    cert.claim.owner_sign_public_key = *key;
    cert.claim.node_endpoint_id = *node;
    cert.claim.issued_at_unix_ms = *issued;
    cert.claim.expires_at_unix_ms = *expires;
    if (auto s = c["node_label"].get_string()) cert.claim.node_label = std::string(*s);
    if (auto s = c["hostname_hint"].get_string()) cert.claim.hostname_hint = std::string(*s);
    cert.signature = *sig;
    return cert;
}

proto::LatencySource latency_to_wire(LatencySource s) {
    switch (s) {
        case LatencySource::Direct:
            return proto::LatencySource::direct;
        case LatencySource::Estimated:
            return proto::LatencySource::estimated;
        case LatencySource::Unknown:
            return proto::LatencySource::unknown;
    }
    return proto::LatencySource::unknown;
}

std::optional<LatencySource> latency_from_wire(proto::LatencySource s) {
    switch (s) {
        case proto::LatencySource::direct:
            return LatencySource::Direct;
        case proto::LatencySource::estimated:
            return LatencySource::Estimated;
        case proto::LatencySource::unknown:
            return LatencySource::Unknown;
        default:
            return std::nullopt;
    }
}

proto::ServedModelIdentity identity_to_wire(const tarnet_types::vuvi::ServedModelIdentity& id) {
    proto::ServedModelIdentity w;
    w.model_name = id.model_name;
    w.is_primary = id.is_primary;
    w.source_kind = tarnet_types::vuvi::source_kind_to_wire(id.source_kind);
    w.canonical_ref = id.canonical_ref;
    w.repository = id.repository;
    w.revision = id.revision;
    w.artifact = id.artifact;
    w.local_file_name = id.local_file_name;
    w.identity_hash = id.identity_hash;
    return w;
}

tarnet_types::vuvi::ServedModelIdentity identity_from_wire(const proto::ServedModelIdentity& w) {
    tarnet_types::vuvi::ServedModelIdentity id;
    id.model_name = w.model_name;
    id.is_primary = w.is_primary;
    id.source_kind = tarnet_types::vuvi::source_kind_from_wire(w.source_kind);
    id.canonical_ref = w.canonical_ref;
    id.repository = w.repository;
    id.revision = w.revision;
    id.artifact = w.artifact;
    id.local_file_name = w.local_file_name;
    id.identity_hash = w.identity_hash;
    return id;
}

proto::ServedModelDescriptor descriptor_to_wire(
    const tarnet_types::vuvi::ServedModelDescriptor& d) {
    proto::ServedModelDescriptor w;
    w.identity = identity_to_wire(d.identity);
    w.capabilities_known = d.capabilities_known;
    for (const auto& r : d.requires_)
        w.requires_.push_back({r.channel, r.terms});
    return w;
}

tarnet_types::vuvi::ServedModelDescriptor descriptor_from_wire(
    const proto::ServedModelDescriptor& w) {
    tarnet_types::vuvi::ServedModelDescriptor d;
    if (w.identity) d.identity = identity_from_wire(*w.identity);
    d.capabilities_known = w.capabilities_known;
    for (const auto& r : w.requires_)
        d.requires_.push_back({r.channel, r.terms});
    return d;
}

proto::ModelRuntimeDescriptor runtime_to_wire(const tarnet_types::vuvi::ModelRuntimeDescriptor& r) {
    return {r.model_name, r.identity_hash, r.context_length, r.ready};
}

tarnet_types::vuvi::ModelRuntimeDescriptor runtime_from_wire(
    const proto::ModelRuntimeDescriptor& w) {
    return {w.model_name, w.identity_hash, w.context_length, w.ready};
}

proto::ModelThroughputHint hint_to_wire(const ModelThroughputHint& h) {
    proto::ModelThroughputHint w;
    w.model_name = h.model_name;
    w.avg_tokens_per_second_milli = h.avg_tokens_per_second_milli;
    w.throughput_samples = h.throughput_samples;
    if (h.measurement) {
        w.measurement = proto::ThroughputMeasurement{h.measurement->observed_at_unix_ms,
                                                     h.measurement->window_ms, h.measurement->kind};
    }
    return w;
}

ModelThroughputHint hint_from_wire(const proto::ModelThroughputHint& w) {
    ModelThroughputHint h;
    h.model_name = w.model_name;
    h.avg_tokens_per_second_milli = w.avg_tokens_per_second_milli;
    h.throughput_samples = w.throughput_samples;
    if (w.measurement) {
        h.measurement = ThroughputMeasurement{
            w.measurement->observed_at_unix_ms, w.measurement->window_ms,
            w.measurement->kind == "end_to_end_attempt" ? "end_to_end_attempt" : "unknown"};
    }
    return h;
}

std::vector<proto::SubprotocolEntry> subprotocols_of(const CapabilityFlags& f) {
    proto::SubprotocolEntry stage{
        std::string(kStageSubprotocol), 2, {"stage-control", "decode-batch-policy-v1"}};
    if (f.local_gguf_content_id) stage.features.emplace_back("local-gguf-content-id-v1");
    if (f.persistent_lane_marker) stage.features.emplace_back("persistent-lane-marker");
    if (f.stage_generation) stage.features.emplace_back("stage-generation-16");
    if (f.artifact_transfer) stage.features.emplace_back("artifact-transfer");
    if (f.status_list) stage.features.emplace_back("status-list");
    std::vector<proto::SubprotocolEntry> out{std::move(stage)};
    if (f.plugin_vuvi) {
        out.push_back({std::string(kPluginSubprotocol), 1, {"plugin-origin-signature"}});
    }
    return out;
}

CapabilityFlags flags_of(const std::vector<proto::SubprotocolEntry>& entries) {
    CapabilityFlags f;
    for (const auto& e : entries) {
        auto has = [&](std::string_view feature) {
            return std::find(e.features.begin(), e.features.end(), feature) != e.features.end();
        };
        if (e.name == kStageSubprotocol && e.major == 2) {
            f.artifact_transfer = has("artifact-transfer");
            f.stage_generation = has("stage-generation-16");
            f.status_list = has("status-list");
            f.local_gguf_content_id = has("local-gguf-content-id-v1");
            f.decode_batch_policy = has("decode-batch-policy-v1");
            f.persistent_lane_marker = has("persistent-lane-marker");
        } else if (e.name == kPluginSubprotocol && e.major == 1) {
            f.plugin_vuvi = true;
        }
    }
    return f;
}

proto::NodeRole role_to_wire(const NodeRole& r) {
    switch (r.kind) {
        case NodeRole::Kind::Worker:
            return proto::NodeRole::worker;
        case NodeRole::Kind::Host:
            return proto::NodeRole::host;
        case NodeRole::Kind::Client:
            return proto::NodeRole::client;
    }
    return proto::NodeRole::worker;
}

}  // namespace

std::optional<TransportAddr> transport_addr_from_wire(const proto::TransportAddr& wire) {
    TransportAddr t;
    if (wire.addr.index() == proto::TransportAddr::addr_ip) {
        auto sa = SocketAddr::parse(std::get<proto::TransportAddr::addr_ip>(wire.addr));
        if (!sa) return std::nullopt;
        t.kind = TransportAddr::Kind::Ip;
        t.ip = *sa;
        return t;
    }
    if (wire.addr.index() == proto::TransportAddr::addr_relay) {
        const auto& url = std::get<proto::TransportAddr::addr_relay>(wire.addr);
        if (url.empty()) return std::nullopt;
        t.kind = TransportAddr::Kind::Relay;
        t.relay_url = url;
        return t;
    }
    return std::nullopt;
}

std::optional<proto::TransportAddr> transport_addr_to_wire(const TransportAddr& addr) {
    proto::TransportAddr w;
    switch (addr.kind) {
        case TransportAddr::Kind::Ip:
            w.addr.emplace<proto::TransportAddr::addr_ip>(addr.ip.to_string());
            return w;
        case TransportAddr::Kind::Relay:
            w.addr.emplace<proto::TransportAddr::addr_relay>(addr.relay_url);
            return w;
        case TransportAddr::Kind::Custom:
            return std::nullopt;
    }
    return std::nullopt;
}

proto::PeerAnnouncement local_ann_to_proto_ann(const PeerAnnouncement& a) {
    proto::PeerAnnouncement w;
    w.endpoint_id.assign(a.addr.id.begin(), a.addr.id.end());
    w.role = role_to_wire(a.role);
    if (a.role.kind == NodeRole::Kind::Host) w.http_port = a.role.http_port;
    w.version = a.version;
    w.vram_bytes = a.vram_bytes;
    w.hardware = a.hardware;
    w.first_joined_vuvi_ts = a.first_joined_vuvi_ts;
    w.serving_models = a.serving_models;
    w.requested_models = a.requested_models;
    w.catalog_models = a.catalog_models;
    if (a.hosted_models) {
        w.hosted_models = *a.hosted_models;
        w.hosted_models_known = true;
    }
    w.explicit_model_interests = a.explicit_model_interests;
    w.subprotocols = subprotocols_of(a.capabilities);
    w.experts_summary = a.experts_summary;
    w.model_source = a.model_source;
    if (!a.serving_models.empty()) w.primary_serving = a.serving_models.front();
    w.vuvi_id = a.vuvi_id;
    w.vuvi_policy_hash = a.vuvi_policy_hash;
    for (const auto& d : a.served_model_descriptors) {
        w.served_model_descriptors.push_back(descriptor_to_wire(d));
        w.served_model_identities.push_back(identity_to_wire(d.identity));
    }
    for (const auto& r : a.served_model_runtime)
        w.served_model_runtime.push_back(runtime_to_wire(r));
    for (const auto& h : a.advertised_model_throughput) {
        w.advertised_model_throughput.push_back(hint_to_wire(h));
    }
    w.inference_admission_state = a.inference_admission_state;
    if (a.owner_attestation)
        w.owner_attestation = bytes_of(own::to_json_compact(*a.owner_attestation));
    if (a.genesis_policy) w.genesis_policy = bytes_of(a.genesis_policy->to_json());
    if (a.release_attestation) w.release_attestation = bytes_of(a.release_attestation->to_json());
    w.latency_ms = a.latency_ms;
    if (a.latency_source) w.latency_source = latency_to_wire(*a.latency_source);
    if (a.latency_age_ms) {
        w.latency_age_ms =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(*a.latency_age_ms, UINT32_MAX));
    }
    if (a.latency_observer_id) {
        w.latency_observer_id.assign(a.latency_observer_id->begin(), a.latency_observer_id->end());
    }
    // Available models travel elsewhere; the announcement carries them empty.
    w.gpu_name = a.gpu_name;
    w.hostname = a.hostname;
    w.gpu_vram = a.gpu_vram;
    w.gpu_reserved_bytes = a.gpu_reserved_bytes;
    w.gpu_mem_bandwidth_gbps = a.gpu_mem_bandwidth_gbps;
    w.gpu_compute_tflops_fp32 = a.gpu_compute_tflops_fp32;
    w.gpu_compute_tflops_fp16 = a.gpu_compute_tflops_fp16;
    if (a.direct_admission_proof) {
        w.direct_admission_proof = bytes_of(a.direct_admission_proof->to_json());
    }
    for (const auto& d : a.demand)
        w.demand.push_back({d.model_name, d.request_count, d.last_active});
    w.available_model_sizes = a.available_model_sizes;
    w.is_soc = a.is_soc;
    for (const auto& t : a.addr.addrs) {
        if (auto wt = transport_addr_to_wire(t)) w.addrs.push_back(std::move(*wt));
    }
    return w;
}

std::optional<std::pair<EndpointAddr, PeerAnnouncement>> proto_ann_to_local(
    const proto::PeerAnnouncement& w) {
    auto id = peer_id_from(w.endpoint_id);
    if (!id) return std::nullopt;
    EndpointAddr addr;
    addr.id = *id;
    for (const auto& t : w.addrs) {
        if (auto local = transport_addr_from_wire(t)) addr.insert(std::move(*local));
    }
    PeerAnnouncement a;
    a.addr = addr;
    switch (w.role) {
        case proto::NodeRole::host:
            a.role = NodeRole::host(static_cast<std::uint16_t>(w.http_port.value_or(0)));
            break;
        case proto::NodeRole::client:
            a.role = NodeRole::client();
            break;
        default:
            a.role = NodeRole::worker();
            break;
    }
    a.version = w.version;
    a.vram_bytes = w.vram_bytes;
    a.hardware = w.hardware;
    a.first_joined_vuvi_ts = w.first_joined_vuvi_ts;
    a.serving_models = w.serving_models;
    a.requested_models = w.requested_models;
    a.catalog_models = w.catalog_models;
    if (w.hosted_models_known) a.hosted_models = w.hosted_models;
    a.explicit_model_interests = w.explicit_model_interests;
    a.available_models = w.available_models;
    a.experts_summary = w.experts_summary;
    a.model_source = w.model_source;
    a.vuvi_id = w.vuvi_id;
    a.vuvi_policy_hash = w.vuvi_policy_hash;
    for (const auto& d : w.served_model_descriptors) {
        a.served_model_descriptors.push_back(descriptor_from_wire(d));
    }
    for (const auto& r : w.served_model_runtime)
        a.served_model_runtime.push_back(runtime_from_wire(r));
    for (const auto& h : w.advertised_model_throughput) {
        a.advertised_model_throughput.push_back(hint_from_wire(h));
    }
    a.inference_admission_state = w.inference_admission_state;
    a.owner_attestation = ownership_from_bytes(w.owner_attestation);
    a.genesis_policy = record_from_bytes<SignedVuviGenesisPolicy>(w.genesis_policy);
    a.release_attestation = record_from_bytes<ReleaseBuildAttestation>(w.release_attestation);
    a.direct_admission_proof =
        record_from_bytes<DirectNodeAdmissionProof>(w.direct_admission_proof);
    a.hostname = w.hostname;
    a.gpu_name = w.gpu_name;
    a.gpu_vram = w.gpu_vram;
    a.gpu_reserved_bytes = w.gpu_reserved_bytes;
    a.gpu_mem_bandwidth_gbps = w.gpu_mem_bandwidth_gbps;
    a.gpu_compute_tflops_fp32 = w.gpu_compute_tflops_fp32;
    a.gpu_compute_tflops_fp16 = w.gpu_compute_tflops_fp16;
    a.is_soc = w.is_soc;
    a.available_model_sizes = w.available_model_sizes;
    for (const auto& d : w.demand)
        a.demand.push_back({d.model_name, d.request_count, d.last_active});
    a.latency_ms = w.latency_ms;
    if (w.latency_source) a.latency_source = latency_from_wire(*w.latency_source);
    if (w.latency_age_ms) a.latency_age_ms = *w.latency_age_ms;
    a.latency_observer_id = peer_id_from(w.latency_observer_id);
    a.capabilities = flags_of(w.subprotocols);
    return std::pair{std::move(addr), std::move(a)};
}

std::vector<std::pair<EndpointAddr, PeerAnnouncement>> inbound_announcements(
    const tarnet_protocol::gossip::InboundGossip& inbound) {
    std::vector<std::pair<EndpointAddr, PeerAnnouncement>> out;
    out.reserve(inbound.announcements.size());
    for (const auto& w : inbound.announcements) {
        if (auto local = proto_ann_to_local(w)) out.push_back(std::move(*local));
    }
    return out;
}

proto::NodeRecord node_record_from_wire_ann(const proto::PeerAnnouncement& w,
                                            const EndpointAddr& addr) {
    proto::NodeRecord r;
    r.role = w.role;
    r.http_port = w.http_port;
    r.version = w.version.value_or("");
    for (const auto& t : addr.addrs) {
        if (auto wt = transport_addr_to_wire(t)) r.addrs.push_back(std::move(*wt));
    }
    r.hardware = w.hardware;
    r.vram_bytes = w.vram_bytes;
    r.vuvi_id = w.vuvi_id.value_or("");
    r.vuvi_policy_hash = w.vuvi_policy_hash.value_or("");
    r.serving_models = w.serving_models;
    r.hosted_models = w.hosted_models;
    r.served_models = w.served_model_descriptors;
    r.served_runtime = w.served_model_runtime;
    r.requested_models = w.requested_models;
    r.explicit_model_interests = w.explicit_model_interests;
    r.catalog_models = w.catalog_models;
    r.model_source = w.model_source.value_or("");
    r.experts_summary = w.experts_summary;
    r.first_joined_vuvi_ts = w.first_joined_vuvi_ts;
    r.subprotocols = w.subprotocols;
    r.admission_state = w.inference_admission_state.value_or(0);
    r.throughput = w.advertised_model_throughput;
    r.owner_attestation = w.owner_attestation;
    r.genesis_policy = w.genesis_policy;
    r.release_attestation = w.release_attestation;
    return r;
}

proto::HopObservation hop_observation_from_ann(const PeerAnnouncement& a) {
    proto::HopObservation h;
    if (a.latency_observer_id) {
        h.latency_observer_id.assign(a.latency_observer_id->begin(), a.latency_observer_id->end());
    }
    h.latency_ms = a.latency_ms;
    if (a.latency_source) h.latency_source = latency_to_wire(*a.latency_source);
    if (a.latency_age_ms) {
        h.latency_age_ms =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(*a.latency_age_ms, UINT32_MAX));
    }
    return h;
}

std::optional<proto::CacheAffinityAdvertisement> proto_cache_affinity_to_local(
    const proto::CacheAffinityAdvertisement& w, std::uint64_t now_unix_ms) {
    if (w.salt.size() != 32) return std::nullopt;
    if (w.ttl_ms < 1 || w.ttl_ms > 120000) return std::nullopt;
    if (w.entries.size() > 128) return std::nullopt;
    if (w.generated_at_unix_ms > now_unix_ms && w.generated_at_unix_ms - now_unix_ms > 30000) {
        return std::nullopt;
    }
    if (now_unix_ms > w.generated_at_unix_ms && now_unix_ms - w.generated_at_unix_ms > w.ttl_ms) {
        return std::nullopt;
    }
    return w;
}

}  // namespace tarnet_membership
