// Compaction seen through the HTTP surface: what reaches the wrapped backend.
#include "corvel_inference_api/guardrails/compact.hpp"
#include "router_fixture.hpp"

namespace {
using namespace router_testing;
using corvel_guardrails::compact::kCompactionNote;

class CompactingRouterTest : public RouterTest {
  protected:
    void start_compacting(corvel_guardrails::compact::CompactionConfig config = {}) {
        auto wrapped =
            std::make_shared<api::guardrails::CompactingInferenceBackend>(config, backend_);
        auto c = default_config();
        c.lifecycle_observer = observer_;
        auto routes = api::router::router_for_with_config(wrapped, std::move(c));
        auto s = sh::Server::start(rt_->handle(), std::move(routes.router), routes.server_options);
        ASSERT_TRUE(s) << s.error().message;
        server_ = std::move(*s);
    }
};

json::Value conversation(std::string_view compact_flag) {
    std::string body =
        R"({"model":"scripted-model",)" + std::string(compact_flag)
        + R"("messages":[{"role":"user","content":"do it"},)"
          R"({"role":"user","content":"Your previous reply was not valid JSON. Do not add extra text."},)"
          R"({"role":"tool","tool_call_id":"c1","content":")"
        + std::string(600, 'x') + R"("},{"role":"user","content":"again"}]})";
    return json::parse(body).value();
}

TEST_F(CompactingRouterTest, ForcedRequestsReachTheBackendCompacted) {
    start_compacting();
    // Without the flag (the node's configuration has no limit) nothing changes.
    ASSERT_EQ(post_json("/v1/chat/completions", conversation("")).status, 200);
    ASSERT_EQ(backend_->requests().back().messages.size(), 4u);
    ASSERT_EQ(post_json("/v1/chat/completions", conversation(R"("vuvi_compact":false,)")).status,
              200);
    ASSERT_EQ(backend_->requests().back().messages.size(), 4u);

    for (bool stream : {false, true}) {
        auto body = conversation(R"("vuvi_compact":true,)");
        if (stream) body.as_object().insert_or_assign("stream", true);
        auto reply = post_json("/v1/chat/completions", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto sent = backend_->requests().back();
        ASSERT_EQ(sent.messages.size(), 3u) << stream;
        EXPECT_EQ(sent.messages[0].role, "system");
        EXPECT_EQ(*sent.messages[0].content->text(), kCompactionNote);
        EXPECT_EQ(*sent.messages[1].content->text(), "do it");
        EXPECT_EQ(*sent.messages[2].content->text(), "again");
        EXPECT_EQ(sent.extra.find("vuvi_compact")->get_bool(), true);
    }
}

}  // namespace
