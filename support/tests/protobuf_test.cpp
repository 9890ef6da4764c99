#include "support/protobuf.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support_testing/codec_messages.hpp"
#include "support_testing/protoc.hpp"

namespace pb = support::protobuf;
using pb::Kind;
using support::Bytes;
using namespace support_testing::codec;

namespace {

Bytes bytes_of(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

std::expected<std::string, std::string> protoc(std::string_view mode, std::string_view input) {
    return support_testing::run_protoc(mode, ZZ_CODEC_PROTO_DIR, "codec_test.proto", input);
}

All full_message() {
    All m;
    m.i32 = -5;
    m.i64 = -1234567890123;
    m.u32 = 4000000000u;
    m.u64 = 18000000000000000000ull;
    m.s32 = -77;
    m.s64 = -9000000000;
    m.b = true;
    m.color = Color::green;
    m.f32 = 0xdeadbeef;
    m.f64 = 0x0102030405060708ull;
    m.sf32 = -2;
    m.sf64 = -3;
    m.fl = 1.5f;
    m.db = -2.25;
    m.str = "h\xc3\xa9llo";
    m.by = bytes_of({0, 1, 0xff});
    m.inner = Inner{7, "x", {Inner{1, "", {}}}};
    m.opt_i32 = 0;
    m.opt_str = "";
    m.r_i32 = {1, -1, 300};
    m.r_s64 = {-1, 1, -300};
    m.r_f32 = {1, 2};
    m.r_db = {0.5, -0.0};
    m.r_str = {"a", "", "c"};
    m.r_by = {bytes_of({1}), {}};
    m.r_inner = {Inner{}, Inner{2, "y", {}}};
    m.r_color = {Color::red, static_cast<Color>(9)};
    m.m_si = {{"k", 3}};
    m.m_ui = {{5, Inner{4, "", {}}}};
    m.choice.emplace<2>(Inner{9, "", {}});
    return m;
}

// The same message in protoc's text format.
constexpr std::string_view kFullText = R"(i32: -5
i64: -1234567890123
u32: 4000000000
u64: 18000000000000000000
s32: -77
s64: -9000000000
b: true
color: GREEN
f32: 3735928559
f64: 72623859790382856
sf32: -2
sf64: -3
fl: 1.5
db: -2.25
str: "h\303\251llo"
by: "\000\001\377"
inner {
  a: 7
  s: "x"
  children {
    a: 1
  }
}
opt_i32: 0
opt_str: ""
r_i32: 1
r_i32: -1
r_i32: 300
r_s64: -1
r_s64: 1
r_s64: -300
r_f32: 1
r_f32: 2
r_db: 0.5
r_db: -0
r_str: "a"
r_str: ""
r_str: "c"
r_by: "\001"
r_by: ""
r_inner {
}
r_inner {
  a: 2
  s: "y"
}
r_color: RED
r_color: 9
m_si {
  key: "k"
  value: 3
}
m_ui {
  key: 5
  value {
    a: 4
  }
}
c_inner {
  a: 9
}
)";

TEST(Protobuf, EveryKindMatchesProtocBothWays) {
    All m = full_message();
    Bytes ours = pb::encode(m);
    EXPECT_EQ(pb::encoded_len(m), ours.size());

    auto theirs = protoc("--encode=codec.test.All", kFullText);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(text_of(ours), *theirs);

    auto text = protoc("--decode=codec.test.All", text_of(ours));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, kFullText);

    auto back = pb::decode<All>(ours);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
}

