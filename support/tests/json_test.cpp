#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/propagate.hpp"

namespace json = support::json;

namespace {

struct ErrorCase {
    std::string input;
    std::string expected;
};

TEST(JsonParse, SyntaxErrorsCarryTextAndPosition) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.5e309", "number out of range at line 1 column 8"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
         "column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"ok\xed\xa0\x80\"", "invalid unicode code point at line 1 column 7"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.input);
        ASSERT_FALSE(r.has_value()) << "accepted: " << c.input;
        EXPECT_EQ(r.error().to_string(), c.expected) << "input: " << c.input;
    }
}

TEST(JsonParse, ErrorCategories) {
    EXPECT_EQ(json::parse("[1").error().category, json::Category::eof);
    EXPECT_EQ(json::parse("[1 2]").error().category, json::Category::syntax);
}

TEST(JsonParse, DepthLimitAccepts127LevelsAndRefuses128) {
    auto nested = [](int n, char open, char close) {
        std::string s(static_cast<std::size_t>(n), open);
        s.append(static_cast<std::size_t>(n), close);
        return s;
    };
    EXPECT_TRUE(json::parse(nested(127, '[', ']')).has_value());
    auto r = json::parse(nested(128, '[', ']'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");

    std::string objects;
    for (int i = 0; i < 128; ++i)
        objects += R"({"a":)";
    objects += "1";
    objects.append(128, '}');
    auto o = json::parse(objects);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message, "recursion limit exceeded");

    json::ParseOptions none;
    none.max_depth = 0;
    EXPECT_FALSE(json::parse("[]", none).has_value());
    EXPECT_TRUE(json::parse("1", none).has_value());
    json::ParseOptions shallow;
    shallow.max_depth = 3;
    EXPECT_TRUE(json::parse("[[1]]", shallow).has_value());
    EXPECT_FALSE(json::parse("[[[1]]]", shallow).has_value());
}

TEST(JsonParse, NumberKinds) {
    struct Case {
        std::string text;
        json::Kind kind;
    };
    const Case cases[] = {
        {"0", json::Kind::unsigned_integer},
        {"18446744073709551615", json::Kind::unsigned_integer},
        {"18446744073709551616", json::Kind::floating},
        {"-1", json::Kind::negative_integer},
        {"-9223372036854775808", json::Kind::negative_integer},
        {"-9223372036854775809", json::Kind::floating},
        {"-0", json::Kind::floating},
        {"1.0", json::Kind::floating},
        {"1E2", json::Kind::floating},
        {"1e-400", json::Kind::floating},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    EXPECT_EQ(json::parse("18446744073709551615")->as_u64(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(json::parse("18446744073709551616")->as_double(), 18446744073709551616.0);
    auto neg_zero = json::parse("-0");
    EXPECT_TRUE(std::signbit(neg_zero->as_double()));
    EXPECT_EQ(json::to_string(*neg_zero), "-0.0");
    EXPECT_EQ(json::parse("1e-400")->as_double(), 0.0);
    EXPECT_EQ(json::parse("0e999999999999")->as_double(), 0.0);
    EXPECT_EQ(json::parse("2.5E+2")->as_double(), 250.0);
    // Closest double, not an accumulation of rounding errors.
    EXPECT_EQ(json::parse("0.1")->as_double(), 0.1);
    EXPECT_EQ(json::parse("2.2250738585072014e-308")->as_double(), DBL_MIN);
}

TEST(JsonParse, StringsAndEscapes) {
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0000")", std::string("\0", 1)},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\"a long string that crosses the sixteen byte blocks \\n and keeps going\"",
         "a long string that crosses the sixteen byte blocks \n and keeps going"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
        ASSERT_TRUE(v->is_string());
        EXPECT_EQ(v->as_string(), c.value) << c.text;
    }
}

TEST(JsonParse, ObjectsKeepKeysInByteOrderAndLastDuplicateWins) {
    auto v = json::parse(R"({"b":1,"a":2,"B":3,"é":4,"z":5})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::to_string(*v), R"({"B":3,"a":2,"b":1,"z":5,"é":4})");
    EXPECT_EQ(v->find("a")->as_u64(), 2u);
    EXPECT_EQ((*v)["missing"].kind(), json::Kind::null);

    auto d = json::parse(R"({"a":1,"b":0,"a":2})");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(json::to_string(*d), R"({"a":2,"b":0})");
    EXPECT_EQ(d->as_object().duplicates().size(), 2u);

    // Many members take the binary-search path.
    std::string big = "{";
    for (int i = 30; i >= 0; --i)
        big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    big.back() = '}';
    auto b = json::parse(big);
    ASSERT_TRUE(b.has_value());
    for (int i = 0; i <= 30; ++i) {
        const json::Value* m = b->find("k" + std::to_string(i));
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->as_u64(), static_cast<std::uint64_t>(i));
    }
}

TEST(JsonWrite, FloatTexts) {
    struct Case {
        double value;
        std::string text;
    };
    const Case doubles[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {12.34, "12.34"},
        {1e20, "1e20"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {DBL_MAX, "1.7976931348623157e308"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::nan(""), "null"},
        {HUGE_VAL, "null"},
        {-HUGE_VAL, "null"},
    };
    for (const auto& c : doubles)
        EXPECT_EQ(json::format_f64(c.value), c.text) << c.text;

    struct FCase {
        float value;
        std::string text;
    };
    const FCase floats[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {16777216.0f, "16777216.0"},
        {1e10f, "10000000000.0"},
        {1e13f, "1e13"},
        {1e-5f, "0.00001"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
    };
    for (const auto& c : floats)
        EXPECT_EQ(json::format_f32(c.value), c.text) << c.text;
    EXPECT_EQ(json::to_string(json::Value(0.1f)), "0.1");
    EXPECT_EQ(json::to_string(json::Value(0.1)), "0.1");
}

TEST(JsonWrite, FloatsRoundTripThroughText) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string text = json::format_f64(d);
        auto back = json::parse(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(back->as_double(), d) << text;
        // No shorter text would do: dropping the last significant digit changes the value.
    }
    for (int i = 0; i < 20000; ++i) {
        auto bits = static_cast<std::uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f)) continue;
        std::string text = json::format_f32(f);
        ASSERT_EQ(static_cast<float>(json::parse(text)->as_double()), f) << text;
    }
}

TEST(JsonWrite, EscapesStrings) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/\xc3\xa9", "\"\x7f/\xc3\xa9\""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(json::to_string(json::Value(in)), out);
        // And the text reads back to the same string.
        EXPECT_EQ(json::parse(out)->as_string(), in);
    }
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
    auto v = json::parse(R"({"c":{},"a":[1,{"b":[]},-3,true,null],"s":"x"})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::to_string(*v), R"({"a":[1,{"b":[]},-3,true,null],"c":{},"s":"x"})");
    EXPECT_EQ(json::to_string_pretty(*v),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": []\n"
              "    },\n"
              "    -3,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"s\": \"x\"\n"
              "}");
    EXPECT_EQ(json::to_string_pretty(json::Value::array()), "[]");
}

