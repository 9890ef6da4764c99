// The realtime transcription socket end to end: a WebSocket client on a loopback port against
// the router over the scripted backend, whose sessions record what reached them and whether
// they ended.
#include <cstring>

#include "corvel_inference_api/realtime/connection.hpp"
#include "corvel_inference_api/realtime/session.hpp"
#include "router_fixture.hpp"
#include "support/encoding.hpp"

namespace {

using namespace router_testing;
namespace rt = api::realtime;

// ---- Audio bytes and quoting ----------------------------------------------------------------

TEST(PcmCarry, JoinsSamplesAcrossChunks) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::vector<std::int16_t>> samples;  // per chunk
    };
    const std::vector<Case> cases = {
        {"whole samples", {std::string("\x34\x12\x00\x80", 4)}, {{4660, -32768}}},
        {"three then one",
         {std::string("\x01\x02\x03", 3), std::string("\x04", 1)},
         {{0x0201}, {0x0403}}},
        {"single byte waits", {std::string("\x05", 1)}, {{}}},
        {"empty chunk keeps the byte",
         {std::string("\x05", 1), std::string(), std::string("\x01", 1)},
         {{}, {}, {0x0105}}},
    };
    for (const auto& c : cases) {
        rt::PcmCarry carry;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(carry.samples(c.chunks[i]), c.samples[i]) << c.name << " chunk " << i;
    }
    rt::PcmCarry carry;
    EXPECT_TRUE(carry.samples(std::string("\x07", 1)).empty());
    carry.clear();  // a clear drops the held-back byte
    EXPECT_EQ(carry.samples(std::string("\x01\x02", 2)), std::vector<std::int16_t>{0x0201});
}

