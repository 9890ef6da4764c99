// The ONNX weight reader on hand-made and malformed bytes, the meta.json reader, the
// vocabulary with its label decoding, and the UTF-8 helpers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "json.hpp"
#include "onnx_reader.hpp"
#include "test_util.hpp"
#include "unicode_tables.hpp"

namespace zizir::vessil {
namespace {

using lite_test::Attr;
using lite_test::FloatTensor;
using lite_test::IntTensor;
using lite_test::Model;
using lite_test::Node;
using lite_test::Pb;

std::string Error(const std::string& bytes) {
    try {
        ParseOnnx(bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(OnnxReader, NodesAttributesAndInitializers) {
    Pb named =
        Node("Conv", {"x", "w", ""}, {"y"}, {Attr("strides").ints({2, 1}), Attr("group").i(3)});
    named.bytes(3, "conv_1").bytes(7, "ai.onnx");  // name and domain are not kept
    const std::string bytes = Model(
        {named, Node("Constant", {}, {"c"}, {Attr("value").tensor(FloatTensor("", {1}, {2.5f}))}),
         Node("LayerNormalization", {"a"}, {"b"},
              {Attr("epsilon").f(1e-3f), Attr("epsilon").f(0.5f)})},
        {FloatTensor("w", {2, 1, 1, 1}, {1, 2}), IntTensor("ix", {3}, {-1, 0, 7}),
         FloatTensor("w", {1}, {9})});
    const OModel m = ParseOnnx(bytes);
    ASSERT_EQ(m.nodes.size(), 3u);
    EXPECT_EQ(m.nodes[0].op, "Conv");
    EXPECT_EQ(m.nodes[0].inputs, (std::vector<std::string>{"x", "w", ""}));
    EXPECT_EQ(m.nodes[0].outputs, (std::vector<std::string>{"y"}));
    EXPECT_EQ(m.nodes[0].attrs.at("strides").ints, (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(m.nodes[0].attrs.at("group").i, 3);
    EXPECT_TRUE(m.nodes[1].attrs.at("value").has_t);
    EXPECT_EQ(m.nodes[1].attrs.at("value").t.fdata, (std::vector<float>{2.5f}));
    EXPECT_EQ(m.nodes[2].attrs.at("epsilon").f, 0.5f);          // the later attribute wins
    EXPECT_EQ(m.inits.at("w").fdata, (std::vector<float>{9}));  // and the later initializer
    EXPECT_EQ(m.inits.at("ix").idata, (std::vector<std::int64_t>{-1, 0, 7}));
    EXPECT_EQ(m.inits.at("ix").dtype, 7);
}

TEST(OnnxReader, TensorDataByType) {
    struct Case {
        const char* what;
        std::int32_t dtype;
        std::string raw;
        std::vector<float> floats;
        std::vector<std::int64_t> ints;
    };
    std::string ten(10, '\0');
    const float one = 1.0f, two = 2.0f;
    std::memcpy(ten.data(), &one, 4);
    std::memcpy(ten.data() + 4, &two, 4);
    std::string twelve(12, '\0');
    const std::int64_t big = -5;
    std::memcpy(twelve.data(), &big, 8);
    const Case cases[] = {
        {"float, 10 raw bytes", 1, ten, {1.0f, 2.0f}, {}},
        {"int64, 12 raw bytes", 7, twelve, {}, {-5}},
        {"bool bytes", 9, std::string("\x00\x02\x01", 3), {}, {0, 1, 1}},
        {"int32 keeps only its shape", 6, std::string(8, '\x01'), {}, {}},
    };
    for (const auto& c : cases) {
        Pb t;
        t.packed(1, {2, 1})
            .num(2, static_cast<std::uint64_t>(c.dtype))
            .bytes(8, "t")
            .bytes(9, c.raw);
        const OModel m = ParseOnnx(Model({}, {t}));
        const OTensor& got = m.inits.at("t");
        EXPECT_EQ(got.fdata, c.floats) << c.what;
        EXPECT_EQ(got.idata, c.ints) << c.what;
        EXPECT_EQ(got.dims, (std::vector<std::int64_t>{2, 1})) << c.what;
        EXPECT_EQ(got.dtype, c.dtype) << c.what;
    }
    // Packed float_data followed by raw data of the same type: the raw data replaces it.
    Pb both;
    both.num(2, 1).bytes(4, lite_test::FloatBytes({7, 8, 9})).bytes(9, lite_test::FloatBytes({3}));
    both.bytes(8, "b");
    EXPECT_EQ(ParseOnnx(Model({}, {both})).inits.at("b").fdata, (std::vector<float>{3}));
    // Separate (unpacked) dims give the same shape as packed ones; an unnamed initializer is
    // kept under the empty name.
    Pb loose;
    loose.num(1, 4).num(1, 5).num(2, 1);
    EXPECT_EQ(ParseOnnx(Model({}, {loose})).inits.at("").dims, (std::vector<std::int64_t>{4, 5}));
}

TEST(OnnxReader, AttributesWithoutKeptValues) {
    Attr floats("scales");
    floats.m.bytes(7, lite_test::FloatBytes({1, 2}));
    Attr text("mode");
    text.m.bytes(4, "nearest");
    Attr bad_f("alpha");
    bad_f.m.num(2, 5);  // f with a varint wire type is skipped
    Attr loose("pads");
    loose.m.num(8, 1).num(8, 2);
    const OModel m =
        ParseOnnx(Model({Node("Resize", {"x"}, {"y"}, {floats, text, bad_f, loose})}, {}));
    const auto& a = m.nodes[0].attrs;
    EXPECT_TRUE(a.at("scales").ints.empty());
    EXPECT_EQ(a.at("scales").f, 0.0f);
    EXPECT_FALSE(a.at("mode").has_t);
    EXPECT_EQ(a.at("alpha").f, 0.0f);
    EXPECT_EQ(a.at("pads").ints, (std::vector<std::int64_t>{1, 2}));
}

TEST(OnnxReader, MalformedFilesFailWithTheirMessage) {
    const std::string good = Model({Node("Relu", {"x"}, {"y"})}, {FloatTensor("w", {1}, {1})});
    Pb group;
    group.tag(9, 3);  // a group start where fields are skipped
    Pb in_node = Node("Relu", {"x"}, {"y"});
    in_node.tag(12, 3);
    Pb fixed;
    fixed.tag(1, 1).b += "\x01\x02";  // an 8-byte field cut short just ends the message
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"graph cut by one byte", good.substr(0, good.size() - 1), "vessil onnx: truncated field"},
        {"tag runs into the end", std::string("\x80", 1), "vessil onnx: truncated varint"},
        {"length runs into the end", std::string("\x3a\xff", 2), "vessil onnx: truncated varint"},
        {"group at model level", group.b, "vessil onnx: bad wire type"},
        {"group inside a node", Model({in_node}, {}), "vessil onnx: bad wire type"},
        {"skipped varint at the end", std::string("\x08\x80", 2), "vessil onnx: truncated varint"},
        {"fixed field past the end", fixed.b, ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Error(c.bytes), c.error) << c.what;
    EXPECT_TRUE(ParseOnnx("").nodes.empty());
}

TEST(OnnxReader, FilesThatCannotBeRead) {
    lite_test::TempDir d;
    try {
        LoadOnnx(d.path() + "/none.onnx");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "vessil onnx: cannot open " + d.path() + "/none.onnx");
    }
    // A directory opens but cannot be read; it is reported the same way.
    EXPECT_THROW(LoadOnnx(d.path()), std::runtime_error);
    const OModel m = LoadOnnx(d.File("m.onnx", Model({Node("Add", {"a", "b"}, {"c"})}, {})));
    EXPECT_EQ(m.nodes.at(0).op, "Add");
}

// ---------------------------------------------------------------------------------------------

J Parse(const std::string& text) {
    JP p(text);
    return p.parse();
}

std::string ParseError(const std::string& text) {
    try {
        Parse(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(MetaJson, ValuesAndTheirKinds) {
    const J v = Parse(
        " {\"a\" : [1, -0.5e1, true, false, null, \"s\"], \"a\": {\"b\":{}}, \"c\":[ ]} tail");
    EXPECT_EQ(v.kind, 5);
    ASSERT_EQ(v.obj.size(), 2u);
    EXPECT_EQ(v["a"].kind, 5);  // the later duplicate wins
    EXPECT_EQ(v["a"]["b"].kind, 5);
    EXPECT_TRUE(v["c"].arr.empty());
    const J arr = Parse("[1, -0.5e1, true, false, null, \"s\", 1.2.3, 1-2, -, +, 7e]");
    ASSERT_EQ(arr.arr.size(), 11u);
    EXPECT_EQ(arr.arr[1].num, -5.0);
    EXPECT_TRUE(arr.arr[2].b);
    EXPECT_EQ(arr.arr[3].kind, 1);
    EXPECT_FALSE(arr.arr[3].b);
    EXPECT_EQ(arr.arr[4].kind, 0);
    EXPECT_EQ(arr.arr[5].str, "s");
    EXPECT_EQ(arr.arr[6].num, 1.2);
    EXPECT_EQ(arr.arr[7].num, 1.0);
    EXPECT_EQ(arr.arr[8].num, 0.0);
    EXPECT_EQ(arr.arr[9].num, 0.0);
    EXPECT_EQ(arr.arr[10].num, 7.0);
    // A literal matches on its prefix; the rest is left to the caller.
    const std::string text = "nullx";
    JP p(text);
    EXPECT_EQ(p.parse().kind, 0);
    EXPECT_EQ(p.pos, 4u);
    try {
        (void)v["missing"];
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "meta.json: missing key missing");
    }
    EXPECT_THROW((void)Parse("3")["x"], std::runtime_error);
}

TEST(MetaJson, StringEscapes) {
    struct Case {
        const char* text;
        std::string want;
    };
    const Case cases[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"\"\\uD83D\"", "\xED\xA0\xBD"},
        {"\"\\b\\f\\n\\r\\t\\/\\\\\\\"\\q\"", "\b\f\n\r\t/\\\"q"},
        {"\"\\u12zz\"", "\x12"},
        {"\"open", "open"},
        {"\"raw\x01\xff\"", "raw\x01\xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.text).str, c.want) << c.text;
}

TEST(MetaJson, ParseErrorsAndTheirPositions) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "meta.json: parse error at 0"},           {"   ", "meta.json: parse error at 3"},
        {"{\"a\":1,}", "meta.json: parse error at 7"}, {"[1,]", "meta.json: parse error at 3"},
        {"{1:2}", "meta.json: parse error at 2"},      {"{\"a\" 1}", "meta.json: parse error at 6"},
        {"[1 2]", "meta.json: parse error at 4"},      {"{\"a\":1", "meta.json: parse error at 6"},
        {"[", "meta.json: parse error at 1"},          {"\"\\u12\"", "meta.json: parse error at 3"},
        {"#", "meta.json: parse error at 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseError(c.text), c.error) << c.text;
    // Nesting deeper than any model folder needs is refused instead of exhausting the stack.
    EXPECT_EQ(ParseError(std::string(100000, '[')), "meta.json: nesting too deep at 512");
    EXPECT_EQ(ParseError(std::string(200, '[') + std::string(200, ']')), "");
    // A code-point escape without hexadecimal digits is a conversion error.
    EXPECT_THROW(Parse("\"\\uzzzz\""), std::invalid_argument);
}

TEST(Utf8, EncodeAndLenientDecode) {
    std::string s;
    for (std::uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0xD800u})
        Put32(s, cp);
    EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80");
    EXPECT_EQ(Utf8To32(s), (std::u32string{0x41, 0xE9, 0x20AC, 0x1F600, 0xD800}));
    EXPECT_EQ(Utf8To32("\x80"), std::u32string(1, 0));
    EXPECT_EQ(Utf8To32("\xE2\x82"), std::u32string(1, 0x82));
    EXPECT_EQ(Utf8To32("a\xC3"), (std::u32string{U'a', 0x3}));
}

TEST(Vocab, LoadSpaceIdAndDecode) {
    Vocab v;
    v.Load("{\"blank\": 0, \"chars\": [\"a\", \" \", \"b\", \" \"]}");
    EXPECT_EQ(v.chars.size(), 4u);
    EXPECT_EQ(v.space_id, 2);
    EXPECT_FALSE(v.multi);
    EXPECT_EQ(v.Decode({0, 1, 1, 2, 3, 0, 7, -1}), "aa b");
    Vocab empty;
    empty.Load("{\"chars\": []}");
    EXPECT_EQ(empty.Decode({1, 2}), "");
    Vocab other;
    other.Load("{\"chars\": 5}");  // not an array: an empty vocabulary
    EXPECT_TRUE(other.chars.empty());
    Vocab odd;
    odd.Load("{\"blank\": -0.0, \"chars\": [\"x\", 3]}");
    EXPECT_EQ(odd.chars, (std::vector<std::string>{"x", ""}));
}

TEST(Vocab, RefusedDocuments) {
    struct Case {
        const char* doc;
        const char* error;
    };
    const Case cases[] = {
        {"{\"blank\": 1, \"chars\": []}", "only blank=0 vocabularies are supported"},
        {"{\"blank\": 0}", "meta.json: missing key chars"},
        {"[", "meta.json: parse error at 1"},
    };
    for (const auto& c : cases) {
        Vocab v;
        try {
            v.Load(c.doc);
            ADD_FAILURE() << c.doc;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(Vocab, FormulaTokensGetASpaceAfterACommandWord) {
    Vocab v;
    v.Load("{\"chars\": [\"\\\\frac\", \"x\", \"\\\\al\", \"1\", \"\\\\a\", \"\\u00e9t\"]}");
    EXPECT_TRUE(v.multi);
    EXPECT_EQ(v.Decode({1, 2}), "\\frac x");
    EXPECT_EQ(v.Decode({3, 4}), "\\al1");
    EXPECT_EQ(v.Decode({5, 2}), "\\ax");
    EXPECT_EQ(v.Decode({1, 6}), "\\frac \xC3\xA9t");  // a letter outside ASCII counts too
}

TEST(Unicode, TablesAreTheUnicodeCategories) {
    EXPECT_EQ(kAlphaCount, 660u);
    EXPECT_EQ(kDigitCount, 83u);
    EXPECT_EQ(kUpperCount, 651u);
    const std::pair<std::uint32_t, std::uint32_t> first[] = {{65, 90},   {97, 122},  {170, 170},
                                                             {181, 181}, {186, 186}, {192, 214},
                                                             {216, 246}, {248, 705}};
    for (std::size_t i = 0; i < std::size(first); ++i) {
        EXPECT_EQ(kAlpha[i].lo, first[i].first);
        EXPECT_EQ(kAlpha[i].hi, first[i].second);
    }
    for (std::size_t i = 1; i < kAlphaCount; ++i)
        EXPECT_GT(kAlpha[i].lo, kAlpha[i - 1].hi + 1) << i;  // sorted, disjoint, not adjacent
    EXPECT_TRUE(IsAlpha(U'\u4E2D'));
    EXPECT_TRUE(IsAlpha(0x2EBF0));  // the newest CJK extension
    EXPECT_FALSE(IsAlpha(U'1'));
    EXPECT_FALSE(IsAlpha(U'\u02C2'));
    EXPECT_TRUE(IsDigit(U'\u00B2'));
    EXPECT_TRUE(IsDigit(U'\u2460'));  // circled digits count
    EXPECT_FALSE(IsDigit(U'\u2160'));
    EXPECT_TRUE(IsUpper(U'\u2160'));  // Roman numerals are upper case
    EXPECT_FALSE(IsUpper(U'a'));
    EXPECT_TRUE(IsSpace(U'\u3000'));
    EXPECT_FALSE(IsSpace(U'\u200B'));
}

}  // namespace
}  // namespace zizir::vessil
