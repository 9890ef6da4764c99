#include "corvel_protocol/binary/activation_codec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace codec = corvel_protocol::binary::activation_codec;
using corvel_protocol::config::StageActivationCodec;
using C = StageActivationCodec;
using support::Bytes;

namespace {

constexpr float kMax = std::numeric_limits<float>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

constexpr C kAll[] = {C::RawF32V1,          C::F16RneV1,           C::Bf16RneV1,
                      C::S8RowF32RneV1,     C::Fp8E4m3RowF32RneV1, C::Fp8E4m3Block32E8m0RneV1,
                      C::Fp8E5m2RowF32RneV1};

template <class T>
std::string error_of(const corvel_protocol::binary::Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
}

Bytes encode(C c, std::uint64_t rows, std::uint64_t cols, std::vector<float> values) {
    auto r = codec::encode_activation(c, rows, cols, values);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Bytes{};
}

std::uint16_t half_at(const Bytes& b, std::size_t i) {
    return static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

float f32_at(const Bytes& b, std::size_t offset) {
    float f;
    std::memcpy(&f, b.data() + offset, 4);
    return f;
}

Bytes with_scale(float scale, std::initializer_list<std::uint8_t> codes) {
    Bytes b(4);
    std::memcpy(b.data(), &scale, 4);
    b.insert(b.end(), codes);
    return b;
}

TEST(ActivationCodecs, Binary16RoundsToNearestEven) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const std::vector<Case> cases = {
        {65504.0f, 0x7BFF},
        {65519.99f, 0x7BFF},
        {std::ldexp(1.0f, -25), 0x0000},
        {3 * std::ldexp(1.0f, -26), 0x0001},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {std::ldexp(1.0f, -24), 0x0001},
        {-2.5f, 0xC100},
        {std::ldexp(1.0f, -14), 0x0400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codec::f32_to_f16_bits(c.value), c.bits) << c.value;
        Bytes b = encode(C::F16RneV1, 1, 1, {c.value});
        EXPECT_EQ(half_at(b, 0), c.bits) << c.value;
    }
    EXPECT_EQ(codec::f32_to_f16_bits(kInf), 0x7C00);
    EXPECT_EQ(codec::f32_to_f16_bits(-kNaN), 0xFC01);
    EXPECT_EQ(codec::f32_to_f16_bits(1e-40f), 0x0000);  // binary32 subnormal
    EXPECT_EQ(codec::f32_to_f16_bits(65520.0f), 0x7C00);
    EXPECT_EQ(error_of(codec::encode_activation(C::F16RneV1, 1, 1, std::vector<float>{65520.0f})),
              "F16 activation value is out of range");

    auto neg_zero = codec::decode_activation(C::F16RneV1, 1, 1, Bytes{0x00, 0x80});
    ASSERT_TRUE(neg_zero);
    EXPECT_TRUE(std::signbit((*neg_zero)[0]));
    EXPECT_EQ((*neg_zero)[0], 0.0f);
}

// Every half converts exactly, and the vector and portable paths agree with a nearest-even
// property check on values of every exponent.
TEST(ActivationCodecs, Binary16ConversionIsExactBothWays) {
    Bytes halves(2 * 65536);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        halves[2 * h] = static_cast<std::uint8_t>(h);
        halves[2 * h + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    // Decoding refuses the non-finite halves as a whole; finite ones convert exactly.
    EXPECT_EQ(error_of(codec::decode_activation(C::F16RneV1, 1, 65536, halves)),
              "activation payload contains non-finite value");
    Bytes finite;
    std::vector<std::uint16_t> kept;
    for (std::uint32_t h = 0; h < 65536; ++h) {
        if ((h & 0x7C00) == 0x7C00) continue;
        kept.push_back(static_cast<std::uint16_t>(h));
        finite.push_back(static_cast<std::uint8_t>(h));
        finite.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    auto decoded = codec::decode_activation(C::F16RneV1, 1, kept.size(), finite);
    ASSERT_TRUE(decoded);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        float v = (*decoded)[i];
        ASSERT_EQ(codec::f16_bits_to_f32(kept[i]), v);
        ASSERT_EQ(codec::f32_to_f16_bits(v), kept[i]) << kept[i];
    }

    std::mt19937 rng(7);
    std::vector<float> values;
    while (values.size() < 200'000) {
        // Exponents around the binary16 range, random mantissas and signs.
        std::uint32_t e = 90 + rng() % 55;
        std::uint32_t bits = (rng() & 0x80000000u) | (e << 23) | (rng() & 0x7FFFFFu);
        float v = std::bit_cast<float>(bits);
        if (std::fabs(v) < 65520.0f) values.push_back(v);
    }
    Bytes wire = encode(C::F16RneV1, 1, values.size(), values);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t h = half_at(wire, i);
        ASSERT_EQ(h, codec::f32_to_f16_bits(values[i]));
        // No neighbour of the chosen half is nearer; on a tie the chosen one is even.
        double x = values[i], d = codec::f16_bits_to_f32(h);
        for (int step : {-1, 1}) {
            int other = static_cast<int>(h & 0x7FFF) + step;
            if (other < 0 || other > 0x7BFF) continue;
            double n = codec::f16_bits_to_f32(static_cast<std::uint16_t>((h & 0x8000) | other));
            ASSERT_LE(std::fabs(x - d), std::fabs(x - n)) << values[i];
            if (std::fabs(x - d) == std::fabs(x - n)) {
                ASSERT_EQ(h & 1, 0) << values[i];
            }
        }
    }
}

TEST(ActivationCodecs, Bfloat16RoundsToNearestEven) {
    Bytes b = encode(C::Bf16RneV1, 1, 3, {1.00390625f, 1.01171875f, -0.0f});
    EXPECT_EQ(half_at(b, 0), 0x3F80);
    EXPECT_EQ(half_at(b, 1), 0x3F82);
    EXPECT_EQ(half_at(b, 2), 0x8000);
    EXPECT_EQ(error_of(codec::encode_activation(C::Bf16RneV1, 1, 1, std::vector<float>{kMax})),
              "BF16 activation value is out of range");
    EXPECT_EQ(error_of(codec::decode_activation(C::Bf16RneV1, 1, 1, Bytes{0x80, 0x7F})),
              "activation payload contains non-finite value");
    auto largest = codec::decode_activation(C::Bf16RneV1, 1, 1, Bytes{0x7F, 0x7F});
    ASSERT_TRUE(largest);
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*largest)[0]), 0x7F7F0000u);
}

