#include "corvel_inference_api/realtime/events.hpp"

#include "corvel_events/identifiers.hpp"

namespace corvel_inference_api::realtime {

namespace json = support::json;

namespace {

std::string hex_digits(const corvel_events::identifiers::UuidBytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += kHex[static_cast<unsigned char>(b) >> 4];
        out += kHex[static_cast<unsigned char>(b) & 0xF];
    }
    return out;
}

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
}

}  // namespace

Events::Events() {
    const std::string digits = hex_digits(corvel_events::identifiers::random_uuid_v4());
    session_id_ = "sess_" + digits;
    item_prefix_ = digits.substr(0, 12);
}

std::string Events::item_id(std::uint64_t item) const {
    return "item_" + item_prefix_ + "_" + std::to_string(item);
}

json::Value Events::event(std::string_view name, const json::Value& payload) {
    std::uint64_t number = 0;
    {
        std::lock_guard g(lock_);
        number = ++last_event_;
    }
    json::Object out;
    out.insert_or_assign("type", json::Value(std::string(name)));
    out.insert_or_assign("event_id", json::Value("event_" + std::to_string(number)));
    if (const json::Object* members = payload.get_object())
        for (const auto& [key, value] : *members)
            out.insert_or_assign(key, value);
    return json::Value(std::move(out));
}

json::Value Events::error(std::string_view kind, std::string_view message) {
    json::Object error;
    error.insert_or_assign("type", json::Value(std::string(kind)));
    error.insert_or_assign("message", json::Value(std::string(message)));
    json::Object payload;
    payload.insert_or_assign("error", json::Value(std::move(error)));
    return event("error", json::Value(std::move(payload)));
}

json::Value Events::output(const RealtimeOutput& out) {
    json::Object p;
    auto transcript = [&](std::uint64_t item, std::string_view key, const std::string& text) {
        p.insert_or_assign("item_id", json::Value(item_id(item)));
        p.insert_or_assign("content_index", json::Value(std::uint64_t{0}));
        p.insert_or_assign(key, json::Value(text));
    };
    if (const auto* o = std::get_if<output::SpeechStarted>(&out)) {
        p.insert_or_assign("audio_start_ms", json::Value(o->start_ms));
        p.insert_or_assign("item_id", json::Value(item_id(o->item)));
        return event("input_audio_buffer.speech_started", json::Value(std::move(p)));
    }
    if (const auto* o = std::get_if<output::SpeechStopped>(&out)) {
        p.insert_or_assign("audio_end_ms", json::Value(o->end_ms));
        p.insert_or_assign("item_id", json::Value(item_id(o->item)));
        return event("input_audio_buffer.speech_stopped", json::Value(std::move(p)));
    }
    if (const auto* o = std::get_if<output::Committed>(&out)) {
        std::string id = item_id(o->item);
        std::optional<std::string> previous;
        {
            std::lock_guard g(lock_);
            previous = std::exchange(previous_item_, id);
        }
        p.insert_or_assign("item_id", json::Value(std::move(id)));
        p.insert_or_assign("previous_item_id", optional_text(previous));
        return event("input_audio_buffer.committed", json::Value(std::move(p)));
    }
    if (const auto* o = std::get_if<output::Delta>(&out)) {
        transcript(o->item, "delta", o->text);
        return event("conversation.item.input_audio_transcription.delta",
                     json::Value(std::move(p)));
    }
    if (const auto* o = std::get_if<output::Completed>(&out)) {
        transcript(o->item, "transcript", o->text);
        return event("conversation.item.input_audio_transcription.completed",
                     json::Value(std::move(p)));
    }
    if (const auto* o = std::get_if<output::Tentative>(&out)) {
        transcript(o->item, "text", o->text);
        return event("conversation.item.input_audio_transcription.tentative",
                     json::Value(std::move(p)));
    }
    if (std::holds_alternative<output::CommitEmpty>(out))
        return error("invalid_request_error",
                     "input_audio_buffer_commit_empty: the buffer holds no audio");
    return error("server_error", std::get<output::Error>(out).message);
}

json::Value Events::session_event(std::string_view name,
                                  const std::optional<RealtimeTranscriptionConfig>& config,
                                  bool plain_session_update) {
    json::Object session;
    session.insert_or_assign("id", json::Value(session_id_));
    if (config) {
        json::Object transcription;
        transcription.insert_or_assign("model", json::Value(config->model));
        transcription.insert_or_assign("language", optional_text(config->language));
        transcription.insert_or_assign("prompt", optional_text(config->prompt));
        if (config->step_ms)
            transcription.insert_or_assign("step_ms", json::Value(std::uint64_t{*config->step_ms}));
        if (config->tentative) transcription.insert_or_assign("tentative", json::Value(true));
        json::Value turn;
        if (const auto& t = config->turn_detection) {
            json::Object d;
            d.insert_or_assign("type", json::Value("server_vad"));
            d.insert_or_assign("threshold", json::Value(static_cast<double>(t->threshold)));
            d.insert_or_assign("prefix_padding_ms",
                               json::Value(std::uint64_t{t->prefix_padding_ms}));
            d.insert_or_assign("silence_duration_ms",
                               json::Value(std::uint64_t{t->silence_duration_ms}));
            turn = json::Value(std::move(d));
        }
        if (plain_session_update) {
            json::Object format;
            format.insert_or_assign("type", json::Value("audio/pcm"));
            format.insert_or_assign("rate", json::Value(std::uint64_t{config->input_rate}));
            json::Object input;
            input.insert_or_assign("format", json::Value(std::move(format)));
            input.insert_or_assign("transcription", json::Value(std::move(transcription)));
            input.insert_or_assign("turn_detection", std::move(turn));
            json::Object audio;
            audio.insert_or_assign("input", json::Value(std::move(input)));
            session.insert_or_assign("type", json::Value("transcription"));
            session.insert_or_assign("audio", json::Value(std::move(audio)));
        } else {
            session.insert_or_assign("object", json::Value("realtime.transcription_session"));
            session.insert_or_assign("input_audio_format", json::Value("pcm16"));
            session.insert_or_assign("input_audio_transcription",
                                     json::Value(std::move(transcription)));
            session.insert_or_assign("turn_detection", std::move(turn));
        }
    }
    json::Object payload;
    payload.insert_or_assign("session", json::Value(std::move(session)));
    return event(name, json::Value(std::move(payload)));
}

}  // namespace corvel_inference_api::realtime
