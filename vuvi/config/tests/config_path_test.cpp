#include <gtest/gtest.h>

#include "tarnet_config/schema_types.hpp"
#include "tarnet_config/size.hpp"

namespace {

using tarnet_config::model::schema_types::ConfigPath;
using tarnet_config::model::schema_types::ConfigPathSegment;

TEST(ConfigPathTest, RenderedTextsParseToTheirCanonicalForm) {
    struct Case {
        std::string input;
        std::string canonical;
    };
    const Case cases[] = {
        {"", ""},
        {"models[0].model_fit.ctx_size", "models[0].model_fit.ctx_size"},
        {"a.", "a"},
        {"a..", "a"},
        {"a..b", "a.b"},
        {"[0]", "[0]"},
        {"[0][1]", "[0][1]"},
        {"a.[0]", "a[0]"},
        {"a[007]", "a[7]"},
        {"a[0]b", "a[0].b"},
        {"a[18446744073709551615]", "a[18446744073709551615]"},
        {"plugin[\"my notes\"].url", "plugin[\"my notes\"].url"},
        {"k[\"\"]", "k[\"\"]"},
        {"k[\"\\u{0000000041}\"]", "k[\"A\"]"},
        {"a]b", "a]b"},
        {"a b", "a b"},
        {"a\"b", "a\"b"},
    };
    for (const auto& c : cases) {
        auto p = ConfigPath::parse_rendered(c.input);
        ASSERT_TRUE(p.has_value()) << c.input;
        EXPECT_EQ(p->render(), c.canonical) << c.input;
    }
}

TEST(ConfigPathTest, MalformedTextsFailWithTheWholeInput) {
    const std::string cases[] = {".",
                                 ".a",
                                 "a[",
                                 "a[0",
                                 "a[]",
                                 "a[-1]",
                                 "a[+1]",
                                 "a[1x]",
                                 "a[x]",
                                 "a[\"abc",
                                 "a[\"abc\"",
                                 "a[\"abc\"x]",
                                 "a[18446744073709551616]",
                                 "k[\"\\u{d800}\"]",
                                 "k[\"\\u{110000}\"]",
                                 "k[\"\\u{100000041}\"]",
                                 "k[\"\\u41\"]",
                                 "k[\"\\q\"]",
                                 "k[\"\\u{}\"]",
                                 "k[\"\\u{4g}\"]"};
    for (const auto& c : cases) {
        auto p = ConfigPath::parse_rendered(c);
        ASSERT_FALSE(p.has_value()) << c;
        EXPECT_EQ(p.error(), "invalid config path `" + c + "`");
    }
}

TEST(ConfigPathTest, SegmentsOfParsedPaths) {
    auto p = ConfigPath::parse_rendered("a[0]b[\"x\"]");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->segments.size(), 4u);
    EXPECT_EQ(p->segments[0], ConfigPathSegment::field("a"));
    EXPECT_EQ(p->segments[1], ConfigPathSegment::at(0));
    EXPECT_EQ(p->segments[2], ConfigPathSegment::field("b"));
    EXPECT_EQ(p->segments[3], ConfigPathSegment::key("x"));
}

TEST(ConfigPathTest, KeyEscapesRenderAndRoundTrip) {
    struct Case {
        std::string key;
        std::string rendered;
    };
    const Case cases[] = {
        {"tab\there", "x[\"tab\\there\"]"},
        {"e\xCC\x81", "x[\"e\\u{301}\"]"},  // combining acute accent
        {"a\xC2\xA0"
         "b",
         "x[\"a\\u{a0}b\"]"},                   // no-break space
        {"caf\xC3\xA9", "x[\"caf\xC3\xA9\"]"},  // accented letter stays
        {"it's", "x[\"it's\"]"},
        {"\xF0\x9F\x98\x80", "x[\"\xF0\x9F\x98\x80\"]"},  // emoji stays
        {"q\"b\\", "x[\"q\\\"b\\\\\"]"},
        {std::string("nul\0x", 5), "x[\"nul\\0x\"]"},
        {"cr\rlf\n", "x[\"cr\\rlf\\n\"]"},
        {"\xE2\x80\xA8", "x[\"\\u{2028}\"]"},  // line separator
    };
    for (const auto& c : cases) {
        ConfigPath p = ConfigPath::field("x");
        p.push_key(c.key);
        EXPECT_EQ(p.render(), c.rendered);
        auto back = ConfigPath::parse_rendered(p.render());
        ASSERT_TRUE(back) << c.rendered;
        EXPECT_EQ(*back, p) << c.rendered;
    }
}

