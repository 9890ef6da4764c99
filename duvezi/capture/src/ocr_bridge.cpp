// Bridge from the program's 32-bit pixels to the engine's C interface.
#include "duvezi/ocr_bridge.hpp"

#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zizir/zizir.h"

struct duvezi_ocr_result {
    zizir_result result;
};

extern "C" {

void* duvezi_ocr_open(const char* det, const char* rec, const char* dict) {
    zizir_options o;
    zizir_options_init_ex(&o, sizeof(o));
    o.backend = ZIZIR_BACKEND_CPU;
    o.threshold = 0.2f;
    o.box_threshold = 0.45f;
    o.unclip_ratio = 1.4f;
    o.limit_side = 1600;
    o.limit_type = 0;
    o.rec_height = 48;
    o.rec_max_width = 3200;
    const float dm[3] = {0.485f, 0.456f, 0.406f}, ds[3] = {0.229f, 0.224f, 0.225f};
    for (int i = 0; i < 3; ++i) {
        o.det_mean[i] = dm[i];
        o.det_std[i] = ds[i];
        o.rec_mean[i] = 0.5f;
        o.rec_std[i] = 0.5f;
    }
    o.dilate = 0;
    o.max_candidates = 3000;
    o.model_type = ZIZIR_MODEL_ZUZAR;
    o.use_cls = 0;
    // The values above were made for a newer detector; a detector file whose own settings
    // were measured (the PP-OCR v4 one we ship) gets those instead.
    std::int32_t measured = 0;
    if (det != nullptr) zizir_options_for_detector(&o, det, &measured);
    return zizir_create(det, rec, dict, &o);
}

void duvezi_ocr_close(void* handle) {
    zizir_destroy(static_cast<zizir_ocr*>(handle));
}

duvezi_ocr_result* duvezi_ocr_read(void* handle, const std::uint8_t* pixels, std::int32_t w,
                                   std::int32_t h, std::int32_t s) {
    if (h > 8192 || w > 8192 || pixels == nullptr || w <= 0 || h <= 0) return nullptr;
    if (static_cast<std::int64_t>(w) * h > 18000000) return nullptr;
    const std::int64_t row = 4 * static_cast<std::int64_t>(w);
    if (-row < s && s < row) return nullptr;
    auto* rgb = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(w) * h * 3));
    if (rgb == nullptr) return nullptr;
    for (std::int32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = pixels + static_cast<std::ptrdiff_t>(y) * s;
        std::uint8_t* dst = rgb + static_cast<std::size_t>(y) * w * 3;
        for (std::int32_t x = 0; x < w; ++x) {
            dst[3 * x] = src[4 * x + 2];
            dst[3 * x + 1] = src[4 * x + 1];
            dst[3 * x + 2] = src[4 * x];
        }
    }
    auto* result = static_cast<duvezi_ocr_result*>(std::calloc(1, sizeof(duvezi_ocr_result)));
    if (result == nullptr) {
        std::free(rgb);
        return nullptr;
    }
    zizir_image image{w, h, rgb};
    const int status = zizir_run_ex(static_cast<zizir_ocr*>(handle), &image,
                                    ZIZIR_TASK_DET | ZIZIR_TASK_REC, &result->result);
    std::free(rgb);
    if (status != ZIZIR_OK) {
        zizir_result_free(&result->result);
        std::free(result);
        return nullptr;
    }
    return result;
}

void duvezi_ocr_free(duvezi_ocr_result* result) {
    if (result == nullptr) return;
    zizir_result_free(&result->result);
    std::free(result);
}

std::int32_t duvezi_ocr_count(const duvezi_ocr_result* result) {
    if (result == nullptr) return 0;
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(result->result.count, duvezi::kMaxLines));
}

const char* duvezi_ocr_positioned_line(const duvezi_ocr_result* result, std::int32_t index,
                                       std::int32_t* box) {
    if (result == nullptr || index < 0 || index >= duvezi_ocr_count(result)) return nullptr;
    const zizir_line& line = result->result.lines[index];
    if (box != nullptr) {
        box[0] = line.x;
        box[1] = line.y;
        box[2] = line.width;
        box[3] = line.height;
    }
    return line.text;
}

const char* duvezi_ocr_error(void) {
    return zizir_last_error();
}

}  // extern "C"

namespace duvezi {

std::string Failure(const std::string& message) {
    const char* text = duvezi_ocr_error();
    if (text != nullptr && *text != '\0') return message + ": " + text;
    return message;
}

std::string ModelFolder(const std::string& argv0) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = argv0;
    // A bare name was found through PATH: ask the kernel where the running image is.
    if (argv0.find('/') == std::string::npos) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        if (n > 0) p = std::string(buf, static_cast<std::size_t>(n));
    }
    fs::path abs = fs::absolute(p, ec);
    fs::path real = fs::canonical(abs, ec);
    if (ec) real = abs;
    return (real.parent_path() / "vada-vovivu-ocr").string();
}

DuveziOcr::DuveziOcr(const std::string& folder) {
    const std::string det = folder + "/PP-OCRv6_small_det.onnx";
    const std::string rec = folder + "/PP-OCRv6_medium_rec.onnx";
    const std::string dict = folder + "/PP-OCRv6_medium_rec.txt";
    handle_ = duvezi_ocr_open(det.c_str(), rec.c_str(), dict.c_str());
    if (handle_ == nullptr) throw DuveziOcrError(Failure("Could not load PP-OCRv6"));
}

DuveziOcr::~DuveziOcr() {
    duvezi_ocr_close(handle_);
}

std::string SanitizeUtf8(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned char c = b[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (b[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if (ok
            && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
                || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += 1;
        }
    }
    return out;
}

OcrLines DuveziOcr::Read(const Bitmap& image) {
    const std::int32_t w = image.width, h = image.height;
    if (!ImageSizeAccepted(w, h)) {
        throw DuveziOcrError(kImageSizeRefused);
    }
    // Draw into a packed bitmap of rows 4w bytes.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 4, 0);
    for (std::int32_t y = 0; y < h; ++y) {
        std::memcpy(bytes.data() + static_cast<std::size_t>(y) * w * 4,
                    image.bytes.data() + static_cast<std::size_t>(y) * image.stride,
                    static_cast<std::size_t>(w) * 4);
    }
    duvezi_ocr_result* result = duvezi_ocr_read(handle_, bytes.data(), w, h, 4 * w);
    if (result == nullptr) throw DuveziOcrError(Failure("PP-OCRv6 could not read the image"));
    OcrLines out;
    const std::int32_t n = duvezi_ocr_count(result);
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t box[4] = {0, 0, 0, 0};
        const char* text = duvezi_ocr_positioned_line(result, i, box);
        if (text == nullptr) continue;
        out.lines.push_back(SanitizeUtf8(text));
        out.boxes.push_back({box[0], box[1], box[2], box[3]});
    }
    duvezi_ocr_free(result);
    return out;
}

}  // namespace duvezi
