// The public OpenAI and Anthropic client SDKs (Node.js, test-only packages installed by
// ./dev setup) against our router on a loopback port over scripted backends.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "corvel_inference_api/realtime/config.hpp"
#include "router_fixture.hpp"
#include "support/testing/assets.hpp"

namespace {

using namespace router_testing;
using api::testing::Script;
using api::testing::ScriptedBackend;

// One scripted backend per model name, so that one client run can meet every behaviour.
class PerModelBackend final : public api::backend::InferenceBackend {
  public:
    explicit PerModelBackend(std::map<std::string, Script> scripts) {
        for (auto& [model, script] : scripts)
            backends_.emplace(model, std::make_shared<ScriptedBackend>(std::move(script)));
    }
    std::shared_ptr<ScriptedBackend> backend(const std::string& model) {
        std::lock_guard g(lock_);
        auto it = backends_.find(model);
        if (it != backends_.end()) return it->second;
        // Any other model answers with its own name, so that streams can be told apart.
        Script s;
        s.text = "reply of " + model;
        s.chunk_bytes = 4;
        return backends_.emplace(model, std::make_shared<ScriptedBackend>(s)).first->second;
    }

    api::errors::Result<std::vector<api::models::ModelObject>> models() override {
        std::vector<api::models::ModelObject> out;
        std::lock_guard g(lock_);
        for (const auto& [model, b] : backends_)
            out.push_back(*api::models::ModelObject::create(model));
        return out;
    }
    api::errors::Result<std::uint32_t> count_chat_tokens(
        api::backend::GenerationRequest r, api::backend::InferenceRequestContext c) override {
        return backend(r.model)->count_chat_tokens(std::move(r), std::move(c));
    }
    api::errors::Result<api::backend::GenerationResponse> chat_completion(
        api::backend::GenerationRequest r) override {
        return backend(r.model)->chat_completion(std::move(r));
    }
    api::errors::Result<api::backend::GenerationResponse> chat_completion_with_context(
        api::backend::GenerationRequest r, api::backend::InferenceRequestContext c) override {
        return backend(r.model)->chat_completion_with_context(std::move(r), std::move(c));
    }
    api::errors::Result<api::backend::GenerationStream> chat_completion_stream(
        api::backend::GenerationRequest r, api::backend::InferenceRequestContext c) override {
        return backend(r.model)->chat_completion_stream(std::move(r), std::move(c));
    }
    api::errors::Result<api::completions::CompletionResponse> completion_with_context(
        api::completions::CompletionRequest r, api::backend::InferenceRequestContext c) override {
        return backend(r.model)->completion_with_context(std::move(r), std::move(c));
    }
    api::errors::Result<api::backend::CompletionStream> completion_stream(
        api::completions::CompletionRequest r, api::backend::InferenceRequestContext c) override {
        return backend(r.model)->completion_stream(std::move(r), std::move(c));
    }
    api::errors::Result<api::system_one::SystemOneResponse> system_one(
        api::system_one::SystemOneRequest r, api::backend::InferenceRequestContext c) override {
        return backend(r.model)->system_one(std::move(r), std::move(c));
    }
    api::errors::Result<std::shared_ptr<api::realtime::RealtimeTranscriptionSession>>
    realtime_transcription(std::shared_ptr<const api::realtime::RealtimeTranscriptionConfig> config,
                           api::backend::InferenceRequestContext c) override {
        return backend(config ? config->model : "")->realtime_transcription(config, std::move(c));
    }

  private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<ScriptedBackend>> backends_;
};

std::map<std::string, Script> scripts() {
    using api::errors::InferenceError;
    using api::errors::InferenceErrorKind;
    std::map<std::string, Script> s;
    s["plain"] = Script{};
    s["stop-model"] = Script{};
    Script tools;
    tools.text = "";
    tools.tool_calls = json::parse(R"([{"id":"call_1","type":"function","function":)"
                                   R"({"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}])")
                           .value();
    s["tools"] = tools;
    Script rate;
    rate.fail_with =
        InferenceError::from_kind(429, InferenceErrorKind::RateLimitExceeded, "slow down");
    s["fail-429"] = rate;
    Script busy;
    busy.fail_with =
        InferenceError::from_kind(503, InferenceErrorKind::ServiceUnavailable, "warming up");
    s["fail-503"] = busy;
    Script broken;
    broken.stream_error = InferenceError::internal("lane lost");
    broken.stream_error_after = 1;
    s["stream-error"] = broken;
    Script slow;
    slow.text = std::string(400, 'x');
    slow.chunk_delay = std::chrono::milliseconds(100);
    s["slow"] = slow;
    return s;
}

struct NodeRun {
    int exit_code = -1;
    std::string output;
};

