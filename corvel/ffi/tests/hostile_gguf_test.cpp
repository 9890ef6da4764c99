// GGUF files written to make the reader allocate, wrap or read where it must not: each is
// refused quickly, with its memory bounded by the bytes the file really holds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "gguf.hpp"
#include "numerics.hpp"
#include "support/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvel_ffi_test;
using corvel_standin::gguf::File;
using corvel_standin::gguf::Value;
using corvel_standin::gguf::ValueType;
using corvel_standin::gguf::Writer;

// Files below one directory for the whole test program, removed when it ends.
fs::path temp_file(const std::string& name) {
    static const support::testing::TempDir dir("corvel-hostile");
    return dir / name;
}

long peak_rss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

struct Bytes {
    std::vector<uint8_t> b;
    template <class T>
    Bytes& put(T v) {
        const auto at = b.size();
        b.resize(at + sizeof v);
        std::memcpy(b.data() + at, &v, sizeof v);
        return *this;
    }
    Bytes& str(const std::string& s) {
        put(static_cast<uint64_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Magic, version 3 and both table sizes.
    static Bytes header(uint64_t n_tensors, uint64_t n_kv) {
        Bytes x;
        x.put(uint32_t{0x46554747}).put(uint32_t{3}).put(n_tensors).put(n_kv);
        return x;
    }
};

// One metadata entry "k" holding an array of `count` elements of `type`, and nothing after.
std::vector<uint8_t> array_claim(ValueType type, uint64_t count) {
    return Bytes::header(0, 1)
        .str("k")
        .put(static_cast<uint32_t>(ValueType::Array))
        .put(static_cast<uint32_t>(type))
        .put(count)
        .b;
}

// A valid one-tensor file; `patch` rewrites the tensor entry's dimensions and offset.
std::vector<uint8_t> one_tensor(std::vector<uint64_t> dims, uint64_t offset_delta,
                                bool wrap_to_header) {
    Writer w;
    w.add_tensor("t", {8}, CORVEL_TYPE_F32, std::vector<uint8_t>(32, 0x41));
    auto bytes = w.finish();
    // The tensor entry follows the 24-byte header: name, dimension count, dimensions, type,
    // offset.
    Bytes entry;
    entry.str("t").put(static_cast<uint32_t>(dims.size()));
    for (auto d : dims)
        entry.put(d);
    entry.put(uint32_t{CORVEL_TYPE_F32});
    const size_t table_end = 24 + entry.b.size() + 8;
    const uint64_t data_offset = (table_end + 31) / 32 * 32;
    // An offset that wraps past 2^64 back onto the start of the file.
    const uint64_t offset = wrap_to_header ? uint64_t{0} - data_offset : offset_delta;
    entry.put(offset);
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + 24);
    out.insert(out.end(), entry.b.begin(), entry.b.end());
    out.resize(data_offset, 0);
    out.insert(out.end(), bytes.end() - 32, bytes.end());
    return out;
}

TEST(HostileGguf, CountsBeyondTheFileAreRefusedBeforeAnythingIsAllocated) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error_part;
    } cases[] = {
        {"2^26 bytes claimed by a 49-byte file", array_claim(ValueType::U8, uint64_t{1} << 26),
         "metadata table ends beyond the artifact"},
        {"2^22 strings", array_claim(ValueType::String, uint64_t{1} << 22),
         "metadata table ends beyond the artifact"},
        {"2^24 nested arrays", array_claim(ValueType::Array, uint64_t{1} << 24),
         "metadata table ends beyond the artifact"},
        {"array just longer than the file", array_claim(ValueType::U32, 1),
         "metadata table ends beyond the artifact"},
        {"2^26 metadata entries", Bytes::header(0, uint64_t{1} << 26).put(uint64_t{0}).b,
         "metadata table ends beyond the artifact"},
        {"2^26 tensors", Bytes::header(uint64_t{1} << 26, 0).put(uint64_t{0}).b,
         "tensor table ends beyond the artifact"},
        {"2^40 tensors", Bytes::header(uint64_t{1} << 40, 0).b, "truncated or implausible"},
        {"tensor offset wrapping onto the header", one_tensor({8}, 0, true),
         "not within the file bounds"},
        {"tensor offset past the end", one_tensor({8}, 64, false), "not within the file bounds"},
        {"element count wrapping to 2^32",
         one_tensor({1, uint64_t{1} << 32, (uint64_t{1} << 32) + 1}, 0, false), "invalid shape"},
        {"row size wrapping to 4 bytes", one_tensor({(uint64_t{1} << 62) + 1}, 0, false),
         "invalid shape"},
        {"element count wrapping to zero",
         one_tensor({uint64_t{1} << 32, uint64_t{1} << 32}, 0, false), "invalid shape"},
    };
    const long before = peak_rss_mib();
    const auto path = temp_file("count.gguf");
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        auto f = File::open(path.string());
        ASSERT_FALSE(f.has_value()) << c.name;
        EXPECT_NE(f.error().find(c.error_part), std::string::npos) << c.name << ": " << f.error();
        // A header image is read by the same rules; only the data bounds are not its concern.
        if (c.bytes.size() >= 24 && std::string(c.error_part) != "not within the file bounds") {
            EXPECT_FALSE(File::parse_header(c.bytes.data(), c.bytes.size()).has_value()) << c.name;
        }
    }
    fs::remove(path);
    EXPECT_LT(peak_rss_mib() - before, 64) << "reading tiny hostile files grew the peak RSS";
    // The well-formed tensor the cases start from still reads, with its data where it was put.
    const auto good = one_tensor({8}, 0, false);
    auto f = File::parse_header(good.data(), good.size());
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ((*f)->tensors().at(0).n_bytes(), 32u);
}

