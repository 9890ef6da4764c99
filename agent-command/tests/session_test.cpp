// The MCP exchange over loopback HTTP and the ownership probe, against real loopback servers.
#include <gtest/gtest.h>

#include "port_ownership.hpp"
#include "session.hpp"
#include "test_support.hpp"

namespace agent_command {
namespace {

using testing::FakeEndpoint;
using testing::json_reply;
using testing::Reply;
using testing::Request;

Session open_at(const std::string& url, std::vector<Header> headers = {}) {
    auto s = Session::open(Connection{url, std::move(headers)});
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
}

TEST(SessionRpc, WritesTheRequestExactly) {
    FakeEndpoint ep([](const Request&) { return json_reply(200, "OK", R"({"result":{}})"); });
    Session s = open_at(ep.url("/mcp?agent=7#frag"), {{"Authorization", "Bearer t"}});
    Json::Object params;
    params["zeta"] = Json(1);
    params["alpha"] = Json(Json::Object{{"b", Json(true)}, {"a", Json(nullptr)}});
    ASSERT_TRUE(s.rpc("tools/list", Json(params), false));
    ASSERT_TRUE(s.rpc("notifications/initialized", Json(Json::Object{}), true));
    auto reqs = ep.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].head.starts_with("POST /mcp?agent=7 HTTP/1.1\r\n")) << reqs[0].head;
    EXPECT_EQ(reqs[0].header("host"), fmt::format("127.0.0.1:{}", ep.port()));
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer t");
    EXPECT_EQ(reqs[0].header("mcp-session-id"), "");
    EXPECT_EQ(
        reqs[0].body,
        R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{"alpha":{"a":null,"b":true},"zeta":1}})");
    EXPECT_EQ(reqs[1].body,
              R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST(SessionRpc, RecordHeadersReplaceStandardOnes) {
    FakeEndpoint ep([](const Request&) { return json_reply(200, "OK", R"({"result":1})"); });
    Session s = open_at(ep.url(), {{"Accept", "application/json"}, {"Host", "desk.local"}});
    ASSERT_TRUE(s.rpc("ping", Json(Json::Object{}), false));
    auto r = ep.requests().at(0);
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header_count("accept"), 1u);
    EXPECT_EQ(r.header("host"), "desk.local");
    EXPECT_EQ(r.header_count("host"), 1u);
}

struct ReplyCase {
    const char* name;
    Reply reply;
    std::string result;  // compact JSON of the result, or empty when an error is expected
    std::string error;
    ErrorKind kind = ErrorKind::Message;
};

TEST(SessionRpc, InterpretsReplies) {
    const std::vector<ReplyCase> cases = {
        {"result object",
         json_reply(200, "OK", R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})"),
         R"({"tools":[]})", ""},
        {"accepted with empty body", Reply{"HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n"},
         "{}", ""},
        {"no content", Reply{"HTTP/1.1 204 No Content\r\n\r\n"}, "{}", ""},
        {"body until close", Reply{"HTTP/1.1 200 OK\r\n\r\n{\"result\":[1,2]}"}, "[1,2]", ""},
        {"chunked body",
         Reply{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"res\r\n"
               "a\r\nult\":true}\r\n0\r\n\r\n"},
         "true", ""},
        {"interim reply first",
         Reply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n"
               "{\"result\":0}"},
         "0", ""},
        {"result with null error", json_reply(200, "OK", R"({"result":{},"error":null})"), "",
         "null"},
        {"error object sorted",
         json_reply(200, "OK", R"({"error":{"message":"no","code":-32601,"data":[1]}})"), "",
         R"({"code":-32601,"data":[1],"message":"no"})"},
        {"neither result nor error", json_reply(200, "OK", R"({"id":1})"), "",
         "Missing MCP result"},
        {"array body", json_reply(200, "OK", "[1]"), "", "Missing MCP result"},
        {"server-sent events body",
         Reply{"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: 29\r\n\r\n"
               "event: message\ndata: {\"a\":1}\n"},
         "", "expected value at line 1 column 1", ErrorKind::Json},
        {"not found", json_reply(404, "Not Found", "{}"), "", "Wendle answered 404 Not Found",
         ErrorKind::Status},
        {"redirect not followed",
         Reply{"HTTP/1.1 307 Temporary Redirect\r\nlocation: /elsewhere\r\ncontent-length: "
               "0\r\n\r\n"},
         "", "Wendle answered 307 Temporary Redirect", ErrorKind::Status},
        {"closed before the body",
         Reply{"HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{\"result\""}, "",
         "connection closed before message completed", ErrorKind::Http},
        {"malformed status line", Reply{"HTTP/1.1 2x0 OK\r\n\r\n"}, "", "invalid HTTP status line",
         ErrorKind::Http},
    };
    for (const auto& c : cases) {
        FakeEndpoint ep([&](const Request&) { return c.reply; });
        Session s = open_at(ep.url());
        auto r = s.rpc("tools/list", Json(Json::Object{}), false);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
            EXPECT_EQ(write_json(*r), c.result) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().text, c.error) << c.name;
            EXPECT_EQ(r.error().kind, c.kind) << c.name;
        }
    }
}

