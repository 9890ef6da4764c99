// A GGUF model served on the stand-in native runtime (loaded and verified through the binding
// as in production) behind our router on a loopback port: admission of generations against
// the lanes and the queue, and the public OpenAI SDK as the client end to end.
#include <corvel_serving/frontend/backend/stage_backend.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_inference_api/router.hpp>

#include <support/async.hpp>
#include <support/http/server.hpp>
#include <support/json.hpp>
#include <support/testing/assets.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace backend = corvel_serving::frontend::backend;
namespace svc = corvel_serving::frontend::services;
namespace api = corvel_inference_api;
using namespace std::chrono_literals;

const support::json::Value& fixtures() {
    static const support::json::Value info = [] {
        std::ifstream in(std::string(CORVEL_TEST_FIXTURES) + "/fixtures.json");
        std::stringstream ss;
        ss << in.rdbuf();
        return *support::json::parse(ss.str());
    }();
    return info;
}

std::string fixture(std::string_view key) {
    if (key == "scripted") return std::string(fixtures()["scripted"].as_string());
    return std::string(fixtures()["formats"][key].as_string());
}

// One model served over HTTP.
struct Served {
    std::shared_ptr<backend::StageOpenAiBackend> backend;
    std::unique_ptr<support::http::Server> server;
};

class ServingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto loaded = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_TEST_STANDIN_BUNDLE);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
    }

    std::shared_ptr<backend::StageOpenAiBackend> load(std::string path, std::string id,
                                                      uint32_t lanes, size_t queue,
                                                      std::chrono::seconds timeout = 0s) {
        backend::LocalModelSettings s;
        s.model_path = std::move(path);
        s.served_model_id = std::move(id);
        s.ctx_size = 4096;
        s.lanes = lanes;
        s.queue_capacity = queue;
        s.admission_timeout = timeout;
        auto b = backend::load_local_backend(
            s, rt_.handle(), svc::Telemetry::create(svc::TelemetryLevel::Summaries));
        EXPECT_TRUE(b.has_value()) << (b ? "" : b.error());
        return b ? *b : nullptr;
    }

    Served serve(std::shared_ptr<backend::StageOpenAiBackend> b) {
        auto routes = api::router::router_for_with_config(b, {});
        auto server = support::http::Server::start(rt_.handle(), std::move(routes.router),
                                                   routes.server_options);
        EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message);
        return Served{std::move(b), server ? std::move(*server) : nullptr};
    }

    static svc::InferenceGenerationIds ids() {
        return svc::InferenceGenerationIds::new_with_trust({}, std::nullopt, false, std::nullopt);
    }

    support::async::Runtime rt_{support::async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(ServingTest, AdmissionQueuesBeyondTheLanesAndRefusesBeyondTheQueue) {
    auto b = load(fixture("f32"), "lanes", 2, 1);
    ASSERT_TRUE(b);
    api::backend::CancellationToken token;
    auto first = b->acquire_generation_admission(ids(), token, 10, 10);
    auto second = b->acquire_generation_admission(ids(), token, 10, 10);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(b->active_generations(), 2u);

    // The third waits in the queue until a lane is given back.
    std::optional<backend::Result<std::shared_ptr<backend::StageOpenAiBackend::AdmissionPermit>>>
        third;
    std::thread waiter([&] { third = b->acquire_generation_admission(ids(), token, 10, 10); });
    for (int i = 0; i < 500 && b->queued_generations() == 0; ++i)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(b->queued_generations(), 1u);

    // The fourth finds the queue full: a retryable 429.
    auto fourth = b->acquire_generation_admission(ids(), token, 10, 10);
    ASSERT_FALSE(fourth.has_value());
    EXPECT_EQ(fourth.error().status, 429);
    EXPECT_EQ(fourth.error().retry_after_secs, 1u);
    EXPECT_EQ(fourth.error().message, "generation queue is full; retry later");
    bool rejected = false;
    for (const auto& e : b->state().telemetry.events())
        if (e.name == "stage.openai_generation_admission_rejected") {
            const auto* error = e.attributes.find("rorov_avido.generation_admission_error");
            rejected |=
                error != nullptr && error->as_string() == "generation queue is full; retry later";
        }
    EXPECT_TRUE(rejected);

    first->reset();
    waiter.join();
    ASSERT_TRUE(third.has_value() && third->has_value());
    EXPECT_EQ(b->queued_generations(), 0u);
    EXPECT_EQ(b->active_generations(), 2u);

    // A waiter whose request is cancelled leaves the queue with a 499.
    api::backend::CancellationToken cancelled;
    std::optional<backend::Result<std::shared_ptr<backend::StageOpenAiBackend::AdmissionPermit>>>
        gone;
    std::thread leaver([&] { gone = b->acquire_generation_admission(ids(), cancelled, 10, 10); });
    for (int i = 0; i < 500 && b->queued_generations() == 0; ++i)
        std::this_thread::sleep_for(2ms);
    cancelled.cancel();
    leaver.join();
    ASSERT_TRUE(gone.has_value() && !gone->has_value());
    EXPECT_EQ(gone->error().status, 499);
    EXPECT_EQ(b->queued_generations(), 0u);

    third->value().reset();
    second->reset();
    EXPECT_EQ(b->active_generations(), 0u);
}

TEST_F(ServingTest, QueuedRequestPastTheAdmissionTimeoutIsRefusedWithRetryAfter) {
    auto b = load(fixture("f32"), "lanes", 1, 4, 1s);
    ASSERT_TRUE(b);
    api::backend::CancellationToken token;
    auto held = b->acquire_generation_admission(ids(), token, 10, 10);
    ASSERT_TRUE(held.has_value());
    auto late = b->acquire_generation_admission(ids(), token, 10, 10);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().status, 429);
    EXPECT_EQ(late.error().retry_after_secs, 1u);
    EXPECT_EQ(late.error().message, "timed out waiting for an execution lane after 1 seconds");
    EXPECT_EQ(b->queued_generations(), 0u);
}