TEST(RealtimeText, QuotesAndQueries) {
    EXPECT_EQ(rt::quoted(""), "\"\"");
    EXPECT_EQ(rt::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(rt::quoted(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
    EXPECT_EQ(rt::quoted("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
    EXPECT_EQ(rt::quoted("Ses\xc3\xa9"), "\"Ses\xc3\xa9\"");

    EXPECT_EQ(rt::RealtimeQuery::read("model=a%20b+c&x=1")->model, "a b c");
    EXPECT_EQ(rt::RealtimeQuery::read("model=")->model, "");
    EXPECT_FALSE(rt::RealtimeQuery::read("x=1")->model);
    EXPECT_FALSE(rt::RealtimeQuery::read("model=a&model=b"));
}

// ---- The socket -----------------------------------------------------------------------------

sa::Task<std::expected<sh::WebSocket, sh::ClientError>> connect(std::string url) {
    co_return co_await sh::websocket_connect(std::move(url));
}
sa::Task<sa::Result<std::expected<sh::WsMessage, sh::WsError>>> receive(sh::WebSocket& ws) {
    co_return co_await sa::with_timeout(ws.recv(), 5s);
}
sa::Task<bool> send_message(sh::WebSocket& ws, sh::WsMessage message) {
    co_return (co_await ws.send(std::move(message))).has_value();
}
sa::Task<void> close_socket(sh::WebSocket& ws) {
    (void)co_await ws.close(1000, {});
}

class RealtimeTest : public RouterTest {
  protected:
    sh::WebSocket open(std::string query = "?model=scripted-model") {
        std::string url = "ws://127.0.0.1:" + std::to_string(port()) + "/v1/realtime" + query;
        auto ws = rt_->block_on(connect(url));
        EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
        return ws ? std::move(*ws) : sh::WebSocket();
    }
    // The next server event; null when the socket closed (or nothing came within 5 s). Speech
    // start and stop events, which audio brings, are skipped unless asked for.
    json::Value next(sh::WebSocket& ws, bool speech = false) {
        for (;;) {
            auto got = rt_->block_on(receive(ws));
            if (!got || !*got) return json::Value();
            EXPECT_TRUE((*got)->is_text());
            json::Value event = json::parse((*got)->data).value_or(json::Value());
            auto type = event["type"].get_string().value_or("");
            if (!speech && type.starts_with("input_audio_buffer.speech_")) continue;
            return event;
        }
    }
    // True when the server closed the socket (rather than time passing); events before the
    // close are skipped.
    bool closed(sh::WebSocket& ws) {
        for (;;) {
            auto got = rt_->block_on(receive(ws));
            if (!got) return false;
            if (!*got) return true;
        }
    }
    void text(sh::WebSocket& ws, std::string data) {
        EXPECT_TRUE(rt_->block_on(send_message(ws, {sh::WsMessage::Kind::text, std::move(data)})));
    }
    void binary(sh::WebSocket& ws, std::string data) {
        EXPECT_TRUE(
            rt_->block_on(send_message(ws, {sh::WsMessage::Kind::binary, std::move(data)})));
    }
    // Waits until the backend's sessions have taken `count` inputs (they take them on their own
    // threads, after the connection queued them).
    std::vector<std::string> inputs_seen(std::size_t count) {
        for (int i = 0; i < 500 && backend_->realtime_log().inputs.size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return backend_->realtime_log().inputs;
    }
    std::string error_of(const json::Value& event) {
        EXPECT_EQ(event["type"].get_string().value_or(""), "error") << json::to_string(event);
        return std::string(event["error"]["message"].get_string().value_or(""));
    }
    std::string type_of(const json::Value& event) {
        return std::string(event["type"].get_string().value_or(""));
    }
};

TEST_F(RealtimeTest, TranscribesCommittedAudioAndEndsTheSessionWithTheSocket) {
    api::testing::Script s;
    s.text = "hello there world";
    s.chunk_bytes = 6;
    script(s);
    start();
    auto ws = open();
    json::Value created = next(ws);
    EXPECT_EQ(type_of(created), "transcription_session.created");
    EXPECT_EQ(created["event_id"].get_string().value_or(""), "event_1");
    EXPECT_EQ(created["session"]["input_audio_transcription"]["model"].get_string().value_or(""),
              "scripted-model");
    EXPECT_EQ(created["session"]["object"].get_string().value_or(""),
              "realtime.transcription_session");
    // The start probed the backend once with the query's model; nothing runs yet.
    ASSERT_TRUE(backend_->wait_realtime_idle(5s));
    EXPECT_EQ(backend_->realtime_log().opened, 1u);

    // Three bytes, then one, then base64 audio: the odd byte is carried into the next chunk.
    binary(ws, std::string("\x01\x02\x03", 3));
    binary(ws, std::string("\x04", 1));
    text(ws, R"({"type":"input_audio_buffer.append","audio":")"
                 + support::base64_encode(std::string(320, '\0')) + "\"}");
    text(ws, R"({"type":"input_audio_buffer.commit"})");
    std::vector<std::string> types;
    std::string transcript, deltas;
    json::Value committed;
    for (;;) {
        json::Value event = next(ws, true);
        ASSERT_FALSE(event.is_null());
        types.push_back(type_of(event));
        if (types.back() == "input_audio_buffer.committed") committed = event;
        if (types.back() == "conversation.item.input_audio_transcription.delta")
            deltas += event["delta"].get_string().value_or("");
        if (types.back() == "conversation.item.input_audio_transcription.completed") {
            transcript = event["transcript"].get_string().value_or("");
            break;
        }
    }
    EXPECT_EQ(types.front(), "input_audio_buffer.speech_started");
    EXPECT_EQ(types[1], "input_audio_buffer.speech_stopped");
    EXPECT_EQ(types[2], "input_audio_buffer.committed");
    EXPECT_TRUE(committed["previous_item_id"].is_null());
    EXPECT_EQ(transcript, "hello there world");
    EXPECT_EQ(deltas, transcript);

    // A second commit names the first item as the previous one; an empty buffer is an error.
    text(ws, R"({"type":"input_audio_buffer.commit"})");
    EXPECT_EQ(error_of(next(ws)), "input_audio_buffer_commit_empty: the buffer holds no audio");

    auto log = backend_->realtime_log();
    EXPECT_EQ(log.opened, 2u);  // the probe and the session
    EXPECT_EQ(log.inputs,
              (std::vector<std::string>{"audio 1", "audio 1", "audio 160", "commit", "commit"}));

    // The client closes: the backend's session ends, and the server serves on.
    rt_->block_on(close_socket(ws));
    EXPECT_TRUE(backend_->wait_realtime_idle(5s));
    log = backend_->realtime_log();
    EXPECT_EQ(log.running, 0u);
    EXPECT_GE(log.cancelled + log.input_ended, 2u);
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(RealtimeTest, MalformedEventsGetErrorsAndTheSocketStaysOpen) {
    start();
    auto ws = open();
    EXPECT_EQ(type_of(next(ws)), "transcription_session.created");
    struct Case {
        std::string sent;
        std::string message_prefix;
    };
    const std::vector<Case> cases = {
        {"{not json", "invalid JSON: "},
        {R"({"type":5})", "unsupported client event type \"\""},
        {"{}", "unsupported client event type \"\""},
        {R"({"type":"Session.update"})", "unsupported client event type \"Session.update\""},
        {R"({"type":"x\ty"})", "unsupported client event type \"x\\ty\""},
        {R"({"type":"input_audio_buffer.append"})", "append needs base64 `audio`"},
        {R"({"type":"input_audio_buffer.append","audio":null})", "append needs base64 `audio`"},
        {R"({"type":"input_audio_buffer.append","audio":"abc"})", "audio is not base64: "},
        {R"({"type":"session.update","session":{"turn_detection":{"threshold":1.5}}})",
         "turn_detection.threshold must be a number from 0 to 1"},
    };
    for (const auto& c : cases) {
        text(ws, c.sent);
        json::Value reply = next(ws);
        std::string message = error_of(reply);
        EXPECT_TRUE(message.starts_with(c.message_prefix)) << c.sent << " -> " << message;
        EXPECT_EQ(reply["error"]["type"].get_string().value_or(""), "invalid_request_error");
    }
    // "abc=" is canonical base64 for two bytes: one sample, no answer. A clear answers.
    text(ws, R"({"type":"input_audio_buffer.append","audio":"abc="})");
    text(ws, R"({"type":"input_audio_buffer.clear"})");
    EXPECT_EQ(type_of(next(ws)), "input_audio_buffer.cleared");
    // The model cannot change once audio opened the session; an update keeping it is forwarded.
    text(
        ws,
        R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"other"}}}}})");
    EXPECT_EQ(error_of(next(ws)), "the model cannot change once audio has arrived");
    text(
        ws,
        R"({"type":"transcription_session.update","session":{"input_audio_transcription":{"model":"scripted-model","language":"en"}}})");
    json::Value updated = next(ws);
    EXPECT_EQ(type_of(updated), "transcription_session.updated");
    EXPECT_EQ(updated["session"]["input_audio_transcription"]["language"].get_string().value_or(""),
              "en");
    text(ws, R"({"type":"session.update"})");
    json::Value nested = next(ws);
    EXPECT_EQ(type_of(nested), "session.updated");
    EXPECT_EQ(nested["session"]["type"].get_string().value_or(""), "transcription");
    EXPECT_EQ(inputs_seen(4), (std::vector<std::string>{"audio 1", "clear", "update scripted-model",
                                                        "update scripted-model"}));
    rt_->block_on(close_socket(ws));
    EXPECT_TRUE(backend_->wait_realtime_idle(5s));
}

TEST_F(RealtimeTest, OversizedFramesAndDroppedSocketsEndTheBackendSession) {
    start();
    {
        auto ws = open();
        EXPECT_EQ(type_of(next(ws)), "transcription_session.created");
        binary(ws, std::string(1000, '\0'));  // opens the session
        EXPECT_EQ(inputs_seen(1).size(), 1u);
        // A frame of 1 MiB and one byte ends the connection.
        binary(ws, std::string(rt::kMaxClientMessageBytes + 1, '\0'));
        EXPECT_TRUE(closed(ws));
        EXPECT_TRUE(backend_->wait_realtime_idle(5s));
    }
    {
        auto ws = open();
        EXPECT_EQ(type_of(next(ws)), "transcription_session.created");
        binary(ws, std::string(1000, '\0'));
        // Exactly 1 MiB passes.
        binary(ws, std::string(rt::kMaxClientMessageBytes, '\0'));
        text(ws, R"({"type":"input_audio_buffer.clear"})");
        EXPECT_EQ(type_of(next(ws)), "input_audio_buffer.cleared");
        EXPECT_EQ(inputs_seen(4).size(), 4u);
        // Going away without a close frame ends the session all the same.
        ws = sh::WebSocket();
    }
    EXPECT_TRUE(backend_->wait_realtime_idle(5s));
    auto log = backend_->realtime_log();
    EXPECT_EQ(log.opened, 4u);  // two probes, two sessions
    EXPECT_EQ(log.running, 0u);
    EXPECT_EQ(log.inputs,
              (std::vector<std::string>{"audio 500", "audio 500", "audio 524288", "clear"}));
    // Other clients are still served.
    auto ws = open();
    EXPECT_EQ(type_of(next(ws)), "transcription_session.created");
}

TEST_F(RealtimeTest, ModelsProbesAndSessionEnds) {
    api::testing::Script s;
    s.model_ids = {};
    s.realtime_refused_models = {"gone"};
    s.realtime_end_after_commits = 1;
    script(s);
    start();
    {
        // No model anywhere: only the id, no probe; audio is refused and the socket stays.
        auto ws = open("");
        json::Value created = next(ws);
        EXPECT_EQ(type_of(created), "transcription_session.created");
        EXPECT_EQ(created["session"].as_object().size(), 1u);
        binary(ws, std::string(4, '\0'));
        EXPECT_EQ(error_of(next(ws)),
                  "no model: pass ?model= or set input_audio_transcription.model");
        // An update naming a refused model gets the backend's refusal.
        text(
            ws,
            R"({"type":"transcription_session.update","session":{"input_audio_transcription":{"model":"gone"}}})");
        EXPECT_EQ(error_of(next(ws)), "model `gone` does not serve realtime transcription");
        text(ws, R"({"type":"input_audio_buffer.clear"})");
        EXPECT_EQ(type_of(next(ws)), "input_audio_buffer.cleared");
    }
    {
        // A refused model at start: exactly one error event, then the close.
        auto ws = open("?model=gone");
        EXPECT_EQ(error_of(next(ws)), "model `gone` does not serve realtime transcription");
        EXPECT_TRUE(closed(ws));
    }
    {
        // The backend session ends by itself after one commit.
        auto ws = open("?model=m");
        EXPECT_EQ(type_of(next(ws)), "transcription_session.created");
        text(ws, R"({"type":"input_audio_buffer.commit"})");
        EXPECT_EQ(error_of(next(ws)), "input_audio_buffer_commit_empty: the buffer holds no audio");
        json::Value ended = next(ws);
        EXPECT_EQ(error_of(ended), "the transcription session ended");
        EXPECT_EQ(ended["error"]["type"].get_string().value_or(""), "server_error");
        EXPECT_TRUE(closed(ws));
    }
    EXPECT_TRUE(backend_->wait_realtime_idle(5s));
}

TEST_F(RealtimeTest, RefusesWhatIsNotAnOpeningHandshake) {
    start();
    Reply plain = get("/v1/realtime?model=m");
    EXPECT_EQ(plain.status, 400);
    EXPECT_NE(plain.body.find("WebSocket upgrade"), std::string::npos);
    sh::Headers upgrade;
    upgrade.set("connection", "Upgrade");
    upgrade.set("upgrade", "websocket");
    upgrade.set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    upgrade.set("sec-websocket-version", "12");
    Reply old = get("/v1/realtime", upgrade);
    EXPECT_EQ(old.status, 426);
    EXPECT_EQ(old.header("sec-websocket-version"), "13");
    Reply twice = get("/v1/realtime?model=a&model=b");
    EXPECT_EQ(twice.status, 400);
    EXPECT_NE(twice.body.find("duplicate field `model`"), std::string::npos);
    EXPECT_EQ(backend_->realtime_log().opened, 0u);
}

}  // namespace
