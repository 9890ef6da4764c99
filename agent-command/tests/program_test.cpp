// The program as a process: command line, exit statuses, launches, leases, advertised sessions.
#include <gtest/gtest.h>

#include <fstream>

#include "digest.hpp"
#include "test_support.hpp"

namespace agent_command {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kBin = AGENT_COMMAND_BIN;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the program with a private HOME and TMPDIR and without an inherited connection or lease.
struct Cli {
    TempDir home;
    TempDir tmp;
    Env base() const {
        return {{"HOME", home.path()},
                {"TMPDIR", tmp.path()},
                {"WENDLE_AGENT_CONNECTION", std::nullopt},
                {"WENDLE_ATTENTION_COMMAND", std::nullopt}};
    }
    RunOptions options(std::vector<std::string> words, Env extra = {},
                       std::string argv0 = kBin) const {
        RunOptions o;
        o.program = kBin;
        o.args = {argv0};
        o.args.insert(o.args.end(), words.begin(), words.end());
        o.env = base();
        for (auto& e : extra)
            o.env.push_back(e);
        return o;
    }
    RunResult run(std::vector<std::string> words, Env extra = {}, std::string argv0 = kBin) const {
        return run_program(options(std::move(words), std::move(extra), std::move(argv0)));
    }
    std::string connections() const {
        return home.path() + "/.wendle-foundation/agent-connections";
    }
};

std::string record(const std::string& url, std::string_view session = "") {
    if (session.empty()) return fmt::format(R"({{"url":"{}","headers":[]}})", url);
    return fmt::format(R"({{"url":"{}","headers":[{{"name":"mcp-session-id","value":"{}"}}]}})",
                       url, session);
}

std::string fail_line(std::string_view text) {
    return "Wendle agent command: " + std::string(text) + "\n";
}

TEST(Program, UsageForNoArgumentsAndHelp) {
    Cli cli;
    struct Case {
        std::string argv0;
        std::string name;
    };
    for (const auto& c : std::vector<Case>{{kBin, kBin},
                                           {"/opt/my agent/cmd", "'/opt/my agent/cmd'"},
                                           {"/somewhere/wendle", "wendle"}}) {
        for (const auto& words : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}}) {
            auto r = cli.run(words, {}, c.argv0);
            EXPECT_EQ(r.status, 0) << c.argv0;
            EXPECT_EQ(r.out, fmt::format("Usage: {0} tools | {0} <tool> --field value | {0} call "
                                         "<tool> '<JSON object>'\n",
                                         c.name))
                << c.argv0;
            EXPECT_EQ(r.err, "") << c.argv0;
        }
    }
}

TEST(Program, FailuresPrintOneLineAndExitOne) {
    Cli cli;
    FakeEndpoint ep(mcp_handler(R"([{"name":"t"}])"));
    const std::string required = "An app-held agent connection is required";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::optional<std::string> connection;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"launch without connection", {"--launch", "true"}, std::nullopt, required},
        {"advertise without connection", {"--advertise"}, std::nullopt, required},
        {"connection not valid Unicode", {"--launch", "true"}, std::string("\xff\xfe"), required},
        {"record not valid",
         {"--launch", "true"},
         R"({"url":"x"})",
         "missing field `headers` at line 1 column 11"},
        {"not loopback",
         {"tools"},
         record("https://127.0.0.1:1/"),
         "An app-held loopback connection is required"},
        {"bad header",
         {"tools"},
         R"({"url":"http://127.0.0.1:1/","headers":[{"name":"a b","value":""}]})",
         "invalid HTTP header name"},
        {"tool request without session",
         {"tools"},
         record(ep.url()),
         "Run wendle inside an agent command"},
        {"launch without command", {"--launch"}, record(ep.url()), "A command is required"},
        {"advertise without session",
         {"--advertise"},
         record(ep.url()),
         "Advertise an app-held session from inside an agent command"},
        {"call without tool",
         {"call"},
         record(ep.url(), "sess-1"),
         "Name a tool; --help shows the usage"},
        {"unknown tool",
         {"nope"},
         record(ep.url(), "sess-1"),
         "Unknown agent tool. This is the agent MCP helper; run wendle tools to list commands"},
        {"no advertised session",
         {"tools"},
         std::nullopt,
         "No running Wendle offers agent tools to this user's agents"},
    };
    for (const auto& c : cases) {
        auto r = cli.run(c.words, {{"WENDLE_AGENT_CONNECTION", c.connection}});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, fail_line(c.error)) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    // Only the requests of the two tool requests with a session reached the endpoint.
    for (const auto& req : ep.requests())
        EXPECT_NE(req.body.find("tools/list"), std::string::npos);
    EXPECT_EQ(ep.requests().size(), 2u);
}