NodeRun run_node(const std::filesystem::path& sdks, const std::string& script, std::uint16_t port) {
    std::string command = "node '" + std::string(INFERENCE_API_TEST_DIR) + "/sdk/" + script + "' '"
                          + sdks.string() + "' " + std::to_string(port) + " 2>&1";
    NodeRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        run.output.append(buf, n);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class SdkTest : public RouterTest {
  protected:
    void SetUp() override {
        // The two packages that tools/setup.d/50-inference-sdks.sh installs.
        ZZ_ASSET_OR_SKIP(openai, "inference-sdks/node_modules/openai/package.json");
        ZZ_ASSET_OR_SKIP(anthropic, "inference-sdks/node_modules/@anthropic-ai/sdk/package.json");
        (void)anthropic;  // only needed to be there
        sdks_ = openai.parent_path().parent_path().parent_path();
        per_model_ = std::make_shared<PerModelBackend>(scripts());
    }
    void start_router() {
        auto config = default_config();
        // A small body limit: the server refuses a body over it from the head, then reads and
        // drops at most a megabyte of what the client still sends before it closes; a client
        // that is still writing past that point would see a reset instead of the answer.
        config.body_limit = 256 * 1024;
        config.lifecycle_observer = observer_;
        auto routes = api::router::router_for_with_config(per_model_, std::move(config));
        auto s = sh::Server::start(rt_->handle(), std::move(routes.router), routes.server_options);
        ASSERT_TRUE(s) << s.error().message;
        server_ = std::move(*s);
    }
    std::shared_ptr<PerModelBackend> per_model_;
    std::filesystem::path sdks_;  // holds node_modules
};

TEST_F(SdkTest, OpenAiClient) {
    start_router();
    NodeRun run = run_node(sdks_, "openai_client.cjs", port());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char* name :
         {"chat_plain", "chat_stream_with_usage", "chat_stream_without_usage", "stop_sequences",
          "tool_call", "completions", "models", "error_envelopes", "responses",
          "responses_tool_calls", "decisions", "concurrent_streams", "disconnect_mid_stream"})
        EXPECT_NE(run.output.find(std::string("ok ") + name + "\n"), std::string::npos)
            << name << "\n"
            << run.output;
    // The stop sequences reached the backend as the client sent them.
    auto stop_requests = per_model_->backend("stop-model")->requests();
    ASSERT_EQ(stop_requests.size(), 1u);
    ASSERT_TRUE(stop_requests[0].stop);
    EXPECT_EQ(json::to_string(stop_requests[0].stop->to_value()), R"(["END","STOP"])");
    // The chained Responses request carried the call, its result and the previous response as
    // its cache key; its flat tool came through in the nested form.
    auto chained = per_model_->backend("chain")->requests();
    ASSERT_EQ(chained.size(), 1u);
    auto previous = run.output.find("previous ");
    ASSERT_NE(previous, std::string::npos);
    std::string previous_id =
        run.output.substr(previous + 9, run.output.find('\n', previous) - previous - 9);
    EXPECT_EQ(chained[0].prompt_cache_key, previous_id);
    ASSERT_GE(chained[0].messages.size(), 3u);
    EXPECT_EQ(chained[0].messages[0].role, "assistant");
    EXPECT_EQ(chained[0].messages[1].role, "tool");
    ASSERT_TRUE(chained[0].tools);
    EXPECT_EQ((*chained[0].tools).at_index(0)["function"]["name"].get_string(), "get_weather");
    // The decisions went to the decision backend as one System-One read of three questions.
    auto reads = per_model_->backend("judge")->system_one_requests();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].questions.size(), 3u);
    // The client that left mid-stream stopped its backend's work.
    auto slow = per_model_->backend("slow");
    for (int i = 0; i < 300 && slow->cancelled_calls() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slow->cancelled_calls(), 1u);
    EXPECT_TRUE(observer_->wait_for("StreamDropped"));
    // And the server still serves.
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(SdkTest, RealtimeTranscriptionOverWebSocket) {
    // Installed beside the SDKs by the same setup script.
    ZZ_ASSET_OR_SKIP(ws, "inference-ws/node_modules/ws/package.json");
    start_router();
    NodeRun run =
        run_node(ws.parent_path().parent_path().parent_path(), "realtime_client.cjs", port());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char* name :
         {"transcription_session", "malformed_events", "oversized_frame", "closed_mid_session"})
        EXPECT_NE(run.output.find(std::string("ok ") + name + "\n"), std::string::npos)
            << name << "\n"
            << run.output;
    // Every backend session ended with its socket, however the socket went.
    auto rt = per_model_->backend("rt");
    EXPECT_TRUE(rt->wait_realtime_idle(5s));
    auto log = rt->realtime_log();
    EXPECT_EQ(log.running, 0u);
    EXPECT_EQ(log.opened, 5u);  // three probes, and sessions on the two sockets that sent audio
    // The odd split of the first socket's audio arrived as two whole halves.
    ASSERT_GE(log.inputs.size(), 4u) << json::to_string(json::Value(log.inputs.size()));
    EXPECT_EQ(log.inputs[0], "audio 2400");
    EXPECT_EQ(log.inputs[1], "audio 2400");
    EXPECT_EQ(log.inputs[2], "commit");
    EXPECT_EQ(log.inputs.back(), "audio 1600");
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(SdkTest, AnthropicClient) {
    start_router();
    NodeRun run = run_node(sdks_, "anthropic_client.cjs", port());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char* name : {"message_plain", "message_stream_events", "tool_use", "count_tokens",
                             "errors", "concurrent_streams", "disconnect_mid_stream"})
        EXPECT_NE(run.output.find(std::string("ok ") + name + "\n"), std::string::npos)
            << name << "\n"
            << run.output;
    // The client that left the Messages stream stopped its backend's work, and the stream
    // reported that it was dropped rather than finished.
    auto slow = per_model_->backend("slow");
    for (int i = 0; i < 300 && slow->cancelled_calls() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slow->cancelled_calls(), 1u);
    ASSERT_TRUE(observer_->wait_for("StreamDropped"));
    EXPECT_EQ(observer_->first<api::lifecycle::events::StreamDropped>()->operation,
              api::lifecycle::InferenceOperation::MessagesStream);
    EXPECT_EQ(get("/health").status, 200);
}

}  // namespace