TEST(JsonWrite, StreamingWriterKeepsFieldOrderAndMatchesTreeLayout) {
    for (json::Style style : {json::Style::compact, json::Style::pretty}) {
        std::string out;
        json::Writer w(out, style);
        std::optional<int> absent;
        std::optional<int> present = 7;
        w.begin_object()
            .member("z", 1)
            .member("a", "text")
            .member_if("skipped", absent)
            .member_if("kept", present)
            .key("list")
            .begin_array()
            .value(-2)
            .value(0.5)
            .value(0.1f)
            .null()
            .begin_object()
            .end_object()
            .end_array()
            .member("nested", json::Value(json::Object{{"y", 2}, {"x", 1}}))
            .end_object();
        json::Value same(json::Object::ordered({
            {"z", 1},
            {"a", "text"},
            {"kept", 7},
            {"list", json::Value::array({-2, 0.5, 0.1f, nullptr, json::Value::object()})},
            {"nested", json::Value(json::Object{{"y", 2}, {"x", 1}})},
        }));
        std::string expected =
            style == json::Style::pretty ? json::to_string_pretty(same) : json::to_string(same);
        EXPECT_EQ(out, expected);
    }
    std::string out;
    json::Writer(out).begin_object().member("b", 1).member("a", 2).end_object();
    EXPECT_EQ(out, R"({"b":1,"a":2})");
}