// A reply that would grow without end is cut off at its bound, and the program ends with its own
// failure line rather than being killed by the allocator.
TEST(Program, EndlessReplyEndsWithTheFailureLine) {
    Cli cli;
    FakeEndpoint ep([](const Request&) {
        return Reply{"HTTP/1.1 200 OK\r\n\r\n", false, std::string(64 * 1024, 'x')};
    });
    auto r = cli.run({"tools"}, {{"WENDLE_AGENT_CONNECTION", record(ep.url(), "s")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fail_line("reply body is larger than 32 MiB"));
    EXPECT_EQ(r.out, "");
}

// Memory that runs out (here under an address-space limit, with a reply well inside the body
// bound) ends the program with the failure line and status 1, not with an abort.
TEST(Program, RunningOutOfMemoryEndsWithTheFailureLine) {
    Cli cli;
    const std::string big =
        R"({"result":{"tools":[],"pad":")" + std::string(30 << 20, 'a') + "\"}}";
    std::atomic<bool> send_big = false;
    FakeEndpoint ep([&](const Request&) {
        return json_reply(200, "OK", send_big ? big : R"({"result":{"tools":[]}})");
    });
    auto run_limited = [&](std::size_t mib) {
        RunOptions o = cli.options({"tools"}, {{"WENDLE_AGENT_CONNECTION", record(ep.url(), "s")}});
        o.program = "/bin/sh";
        o.args = {"sh", "-c", fmt::format("ulimit -v {}; exec \"$0\" \"$@\"", mib * 1024),
                  AGENT_COMMAND_PLAIN_BIN, "tools"};
        return run_program(o);
    };
    // The smallest limit under which a small exchange succeeds, then room for a few MiB more:
    // far less than the reply needs.
    std::size_t limit = 8;
    while (limit < 256 && run_limited(limit).status != 0)
        limit += 4;
    ASSERT_LT(limit, 256u) << "the program does not run under any address-space limit";
    send_big = true;
    auto r = run_limited(limit + 8);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fail_line("Out of memory"));
    EXPECT_EQ(r.out, "");
}

TEST(Program, ShortNameTurnsModeWordsIntoToolNames) {
    Cli cli;
    FakeEndpoint ep(mcp_handler(R"([{"name":"--launch"}])"));
    const std::string wendle = "/any/where/wendle";
    // Without a connection a short-name --launch is a tool request answered by discovery.
    auto r = cli.run({"--launch", "x"}, {}, wendle);
    EXPECT_EQ(r.err, fail_line("No running Wendle offers agent tools to this user's agents"));
    auto a = cli.run({"--advertise"}, {{"WENDLE_AGENT_CONNECTION", record(ep.url(), "s")}}, wendle);
    EXPECT_EQ(a.err, fail_line("Unknown agent tool. This is the agent MCP helper; run wendle tools "
                               "to list commands"));
    auto l = cli.run({"--launch"}, {{"WENDLE_AGENT_CONNECTION", record(ep.url(), "s")}}, wendle);
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out, "sess-1 called\n");
}

TEST(Program, ShellRunsPrivilegedBashWithPositionalParameters) {
    Cli cli;
    auto r = cli.run({"--shell", R"(printf '%s|%s|%s' "$0" "$1" "$-"; exit 7)", "name", "first"});
    EXPECT_EQ(r.status, 7);
    auto parts = r.out;
    EXPECT_TRUE(parts.starts_with("name|first|")) << parts;
    EXPECT_NE(parts.substr(11).find('p'), std::string::npos) << parts;
}