TEST(ActivationCodecs, ScaledCodecsWriteTheseBytes) {
    // Rows of zeros: scale 1.0 and zero codes (FP8 keeps the sign of -0.0).
    for (C c : {C::S8RowF32RneV1, C::Fp8E4m3RowF32RneV1, C::Fp8E5m2RowF32RneV1}) {
        Bytes b = encode(c, 1, 2, {0.0f, -0.0f});
        EXPECT_EQ(f32_at(b, 0), 1.0f);
        EXPECT_EQ(b[4], 0);
        EXPECT_EQ(b[5], c == C::S8RowF32RneV1 ? 0 : 0x80);
    }
    EXPECT_EQ(encode(C::Fp8E4m3Block32E8m0RneV1, 1, 1, {0.0f}), (Bytes{127, 0}));

    Bytes s8 = encode(C::S8RowF32RneV1, 1, 3, {127, -63.5f, 0.5f});
    EXPECT_EQ(s8, with_scale(1.0f, {127, static_cast<std::uint8_t>(-64), 0}));

    EXPECT_EQ(encode(C::Fp8E4m3RowF32RneV1, 1, 3, {448, 1, 0}),
              with_scale(1.0f, {0x7E, 0x38, 0x00}));
    EXPECT_EQ(encode(C::Fp8E4m3RowF32RneV1, 1, 2, {896, 1}), with_scale(2.0f, {0x7E, 0x30}));
    EXPECT_EQ(encode(C::Fp8E5m2RowF32RneV1, 1, 2, {57344, -1}), with_scale(1.0f, {0x7B, 0xBC}));

    EXPECT_EQ(encode(C::Fp8E4m3Block32E8m0RneV1, 1, 1, {448})[0], 127);
    EXPECT_EQ(encode(C::Fp8E4m3Block32E8m0RneV1, 1, 1, {449})[0], 128);
    EXPECT_EQ(encode(C::Fp8E4m3Block32E8m0RneV1, 1, 1, {1.0f})[0], 119);
    Bytes blocks = encode(C::Fp8E4m3Block32E8m0RneV1, 1, 33, std::vector<float>(33, 2.0f));
    EXPECT_EQ(blocks.size(), 35u);
    EXPECT_EQ(blocks[0], 120);  // 2 <= 448 x 2^-7
    EXPECT_EQ(blocks[1], 120);
}