TEST(SessionRpc, LearnsTheSessionIdFromSuccessfulRepliesOnly) {
    int n = 0;
    FakeEndpoint ep([&](const Request&) -> Reply {
        ++n;
        if (n == 1) return json_reply(404, "Not Found", "{}", {"mcp-session-id: ignored"});
        if (n == 2)
            return json_reply(200, "OK", R"({"error":{"code":1}})", {"mcp-session-id: s-1"});
        if (n == 3) return json_reply(200, "OK", R"({"result":{}})");
        return json_reply(200, "OK", R"({"result":{}})", {"Mcp-Session-Id: s-2"});
    });
    Session s = open_at(ep.url());
    EXPECT_FALSE(s.rpc("a", Json(Json::Object{}), false));
    EXPECT_EQ(s.headers.find("mcp-session-id"), nullptr);
    // Learned before the body, so it holds although the body carries an error.
    EXPECT_FALSE(s.rpc("b", Json(Json::Object{}), false));
    ASSERT_NE(s.headers.find("mcp-session-id"), nullptr);
    EXPECT_EQ(*s.headers.find("mcp-session-id"), "s-1");
    EXPECT_EQ(*s.headers.find("mcp-protocol-version"), "2025-06-18");
    EXPECT_TRUE(s.rpc("c", Json(Json::Object{}), false));
    EXPECT_TRUE(s.rpc("d", Json(Json::Object{}), false));
    EXPECT_EQ(*s.headers.find("mcp-session-id"), "s-2");
    auto reqs = ep.requests();
    EXPECT_EQ(reqs[2].header("mcp-session-id"), "s-1");
    EXPECT_EQ(reqs[2].header("mcp-protocol-version"), "2025-06-18");
    auto text = s.connection();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              fmt::format(R"({{"url":"{}","headers":[{{"name":"mcp-session-id","value":"s-2"}},)"
                          R"({{"name":"mcp-protocol-version","value":"2025-06-18"}}]}})",
                          ep.url()));
}

// A reply header value is stored in the session and sent again on later requests, so a value
// that could not be sent back as one header line must fail the call, never reach the session.
TEST(SessionRpc, RefusesReplyHeaderValuesWithControlCharacters) {
    struct Case {
        const char* name;
        std::string value;
    };
    for (const auto& c : std::vector<Case>{{"bare line feed", "abc\nx-injected: 1"},
                                           {"carriage return", "abc\rx"},
                                           {"nul byte", std::string("abc\0x", 5)},
                                           {"delete", "abc\x7f"}}) {
        FakeEndpoint ep([&](const Request&) {
            return json_reply(200, "OK", R"({"result":{}})", {"mcp-session-id: " + c.value});
        });
        Session s = open_at(ep.url());
        auto r = s.rpc("initialize", Json(Json::Object{}), false);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::Http) << c.name;
        EXPECT_EQ(s.headers.find("mcp-session-id"), nullptr) << c.name;
        EXPECT_EQ(s.headers.find("mcp-protocol-version"), nullptr) << c.name;
    }
    // Tabs and bytes beyond ASCII are ordinary header value bytes.
    FakeEndpoint ep([](const Request&) {
        return json_reply(200, "OK", R"({"result":{}})", {"mcp-session-id: a\tb\xc3\xa9"});
    });
    Session s = open_at(ep.url());
    ASSERT_TRUE(s.rpc("initialize", Json(Json::Object{}), false));
    ASSERT_NE(s.headers.find("mcp-session-id"), nullptr);
    EXPECT_EQ(*s.headers.find("mcp-session-id"), "a\tb\xc3\xa9");
}

