// Helpers shared by the executor tests: a small protobuf writer for hand-built models,
// deterministic inputs and the location of the cached OCR models.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zizir/tensor.h"

namespace zztest {

using Bytes = std::vector<std::uint8_t>;

inline void PutVarint(Bytes& b, std::uint64_t v) {
    while (v >= 0x80) {
        b.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutKey(Bytes& b, std::uint32_t field, int wire) {
    PutVarint(b, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire));
}
inline void PutLen(Bytes& b, std::uint32_t field, const Bytes& value) {
    PutKey(b, field, 2);
    PutVarint(b, value.size());
    b.insert(b.end(), value.begin(), value.end());
}
inline void PutStr(Bytes& b, std::uint32_t field, const std::string& s) {
    PutLen(b, field, Bytes(s.begin(), s.end()));
}
inline void PutInt(Bytes& b, std::uint32_t field, std::int64_t v) {
    PutKey(b, field, 0);
    PutVarint(b, static_cast<std::uint64_t>(v));
}
inline void PutFixed32(Bytes& b, std::uint32_t field, float f) {
    PutKey(b, field, 5);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// TensorProto of floats with raw data.
inline Bytes FloatTensor(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values) {
    Bytes t;
    for (auto d : dims)
        PutInt(t, 1, d);
    PutInt(t, 2, 1);
    PutStr(t, 8, name);
    Bytes raw(values.size() * 4);
    if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
    PutLen(t, 9, raw);
    return t;
}

struct AttrSpec {
    std::string name;
    Bytes body;  // fields after the name
};
inline AttrSpec AttrI(const std::string& n, std::int64_t v) {
    AttrSpec a{n, {}};
    PutInt(a.body, 3, v);
    return a;
}
inline AttrSpec AttrF(const std::string& n, float v) {
    AttrSpec a{n, {}};
    PutFixed32(a.body, 2, v);
    return a;
}
inline AttrSpec AttrS(const std::string& n, const std::string& v) {
    AttrSpec a{n, {}};
    PutStr(a.body, 4, v);
    return a;
}
inline AttrSpec AttrInts(const std::string& n, const std::vector<std::int64_t>& v) {
    AttrSpec a{n, {}};
    for (auto x : v)
        PutInt(a.body, 8, x);
    return a;
}
inline AttrSpec AttrT(const std::string& n, const Bytes& tensor) {
    AttrSpec a{n, {}};
    PutLen(a.body, 5, tensor);
    return a;
}

inline Bytes NodeProto(const std::string& op, const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, const std::string& name = "",
                       const std::vector<AttrSpec>& attrs = {}) {
    Bytes n;
    for (const auto& i : inputs)
        PutStr(n, 1, i);
    for (const auto& o : outputs)
        PutStr(n, 2, o);
    if (!name.empty()) PutStr(n, 3, name);
    PutStr(n, 4, op);
    for (const auto& a : attrs) {
        Bytes ab;
        PutStr(ab, 1, a.name);
        ab.insert(ab.end(), a.body.begin(), a.body.end());
        PutLen(n, 5, ab);
    }
    return n;
}

inline Bytes ValueInfo(const std::string& name) {
    Bytes v;
    PutStr(v, 1, name);
    return v;
}

struct GraphSpec {
    std::vector<Bytes> nodes;
    std::vector<Bytes> initializers;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::int64_t opset = 13;
};

inline Bytes ModelProto(const GraphSpec& g) {
    Bytes graph;
    for (const auto& n : g.nodes)
        PutLen(graph, 1, n);
    for (const auto& t : g.initializers)
        PutLen(graph, 5, t);
    for (const auto& i : g.inputs)
        PutLen(graph, 11, ValueInfo(i));
    for (const auto& o : g.outputs)
        PutLen(graph, 12, ValueInfo(o));
    Bytes model;
    PutInt(model, 1, 8);  // ir_version, skipped by the reader
    PutLen(model, 7, graph);
    if (g.opset > 0) {
        Bytes op;
        PutStr(op, 1, "");
        PutInt(op, 2, g.opset);
        PutLen(model, 8, op);
    }
    return model;
}

inline std::string TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::filesystem::path p = t && *t ? t : "/tmp";
    p /= "zz-onnx-tests-" + std::to_string(::getpid());
    std::filesystem::create_directories(p);
    return p.string();
}

inline std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = TempDir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline std::string WriteModel(const std::string& name, const GraphSpec& g) {
    return WriteFile(name, ModelProto(g));
}

// Deterministic values in [lo, hi).
inline std::vector<float> Pattern(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                  float hi = 1.0f) {
    std::vector<float> v(n);
    std::uint32_t s = seed * 2654435761u + 12345u;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = lo + (hi - lo) * static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
    }
    return v;
}

inline zizir::detail::Tensor MakeTensor(std::vector<std::int64_t> shape,
                                        const std::vector<float>& v) {
    return zizir::detail::Tensor(std::move(shape), v);
}

inline std::string CacheDir() {
    if (const char* c = std::getenv("ZZ_CACHE"); c && *c) return c;
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "") + "/.cache/zivazozud";
}

inline std::string ModelPath(const std::string& file) {
    return CacheDir() + "/ocr-models/assets/" + file;
}

}  // namespace zztest
