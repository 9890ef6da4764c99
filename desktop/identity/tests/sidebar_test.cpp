#include "identity/sidebar.hpp"

#include <gtest/gtest.h>

#include "test_keys.hpp"

#include "support/encoding.hpp"

namespace identity {
namespace {

json::Value parse(std::string_view text) {
    return parse_json(text);
}

struct Case {
    std::string name;
    std::string coordinate;
    std::string payload;    // JSON text
    std::string_view want;  // empty: valid
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto r = validate_sidebar_payload(c.coordinate, parse(c.payload));
        if (c.want.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.want) << c.name;
        }
    }
}

constexpr std::string_view P = kInvalidSidebarPayload;
constexpr std::string_view M = kInvalidSidebarMeta;
constexpr std::string_view D = kSidebarDisagrees;

std::string hex64(char c = 'a') {
    return std::string(64, c);
}

std::string channels(std::size_t n, std::string_view flag) {
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ",";
        out +=
            "\"ch" + std::to_string(i) + "\":{\"" + std::string(flag) + "\":true,\"updatedAt\":1}";
    }
    return out + "}";
}

std::string groups(std::size_t n, std::string_view value) {
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ",";
        out += "\"g" + std::to_string(i) + "\":\"" + std::string(value) + "\"";
    }
    return out + "}";
}

TEST(SidebarCoordinates, TheNine) {
    for (const char* c :
         {"main-agent", "channel-stars", "channel-mutes", "channel-sort", "channel-workspace-sort",
          "channel-filter", "channel-workspace-filter", "channel-sections", "channel-workspaces"})
        EXPECT_TRUE(sidebar_coordinate(c)) << c;
    for (const char* c : {"", "channel-sort ", "Channel-sort", "read-state", "channel"})
        EXPECT_FALSE(sidebar_coordinate(c)) << c;
    EXPECT_EQ(validate_sidebar_payload("channel", parse(R"({"version":1})")).error(), P);
}

TEST(SidebarPayload, MainAgentAndFlags) {
    std::string emoji_key;
    for (int i = 0; i < 128; ++i)
        emoji_key += "\xF0\x9F\x98\x80";
    check({
        {"agent null", "main-agent", R"({"version":1,"agent":null})", ""},
        {"agent hex", "main-agent", R"({"version":1,"agent":")" + hex64() + "\"}", ""},
        {"version 1.0", "main-agent", R"({"version":1.0,"agent":null})", P},
        {"version string", "main-agent", R"({"version":"1","agent":null})", P},
        {"no version", "main-agent", R"({"agent":null})", P},
        {"extra key", "main-agent", R"({"version":1,"agent":null,"x":1})", P},
        {"upper-case agent", "main-agent", R"({"version":1,"agent":")" + hex64('A') + "\"}", P},
        {"63-digit agent", "main-agent", R"({"version":1,"agent":")" + hex64().substr(1) + "\"}",
         P},
        {"not an object", "main-agent", "[1]", P},
        {"500 stars", "channel-stars",
         R"({"version":1,"channels":)" + channels(500, "starred") + "}", ""},
        {"501 stars", "channel-stars",
         R"({"version":1,"channels":)" + channels(501, "starred") + "}", P},
        {"key of 256 units", "channel-stars",
         R"({"version":1,"channels":{")" + emoji_key + R"(":{"starred":true,"updatedAt":1}}})", ""},
        {"key of 257 units", "channel-stars",
         R"({"version":1,"channels":{"x)" + emoji_key + R"(":{"starred":true,"updatedAt":1}}})", P},
        {"key of spaces", "channel-stars",
         R"({"version":1,"channels":{"  ":{"starred":true,"updatedAt":1}}})", P},
        {"updatedAt -0", "channel-stars",
         R"({"version":1,"channels":{"a":{"starred":false,"updatedAt":-0}}})", ""},
        {"updatedAt 1.5", "channel-stars",
         R"({"version":1,"channels":{"a":{"starred":false,"updatedAt":1.5}}})", ""},
        {"updatedAt -1", "channel-stars",
         R"({"version":1,"channels":{"a":{"starred":false,"updatedAt":-1}}})", P},
        {"muted in stars", "channel-stars",
         R"({"version":1,"channels":{"a":{"muted":true,"updatedAt":1}}})", P},
        {"muted in mutes", "channel-mutes",
         R"({"version":1,"channels":{"a":{"muted":true,"updatedAt":1}},"other":1})", ""},
        {"no channels", "channel-mutes", R"({"version":1})", P},
    });
}

