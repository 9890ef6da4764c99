// Helpers of the lite engine's tests: fixture files, temporary folders, a protobuf writer for
// hand-made ONNX bytes, and environment and process isolation for process-wide switches.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace lite_test {

namespace fs = std::filesystem;

inline std::string Fixture(const std::string& rel) {
    return std::string(ZZ_LITE_FIXTURES) + "/" + rel;
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/lite-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name, const std::string& content) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Copies the named files of the generated lite folder into dir.
inline void CopyModels(const std::string& dir, const std::vector<std::string>& names) {
    for (const auto& n : names)
        fs::copy_file(Fixture("lite/" + n), dir + "/" + n, fs::copy_options::overwrite_existing);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An array written by the generator: int32 rank, int32 dims, then float32 or int64 data.
template <class T>
struct Arr {
    std::vector<std::int32_t> dims;
    std::vector<T> data;
};

template <class T>
Arr<T> LoadArr(const std::string& path) {
    const std::string b = ReadFile(path);
    Arr<T> a;
    std::int32_t rank = 0;
    std::memcpy(&rank, b.data(), 4);
    a.dims.resize(static_cast<std::size_t>(rank));
    std::memcpy(a.dims.data(), b.data() + 4, 4 * static_cast<std::size_t>(rank));
    const std::size_t off = 4 + 4 * static_cast<std::size_t>(rank);
    a.data.resize((b.size() - off) / sizeof(T));
    std::memcpy(a.data.data(), b.data() + off, a.data.size() * sizeof(T));
    return a;
}

// Protobuf wire writer for hand-made ONNX messages.
struct Pb {
    std::string b;
    Pb& varint(std::uint64_t v) {
        while (v >= 0x80) {
            b.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        b.push_back(static_cast<char>(v));
        return *this;
    }
    Pb& tag(std::uint32_t field, std::uint32_t wire) { return varint((field << 3) | wire); }
    Pb& num(std::uint32_t field, std::uint64_t v) { return tag(field, 0).varint(v); }
    Pb& bytes(std::uint32_t field, const std::string& s) {
        tag(field, 2).varint(s.size());
        b += s;
        return *this;
    }
    Pb& msg(std::uint32_t field, const Pb& m) { return bytes(field, m.b); }
    Pb& f32(std::uint32_t field, float f) {
        tag(field, 5);
        char c[4];
        std::memcpy(c, &f, 4);
        b.append(c, 4);
        return *this;
    }
    Pb& packed(std::uint32_t field, const std::vector<std::int64_t>& v) {
        Pb p;
        for (auto x : v)
            p.varint(static_cast<std::uint64_t>(x));
        return bytes(field, p.b);
    }
};

inline std::string FloatBytes(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// An ONNX tensor message with float raw data.
inline Pb FloatTensor(const std::string& name, const std::vector<std::int64_t>& dims,
                      const std::vector<float>& data) {
    Pb t;
    t.packed(1, dims).num(2, 1).bytes(8, name).bytes(9, FloatBytes(data));
    return t;
}

inline Pb IntTensor(const std::string& name, const std::vector<std::int64_t>& dims,
                    const std::vector<std::int64_t>& data) {
    Pb t;
    t.packed(1, dims).num(2, 7).packed(7, data).bytes(8, name);
    return t;
}

struct Attr {
    Pb m;
    explicit Attr(const std::string& name) { m.bytes(1, name); }
    Attr& ints(const std::vector<std::int64_t>& v) {
        m.packed(8, v);
        return *this;
    }
    Attr& i(std::int64_t v) {
        m.num(3, static_cast<std::uint64_t>(v));
        return *this;
    }
    Attr& f(float v) {
        m.f32(2, v);
        return *this;
    }
    Attr& tensor(const Pb& t) {
        m.msg(5, t);
        return *this;
    }
};

inline Pb Node(const std::string& op, const std::vector<std::string>& in,
               const std::vector<std::string>& out, const std::vector<Attr>& attrs = {}) {
    Pb n;
    for (const auto& s : in)
        n.bytes(1, s);
    for (const auto& s : out)
        n.bytes(2, s);
    n.bytes(4, op);
    for (const auto& a : attrs)
        n.msg(5, a.m);
    return n;
}

// A whole model: graph (field 7) with the nodes and initializers.
inline std::string Model(const std::vector<Pb>& nodes, const std::vector<Pb>& inits) {
    Pb g;
    for (const auto& n : nodes)
        g.msg(1, n);
    for (const auto& t : inits)
        g.msg(5, t);
    Pb m;
    m.num(1, 8).msg(7, g);
    return m.b;
}

inline std::vector<float> Random(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                 float hi = 1.0f) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(g);
    return v;
}

// Sets an environment variable for one scope and restores what was there.
class Env {
  public:
    Env(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value, 1);
        }
    }
    ~Env() {
        if (had_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

  private:
    std::string name_, old_;
    bool had_ = false;
};

// Captures what the calling code writes to standard error.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    std::string Take() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        std::rewind(file_);
        std::string out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0)
            out.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return out;
    }
    ~StderrCapture() {
        if (saved_ >= 0) Take();
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace lite_test
