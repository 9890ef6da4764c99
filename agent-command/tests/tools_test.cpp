// Tool arguments, the tool catalogue and tool calls.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/ranges.h>

#include "session.hpp"
#include "test_support.hpp"
#include "tools.hpp"

namespace agent_command {
namespace {

using testing::FakeEndpoint;
using testing::json_reply;
using testing::Reply;
using testing::Request;

Json tools_value(std::string_view tools_array) {
    auto v = parse_json(fmt::format(R"({{"tools":{}}})", tools_array));
    EXPECT_TRUE(v);
    return *v;
}

constexpr std::string_view kTools = R"([
  {"name":"read","inputSchema":{"properties":{"path":{"type":"string"},"max_lines":{"type":"integer"},
                                               "opts":{}}}},
  {"name":"call","inputSchema":{"properties":{}}},
  {"name":"bare"},
  {"name":"read","inputSchema":{"properties":{"other":{"type":"string"}}}}
])";

struct ArgCase {
    std::vector<std::string> words;
    std::string name;       // expected tool name
    std::string arguments;  // expected compact JSON
    std::string error;      // expected error instead
};

TEST(ToolArguments, FieldAndCallForms) {
    const Json tools = tools_value(kTools);
    const std::string unknown =
        "Unknown agent tool. This is the agent MCP helper; run wendle tools to list commands";
    const std::vector<ArgCase> cases = {
        {{"read"}, "read", "{}", ""},
        {{"read", "--path", "42"}, "read", R"({"path":"42"})", ""},
        {{"read", "--max-lines", "5"}, "read", R"({"max_lines":5})", ""},
        {{"read", "--max_lines", "5", "--max-lines", "7"}, "read", R"({"max_lines":7})", ""},
        {{"read", "--opts", R"({"b":1,"a":[true]})", "--path", "p"},
         "read",
         R"({"opts":{"a":[true],"b":1},"path":"p"})",
         ""},
        {{"read", "--max-lines", "five"}, "", "", "expected ident at line 1 column 2"},
        {{"read", "--max-lines", "lots"}, "", "", "expected value at line 1 column 1"},
        {{"read", "--path"}, "", "", "Expected --field value pairs"},
        {{"read", "path", "x"}, "", "", "Expected --field value"},
        {{"read", "-", "x"}, "", "", "Expected --field value"},
        {{"read", "--", "x"}, "", "", "Unknown tool field"},
        {{"read", "--other", "x"}, "", "", "Unknown tool field"},
        {{"bare", "--x", "1"}, "", "", "Unknown tool field"},
        {{"call", "read", R"({"path":"a","n":[1]})"}, "read", R"({"n":[1],"path":"a"})", ""},
        {{"call", "read", "[1]"}, "", "", "Tool arguments must be a JSON object"},
        {{"call", "read", "{}", "{}"}, "", "", "Expected one JSON object"},
        {{"call", "read"}, "", "", "Expected one JSON object"},
        {{"call", "read", "{"}, "", "", "EOF while parsing an object at line 1 column 1"},
        {{"call", "call", "{}"}, "call", "{}", ""},
        {{"call", "{}"}, "", "", unknown},
        {{"call"}, "", "", "Name a tool; --help shows the usage"},
        {{}, "", "", "Name a tool; --help shows the usage"},
        {{"write"}, "", "", unknown},
        {{"tools", "x"}, "", "", unknown},
    };
    for (const auto& c : cases) {
        std::string label = fmt::format("{}", fmt::join(c.words, " "));
        auto r = arguments(c.words, tools);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << label << ": " << r.error().text;
            EXPECT_EQ(r->name, c.name) << label;
            EXPECT_EQ(write_json(r->arguments), c.arguments) << label;
        } else {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().text, c.error) << label;
        }
    }
    // Nothing is a tool when the listing holds no array.
    auto none = arguments(std::vector<std::string>{"read"}, tools_value("{}"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, unknown);
}

// A session whose endpoint answers tools/call with the given result and records the calls.
struct ToolServer {
    explicit ToolServer(std::string result)
        : endpoint([result](const Request&) {
              return json_reply(200, "OK", R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}");
          }) {}
    Session session() const {
        auto s = Session::open(Connection{endpoint.url(), {}});
        return std::move(*s);
    }
    FakeEndpoint endpoint;
};