TEST_F(ServingTest, CollectedAndStreamedRunsGiveTheSameGreedyText) {
    auto b = load(fixture("f32"), "tiny", 1, 4);
    ASSERT_TRUE(b);
    auto request = [](bool stream) {
        auto body = support::json::parse(
            R"({"model":"tiny","prompt":"The quick brown fox","max_tokens":24,"temperature":0})");
        auto r = api::completions::CompletionRequest{};
        r.model = "tiny";
        r.prompt = api::completions::CompletionPrompt::read_json((*body)["prompt"]);
        r.max_tokens = 24;
        r.temperature = 0.0f;
        r.stream = stream;
        return r;
    };
    auto collected = b->completion_with_context(request(false), {});
    ASSERT_TRUE(collected.has_value()) << collected.error().message;
    api::backend::InferenceRequestContext context;
    auto stream = b->completion_stream(request(true), context);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    std::string text;
    std::optional<api::common::FinishReason> finish;
    std::optional<api::common::Usage> usage;
    while (auto chunk = (*stream)->next()) {
        ASSERT_TRUE(chunk->has_value()) << chunk->error().message;
        for (const auto& c : (*chunk)->choices) {
            text += c.text;
            if (c.finish_reason) finish = c.finish_reason;
        }
        if ((*chunk)->usage) usage = (*chunk)->usage;
    }
    EXPECT_EQ(text, collected->choices.at(0).text);
    EXPECT_EQ(finish, collected->choices.at(0).finish_reason);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->completion_tokens, collected->usage.completion_tokens);
    for (int i = 0; i < 500 && b->active_generations() != 0; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(b->active_generations(), 0u);
    EXPECT_EQ(svc::lock_runtime(*b->state().runtime)->session_stats().open_sessions, 0u);

    // A wrong model name or a prompt shape the model does not serve is refused up front.
    auto wrong = request(false);
    wrong.model = "other";
    EXPECT_FALSE(b->completion_with_context(wrong, {}).has_value());
    auto lists = request(false);
    lists.prompt.shape = api::completions::CompletionPrompt::TextList{"a", "b"};
    auto refused = b->completion_with_context(lists, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 400);
}

struct NodeRun {
    int exit_code = -1;
    std::string output;
};