TEST(SessionRpc, GivesUpWhenTheEndpointNeverAnswers) {
    FakeEndpoint ep([](const Request&) { return Reply{"", true}; });
    Session s = open_at(ep.url());
    s.timeout = std::chrono::milliseconds(300);
    auto r = s.rpc("tools/list", Json(Json::Object{}), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Wendle did not answer within a minute");
}

TEST(SessionRpc, ReportsARefusedConnectionAsAnOsError) {
    std::uint16_t port;
    {
        FakeEndpoint ep([](const Request&) { return Reply{}; });
        port = ep.port();
    }
    Session s = open_at(fmt::format("http://127.0.0.1:{}/mcp", port));
    auto r = s.rpc("tools/list", Json(Json::Object{}), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Os);
    EXPECT_EQ(r.error().code, ECONNREFUSED);
}

TEST(PortOwnership, ConfirmsThisProcessAsTheServerFromTheSocketTable) {
    FakeEndpoint ep([](const Request&) { return json_reply(200, "OK", R"({"result":{"ok":1}})"); });
    Session s = open_at(ep.url());
    s.advertised = true;
    auto r = s.rpc("tools/list", Json(Json::Object{}), false);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(write_json(*r), R"({"ok":1})");
}

struct ToolCase {
    const char* name;
    std::string script;  // body of a stand-in tool; empty: use the real open-files tool
    mode_t mode;
    std::string error;  // empty: confirmed
};

TEST(PortOwnership, RunsTheOpenFilesToolAndHonoursItsVerdict) {
    testing::TempDir dir;
    const std::vector<ToolCase> cases = {
        {"tool finds nothing", "#!/bin/sh\nexit 1\n", 0755,
         "Could not confirm that this user's Wendle serves an advertised port"},
        {"tool lists only the client end",
         "#!/bin/sh\nprintf 'p1\\nu%s\\nn127.0.0.1:5000->127.0.0.1:4000\\n' \"$(id -u)\"\n", 0755,
         "Could not confirm that this user's Wendle serves an advertised port"},
        {"tool writes without end", "#!/bin/sh\nexec yes p1\n", 0755,
         "Could not confirm that this user's Wendle serves an advertised port"},
        {"tool cannot be started", "#!/bin/sh\nexit 0\n", 0644,
         "Could not check the advertised server: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        std::string tool = dir.path() + "/tool";
        ::unlink(tool.c_str());
        FILE* f = std::fopen(tool.c_str(), "w");
        std::fputs(c.script.c_str(), f);
        std::fclose(f);
        ::chmod(tool.c_str(), c.mode);
        auto start = std::chrono::steady_clock::now();
        auto r = serves_this_user(4000, 5000, start + std::chrono::seconds(30), tool);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
    }
}

// The stand-in tool only confirms when it is asked exactly the open-files question for this
// connection, and fails its first two runs, which must be retried within the one-second budget.
TEST(PortOwnership, AsksTheToolExactlyAndRetriesUnsuccessfulRuns) {
    testing::TempDir dir;
    const std::string tool = dir.path() + "/tool";
    const std::string count = dir.path() + "/count";
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "n=$(cat {0} 2>/dev/null || echo 0); n=$((n+1)); echo $n > {0}\n"
        "[ $n -lt 3 ] && exit 1\n"
        "[ \"$*\" = \"-a -u $(id -u) -nP -w -sTCP:ESTABLISHED -Fpun -iTCP@127.0.0.1:5000\" ] || "
        "exit 1\n"
        "printf 'p1\\r\\nu%s\\r\\nn127.0.0.1:4000->127.0.0.1:5000\\r\\n' \"$(id -u)\"\n",
        count);
    FILE* f = std::fopen(tool.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    ::chmod(tool.c_str(), 0755);
    auto r = serves_this_user(4000, 5000,
                              std::chrono::steady_clock::now() + std::chrono::seconds(30), tool);
    EXPECT_TRUE(r) << r.error().text;
    EXPECT_EQ(testing::read_text(count), "3\n");
}

TEST(PortOwnership, AgreesWithTheInstalledOpenFilesTool) {
    const std::string lsof = ::access("/usr/sbin/lsof", X_OK) == 0  ? "/usr/sbin/lsof"
                             : ::access("/usr/bin/lsof", X_OK) == 0 ? "/usr/bin/lsof"
                                                                    : "";
    if (lsof.empty()) GTEST_SKIP() << "lsof is not installed";
    FakeEndpoint ep([](const Request&) { return Reply{"", true}; });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ep.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto r = serves_this_user(ep.port(), ntohs(local.sin_port), deadline, lsof);
    EXPECT_TRUE(r) << r.error().text;
    // A port with no such connection is never confirmed.
    auto other = serves_this_user(ep.port(), static_cast<std::uint16_t>(ntohs(local.sin_port) ^ 1),
                                  deadline, lsof);
    EXPECT_FALSE(other);
    ::close(fd);
}

}  // namespace
}  // namespace agent_command
