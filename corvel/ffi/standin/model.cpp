#include "model.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

#include "numerics.hpp"

namespace corvel_standin {

namespace {

// Far above any real transformer, small enough that the per-layer tables stay tiny.
constexpr int64_t kMaxLayers = 4096;
// A checkpoint tensor is read whole as F32 values before it is converted.
constexpr uint64_t kMaxSourceTensorElements = uint64_t{1} << 32;

// The callback and its user data change together: a line is never sent to one callback with
// the other's user data.
struct LogTarget {
    ggml_log_callback callback = nullptr;
    void* user = nullptr;
};
std::mutex g_log_mutex;
LogTarget g_log_target;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

struct ByteMap {
    uint32_t to_cp[256];
    std::unordered_map<uint32_t, uint8_t> from_cp;
    ByteMap() {
        uint32_t extra = 0;
        for (uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            to_cp[b] = printable ? b : 256 + extra++;
            from_cp[to_cp[b]] = static_cast<uint8_t>(b);
        }
    }
};
const ByteMap& byte_map() {
    static const ByteMap m;
    return m;
}

// Splits UTF-8 text into code points (invalid bytes pass as themselves).
std::vector<uint32_t> code_points(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80 || i + 1 >= s.size()) {
            out.push_back(c);
            ++i;
        } else if ((c >> 5) == 6) {
            out.push_back(((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu));
            i += 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            out.push_back(((c & 0x0Fu) << 12)
                          | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6)
                          | (static_cast<unsigned char>(s[i + 2]) & 0x3Fu));
            i += 3;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

int char_class(unsigned char c) {
    if (c == ' ') return 0;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) return 1;
    if (c >= '0' && c <= '9') return 2;
    if (c == '\n' || c == '\t' || c == '\r') return 3;
    return 4;
}

}  // namespace

// Pieces: runs of one character class, a single leading blank joined to the run after it.
std::vector<std::string> pre_tokenize(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        int cls = char_class(static_cast<unsigned char>(text[i]));
        if (cls == 0 && i + 1 < text.size()
            && char_class(static_cast<unsigned char>(text[i + 1])) != 0
            && char_class(static_cast<unsigned char>(text[i + 1])) != 3) {
            ++i;
            cls = char_class(static_cast<unsigned char>(text[i]));
        }
        while (i < text.size() && char_class(static_cast<unsigned char>(text[i])) == cls) {
            ++i;
            if (cls == 4) break;  // punctuation one character at a time
        }
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

void log_line(int32_t level, const std::string& text) {
    LogTarget target;
    {
        std::lock_guard lock(g_log_mutex);
        target = g_log_target;
    }
    // Called outside the lock, so a callback may log or install another callback itself.
    if (target.callback == nullptr) return;
    const std::string line = text + "\n";
    target.callback(level, line.c_str(), target.user);
}

void set_log_callback(ggml_log_callback cb, void* user) {
    std::lock_guard lock(g_log_mutex);
    g_log_target = {cb, user};
}

std::string bytes_to_unicode(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes)
        append_utf8(out, byte_map().to_cp[b]);
    return out;
}

std::string unicode_to_bytes(const std::string& text) {
    std::string out;
    for (uint32_t cp : code_points(text)) {
        auto it = byte_map().from_cp.find(cp);
        if (it != byte_map().from_cp.end()) {
            out += static_cast<char>(it->second);
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

Result<void> Vocab::load(const gguf::File& file) {
    const auto* model = file.find("tokenizer.ggml.model");
    if (model == nullptr || model->s != "gpt2") {
        return fail(CORVEL_MODEL_ERROR,
                    "unsupported tokenizer model (expected gpt2 byte-level BPE)");
    }
    const auto* toks = file.find("tokenizer.ggml.tokens");
    if (toks == nullptr || toks->type != gguf::ValueType::Array || toks->array.empty()) {
        return fail(CORVEL_MODEL_ERROR, "tokenizer.ggml.tokens is missing");
    }
    for (const auto& t : toks->array)
        tokens.push_back(t.s);
    types.assign(tokens.size(), 1);
    if (const auto* tt = file.find("tokenizer.ggml.token_type")) {
        for (size_t k = 0; k < tt->array.size() && k < types.size(); ++k) {
            types[k] = static_cast<int32_t>(tt->array[k].as_int().value_or(1));
        }
    }
    for (size_t k = 0; k < tokens.size(); ++k)
        ids.emplace(tokens[k], static_cast<int32_t>(k));
    if (const auto* merges = file.find("tokenizer.ggml.merges")) {
        int32_t rank = 0;
        for (const auto& m : merges->array) {
            const auto sp = m.s.find(' ');
            if (sp == std::string::npos) continue;
            merge_rank.emplace(std::make_pair(m.s.substr(0, sp), m.s.substr(sp + 1)), rank++);
        }
    }
    auto id_of = [&](const char* key) -> int32_t {
        const auto* v = file.find(key);
        if (v == nullptr) return -1;
        const auto x = v->as_int().value_or(-1);
        return x >= 0 && x < static_cast<int64_t>(tokens.size()) ? static_cast<int32_t>(x) : -1;
    };
    bos = id_of("tokenizer.ggml.bos_token_id");
    eos = id_of("tokenizer.ggml.eos_token_id");
    if (const auto* ab = file.find("tokenizer.ggml.add_bos_token")) add_bos = ab->u != 0;
    eog.assign(tokens.size(), false);
    for (const char* key : {"tokenizer.ggml.eos_token_id", "tokenizer.ggml.eot_token_id"}) {
        if (int32_t id = id_of(key); id >= 0) eog[static_cast<size_t>(id)] = true;
    }
    for (size_t k = 0; k < tokens.size(); ++k) {
        if (types[k] == 3 || types[k] == 4) {
            special.push_back(static_cast<int32_t>(k));
            const auto& t = tokens[k];
            if (types[k] == 3
                && (t == "<|im_end|>" || t == "<|endoftext|>" || t == "<|eot_id|>"
                    || t == "<|end|>")) {
                eog[k] = true;
            }
        }
    }
    std::sort(special.begin(), special.end(), [&](int32_t a, int32_t b) {
        return tokens[static_cast<size_t>(a)].size() > tokens[static_cast<size_t>(b)].size();
    });
    return {};
}

void Vocab::bpe_word(const std::string& bytes, std::vector<int32_t>& out) const {
    std::vector<std::string> sym;
    for (unsigned char b : bytes)
        sym.push_back(bytes_to_unicode(std::string(1, static_cast<char>(b))));
    while (sym.size() > 1) {
        int32_t best = INT32_MAX;
        size_t at = 0;
        for (size_t k = 0; k + 1 < sym.size(); ++k) {
            auto it = merge_rank.find({sym[k], sym[k + 1]});
            if (it != merge_rank.end() && it->second < best) {
                best = it->second;
                at = k;
            }
        }
        if (best == INT32_MAX) break;
        sym[at] += sym[at + 1];
        sym.erase(sym.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    for (const auto& s : sym) {
        auto it = ids.find(s);
        if (it != ids.end()) {
            out.push_back(it->second);
            continue;
        }
        for (unsigned char b :
             unicode_to_bytes(s)) {  // a merge without a token: fall back to bytes
            auto bit = ids.find(bytes_to_unicode(std::string(1, static_cast<char>(b))));
            if (bit != ids.end()) out.push_back(bit->second);
        }
    }
}

std::vector<int32_t> Vocab::tokenize(const std::string& text, bool add_special) const {
    std::vector<int32_t> out;
    if (add_special && add_bos && bos >= 0) out.push_back(bos);
    size_t i = 0, plain_start = 0;
    auto flush_plain = [&](size_t end) {
        if (end > plain_start) {
            for (const auto& piece : pre_tokenize(text.substr(plain_start, end - plain_start))) {
                bpe_word(piece, out);
            }
        }
    };
    while (i < text.size()) {
        int32_t match = -1;
        for (int32_t id : special) {
            const auto& t = tokens[static_cast<size_t>(id)];
            if (!t.empty() && text.compare(i, t.size(), t) == 0) {
                match = id;
                break;
            }
        }
        if (match < 0) {
            ++i;
            continue;
        }
        flush_plain(i);
        out.push_back(match);
        i += tokens[static_cast<size_t>(match)].size();
        plain_start = i;
    }
    flush_plain(text.size());
    return out;
}

std::string Vocab::piece(int32_t id) const {
    if (id < 0 || id >= size()) return {};
    const auto k = static_cast<size_t>(id);
    if (types[k] == 3 || types[k] == 4) return tokens[k];
    return unicode_to_bytes(tokens[k]);
}

ModelConfig config_from_raw(const corvel_runtime_config* raw) {
    ModelConfig c;
    if (raw == nullptr) return c;
    c.stage_index = raw->stage_index;
    c.layer_start = raw->layer_start;
    c.layer_end = raw->layer_end;
    c.ctx_size = raw->ctx_size;
    c.n_batch = raw->n_batch > 0 ? raw->n_batch : 2048;
    c.n_ubatch = raw->n_ubatch > 0 ? raw->n_ubatch : 512;
    c.cache_type_k = static_cast<uint32_t>(raw->cache_type_k);
    c.cache_type_v = static_cast<uint32_t>(raw->cache_type_v);
    c.lane_count = raw->lane_count > 0 ? raw->lane_count : 1;
    return c;
}

namespace {

// "name-00001-of-00003.gguf" -> the names of all shards, or just the path.
std::vector<std::string> expand_shards(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string file = fs::path(path).filename().string();
    const std::string suffix = ".gguf";
    if (file.size() < 22 || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return {path};
    }
    const size_t of = file.size() - suffix.size() - 9;  // "-of-NNNNN"
    if (file.compare(of, 4, "-of-") != 0 || file[of - 6] != '-') return {path};
    const std::string index = file.substr(of - 5, 5), total = file.substr(of + 4, 5);
    auto digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(index) || !digits(total) || index != "00001") return {path};
    const int n = std::stoi(total);
    const std::string base = file.substr(0, of - 6);
    std::vector<std::string> out;
    for (int k = 1; k <= n; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "-%05d-of-%05d.gguf", k, n);
        out.push_back((fs::path(path).parent_path() / (base + name)).string());
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<Model>> Model::load(const std::vector<std::string>& paths,
                                           const ModelConfig& config) {
    auto m = std::make_unique<Model>();
    m->config = config;
    std::vector<std::string> all;
    for (const auto& p : paths) {
        for (auto& s : (paths.size() == 1 ? expand_shards(p) : std::vector<std::string>{p}))
            all.push_back(s);
    }
    TensorMap tensors;
    const gguf::File* meta = nullptr;
    for (const auto& path : all) {
        auto f = gguf::File::open(path);
        if (!f) return fail(CORVEL_IO_ERROR, f.error());
        const auto& file = **f;
        log_line(2,
                 fmt("llama_model_loader: loaded meta data with %zu key-value pairs and %zu "
                     "tensors from %s (version GGUF V%u)",
                     file.metadata().size(), file.tensors().size(), path.c_str(), file.version()));
        if (meta == nullptr && file.find("general.architecture") != nullptr) {
            meta = f->get();
            int k = 0;
            for (const auto& [key, value] : file.metadata()) {
                std::string rendered = value.render();
                m->meta_text.emplace_back(key, rendered);
                log_line(2, fmt("llama_model_loader: - kv %3d: %42s %-16s = %s", k++, key.c_str(),
                                value.type_name(), rendered.substr(0, 200).c_str()));
            }
        }
        for (const auto& t : file.tensors()) {
            if (!tensors.emplace(t.name, TensorRef{&t, (*f)->tensor_data(t)}).second) {
                return fail(CORVEL_MODEL_ERROR,
                            "tensor '" + t.name + "' appears in more than one file");
            }
        }
        m->files.push_back(std::move(*f));
    }
    if (meta == nullptr) return fail(CORVEL_MODEL_ERROR, "no file carries general.architecture");
    return build(std::move(m), *meta, tensors);
}

Result<std::unique_ptr<Model>> Model::build(std::unique_ptr<Model> m, const gguf::File& meta_file,
                                            const TensorMap& tensors) {
    const gguf::File* meta = &meta_file;
    {
        std::map<uint32_t, int> per_type;
        for (const auto& [name, ref] : tensors)
            per_type[ref.info->type]++;
        for (const auto& [type, count] : per_type) {
            log_line(2, fmt("llama_model_loader: - type %4s: %4d tensors", type_name(type), count));
        }
    }
    m->architecture = meta->find("general.architecture")->s;
    if (m->architecture != "llama") {
        return fail(CORVEL_MODEL_ERROR, "unknown model architecture: '" + m->architecture + "'");
    }
    if (const auto* n = meta->find("general.name")) m->name = n->s;
    auto hp = [&](const char* key, bool required, int64_t dflt) -> Result<int64_t> {
        const auto* v = meta->find(std::string("llama.") + key);
        if (v == nullptr) {
            if (required)
                return fail(CORVEL_MODEL_ERROR,
                            std::string("key not found in model: llama.") + key);
            return dflt;
        }
        auto x = v->as_int();
        if (!x || *x < 0 || *x > (1 << 24))
            return fail(CORVEL_MODEL_ERROR, std::string("invalid llama.") + key);
        // Layers are indexed globally (a stage holds only its slice), so the count sizes
        // per-layer tables before any layer's tensors are seen.
        if (std::string_view(key) == "block_count" && *x > kMaxLayers)
            return fail(CORVEL_MODEL_ERROR, std::string("invalid llama.") + key);
        return *x;
    };
#define CORVEL_HP(field, key, req, dflt)           \
    {                                              \
        auto v = hp(key, req, dflt);               \
        if (!v) return std::unexpected(v.error()); \
        m->field = static_cast<int32_t>(*v);       \
    }
    CORVEL_HP(n_embd, "embedding_length", true, 0)
    CORVEL_HP(n_layer, "block_count", true, 0)
    CORVEL_HP(n_head, "attention.head_count", true, 0)
    CORVEL_HP(n_ff, "feed_forward_length", true, 0)
    CORVEL_HP(n_ctx_train, "context_length", false, 2048)
    CORVEL_HP(n_head_kv, "attention.head_count_kv", false, m->n_head)
    CORVEL_HP(pooling, "pooling_type", false, 0)
#undef CORVEL_HP
    if (const auto* v = meta->find("llama.rope.freq_base"))
        m->rope_base = static_cast<float>(v->as_float().value_or(10000.0));
    if (const auto* v = meta->find("llama.attention.layer_norm_rms_epsilon"))
        m->eps = static_cast<float>(v->as_float().value_or(1e-5));
    if (m->n_embd == 0 || m->n_head == 0 || m->n_head_kv == 0 || m->n_embd % m->n_head != 0
        || m->n_head % m->n_head_kv != 0 || m->n_layer == 0) {
        return fail(CORVEL_MODEL_ERROR, "inconsistent llama hyper-parameters");
    }
    m->head_dim = m->n_embd / m->n_head;
    m->kv_dim = m->head_dim * m->n_head_kv;
    if (auto r = m->vocab.load(*meta); !r) return std::unexpected(r.error());
    m->n_vocab = m->vocab.size();
    if (const auto* t = meta->find("tokenizer.chat_template")) m->chat_template = t->s;

    const ModelConfig& config = m->config;
    m->layer_start = config.layer_start;
    m->layer_end =
        config.layer_end <= 0 || config.layer_end > m->n_layer ? m->n_layer : config.layer_end;
    if (m->layer_start < 0 || m->layer_start >= m->layer_end) {
        return fail(CORVEL_INVALID_ARGUMENT, "layer range " + std::to_string(m->layer_start) + ".."
                                                 + std::to_string(m->layer_end)
                                                 + " is not within the model's "
                                                 + std::to_string(m->n_layer) + " layers");
    }
    for (uint32_t t : {m->config.cache_type_k, m->config.cache_type_v}) {
        if (t != CORVEL_TYPE_F32 && t != CORVEL_TYPE_F16 && t != CORVEL_TYPE_Q8_0
            && t != CORVEL_TYPE_Q4_0) {
            return fail(CORVEL_INVALID_ARGUMENT, "unsupported KV cache type " + std::to_string(t));
        }
        if (row_bytes(t, static_cast<size_t>(m->kv_dim)) == 0) {
            return fail(CORVEL_INVALID_ARGUMENT, "KV cache type " + std::string(type_name(t))
                                                     + " needs a KV width divisible by 32");
        }
    }

    auto get = [&](const std::string& name, size_t cols, size_t rows, bool required,
                   Weight& w) -> Result<void> {
        auto it = tensors.find(name);
        if (it == tensors.end()) {
            if (required) return fail(CORVEL_MODEL_ERROR, "missing tensor '" + name + "'");
            return {};
        }
        const auto& info = *it->second.info;
        const uint64_t want_rows = info.dims.size() > 1 ? info.dims[1] : 1;
        if (info.dims[0] != cols || want_rows != rows || info.dims.size() > 2) {
            return fail(CORVEL_MODEL_ERROR, "tensor '" + name + "' has wrong shape");
        }
        w.type = info.type;
        w.cols = cols;
        w.rows = rows;
        w.row_bytes = row_bytes(info.type, cols);
        w.data = it->second.data;
        return {};
    };
    const auto E = static_cast<size_t>(m->n_embd), KV = static_cast<size_t>(m->kv_dim),
               FF = static_cast<size_t>(m->n_ff), V = static_cast<size_t>(m->n_vocab);
#define CORVEL_GET(...) \
    if (auto r = get(__VA_ARGS__); !r) return std::unexpected(r.error());
    CORVEL_GET("token_embd.weight", E, V, m->first_stage(), m->token_embd)
    if (m->last_stage()) {
        CORVEL_GET("output_norm.weight", E, 1, true, m->output_norm)
        CORVEL_GET("output.weight", E, V, false, m->output)
        if (!m->output.present()) {
            CORVEL_GET("token_embd.weight", E, V, true, m->token_embd)
            m->output = m->token_embd;
        }
    }
    // The slice's layers are collected as their tensors are found, so nothing is sized by a
    // declared layer count before the file has shown it holds those layers.
    std::vector<LayerWeights> slice;
    for (int32_t l = m->layer_start; l < m->layer_end; ++l) {
        auto& L = slice.emplace_back();
        const std::string p = "blk." + std::to_string(l) + ".";
        CORVEL_GET(p + "attn_norm.weight", E, 1, true, L.attn_norm)
        CORVEL_GET(p + "attn_q.weight", E, E, true, L.wq)
        CORVEL_GET(p + "attn_k.weight", E, KV, true, L.wk)
        CORVEL_GET(p + "attn_v.weight", E, KV, true, L.wv)
        CORVEL_GET(p + "attn_output.weight", E, E, true, L.wo)
        CORVEL_GET(p + "ffn_norm.weight", E, 1, true, L.ffn_norm)
        CORVEL_GET(p + "ffn_gate.weight", E, FF, true, L.gate)
        CORVEL_GET(p + "ffn_up.weight", E, FF, true, L.up)
        CORVEL_GET(p + "ffn_down.weight", FF, E, true, L.down)
        for (const Weight* w : {&L.attn_norm, &L.ffn_norm}) {
            if (w->type != CORVEL_TYPE_F32)
                return fail(CORVEL_MODEL_ERROR, "norm weights must be F32");
        }
    }
#undef CORVEL_GET
    m->layers.resize(static_cast<size_t>(m->n_layer));
    std::move(slice.begin(), slice.end(),
              m->layers.begin() + static_cast<std::ptrdiff_t>(m->layer_start));
    if (m->output_norm.present() && m->output_norm.type != CORVEL_TYPE_F32) {
        return fail(CORVEL_MODEL_ERROR, "norm weights must be F32");
    }
    log_line(2, fmt("print_info: arch = %s", m->architecture.c_str()));
    log_line(2, fmt("print_info: n_layer = %d", m->n_layer));
    double bytes = 0;
    for (const auto& [name, ref] : tensors)
        bytes += static_cast<double>(ref.info->n_bytes());
    for (int32_t l = m->layer_start; l < m->layer_end; ++l) {
        log_line(2, fmt("load_tensors: layer %3d assigned to device CPU, is_swa = 0", l));
    }
    log_line(2, fmt("load_tensors:          CPU model buffer size = %8.2f MiB", bytes / 1048576.0));
    return m;
}

Result<std::unique_ptr<Model>> Model::load_from_source(const uint8_t* header, size_t header_len,
                                                       const corvel_model_source_v1& source,
                                                       int32_t file_type,
                                                       const ModelConfig& config) {
    if (source.version != 1 || source.size != sizeof(corvel_model_source_v1)
        || source.read_tensor_f32 == nullptr) {
        return fail(CORVEL_INVALID_ARGUMENT,
                    "checkpoint source record version or size is unsupported");
    }
    // The llama file-type numbering: all F32, mostly F16, mostly Q4_0, mostly Q8_0, mostly BF16;
    // -1 keeps the types the header announces.
    int64_t target = -2;
    switch (file_type) {
        case -1:
            target = -1;
            break;
        case 0:
            target = CORVEL_TYPE_F32;
            break;
        case 1:
            target = CORVEL_TYPE_F16;
            break;
        case 2:
            target = CORVEL_TYPE_Q4_0;
            break;
        case 7:
            target = CORVEL_TYPE_Q8_0;
            break;
        case 32:
            target = CORVEL_TYPE_BF16;
            break;
        default:
            break;
    }
    if (target == -2) {
        return fail(CORVEL_UNSUPPORTED, "checkpoint quantization file type "
                                            + std::to_string(file_type)
                                            + " is not supported by this runtime");
    }
    auto header_file = gguf::File::parse_header(header, header_len);
    if (!header_file) return fail(CORVEL_MODEL_ERROR, header_file.error());
    auto m = std::make_unique<Model>();
    m->config = config;
    const gguf::File& meta = **header_file;
    log_line(2, fmt("llama_model_loader: loaded meta data with %zu key-value pairs and %zu tensors "
                    "from checkpoint source (version GGUF V%u)",
                    meta.metadata().size(), meta.tensors().size(), meta.version()));
    for (const auto& [key, value] : meta.metadata())
        m->meta_text.emplace_back(key, value.render());
    TensorMap tensors;
    std::vector<float> values;
    for (const auto& t : meta.tensors()) {
        const uint64_t count = t.n_elements();
        if (count == 0 || count > kMaxSourceTensorElements) {
            return fail(CORVEL_MODEL_ERROR, "tensor '" + t.name + "' has an implausible shape");
        }
        values.assign(static_cast<size_t>(count), 0.0f);
        const char* error_text = nullptr;
        const corvel_status st = source.read_tensor_f32(t.name.c_str(), values.data(), count,
                                                        &error_text, source.user_data);
        if (st != CORVEL_OK) {
            return fail(CORVEL_MODEL_ERROR,
                        "reading tensor '" + t.name
                            + "' failed: " + (error_text != nullptr ? error_text : "no detail"));
        }
        gguf::TensorInfo info = t;
        const bool norm = t.dims.size() == 1;  // vectors (norm weights) stay F32
        info.type = target == -1 || norm ? (norm ? static_cast<uint32_t>(CORVEL_TYPE_F32) : t.type)
                                         : static_cast<uint32_t>(target);
        const size_t cols = static_cast<size_t>(t.dims[0]);
        if (row_bytes(info.type, cols) == 0)
            info.type = CORVEL_TYPE_F32;  // rows not made of blocks
        const size_t rb = row_bytes(info.type, cols), rows = static_cast<size_t>(count) / cols;
        m->owned_data.emplace_back(rb * rows);
        for (size_t r = 0; r < rows; ++r) {
            quantize_row(info.type, values.data() + r * cols, m->owned_data.back().data() + r * rb,
                         cols);
        }
        m->owned_infos.push_back(info);
        tensors.emplace(t.name, TensorRef{&m->owned_infos.back(), m->owned_data.back().data()});
    }
    m->files.push_back(std::move(*header_file));
    return build(std::move(m), *m->files.back(), tensors);
}

void Model::embed_tokens(const int32_t* tokens, size_t n, float* out) const {
    const auto E = static_cast<size_t>(n_embd);
    for (size_t t = 0; t < n; ++t) {
        dequantize_row(token_embd.type,
                       token_embd.data + token_embd.row_bytes * static_cast<size_t>(tokens[t]),
                       out + t * E, E);
    }
}

void Model::final_norm(const float* hidden, float* out) const {
    rms_norm(hidden, output_norm, eps, static_cast<size_t>(n_embd), out);
}

void Model::logits(const float* hidden, float* out) const {
    std::vector<float> normed(static_cast<size_t>(n_embd));
    final_norm(hidden, normed.data());
    matmul(output, normed.data(), 1, out);
}

void rms_norm(const float* x, const Weight& w, float eps, size_t n, float* out) {
    double ss = 0;
    for (size_t i = 0; i < n; ++i)
        ss += static_cast<double>(x[i]) * x[i];
    const float scale = 1.0f / std::sqrt(static_cast<float>(ss / static_cast<double>(n)) + eps);
    const auto* g = reinterpret_cast<const float*>(w.data);
    for (size_t i = 0; i < n; ++i)
        out[i] = x[i] * scale * g[i];
}

void matmul(const Weight& w, const float* in, size_t n_tokens, float* out) {
    const size_t rows = w.rows, cols = w.cols;
    auto work = [&](size_t r0, size_t r1) {
        std::vector<float> row(cols);
        for (size_t r = r0; r < r1; ++r) {
            const float* rp;
            if (w.type == CORVEL_TYPE_F32) {
                rp = reinterpret_cast<const float*>(w.data + r * w.row_bytes);
            } else {
                dequantize_row(w.type, w.data + r * w.row_bytes, row.data(), cols);
                rp = row.data();
            }
            for (size_t t = 0; t < n_tokens; ++t)
                out[t * rows + r] = dot(rp, in + t * cols, cols);
        }
    };
    // Each output element is computed the same way whatever the split, so threading never
    // changes a result.
    const size_t work_units = rows * cols * n_tokens;
    // Threads pay off only on large products; small ones stay on the calling thread.
    const unsigned threads = work_units < (1u << 23)
                                 ? 1u
                                 : std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    if (threads == 1) {
        work(0, rows);
        return;
    }
    std::vector<std::thread> pool;
    const size_t per = (rows + threads - 1) / threads;
    for (unsigned k = 0; k < threads; ++k) {
        const size_t a = k * per, b = std::min(rows, a + per);
        if (a < b) pool.emplace_back(work, a, b);
    }
    for (auto& th : pool)
        th.join();
}

}  // namespace corvel_standin
