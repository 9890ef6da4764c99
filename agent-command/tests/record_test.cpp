// Connection records, URLs, JSON, digests, names and the open-files reading.
#include <gtest/gtest.h>

#include "connection.hpp"
#include "digest.hpp"
#include "entry.hpp"
#include "json.hpp"
#include "port_ownership.hpp"
#include "session.hpp"

namespace agent_command {
namespace {

struct RecordCase {
    const char* name;
    std::string text;
    std::string error;  // empty: must parse
};

TEST(ConnectionRecord, ReadsOrRejectsWithPosition) {
    const std::string url = R"("http://127.0.0.1:1/x")";
    const std::vector<RecordCase> cases = {
        {"empty headers", R"({"url":)" + url + R"(,"headers":[]})", ""},
        {"followed by a line feed", R"({"url":)" + url + R"(,"headers":[]})" + "\n", ""},
        {"extra member skipped",
         R"({"x":{"y":[1,2,{"z":null}]},"url":)" + url + R"(,"headers":[]})", ""},
        {"header extra member",
         R"({"url":)" + url + R"(,"headers":[{"name":"a","q":1,"value":"b"}]})", ""},
        {"missing headers", R"({"url":"http://127.0.0.1:1/x"})",
         "missing field `headers` at line 1 column 30"},
        {"missing url", R"({"headers":[]})", "missing field `url` at line 1 column 14"},
        {"duplicate url", R"({"url":"a","url":"b","headers":[]})",
         "duplicate field `url` at line 1 column 16"},
        {"duplicate header name", R"({"url":"a","headers":[{"name":"a","name":"b","value":"c"}]})",
         "duplicate field `name` at line 1 column 40"},
        {"missing header value", R"({"url":"a","headers":[{"name":"a"}]})",
         "missing field `value` at line 1 column 34"},
        {"second value", R"({"url":"a","headers":[]} {})",
         "trailing characters at line 1 column 26"},
        {"not an object", "[]",
         "invalid type: sequence, expected struct Connection at line 1 column 1"},
        {"url not a string", R"({"url":5,"headers":[]})",
         "invalid type: integer `5`, expected a string at line 1 column 8"},
        {"url an array", R"({"url":[1,2],"headers":[]})",
         "invalid type: sequence, expected a string at line 1 column 8"},
        {"headers an object", R"({"url":"a","headers":{"name":"a"}})",
         "invalid type: map, expected a sequence at line 1 column 22"},
        {"headers not an array", R"({"url":"a","headers":"x"})",
         R"(invalid type: string "x", expected a sequence at line 1 column 24)"},
        {"header not an object", R"({"url":"a","headers":[3]})",
         "invalid type: integer `3`, expected struct Header at line 1 column 23"},
        {"header name null", R"({"url":"a","headers":[{"name":null,"value":"v"}]})",
         "invalid type: null, expected a string at line 1 column 34"},
        {"position on a later line", "{\n  \"url\": \"a\",\n  \"headers\": true\n}",
         "invalid type: boolean `true`, expected a sequence at line 3 column 17"},
        {"empty input", "", "EOF while parsing a value at line 1 column 0"},
        {"header value not UTF-8",
         R"({"url":"a","headers":[{"name":"a","value":")"
         "\xff\"}]}",
         "invalid unicode code point at line 1 column 44"},
    };
    for (const auto& c : cases) {
        auto r = read_connection(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().text);
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().text, c.error) << c.name;
        }
    }
}

struct OpenCase {
    std::string url;
    std::string error;       // empty: opens
    std::string serialized;  // expected normalized URL when it opens
};

TEST(SessionOpen, AcceptsOnlyPlainHttpOnTheLoopbackAddress) {
    const std::string loop = "An app-held loopback connection is required";
    const std::vector<OpenCase> cases = {
        {"http://127.0.0.1:8080/mcp", "", "http://127.0.0.1:8080/mcp"},
        {"HTTP://127.1/agent", "", "http://127.0.0.1/agent"},
        {"http://127.0.0.1", "", "http://127.0.0.1/"},
        {"http://127.0.0.1:80/x", "", "http://127.0.0.1/x"},
        {"http://0x7f.0.0.1:9/", "", "http://127.0.0.1:9/"},
        {"http://2130706433:9/", "", "http://127.0.0.1:9/"},
        {"  http://127.0.0.1:9/a/./b/../c?q=1 2#frag ", "", "http://127.0.0.1:9/a/c?q=1%202#frag"},
        {"http:\\\\127.0.0.1:9\\a\\b", "", "http://127.0.0.1:9/a/b"},
        {"http://localhost:9/", loop, ""},
        {"https://127.0.0.1:9/", loop, ""},
        {"http://user@127.0.0.1:9/", loop, ""},
        {"http://:secret@127.0.0.1:9/", loop, ""},
        {"http://[::1]:9/", loop, ""},
        {"http://127.0.0.2:9/", loop, ""},
        {"ftp://127.0.0.1/", loop, ""},
        {"/relative/path", "relative URL without a base", ""},
        {"127.0.0.1:9/x", "relative URL without a base", ""},
        {"http://127.0.0.1:99999/", "invalid port number", ""},
        {"http://127.0.0.1:8a/", "invalid port number", ""},
        {"http://", "empty host", ""},
        {"http://user@/x", "empty host", ""},
        {"http://256.0.0.1/", "invalid IPv4 address", ""},
        {"http://1.2.3.4.5/", "invalid IPv4 address", ""},
        {"http://[::1/", "invalid IPv6 address", ""},
        {"http://[1:2:3]/", "invalid IPv6 address", ""},
        {"http://a<b/", "invalid domain character", ""},
        {"http://a%20b/", "invalid domain character", ""},
    };
    for (const auto& c : cases) {
        auto s = Session::open(Connection{c.url, {}});
        if (c.error.empty()) {
            ASSERT_TRUE(s.has_value()) << c.url << ": " << s.error().text;
            EXPECT_EQ(s->url.serialize(), c.serialized) << c.url;
            EXPECT_FALSE(s->advertised);
        } else {
            ASSERT_FALSE(s.has_value()) << c.url << " opened as " << s->url.serialize();
            EXPECT_EQ(s.error().text, c.error) << c.url;
        }
    }
}