TEST(ConfigPathTest, FieldNamesThatCannotSurviveARoundTrip) {
    ConfigPath p = ConfigPath::from_fields({"a", ""});
    EXPECT_EQ(p.render(), "a.");
    EXPECT_EQ(*ConfigPath::parse_rendered("a."), ConfigPath::field("a"));
}

TEST(ConfigPathTest, BuiltInLayoutNormalisation) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"models[2].name", "models.<model-ref>.name"},
        {"plugin[0].url", "plugin.<plugin-name>.url"},
        {"models[1]", "models.<model-ref>"},
        {"x[1].y", "x[1].y"},
        {"plugin[\"k\"].url", "plugin[\"k\"].url"},
        {"gpu.parallel", "gpu.parallel"},
        {"models[0][1]", "models.<model-ref>[1]"},
        {"models", "models"},
    };
    for (const auto& c : cases) {
        auto p = ConfigPath::parse_rendered(c.in);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->normalize_builtin_layout().render(), c.out) << c.in;
        EXPECT_EQ(p->render(), c.in) << "the original is unchanged";
    }
}

TEST(ConfigPathTest, Ordering) {
    auto P = [](const char* t) { return *ConfigPath::parse_rendered(t); };
    EXPECT_LT(P("a"), P("a[0]"));
    EXPECT_LT(P("a[0]"), P("a[\"x\"]"));
    EXPECT_LT(P("a"), P("a.b"));
    EXPECT_LT(P("[1]"), P("[2]"));
    EXPECT_LT(P("[2]"), P("[10]"));
    EXPECT_LT(P("ab"), P("abc"));
    EXPECT_LT(P("x.a"), P("x[0]"));       // field before index
    EXPECT_LT(P("x[5]"), P("x[\"a\"]"));  // index before key
}

TEST(ConfigPathTest, JsonForm) {
    using tarnet_config::model::schema_types::to_json;
    EXPECT_EQ(to_json(ConfigPath{}), "{}");
    EXPECT_EQ(
        to_json(*ConfigPath::parse_rendered("a[2][\"k\"]")),
        R"({"segments":[{"kind":"field","name":"a"},{"kind":"index","index":2},{"kind":"key","name":"k"}]})");
}

TEST(IecSizeTest, Table) {
    using tarnet_config::size::parse_iec_size;
    const std::string suffix = "size must use an explicit IEC suffix: KiB, MiB, GiB, or TiB";
    const std::string whole = "size must be a positive whole number with an IEC suffix";
    const std::string zero = "size must be greater than zero";
    const std::string large = "size is too large";
    struct Case {
        std::string in;
        std::uint64_t value;
        std::string error;
    };
    const Case cases[] = {
        {"1KiB", 1024, ""},
        {"007KiB", 7168, ""},
        {" 3GiB ", 3221225472ull, ""},
        {"\t2MiB\n", 2097152, ""},
        {"16777215TiB", 18446742974197923840ull, ""},
        {"18014398509481983KiB", 18014398509481983ull * 1024, ""},
        {"3 GiB", 0, whole},
        {"1.5GiB", 0, whole},
        {"+1MiB", 0, whole},
        {"-1MiB", 0, whole},
        {"KiB", 0, whole},
        {"3gib", 0, suffix},
        {"3KB", 0, suffix},
        {"1B", 0, suffix},
        {"Ki", 0, suffix},
        {"", 0, suffix},
        {"0MiB", 0, zero},
        {"00MiB", 0, zero},
        {"16777216TiB", 0, large},
        {"18446744073709551616KiB", 0, large},
        {"18014398509481984KiB", 0, large},
    };
    for (const auto& c : cases) {
        auto r = parse_iec_size(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error().message;
            EXPECT_EQ(*r, c.value) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message, c.error) << c.in;
        }
    }
}

}  // namespace