TEST(Protobuf, DefaultsAreLeftOutAndPresenceIsKept) {
    All m;
    EXPECT_TRUE(pb::encode(m).empty());
    m.opt_i32 = 0;
    m.inner = Inner{};
    m.choice.emplace<3>(0u);
    // Present-but-default fields are written, each as its key and a zero value or length.
    EXPECT_EQ(pb::encode(m), bytes_of({0x8a, 0x01, 0x00, 0x90, 0x01, 0x00, 0x80, 0x02, 0x00}));
    auto back = pb::decode<All>(pb::encode(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    EXPECT_FALSE(back->opt_str.has_value());
}

TEST(Protobuf, OutputIsInNumberOrderWhateverTheInputOrder) {
    // Field 15 then field 1 then field 3: re-encoding sorts them.
    Bytes scrambled = bytes_of({0x7a, 0x01, 'z', 0x08, 0x02, 0x18, 0x03});
    auto m = pb::decode<All>(scrambled);
    ASSERT_TRUE(m);
    EXPECT_EQ(pb::encode(*m), bytes_of({0x08, 0x02, 0x18, 0x03, 0x7a, 0x01, 'z'}));
}

TEST(Protobuf, MergeRulesOfRepeatedScalarsMessagesOneofsAndMaps) {
    // Packed and unpacked elements of one repeated field append in order.
    auto m = pb::decode<All>(
        bytes_of({0xa0, 0x01, 0x01, 0xa2, 0x01, 0x02, 0x02, 0x03, 0xa0, 0x01, 0x04}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->r_i32, (std::vector<std::int32_t>{1, 2, 3, 4}));

    // A scalar takes the last value; a message field met twice merges.
    m = pb::decode<All>(bytes_of(
        {0x08, 0x01, 0x08, 0x02, 0x8a, 0x01, 0x02, 0x08, 0x05, 0x8a, 0x01, 0x03, 0x12, 0x01, 'q'}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->i32, 2);
    EXPECT_EQ(m->inner, (Inner{5, "q", {}}));

    // A oneof takes the last member; the same message member merges into the held one.
    m = pb::decode<All>(bytes_of(
        {0xf2, 0x01, 0x01, 'a', 0xfa, 0x01, 0x02, 0x08, 0x01, 0xfa, 0x01, 0x03, 0x12, 0x01, 'b'}));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->choice.index(), 2u);
    EXPECT_EQ(std::get<2>(m->choice), (Inner{1, "b", {}}));
    m = pb::decode<All>(bytes_of({0xfa, 0x01, 0x00, 0x80, 0x02, 0x07}));
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<3>(m->choice), 7u);

    // Map entries: a missing key or value is its default; a repeated key keeps the last value.
    m = pb::decode<All>(bytes_of({0xe2, 0x01, 0x05, 0x0a, 0x01, 'k',  0x10, 0x01, 0xe2, 0x01, 0x05,
                                  0x0a, 0x01, 'k',  0x10, 0x02, 0xe2, 0x01, 0x02, 0x10, 0x09}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->m_si, (std::map<std::string, std::int32_t>{{"", 9}, {"k", 2}}));
}

TEST(Protobuf, UnknownFieldsOfEveryWireTypeAreSkipped) {
    // Field 99 as varint, fixed64, length-delimited, a group holding a nested group, and
    // fixed32, around field 1.
    Bytes b = bytes_of({0x98, 0x06, 0x96, 0x01,                                      // varint
                        0x99, 0x06, 1,    2,    3,    4,    5,    6,    7,    8,     // fixed64
                        0x08, 0x2a,                                                  // i32 = 42
                        0x9a, 0x06, 0x03, 'a',  'b',  'c',                           // bytes
                        0x9b, 0x06, 0x08, 0x01, 0xa3, 0x06, 0xa4, 0x06, 0x9c, 0x06,  // group
                        0x9d, 0x06, 1,    2,    3,    4});                           // fixed32
    auto m = pb::decode<All>(b);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->i32, 42);
    EXPECT_EQ(pb::encode(*m), bytes_of({0x08, 0x2a}));
}

TEST(Protobuf, DecodeErrorsNameTheFailingFieldsInnermostFirst) {
    struct Case {
        const char* what;
        Bytes input;
        std::string text;
    };
    const std::string p = "failed to decode Protobuf message: ";
    std::vector<Case> cases = {
        {"truncated key", bytes_of({0x80}), p + "invalid varint"},
        {"eleven-byte varint",
         bytes_of({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
         p + "All.i32: invalid varint"},
        {"tenth varint byte above 1",
         bytes_of({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
         p + "All.i32: invalid varint"},
        {"truncated value", bytes_of({0x08, 0x80}), p + "All.i32: invalid varint"},
        {"field number 0", bytes_of({0x00, 0x01}), p + "invalid tag value: 0"},
        {"wire type 6", bytes_of({0x0e}), p + "invalid wire type value: 6"},
        {"wire type 7", bytes_of({0x0f}), p + "invalid wire type value: 7"},
        {"key above 32 bits", bytes_of({0x80, 0x80, 0x80, 0x80, 0x10}),
         p + "invalid key value: 4294967296"},
        {"wrong wire type", bytes_of({0x0a, 0x00}),
         p + "All.i32: invalid wire type: LengthDelimited (expected Varint)"},
        {"message as varint", bytes_of({0x88, 0x01, 0x00}),
         p + "All.inner: invalid wire type: Varint (expected LengthDelimited)"},
        {"string past the end", bytes_of({0x7a, 0x05, 'a'}), p + "All.str: buffer underflow"},
        {"string not UTF-8", bytes_of({0x7a, 0x01, 0xff}),
         p + "All.str: invalid string value: data is not UTF-8 encoded"},
        {"surrogate in string", bytes_of({0x7a, 0x03, 0xed, 0xa0, 0x80}),
         p + "All.str: invalid string value: data is not UTF-8 encoded"},
        {"fixed32 short", bytes_of({0x4d, 0x01, 0x02}), p + "All.f32: buffer underflow"},
        {"fixed64 short", bytes_of({0x51, 0x01}), p + "All.f64: buffer underflow"},
        {"nested field", bytes_of({0x8a, 0x01, 0x03, 0x12, 0x01, 0xff}),
         p + "Inner.s: All.inner: invalid string value: data is not UTF-8 encoded"},
        {"two levels down", bytes_of({0x8a, 0x01, 0x04, 0x1a, 0x02, 0x08, 0x80}),
         p + "Inner.a: Inner.children: All.inner: invalid varint"},
        {"message longer than the input", bytes_of({0x8a, 0x01, 0x05, 0x08}),
         p + "All.inner: buffer underflow"},
        {"field runs past its message", bytes_of({0x8a, 0x01, 0x02, 0x12, 0x03, 'a', 'b', 'c'}),
         p + "All.inner: delimited length exceeded"},
        {"packed run past its length", bytes_of({0xa2, 0x01, 0x01, 0x96, 0x01}),
         p + "All.r_i32: delimited length exceeded"},
        {"packed fixed32 not whole", bytes_of({0xb2, 0x01, 0x03, 1, 2, 3}),
         p + "All.r_f32: buffer underflow"},
        {"repeated with wrong wire type", bytes_of({0xa5, 0x01, 1, 2, 3, 4}),
         p + "All.r_i32: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"bad oneof member", bytes_of({0xf2, 0x01, 0x01, 0xc0}),
         p + "All.choice: invalid string value: data is not UTF-8 encoded"},
        {"bad map value", bytes_of({0xea, 0x01, 0x04, 0x12, 0x02, 0x08, 0x80}),
         p + "Inner.a: All.m_ui: invalid varint"},
        {"unknown field past the end", bytes_of({0x9a, 0x06, 0x05, 'a'}), p + "buffer underflow"},
        {"unknown fixed32 short", bytes_of({0x9d, 0x06, 0x01}), p + "buffer underflow"},
        {"stray end group", bytes_of({0x9c, 0x06}), p + "unexpected end group tag"},
        {"group closed by another number", bytes_of({0x9b, 0x06, 0xa4, 0x06}),
         p + "unexpected end group tag"},
        {"unknown field in a message", bytes_of({0x8a, 0x01, 0x02, 0x9a, 0x06}),
         p + "All.inner: invalid varint"},
    };
    for (const auto& c : cases) {
        auto m = pb::decode<All>(c.input);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().message(), c.text) << c.what;
    }
}

Bytes chain_bytes(int depth) {
    Chain c;
    c.v = 1;
    for (int i = 0; i < depth; ++i) {
        Chain outer;
        outer.child = pb::Box<Chain>(std::move(c));
        c = std::move(outer);
    }
    return pb::encode(c);
}

TEST(Protobuf, NestingDeeperThanTheLimitIsRefused) {
    auto ok = pb::decode<Chain>(chain_bytes(pb::kRecursionLimit));
    ASSERT_TRUE(ok) << ok.error().message();
    const Chain* c = &*ok;
    int depth = 0;
    while (c->child) {
        c = &*c->child;
        ++depth;
    }
    EXPECT_EQ(depth, pb::kRecursionLimit);
    EXPECT_EQ(c->v, 1);

    auto deep = pb::decode<Chain>(chain_bytes(pb::kRecursionLimit + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().description(), "recursion limit reached");
    EXPECT_EQ(deep.error().path().size(), static_cast<std::size_t>(pb::kRecursionLimit + 1));
    EXPECT_EQ(deep.error().path().front().message, "Chain");
    EXPECT_EQ(deep.error().path().front().field, "child");

    // protoc refuses the same depth, so the limit is the common one.
    EXPECT_TRUE(protoc("--decode=codec.test.Chain", text_of(chain_bytes(99))));
    EXPECT_FALSE(protoc("--decode=codec.test.Chain", text_of(chain_bytes(101))));

    // Skipping unknown groups counts towards the same limit.
    Bytes groups;
    for (int i = 0; i < 200; ++i)
        groups.insert(groups.end(), {0x9b, 0x06});
    auto g = pb::decode<Chain>(groups);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "failed to decode Protobuf message: recursion limit reached");
}

// Bytes held as std::string.
struct Raw {
    std::string data;
    std::vector<std::string> more;
    bool operator==(const Raw&) const = default;
    static constexpr std::string_view proto_name = "Raw";
    static constexpr auto proto_fields() {
        return std::tuple{pb::field<1, Kind::bytes>("data", &Raw::data),
                          pb::field<2, Kind::bytes>("more", &Raw::more)};
    }
};

TEST(Protobuf, EncodeToAppendsAndStringBytesFieldsWork) {
    Raw r{std::string("\xff\x00z", 3), {"q"}};
    Bytes out = bytes_of({0xaa});
    pb::encode_to(r, out);
    EXPECT_EQ(out, bytes_of({0xaa, 0x0a, 0x03, 0xff, 0x00, 'z', 0x12, 0x01, 'q'}));
    auto back = pb::decode<Raw>(std::span<const std::uint8_t>(out).subspan(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

}  // namespace
