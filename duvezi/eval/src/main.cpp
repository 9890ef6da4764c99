// duvezi-ocr-eval: reads image files the way vorla-vada-vovivu does and prints one JSON line
// per image with the lines, their boxes and the milliseconds the read took.
//   duvezi-ocr-eval --models DIR [--det THRESHOLD,BOX_THRESHOLD,UNCLIP] IMAGE...
// Without --det the program's own engine settings are used; --det replaces the detection
// settings after the engine is opened, for comparing settings on the same images.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "duvezi/capture.hpp"
#include "duvezi/ocr_bridge.hpp"
#include "duvezi/platform.hpp"
#include "zizir/zizir.h"

namespace {

int Usage() {
    std::fputs(
        "usage: duvezi-ocr-eval --models DIR [--det THRESHOLD,BOX_THRESHOLD,UNCLIP] IMAGE...\n",
        stderr);
    return 2;
}

bool ParseDet(const std::string& text, float out[3]) {
    const char* p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        out[i] = std::strtof(p, &end);
        if (end == p || (i < 2 && *end != ',') || (i == 2 && *end != '\0')) return false;
        p = end + 1;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string models;
    bool override_det = false;
    float det[3] = {0, 0, 0};
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--models" && i + 1 < argc) {
            models = argv[++i];
        } else if (a == "--det" && i + 1 < argc) {
            if (!ParseDet(argv[++i], det)) return Usage();
            override_det = true;
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            images.push_back(a);
        }
    }
    if (models.empty() || images.empty()) return Usage();
    const std::string det_path = models + "/PP-OCRv6_small_det.onnx";
    const std::string rec_path = models + "/PP-OCRv6_medium_rec.onnx";
    const std::string dict_path = models + "/PP-OCRv6_medium_rec.txt";
    void* handle = duvezi_ocr_open(det_path.c_str(), rec_path.c_str(), dict_path.c_str());
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", duvezi::Failure("Could not load PP-OCRv6").c_str());
        return 1;
    }
    if (override_det
        && zizir_set_det_thresholds(static_cast<zizir_ocr*>(handle), det[0], det[1], det[2])
               != ZIZIR_OK) {
        std::fprintf(stderr, "duvezi-ocr-eval: %s\n", zizir_last_error());
        duvezi_ocr_close(handle);
        return 2;
    }
    int rc = 0;
    for (const auto& path : images) {
        auto image = duvezi::LoadImageFile(path);
        if (!image) {
            std::fprintf(stderr, "duvezi-ocr-eval: cannot read %s\n", path.c_str());
            rc = 1;
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        duvezi_ocr_result* result = duvezi_ocr_read(handle, image->bytes.data(), image->width,
                                                    image->height, image->stride);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (result == nullptr) {
            std::fprintf(stderr, "duvezi-ocr-eval: %s: %s\n", path.c_str(),
                         duvezi::Failure("PP-OCRv6 could not read the image").c_str());
            rc = 1;
            continue;
        }
        duvezi::OcrLines lines;
        for (std::int32_t i = 0; i < duvezi_ocr_count(result); ++i) {
            std::array<std::int32_t, 4> box{};
            const char* text = duvezi_ocr_positioned_line(result, i, box.data());
            if (text == nullptr) continue;
            lines.lines.push_back(duvezi::SanitizeUtf8(text));
            lines.boxes.push_back(box);
        }
        duvezi_ocr_free(result);
        std::string record = duvezi::VerifyRecord(lines);
        while (!record.empty() && record.back() == '\n')
            record.pop_back();
        std::printf("{\"image\":%s,\"ms\":%s,\"result\":%s}\n", duvezi::JsonString(path).c_str(),
                    duvezi::FormatNumber(ms).c_str(), record.c_str());
        std::fflush(stdout);
    }
    duvezi_ocr_close(handle);
    return rc;
}
