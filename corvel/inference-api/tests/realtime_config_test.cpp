// Realtime session updates merged into a transcription configuration.
#include <gtest/gtest.h>

#include "corvel_inference_api/realtime/config.hpp"
#include "test_util.hpp"

namespace {
using namespace corvel_inference_api::realtime;
using test_util::J;

TEST(RealtimeConfig, UpdatesMergeOrAreRefusedWhole) {
    struct Case {
        const char* session;
        std::string expected;  // a description of the result, or "error: ..."
    };
    auto describe = [](const RealtimeTranscriptionConfig& c) {
        std::string out = c.model + "|" + c.language.value_or("-") + "|" + c.prompt.value_or("-")
                          + "|" + (c.step_ms ? std::to_string(*c.step_ms) : "-") + "|"
                          + std::to_string(c.input_rate) + "|" + (c.tentative ? "t" : "f") + "|";
        if (c.turn_detection)
            out += std::to_string(c.turn_detection->threshold).substr(0, 4) + ","
                   + std::to_string(c.turn_detection->prefix_padding_ms) + ","
                   + std::to_string(c.turn_detection->silence_duration_ms);
        else
            out += "off";
        return out;
    };
    RealtimeTranscriptionConfig start = RealtimeTranscriptionConfig::for_model("m");
    start.language = "en";
    start.step_ms = 1000;
    start.input_rate = 16000;
    const Case cases[] = {
        {"null", "m|en|-|1000|16000|f|0.50,300,500"},
        {"{}", "m|en|-|1000|16000|f|0.50,300,500"},
        {R"({"input_audio_transcription":{"model":"w","language":"","prompt":"p","step_ms":null,"tentative":true}})",
         "w|-|p|-|16000|t|0.50,300,500"},
        {R"({"input_audio_transcription":{"language":null}})", "m|-|-|1000|16000|f|0.50,300,500"},
        {R"({"input_audio_transcription":{"step_ms":5000}})", "m|en|-|5000|16000|f|0.50,300,500"},
        {R"({"input_audio_transcription":{"step_ms":300.0}})",
         "error: transcription.step_ms must be an integer from 200 to 5000"},
        {R"({"input_audio_transcription":{"step_ms":199}})",
         "error: transcription.step_ms must be an integer from 200 to 5000"},
        {R"({"input_audio_transcription":{"tentative":null}})",
         "error: transcription.tentative must be true or false"},
        {R"({"input_audio_format":"pcm16"})", "m|en|-|1000|24000|f|0.50,300,500"},
        {R"({"input_audio_format":{"type":"audio/pcm"}})", "m|en|-|1000|24000|f|0.50,300,500"},
        {R"({"audio":{"input":{"format":{"type":"audio/pcm","rate":48000}}}})",
         "m|en|-|1000|48000|f|0.50,300,500"},
        {R"({"input_audio_format":{"type":"audio/pcm","rate":7999}})",
         "error: audio input rate must be an integer from 8000 to 96000 Hz"},
        {R"({"input_audio_format":{"type":"audio/pcm","rate":96001}})",
         "error: audio input rate must be an integer from 8000 to 96000 Hz"},
        {R"({"input_audio_format":"g711_ulaw"})",
         R"(error: unsupported input audio format "g711_ulaw"; send pcm16 (16-bit little-endian mono))"},
        {R"({"turn_detection":null})", "m|en|-|1000|16000|f|off"},
        {R"({"turn_detection":{"type":"semantic_vad","threshold":0.25,"prefix_padding_ms":250.9}})",
         "m|en|-|1000|16000|f|0.25,250,500"},
        {R"({"turn_detection":{"type":7}})", "m|en|-|1000|16000|f|0.50,300,500"},
        {R"({"turn_detection":{"type":"push\"to"}})",
         R"(error: unsupported turn_detection type "push\"to")"},
        {R"({"turn_detection":{"silence_duration_ms":99}})",
         "error: turn_detection.silence_duration_ms must be a number from 100 to 30000"},
        {R"({"turn_detection":{"threshold":1.5}})",
         "error: turn_detection.threshold must be a number from 0 to 1"},
        {R"({"turn_detection":{"prefix_padding_ms":-1}})",
         "error: turn_detection.prefix_padding_ms must be a number from 0 to 5000"},
        // Both layouts: each group from the nested object when it holds it.
        {R"({"audio":{"input":{"transcription":{"model":"nested"}}},)"
         R"("input_audio_transcription":{"model":"flat"},"input_audio_format":{"type":"audio/pcm","rate":8000}})",
         "nested|en|-|1000|8000|f|0.50,300,500"},
        {R"({"transcription":{"model":"direct"},"format":"pcm16"})",
         "direct|en|-|1000|24000|f|0.50,300,500"},
        // A later failure drops the earlier changes of the same update.
        {R"({"input_audio_transcription":{"model":"new"},"input_audio_format":"mp3"})",
         R"(error: unsupported input audio format "mp3"; send pcm16 (16-bit little-endian mono))"},
    };
    for (const auto& c : cases) {
        auto r = apply_session_update(start, J(c.session));
        EXPECT_EQ(r ? describe(*r) : "error: " + r.error(), c.expected) << c.session;
    }

    // Detection turned back on from off starts at the defaults; a non-object value too.
    RealtimeTranscriptionConfig off = RealtimeTranscriptionConfig::for_model("");
    off.turn_detection.reset();
    for (const char* on : {R"({"turn_detection":{}})", R"({"turn_detection":true})"}) {
        auto r = apply_session_update(off, J(on));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->turn_detection, TurnDetection{}) << on;
    }
    EXPECT_EQ(RealtimeTranscriptionConfig::for_model("x").input_rate, 24000u);
}

}  // namespace
