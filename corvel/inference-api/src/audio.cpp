#include "corvel_inference_api/audio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvel_inference_api/json_body.hpp"
#include "json_util.hpp"
#include "support/propagate.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::audio {

namespace {
using errors::InferenceError;
using errors::InferenceErrorKind;

constexpr std::array<std::string_view, 6> kFormats = {"mp3", "opus", "aac", "flac", "wav", "pcm"};

json::Value finite_or_null(double d) {
    return std::isfinite(d) ? json::Value(d) : json::Value();
}

// Whole milliseconds, rounded half away from zero; negative and NaN times count as 0.
std::uint64_t millis(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    double ms = std::round(seconds * 1000.0);
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

std::string stamp(double seconds, char separator) {
    std::uint64_t m = millis(seconds);
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", m / 3600000, (m / 60000) % 60, (m / 1000) % 60,
                       separator, m % 1000);
}

// A segment ends no earlier than it starts; with one side NaN the other is used.
double segment_end(const AudioTranscriptionSegment& s) {
    if (std::isnan(s.end)) return s.start;
    if (std::isnan(s.start)) return s.end;
    return std::max(s.start, s.end);
}

std::string cues(const AudioTranscriptionTiming& timing, char separator, bool numbered) {
    std::string out;
    std::size_t k = 0;
    for (const auto& s : timing.segments) {
        if (numbered) out += std::to_string(++k) + "\n";
        out += stamp(s.start, separator) + " --> " + stamp(segment_end(s), separator) + "\n";
        out += support::trim_unicode_white_space(s.text);
        out += "\n\n";
    }
    return out;
}
}  // namespace

std::string_view audio_format_name(AudioFormat format) {
    return kFormats[static_cast<std::size_t>(format)];
}

json::Result<AudioFormat> read_audio_format(const json::Value& v) {
    ZZ_ASSIGN_OR_RETURN(auto index, detail::decode_variant(v, kFormats));
    return static_cast<AudioFormat>(index);
}

json::Result<AudioSpeechRequest> AudioSpeechRequest::read_json(const json::Value& v) {
    AudioSpeechRequest r;
    if (const json::Array* items = v.get_array()) {
        ZZ_RETURN_IF_ERROR(detail::check_positional_length(v, 3, 5, "struct AudioSpeechRequest"));
        std::string* texts[] = {&r.model, &r.input, &r.voice};
        for (std::size_t i = 0; i < 3; ++i) {
            auto s = json::decode<std::string>((*items)[i]);
            if (!s) return std::unexpected(s.error().at((*items)[i]));
            *texts[i] = std::move(*s);
        }
        if (items->size() > 3) {
            ZZ_ASSIGN_OR_RETURN(auto format, read_audio_format((*items)[3]));
            r.response_format = format;
        }
        if (items->size() > 4) {
            auto speed = detail::decode_f32((*items)[4]);
            if (!speed) return std::unexpected(speed.error().at((*items)[4]));
            r.speed = *speed;
        }
        return r;
    }
    json::ObjectReader reader(v, "struct AudioSpeechRequest");
    reader.required("model", r.model);
    reader.required("input", r.input);
    reader.required("voice", r.voice);
    reader.defaulted("response_format", r.response_format, read_audio_format);
    reader.defaulted("speed", r.speed, detail::decode_f32);
    ZZ_RETURN_IF_ERROR(reader.finish());
    return r;
}

json::Result<AudioSpeechRequest> AudioSpeechRequest::from_json_text(std::string_view text) {
    return json_body::read_text(text, read_json);
}

errors::Status AudioSpeechRequest::validate() const {
    if (support::is_blank(model) || input.empty() || support::is_blank(voice))
        return std::unexpected(
            InferenceError::invalid_value("model, input, and voice must not be empty"));
    if (!std::isfinite(speed) || speed < 0.25f || speed > 4.0f)
        return std::unexpected(
            InferenceError::invalid_value("speed must be a finite value between 0.25 and 4.0"));
    return {};
}

errors::Result<AudioResponse> AudioResponse::create(support::Bytes audio,
                                                    std::string content_type) {
    if (audio.empty())
        return std::unexpected(
            InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                      "audio backend returned an empty payload"));
    return AudioResponse(std::move(audio), std::move(content_type));
}

errors::Status AudioTranscriptionRequest::validate() const {
    if (support::is_blank(model))
        return std::unexpected(InferenceError::invalid_value("model must not be empty"));
    if (file.empty())
        return std::unexpected(InferenceError::invalid_value("audio file must not be empty"));
    if (file.size() > kMaxAudioFileBytes)
        return std::unexpected(InferenceError::from_kind(
            413, InferenceErrorKind::PayloadTooLarge,
            fmt::format("audio file exceeds the {} byte limit", kMaxAudioFileBytes)));
    constexpr std::string_view kFormatsAllowed[] = {"json", "text", "verbose_json", "srt", "vtt"};
    if (std::ranges::find(kFormatsAllowed, response_format) == std::end(kFormatsAllowed))
        return std::unexpected(InferenceError::from_kind(
            400, InferenceErrorKind::UnsupportedModelFeature,
            "response_format must be 'json', 'text', 'verbose_json', 'srt', or 'vtt'"));
    if (temperature && (!std::isfinite(*temperature) || *temperature < 0.0f || *temperature > 1.0f))
        return std::unexpected(InferenceError::invalid_value(
            "temperature must be a finite value between 0.0 and 1.0"));
    return {};
}

std::string AudioTranscriptionResponse::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("text", text).end_object();
    return out;
}

json::Value verbose_json(std::string_view text, const AudioTranscriptionTiming& timing,
                         bool translate) {
    json::Array segments;
    for (const auto& s : timing.segments) {
        json::Object o;
        o.insert_or_assign("end", finite_or_null(s.end));
        o.insert_or_assign("id", static_cast<std::uint64_t>(s.id));
        o.insert_or_assign("no_speech_prob", finite_or_null(static_cast<double>(s.no_speech_prob)));
        o.insert_or_assign("start", finite_or_null(s.start));
        o.insert_or_assign("text", s.text);
        segments.emplace_back(std::move(o));
    }
    json::Object o;
    o.insert_or_assign("duration", finite_or_null(timing.duration));
    o.insert_or_assign("language", timing.language);
    o.insert_or_assign("segments", json::Value(std::move(segments)));
    o.insert_or_assign("task", translate ? "translate" : "transcribe");
    o.insert_or_assign("text", std::string(text));
    return json::Value(std::move(o));
}

std::string srt(const AudioTranscriptionTiming& timing) {
    return cues(timing, ',', true);
}

std::string vtt(const AudioTranscriptionTiming& timing) {
    return "WEBVTT\n\n" + cues(timing, '.', false);
}

}  // namespace corvel_inference_api::audio
