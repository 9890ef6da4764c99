// The OCR engine: options, images, result lines and the engine object.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zizir {

namespace vessil {
class LiteEngine;
}

enum class Backend : std::int32_t { cpu = 0, gpu_only = 1, hybrid = 2, metal = 3 };

const char* BackendName(Backend b);

struct Options {
    Backend backend = Backend::hybrid;
    float threshold = 0.2f;
    float box_threshold = 0.45f;
    float unclip_ratio = 1.4f;
    std::int32_t limit_side = 960;
    std::int32_t rec_height = 48;
    std::int32_t rec_max_width = 3200;
    std::int32_t rec_batch = 4;
    bool rec_fast = false;
    std::int32_t reserved_a = 256;
    std::int32_t threads = 12;
    std::int32_t hybrid_rec_workers = 1;
    std::int32_t batch_threads = 4;
    std::int32_t worker_threads = 4;
    std::int32_t det_batch_workers = 1;
    std::int32_t limit_type = 0;
    float det_mean[3] = {0.485f, 0.456f, 0.406f};
    float det_std[3] = {0.229f, 0.224f, 0.225f};
    float rec_mean[3] = {0.5f, 0.5f, 0.5f};
    float rec_std[3] = {0.5f, 0.5f, 0.5f};
    std::int32_t dilate = 0;
    std::int32_t max_candidates = 1000;
    std::int32_t vulkan_device = -1;
    std::int32_t model_type = 0;
    bool use_cls = true;
    std::string cls_model;
    float cls_threshold = 0.9f;
    std::int32_t cls_batch = 6;
    std::int32_t cls_height = 48;
    std::int32_t cls_width = 192;
    bool cls_center_crop = true;
};

// Packed RGB8, rows top to bottom without padding.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool Valid() const {
        return width >= 1 && height >= 1
               && pixels.size() == static_cast<std::size_t>(width) * height * 3;
    }
};

struct Result {
    std::string text;
    float score = 0.0f;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::int32_t box[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int32_t cls_label = -1;
    float cls_score = 0.0f;
    bool cls_rotated = false;
    std::vector<std::int32_t> char_positions;
    std::vector<float> char_scores;
    std::int32_t rec_steps = 0;
    std::int32_t crop_width = 0;
    std::int32_t crop_height = 0;
    double batch_ratio = 0.0;
};

struct Word {
    std::string text;
    double score = 0.0;
    std::int32_t box[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

class UnsupportedError : public std::runtime_error {
  public:
    explicit UnsupportedError(const std::string& message) : std::runtime_error(message) {}
};

// Throws std::runtime_error("zuzar: " + message).
[[noreturn]] void Fail(const std::string& message);
// GPU-only failure text, naming a lost device when the GPU back end reports one.
[[noreturn]] void FailGpuOnly(const std::string& what);

using RecOrderFn = std::function<void(const std::vector<double>&, std::vector<std::uint64_t>&)>;

class OCR {
  public:
    OCR(const std::string& det_model, const std::string& rec_model, const std::string& dict_path,
        Options options);
    OCR(OCR&&) noexcept;
    OCR& operator=(OCR&&) noexcept;
    OCR(const OCR&) = delete;
    OCR& operator=(const OCR&) = delete;
    ~OCR();

    std::vector<Result> Run(const Image& image, bool use_det, bool use_rec, bool use_cls);
    std::vector<Result> Run(const Image& image, bool use_det, bool use_rec);
    std::vector<Result> Recognize(const Image& image);
    std::vector<std::vector<Result>> RecognizeBatch(const std::vector<Image>& images);
    void SetDetectionThresholds(float threshold, float box_threshold, float unclip_ratio);
    void SetRecOrder(RecOrderFn fn);
    bool ClsEnabled() const;
    bool ClsLoaded() const;
    Backend ActiveBackend() const;
    const std::string& BackendNote() const;
    bool IsLite() const;
    // The lite engine that runs a lite model folder; null for every other engine.
    const vessil::LiteEngine* Lite() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Detection settings measured for one detector model file (see MeasuredDetectorSettings).
struct DetectorSettings {
    const char* detector;  // what the file is, for messages
    float threshold;
    float box_threshold;
    float unclip_ratio;
};
// The settings measured on our evaluation set for the detector file at `det_model`, or
// nothing when the file is not one of the detectors measured (the engine's defaults were
// made for those). Files are recognised by their SHA-256; an unreadable file gives nothing.
std::optional<DetectorSettings> MeasuredDetectorSettings(const std::string& det_model);

struct CpuInfo {
    std::uint8_t flags[6] = {0, 0, 0, 0, 0, 0};
    std::string isa = "scalar";
    std::int32_t parallelism = 1;
};
CpuInfo QueryCpuInfo();

struct BackendInfo {
    bool available = false;
    bool ready = false;
    bool ready_again = false;
    std::string device_name;
    std::uint64_t generation = 0;
};
BackendInfo QueryBackendInfo();
bool MetalAvailable();
bool VulkanDeviceFrontEnd();
bool MetalDeviceFrontEnd();

// Largest image a caller takes from a file, checked against the header before any pixel
// buffer exists.
struct ImageLimits {
    std::int64_t max_side = std::numeric_limits<std::int32_t>::max();
    std::int64_t max_pixels = std::numeric_limits<std::int64_t>::max();
};
// A file whose header declares a size outside the caller's ImageLimits.
class ImageSizeError : public std::runtime_error {
  public:
    ImageSizeError();
};

// Raw binary P6 loader; the engine's only image reader. Throws ImageSizeError for a size
// outside `limits`; the pixel buffer never outgrows what the file holds.
Image LoadPPM(const std::string& path, const ImageLimits& limits = {});

std::vector<Word> WordBoxes(const Result& result, bool per_char);

namespace detail {

// Largest dictionary read: ours is 26 KB, one line for every Unicode scalar value about 5 MB.
inline constexpr std::uint64_t kMaxDictBytes = std::uint64_t{16} << 20;
// Character list of a dictionary file (a regular file of at most kMaxDictBytes): blank first,
// the lines, then one space.
std::vector<std::string> ReadDict(const std::string& path);

// True for a recogniser file whose crops under its input height are enlarged bicubically
// (measured on our evaluation set); others keep the bilinear resize.
bool CubicCropUpscale(const std::string& rec_model);

// Process-wide GPU selection flags.
bool MetalBackendBuilt();
bool RequestMetalDriver();
bool MetalDriverRequested();
bool MetalDeviceAvailable();
std::int32_t MetalErrorCount();
void RequestVulkanDeviceIndex(std::int32_t index);
std::int32_t RequestedVulkanDeviceIndex();
void MarkVulkanRuntimeAttempted();
BackendInfo QueryVulkanBackendInfo();
std::int32_t VulkanValidationErrorCount();
std::int32_t VulkanLastSubmissionResult();

}  // namespace detail
}  // namespace zizir
