#include "tarnet_types/vuvi.hpp"

#include <algorithm>

#include "corvel_model_artifact/resolve_url.hpp"
#include "sha256_hex.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "tarnet_types/text.hpp"

namespace tarnet_types::vuvi {

std::string_view debug_name(ServedModelSourceKind kind) {
    switch (kind) {
        case ServedModelSourceKind::Catalog:
            return "Catalog";
        case ServedModelSourceKind::HubRepo:
            return "HubRepo";
        case ServedModelSourceKind::LocalFile:
            return "LocalFile";
        case ServedModelSourceKind::Url:
            return "Url";
        case ServedModelSourceKind::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

std::int32_t source_kind_to_wire(ServedModelSourceKind kind) {
    return static_cast<std::int32_t>(kind) + 1;
}

ServedModelSourceKind source_kind_from_wire(std::int32_t value) {
    if (value < 1 || value > 5) return ServedModelSourceKind::Unknown;
    return static_cast<ServedModelSourceKind>(value - 1);
}

namespace {

struct WorkloadName {
    ModelWorkloadClass value;
    std::string_view wire;
    std::string_view debug;
};

constexpr WorkloadName kWorkloadNames[] = {
    {ModelWorkloadClass::CausalGeneration, "causal_generation", "CausalGeneration"},
    {ModelWorkloadClass::Embedding, "embedding", "Embedding"},
    {ModelWorkloadClass::Rerank, "rerank", "Rerank"},
    {ModelWorkloadClass::EncoderDecoder, "encoder_decoder", "EncoderDecoder"},
    {ModelWorkloadClass::SpeechSynthesis, "speech_synthesis", "SpeechSynthesis"},
    {ModelWorkloadClass::Decision, "decision", "Decision"},
    {ModelWorkloadClass::SpeechRecognition, "speech_recognition", "SpeechRecognition"},
    {ModelWorkloadClass::DocumentOcr, "document_ocr", "DocumentOcr"},
    {ModelWorkloadClass::ImageTextSimilarity, "image_text_similarity", "ImageTextSimilarity"},
    {ModelWorkloadClass::DepthEstimation, "depth_estimation", "DepthEstimation"},
    {ModelWorkloadClass::Unknown, "unknown", "Unknown"},
};

}  // namespace

std::string_view to_wire(ModelWorkloadClass c) {
    return kWorkloadNames[static_cast<int>(c)].wire;
}

std::string_view debug_name(ModelWorkloadClass c) {
    return kWorkloadNames[static_cast<int>(c)].debug;
}

std::optional<ModelWorkloadClass> workload_class_from_wire(std::string_view text) {
    for (const auto& n : kWorkloadNames)
        if (n.wire == text) return n.value;
    return std::nullopt;
}

std::string identity_hash_for(std::string_view bytes) {
    return detail::sha256_hex(bytes);
}

std::optional<ModelRefParts> nonempty_model_ref_parts(std::string_view name,
                                                      std::optional<std::string_view> revision,
                                                      std::optional<std::string_view> selector) {
    if (name.empty()) return std::nullopt;
    if (revision && revision->empty()) return std::nullopt;
    if (selector && selector->empty()) return std::nullopt;
    ModelRefParts parts;
    parts.name = std::string(name);
    if (revision) parts.revision = std::string(*revision);
    if (selector) parts.selector = std::string(*selector);
    return parts;
}

std::optional<ModelRefParts> parse_repo_tail_selector_and_revision(std::string_view tail) {
    auto at = tail.find('@');
    auto colon = tail.find(':');
    if (at == std::string_view::npos && colon == std::string_view::npos)
        return ModelRefParts{std::string(tail), std::nullopt, std::nullopt};
    if (colon == std::string_view::npos)
        return nonempty_model_ref_parts(tail.substr(0, at), tail.substr(at + 1), std::nullopt);
    if (at == std::string_view::npos)
        return nonempty_model_ref_parts(tail.substr(0, colon), std::nullopt,
                                        tail.substr(colon + 1));
    if (at < colon)
        return nonempty_model_ref_parts(tail.substr(0, at), tail.substr(at + 1, colon - at - 1),
                                        tail.substr(colon + 1));
    return nonempty_model_ref_parts(tail.substr(0, colon), tail.substr(at + 1),
                                    tail.substr(colon + 1, at - colon - 1));
}

ServedModelIdentity local_gguf_identity_from_source(std::string_view source) {
    ServedModelIdentity id;
    id.source_kind = ServedModelSourceKind::LocalFile;
    if (auto f = text::final_component(source); f && support::utf8::is_valid(*f))
        id.local_file_name = std::string(*f);
    return id;
}

namespace {

std::string after_last_slash(std::string_view s) {
    auto p = s.rfind('/');
    return std::string(p == std::string_view::npos ? s : s.substr(p + 1));
}

std::optional<ServedModelIdentity> one_slash_hub_ref(std::string_view s) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash == s.size() - 1) return std::nullopt;
    std::string_view owner = s.substr(0, slash);
    std::string_view tail = s.substr(slash + 1);
    if (tail.find('/') != std::string_view::npos) return std::nullopt;
    if (owner.find(':') != std::string_view::npos) return std::nullopt;
    auto parts = parse_repo_tail_selector_and_revision(tail);
    if (!parts) return std::nullopt;
    ServedModelIdentity id;
    id.source_kind = ServedModelSourceKind::HubRepo;
    std::string repo = std::string(owner) + "/" + parts->name;
    std::string canonical = repo;
    if (parts->revision) canonical += "@" + *parts->revision;
    if (parts->selector) canonical += ":" + *parts->selector;
    id.repository = repo;
    id.revision = parts->revision;
    id.artifact = parts->selector;
    id.identity_hash = identity_hash_for(canonical);
    id.canonical_ref = std::move(canonical);
    return id;
}

std::optional<ServedModelIdentity> three_part_repo_path(std::string_view s) {
    auto first = s.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = s.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view owner = s.substr(0, first);
    std::string_view middle = s.substr(first + 1, second - first - 1);
    std::string_view file = s.substr(second + 1);
    std::string_view name = middle;
    std::optional<std::string_view> revision;
    if (auto at = middle.find('@'); at != std::string_view::npos) {
        name = middle.substr(0, at);
        revision = middle.substr(at + 1);
    }
    if (owner.empty() || name.empty() || file.empty()) return std::nullopt;
    ServedModelIdentity id;
    id.source_kind = ServedModelSourceKind::HubRepo;
    std::string repo = std::string(owner) + "/" + std::string(name);
    std::string canonical = repo;
    if (revision) canonical += "@" + std::string(*revision);
    canonical += "/" + std::string(file);
    id.repository = repo;
    if (revision) id.revision = std::string(*revision);
    id.artifact = std::string(file);
    id.local_file_name = after_last_slash(file);
    id.identity_hash = identity_hash_for(canonical);
    id.canonical_ref = std::move(canonical);
    return id;
}

bool is_path_like(std::string_view s) {
    return s.starts_with("/") || s.starts_with("./") || s.starts_with("../");
}

}  // namespace

std::optional<ServedModelIdentity> identity_from_model_source(std::string_view source) {
    std::string_view s = support::trim_unicode_white_space(source);
    if (s.empty()) return std::nullopt;
    const bool http = s.starts_with("http://") || s.starts_with("https://");

    if (!http && !is_path_like(s)) {
        if (auto id = one_slash_hub_ref(s)) return id;
    }
    if (is_path_like(s)) return local_gguf_identity_from_source(s);
    if (auto parts = corvel_model_artifact::parse_hf_resolve_url_parts(s)) {
        ServedModelIdentity id;
        id.source_kind = ServedModelSourceKind::HubRepo;
        std::string canonical = parts->repository;
        if (!parts->revision.empty()) canonical += "@" + parts->revision;
        canonical += "/" + parts->file;
        id.repository = parts->repository;
        id.revision = parts->revision;
        id.artifact = parts->file;
        id.local_file_name = after_last_slash(parts->file);
        id.identity_hash = identity_hash_for(canonical);
        id.canonical_ref = std::move(canonical);
        return id;
    }
    if (auto id = three_part_repo_path(s)) return id;
    if (http) {
        ServedModelIdentity id;
        id.source_kind = ServedModelSourceKind::Url;
        id.canonical_ref = std::string(s);
        id.local_file_name = after_last_slash(s);
        id.identity_hash = identity_hash_for(s);
        return id;
    }
    if (s.ends_with(".gguf")) return local_gguf_identity_from_source(s);
    if (s.find('/') != std::string_view::npos && !s.ends_with('/')) {
        std::size_t pieces = static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')) + 1;
        if (pieces != 2) return local_gguf_identity_from_source(s);
    }
    ServedModelIdentity id;
    id.source_kind = ServedModelSourceKind::Catalog;
    id.canonical_ref = std::string(s);
    id.identity_hash = identity_hash_for("catalog:" + std::string(s));
    return id;
}

std::vector<ServedModelDescriptor> infer_served_model_descriptors(
    std::string_view model_name, const std::vector<std::string>& served_model_names,
    const std::optional<std::string>& model_source,
    const std::optional<std::filesystem::path>& model_path) {
    std::optional<ServedModelIdentity> inferred;
    if (model_source) inferred = identity_from_model_source(*model_source);
    if (!inferred && model_path) {
        ServedModelIdentity id;
        id.model_name = std::string(model_name);
        id.source_kind = ServedModelSourceKind::LocalFile;
        const std::string& raw = model_path->native();
        auto f = text::final_component(raw);
        if (f && support::utf8::is_valid(*f))
            id.local_file_name = std::string(*f);
        else
            id.local_file_name = std::string(model_name) + ".gguf";
        inferred = std::move(id);
    }

    std::vector<ServedModelDescriptor> out;
    out.reserve(served_model_names.size());
    for (std::size_t i = 0; i < served_model_names.size(); ++i) {
        const std::string& name = served_model_names[i];
        ServedModelIdentity identity;
        if (i == 0 || name == model_name) {
            if (inferred)
                identity = *inferred;
            else
                identity.source_kind = ServedModelSourceKind::Unknown;
            identity.model_name = name;
            identity.is_primary = true;
            if (!identity.local_file_name) identity.local_file_name = name + ".gguf";
        } else {
            identity.model_name = name;
            identity.local_file_name = name + ".gguf";
            identity.source_kind = ServedModelSourceKind::Unknown;
        }
        ServedModelDescriptor d;
        d.identity = std::move(identity);
        out.push_back(std::move(d));
    }
    return out;
}

void merge_demand(DemandMap& local, const DemandMap& remote) {
    for (const auto& [name, demand] : remote) {
        auto& mine = local[name];
        mine.last_active = std::max(mine.last_active, demand.last_active);
        mine.request_count = std::max(mine.request_count, demand.request_count);
    }
}

}  // namespace tarnet_types::vuvi