TEST(SidebarPayload, GroupModes) {
    check({
        {"filter all", "channel-filter", R"({"version":1,"groups":{"g":"all"}})", ""},
        {"filter recent", "channel-filter", R"({"version":1,"groups":{"g":"recent"}})", P},
        {"sort recent", "channel-sort", R"({"version":1,"groups":{"g":"recent"}})", ""},
        {"sort any string", "channel-sort", R"({"version":1,"groups":{"":"whatever"}})", ""},
        {"sort number", "channel-sort", R"({"version":1,"groups":{"g":1}})", P},
        {"no groups", "channel-sort", R"({"version":1})", P},
        {"one day", "channel-filter",
         R"({"version":1,"groups":{},"activeWindowSeconds":{"w":86400}})", ""},
        {"365 days", "channel-filter",
         R"({"version":1,"groups":{},"activeWindowSeconds":{"w":31536000}})", ""},
        {"0 s", "channel-filter", R"({"version":1,"groups":{},"activeWindowSeconds":{"w":0}})", P},
        {"90000 s", "channel-filter",
         R"({"version":1,"groups":{},"activeWindowSeconds":{"w":90000}})", P},
        {"366 days", "channel-filter",
         R"({"version":1,"groups":{},"activeWindowSeconds":{"w":31622400}})", P},
        {"empty window key", "channel-filter",
         R"({"version":1,"groups":{},"activeWindowSeconds":{"":86400}})", P},
        {"empty group key", "channel-filter", R"({"version":1,"groups":{"":"all"}})", ""},
        {"workspace sort 205", "channel-workspace-sort",
         R"({"version":1,"groups":)" + groups(205, "x") + "}", ""},
        {"workspace sort 206", "channel-workspace-sort",
         R"({"version":1,"groups":)" + groups(206, "x") + "}", P},
        {"sort 104", "channel-sort", R"({"version":1,"groups":)" + groups(104, "x") + "}", ""},
        {"sort 105", "channel-sort", R"({"version":1,"groups":)" + groups(105, "x") + "}", P},
        {"workspace filter values", "channel-workspace-filter",
         R"({"version":1,"groups":{"a":"unreads","b":"active"}})", ""},
        {"workspace filter recent", "channel-workspace-filter",
         R"({"version":1,"groups":{"a":"recent"}})", P},
    });
}

const std::string kSections =
    R"("sections":[{"id":"s1","name":"One","order":2.5},{"id":"s2","name":"Two","order":-1,"icon":"x"}])";

TEST(SidebarPayload, Sections) {
    check({
        {"valid", "channel-sections",
         R"({"version":1,)" + kSections + R"(,"assignments":{"c":"s1","d":"nowhere"}})", ""},
        {"no assignments", "channel-sections", R"({"version":1,)" + kSections + "}", P},
        {"duplicate id", "channel-sections",
         R"({"version":1,"sections":[{"id":"a","name":"A","order":1},{"id":"a","name":"B","order":2}],"assignments":{}})",
         P},
        {"icon null", "channel-sections",
         R"({"version":1,"sections":[{"id":"a","name":"A","order":1,"icon":null}],"assignments":{}})",
         P},
        {"blank name", "channel-sections",
         R"({"version":1,"sections":[{"id":"a","name":" ","order":1}],"assignments":{}})", P},
        {"no order", "channel-sections",
         R"({"version":1,"sections":[{"id":"a","name":"A"}],"assignments":{}})", P},
        {"assignment to blank", "channel-sections",
         R"({"version":1,"sections":[],"assignments":{"c":""}})", P},
    });
}