// Rewrites the fixture model with another block count, keeping every tensor.
std::string with_block_count(uint32_t layers, const std::string& name) {
    auto src = File::open(fixture("tiny-f32.gguf"));
    EXPECT_TRUE(src.has_value());
    Writer w;
    for (const auto& [k, v] : (*src)->metadata())
        w.set(k, k == "llama.block_count" ? Value::of_u32(layers) : v);
    for (const auto& t : (*src)->tensors()) {
        const uint8_t* p = (*src)->tensor_data(t);
        w.add_tensor(t.name, t.dims, t.type, std::vector<uint8_t>(p, p + t.n_bytes()));
    }
    const auto path = temp_file(name);
    EXPECT_TRUE(w.write_file(path.string()));
    return path.string();
}

TEST(HostileGguf, ALayerCountTheTensorsCannotBackIsRefusedBeforeLayersAreSized) {
    load_standin();
    struct Case {
        uint32_t layers;
        corvel_runtime_config cfg;
        std::string part;
    } cases[] = {
        {16u << 20, config(), "invalid llama.block_count"},
        {4000, config(), "missing tensor 'blk.4.attn_norm.weight'"},
        // A stage of two layers still has its tensors, so it opens.
        {64, config(0, 2), ""},
    };
    const long before = peak_rss_mib();
    for (const auto& c : cases) {
        const auto path = with_block_count(c.layers, "layers.gguf");
        corvel_model* m = nullptr;
        corvel_error* e = nullptr;
        const corvel_status st = dyn::corvel_model_open(path.c_str(), &c.cfg, &m, &e);
        auto r = corvel_ffi::check(st, e);
        if (c.part.empty()) {
            EXPECT_TRUE(r.has_value()) << c.layers << ": " << (r ? "" : r.error().display());
        } else {
            ASSERT_FALSE(r.has_value()) << c.layers;
            EXPECT_EQ(r.error().status, CORVEL_MODEL_ERROR);
            EXPECT_NE(r.error().message.find(c.part), std::string::npos) << r.error().message;
        }
        dyn::corvel_model_free(m, nullptr);
        fs::remove(path);
    }
    EXPECT_LT(peak_rss_mib() - before, 64);
}

}  // namespace