TEST_F(ServingTest, OpenAiClientAgainstServedModels) {
    ZZ_ASSET_OR_SKIP(openai, "inference-sdks/node_modules/openai/package.json");
    const auto sdks = openai.parent_path().parent_path().parent_path();
    auto scripted = serve(load(fixture("scripted"), "scripted", 1, 4));
    auto lanes = serve(load(fixture("f32"), "lanes", 2, 2));
    ASSERT_TRUE(scripted.server && lanes.server);
    const auto handshake =
        std::filesystem::temp_directory_path() / ("corvel-serving-" + std::to_string(::getpid()));
    std::filesystem::remove_all(handshake);
    std::filesystem::create_directories(handshake);

    // The test holds both lanes, so that the client's two requests queue; once they do, the
    // client is told, sees its third refused, and tells the test to give the lanes back.
    std::thread holder([&] {
        api::backend::CancellationToken token;
        auto a = lanes.backend->acquire_generation_admission(ids(), token, 1, 1);
        auto b = lanes.backend->acquire_generation_admission(ids(), token, 1, 1);
        for (int i = 0; i < 6000 && lanes.backend->queued_generations() < 2; ++i)
            std::this_thread::sleep_for(5ms);
        std::ofstream(handshake / "queued").put('\n');
        for (int i = 0; i < 6000 && !std::filesystem::exists(handshake / "release"); ++i)
            std::this_thread::sleep_for(5ms);
    });

    const std::string command =
        "node '" + std::string(CORVEL_SERVING_TEST_DIR) + "/sdk/serving_client.cjs' '"
        + sdks.string() + "' " + std::to_string(scripted.server->port()) + " "
        + std::to_string(lanes.server->port()) + " '" + handshake.string() + "' 2>&1";
    NodeRun run;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
            run.output.append(buf, n);
        const int status = ::pclose(pipe);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (!std::filesystem::exists(handshake / "release"))
        std::ofstream(handshake / "release").put('\n');
    holder.join();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char* name : {"models", "chat_plain", "chat_stream", "completion",
                             "queued_then_served_and_429_beyond_the_queue", "disconnect_mid_stream",
                             "malformed_requests"})
        EXPECT_NE(run.output.find(std::string("ok ") + name + "\n"), std::string::npos)
            << name << "\n"
            << run.output;

    // The client that left mid-stream stopped its generation: its lane is free again and far
    // fewer than its 3000 tokens were decoded.
    for (int i = 0; i < 1000 && lanes.backend->active_generations() != 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lanes.backend->active_generations(), 0u);
    const auto labels = lanes.backend->state().scheduler->labels();
    // One scheduler operation per decoded token of the local decode loop.
    const auto decodes = std::count(labels.begin(), labels.end(), "feature-decode-step");
    EXPECT_GT(decodes, 0);
    EXPECT_LT(decodes, 2000);
    EXPECT_EQ(svc::lock_runtime(*lanes.backend->state().runtime)->session_stats().open_sessions,
              0u);
    std::filesystem::remove_all(handshake);
}

}  // namespace

#include <corvel_serving/frontend/services/telemetry.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One request over a fresh connection; the whole reply as it came.
std::string http_exchange(uint16_t port, const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(fd, request.data(), request.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ServingTelemetry, StderrSwitchValues) {
    namespace svc = corvel_serving::frontend::services;
    for (const char* on : {"1", "yes", "2", " On ", "TRUE"})
        EXPECT_TRUE(svc::stderr_sink_enabled_from_value(on)) << on;
    for (const char* off : {"", "   ", "0", " OFF ", "False", "no"})
        EXPECT_FALSE(svc::stderr_sink_enabled_from_value(off)) << off;
    EXPECT_FALSE(svc::stderr_sink_enabled_from_value(nullptr));
    svc::TelemetryEvent e{"stage.x", {}, 5, 6};
    e.attributes.insert_or_assign("b", support::json::Value(1));
    e.attributes.insert_or_assign("a", support::json::Value("t"));
    EXPECT_EQ(svc::stderr_telemetry_line(e),
              R"({"event":"stage.x","attributes":{"a":"t","b":1},"start_time_unix_nanos":5,)"
              R"("end_time_unix_nanos":6})");
}

// The command a person runs: it serves a fixture model on the port it prints, writes its
// telemetry to standard error as JSON lines when switched on, and stops cleanly on SIGTERM.
TEST(ServeCommand, ServesAModelAndWritesTelemetryLines) {
    const auto dir = std::filesystem::temp_directory_path()
                     / ("corvel-serve-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto out = dir / "out", err = dir / "err";
    const std::string model = fixture("scripted");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::setenv("CORVEL_TELEMETRY_STDERR", "1", 1);
        ::execl(CORVEL_SERVE_BIN, CORVEL_SERVE_BIN, "--model", model.c_str(), "--runtime",
                CORVEL_TEST_STANDIN_BUNDLE, "--port", "0", "--model-id", "tiny", nullptr);
        ::_exit(127);
    }
    uint16_t port = 0;
    for (int i = 0; i < 1000 && port == 0; ++i) {
        const auto text = read_file(out);
        if (auto at = text.find("listening on http://127.0.0.1:"); at != std::string::npos)
            port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 30));
        else
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(port, 0) << read_file(out) << read_file(err);
    const auto reply = http_exchange(
        port, "/v1/chat/completions",
        R"({"model":"tiny","messages":[{"role":"user","content":"Say hello"}],"temperature":0})");
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Hello from the tiny model!"), std::string::npos) << reply;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Every line of standard error is one telemetry event.
    std::istringstream lines(read_file(err));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        auto event = support::json::parse(line);
        ASSERT_TRUE(event.has_value()) << line;
        names.insert(std::string((*event)["event"].as_string()));
        EXPECT_LE((*event)["start_time_unix_nanos"].as_u64(),
                  (*event)["end_time_unix_nanos"].as_u64());
    }
    EXPECT_TRUE(names.contains("stage.openai_server_start"));
    EXPECT_TRUE(names.contains("stage.openai_generation_admit"));
    EXPECT_TRUE(names.contains("stage.openai_generation_summary"));
    EXPECT_TRUE(names.contains("stage.openai_tokenize"));  // a debug event: level 0 became 2
    std::filesystem::remove_all(dir);
}

}  // namespace
