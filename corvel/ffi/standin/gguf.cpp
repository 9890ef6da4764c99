#include "gguf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "numerics.hpp"

namespace corvel_standin::gguf {

namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" little-endian
constexpr uint64_t kMaxArray = 1u << 26;

// The fewest bytes one value of a type takes in the file. Every count read from the file is
// held against the bytes that remain before anything is allocated for it, so a short file
// cannot make the reader reserve room for data that is not there.
uint64_t min_encoded_size(ValueType type) {
    switch (type) {
        case ValueType::U8:
        case ValueType::I8:
        case ValueType::Bool:
            return 1;
        case ValueType::U16:
        case ValueType::I16:
            return 2;
        case ValueType::U32:
        case ValueType::I32:
        case ValueType::F32:
            return 4;
        case ValueType::U64:
        case ValueType::I64:
        case ValueType::F64:
        case ValueType::String:  // the length prefix
            return 8;
        case ValueType::Array:  // element type and count
            return 12;
    }
    return 1;
}

// A metadata entry: key length, value type and at least one byte of value.
constexpr uint64_t kMinKvBytes = 8 + 4 + 1;
// A tensor entry: name length, dimension count, one dimension, type and offset.
constexpr uint64_t kMinTensorBytes = 8 + 4 + 8 + 4 + 8;

class Cursor {
  public:
    Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool read(void* out, size_t len) {
        if (len > n_ - pos_) return false;
        std::memcpy(out, p_ + pos_, len);
        pos_ += len;
        return true;
    }
    template <class T>
    bool get(T& v) {
        return read(&v, sizeof v);
    }
    bool str(std::string& s) {
        uint64_t len;
        if (!get(len) || len > n_ - pos_) return false;
        s.assign(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(len));
        pos_ += len;
        return true;
    }
    size_t pos() const { return pos_; }
    size_t remaining() const { return n_ - pos_; }

  private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

bool read_value(Cursor& c, ValueType type, Value& v, int depth) {
    v.type = type;
    switch (type) {
        case ValueType::U8: {
            uint8_t x;
            if (!c.get(x)) return false;
            v.u = x;
            return true;
        }
        case ValueType::I8: {
            int8_t x;
            if (!c.get(x)) return false;
            v.i = x;
            return true;
        }
        case ValueType::U16: {
            uint16_t x;
            if (!c.get(x)) return false;
            v.u = x;
            return true;
        }
        case ValueType::I16: {
            int16_t x;
            if (!c.get(x)) return false;
            v.i = x;
            return true;
        }
        case ValueType::U32: {
            uint32_t x;
            if (!c.get(x)) return false;
            v.u = x;
            return true;
        }
        case ValueType::I32: {
            int32_t x;
            if (!c.get(x)) return false;
            v.i = x;
            return true;
        }
        case ValueType::F32: {
            float x;
            if (!c.get(x)) return false;
            v.f = x;
            return true;
        }
        case ValueType::Bool: {
            uint8_t x;
            if (!c.get(x) || x > 1) return false;
            v.u = x;
            return true;
        }
        case ValueType::String:
            return c.str(v.s);
        case ValueType::U64:
            return c.get(v.u);
        case ValueType::I64:
            return c.get(v.i);
        case ValueType::F64:
            return c.get(v.f);
        case ValueType::Array: {
            uint32_t et;
            uint64_t n;
            if (depth > 2 || !c.get(et) || !c.get(n) || et > 12 || n > kMaxArray) return false;
            v.array_type = static_cast<ValueType>(et);
            if (n > c.remaining() / min_encoded_size(v.array_type)) return false;
            v.array.resize(static_cast<size_t>(n));
            for (auto& e : v.array) {
                if (!read_value(c, v.array_type, e, depth + 1)) return false;
            }
            return true;
        }
    }
    return false;
}

void put(std::vector<uint8_t>& out, const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, p, n);
}
template <class T>
void put(std::vector<uint8_t>& out, T v) {
    put(out, &v, sizeof v);
}
void put_str(std::vector<uint8_t>& out, const std::string& s) {
    put(out, static_cast<uint64_t>(s.size()));
    put(out, s.data(), s.size());
}

void write_value(std::vector<uint8_t>& out, const Value& v) {
    switch (v.type) {
        case ValueType::U8:
            put(out, static_cast<uint8_t>(v.u));
            return;
        case ValueType::I8:
            put(out, static_cast<int8_t>(v.i));
            return;
        case ValueType::U16:
            put(out, static_cast<uint16_t>(v.u));
            return;
        case ValueType::I16:
            put(out, static_cast<int16_t>(v.i));
            return;
        case ValueType::U32:
            put(out, static_cast<uint32_t>(v.u));
            return;
        case ValueType::I32:
            put(out, static_cast<int32_t>(v.i));
            return;
        case ValueType::F32:
            put(out, static_cast<float>(v.f));
            return;
        case ValueType::Bool:
            put(out, static_cast<uint8_t>(v.u));
            return;
        case ValueType::String:
            put_str(out, v.s);
            return;
        case ValueType::U64:
            put(out, v.u);
            return;
        case ValueType::I64:
            put(out, v.i);
            return;
        case ValueType::F64:
            put(out, v.f);
            return;
        case ValueType::Array:
            put(out, static_cast<uint32_t>(v.array_type));
            put(out, static_cast<uint64_t>(v.array.size()));
            for (const auto& e : v.array)
                write_value(out, e);
            return;
    }
}

}  // namespace

