#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "corvel_inference_api/audio.hpp"
#include "corvel_inference_api/embeddings.hpp"
#include "corvel_inference_api/models.hpp"
#include "corvel_inference_api/rerank.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
namespace api = corvel_inference_api;
using test_util::J;

TEST(Models, EntriesAndList) {
    using api::models::ModelObject;
    EXPECT_EQ(ModelObject::create("  m  ")->id(), "  m  ");
    for (const char* blank : {"", " ", "\t"}) {
        auto m = ModelObject::create(blank);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().display(), "model id must not be empty");
    }
    api::models::ModelsResponse list;
    EXPECT_EQ(list.to_json(), R"({"object":"list","data":[]})");
    auto entry = ModelObject::create("my-model").value();
    const std::string created = std::to_string(entry.created());
    auto with = std::move(entry).with_thinking(api::thinking::ThinkingControls{
        api::thinking::ThinkingToggle::Observed, true, {api::common::ReasoningEffort::High}});
    list.data.push_back(with);
    EXPECT_EQ(list.to_json(),
              R"({"object":"list","data":[{"id":"my-model","object":"model","created":)" + created
                  + R"(,"owned_by":"corvel-runtime","thinking":{"toggle":"observed",)"
                    R"("reasoning_parser":true,"efforts":["high"]}}]})");
    list.data[0] = std::move(list.data[0]).with_thinking(std::nullopt);
    EXPECT_EQ(list.to_json().find("thinking"), std::string::npos);

    auto ok = api::models::models_response(list);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("content-type"), "application/json");
    auto failed =
        api::models::models_response(std::unexpected(api::errors::InferenceError::from_kind(
            503, api::errors::InferenceErrorKind::ServiceUnavailable, "no backend")));
    EXPECT_EQ(failed.status, 503);
    EXPECT_NE(failed.body.find(R"("code":"service_unavailable")"), std::string::npos);
}

