// GGUF files: metadata table, tensor table and tensor data, read through a memory map and
// written by the fixture tools.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel_standin::gguf {

enum class ValueType : uint32_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U32 = 4,
    I32 = 5,
    F32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    U64 = 10,
    I64 = 11,
    F64 = 12,
};

struct Value {
    ValueType type = ValueType::U32;
    uint64_t u = 0;  // unsigned and bool values
    int64_t i = 0;   // signed values
    double f = 0;    // floating values
    std::string s;
    ValueType array_type = ValueType::U32;
    std::vector<Value> array;

    static Value of_u32(uint32_t v) {
        Value x;
        x.type = ValueType::U32;
        x.u = v;
        return x;
    }
    static Value of_i32(int32_t v) {
        Value x;
        x.type = ValueType::I32;
        x.i = v;
        return x;
    }
    static Value of_u64(uint64_t v) {
        Value x;
        x.type = ValueType::U64;
        x.u = v;
        return x;
    }
    static Value of_f32(float v) {
        Value x;
        x.type = ValueType::F32;
        x.f = v;
        return x;
    }
    static Value of_bool(bool v) {
        Value x;
        x.type = ValueType::Bool;
        x.u = v;
        return x;
    }
    static Value of_str(std::string v) {
        Value x;
        x.type = ValueType::String;
        x.s = std::move(v);
        return x;
    }
    static Value of_array(ValueType t, std::vector<Value> v) {
        Value x;
        x.type = ValueType::Array;
        x.array_type = t;
        x.array = std::move(v);
        return x;
    }

    std::optional<int64_t> as_int() const;
    std::optional<double> as_float() const;
    const char* type_name() const;
    // One-line rendering in the loader's log style.
    std::string render() const;
};

struct TensorInfo {
    std::string name;
    std::vector<uint64_t> dims;  // dims[0] innermost
    uint32_t type = 0;
    uint64_t offset = 0;          // relative to the data section
    uint64_t n_elements() const;  // 0 when the product does not fit in 64 bits
    // 0 for an unknown type, a row not made of whole blocks, or a size beyond 64 bits.
    uint64_t n_bytes() const;
};

// A GGUF file opened read-only; tensor data stays in the memory map.
class File {
  public:
    static std::expected<std::unique_ptr<File>, std::string> open(const std::string& path);
    // Metadata and tensor tables only (a header image without tensor data); the bytes are
    // copied.
    static std::expected<std::unique_ptr<File>, std::string> parse_header(const uint8_t* data,
                                                                          size_t size);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::string& path() const { return path_; }
    uint32_t version() const { return version_; }
    const std::vector<std::pair<std::string, Value>>& metadata() const { return kv_; }
    const Value* find(const std::string& key) const;
    const std::vector<TensorInfo>& tensors() const { return tensors_; }
    const uint8_t* tensor_data(const TensorInfo& t) const {
        return base_ + data_offset_ + t.offset;
    }

  private:
    File() = default;
    std::expected<void, std::string> parse(bool header_only);
    std::vector<uint8_t> owned_;
    std::string path_;
    uint32_t version_ = 0;
    std::vector<std::pair<std::string, Value>> kv_;
    std::vector<TensorInfo> tensors_;
    const uint8_t* base_ = nullptr;
    size_t size_ = 0;
    uint64_t data_offset_ = 0;
};

// Builds a GGUF file in memory.
class Writer {
  public:
    void set(const std::string& key, Value value);
    // `data` holds the tensor in its stored type.
    void add_tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type,
                    std::vector<uint8_t> data);
    std::vector<uint8_t> finish(uint32_t version = 3) const;
    bool write_file(const std::string& path, uint32_t version = 3) const;

  private:
    std::vector<std::pair<std::string, Value>> kv_;
    struct Pending {
        std::string name;
        std::vector<uint64_t> dims;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    std::vector<Pending> tensors_;
};

}  // namespace corvel_standin::gguf