std::optional<int64_t> Value::as_int() const {
    switch (type) {
        case ValueType::U8:
        case ValueType::U16:
        case ValueType::U32:
        case ValueType::U64:
        case ValueType::Bool:
            return static_cast<int64_t>(u);
        case ValueType::I8:
        case ValueType::I16:
        case ValueType::I32:
        case ValueType::I64:
            return i;
        default:
            return std::nullopt;
    }
}

std::optional<double> Value::as_float() const {
    if (type == ValueType::F32 || type == ValueType::F64) return f;
    if (auto x = as_int()) return static_cast<double>(*x);
    return std::nullopt;
}

const char* Value::type_name() const {
    static const char* names[] = {"u8",   "i8",  "u16", "i16", "u32", "i32", "f32",
                                  "bool", "str", "arr", "u64", "i64", "f64"};
    return names[static_cast<uint32_t>(type)];
}

std::string Value::render() const {
    char buf[64];
    switch (type) {
        case ValueType::String:
            return s;
        case ValueType::Bool:
            return u ? "true" : "false";
        case ValueType::F32:
        case ValueType::F64:
            std::snprintf(buf, sizeof buf, "%f", f);
            return buf;
        case ValueType::Array: {
            std::string out = "[";
            for (size_t k = 0; k < array.size() && k < 5; ++k) {
                if (k) out += ", ";
                out += array[k].type == ValueType::String ? "\"" + array[k].s + "\""
                                                          : array[k].render();
            }
            if (array.size() > 5) out += ", ...";
            return out + "]";
        }
        default:
            if (auto x = as_int()) return std::to_string(*x);
            return "?";
    }
}

uint64_t TensorInfo::n_elements() const {
    uint64_t n = 1;
    for (auto d : dims) {
        if (__builtin_mul_overflow(n, d, &n)) return 0;
    }
    return n;
}

uint64_t TensorInfo::n_bytes() const {
    if (dims.empty() || dims[0] == 0) return 0;
    const uint64_t elements = n_elements();
    if (elements == 0) return 0;
    // Row sizes are at most four bytes per element, so a row that fits in 2^62 elements
    // cannot overflow inside row_bytes.
    if (dims[0] >= (uint64_t{1} << 62)) return 0;
    const uint64_t row = row_bytes(type, static_cast<size_t>(dims[0]));
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(row, elements / dims[0], &bytes)) return 0;
    return bytes;
}

File::~File() {
    if (base_ != nullptr && owned_.empty()) ::munmap(const_cast<uint8_t*>(base_), size_);
}

std::expected<std::unique_ptr<File>, std::string> File::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("failed to open GGUF file " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 24) {
        ::close(fd);
        return std::unexpected("GGUF file " + path + " is too small");
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return std::unexpected("failed to map GGUF file " + path);
    std::unique_ptr<File> f(new File);
    f->path_ = path;
    f->base_ = static_cast<const uint8_t*>(map);
    f->size_ = static_cast<size_t>(st.st_size);
    if (auto r = f->parse(false); !r) return std::unexpected(r.error());
    return f;
}

std::expected<std::unique_ptr<File>, std::string> File::parse_header(const uint8_t* data,
                                                                     size_t size) {
    std::unique_ptr<File> f(new File);
    f->path_ = "<header image>";
    f->owned_.assign(data, data + size);
    f->base_ = f->owned_.data();
    f->size_ = size;
    if (size < 24) return std::unexpected(std::string("GGUF header image is too small"));
    if (auto r = f->parse(true); !r) return std::unexpected(r.error());
    return f;
}