// The encoders' FP8 codes are the reference rounding of each quotient: rows and blocks whose
// largest value is the format's largest (scale 1.0, exponent 0) carry the values' own codes.
TEST(ActivationCodecs, Fp8CodesAreTheReferenceRounding) {
    std::mt19937 rng(11);
    for (C c : {C::Fp8E4m3RowF32RneV1, C::Fp8E5m2RowF32RneV1, C::Fp8E4m3Block32E8m0RneV1}) {
        const bool e5m2 = c == C::Fp8E5m2RowF32RneV1;
        const auto& format = e5m2 ? codec::fp8::kE5M2 : codec::fp8::kE4M3;
        const float* table = e5m2 ? codec::fp8::e5m2_values() : codec::fp8::e4m3_values();
        const std::uint64_t cols = 32;
        std::vector<float> values;
        for (int row = 0; row < 400; ++row) {
            std::vector<float> r(cols);
            for (std::uint64_t k = 0; k < cols; ++k) {
                switch (rng() % 4) {
                    case 0: {  // exactly halfway between two neighbouring codes
                        int code = static_cast<int>(rng() % format.largest_code);
                        r[k] = (table[code] + table[code + 1]) / 2;
                        break;
                    }
                    case 1:  // a code's own value
                        r[k] = table[rng() % (format.largest_code + 1)];
                        break;
                    default: {  // anything within the range, subnormal codes included
                        int e = e5m2 ? static_cast<int>(rng() % 36) - 20
                                     : static_cast<int>(rng() % 21) - 12;
                        r[k] = std::ldexp(static_cast<float>(rng() % 100000) / 100000.0f, e);
                    }
                }
                if (rng() % 2) r[k] = -r[k];
            }
            r[rng() % cols] = static_cast<float>(format.largest_value);
            values.insert(values.end(), r.begin(), r.end());
        }
        const std::uint64_t rows = values.size() / cols;
        Bytes wire = encode(c, rows, cols, values);
        const std::uint64_t lead = c == C::Fp8E4m3Block32E8m0RneV1 ? 1 : 4;
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t k = 0; k < cols; ++k) {
                float v = values[r * cols + k];
                ASSERT_EQ(wire[r * (cols + lead) + lead + k], codec::fp8::code_of(v, format))
                    << corvel_protocol::config::codec_name(c) << " " << v;
            }
        }
    }
    // Negative values that round to zero keep their sign.
    EXPECT_EQ(encode(C::Fp8E4m3RowF32RneV1, 1, 2, {448, -1e-9f}), with_scale(1.0f, {0x7E, 0x80}));
}

