// POST /v1/audio/transcriptions and /v1/audio/translations: the multipart form reader, the
// request built from the form and the transcript in the asked format.
#include "corvel_inference_api/router/audio_upload.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include "json_util.hpp"
#include "route_support.hpp"
#include "support/utf8.hpp"

namespace corvel_inference_api::router::audio_upload {

namespace http = support::http;
namespace json = support::json;
using errors::InferenceError;
using errors::InferenceErrorKind;

namespace {

char lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_char(a[i]) != lower_char(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The parameters of a header value ("type; a=1; b=\"x y\""), names lower-cased.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        std::size_t eq = value.find('=', i);
        std::size_t semi = value.find(';', i);
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string name;
        for (char c : trim(value.substr(i, eq - i)))
            name += lower_char(c);
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t'))
            ++j;
        std::string parsed;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                parsed += value[j++];
            }
            if (j < value.size()) ++j;  // the closing quote
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            parsed =
                std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
            i = end;
        }
        out.emplace_back(std::move(name), std::move(parsed));
    }
    return out;
}

std::optional<std::string> parameter(std::string_view header_value, std::string_view name) {
    for (auto& [k, v] : header_parameters(header_value))
        if (k == name) return v;
    return std::nullopt;
}

void append_utf16(std::string& out, std::string_view bytes, bool little_endian) {
    std::size_t i = 0;
    auto unit = [&](std::size_t at) -> char16_t {
        auto a = static_cast<unsigned char>(bytes[at]);
        auto b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    while (i + 1 < bytes.size()) {
        char16_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
            char16_t v = unit(i);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                i += 2;
                support::utf8::append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (v - 0xDC00));
                continue;
            }
        }
        support::utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u));
    }
    if (i < bytes.size()) support::utf8::append(out, 0xFFFD);
}

// Exactly the text as sent: an optional sign, then digits with an optional fraction and
// exponent, or the words for infinity and not-a-number.
std::optional<float> parse_f32(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
    double value = 0;
    auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range && end == rest.data() + rest.size()) {
        // Beyond even a double: rounds to zero or to infinity, as reading a float does.
        bool tiny =
            rest.find("e-") != std::string_view::npos || rest.find("E-") != std::string_view::npos;
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc() || end != rest.data() + rest.size()) {
        return std::nullopt;
    }
    float narrowed = corvel_inference_api::detail::narrow_to_f32(value);
    return negative ? -narrowed : narrowed;
}

}  // namespace

std::expected<std::string, std::string> form_boundary(
    std::optional<std::string_view> content_type) {
    if (!content_type)
        return std::unexpected("Invalid `boundary` for `multipart/form-data` request");
    std::string_view essence = trim(content_type->substr(0, content_type->find(';')));
    if (!iequals(essence, "multipart/form-data"))
        return std::unexpected("Invalid `boundary` for `multipart/form-data` request");
    auto boundary = parameter(*content_type, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return std::unexpected("Invalid `boundary` for `multipart/form-data` request");
    return *boundary;
}

FormReader::FormReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("--" + boundary) {}

std::expected<std::optional<FormPart>, FormError> FormReader::next() {
    auto incomplete = [] { return std::unexpected(FormError{400, "incomplete multipart stream"}); };
    if (done_) return std::nullopt;
    if (!started_) {
        started_ = true;
        std::size_t at = 0;
        if (!body_.starts_with(delimiter_)) {
            at = body_.find("\r\n" + delimiter_);
            if (at == std::string_view::npos) return incomplete();
            at += 2;
        }
        pos_ = at + delimiter_.size();
        if (body_.substr(pos_).starts_with("--")) {
            done_ = true;
            return std::nullopt;
        }
        while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t'))
            ++pos_;
        if (!body_.substr(pos_).starts_with("\r\n")) return incomplete();
        pos_ += 2;
    }
    FormPart part;
    // Headers, up to the blank line.
    for (;;) {
        std::size_t eol = body_.find("\r\n", pos_);
        if (eol == std::string_view::npos) return incomplete();
        std::string_view line = body_.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected(FormError{400, "malformed part header"});
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "content-disposition")) {
            if (auto n = parameter(value, "name")) part.name = *n;
            part.file_name = parameter(value, "filename");
        } else if (iequals(name, "content-type")) {
            part.content_type = std::string(value);
        }
    }
    std::size_t end = body_.find("\r\n" + delimiter_, pos_);
    if (end == std::string_view::npos) return incomplete();
    part.data = body_.substr(pos_, end - pos_);
    pos_ = end + 2 + delimiter_.size();
    if (body_.substr(pos_).starts_with("--")) {
        done_ = true;
    } else {
        while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t'))
            ++pos_;
        if (!body_.substr(pos_).starts_with("\r\n")) return incomplete();
        pos_ += 2;
    }
    return part;
}

std::string part_text(const FormPart& part) {
    std::string_view data = part.data;
    std::string out;
    if (data.starts_with("\xEF\xBB\xBF")) {
        support::utf8::append_lossy(out, data.substr(3));
        return out;
    }
    if (data.starts_with("\xFF\xFE")) {
        append_utf16(out, data.substr(2), true);
        return out;
    }
    if (data.starts_with("\xFE\xFF")) {
        append_utf16(out, data.substr(2), false);
        return out;
    }
    std::string charset = "utf-8";
    if (part.content_type)
        if (auto c = parameter(*part.content_type, "charset")) {
            charset.clear();
            for (char ch : *c)
                charset += lower_char(ch);
        }
    if (charset == "utf-16le" || charset == "utf-16") {
        append_utf16(out, data, true);
    } else if (charset == "utf-16be") {
        append_utf16(out, data, false);
    } else if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252"
               || charset == "us-ascii") {
        for (char c : data)
            support::utf8::append(out, static_cast<unsigned char>(c));
    } else {
        support::utf8::append_lossy(out, data);
    }
    return out;
}

