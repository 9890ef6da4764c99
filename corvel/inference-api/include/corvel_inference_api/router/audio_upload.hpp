// The multipart form of the transcription and translation routes: our reader of
// "multipart/form-data" bodies (parts in order, with name, file name, own content type and
// bytes), the request built from the form, and the rendering of the transcript.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_inference_api/audio.hpp"
#include "corvel_inference_api/errors.hpp"
#include "support/http/message.hpp"

namespace corvel_inference_api::router::audio_upload {

struct FormPart {
    std::string name;  // empty when the part names none
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string_view data;  // into the request body
};

// A failure of the form reader, with the status it assigns (413 for sizes, else 400).
struct FormError {
    std::uint16_t status = 400;
    std::string description;
};

// The boundary of a "multipart/form-data" content type; the reader's rejection otherwise.
std::expected<std::string, std::string> form_boundary(std::optional<std::string_view> content_type);

// Reads the parts of `body` one at a time, in order.
class FormReader {
  public:
    FormReader(std::string_view body, std::string boundary);
    // The next part; nothing at the end of the form.
    std::expected<std::optional<FormPart>, FormError> next();

  private:
    std::string_view body_;
    std::string delimiter_;  // "--" + boundary
    std::size_t pos_ = 0;
    bool started_ = false;
    bool done_ = false;
};

// A part's content as text: its own charset ("utf-8" when none), a byte-order mark deciding;
// malformed sequences become U+FFFD.
std::string part_text(const FormPart& part);

// 413 "{context} is too large: {description}" for a 413 of the reader, else 400
// "invalid {context}: {description}".
errors::InferenceError multipart_error(const FormError& error, std::string_view context);

// The transcription request the form holds ("model" and "file" required, "response_format"
// "json" when absent, other fields read and dropped).
errors::Result<audio::AudioTranscriptionRequest> parse_audio_multipart(FormReader& form);

// The transcript in the asked format: "json", "text", "verbose_json", "srt" or "vtt".
errors::Result<support::http::Response> render_transcription(
    std::string_view response_format, const audio::AudioTranscriptionResponse& response,
    bool translate);

}  // namespace corvel_inference_api::router::audio_upload