TEST(Launch, ChildGetsItsOwnSessionAndTheCopyFirstOnPath) {
    Cli cli;
    FakeEndpoint ep(mcp_handler(R"([{"name":"t"}])", "launched-7"));
    std::string script =
        R"(echo "$PATH"; echo "$WENDLE_AGENT_CONNECTION"; command -v wendle; wendle tools; exit 3)";
    auto r = cli.run({"--launch", "sh", "-c", script},
                     {{"WENDLE_AGENT_CONNECTION", record(ep.url())}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 3) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    auto colon = lines[0].find(':');
    const std::string dir = lines[0].substr(0, colon);
    EXPECT_EQ(lines[0].substr(colon), ":/usr/bin:/bin");
    EXPECT_TRUE(dir.starts_with(cli.tmp.path() + "/")) << dir;
    EXPECT_EQ(lines[1], fmt::format(R"({{"url":"{}","headers":[{{"name":"mcp-session-id","value":)"
                                    R"("launched-7"}},{{"name":"mcp-protocol-version","value":)"
                                    R"("2025-06-18"}}]}})",
                                    ep.url()));
    EXPECT_EQ(lines[2], dir + "/wendle");
    EXPECT_EQ(lines[3], R"([{"name":"t"}])");
    EXPECT_FALSE(fs::exists(dir)) << "the copy directory outlived the launch";
    auto reqs = ep.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(
        reqs[0].body,
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
        R"("clientInfo":{"name":"wendle-agent-command","version":"1"},"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(reqs[1].body,
              R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(reqs[1].header("mcp-session-id"), "launched-7");
    EXPECT_EQ(reqs[2].header("mcp-session-id"), "launched-7");
    // The copy is the same program.
    EXPECT_EQ(list_dir(cli.tmp.path()).size(), 0u);
}

TEST(Launch, ExitStatusesAndStartFailures) {
    Cli cli;
    FakeEndpoint ep(mcp_handler("[]"));
    struct Case {
        const char* name;
        std::vector<std::string> command;
        Env env;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"exit code passed on", {"/bin/sh", "-c", "exit 42"}, {}, 42, "", ""},
        {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, {}, 1, "", ""},
        {"unset PATH leaves one empty entry",
         {"/bin/sh", "-c", R"(echo "${PATH#*:}|")"},
         {{"PATH", std::nullopt}},
         0,
         "|\n",
         ""},
        {"command leaves a file in the copy directory",
         {"/bin/sh", "-c", R"(touch "${PATH%%:*}/left-behind")"},
         {},
         0,
         "",
         ""},
        {"program not found",
         {"no-such-program-here"},
         {},
         1,
         "",
         fail_line("No such file or directory (os error 2)")},
    };
    for (const auto& c : cases) {
        Env env = {{"WENDLE_AGENT_CONNECTION", record(ep.url())}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> words = {"--launch"};
        words.insert(words.end(), c.command.begin(), c.command.end());
        auto r = cli.run(words, env);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_TRUE(list_dir(cli.tmp.path()).empty()) << c.name << ": copy directory left behind";
    }
}

TEST(Launch, NoChildWithoutASessionFromTheEndpoint) {
    Cli cli;
    struct Case {
        const char* name;
        Reply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no session id", json_reply(200, "OK", R"({"result":{}})"),
         "The agent connection did not provide a session"},
        {"not found", json_reply(404, "Not Found", "{}"), "Wendle answered 404 Not Found"},
        {"error reply",
         json_reply(200, "OK", R"({"error":{"message":"x","code":3}})", {"mcp-session-id: s"}),
         R"({"code":3,"message":"x"})"},
    };
    for (const auto& c : cases) {
        FakeEndpoint ep([&](const Request&) { return c.reply; });
        const std::string marker = cli.home.path() + "/started";
        auto r = cli.run({"--launch", "/bin/sh", "-c", "touch " + marker},
                         {{"WENDLE_AGENT_CONNECTION", record(ep.url())}});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, fail_line(c.error)) << c.name;
        EXPECT_FALSE(fs::exists(marker)) << c.name;
        EXPECT_EQ(ep.requests().size(), 1u) << c.name << ": nothing follows a failed initialize";
    }
}

// --- attention-command leases -------------------------------------------------------------

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

bool gone(pid_t pid) {
    std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    if (stat.empty()) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// A job that logs its start and end. When the two jobs may overlap, the first ends once the second
// has started (or after ten seconds), so an overlap shows in the log however slow the machine is;
// when they must not, the first holds its lease for a second so that the second has to wait.
std::string logged_job(const std::string& log, const std::string& name, bool serial) {
    if (name == "B") return fmt::format("echo start-B >> {0}; echo end-B >> {0}", log);
    if (serial) return fmt::format("echo start-A >> {0}; sleep 1; echo end-A >> {0}", log);
    return fmt::format(
        "echo start-A >> {0}; i=0; while ! grep -q start-B {0} && [ $i -lt 500 ]; do sleep 0.02; "
        "i=$((i+1)); done; echo end-A >> {0}",
        log);
}

TEST(Lease, SameIdentifierRunsOneAfterTheOther) {
    Cli cli;
    FakeEndpoint ep(mcp_handler("[]"));
    struct Case {
        const char* name;
        std::string id_a, id_b;
        bool serial;
    };
    for (const auto& c : std::vector<Case>{{"same identifier", "job", "job", true},
                                           {"different identifiers", "job-1", "job-2", false},
                                           {"empty identifier", "", "", true}}) {
        const std::string log = cli.home.path() + "/log-" + c.id_a + c.id_b;
        auto opts = [&](const std::string& id, const std::string& tag) {
            auto o = cli.options(
                {"--launch", "/bin/sh", "-c", logged_job(log, tag, c.serial)},
                {{"WENDLE_AGENT_CONNECTION", record(ep.url())}, {"WENDLE_ATTENTION_COMMAND", id}});
            o.own_group = true;
            return o;
        };
        auto a = start_program(opts(c.id_a, "A"));
        ASSERT_TRUE(wait_for([&] { return read_text(log).starts_with("start-A"); },
                             std::chrono::seconds(10)))
            << c.name;
        auto b = start_program(opts(c.id_b, "B"));
        auto ra = finish_program(a);
        auto rb = finish_program(b);
        EXPECT_EQ(ra.status, 0) << c.name << ra.err;
        EXPECT_EQ(rb.status, 0) << c.name << rb.err;
        if (c.serial) {
            EXPECT_EQ(read_text(log), "start-A\nend-A\nstart-B\nend-B\n") << c.name;
            EXPECT_EQ(rb.err, "Waiting for another Wendle copy to release this Attention command\n")
                << c.name;
        } else {
            EXPECT_EQ(read_text(log).substr(0, 16), "start-A\nstart-B\n") << c.name;
            EXPECT_EQ(rb.err, "") << c.name;
        }
        EXPECT_EQ(ra.err, "") << c.name;
    }
    const std::string lease =
        cli.home.path() + "/.wendle-foundation/attention-commands/" + *sha256_hex("job") + ".lock";
    struct stat st {};
    ASSERT_EQ(::stat(lease.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(Lease, TheCommandKeepsTheLeaseAfterItsLauncherIsKilled) {
    Cli cli;
    FakeEndpoint ep(mcp_handler("[]"));
    const std::string log = cli.home.path() + "/log";
    auto opts = [&](const std::string& tag, const char* pause) {
        auto o = cli.options(
            {"--launch", "/bin/sh", "-c",
             fmt::format("echo start-{0} >> {1}; sleep {2}; echo end-{0} >> {1}", tag, log, pause)},
            {{"WENDLE_AGENT_CONNECTION", record(ep.url())}, {"WENDLE_ATTENTION_COMMAND", "keep"}});
        o.own_group = true;
        return o;
    };
    auto a = start_program(opts("A", "0.8"));
    ASSERT_TRUE(wait_for([&] { return read_text(log) == "start-A\n"; }, std::chrono::seconds(10)));
    ::kill(a.pid, SIGKILL);  // the launcher only; its command goes on
    int st = 0;
    ::waitpid(a.pid, &st, 0);
    auto b = finish_program(start_program(opts("B", "0")));
    ::close(a.out);  // the killed launcher's output pipes, still held by its command
    ::close(a.err);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(read_text(log), "start-A\nend-A\nstart-B\nend-B\n");
}

TEST(Lease, RefusesWithoutOwnProcessGroupOrWithAForeignLeaseFile) {
    Cli cli;
    FakeEndpoint ep(mcp_handler("[]"));
    Env env = {{"WENDLE_AGENT_CONNECTION", record(ep.url())}, {"WENDLE_ATTENTION_COMMAND", "x"}};
    auto r = cli.run({"--launch", "true"}, env);  // shares this test's process group
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fail_line("Attention commands need a live host and their own process group"));
    EXPECT_FALSE(fs::exists(cli.home.path() + "/.wendle-foundation"));
    EXPECT_TRUE(ep.requests().empty());

    // A lease file replaced by a symbolic link is never followed.
    const std::string dir = cli.home.path() + "/.wendle-foundation/attention-commands";
    fs::create_directories(dir);
    fs::permissions(cli.home.path() + "/.wendle-foundation", fs::perms::owner_all);
    fs::permissions(dir, fs::perms::owner_all);
    const std::string target = cli.home.path() + "/elsewhere";
    std::ofstream(target) << "";
    fs::create_symlink(target, dir + "/" + *sha256_hex("x") + ".lock");
    auto o = cli.options({"--launch", "true"}, env);
    o.own_group = true;
    auto s = run_program(o);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, fail_line("Too many levels of symbolic links (os error 40)"));
    EXPECT_TRUE(ep.requests().empty());

    // Without an identifier nothing of the lease exists.
    Cli plain;
    auto p = plain.run({"--launch", "true"}, {{"WENDLE_AGENT_CONNECTION", record(ep.url())}});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_FALSE(fs::exists(plain.home.path() + "/.wendle-foundation"));
}

TEST(Lease, LaunchDiesWithItsHost) {
    Cli cli;
    FakeEndpoint ep(mcp_handler("[]"));
    const std::string pidfile = cli.home.path() + "/command.pid";
    // The host is a bash with job control, so the launcher leads its own process group; the host
    // prints the launcher's pid and then ends while the command still runs.
    const std::string host_script = fmt::format(
        "set -m; '{}' --launch /bin/sh -c 'echo $$ > {}; exec sleep 30' >/dev/null 2>&1 & "
        "echo $!; sleep 1",
        kBin, pidfile);
    RunOptions o;
    o.program = "/bin/bash";
    o.args = {"bash", "-c", host_script};
    o.env = cli.base();
    o.env.push_back({"WENDLE_AGENT_CONNECTION", record(ep.url())});
    o.env.push_back({"WENDLE_ATTENTION_COMMAND", "host-watch"});
    auto r = run_program(o);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t launcher = std::stoi(r.out);
    ASSERT_TRUE(wait_for([&] { return !read_text(pidfile).empty(); }, std::chrono::seconds(5)));
    pid_t command = std::stoi(read_text(pidfile));
    EXPECT_TRUE(wait_for([&] { return gone(launcher) && gone(command); }, std::chrono::seconds(3)))
        << "launcher " << launcher << " or command " << command << " outlived the host";
}

// --- advertised sessions and discovery ------------------------------------------------------

void write_private(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

void set_age(const std::string& path, int seconds_ago) {
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
    fs::last_write_time(path, t);
}

TEST(Advertise, WritesPrivateRecordsThatDiscoveryFinds) {
    Cli cli;
    FakeEndpoint ep(mcp_handler(R"([{"name":"t","inputSchema":{"properties":{"n":{}}}}])", "adv"));
    Env env = {{"WENDLE_AGENT_CONNECTION", record(ep.url(), "adv")}};
    for (int i = 0; i < 2; ++i) {
        auto r = cli.run({"--advertise"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
    auto files = list_dir(cli.connections());
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) {
        EXPECT_EQ(f.size(), 21u) << f;
        EXPECT_TRUE(f.ends_with(".json")) << f;
        const std::string path = cli.connections() + "/" + f;
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_text(path), record(ep.url(), "adv"));
    }
    EXPECT_EQ(fs::status(cli.connections()).permissions(), fs::perms::owner_all);

    auto call = cli.run({"t", "--n", "[1]"});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, "adv called\n");
    auto reqs = ep.requests();
    ASSERT_EQ(reqs.size(), 2u) << "the first file offering the tool ends the walk";
    EXPECT_EQ(
        reqs[1].body,
        R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"n":[1]},"name":"t"}})");
}

TEST(Discovery, NewestFirstAndOnlyPrivateRecordFiles) {
    Cli cli;
    FakeEndpoint old_ep(mcp_handler(R"([{"name":"x","v":"old"},{"name":"only_old"}])", "old"));
    FakeEndpoint new_ep(mcp_handler(R"([{"name":"x","v":"new"}])", "new"));
    FakeEndpoint hidden(mcp_handler(R"([{"name":"x","v":"ignored"}])", "ignored"));
    ASSERT_TRUE(cli.run({"tools"}).status == 1);  // creates the folder
    const std::string d = cli.connections();
    write_private(d + "/old.json", record(old_ep.url(), "old"));
    set_age(d + "/old.json", 100);
    write_private(d + "/new.json", record(new_ep.url(), "new"));
    set_age(d + "/new.json", 10);
    // None of these may be used, though all are newer.
    write_private(d + "/shared.json", record(hidden.url(), "ignored"), 0640);
    write_private(d + "/.dot.json", record(hidden.url(), "ignored"));
    write_private(d + "/pending", record(hidden.url(), "ignored"));
    write_private(cli.home.path() + "/outside.json", record(hidden.url(), "ignored"));
    fs::create_symlink(cli.home.path() + "/outside.json", d + "/link.json");
    write_private(d + "/nosession.json", record(hidden.url()));
    write_private(d + "/garbage.json", "{not json");

    if (::geteuid() == 0) {
        write_private(d + "/foreign.json", record(hidden.url(), "ignored"));
        ASSERT_EQ(::chown((d + "/foreign.json").c_str(), 54321, 54321), 0);
    }

    auto listing = cli.run({"tools"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out, R"([{"name":"x","v":"new"},{"name":"only_old"}])"
                           "\n");
    EXPECT_TRUE(hidden.requests().empty());

    auto call = cli.run({"call", "x", "{}"});
    EXPECT_EQ(call.out, "new called\n");
    EXPECT_EQ(old_ep.requests().size(), 1u) << "the older file was read although a newer offered x";

    auto only_old = cli.run({"only_old"});
    EXPECT_EQ(only_old.out, "old called\n");
    auto missing = cli.run({"nowhere"});
    EXPECT_EQ(missing.err, fail_line("Unknown agent tool. This is the agent MCP helper; run wendle "
                                     "tools to list commands"));
    EXPECT_TRUE(hidden.requests().empty());
    EXPECT_TRUE(fs::exists(d + "/garbage.json"));
    EXPECT_TRUE(fs::exists(d + "/shared.json"));
}

TEST(Discovery, RemovesRecordsOfVanishedServersAndReportsUnreachableOnes) {
    Cli cli;
    ASSERT_EQ(cli.run({"tools"}).status, 1);
    const std::string d = cli.connections();
    std::uint16_t closed_port;
    {
        FakeEndpoint gone_ep([](const Request&) { return Reply{}; });
        closed_port = gone_ep.port();
    }
    FakeEndpoint not_found([](const Request&) { return json_reply(404, "Not Found", "{}"); });
    FakeEndpoint failing(
        [](const Request&) { return json_reply(503, "Service Unavailable", "{}"); });
    write_private(d + "/refused.json",
                  record(fmt::format("http://127.0.0.1:{}/mcp", closed_port), "s"));
    write_private(d + "/404.json", record(not_found.url(), "s"));
    write_private(d + "/503.json", record(failing.url(), "s"));
    set_age(d + "/503.json", 50);

    auto r = cli.run({"tools"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fail_line("Could not reach Wendle: Wendle answered 503 Service Unavailable"));
    EXPECT_EQ(list_dir(d), std::vector<std::string>{"503.json"});
}

TEST(Discovery, PrivateDirectoryIsRepairedOrRefused) {
    Cli cli;
    const std::string foundation = cli.home.path() + "/.wendle-foundation";
    fs::create_directories(foundation + "/agent-connections");
    ::chmod((foundation + "/agent-connections").c_str(), 0755);
    auto r = cli.run({"tools"});
    EXPECT_EQ(r.err, fail_line("No running Wendle offers agent tools to this user's agents"));
    EXPECT_EQ(fs::status(foundation + "/agent-connections").permissions(), fs::perms::owner_all);

    Cli linked;
    const std::string lf = linked.home.path() + "/.wendle-foundation";
    fs::create_directories(lf);
    fs::create_directory(linked.home.path() + "/real");
    fs::create_directory_symlink(linked.home.path() + "/real", lf + "/agent-connections");
    auto s = linked.run({"tools"});
    EXPECT_EQ(s.err, fail_line("The agent connection directory is not private"));

    if (::geteuid() != 0) return;
    Cli foreign;
    const std::string ff = foreign.home.path() + "/.wendle-foundation/agent-connections";
    fs::create_directories(ff);
    ASSERT_EQ(::chown(ff.c_str(), 54321, 54321), 0);
    auto f = foreign.run({"tools"});
    EXPECT_EQ(f.err, fail_line("The agent connection directory is not private"));
}

}  // namespace
}  // namespace agent_command