std::string workspaces(std::string members) {
    return R"({"version":1,"sectionOrder":["dms","group:x"],"sections":[{"id":"s1","name":"One","order":0},{"id":"s2","name":"Two","order":1}])"
           + members + "}";
}

std::string filed_ids(std::size_t n, std::size_t first = 0) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ",";
        out += "\"item" + std::to_string(first + i) + "\"";
    }
    return out + "]";
}

TEST(SidebarPayload, Workspaces) {
    const std::string b64_32 =
        "~" + support::base64_encode(std::string(32, 'x'), support::Base64::standard_unpadded);
    check({
        {"assignments", "channel-workspaces", workspaces(R"(,"assignments":{"c":"s1"})"), ""},
        {"meta refused", "channel-workspaces", workspaces(R"(,"assignments":{},"meta":{"v":1})"),
         P},
        {"unknown key", "channel-workspaces", workspaces(R"(,"assignments":{},"x":1)"), P},
        {"group rest a space", "channel-workspaces",
         R"({"version":1,"sectionOrder":["group: "],"sections":[],"assignments":{}})", P},
        {"dms twice", "channel-workspaces",
         R"({"version":1,"sectionOrder":["dms","dms"],"sections":[],"assignments":{}})", P},
        {"unknown order entry", "channel-workspaces",
         R"({"version":1,"sectionOrder":["inbox"],"sections":[],"assignments":{}})", P},
        {"legacy closed false", "channel-workspaces",
         workspaces(R"(,"assignments":{},"legacyImportClosed":false)"), P},
        {"legacy closed true", "channel-workspaces",
         workspaces(R"(,"assignments":{},"legacyImportClosed":true)"), ""},
        {"legacy closed with unfiled", "channel-workspaces",
         workspaces(R"(,"assignments":{},"legacyImportClosed":true,"unfiled":["a"])"), P},
        {"unfiled duplicate", "channel-workspaces",
         workspaces(R"(,"assignments":{},"unfiled":["a","a"])"), P},
        {"removed __proto__", "channel-workspaces",
         workspaces(R"(,"assignments":{},"removedSections":["__proto__"])"), P},
        {"same name in both lists", "channel-workspaces",
         workspaces(R"(,"assignments":{},"removedSections":["a"],"unfiled":["a"])"), ""},
        {"packed without filings", "channel-workspaces",
         workspaces(R"(,"assignments":{},"packedUnfiled":["x"])"), P},
        {"packed with unfiled", "channel-workspaces",
         workspaces(R"(,"filings":{"s1":["a"]},"packedUnfiled":["x"],"unfiled":["y"])"), P},
        {"packed with filings", "channel-workspaces",
         workspaces(R"(,"filings":{"s1":["a"]},"packedUnfiled":["x",")" + b64_32 + "\"]"), ""},
        {"packed invalid id", "channel-workspaces",
         workspaces(R"(,"filings":{"s1":["a"]},"packedUnfiled":["~"])"), P},
        {"filing empty", "channel-workspaces", workspaces(R"(,"filings":{"s1":[]})"), P},
        {"filing unknown section", "channel-workspaces", workspaces(R"(,"filings":{"s9":["a"]})"),
         P},
        {"filed twice", "channel-workspaces", workspaces(R"(,"filings":{"s1":["a"],"s2":["a"]})"),
         P},
        {"filings and assignments", "channel-workspaces",
         workspaces(R"(,"filings":{"s1":["a"]},"assignments":{})"), P},
        {"no items", "channel-workspaces", workspaces(""), P},
        {"2000 filed", "channel-workspaces",
         workspaces(R"(,"filings":{"s1":)" + filed_ids(1000) + R"(,"s2":)" + filed_ids(1000, 1000)
                    + "}"),
         ""},
        {"2001 filed", "channel-workspaces",
         workspaces(R"(,"filings":{"s1":)" + filed_ids(1000) + R"(,"s2":)" + filed_ids(1001, 1000)
                    + "}"),
         P},
        {"legacy template", "channel-workspaces",
         workspaces(R"(,"assignments":{},"legacyTemplates":{"Design":"kit_v-2"})"), ""},
        {"legacy template bad value", "channel-workspaces",
         workspaces(R"(,"assignments":{},"legacyTemplates":{"Design":"kit v2"})"), P},
        {"no sectionOrder", "channel-workspaces", R"({"version":1,"sections":[],"assignments":{}})",
         P},
    });
}

