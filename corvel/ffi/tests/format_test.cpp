// GGUF reading and writing, and the element formats of weights and caches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "gguf.hpp"
#include "numerics.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvel_standin;
using gguf::Value;
using gguf::ValueType;

// Files below one directory for the whole test program, removed when it ends.
fs::path temp_file(const std::string& name) {
    static const support::testing::TempDir dir("corvel-gguf");
    return dir / name;
}

TEST(Gguf, RoundTripsEveryValueTypeInBothVersions) {
    auto make = [](ValueType t, uint64_t u, int64_t i, double f) {
        Value v;
        v.type = t;
        v.u = u;
        v.i = i;
        v.f = f;
        return v;
    };
    const std::vector<std::pair<std::string, Value>> values = {
        {"u8", make(ValueType::U8, 200, 0, 0)},
        {"i8", make(ValueType::I8, 0, -100, 0)},
        {"u16", make(ValueType::U16, 60000, 0, 0)},
        {"i16", make(ValueType::I16, 0, -30000, 0)},
        {"u32", Value::of_u32(4000000000u)},
        {"i32", Value::of_i32(-2000000000)},
        {"f32", Value::of_f32(1.5f)},
        {"bool", Value::of_bool(true)},
        {"str", Value::of_str(std::string("with \0 nul", 10))},
        {"u64", Value::of_u64(18000000000000000000ull)},
        {"i64", make(ValueType::I64, 0, -9000000000000000000ll, 0)},
        {"f64", make(ValueType::F64, 0, 0, -2.25)},
        {"arr", Value::of_array(ValueType::String, {Value::of_str("a"), Value::of_str("bc")})},
        {"nested",
         Value::of_array(ValueType::Array,
                         {Value::of_array(ValueType::I32, {Value::of_i32(1), Value::of_i32(-2)})})},
    };
    for (uint32_t version : {2u, 3u}) {
        gguf::Writer w;
        for (const auto& [k, v] : values)
            w.set(k, v);
        std::vector<float> data = {1, 2, 3, 4, 5, 6};
        std::vector<uint8_t> bytes(data.size() * 4);
        std::memcpy(bytes.data(), data.data(), bytes.size());
        w.add_tensor("t", {3, 2}, CORVEL_TYPE_F32, bytes);
        const auto path = temp_file("roundtrip.gguf");
        ASSERT_TRUE(w.write_file(path.string(), version));
        auto f = gguf::File::open(path.string());
        ASSERT_TRUE(f.has_value()) << f.error();
        EXPECT_EQ((*f)->version(), version);
        ASSERT_EQ((*f)->metadata().size(), values.size());
        for (const auto& [k, v] : values) {
            const Value* got = (*f)->find(k);
            ASSERT_NE(got, nullptr) << k;
            EXPECT_EQ(got->type, v.type) << k;
            EXPECT_EQ(got->render(), v.render()) << k;
            EXPECT_EQ(got->s, v.s) << k;
            EXPECT_EQ(got->array.size(), v.array.size()) << k;
        }
        EXPECT_EQ((*f)->find("nested")->array[0].array[1].i, -2);
        ASSERT_EQ((*f)->tensors().size(), 1u);
        const auto& t = (*f)->tensors()[0];
        EXPECT_EQ(t.n_elements(), 6u);
        EXPECT_EQ(std::memcmp((*f)->tensor_data(t), data.data(), 24), 0);
        fs::remove(path);
    }
}