TEST(SessionOpen, DefaultPortIsEightyAndHostHeaderOmitsIt) {
    auto s = Session::open(Connection{"http://127.0.0.1/x", {}});
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->url.port.has_value());
    EXPECT_EQ(s->url.host_and_port(), "127.0.0.1");
    auto t = Session::open(Connection{"http://127.0.0.1:81/x", {}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->url.host_and_port(), "127.0.0.1:81");
}

struct HeaderCase {
    const char* name;
    std::vector<Header> headers;
    std::string error;       // empty: opens
    std::string connection;  // expected record text, or the writer's error
};

TEST(SessionOpen, HeadersAreCheckedMergedAndWrittenBack) {
    const std::string url = "http://127.0.0.1:7/mcp";
    const std::string pre = R"({"url":"http://127.0.0.1:7/mcp","headers":)";
    const std::vector<HeaderCase> cases = {
        {"none", {}, "", pre + "[]}"},
        {"same name twice, first position kept",
         {{"Authorization", "one"}, {"x-a", "1"}, {"authorization", "two"}},
         "",
         pre + R"([{"name":"authorization","value":"two"},{"name":"x-a","value":"1"}]})"},
        {"escaped value",
         {{"x-q", "a\"b\\c\td"}},
         "",
         pre + R"([{"name":"x-q","value":"a\"b\\c\td"}]})"},
        {"space in name", {{"bad name", "v"}}, "invalid HTTP header name", ""},
        {"empty name", {{"", "v"}}, "invalid HTTP header name", ""},
        {"colon in name", {{"a:b", "v"}}, "invalid HTTP header name", ""},
        {"line feed in value", {{"x", "a\nb"}}, "failed to parse header value", ""},
        {"delete byte in value", {{"x", "a\x7f"}}, "failed to parse header value", ""},
        {"non-ASCII value opens but cannot be written",
         {{"x", "caf\xc3\xa9"}},
         "",
         "failed to convert header to a str"},
    };
    for (const auto& c : cases) {
        auto s = Session::open(Connection{url, c.headers});
        if (!c.error.empty()) {
            ASSERT_FALSE(s.has_value()) << c.name;
            EXPECT_EQ(s.error().text, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().text;
        auto text = s->connection();
        EXPECT_EQ(text ? *text : text.error().text, c.connection) << c.name;
        if (text) {
            // What is written reads back into the same session.
            auto again = read_connection(*text);
            ASSERT_TRUE(again) << c.name;
            auto reopened = Session::open(std::move(*again));
            ASSERT_TRUE(reopened) << c.name;
            EXPECT_EQ(reopened->headers.entries(), s->headers.entries()) << c.name;
        }
    }
}

TEST(SessionOpen, RefusesAnExcessiveNumberOfHeaderNames) {
    std::vector<Header> many;
    for (int i = 0; i < 32769; ++i)
        many.push_back({"h" + std::to_string(i), "v"});
    EXPECT_FALSE(Session::open(Connection{"http://127.0.0.1:1/", many}).has_value());
    many.pop_back();
    EXPECT_TRUE(Session::open(Connection{"http://127.0.0.1:1/", many}).has_value());
}

TEST(Json, WritesCompactSortedAndEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"b":1, "a":[true,null,1.5,-2,"x\n"]})", R"({"a":[true,null,1.5,-2,"x\n"],"b":1})"},
        {R"( {"z":{"y":1,"x":2},"a":{}} )", R"({"a":{},"z":{"x":2,"y":1}})"},
        {R"("\u00e9\ud83d\ude00\/")", "\"\xc3\xa9\xf0\x9f\x98\x80/\""},
        {R"("\u0001")", R"("\u0001")"},
        {"\"\xc3\xa9\xf0\x9f\x98\x80\\t\xe2\x82\xac\"",
         "\"\xc3\xa9\xf0\x9f\x98\x80\\t\xe2\x82\xac\""},
        {"1.0", "1.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
    };
    for (const auto& [in, out] : cases) {
        auto v = parse_json(in);
        ASSERT_TRUE(v) << in << ": " << v.error().text;
        EXPECT_EQ(write_json(*v), out) << in;
    }
}