TEST(SidebarPayload, UnifiedOnlyBits) {
    // 2 sections and 11 filed items: N = 13 bits in 2 bytes, the second below 32.
    const std::string filings = R"(,"filings":{"s1":)" + filed_ids(11) + "}";
    const auto bits = [](std::string bytes) {
        return support::base64_encode(bytes, support::Base64::standard_unpadded);
    };
    check({
        {"13 bits", "channel-workspaces",
         workspaces(filings + R"(,"unifiedOnly":")" + bits("\xff\x1f") + "\""), ""},
        {"bit 13 set", "channel-workspaces",
         workspaces(filings + R"(,"unifiedOnly":")" + bits("\xff\x20") + "\""), P},
        {"one byte short", "channel-workspaces",
         workspaces(filings + R"(,"unifiedOnly":")" + bits("\xff") + "\""), P},
        {"padded", "channel-workspaces",
         workspaces(filings + R"(,"unifiedOnly":")"
                    + support::base64_encode(std::string("\x01\x01")) + "\""),
         P},
        {"empty when nothing", "channel-workspaces",
         R"({"version":1,"sectionOrder":[],"sections":[],"assignments":{},"unifiedOnly":""})", ""},
        {"empty with items", "channel-workspaces", workspaces(filings + R"(,"unifiedOnly":"")"), P},
    });
}

std::string reg(std::string value, std::uint64_t stamp = 1,
                std::string writer = "0123456789abcdef") {
    return "[" + std::to_string(stamp) + ",\"" + writer + "\"," + value + "]";
}

