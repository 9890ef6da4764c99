#include <corvel_scheduler/saturating.hpp>
#include <corvel_scheduler/services/model_store.hpp>

#include <cstring>
#include <fstream>

namespace corvel_scheduler::services {

namespace {

// Reads the key-value section of a GGUF file, keeping the handful of keys the recurrent-state
// sizing needs. Every length is checked against the file's size before it is trusted.
class GgufReader {
  public:
    explicit GgufReader(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}
    bool read_raw(void* out, uint64_t n) {
        if (n > size_ || pos_ > size_ - n) return false;
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        pos_ += n;
        return static_cast<bool>(in_);
    }
    template <class T>
    bool read(T& v) {
        return read_raw(&v, sizeof v);
    }
    bool skip(uint64_t n) {
        if (n > size_ || pos_ > size_ - n) return false;
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        pos_ += n;
        return static_cast<bool>(in_);
    }
    bool read_string(std::string& s, uint64_t max = 1 << 20) {
        uint64_t n = 0;
        if (!read(n) || n > max) return false;
        s.resize(n);
        return read_raw(s.data(), n);
    }
    // A scalar value as unsigned; nothing for other kinds (which are skipped).
    bool read_value(uint32_t type, std::optional<uint64_t>& number,
                    std::optional<std::string>& text, int depth = 0) {
        static constexpr uint64_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        if (type == 8) {
            std::string s;
            if (!read_string(s, size_)) return false;
            text = std::move(s);
            return true;
        }
        if (type == 9) {
            if (depth > 2) return false;
            uint32_t inner = 0;
            uint64_t count = 0;
            if (!read(inner) || !read(count) || count > size_) return false;
            std::optional<uint64_t> n;
            std::optional<std::string> t;
            for (uint64_t i = 0; i < count; ++i)
                if (!read_value(inner, n, t, depth + 1)) return false;
            return true;
        }
        if (type >= std::size(sizes)) return false;
        uint64_t raw = 0;
        if (!read_raw(&raw, sizes[type])) return false;
        if (type == 0 || type == 2 || type == 4 || type == 10 || type == 7) number = raw;
        if ((type == 5 || type == 11) && static_cast<int64_t>(raw) >= 0) number = raw;
        return true;
    }

  private:
    std::ifstream& in_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

}  // namespace

std::vector<uint64_t> GgufCompactMeta::recurrent_bytes_per_native_sequence_by_layer() const {
    namespace sat = saturating;
    uint64_t per_layer = 0;
    if (architecture == "mamba" || architecture == "mamba2") {
        // Convolution window (kernel − 1 columns) and the selective-scan state, both f32.
        per_layer = sat::mul(sat::add(sat::mul(sat::sub(ssm_conv_kernel, 1), ssm_inner_size),
                                      sat::mul(ssm_state_size, ssm_inner_size)),
                             4);
    } else if (architecture.rfind("rwkv", 0) == 0) {
        // Two token-shift rows and the WKV state (embedding × head size), f32.
        per_layer = sat::mul(
            sat::add(sat::mul(2, embedding_length), sat::mul(embedding_length, wkv_head_size)), 4);
    }
    return std::vector<uint64_t>(block_count, per_layer);
}

std::optional<GgufCompactMeta> scan_gguf_compact_meta(const std::filesystem::path& path) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    GgufReader r(in, size);
    char magic[4];
    uint32_t version = 0;
    if (!r.read_raw(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0 || !r.read(version))
        return std::nullopt;
    if (version != 2 && version != 3) return std::nullopt;
    uint64_t tensors = 0, kvs = 0;
    if (!r.read(tensors) || !r.read(kvs)) return std::nullopt;
    GgufCompactMeta meta;
    std::vector<std::pair<std::string, uint64_t>> numbers;
    for (uint64_t i = 0; i < kvs; ++i) {
        std::string key;
        uint32_t type = 0;
        if (!r.read_string(key) || !r.read(type)) return std::nullopt;
        std::optional<uint64_t> number;
        std::optional<std::string> text;
        if (!r.read_value(type, number, text)) return std::nullopt;
        if (key == "general.architecture" && text) meta.architecture = *text;
        if (number) numbers.emplace_back(std::move(key), *number);
    }
    if (meta.architecture.empty()) return std::nullopt;
    constexpr uint64_t kMaxLayers = 1 << 16;
    const std::string p = meta.architecture + ".";
    for (const auto& [key, value] : numbers) {
        if (key == p + "block_count") {
            if (value > kMaxLayers) return std::nullopt;
            meta.block_count = value;
        }
        if (key == p + "ssm.conv_kernel") meta.ssm_conv_kernel = value;
        if (key == p + "ssm.inner_size") meta.ssm_inner_size = value;
        if (key == p + "ssm.state_size") meta.ssm_state_size = value;
        if (key == p + "wkv.head_size") meta.wkv_head_size = value;
        if (key == p + "embedding_length") meta.embedding_length = value;
    }
    return meta;
}

}  // namespace corvel_scheduler::services