TEST(JsonValue, EqualityAndCopies) {
    auto a = json::parse(R"({"x":[1,"long string value here",{"k":null}],"y":1.5})");
    json::Value b = *a;
    EXPECT_EQ(*a, b);
    b["x"] = json::Value("changed");
    EXPECT_NE(*a, b);
    // Integer and float kinds stay apart, as in the peers' model.
    EXPECT_NE(json::Value(1), json::Value(1.0));
    EXPECT_EQ(json::Value(-1), *json::parse("-1"));
    EXPECT_EQ(json::Value(json::Object::ordered({{"b", 1}, {"a", 2}})),
              json::Value(json::Object{{"a", 2}, {"b", 1}}));
}

TEST(JsonValue, CheckedConversions) {
    EXPECT_EQ(json::Value(5).get_i64(), 5);
    EXPECT_EQ(json::Value(-5).get_u64(), std::nullopt);
    EXPECT_EQ(json::Value(std::numeric_limits<std::uint64_t>::max()).get_i64(), std::nullopt);
    EXPECT_EQ(json::Value(-5).get_f64(), -5.0);
    EXPECT_EQ(json::Value("x").get_f64(), std::nullopt);
    EXPECT_EQ(json::Value("x").get_string(), "x");
}

// ---------------------------------------------------------------------------------------------
// Typed reading

struct Rec {
    std::string name;
    bool flag = false;
    std::optional<std::uint32_t> n;
    std::vector<std::string> tags;
};

json::Result<Rec> read_rec(const json::Value& v, json::Unknown unknown) {
    json::ObjectReader r(v, "struct Rec", unknown);
    Rec rec;
    r.required("name", rec.name);
    r.defaulted("flag", rec.flag);
    r.optional("n", rec.n);
    r.defaulted("tags", rec.tags);
    ZZ_RETURN_IF_ERROR(r.finish());
    return rec;
}

json::Result<Rec> read_strict(const json::Value& v) {
    return read_rec(v, json::Unknown::deny);
}

TEST(JsonRead, TypedErrorsAreReportedInTextOrderWithPositions) {
    const ErrorCase cases[] = {
        {R"({"name":"x","flag":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        {R"({"flag":true})", "missing field `name` at line 1 column 13"},
        {R"({"name":"x","bogus":1})",
         "unknown field `bogus`, expected one of `name`, `flag`, `n`, `tags` at line 1 column 19"},
        {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","flag":true,"name":"b","name":"c"})",
         "duplicate field `name` at line 1 column 30"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"x","n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        {R"({"name":"x","n":5000000000})",
         "invalid value: integer `5000000000`, expected u32 at line 1 column 26"},
        {R"({"name":"x","n":1.5})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
        {R"({"name":"x","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
        {R"({"name":"x","tags":["a",2]})",
         "invalid type: integer `2`, expected a string at line 1 column 25"},
        {R"("str")", "invalid type: string \"str\", expected struct Rec at line 1 column 5"},
        {R"({"flag":"no","bogus":1})",
         "invalid type: string \"no\", expected a boolean at line 1 column 12"},
        {R"({"bogus":1,"flag":"no"})",
         "unknown field `bogus`, expected one of `name`, `flag`, `n`, `tags` at line 1 column 8"},
        {"{\n  \"name\": \"x\",\n  \"flag\": 1\n}",
         "invalid type: integer `1`, expected a boolean at line 3 column 11"},
        {R"({"name":"x",})", "trailing comma at line 1 column 13"},
    };
    for (const auto& c : cases) {
        auto r = json::from_str(c.input, read_strict);
        ASSERT_FALSE(r.has_value()) << "accepted: " << c.input;
        EXPECT_EQ(r.error().to_string(), c.expected) << "input: " << c.input;
    }
}

TEST(JsonRead, AcceptsValidRecordsAndIgnoresUnknownWhenAllowed) {
    auto r = json::from_str(R"({"name":"x","n":null,"tags":["a","b"]})", read_strict);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->name, "x");
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(r->n, std::nullopt);
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));

    auto lax = json::from_str(R"({"name":"y","extra":[1],"n":4})", [](const json::Value& v) {
        return read_rec(v, json::Unknown::allow);
    });
    ASSERT_TRUE(lax.has_value());
    EXPECT_EQ(lax->n, 4u);
}