TEST(SidebarMeta, Registers) {
    struct MetaCase {
        std::string name;
        std::string coordinate;
        std::string meta;
        bool plugin;
        bool ok;
    };
    const std::vector<MetaCase> cases = {
        {"only v sections", "channel-sections", R"({"v":1})", false, true},
        {"only v sort", "channel-sort", R"({"v":1})", false, true},
        {"v 1.0", "channel-sort", R"({"v":1.0})", false, false},
        {"unknown key", "channel-sort", R"({"v":1,"s":{}})", false, false},
        {"g in sections", "channel-sections", R"({"v":1,"g":{}})", false, false},
        {"max stamp", "channel-sort", R"({"v":1,"g":{"k":)" + reg("null", 9007199254740991) + "}}",
         false, true},
        {"stamp too large", "channel-sort",
         R"({"v":1,"g":{"k":)" + reg("null", 9007199254740992) + "}}", false, false},
        {"writer of 15", "channel-sort",
         R"({"v":1,"g":{"k":)" + reg("null", 1, "0123456789abcde") + "}}", false, false},
        {"writer of 17", "channel-sort",
         R"({"v":1,"g":{"k":)" + reg("null", 1, "0123456789abcdef0") + "}}", false, false},
        {"writer upper", "channel-sort",
         R"({"v":1,"g":{"k":)" + reg("null", 1, "0123456789ABCDEF") + "}}", false, false},
        {"register of two", "channel-sort", R"({"v":1,"g":{"k":[1,"0123456789abcdef"]}})", false,
         false},
        {"register of four", "channel-sort", R"({"v":1,"g":{"k":[1,"0123456789abcdef",null,1]}})",
         false, false},
        {"recent in sort", "channel-sort", R"({"v":1,"g":{"k":)" + reg("\"recent\"") + "}}", false,
         true},
        {"recent in filter", "channel-filter", R"({"v":1,"g":{"k":)" + reg("\"recent\"") + "}}",
         false, false},
        {"all in sort", "channel-sort", R"({"v":1,"g":{"k":)" + reg("\"all\"") + "}}", false,
         false},
        {"all in filter", "channel-filter", R"({"v":1,"g":{"k":)" + reg("\"all\"") + "}}", false,
         false},
        {"blank group key", "channel-sort", R"({"v":1,"g":{" ":)" + reg("null") + "}}", false,
         false},
        {"__proto__ key", "channel-sort", R"({"v":1,"g":{"__proto__":)" + reg("null") + "}}", false,
         false},
        {"plugin mode", "channel-sort",
         R"({"v":1,"g":{"k":)" + reg("\"plugin:acme/sorts/by-date\"") + "}}", true, true},
        {"plugin upper", "channel-sort",
         R"({"v":1,"g":{"k":)" + reg("\"plugin:Acme/sorts/x\"") + "}}", true, false},
        {"plugin two parts", "channel-sort", R"({"v":1,"g":{"k":)" + reg("\"plugin:a/b\"") + "}}",
         true, false},
        {"plugin four parts", "channel-sort",
         R"({"v":1,"g":{"k":)" + reg("\"plugin:a/b/c/d\"") + "}}", true, false},
        {"plugin empty part", "channel-sort", R"({"v":1,"g":{"k":)" + reg("\"plugin:a//c\"") + "}}",
         true, false},
        {"plugin leading dash", "channel-sort",
         R"({"v":1,"g":{"k":)" + reg("\"plugin:-a/b/c\"") + "}}", true, false},
        {"plugin null", "channel-sort", R"({"v":1,"g":{"k":)" + reg("null") + "}}", true, false},
        {"field color", "channel-sections", R"({"v":1,"s":{"a":{"color":)" + reg("\"red\"") + "}}}",
         false, false},
        {"order 1.5", "channel-sections", R"({"v":1,"s":{"a":{"order":)" + reg("1.5") + "}}}",
         false, false},
        {"order -3", "channel-sections", R"({"v":1,"s":{"a":{"order":)" + reg("-3") + "}}}", false,
         true},
        {"icon null", "channel-sections", R"({"v":1,"s":{"a":{"icon":)" + reg("null") + "}}}",
         false, true},
        {"live string", "channel-sections", R"({"v":1,"s":{"a":{"live":)" + reg("\"yes\"") + "}}}",
         false, false},
        {"assignment null", "channel-sections", R"({"v":1,"a":{"c":)" + reg("null") + "}}", false,
         true},
        {"assignment blank", "channel-sections", R"({"v":1,"a":{"c":)" + reg("\" \"") + "}}", false,
         false},
    };
    for (const auto& c : cases) {
        auto r = validate_sidebar_meta(c.coordinate, parse(c.meta), c.plugin);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error(), M) << c.name;
        }
    }
}