TEST(Json, RejectsMalformedTextWithPosition) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"hello", "expected value at line 1 column 1"},
        {"nulx", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\"\xc3\"]", "invalid unicode code point at line 1 column 3"},
        {"{\"\xed\xa0\x80\":1}", "invalid unicode code point at line 1 column 5"},
        {"\"\xc3\\n\xa9\"", "invalid unicode code point at line 1 column 2"},
    };
    for (const auto& [in, err] : cases) {
        auto v = parse_json(in);
        ASSERT_FALSE(v) << in;
        EXPECT_EQ(v.error().text, err) << in;
    }
    std::string deep(200, '[');
    EXPECT_FALSE(parse_json(deep + std::string(200, ']')));
}

TEST(Sha256, MatchesPublishedVectors) {
    EXPECT_EQ(*sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(*sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(EntryNames, ShortNameModeFollowsTheFileStem) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"wendle", true},
        {"/tmp/x/wendle", true},
        {"wendle.exe", true},
        {"./wendle/", true},
        {"Wendle", false},
        {"wendle-agent-command", false},
        {".wendle", false},
        {"", false},
        {"/usr/bin/wendlex", false},
        {"wendle.tar.gz", false},
    };
    for (const auto& [argv0, expected] : cases)
        EXPECT_EQ(short_name_mode(argv0), expected) << argv0;
}

TEST(EntryNames, UsageQuotesNamesWithWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/agent", "/opt/agent"},
        {"/opt/my agent", "'/opt/my agent'"},
        {"/opt/tab\tagent", "'/opt/tab\tagent'"},
        {"/opt/nbsp\xc2\xa0"
         "agent",
         "'/opt/nbsp\xc2\xa0"
         "agent'"},
        {"/opt/ideo\xe3\x80\x80"
         "agent",
         "'/opt/ideo\xe3\x80\x80"
         "agent'"},
        {"/opt/wendle", "wendle"},
        {"", ""},
    };
    for (const auto& [argv0, name] : cases) {
        std::string expected = "Usage: " + name + " tools | " + name + " <tool> --field value | "
                               + name + " call <tool> '<JSON object>'\n";
        EXPECT_EQ(usage_text({argv0}), expected) << argv0;
    }
}

struct LsofCase {
    const char* name;
    std::string output;
    bool expected;
};

TEST(PortOwnership, ReadsOpenFilesOutput) {
    // Server port 4000, client's local port 5000, user 501.
    const std::string server_end = "n127.0.0.1:4000->127.0.0.1:5000\n";
    const std::string client_end = "n127.0.0.1:5000->127.0.0.1:4000\n";
    const std::vector<LsofCase> cases = {
        {"server set of this user", "p10\nu501\n" + server_end, true},
        {"with carriage returns", "p10\r\nu501\r\nn127.0.0.1:4000->127.0.0.1:5000\r\n", true},
        {"later process set of this user", "p9\nu501\n" + client_end + "p10\nu501\n" + server_end,
         true},
        {"name line before any user line", "p10\n" + server_end + "u501\n", false},
        {"new process set resets the user", "p9\nu501\np10\n" + server_end, false},
        {"other user id", "p10\nu502\n" + server_end, false},
        {"other user first, match later", "p9\nu0\np10\nu501\n" + server_end, false},
        {"malformed user id", "p10\nu50x\n" + server_end, false},
        {"user id beyond 32 bits", "p10\nu4294967797\n" + server_end, false},
        {"plus sign allowed", "p10\nu+501\n" + server_end, true},
        {"only the client's end", "p10\nu501\n" + client_end, false},
        {"no trailing line feed", "p10\nu501\nn127.0.0.1:4000->127.0.0.1:5000", true},
        {"prefix of the expected line", "p10\nu501\nn127.0.0.1:4000->127.0.0.1:50001\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lsof_shows(c.output, 501, 4000, 5000), c.expected) << c.name;
}

TEST(Errors, StatusTextsCarryTheReasonPhrase) {
    EXPECT_EQ(Error::status(404).text, "Wendle answered 404 Not Found");
    EXPECT_EQ(Error::status(307).text, "Wendle answered 307 Temporary Redirect");
    EXPECT_EQ(Error::status(599).text, "Wendle answered 599 <unknown status code>");
    EXPECT_EQ(Error::status(404).kind, ErrorKind::Status);
}

}  // namespace
}  // namespace agent_command
