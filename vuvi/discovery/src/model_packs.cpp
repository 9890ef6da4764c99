#include "tarnet_host_runtime/network/nostr/model_packs.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "support/json.hpp"

namespace tarnet_host_runtime::network::nostr {

namespace {

constexpr double kSmallGpuMin = 1.0;
constexpr double kSmallGpuMax = 8.0;
constexpr std::string_view kSmallGpuModel = "tarnet/ostrel-multilingual-F16-GGUF";
constexpr double kHeadroom = 0.85;
constexpr double kSizeMargin = 1.1;
constexpr double kSmallestCatalogSize = 1.0;
constexpr std::string_view kLastResort = "Qwen3-4B-Q4_K_M";

struct Pack {
    std::string_view model;
    double min_vram_gb;
};
constexpr std::array<Pack, 6> kPacks{{
    {"MiniMax-M2.5-Q4_K_M", 179},
    {"Qwen3-Coder-Next-Q4_K_M", 63},
    {"GLM-4.7-Flash-Q4_K_M", 50},
    {"Qwen3.5-27B-Q4_K_M", 24},
    {"Gemma-4-E4B-it-Q4_K_M", 8},
    {"Qwen3-4B-Q4_K_M", 0},
}};
constexpr std::array<std::string_view, 6> kExtraModels{
    "Qwen3-Coder-Next-Q4_K_M", "Qwen3.5-27B-Q4_K_M", "GLM-4.7-Flash-Q4_K_M",
    "Qwen3-8B-Q4_K_M",         "Qwen3-4B-Q4_K_M",    "Qwen3-0.6B-Q4_K_M",
};

}  // namespace

std::optional<RemoteCatalogModel> ModelStore::find_model_exact(const std::string& text) const {
    if (!loaded_models) return std::nullopt;
    auto models = loaded_models();
    if (!models) return std::nullopt;
    for (auto& m : *models)
        if (m.id == text || (m.exact_ref && *m.exact_ref == text)) return std::move(m);
    return std::nullopt;
}

std::vector<RemoteCatalogModel> catalog_from_json(std::string_view json_text) {
    std::vector<RemoteCatalogModel> out;
    auto parsed = support::json::parse(json_text);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& v : parsed->as_array()) {
        auto id = v["id"].get_string();
        if (!id) continue;
        RemoteCatalogModel m;
        m.id = std::string(*id);
        if (auto s = v["size"].get_string()) m.size = std::string(*s);
        if (auto r = v["exact_ref"].get_string()) m.exact_ref = std::string(*r);
        out.push_back(std::move(m));
    }
    return out;
}

double parse_gb_suffix_size(std::string_view text) {
    if (text.ends_with("GB")) text.remove_suffix(2);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return v;
}

std::string catalog_ref(const ModelStore& store, const std::string& name) {
    auto m = store.find_model_exact(name);
    if (m && m->exact_reference()) return *m->exact_reference();
    return name;
}

std::vector<std::pair<std::string, double>> model_tiers(
    const std::vector<RemoteCatalogModel>& models) {
    std::vector<std::pair<std::string, double>> tiers;
    for (const auto& m : models) {
        if (!m.size) continue;
        double size = parse_gb_suffix_size(*m.size);
        if (!(size >= kSmallestCatalogSize)) continue;
        auto ref = m.exact_reference();
        if (!ref) continue;
        tiers.emplace_back(*ref, size * kSizeMargin);
    }
    std::stable_sort(tiers.begin(), tiers.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return tiers;
}

std::vector<std::string> default_models_for_vram(double vram, const ModelStore& store) {
    auto local = store.scan_local_models ? store.scan_local_models() : std::vector<std::string>{};
    if (store.ensure_catalog) (void)store.ensure_catalog();
    std::vector<RemoteCatalogModel> catalog;
    if (store.loaded_models) {
        if (auto m = store.loaded_models()) catalog = std::move(*m);
    }
    auto tiers = model_tiers(catalog);

    std::vector<std::string> list;
    if (vram >= kSmallGpuMin && vram <= kSmallGpuMax) {
        list.emplace_back(kSmallGpuModel);
    } else {
        double usable = vram * kHeadroom;
        for (const auto& pack : kPacks) {
            if (pack.min_vram_gb > vram) continue;
            auto ref = catalog_ref(store, std::string(pack.model));
            double sum = 0;
            for (const auto& [tref, size] : tiers)
                if (tref == ref) {
                    sum += size;
                    break;
                }
            if (sum <= usable) {
                list.push_back(ref);
                break;
            }
        }
        if (list.empty()) {
            std::optional<std::string> taken;
            for (const auto& [ref, size] : tiers)
                if (size <= usable && std::find(local.begin(), local.end(), ref) != local.end()) {
                    taken = ref;
                    break;
                }
            if (!taken)
                for (const auto& [ref, size] : tiers)
                    if (size <= usable) {
                        taken = ref;
                        break;
                    }
            list.push_back(catalog_ref(store, taken.value_or(std::string(kLastResort))));
        }
    }
    for (auto extra : kExtraModels) {
        auto ref = catalog_ref(store, std::string(extra));
        if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(std::move(ref));
    }
    return list;
}

}  // namespace tarnet_host_runtime::network::nostr
