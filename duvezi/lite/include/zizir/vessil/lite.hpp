// The lite OCR engine: a lighter second engine that reads a lite model folder ("meta.json"
// beside small ONNX networks) and runs its own networks on its own micro-kernels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zizir_result;

namespace zizir {
struct Result;
}

namespace zizir::vessil {

// One result line.
struct LiteLine {
    float box[4] = {0, 0, 0, 0};  // left, top, right, bottom in input pixels
    std::string text;             // UTF-8; empty for detection-only results
    float score = 0.0f;
    std::vector<float> char_x;     // per code point: centre as a fraction of the line width
    std::vector<float> char_prob;  // per code point: recognition probability
    float char_step = 0.0f;        // one recogniser step as a fraction of the line width
};

class LiteEngine {
  public:
    // One image of a batch: interleaved R, G, B rows of exactly 3 x width bytes, borrowed.
    struct BatchImage {
        const std::uint8_t* rgb = nullptr;
        std::int32_t width = 0;
        std::int32_t height = 0;
    };
    struct Impl;

    // True when path is an existing directory holding an entry "meta.json".
    static bool IsLiteDir(const std::string& path);

    // Loads the whole folder; throws std::runtime_error with the failing step's message.
    LiteEngine(const std::string& dir, std::int32_t threads);
    ~LiteEngine();
    LiteEngine(const LiteEngine&) = delete;
    LiteEngine& operator=(const LiteEngine&) = delete;

    std::string Note() const;

    // tasks: 1 detection only, 2 recognition only (the image is one line), else the whole page.
    // Throws std::invalid_argument("empty image") for a null image or a side below 1.
    std::vector<LiteLine> Run(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                              std::int32_t tasks) const;
    // Whole pages, one list per image in order; the next image's front stage overlaps the
    // current image's back stage.
    std::vector<std::vector<LiteLine>> RunBatch(const std::vector<BatchImage>& images) const;

    const Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Fills the C interface's result record from lite lines: 0, or 5 when memory ran out (the
// record is then empty and nothing is leaked; the caller reports "out of memory").
std::int32_t FillLite(const std::vector<LiteLine>& lines, zizir_result* out);

// The same lines as the public OCR object's results.
std::vector<zizir::Result> LiteResults(const std::vector<LiteLine>& lines);

}  // namespace zizir::vessil