TEST(Gguf, RefusesTensorsOutsideTheFileAndBadAlignment) {
    gguf::Writer w;
    w.add_tensor("t", {64}, CORVEL_TYPE_F32, std::vector<uint8_t>(256, 1));
    auto bytes = w.finish();
    const auto path = temp_file("bounds.gguf");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error_part;
    } cases[] = {
        {"whole file", bytes, ""},
        {"truncated data", std::vector<uint8_t>(bytes.begin(), bytes.end() - 8),
         "not within the file bounds"},
    };
    gguf::Writer odd;
    odd.set("general.alignment", Value::of_u32(24));
    odd.add_tensor("t", {64}, CORVEL_TYPE_F32, std::vector<uint8_t>(256, 1));
    gguf::Writer q;
    q.add_tensor("q", {48}, CORVEL_TYPE_Q8_0,
                 std::vector<uint8_t>(51, 0));  // 48 is not whole blocks
    for (auto& c : cases) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        auto f = gguf::File::open(path.string());
        if (c.error_part.empty()) {
            EXPECT_TRUE(f.has_value()) << c.name;
        } else {
            ASSERT_FALSE(f.has_value()) << c.name;
            EXPECT_NE(f.error().find(c.error_part), std::string::npos)
                << c.name << ": " << f.error();
        }
    }
    for (auto* writer : {&odd, &q}) {
        ASSERT_TRUE(writer->write_file(path.string()));
        EXPECT_FALSE(gguf::File::open(path.string()).has_value());
    }
    fs::remove(path);
}

TEST(ElementFormats, HalfFloatConversionRoundTripsEveryHalfValue) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = half_to_float(static_cast<uint16_t>(h));
        if (std::isnan(f)) continue;
        EXPECT_EQ(float_to_half(f), h) << h;
    }
    // Ties round to even; values beyond the half range saturate to infinity.
    EXPECT_EQ(float_to_half(1.0f + 1.0f / 2048), float_to_half(1.0f));
    EXPECT_EQ(float_to_half(1.0f + 3.0f / 2048), 0x3C02);
    EXPECT_EQ(float_to_half(70000.0f), 0x7C00);
    EXPECT_EQ(float_to_bf16(1.0f), 0x3F80);
    EXPECT_EQ(bf16_to_float(float_to_bf16(-2.5f)), -2.5f);
}

TEST(ElementFormats, BlockQuantisationFollowsThePublicLayouts) {
    std::vector<float> x(32);
    for (int i = 0; i < 32; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(i - 16) * 0.25f;
    // Q8_0: f16 scale amax/127, then 32 signed bytes.
    std::vector<uint8_t> q8(kQ8Bytes);
    quantize_row(CORVEL_TYPE_Q8_0, x.data(), q8.data(), 32);
    uint16_t d8;
    std::memcpy(&d8, q8.data(), 2);
    EXPECT_EQ(d8, float_to_half(4.0f / 127.0f));
    EXPECT_EQ(static_cast<int8_t>(q8[2]), -127);
    // Q4_0: f16 scale max/-8, low nibbles hold elements 0..15, high nibbles 16..31,
    // value = (q - 8) * d.
    std::vector<uint8_t> q4(kQ4Bytes);
    quantize_row(CORVEL_TYPE_Q4_0, x.data(), q4.data(), 32);
    uint16_t d4;
    std::memcpy(&d4, q4.data(), 2);
    EXPECT_EQ(half_to_float(d4), 0.5f);  // the largest magnitude is -4.0 = -8 * 0.5
    EXPECT_EQ(q4[2] & 0x0F, 0);          // element 0 is -4.0 -> q = 0
    EXPECT_EQ(q4[2] >> 4, 8);            // element 16 is 0.0 -> q = 8
    for (uint32_t type : {CORVEL_TYPE_Q8_0, CORVEL_TYPE_Q4_0, CORVEL_TYPE_F16, CORVEL_TYPE_BF16}) {
        std::vector<uint8_t> buf(row_bytes(type, 32));
        std::vector<float> back(32);
        quantize_row(type, x.data(), buf.data(), 32);
        dequantize_row(type, buf.data(), back.data(), 32);
        const float tolerance = type == CORVEL_TYPE_Q4_0   ? 0.25f
                                : type == CORVEL_TYPE_Q8_0 ? 0.02f
                                                           : 0.02f;
        for (size_t i = 0; i < 32; ++i)
            EXPECT_NEAR(back[i], x[i], tolerance) << type << " " << i;
    }
    EXPECT_EQ(row_bytes(CORVEL_TYPE_Q8_0, 40), 0u);  // not a whole number of blocks
    EXPECT_EQ(row_bytes(99, 32), 0u);
}

}  // namespace