TEST(SidebarMeta, ProjectionOfSections) {
    // "b" and "\u{10000}x" tie on order 1: UTF-16 order puts the astral character (a high
    // surrogate, 0xD800) before U+E000, unlike byte order.
    const std::string meta =
        std::string(R"({"v":1,"s":{)") + R"("\uE000":{"live":)" + reg("true") + R"(,"name":)"
        + reg("\"P\"") + R"(,"order":)" + reg("1") + "}," + R"("\ud800\udc00x":{"live":)"
        + reg("true") + R"(,"name":)" + reg("\"Astral\"") + R"(,"order":)" + reg("1") + "},"
        + R"("b":{"live":)" + reg("true") + R"(,"name":)" + reg("\"B\"") + R"(,"order":)"
        + reg("-2") + R"(,"icon":)" + reg("\"i\"") + "}," + R"("dead":{"live":)" + reg("false")
        + R"(,"name":)" + reg("\"D\"") + "}," + R"("nameless":{"live":)" + reg("true") + "}},"
        + R"("a":{"c1":)" + reg("\"b\"") + R"(,"c2":)" + reg("\"dead\"") + R"(,"c3":)" + reg("null")
        + "}}";
    ASSERT_TRUE(validate_sidebar_meta("channel-sections", parse(meta), false));
    const json::Value projection = project_sidebar_meta("channel-sections", parse(meta));
    EXPECT_EQ(json::to_string(projection),
              "{\"assignments\":{\"c1\":\"b\"},\"sections\":["
              "{\"icon\":\"i\",\"id\":\"b\",\"name\":\"B\",\"order\":0},"
              "{\"id\":\"\xF0\x90\x80\x80x\",\"name\":\"Astral\",\"order\":1},"
              "{\"id\":\"\xEE\x80\x80\",\"name\":\"P\",\"order\":2}]}");

    // A payload agrees only when it lists exactly that projection.
    const std::string sections = json::to_string(projection["sections"]);
    const std::string agreeing = R"({"version":1,"sections":)" + sections
                                 + R"(,"assignments":{"c1":"b"},"meta":)" + meta + "}";
    EXPECT_TRUE(validate_sidebar_payload("channel-sections", parse(agreeing)));
    const std::string one_based =
        R"({"version":1,"sections":[{"icon":"i","id":"b","name":"B","order":1},{"id":"\ud800\udc00x","name":"Astral","order":2},{"id":"\uE000","name":"P","order":3}],"assignments":{"c1":"b"},"meta":)"
        + meta + "}";
    EXPECT_EQ(validate_sidebar_payload("channel-sections", parse(one_based)).error(), D);
    const std::string fraction =
        R"({"version":1,"sections":[{"icon":"i","id":"b","name":"B","order":0.0},{"id":"\ud800\udc00x","name":"Astral","order":1},{"id":"\uE000","name":"P","order":2}],"assignments":{"c1":"b"},"meta":)"
        + meta + "}";
    EXPECT_EQ(validate_sidebar_payload("channel-sections", parse(fraction)).error(), D);
    const std::string extra_assignment = R"({"version":1,"sections":)" + sections
                                         + R"(,"assignments":{"c1":"b","c2":"dead"},"meta":)" + meta
                                         + "}";
    EXPECT_EQ(validate_sidebar_payload("channel-sections", parse(extra_assignment)).error(), D);
    const std::string bad_meta =
        R"({"version":1,"sections":[],"assignments":{},"meta":{"v":1,"s":{"a":{"color":)" + reg("1")
        + "}}}}";
    EXPECT_EQ(validate_sidebar_payload("channel-sections", parse(bad_meta)).error(), M);
}

TEST(SidebarMeta, ProjectionOfGroupsAndPluginSort) {
    const std::string meta =
        R"({"v":1,"g":{"a":)" + reg("\"recent\"") + R"(,"b":)" + reg("null") + "}}";
    EXPECT_EQ(json::to_string(project_sidebar_meta("channel-sort", parse(meta))),
              R"({"groups":{"a":"recent"}})");
    check({
        {"agrees", "channel-sort", R"({"version":1,"groups":{"a":"recent"},"meta":)" + meta + "}",
         ""},
        {"workspace form agrees", "channel-workspace-sort",
         R"({"version":1,"groups":{"a":"recent"},"meta":)" + meta + "}", ""},
        {"extra group", "channel-sort",
         R"({"version":1,"groups":{"a":"recent","b":"alpha"},"meta":)" + meta + "}", D},
        {"filter meta in sort", "channel-sort",
         R"({"version":1,"groups":{},"meta":{"v":1,"g":{"a":)" + reg("\"unreads\"") + "}}}", M},
        {"plugin sort", "channel-sort",
         R"({"version":1,"groups":{},"pluginSort":{"v":1,"g":{"a":)"
             + reg("\"plugin:acme/sorts/by-date\"") + "}}}",
         ""},
        {"plugin sort without g", "channel-sort",
         R"({"version":1,"groups":{},"pluginSort":{"v":1}})", P},
        {"plugin sort bad mode", "channel-sort",
         R"({"version":1,"groups":{},"pluginSort":{"v":1,"g":{"a":)" + reg("\"recent\"") + "}}}",
         M},
        {"plugin sort ignored for filter", "channel-filter",
         R"({"version":1,"groups":{},"pluginSort":5})", ""},
    });
}

}  // namespace
}  // namespace identity