std::expected<void, std::string> File::parse(bool header_only) {
    Cursor c(base_, size_);
    uint32_t magic = 0;
    uint64_t n_tensors = 0, n_kv = 0;
    c.get(magic);
    c.get(version_);
    if (magic != kMagic) return std::unexpected("invalid GGUF magic in " + path_);
    if (version_ != 2 && version_ != 3) {
        return std::unexpected("unsupported GGUF version " + std::to_string(version_) + " in "
                               + path_);
    }
    if (!c.get(n_tensors) || !c.get(n_kv) || n_kv > kMaxArray || n_tensors > kMaxArray) {
        return std::unexpected("GGUF header of " + path_ + " is truncated or implausible");
    }
    if (n_kv > c.remaining() / kMinKvBytes) {
        return std::unexpected("GGUF metadata table ends beyond the artifact: " + path_);
    }
    for (uint64_t k = 0; k < n_kv; ++k) {
        std::string key;
        uint32_t type = 0;
        Value v;
        if (!c.str(key) || !c.get(type) || type > 12
            || !read_value(c, static_cast<ValueType>(type), v, 0)) {
            return std::unexpected("GGUF metadata table ends beyond the artifact: " + path_);
        }
        kv_.emplace_back(std::move(key), std::move(v));
    }
    if (n_tensors > c.remaining() / kMinTensorBytes) {
        return std::unexpected("GGUF tensor table ends beyond the artifact: " + path_);
    }
    tensors_.reserve(static_cast<size_t>(n_tensors));
    for (uint64_t k = 0; k < n_tensors; ++k) {
        TensorInfo t;
        uint32_t n_dims = 0;
        if (!c.str(t.name) || !c.get(n_dims) || n_dims == 0 || n_dims > 4) {
            return std::unexpected("GGUF tensor table ends beyond the artifact: " + path_);
        }
        t.dims.resize(n_dims);
        for (auto& d : t.dims) {
            if (!c.get(d))
                return std::unexpected("GGUF tensor table ends beyond the artifact: " + path_);
        }
        if (!c.get(t.type) || !c.get(t.offset)) {
            return std::unexpected("GGUF tensor table ends beyond the artifact: " + path_);
        }
        tensors_.push_back(std::move(t));
    }
    uint64_t alignment = 32;
    if (const Value* a = find("general.alignment")) {
        auto x = a->as_int();
        if (!x || *x <= 0 || (*x & (*x - 1)) != 0)
            return std::unexpected("invalid general.alignment in " + path_);
        alignment = static_cast<uint64_t>(*x);
    }
    // The alignment is below 2^63 and the cursor inside the file, so this cannot wrap.
    data_offset_ = (c.pos() + alignment - 1) / alignment * alignment;
    if (!header_only && data_offset_ > size_) {
        return std::unexpected("GGUF data section of " + path_ + " starts beyond the file");
    }
    for (const auto& t : tensors_) {
        if (!type_supported(t.type)) {
            return std::unexpected("tensor '" + t.name + "' has unsupported type "
                                   + std::to_string(t.type));
        }
        // Zero for an empty shape, one whose element count or byte size does not fit in
        // 64 bits, or a row that is not made of whole blocks.
        const uint64_t bytes = t.n_bytes();
        if (bytes == 0) return std::unexpected("tensor '" + t.name + "' has an invalid shape");
        if (header_only) continue;
        const uint64_t data_bytes = size_ - data_offset_;
        if (t.offset % alignment != 0 || t.offset > data_bytes || bytes > data_bytes - t.offset) {
            return std::unexpected("tensor '" + t.name + "' data is not within the file bounds of "
                                   + path_);
        }
    }
    return {};
}

const Value* File::find(const std::string& key) const {
    for (const auto& [k, v] : kv_) {
        if (k == key) return &v;
    }
    return nullptr;
}

void Writer::set(const std::string& key, Value value) {
    for (auto& [k, v] : kv_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    kv_.emplace_back(key, std::move(value));
}

void Writer::add_tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type,
                        std::vector<uint8_t> data) {
    tensors_.push_back({name, std::move(dims), type, std::move(data)});
}

std::vector<uint8_t> Writer::finish(uint32_t version) const {
    constexpr uint64_t alignment = 32;
    std::vector<uint8_t> out;
    put(out, kMagic);
    put(out, version);
    put(out, static_cast<uint64_t>(tensors_.size()));
    put(out, static_cast<uint64_t>(kv_.size()));
    for (const auto& [k, v] : kv_) {
        put_str(out, k);
        put(out, static_cast<uint32_t>(v.type));
        write_value(out, v);
    }
    uint64_t offset = 0;
    for (const auto& t : tensors_) {
        put_str(out, t.name);
        put(out, static_cast<uint32_t>(t.dims.size()));
        for (auto d : t.dims)
            put(out, d);
        put(out, t.type);
        put(out, offset);
        offset += (t.data.size() + alignment - 1) / alignment * alignment;
    }
    out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
    for (const auto& t : tensors_) {
        put(out, t.data.data(), t.data.size());
        out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
    }
    return out;
}

bool Writer::write_file(const std::string& path, uint32_t version) const {
    const auto bytes = finish(version);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace corvel_standin::gguf
