// End to end against an MCP server built with the public MCP SDK (node), over loopback HTTP.
#include <gtest/gtest.h>

#include "json.hpp"
#include "test_support.hpp"

namespace agent_command {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kBin = AGENT_COMMAND_BIN;

std::string sdk_cache() {
    const char* cache = std::getenv("ZZ_CACHE");
    const char* home = std::getenv("HOME");
    std::string base =
        cache != nullptr ? cache : std::string(home != nullptr ? home : "") + "/.cache/zivazozud";
    return base + "/mcp-sdk";
}

// The SDK server as a child process; its port is read from its first output line.
class SdkServer {
  public:
    SdkServer() {
        RunOptions o;
        o.program = "/usr/bin/env";
        o.args = {"env", "node", std::string(AGENT_COMMAND_TEST_DIR) + "/mcp_server.cjs",
                  sdk_cache()};
        started_ = start_program(o);
        std::string line;
        char c;
        pollfd p{started_.out, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0 && ::read(started_.out, &c, 1) == 1 && c != '\n')
            line += c;
        port_ = line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line));
    }
    ~SdkServer() { stop(); }
    void stop() {
        if (started_.pid <= 0) return;
        ::kill(started_.pid, SIGTERM);
        finish_program(started_);
        started_.pid = -1;
    }
    std::uint16_t port() const { return port_; }
    std::string record() const {
        return fmt::format(R"({{"url":"http://127.0.0.1:{}/mcp","headers":[]}})", port_);
    }

  private:
    Started started_;
    std::uint16_t port_ = 0;
};

class McpSdk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(sdk_cache() + "/node_modules/@modelcontextprotocol/sdk/package.json"))
            GTEST_SKIP() << "MCP SDK cache missing at " << sdk_cache() << "; run ./dev setup";
        server_ = std::make_unique<SdkServer>();
        ASSERT_NE(server_->port(), 0) << "the MCP SDK server did not start";
    }
    RunResult launch(const std::string& script) {
        RunOptions o;
        o.program = kBin;
        o.args = {kBin, "--launch", "/bin/sh", "-c", script};
        o.env = {{"HOME", home_.path()},
                 {"WENDLE_AGENT_CONNECTION", server_->record()},
                 {"WENDLE_ATTENTION_COMMAND", std::nullopt}};
        return run_program(o);
    }
    RunResult discover(std::vector<std::string> words) {
        RunOptions o;
        o.program = kBin;
        o.args = {kBin};
        o.args.insert(o.args.end(), words.begin(), words.end());
        o.env = {{"HOME", home_.path()},
                 {"WENDLE_AGENT_CONNECTION", std::nullopt},
                 {"WENDLE_ATTENTION_COMMAND", std::nullopt}};
        return run_program(o);
    }

    TempDir home_;
    std::unique_ptr<SdkServer> server_;
};

TEST_F(McpSdk, LaunchedCommandListsAndCallsTools) {
    struct Case {
        const char* name;
        std::string words;  // shell words after "wendle"
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {"field pairs, string kept as text", "echo --text 42 --times 2", "42 42\n", 0},
        {"field pairs, numbers parsed", "add --a 2 --b 3.5", "5.5\n", 0},
        {"dashed field names reach underscored properties",
         R"(describe_value --some-value '{"b":[1],"a":null}')", "object {\"a\":null,\"b\":[1]}\n",
         0},
        {"call form", R"(call add '{"a":1,"b":2}')", "3\n", 0},
        {"tool error flag", "fail --reason disk", "failed: disk\n", 1},
        {"only text items printed", "mixed", "first\nsecond\n", 0},
    };
    for (const auto& c : cases) {
        auto r = launch("wendle " + c.words);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
    auto invalid = launch("wendle add --a 1 --b two");
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(invalid.err, "Wendle agent command: expected ident at line 1 column 2\n");
}

TEST_F(McpSdk, ToolListIsOneSortedCatalogue) {
    auto r = launch("wendle tools");
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = parse_json(r.out);
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ(write_json(*v) + "\n", r.out) << "printed compact with sorted members";
    std::vector<std::string> names;
    for (const auto& t : *v->array())
        names.push_back(*t.get("name")->string());
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "describe_value", "fail", "mixed"}));
    const Json* text_type = v->array()->at(0).get("inputSchema")->get("properties")->get("text");
    EXPECT_EQ(write_json(*text_type), R"({"type":"string"})");
}

TEST_F(McpSdk, AdvertisedSessionIsFoundAndDroppedWhenTheServerGoes) {
    // Publish the launched command's session using the full program name.
    auto adv = launch(fmt::format("'{}' --advertise", kBin));
    ASSERT_EQ(adv.status, 0) << adv.err;
    auto listed = discover({"tools"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"name\":\"echo\""), std::string::npos);
    auto called = discover({"echo", "--text", "hi"});
    EXPECT_EQ(called.status, 0) << called.err;
    EXPECT_EQ(called.out, "hi\n");

    server_->stop();
    const std::string folder = home_.path() + "/.wendle-foundation/agent-connections";
    EXPECT_EQ(list_dir(folder).size(), 1u);
    auto after = discover({"tools"});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err,
              "Wendle agent command: No running Wendle offers agent tools to this user's agents\n");
    EXPECT_TRUE(list_dir(folder).empty()) << "the record of the vanished server stayed";
}

}  // namespace
}  // namespace agent_command