TEST(ActivationCodecs, DecodersRefuseReservedAndNonFiniteCodes) {
    struct Case {
        C codec;
        std::uint64_t cols;
        Bytes bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {C::Fp8E5m2RowF32RneV1, 1, with_scale(1.0f, {0x7C}),
         "FP8 activation payload contains a non-finite code"},
        {C::Fp8E4m3RowF32RneV1, 1, with_scale(1.0f, {0x7F}),
         "FP8 activation payload contains a non-finite code"},
        {C::Fp8E4m3RowF32RneV1, 1, with_scale(0.0f, {0x01}),
         "FP8 activation row scale is not finite and positive"},
        {C::Fp8E5m2RowF32RneV1, 1, with_scale(-1.0f, {0x01}),
         "FP8 activation row scale is not finite and positive"},
        {C::Fp8E4m3RowF32RneV1, 1, with_scale(kInf, {0x01}),
         "FP8 activation row scale is not finite and positive"},
        {C::Fp8E4m3RowF32RneV1, 1, with_scale(kMax, {0x7E}),
         "activation payload contains non-finite value"},
        {C::S8RowF32RneV1, 1, with_scale(kNaN, {0x01}),
         "S8 activation row scale is not finite and positive"},
        {C::S8RowF32RneV1, 2, with_scale(1.0f, {0x01, 0x80}),
         "S8 activation payload contains reserved -128 value"},
        {C::S8RowF32RneV1, 1, with_scale(kMax, {0x7F}),
         "activation payload contains non-finite value"},
        {C::Fp8E4m3Block32E8m0RneV1, 1, Bytes{255, 0x01},
         "FP8 activation payload contains reserved E8M0 scale"},
        {C::Fp8E4m3Block32E8m0RneV1, 1, Bytes{254, 0x7E},
         "activation payload contains non-finite value"},
        {C::S8RowF32RneV1, 2, with_scale(1.0f, {0x01}), "activation payload size mismatch"},
        {C::RawF32V1, 2, Bytes(7), "activation payload size mismatch"},
        {C::RawF32V1, 0, Bytes{}, "activation columns must be positive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(codec::decode_activation(c.codec, 1, c.cols, c.bytes)), c.expected)
            << c.expected;
    }
    auto e4m3 = codec::decode_activation(C::Fp8E4m3RowF32RneV1, 1, 1, with_scale(0.5f, {0x7E}));
    ASSERT_TRUE(e4m3);
    EXPECT_EQ((*e4m3)[0], 224.0f);
}

TEST(ActivationCodecs, EncodersCheckShapeAndValuesInOrder) {
    // The finite check covers every value before any range check.
    EXPECT_EQ(
        error_of(codec::encode_activation(C::F16RneV1, 1, 2, std::vector<float>{1e30f, kNaN})),
        "activation values must be finite");
    for (C c : kAll) {
        if (c == C::RawF32V1) continue;
        EXPECT_EQ(error_of(codec::encode_activation(c, 1, 2, std::vector<float>{1.0f, kInf})),
                  "activation values must be finite");
    }
    std::vector<float> odd = {kNaN, -kInf, kInf, std::bit_cast<float>(0x7FC12345u)};
    auto raw = codec::encode_activation(C::RawF32V1, 1, 4, odd);
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::memcmp(raw->data(), odd.data(), 16), 0);
    auto back = codec::decode_activation(C::RawF32V1, 1, 4, *raw);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(back->data(), odd.data(), 16), 0);

    EXPECT_EQ(error_of(codec::encode_activation(C::S8RowF32RneV1, 1, 1, std::vector<float>{kMax})),
              "S8 activation value is out of range");
    std::vector<float> block(32, 1.0f);
    block[5] = kMax;
    EXPECT_EQ(error_of(codec::encode_activation(C::Fp8E4m3Block32E8m0RneV1, 1, 32, block)),
              "FP8 activation value is out of range");

    EXPECT_EQ(error_of(codec::encode_activation(C::F16RneV1, 2, 2, std::vector<float>(3))),
              "activation value count does not match shape");
    EXPECT_EQ(error_of(codec::encode_activation(C::F16RneV1, 1, 0, std::vector<float>{})),
              "activation columns must be positive");
    EXPECT_EQ(error_of(codec::encode_activation(C::F16RneV1, std::uint64_t{1} << 40,
                                                std::uint64_t{1} << 40, std::vector<float>{})),
              "activation element count overflow");
    EXPECT_EQ(error_of(codec::encode_activation(C::F16RneV1, std::uint64_t{1} << 31,
                                                std::uint64_t{1} << 31, std::vector<float>{})),
              "decoded activation byte count overflow");
    EXPECT_EQ(error_of(codec::encode_activation(C::F16RneV1, 2, 67'108'865, std::vector<float>{})),
              "decoded activation payload byte count exceeds maximum");

    EXPECT_EQ(codec::encoded_len(C::S8RowF32RneV1, 2, 3).value(), 14u);
    EXPECT_EQ(codec::encoded_len(C::Fp8E4m3Block32E8m0RneV1, 2, 33).value(), 70u);
    EXPECT_EQ(codec::encoded_len(C::RawF32V1, 134'217'728, 1).value(), 536'870'912u);
    EXPECT_EQ(codec::encoded_len(C::S8RowF32RneV1, 134'217'728, 1).error().message,
              "activation payload byte count exceeds maximum");
    EXPECT_EQ(codec::encoded_len(C::S8RowF32RneV1, 1, UINT64_MAX - 1).error().message,
              "S8 row byte count overflow");
    EXPECT_EQ(codec::encoded_len(C::Fp8E5m2RowF32RneV1, 1, UINT64_MAX).error().message,
              "FP8 row byte count overflow");
    EXPECT_EQ(codec::encoded_len(C::Bf16RneV1, UINT64_MAX / 2 + 1, 1).error().message,
              "activation wire byte count overflow");
}

// Hidden states as a transformer produces them: mostly small, some large outliers, per token
// rows of the model's width.
std::vector<float> activations(std::uint64_t rows, std::uint64_t cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(rows * cols);
    for (auto& x : v) {
        x = normal(rng) * 0.05f;
        if (rng() % 997 == 0) x *= 400.0f;  // outlier channels
    }
    return v;
}

double ulp_exponent(double x) {
    int e = 0;
    std::frexp(x, &e);
    return e - 1;  // floor(log2 |x|)
}