TEST(Embeddings, ReadingAndChecks) {
    using api::embeddings::EmbeddingsRequest;
    auto r = EmbeddingsRequest::from_json_text(R"({"model":"m","input":"hi","extra":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->encoding_format, "float");
    EXPECT_FALSE(r->dimensions);
    EXPECT_TRUE(r->validate());
    auto positional = EmbeddingsRequest::from_json_text(R"(["m",[1,2],"base64"])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->encoding_format, "base64");

    struct Case {
        const char* body;
        const char* outcome;  // reading error (with position) or validation message; "" passes
    };
    const Case cases[] = {
        {R"({"model":"m","input":[]})", "embedding input must contain at least one non-empty item"},
        {R"({"model":"m","input":["a",""]})",
         "embedding input must contain at least one non-empty item"},
        {R"({"model":"m","input":[" "]})", ""},
        {R"({"model":"m","input":[[1,2],[]]})",
         "embedding input must contain at least one non-empty item"},
        {R"({"model":"m","input":[1,-2]})", "embedding token IDs must be non-negative"},
        {R"({"model":"m","input":[[0],[5,-1]]})", "embedding token IDs must be non-negative"},
        {R"({"model":" ","input":"x"})", "model must not be empty"},
        {R"({"model":"m","input":"x","encoding_format":"Base64"})",
         "encoding_format must be 'float' or 'base64'"},
        {R"({"model":"m","input":"x","dimensions":0})", "dimensions must be greater than zero"},
        {R"({"model":"m","input":[1,"a"]})",
         "input: data did not match any variant of untagged enum EmbeddingInput at line 1 "
         "column 28"},
        {R"({"model":"m","input":"x","dimensions":-1})",
         "dimensions: invalid value: integer `-1`, expected u64 at line 1 column 40"},
        {R"({"model":"m","input":"x","encoding_format":null})",
         "encoding_format: invalid type: null, expected a string at line 1 column 47"},
        {R"({"model":"m"})", "missing field `input` at line 1 column 13"},
        {R"(["m"])",
         "invalid length 1, expected struct EmbeddingsRequest with 5 elements at line 1 "
         "column 5"},
        {"true",
         "invalid type: boolean `true`, expected struct EmbeddingsRequest at line 1 column 4"},
        {R"({"model":"m","input":"x","model":"n"})", "duplicate field `model` at line 1 column 32"},
    };
    for (const auto& c : cases) {
        auto req = EmbeddingsRequest::from_json_text(c.body);
        std::string got = !req ? req.error().to_string()
                               : (req->validate() ? "" : req->validate().error().message);
        EXPECT_EQ(got, c.outcome) << c.body;
    }
}

TEST(Embeddings, AnswerAndPackedVectors) {
    using namespace api::embeddings;
    EXPECT_EQ(encode_f32_base64(std::vector<float>{1.0f}), "AACAPw==");
    EXPECT_EQ(encode_f32_base64(std::vector<float>{1.0f, -2.0f}), "AACAPwAAAMA=");
    EXPECT_EQ(encode_f32_base64(std::vector<float>{0.5f}), "AAAAPw==");
    EXPECT_EQ(encode_f32_base64(std::vector<float>{}), "");

    std::vector<Embedding> vectors = {{{1.0f, 0.1f, std::numeric_limits<float>::infinity()}, 1},
                                      {{-2.5e-8f}, 0}};
    auto floats = EmbeddingResponse::from_embeddings("m", vectors, 7, "float");
    EXPECT_EQ(floats.to_json(),
              R"({"object":"list","data":[{"object":"embedding","embedding":[1.0,0.1,null],)"
              R"("index":1},{"object":"embedding","embedding":[-2.5e-8],"index":0}],"model":"m",)"
              R"("usage":{"prompt_tokens":7,"completion_tokens":0,"total_tokens":7}})");
    auto packed = EmbeddingResponse::from_embeddings("m", {{{1.0f}, 0}}, 1, "base64");
    EXPECT_NE(packed.to_json().find(R"("embedding":"AACAPw==")"), std::string::npos);
}

TEST(Rerank, ReadingAndChecks) {
    using api::rerank::RerankRequest;
    struct Case {
        const char* body;
        const char* outcome;
    };
    const Case cases[] = {
        {R"({"model":"m","query":"q","documents":["a","b"],"whatever":[1]})", ""},
        {R"({"model":"m","query":" ","documents":["a"]})", ""},
        {R"({"model":"m","query":"","documents":["a"]})", "query must not be empty"},
        {R"({"model":"","query":"q","documents":["a"]})", "model must not be empty"},
        {R"({"model":"m","query":"q","documents":[]})", "documents must contain at least one item"},
        {R"({"model":"m","query":"q","documents":[""]})", "rerank documents must not be empty"},
        {R"({"model":"m","query":"q","documents":[{"text":""}]})",
         "rerank documents must not be empty"},
        {R"({"model":"m","query":"q","documents":[{"title":"a"}]})",
         "rerank document objects must contain a string 'text' field"},
        {R"({"model":"m","query":"q","documents":[{"text":5}]})",
         "rerank document objects must contain a string 'text' field"},
        {R"({"model":"m","query":"q","documents":[5]})",
         "rerank document objects must contain a string 'text' field"},
        {R"({"model":"m","query":"q","documents":[null]})",
         "rerank document objects must contain a string 'text' field"},
        {R"({"model":"m","query":"q","documents":["ok",5,""]})",
         "rerank document objects must contain a string 'text' field"},
        {R"({"model":"m","query":"q","documents":["a"],"top_n":0})",
         "top_n must be greater than zero"},
        {R"({"model":"m","query":"q","documents":[""],"top_n":0})",
         "rerank documents must not be empty"},
        {R"({"model":"m","query":"q","documents":"a"})",
         "documents: invalid type: string \"a\", expected a sequence at line 1 column 40"},
        {R"({"model":"m","query":"q","documents":["a"],"return_documents":null})",
         "return_documents: invalid type: null, expected a boolean at line 1 column 66"},
        {R"(["m","q"])",
         "invalid length 2, expected struct RerankRequest with 5 elements at line 1 column 9"},
        {R"(["m","q",["a"],1,true])", ""},
    };
    for (const auto& c : cases) {
        auto req = RerankRequest::from_json_text(c.body);
        std::string got = !req ? req.error().to_string()
                               : (req->validate() ? "" : req->validate().error().message);
        EXPECT_EQ(got, c.outcome) << c.body;
    }
}

TEST(Rerank, RankingCuttingAndDocuments) {
    using namespace api::rerank;
    auto request = RerankRequest::read_json(
                       J(R"({"model":"m","query":"q","documents":["a",{"text":"b","id":7},"c"]})"))
                       .value();
    std::vector<ScoredDocument> scored = {{0, 0.2f, 5}, {1, 0.9f, 6}, {2, 0.9f, 7}};
    auto all = RerankResponse::from_scored(request, scored);
    ASSERT_EQ(all.results.size(), 3u);
    EXPECT_EQ(all.results[0].index, 1u);
    EXPECT_EQ(all.results[1].index, 2u);
    EXPECT_EQ(all.results[2].index, 0u);
    EXPECT_EQ(all.usage.prompt_tokens, 18u);
    EXPECT_TRUE(std::regex_match(all.id, std::regex("rerank-[0-9a-f]{32}")));
    EXPECT_NE(all.id, RerankResponse::from_scored(request, scored).id);
    EXPECT_EQ(all.to_json().find("document"), std::string::npos);

    request.top_n = 1;
    request.return_documents = true;
    auto one = RerankResponse::from_scored(request, scored);
    ASSERT_EQ(one.results.size(), 1u);
    EXPECT_EQ(one.usage.total_tokens, 18u);
    EXPECT_EQ(one.to_json(),
              R"({"id":")" + one.id
                  + R"(","results":[{"index":1,"relevance_score":0.9,)"
                    R"("document":{"id":7,"text":"b"}}],"usage":{"prompt_tokens":18,)"
                    R"("completion_tokens":0,"total_tokens":18}})");
    request.top_n = 10;
    EXPECT_EQ(RerankResponse::from_scored(request, scored).results.size(), 3u);

    // Total order: NaN above infinity, -0 below +0.
    float nan = std::numeric_limits<float>::quiet_NaN();
    float inf = std::numeric_limits<float>::infinity();
    request.top_n.reset();
    auto ordered = RerankResponse::from_scored(
        request, {{0, -0.0f, 0}, {1, inf, 0}, {2, nan, 0}, {3, 0.0f, 0}});
    std::vector<std::size_t> order;
    for (const auto& r : ordered.results)
        order.push_back(r.index);
    EXPECT_EQ(order, (std::vector<std::size_t>{2, 1, 3, 0}));
    EXPECT_NE(ordered.to_json().find(R"("relevance_score":null)"), std::string::npos);
}

TEST(AudioSpeech, ReadingAndChecks) {
    using api::audio::AudioSpeechRequest;
    auto r = AudioSpeechRequest::from_json_text(R"({"model":"m","input":"hi","voice":"v"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response_format, api::audio::AudioFormat::Mp3);
    EXPECT_EQ(r->speed, 1.0f);
    struct Case {
        const char* members;
        const char* outcome;
    };
    const Case cases[] = {
        {R"("speed":0.25)", ""},
        {R"("speed":4)", ""},
        {R"("speed":0.2499)", "speed must be a finite value between 0.25 and 4.0"},
        {R"("speed":4.01)", "speed must be a finite value between 0.25 and 4.0"},
        {R"("speed":1e39)", "speed must be a finite value between 0.25 and 4.0"},
        {R"("response_format":{"wav":null})", ""},
        {R"("response_format":"MP3")",
         "response_format: unknown variant `MP3`, expected one of `mp3`, `opus`, `aac`, `flac`, "
         "`wav`, `pcm` at line 1 column 61"},
        {R"("speed":null)", "speed: invalid type: null, expected f32 at line 1 column 50"},
    };
    for (const auto& c : cases) {
        std::string body =
            std::string(R"({"model":"m","input":"hi","voice":"v",)") + c.members + "}";
        auto req = AudioSpeechRequest::from_json_text(body);
        std::string got = !req ? req.error().to_string()
                               : (req->validate() ? "" : req->validate().error().message);
        EXPECT_EQ(got, c.outcome) << body;
    }
    auto space_input = AudioSpeechRequest::read_json(J(R"({"model":"m","input":" ","voice":"v"})"));
    EXPECT_TRUE(space_input->validate());
    auto space_voice = AudioSpeechRequest::read_json(J(R"({"model":"m","input":"x","voice":" "})"));
    EXPECT_EQ(space_voice->validate().error().message, "model, input, and voice must not be empty");
    EXPECT_EQ(AudioSpeechRequest::read_json(J(R"(["m","x"])")).error().message,
              "invalid length 2, expected struct AudioSpeechRequest with 5 elements");
    EXPECT_TRUE(AudioSpeechRequest::read_json(J(R"(["m","x","v","wav",2])")).value().validate());

    auto empty = api::audio::AudioResponse::create({}, "audio/mpeg");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().status, 502);
    EXPECT_EQ(empty.error().code, "service_unavailable");
    EXPECT_EQ(empty.error().message, "audio backend returned an empty payload");
    EXPECT_TRUE(api::audio::AudioResponse::create({1, 2}, "audio/mpeg"));
}

TEST(AudioTranscription, Checks) {
    api::audio::AudioTranscriptionRequest r;
    r.model = "m";
    r.file.assign(api::audio::kMaxAudioFileBytes, 0);
    EXPECT_TRUE(r.validate());
    r.file.push_back(0);
    auto big = r.validate();
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().status, 413);
    EXPECT_EQ(big.error().code, "payload_too_large");
    EXPECT_EQ(big.error().message, "audio file exceeds the 67108864 byte limit");
    r.file = {1};
    for (const char* bad : {"JSON", "srt "}) {
        r.response_format = bad;
        EXPECT_EQ(r.validate().error().code, "unsupported_model_feature");
    }
    r.response_format = "vtt";
    for (float t : {0.0f, 1.0f}) {
        r.temperature = t;
        EXPECT_TRUE(r.validate());
    }
    for (float t : {-0.01f, 1.01f, std::nanf("")}) {
        r.temperature = t;
        EXPECT_EQ(r.validate().error().message,
                  "temperature must be a finite value between 0.0 and 1.0");
    }
    r.temperature.reset();
    r.file.clear();
    EXPECT_EQ(r.validate().error().message, "audio file must not be empty");
    r.model = " ";
    EXPECT_EQ(r.validate().error().message, "model must not be empty");
}

TEST(AudioTranscription, Renderings) {
    using namespace api::audio;
    AudioTranscriptionTiming timing{"en", {{" hello ", 7, 1.5, 3.25, 0.1f}}, 3.5};
    EXPECT_EQ(srt(timing), "1\n00:00:01,500 --> 00:00:03,250\nhello\n\n");
    EXPECT_EQ(vtt(timing), "WEBVTT\n\n00:00:01.500 --> 00:00:03.250\nhello\n\n");
    EXPECT_EQ(vtt(AudioTranscriptionTiming{}), "WEBVTT\n\n");
    EXPECT_EQ(srt(AudioTranscriptionTiming{}), "");

    struct Stamp {
        double start, end;
        const char* expected;
    };
    const Stamp stamps[] = {
        {5.0, 2.0, "00:00:05,000 --> 00:00:05,000"},
        {-3.0, 0.0005, "00:00:00,000 --> 00:00:00,001"},
        {3725.5, 3725.5, "01:02:05,500 --> 01:02:05,500"},
        {360000, 360000, "100:00:00,000 --> 100:00:00,000"},
        {std::nan(""), 2.0, "00:00:00,000 --> 00:00:02,000"},
    };
    for (const auto& s : stamps) {
        AudioTranscriptionTiming t{"en", {{"x", 0, s.start, s.end, 0}}, 0};
        EXPECT_EQ(srt(t), std::string("1\n") + s.expected + "\nx\n\n");
    }
    AudioTranscriptionTiming two{"en", {{"a", 7, 0, 1, 0}, {"b", 9, 1, 2, 0}}, 2};
    EXPECT_TRUE(srt(two).starts_with("1\n"));
    EXPECT_NE(srt(two).find("\n\n2\n"), std::string::npos);

    EXPECT_EQ(json::to_string(verbose_json(" hi ", timing, true)),
              R"({"duration":3.5,"language":"en","segments":[{"end":3.25,"id":7,)"
              R"("no_speech_prob":0.10000000149011612,"start":1.5,"text":" hello "}],)"
              R"("task":"translate","text":" hi "})");
    AudioTranscriptionTiming whole{"de", {}, 2};
    EXPECT_EQ(json::to_string(verbose_json("x", whole, false)),
              R"({"duration":2.0,"language":"de","segments":[],"task":"transcribe","text":"x"})");
    EXPECT_EQ((AudioTranscriptionResponse{"t", timing}.to_json()), R"({"text":"t"})");
}

}  // namespace
