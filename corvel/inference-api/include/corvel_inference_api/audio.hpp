// Speech synthesis and transcription: requests, checks, results and transcript renderings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_inference_api/errors.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::audio {
namespace json = support::json;

enum class AudioFormat : std::uint8_t { Mp3, Opus, Aac, Flac, Wav, Pcm };

std::string_view audio_format_name(AudioFormat format);
json::Result<AudioFormat> read_audio_format(const json::Value& v);

// The body of POST /v1/audio/speech; unknown keys are read over and dropped.
struct AudioSpeechRequest {
    std::string model;
    std::string input;
    std::string voice;
    AudioFormat response_format = AudioFormat::Mp3;
    float speed = 1.0f;

    bool operator==(const AudioSpeechRequest&) const = default;
    // An object, or the positional array [model, input, voice, response_format, speed].
    static json::Result<AudioSpeechRequest> read_json(const json::Value& v);
    static json::Result<AudioSpeechRequest> from_json_text(std::string_view text);
    [[nodiscard]] errors::Status validate() const;
};

// Synthesised audio: never empty.
class AudioResponse {
  public:
    // 502 ServiceUnavailable "audio backend returned an empty payload" for no bytes.
    static errors::Result<AudioResponse> create(support::Bytes audio, std::string content_type);
    [[nodiscard]] const support::Bytes& audio() const { return audio_; }
    [[nodiscard]] const std::string& content_type() const { return content_type_; }

  private:
    AudioResponse(support::Bytes audio, std::string content_type)
        : audio_(std::move(audio)), content_type_(std::move(content_type)) {}
    support::Bytes audio_;
    std::string content_type_;
};

inline constexpr std::uint64_t kMaxAudioFileBytes = 67108864;

// Built by the router from the multipart form of the transcription and translation routes.
struct AudioTranscriptionRequest {
    std::string model;
    support::Bytes file;
    std::optional<std::string> file_name;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::string response_format = "json";
    std::optional<float> temperature;

    [[nodiscard]] errors::Status validate() const;
};

struct AudioTranscriptionSegment {
    std::string text;
    std::size_t id = 0;
    double start = 0;
    double end = 0;
    float no_speech_prob = 0;
};

struct AudioTranscriptionTiming {
    std::string language;
    std::vector<AudioTranscriptionSegment> segments;
    double duration = 0;
};

struct AudioTranscriptionResponse {
    std::string text;
    std::optional<AudioTranscriptionTiming> timing;

    // {"text": ...} only; the timing is never written in this form.
    [[nodiscard]] std::string to_json() const;
};

// {"duration", "language", "segments", "task", "text"} as a sorted map.
json::Value verbose_json(std::string_view text, const AudioTranscriptionTiming& timing,
                         bool translate);
std::string srt(const AudioTranscriptionTiming& timing);
std::string vtt(const AudioTranscriptionTiming& timing);

}  // namespace corvel_inference_api::audio
