// The first models of a vuvi this node founds: one primary choice sized to its GPU memory (a
// fixed pack per memory class, checked against the remote catalog's model sizes, the best
// fitting catalog model as fallback), then a fixed list of further models.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnet_host_runtime::network::nostr {

// One model of the remote curated catalog, as far as the default packs read it.
struct RemoteCatalogModel {
    std::string id;
    std::optional<std::string> size;       // e.g. "19.5GB"
    std::optional<std::string> exact_ref;  // hub repository, revision and file

    [[nodiscard]] std::optional<std::string> exact_reference() const { return exact_ref; }
};

// What the default packs use of the model store. The store itself (local hub cache, remote
// catalog download and refresh) is its own component; until it exists callers hand in these
// operations, and `catalog_from_json` reads a catalog from its JSON form.
struct ModelStore {
    std::function<std::vector<std::string>()> scan_local_models;
    // Loads or refreshes the catalog; false when none can be had.
    std::function<bool()> ensure_catalog;
    // The loaded catalog, or nothing when none is loaded.
    std::function<std::optional<std::vector<RemoteCatalogModel>>()> loaded_models;

    // The catalog model whose id or exact reference equals the text exactly.
    [[nodiscard]] std::optional<RemoteCatalogModel> find_model_exact(const std::string& text) const;
};

// Reads [{"id":..,"size":"..GB","exact_ref":..}, ...]; entries without an id are skipped.
std::vector<RemoteCatalogModel> catalog_from_json(std::string_view json_text);

// A trailing "GB" removed, the rest read as a decimal number; 0 when it does not read.
double parse_gb_suffix_size(std::string_view text);

// The catalog's exact reference of the model named exactly so, else the name itself.
std::string catalog_ref(const ModelStore& store, const std::string& name);
// (reference, size x 1.1) of catalog models of at least 1 GB, largest first (stable).
std::vector<std::pair<std::string, double>> model_tiers(
    const std::vector<RemoteCatalogModel>& models);

std::vector<std::string> default_models_for_vram(double vram_gb, const ModelStore& store);

}  // namespace tarnet_host_runtime::network::nostr