TEST(JsonRead, ErrorsOnBuiltValuesHaveNoPosition) {
    auto r = json::decode<bool>(json::Value(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid type: integer `1`, expected a boolean");
    auto m = read_strict(json::Value(json::Object{{"flag", true}}));
    EXPECT_EQ(m.error().to_string(), "missing field `name`");
}

TEST(JsonRead, IntegerRanges) {
    struct Case {
        std::string text;
        std::string error;  // empty when accepted
    };
    const Case i32_cases[] = {
        {"2147483647", ""},
        {"-2147483648", ""},
        {"2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"1.0", "invalid type: floating point `1.0`, expected i32"},
        {"\"1\"", "invalid type: string \"1\", expected i32"},
    };
    for (const auto& c : i32_cases) {
        auto r = json::decode<std::int32_t>(*json::parse(c.text));
        EXPECT_EQ(r.has_value() ? "" : r.error().message, c.error) << c.text;
    }
    EXPECT_EQ(json::decode<std::uint64_t>(*json::parse("-1")).error().message,
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(json::decode<std::uint8_t>(*json::parse("256")).error().message,
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(json::decode<std::int64_t>(*json::parse("9223372036854775808")).error().message,
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(*json::decode<double>(*json::parse("7")), 7.0);
    EXPECT_EQ(json::decode<double>(*json::parse("true")).error().message,
              "invalid type: boolean `true`, expected f64");
}

TEST(JsonRead, FieldListForms) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(json::Error::unknown_field("k", V{}).message,
              "unknown field `k`, there are no fields");
    EXPECT_EQ(json::Error::unknown_field("k", V{"a"}).message, "unknown field `k`, expected `a`");
    EXPECT_EQ(json::Error::unknown_field("k", V{"a", "b"}).message,
              "unknown field `k`, expected `a` or `b`");
    EXPECT_EQ(json::Error::unknown_variant("k", V{"a", "b", "c"}).message,
              "unknown variant `k`, expected one of `a`, `b`, `c`");
}

TEST(JsonRead, DescribesUnexpectedValues) {
    const std::pair<json::Value, std::string> cases[] = {
        {json::Value(), "null"},
        {json::Value(false), "boolean `false`"},
        {json::Value(-3), "integer `-3`"},
        {json::Value(1e20), "floating point `1e20`"},
        {json::Value("a\"b\n\x01"), "string \"a\\\"b\\n\\u{1}\""},
        {json::Value::array(), "sequence"},
        {json::Value::object(), "map"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(json::describe(v), text);
}

TEST(JsonRead, NestedRecordsAndMaps) {
    auto r =
        json::from_str("{\"m\": {\"a\": [1, 2], \"b\": [3, \"x\"]}}", [](const json::Value& v) {
            json::ObjectReader o(v, "struct Outer", json::Unknown::deny);
            std::map<std::string, std::vector<int>> m;
            o.required("m", m);
            auto st = o.finish();
            return st ? json::Result<decltype(m)>(m) : std::unexpected(st.error());
        });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "invalid type: string \"x\", expected i32 at line 1 column 32");
}

TEST(JsonRead, CallerChecksKnownFieldsAndRawAccess) {
    struct Out {
        std::string mode;
        const json::Value* extra = nullptr;
    };
    auto read = [](const json::Value& v) -> json::Result<std::string> {
        json::ObjectReader r(v, "struct Mode", json::Unknown::deny);
        std::string mode;
        r.required("mode", mode);
        r.known("legacy");
        const json::Value* extra = r.get("extra");
        if (mode != "fast" && mode != "slow")
            r.reject("mode", json::Error::unknown_variant(mode, {"fast", "slow"}));
        if (extra && !extra->is_object())
            r.reject("extra", json::Error::invalid_type(*extra, "a map"));
        ZZ_RETURN_IF_ERROR(r.finish());
        return mode;
    };
    const ErrorCase cases[] = {
        {R"({"mode":"warp"})",
         "unknown variant `warp`, expected `fast` or `slow` at line 1 column 14"},
        {R"({"extra":[1],"mode":"warp"})",
         "invalid type: sequence, expected a map at line 1 column 9"},
        {R"({"mode":"fast","other":1})",
         "unknown field `other`, expected one of `mode`, `legacy`, `extra` at line 1 column 22"},
    };
    for (const auto& c : cases) {
        auto r = json::from_str(c.input, read);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().to_string(), c.expected) << c.input;
    }
    EXPECT_EQ(json::from_str(R"({"mode":"slow","legacy":true,"extra":{}})", read).value(), "slow");
}

}  // namespace
