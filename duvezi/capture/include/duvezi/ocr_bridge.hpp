// The program's bridge to the OCR engine: plain C functions and a small wrapper.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "duvezi/capture.hpp"

extern "C" {
typedef struct duvezi_ocr_result duvezi_ocr_result;
void* duvezi_ocr_open(const char* det, const char* rec, const char* dict);
void duvezi_ocr_close(void* handle);
duvezi_ocr_result* duvezi_ocr_read(void* handle, const std::uint8_t* pixels, std::int32_t width,
                                   std::int32_t height, std::int32_t stride);
void duvezi_ocr_free(duvezi_ocr_result* result);
std::int32_t duvezi_ocr_count(const duvezi_ocr_result* result);
const char* duvezi_ocr_positioned_line(const duvezi_ocr_result* result, std::int32_t index,
                                       std::int32_t* box);
const char* duvezi_ocr_error(void);
}

namespace duvezi {

inline constexpr std::int32_t kMaxLines = 160;
// The largest image the engine reads: each side 1 to 8192 pixels, at most 18,000,000 pixels.
inline constexpr std::int32_t kMaxImageSide = 8192;
inline constexpr std::int64_t kMaxImagePixels = 18'000'000;
inline constexpr const char* kImageSizeRefused = "Image dimensions are out of range";
inline constexpr bool ImageSizeAccepted(std::int64_t width, std::int64_t height) {
    return width >= 1 && width <= kMaxImageSide && height >= 1 && height <= kMaxImageSide
           && width * height <= kMaxImagePixels;
}

class DuveziOcrError : public std::runtime_error {
  public:
    explicit DuveziOcrError(const std::string& message) : std::runtime_error(message) {}
};

// Message plus the engine's text of this thread, when it has one.
std::string Failure(const std::string& message);

// Model folder beside the executable started as `argv0`.
std::string ModelFolder(const std::string& argv0);

class DuveziOcr {
  public:
    explicit DuveziOcr(const std::string& model_folder);
    ~DuveziOcr();
    DuveziOcr(const DuveziOcr&) = delete;
    DuveziOcr& operator=(const DuveziOcr&) = delete;

    OcrLines Read(const Bitmap& image);

  private:
    void* handle_ = nullptr;
};

// Replaces malformed UTF-8 sequences with U+FFFD.
std::string SanitizeUtf8(const std::string& text);

}  // namespace duvezi
