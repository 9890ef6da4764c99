// Realtime server events: numbering, item identifiers, commits and the session echo.
#include <gtest/gtest.h>

#include "corvel_inference_api/realtime/events.hpp"

namespace {
using namespace corvel_inference_api::realtime;
namespace json = support::json;

TEST(RealtimeEvents, NumberingItemsAndOutputs) {
    Events events;
    const std::string& sid = events.session_id();
    ASSERT_EQ(sid.size(), 5u + 32u);
    const std::string digits = sid.substr(5, 12);

    EXPECT_EQ(
        json::to_string(events.error("invalid_request_error", "bad")),
        R"({"error":{"message":"bad","type":"invalid_request_error"},"event_id":"event_1","type":"error"})");
    EXPECT_EQ(json::to_string(events.event("input_audio_buffer.cleared", json::Value::object())),
              R"({"event_id":"event_2","type":"input_audio_buffer.cleared"})");
    const std::string item1 = "item_" + digits + "_1";
    const std::string item2 = "item_" + digits + "_2";
    struct Case {
        RealtimeOutput out;
        std::string expected;
    };
    const Case cases[] = {
        {output::SpeechStarted{1, 120}, R"({"audio_start_ms":120,"event_id":"event_3","item_id":")"
                                            + item1
                                            + R"(","type":"input_audio_buffer.speech_started"})"},
        {output::Committed{1},
         R"({"event_id":"event_4","item_id":")" + item1
             + R"(","previous_item_id":null,"type":"input_audio_buffer.committed"})"},
        {output::Delta{1, "hel"},
         R"({"content_index":0,"delta":"hel","event_id":"event_5","item_id":")" + item1
             + R"(","type":"conversation.item.input_audio_transcription.delta"})"},
        {output::Completed{1, "hello"},
         R"({"content_index":0,"event_id":"event_6","item_id":")" + item1
             + R"(","transcript":"hello","type":"conversation.item.input_audio_transcription.completed"})"},
        {output::SpeechStopped{2, 900}, R"({"audio_end_ms":900,"event_id":"event_7","item_id":")"
                                            + item2
                                            + R"(","type":"input_audio_buffer.speech_stopped"})"},
        {output::Committed{2}, R"({"event_id":"event_8","item_id":")" + item2
                                   + R"(","previous_item_id":")" + item1
                                   + R"(","type":"input_audio_buffer.committed"})"},
        {output::Tentative{2, "wor"},
         R"({"content_index":0,"event_id":"event_9","item_id":")" + item2
             + R"(","text":"wor","type":"conversation.item.input_audio_transcription.tentative"})"},
        {output::CommitEmpty{},
         R"({"error":{"message":"input_audio_buffer_commit_empty: the buffer holds no audio","type":"invalid_request_error"},"event_id":"event_10","type":"error"})"},
        {output::Error{"decoder failed"},
         R"({"error":{"message":"decoder failed","type":"server_error"},"event_id":"event_11","type":"error"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::to_string(events.output(c.out)), c.expected);
}

TEST(RealtimeEvents, SessionEcho) {
    Events events;
    const std::string id = events.session_id();
    EXPECT_EQ(
        json::to_string(events.session_event("transcription_session.created", std::nullopt, false)),
        R"({"event_id":"event_1","session":{"id":")" + id
            + R"("},"type":"transcription_session.created"})");

    auto config = RealtimeTranscriptionConfig::for_model("whisper");
    EXPECT_EQ(
        json::to_string(events.session_event("transcription_session.updated", config, false)),
        R"({"event_id":"event_2","session":{"id":")" + id
            + R"(","input_audio_format":"pcm16","input_audio_transcription":{"language":null,"model":"whisper","prompt":null},)"
              R"("object":"realtime.transcription_session","turn_detection":{"prefix_padding_ms":300,)"
              R"("silence_duration_ms":500,"threshold":0.5,"type":"server_vad"}},"type":"transcription_session.updated"})");

    config.language = "no";
    config.step_ms = 400;
    config.tentative = true;
    config.input_rate = 16000;
    config.turn_detection->threshold = 0.3f;
    auto nested = events.session_event("session.updated", config, true);
    EXPECT_EQ(json::to_string(nested["session"]),
              R"({"audio":{"input":{"format":{"rate":16000,"type":"audio/pcm"},"transcription":)"
              R"({"language":"no","model":"whisper","prompt":null,"step_ms":400,"tentative":true},)"
              R"("turn_detection":{"prefix_padding_ms":300,"silence_duration_ms":500,)"
              R"("threshold":0.30000001192092896,"type":"server_vad"}}},"id":")"
                  + id + R"(","type":"transcription"})");
    config.turn_detection.reset();
    EXPECT_TRUE(events
                    .session_event("session.updated", config,
                                   true)["session"]["audio"]["input"]["turn_detection"]
                    .is_null());
}

}  // namespace