TEST(ToolRun, CatalogueTakesTheFirstDescriptionOfEachName) {
    ToolServer a("{}"), b("{}");
    std::vector<std::pair<Session, Json>> listings;
    listings.emplace_back(a.session(),
                          tools_value(R"([{"name":"read","z":1,"a":2},{"x":1},{"y":2}])"));
    listings.emplace_back(b.session(),
                          tools_value(R"([{"name":"read","from":"b"},{"name":"grep"}])"));
    listings.emplace_back(b.session(), tools_value(R"("not an array")"));
    listings.emplace_back(b.session(), *parse_json("{}"));
    std::ostringstream out;
    auto r = run(std::move(listings), std::vector<std::string>{"tools"}, out);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(out.str(), R"([{"a":2,"name":"read","z":1},{"x":1},{"name":"grep"}])"
                         "\n");
    EXPECT_TRUE(a.endpoint.requests().empty());
    EXPECT_TRUE(b.endpoint.requests().empty());
}

TEST(ToolRun, CallsTheFirstSessionOfferingTheTool) {
    ToolServer a(R"({"content":[{"type":"text","text":"from a"}]})");
    ToolServer b(R"({"content":[{"type":"text","text":"from b"}]})");
    std::vector<std::pair<Session, Json>> listings;
    listings.emplace_back(a.session(), tools_value(R"([{"name":"grep"}])"));
    listings.emplace_back(
        b.session(),
        tools_value(
            R"([{"name":"read","inputSchema":{"properties":{"path":{"type":"string"}}}},{"name":"grep"}])"));
    std::ostringstream out;
    auto r = run(std::move(listings), std::vector<std::string>{"read", "--path", "7"}, out);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(out.str(), "from b\n");
    EXPECT_TRUE(a.endpoint.requests().empty());
    ASSERT_EQ(b.endpoint.requests().size(), 1u);
    EXPECT_EQ(
        b.endpoint.requests()[0].body,
        R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"path":"7"},"name":"read"}})");
}

struct ResultCase {
    const char* name;
    std::string result;
    std::string printed;
    int status;
};

TEST(ToolRun, PrintsTextContentAndMapsTheErrorFlag) {
    const std::vector<ResultCase> cases = {
        {"text, image, text",
         R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"AA=="},{"type":"text","text":"two"}]})",
         "one\ntwo\n", 0},
        {"error flag true", R"({"isError":true,"content":[{"type":"text","text":"bad"}]})", "bad\n",
         1},
        {"error flag as text", R"({"isError":"true","content":[{"text":"ok"}]})", "ok\n", 0},
        {"error flag false", R"({"isError":false})", "", 0},
        {"no content", R"({})", "", 0},
        {"content not an array", R"({"content":{"text":"x"}})", "", 0},
        {"text not a string", R"({"content":[{"text":5},{"type":"text","text":""}]})", "\n", 0},
    };
    for (const auto& c : cases) {
        ToolServer srv(c.result);
        std::vector<std::pair<Session, Json>> listings;
        listings.emplace_back(srv.session(), tools_value(R"([{"name":"t"}])"));
        std::ostringstream out;
        auto r = run(std::move(listings), std::vector<std::string>{"t"}, out);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(*r, c.status) << c.name;
        EXPECT_EQ(out.str(), c.printed) << c.name;
    }
}

TEST(ToolRun, CallErrorsAreReturned) {
    FakeEndpoint ep([](const Request&) { return json_reply(500, "Internal Server Error", "{}"); });
    std::vector<std::pair<Session, Json>> listings;
    listings.emplace_back(*Session::open(Connection{ep.url(), {}}),
                          tools_value(R"([{"name":"t"}])"));
    std::ostringstream out;
    auto r = run(std::move(listings), std::vector<std::string>{"t"}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Wendle answered 500 Internal Server Error");
    EXPECT_EQ(out.str(), "");
}

TEST(SessionCall, NeedsASessionIdThenListsAndCalls) {
    FakeEndpoint ep(testing::mcp_handler(R"([{"name":"t"}])", "s-9"));
    auto plain = Session::open(Connection{ep.url(), {}});
    std::ostringstream out;
    auto refused = plain->call(std::vector<std::string>{"tools"}, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Run wendle inside an agent command");
    EXPECT_TRUE(ep.requests().empty());

    auto with_id = Session::open(Connection{ep.url(), {{"MCP-Session-Id", "s-9"}}});
    auto r = with_id->call(std::vector<std::string>{"t"}, out);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(out.str(), "s-9 called\n");
    auto reqs = ep.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].body.find("tools/list"), std::string::npos);
    EXPECT_NE(reqs[1].body.find("tools/call"), std::string::npos);
}

}  // namespace
}  // namespace agent_command