InferenceError multipart_error(const FormError& error, std::string_view context) {
    if (error.status == 413)
        return InferenceError::from_kind(
            413, InferenceErrorKind::PayloadTooLarge,
            std::string(context) + " is too large: " + error.description);
    return InferenceError::invalid_value("invalid " + std::string(context) + ": "
                                         + error.description);
}

errors::Result<audio::AudioTranscriptionRequest> parse_audio_multipart(FormReader& form) {
    static const std::set<std::string_view> kKnown = {"file",     "model",       "prompt",
                                                      "language", "temperature", "response_format"};
    std::set<std::string> seen;
    std::optional<std::string> model, prompt, language, response_format;
    std::optional<float> temperature;
    std::optional<support::Bytes> file;
    std::optional<std::string> file_name;
    for (;;) {
        auto next = form.next();
        if (!next) return std::unexpected(multipart_error(next.error(), "multipart body"));
        if (!*next) break;
        FormPart& part = **next;
        if (kKnown.contains(part.name) && !seen.insert(part.name).second)
            return std::unexpected(
                InferenceError::invalid_value("duplicate multipart " + part.name + " field"));
        if (part.name == "file") {
            if (part.data.size() > audio::kMaxAudioFileBytes)
                return std::unexpected(InferenceError::from_kind(
                    413, InferenceErrorKind::PayloadTooLarge,
                    "audio file exceeds the " + std::to_string(audio::kMaxAudioFileBytes)
                        + " byte limit"));
            file_name = part.file_name;
            file.emplace(part.data.begin(), part.data.end());
            continue;
        }
        std::string text = part_text(part);
        if (part.name == "model") {
            model = std::move(text);
        } else if (part.name == "prompt") {
            prompt = std::move(text);
        } else if (part.name == "language") {
            language = std::move(text);
        } else if (part.name == "response_format") {
            response_format = std::move(text);
        } else if (part.name == "temperature") {
            temperature = parse_f32(text);
            if (!temperature)
                return std::unexpected(
                    InferenceError::invalid_value("temperature must be a number"));
        }
    }
    if (!model) return std::unexpected(InferenceError::invalid_value("model field is required"));
    if (!file) return std::unexpected(InferenceError::invalid_value("file field is required"));
    audio::AudioTranscriptionRequest request;
    request.model = std::move(*model);
    request.file = std::move(*file);
    request.file_name = std::move(file_name);
    request.language = std::move(language);
    request.prompt = std::move(prompt);
    request.response_format = response_format.value_or("json");
    request.temperature = temperature;
    return request;
}

errors::Result<http::Response> render_transcription(
    std::string_view response_format, const audio::AudioTranscriptionResponse& response,
    bool translate) {
    auto needs_timing = [&]() -> std::unexpected<InferenceError> {
        return std::unexpected(
            InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature,
                                      "response_format '" + std::string(response_format)
                                          + "' needs a model that reports segment timing"));
    };
    if (response_format == "text")
        return http::Response::text(200, response.text, "text/plain; charset=utf-8");
    if (response_format == "json") return http::Response::json(200, response.to_json());
    if (response_format == "verbose_json" || response_format == "srt" || response_format == "vtt") {
        if (!response.timing) return needs_timing();
        if (response_format == "srt")
            return http::Response::text(200, audio::srt(*response.timing),
                                        "application/x-subrip; charset=utf-8");
        if (response_format == "vtt")
            return http::Response::text(200, audio::vtt(*response.timing),
                                        "text/vtt; charset=utf-8");
        return http::Response::json(
            200, json::to_string(audio::verbose_json(response.text, *response.timing, translate)));
    }
    return std::unexpected(InferenceError::from_kind(
        400, InferenceErrorKind::UnsupportedModelFeature,
        "response_format '" + std::string(response_format) + "' is not supported"));
}

namespace {

Task<Response> audio_text_request(State state, Request& req, bool translate) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto boundary = form_boundary(req.header("content-type"));
    if (!boundary)
        co_return detail::error_response(
            InferenceError::invalid_value("invalid multipart request: " + boundary.error()));
    FormReader form(req.body, std::move(*boundary));
    auto request = parse_audio_multipart(form);
    if (!request) co_return detail::error_response(request.error());
    if (auto st = request->validate(); !st) co_return detail::error_response(st.error());
    std::string response_format = request->response_format;
    auto rc = backend::request_context(context->request_id, false, false);
    auto call = [backend = state->backend, request = std::move(*request), rc, translate]() mutable {
        return translate ? backend->audio_translation(std::move(request), rc)
                         : backend->audio_transcription(std::move(request), rc);
    };
    auto calling = detail::call_with_context<audio::AudioTranscriptionResponse>(
        *state, *context, translate ? "audio_translation" : "audio_transcription", rc,
        translate ? InferenceOperation::AudioTranslation : InferenceOperation::AudioTranscription,
        std::move(call));
    auto result = co_await calling;
    if (!result) co_return detail::error_response(result.error());
    auto rendered = render_transcription(response_format, *result, translate);
    if (!rendered) co_return detail::error_response(rendered.error());
    co_return std::move(*rendered);
}

}  // namespace

}  // namespace corvel_inference_api::router::audio_upload

namespace corvel_inference_api::router {

Task<Response> audio_transcriptions(State state, Request& req) {
    return audio_upload::audio_text_request(std::move(state), req, false);
}

Task<Response> audio_translations(State state, Request& req) {
    return audio_upload::audio_text_request(std::move(state), req, true);
}

}  // namespace corvel_inference_api::router
