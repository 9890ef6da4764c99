#include <corvel_runtime/log_parser.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include "support/text.hpp"

namespace corvel_runtime::logging {

namespace json = support::json;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool starts(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool ends(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool has(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

// An unsigned decimal with an optional leading "+" and nothing else.
std::optional<uint64_t> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view first_word(std::string_view s) {
    s = support::trim_ascii_white_space(s);
    size_t i = 0;
    while (i < s.size() && !is_space(s[i]))
        ++i;
    return s.substr(0, i);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Metadata {
    std::string key;
    std::string value;
};

std::optional<Metadata> metadata_line(std::string_view line) {
    if (!starts(line, "llama_model_loader:") || !has(line, "- kv") || !has(line, ": - kv"))
        return std::nullopt;
    auto rest = line.substr(line.find(": - kv") + 6);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest = support::trim_ascii_white_space(rest.substr(colon + 1));
    const auto eq = rest.find(" = ");
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = first_word(rest.substr(0, eq));
    if (key.empty()) return std::nullopt;
    return Metadata{std::string(key),
                    std::string(support::trim_ascii_white_space(rest.substr(eq + 3)))};
}

struct TensorType {
    std::string name;
    uint64_t count;
};

std::optional<TensorType> tensor_type_line(std::string_view line) {
    if (!starts(line, "llama_model_loader:") || !has(line, "- type")) return std::nullopt;
    auto rest = support::trim_ascii_white_space(line.substr(line.find("- type") + 6));
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto count = number(first_word(rest.substr(colon + 1)));
    if (!count) return std::nullopt;
    return TensorType{std::string(support::trim_ascii_white_space(rest.substr(0, colon))), *count};
}

struct LayerLine {
    uint64_t layer;
    std::string device;
};

std::optional<LayerLine> layer_line(std::string_view line) {
    constexpr std::string_view prefix = "load_tensors: layer";
    if (!starts(line, prefix)) return std::nullopt;
    const auto rest = line.substr(prefix.size());
    const auto at = rest.find("assigned to device");
    if (at == std::string_view::npos) return std::nullopt;
    const auto layer = number(support::trim_ascii_white_space(rest.substr(0, at)));
    if (!layer) return std::nullopt;
    auto device = rest.substr(at + 18);
    device = support::trim_ascii_white_space(device.substr(0, device.find(',')));
    if (device.empty()) return std::nullopt;
    return LayerLine{*layer, std::string(device)};
}

std::optional<std::pair<uint64_t, uint64_t>> load_plan(std::string_view line) {
    const auto a = line.find("loaded meta data with ");
    if (a == std::string_view::npos) return std::nullopt;
    const auto after_a = a + 22;
    const auto b = line.find(" key-value pairs and ", after_a);
    if (b == std::string_view::npos) return std::nullopt;
    const auto after_b = b + 21;
    const auto c = line.find(" tensors", after_b);
    if (c == std::string_view::npos) return std::nullopt;
    const auto n = number(support::trim_ascii_white_space(line.substr(after_a, b - after_a)));
    const auto m = number(support::trim_ascii_white_space(line.substr(after_b, c - after_b)));
    if (!n || !m) return std::nullopt;
    return std::pair(*n, *m);
}

std::optional<std::string>* highlight_for(ModelMetadataHighlights& h, std::string_view key) {
    if (key == "general.architecture") return &h.architecture;
    if (key == "general.name") return &h.name;
    if (key == "general.type") return &h.type;
    if (key == "general.size_label") return &h.size;
    if (key == "tokenizer.ggml.model") return &h.tokenizer;
    if (key == "tokenizer.ggml.pre") return &h.tokenizer_pre;
    if (ends(key, ".context_length")) return &h.ctx;
    if (ends(key, ".block_count")) return &h.blocks;
    if (ends(key, ".embedding_length")) return &h.embed;
    if (ends(key, ".feed_forward_length")) return &h.ffn;
    if (ends(key, ".attention.head_count")) return &h.heads;
    if (ends(key, ".attention.head_count_kv")) return &h.kv_heads;
    return nullptr;
}

bool is_noise(std::string_view line) {
    return (starts(line, "llama_model_loader:") && has(line, "- kv"))
           || (starts(line, "clip_model_loader:") && has(line, ": tensor["))
           || has(line, "tokenizer.ggml.tokens arr") || has(line, "tokenizer.ggml.merges arr")
           || has(line, "tokenizer.ggml.token_type arr") || starts(line, "print_info:")
           || (starts(line, "llama_kv_cache:")
               && (has(line, ": filtered") || has(line, ": dev =")));
}

void append(std::vector<NativeLogEvent>& out, std::vector<NativeLogEvent> more) {
    for (auto& e : more)
        out.push_back(std::move(e));
}

}  // namespace

std::vector<NativeLogEvent> ProgressTracker::advance(uint64_t amount, std::string_view category,
                                                     std::string_view label,
                                                     std::string_view unit) {
    std::vector<NativeLogEvent> out;
    if (!total || *total == 0) return out;
    uint64_t sum;
    if (__builtin_add_overflow(done, amount, &sum)) sum = UINT64_MAX;
    done = std::min(*total, sum);
    // Compared in 128 bits so that large totals cannot wrap.
    while (next_percent <= 100
           && static_cast<unsigned __int128>(done) * 100
                  >= static_cast<unsigned __int128>(next_percent) * *total) {
        out.push_back({fmt::format("{} {}% ({}/{} {})", label, next_percent, done, *total, unit),
                       {},
                       category});
        next_percent += 10;
    }
    return out;
}

json::Value json_value_from_text(std::string_view text) {
    if (const auto n = number(text)) return json::Value(*n);
    return json::Value(text);
}

std::optional<NativeLogEvent> NativeLogAggregator::metadata_summary() {
    NativeLogEvent e{"Reading model metadata...", {}, "model"};
    const auto add_text = [&](const char* k, const std::optional<std::string>& v) {
        if (v) e.fields.emplace_back(k, json::Value(*v));
    };
    const auto add_num = [&](const char* k, const std::optional<std::string>& v) {
        if (v) e.fields.emplace_back(k, json_value_from_text(*v));
    };
    const auto& h = highlights_;
    add_text("architecture", h.architecture);
    add_text("name", h.name);
    add_text("type", h.type);
    add_text("size", h.size);
    add_num("ctx", h.ctx);
    add_num("blocks", h.blocks);
    add_num("embed", h.embed);
    add_num("ffn", h.ffn);
    add_num("heads", h.heads);
    add_num("kv_heads", h.kv_heads);
    add_text("tokenizer", h.tokenizer);
    add_text("tokenizer_pre", h.tokenizer_pre);
    if (e.fields.empty()) return std::nullopt;
    return e;
}

std::optional<NativeLogEvent> NativeLogAggregator::flush_tensor_group_summary() {
    if (tensor_groups_.empty() || tensor_groups_flushed_) return std::nullopt;
    tensor_groups_flushed_ = true;
    NativeLogEvent e{"Reading tensor groups...", {}, "model"};
    for (const auto& [name, count] : tensor_groups_)
        e.fields.emplace_back(name, json::Value(count));
    return e;
}

std::optional<NativeLogEvent> NativeLogAggregator::flush_layer_device_summary() {
    if (layer_devices_.empty() || layer_summary_emitted_) return std::nullopt;
    layer_summary_emitted_ = true;
    std::map<std::string, uint64_t> per_device;
    for (const auto& [layer, device] : layer_devices_)
        ++per_device[device];
    NativeLogEvent e{"Model layers by device", {}, "model"};
    for (const auto& [device, count] : per_device)
        e.fields.emplace_back(device, json::Value(count));
    return e;
}

std::vector<NativeLogEvent> NativeLogAggregator::process_line(std::string_view raw) {
    std::vector<NativeLogEvent> out;
    const auto line = support::trim_ascii_white_space(raw);
    if (line.empty()) return out;
    const auto meta = metadata_line(line);
    const auto tensor = tensor_type_line(line);
    const auto layer = layer_line(line);

    if (!meta && metadata_pending_ && !metadata_summary_emitted_) {
        metadata_pending_ = false;
        metadata_summary_emitted_ = true;
        if (auto e = metadata_summary()) out.push_back(std::move(*e));
    }
    if (!tensor)
        if (auto e = flush_tensor_group_summary()) out.push_back(std::move(*e));
    if (!layer)
        if (auto e = flush_layer_device_summary()) out.push_back(std::move(*e));

    if (const auto plan = load_plan(line)) {
        reset();
        metadata_progress_ = ProgressTracker::start(plan->first);
        tensor_progress_ = ProgressTracker::start(plan->second);
        out.push_back({fmt::format("model load plan: metadata rows={}, tensor rows={}", plan->first,
                                   plan->second),
                       {},
                       "model"});
        return out;
    }
    if (meta) {
        metadata_pending_ = true;
        auto value = support::trim_ascii_white_space(meta->value);
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        if (!value.empty())
            if (auto* slot = highlight_for(highlights_, meta->key)) *slot = std::string(value);
        append(out, metadata_progress_.advance(1, "model", "metadata", "rows"));
        return out;
    }
    if (tensor) {
        std::string name = tensor->name;
        if (name.size() == 4) {
            const auto l = lower(name);
            if (l == "q4_k") name = "q4_K";
            if (l == "q5_k") name = "q5_K";
        }
        auto it = std::find_if(tensor_groups_.begin(), tensor_groups_.end(),
                               [&](const auto& g) { return g.first == name; });
        if (it != tensor_groups_.end()) {
            it->second = tensor->count;
        } else {
            tensor_groups_.emplace_back(name, tensor->count);
        }
        tensor_groups_flushed_ = false;
        append(out, tensor_progress_.advance(tensor->count, "model", "tensors", "tensors"));
        if (tensor_progress_.total && *tensor_progress_.total >= 1
            && tensor_progress_.done >= *tensor_progress_.total)
            if (auto e = flush_tensor_group_summary()) out.push_back(std::move(*e));
        return out;
    }
    if (starts(line, "llama_kv_cache:") && has(line, " layers")) {
        const auto before = line.substr(0, line.find(" layers"));
        size_t end = before.size();
        while (end > 0 && is_space(before[end - 1]))
            --end;
        size_t begin = end;
        while (begin > 0 && before[begin - 1] >= '0' && before[begin - 1] <= '9')
            --begin;
        if (const auto n = number(before.substr(begin, end - begin))) {
            kv_cache_progress_ = ProgressTracker::start(*n);
            kv_cache_layers_.clear();
            out.push_back({fmt::format("kv cache plan: layer rows={}", *n), {}, "kv_cache"});
            return out;
        }
    }
    if (starts(line, "llama_kv_cache: layer")) {
        auto rest = line.substr(line.find("layer") + 5);
        while (!rest.empty() && is_space(rest.front()))
            rest.remove_prefix(1);
        size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        if (const auto index = number(rest.substr(0, digits)); digits > 0 && index) {
            if (kv_cache_layers_.insert(*index).second)
                append(out, kv_cache_progress_.advance(1, "kv_cache", "kv cache", "layers"));
            return out;
        }
    }
    if (layer) {
        auto it = layer_devices_.find(layer->layer);
        if (it == layer_devices_.end() || it->second != layer->device) {
            layer_devices_[layer->layer] = layer->device;
            layer_summary_emitted_ = false;
        }
        if (!layer_progress_.total && highlights_.blocks)
            if (const auto b = number(*highlights_.blocks))
                layer_progress_ = ProgressTracker::start(*b);
        uint64_t target;
        if (__builtin_add_overflow(layer->layer, 1, &target)) target = UINT64_MAX;
        const uint64_t amount = target > layer_progress_.done ? target - layer_progress_.done : 0;
        append(out, layer_progress_.advance(amount, "model", "layers", "layers"));
        return out;
    }
    if (is_noise(line)) return out;
    record_measured_buffer_size(line);
    if (auto e = summarize_native_log_line(line)) out.push_back(std::move(*e));
    return out;
}

void NativeLogAggregator::record_measured_buffer_size(std::string_view line) {
    if (!has(line, "buffer size")) return;
    const auto device = buffer_size_device(line);
    if (!device) return;
    if (*device == "CPU" || starts(*device, "CPU_")) {
        cpu_buffer_seen_ = true;
        return;
    }
    const auto mib = parse_buffer_size_mib(line);
    if (!mib) return;
    if (ends(*device, "_Host")) return;
    auto& map = has(line, "compute buffer size") ? compute_mib_ : kv_mib_;
    auto& slot = map[*device];
    slot = std::max(slot, *mib);
}

std::optional<std::string> buffer_size_device(std::string_view line) {
    std::string_view marker;
    if (has(line, "KV buffer size"))
        marker = "KV buffer size";
    else if (has(line, "compute buffer size"))
        marker = "compute buffer size";
    else
        return std::nullopt;
    const auto before = support::trim_ascii_white_space(line.substr(0, line.find(marker)));
    const auto space = before.rfind(' ');
    return std::string(space == std::string_view::npos ? before : before.substr(space + 1));
}

std::optional<double> parse_buffer_size_mib(std::string_view line) {
    const auto at = line.rfind("MiB");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    size_t end = at;
    while (end > 0 && is_space(line[end - 1]))
        --end;
    size_t begin = end;
    while (begin > 0
           && ((line[begin - 1] >= '0' && line[begin - 1] <= '9') || line[begin - 1] == '.'))
        --begin;
    const std::string text(support::trim_ascii_white_space(line.substr(begin, end - begin)));
    if (text.empty()) return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::vector<std::pair<std::string, json::Value>> buffer_size_params(std::string_view line) {
    std::vector<std::pair<std::string, json::Value>> out;
    if (const auto mib = parse_buffer_size_mib(line))
        out.emplace_back("buffer_mib", json::Value(*mib));
    if (const auto dev = buffer_size_device(line))
        out.emplace_back("backend_device", json::Value(*dev));
    return out;
}

std::optional<NativeLogEvent> summarize_native_log_line(std::string_view line) {
    const std::string low = lower(line);
    const auto ev = [&](std::string_view category,
                        std::vector<std::pair<std::string, json::Value>> fields = {}) {
        return NativeLogEvent{std::string(line), std::move(fields), category};
    };
    const auto offload = [&](std::string_view category, const char* surface) {
        return ev(category, {{"offload_device", json::Value("CPU")},
                             {"offload_surface", json::Value(surface)}});
    };
    if (has(low, "cpu_mapped model buffer size")) return offload("memory", "model_buffer");
    if (has(low, "cpu kv buffer size")) return offload("kv_cache", "kv_buffer");
    if (has(low, "cpu compute buffer size")) return offload("memory", "compute_buffer");
    const bool gpu_word =
        has(low, "cuda") || has(low, "hip") || has(low, "rocm") || has(low, "metal");
    const bool init_word = has(low, "init") || has(low, "device") || has(low, "backend");
    if (has(line, "backend_init") || has(line, "llama_backend_init") || has(line, "GGML_CUDA")
        || has(line, "GGML_HIP") || has(line, "GGML_ROCM") || (gpu_word && init_word))
        return ev("backend");
    if (has(line, ".gguf loaded") || starts(line, "llm_load_print_meta")
        || starts(line, "llm_load_tensors")
        || (has(line, "loading model") && !has(line, "clip_model"))
        || (has(line, "loaded model") && !starts(line, "llama_model_loader:")))
        return ev("model");
    if (starts(line, "llama_context: n_ubatch") || starts(line, "llama_context: flash_attn"))
        return ev("runtime");
    const auto params = [&] {
        return has(line, "buffer size") ? buffer_size_params(line)
                                        : std::vector<std::pair<std::string, json::Value>>{};
    };
    if (has(line, "VRAM") || has(line, "vram") || has(line, "mem_alloc")
        || has(line, "model buffer size") || has(line, "compute buffer size")
        || has(line, "scratch buffer") || (has(line, "GPU") && has(line, "memory")))
        return ev("memory", params());
    if (starts(line, "llama_kv_cache:")
        && (has(line, "buffer size") || has(line, "size = ") || has(line, "attn_rot")))
        return ev("kv_cache", params());
    if (starts(line, "init_tokenizer:") || starts(line, "load: special tokens cache size")
        || starts(line, "load: token to piece cache size"))
        return ev("tokenizer");
    return std::nullopt;
}

}  // namespace corvel_runtime::logging