// Every lossy codec stays within its stated bound on frames of real widths.
TEST(ActivationCodecs, LossyCodecsStayWithinTheirBounds) {
    struct Shape {
        std::uint64_t tokens, width;
    };
    for (Shape shape : {Shape{7, 4096}, Shape{3, 5120}, Shape{1, 8192}, Shape{16, 896}}) {
        auto x = activations(shape.tokens, shape.width, static_cast<unsigned>(shape.width));
        for (C c : kAll) {
            SCOPED_TRACE(corvel_protocol::config::codec_name(c));
            auto wire = codec::encode_activation(c, shape.tokens, shape.width, x);
            ASSERT_TRUE(wire) << wire.error().message;
            ASSERT_EQ(wire->size(), codec::encoded_len(c, shape.tokens, shape.width).value());
            auto back = codec::decode_activation(c, shape.tokens, shape.width, *wire);
            ASSERT_TRUE(back) << back.error().message;
            for (std::uint64_t r = 0; r < shape.tokens; ++r) {
                double row_max = 0;
                for (std::uint64_t k = 0; k < shape.width; ++k)
                    row_max = std::max(row_max, std::fabs(double{x[r * shape.width + k]}));
                for (std::uint64_t k = 0; k < shape.width; ++k) {
                    std::size_t i = r * shape.width + k;
                    double v = x[i], d = (*back)[i], err = std::fabs(d - v);
                    double bound = 0;
                    switch (c) {
                        case C::RawF32V1:
                            bound = 0;
                            break;
                        case C::F16RneV1:
                            bound = std::fabs(v) >= 0x1p-14 ? std::ldexp(1.0, ulp_exponent(v) - 11)
                                                            : 0x1p-25;
                            break;
                        case C::Bf16RneV1:
                            bound = v == 0 ? 0 : std::ldexp(1.0, ulp_exponent(v) - 8);
                            break;
                        case C::S8RowF32RneV1:
                            bound = row_max / 127 / 2 * (1 + 1e-5);
                            break;
                        case C::Fp8E4m3RowF32RneV1:
                            bound = std::max(std::fabs(v) / 16, row_max / 448 / 1024) * (1 + 1e-5);
                            break;
                        case C::Fp8E5m2RowF32RneV1:
                            bound =
                                std::max(std::fabs(v) / 8, row_max / 57344 / 131072) * (1 + 1e-5);
                            break;
                        case C::Fp8E4m3Block32E8m0RneV1: {
                            double block_max = 0;
                            std::uint64_t first = k / 32 * 32;
                            for (std::uint64_t j = first; j < std::min(first + 32, shape.width);
                                 ++j)
                                block_max =
                                    std::max(block_max, std::fabs(double{x[r * shape.width + j]}));
                            // 2^D is at most twice block_max / 448.
                            bound = std::max(std::fabs(v) / 16, 2 * block_max / 448 / 1024)
                                    * (1 + 1e-5);
                            break;
                        }
                    }
                    ASSERT_LE(err, bound) << "value " << v << " decoded " << d;
                }
            }
        }
    }
}

// Where a codec can hold the values exactly, the round trip is exact.
TEST(ActivationCodecs, RepresentableValuesRoundTripExactly) {
    std::vector<float> integers(4096 * 2);
    for (std::size_t i = 0; i < integers.size(); ++i)
        integers[i] = static_cast<float>(static_cast<int>(i % 255) - 127);
    for (C c : {C::RawF32V1, C::F16RneV1, C::Bf16RneV1, C::S8RowF32RneV1}) {
        auto wire = codec::encode_activation(c, 2, 4096, integers);
        ASSERT_TRUE(wire);
        auto back = codec::decode_activation(c, 2, 4096, *wire);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, integers) << corvel_protocol::config::codec_name(c);
        auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(integers.data()), integers.size() * 4);
        EXPECT_TRUE(codec::round_trips_exactly(c, 2, 4096, bytes));
    }
    std::vector<float> fine = {1.0f + 0x1p-20f, 2.0f};
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(fine.data()), 8);
    EXPECT_FALSE(codec::round_trips_exactly(C::Bf16RneV1, 1, 2, bytes));
    EXPECT_FALSE(codec::round_trips_exactly(C::F16RneV1, 1, 2, bytes));
    EXPECT_TRUE(codec::round_trips_exactly(C::RawF32V1, 1, 2, bytes));
}

}  // namespace
