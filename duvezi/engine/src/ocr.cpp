// The OCR engine: construction, back-end choice, the run pipeline, classification,
// crop recognition and batch recognition.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "zizir/detail/geometry.hpp"
#include "zizir/detail/model.hpp"
#include "zizir/detail/numerics.hpp"
#include "zizir/kernels/host.h"
#include "zizir/ocr.hpp"
#if ZZ_OCR_LITE
#include "zizir/vessil/lite.hpp"
#endif
#if ZZ_OCR_GPU
#include "zizir/gpu/runtime.h"
#endif

namespace zizir {

namespace detail {
std::unique_ptr<Model> OpenExecutorModel(const std::string& path, Backend backend);

HostTensor::HostTensor(std::vector<std::int64_t> s) : shape(std::move(s)) {
    std::size_t n = 1;
    for (auto d : shape)
        n *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    data.assign(n, 0.0f);
}

namespace {
ModelOpener g_opener = nullptr;
bool g_vulkan_runtime_attempted = false;
bool g_metal_requested = false;
std::int32_t g_requested_vulkan_device_index = -1;
}  // namespace

void SetModelOpener(ModelOpener opener) {
    g_opener = opener;
}

std::unique_ptr<Model> OpenModel(const std::string& path, Backend backend) {
    if (g_opener != nullptr) return g_opener(path, backend);
    return OpenExecutorModel(path, backend);
}

bool MetalBackendBuilt() {
    return false;
}
bool RequestMetalDriver() {
    if (g_vulkan_runtime_attempted) return g_metal_requested;
    g_metal_requested = true;
    return true;
}
bool MetalDriverRequested() {
    return g_metal_requested;
}
bool MetalDeviceAvailable() {
    const char* e = std::getenv("ZUZAR_DISABLE_METAL");
    if (e != nullptr && *e != '\0' && *e != '0') return false;
    return false;  // no Metal driver on this platform
}
std::int32_t MetalErrorCount() {
    return 0;
}
void RequestVulkanDeviceIndex(std::int32_t i) {
    if (i < 0) return;
    if (!g_vulkan_runtime_attempted) {
        g_requested_vulkan_device_index = i;
        return;
    }
    if (i != g_requested_vulkan_device_index) {
        std::fprintf(stderr,
                     "zuzar: Vulkan device index %d ignored; device selection is already fixed", i);
        if (g_requested_vulkan_device_index >= 0)
            std::fprintf(stderr, " at %d", g_requested_vulkan_device_index);
        std::fputc('\n', stderr);
    }
}
std::int32_t RequestedVulkanDeviceIndex() {
    return g_requested_vulkan_device_index;
}
void MarkVulkanRuntimeAttempted() {
    g_vulkan_runtime_attempted = true;
}
BackendInfo QueryVulkanBackendInfo() {
#if ZZ_OCR_GPU
    // The engine owns the device choice; the runtime reads it at its one bring-up.
    static std::once_flag installed;
    std::call_once(installed, [] {
        VulkanDeviceChoice choice;
        choice.driver_requested = [] { return MetalDriverRequested(); };
        choice.requested_index = [] { return RequestedVulkanDeviceIndex(); };
        choice.mark_attempted = [] { MarkVulkanRuntimeAttempted(); };
        SetVulkanDeviceChoice(choice);
    });
    const VulkanRuntimeState state = QueryVulkanRuntime();
    MarkVulkanRuntimeAttempted();
    BackendInfo info;
    info.available = state.available;
    info.ready = state.ready;
    info.ready_again = state.ready;
    info.device_name = state.device_name;
    info.generation = state.generation;
    return info;
#else
    // No GPU runtime in this build: starting it fixes the selection and reports no instance.
    MarkVulkanRuntimeAttempted();
    return BackendInfo{};
#endif
}
std::int32_t VulkanValidationErrorCount() {
    return MetalErrorCount();
}

std::vector<std::string> ReadDict(const std::string& path) {
    auto read = host::ReadRegularFile(path, kMaxDictBytes);
    if (!read) {
        if (read.error() == host::FileError::cannot_open)
            zizir::Fail("cannot open dictionary " + path);
        zizir::Fail("cannot open dictionary " + path + ": " + host::FileErrorText(read.error()));
    }
    const std::vector<std::uint8_t>& bytes = *read;
    std::vector<std::string> dict;
    dict.emplace_back();
    // Lines as getline splits them: a final line without a line feed still counts, a final
    // line feed starts no empty entry.
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = start;
        while (end < bytes.size() && bytes[end] != '\n')
            ++end;
        std::string line(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                         bytes.begin() + static_cast<std::ptrdiff_t>(end));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        dict.push_back(std::move(line));
        start = end + 1;
    }
    dict.emplace_back(" ");
    return dict;
}

}  // namespace detail

const char* BackendName(Backend b) {
    switch (b) {
        case Backend::cpu:
            return "cpu";
        case Backend::gpu_only:
            return "gpu_only";
        case Backend::hybrid:
            return "hybrid";
        case Backend::metal:
            return "metal";
    }
    return "unknown";
}

void Fail(const std::string& message) {
    throw std::runtime_error("zuzar: " + message);
}

void FailGpuOnly(const std::string& what) {
    if (detail::VulkanLastSubmissionResult() == -4) {
        Fail("GPU-only " + what + " failed: VK_ERROR_DEVICE_LOST");
    }
    Fail("GPU-only " + what + " failed");
}

BackendInfo QueryBackendInfo() {
    return detail::QueryVulkanBackendInfo();
}
bool MetalAvailable() {
    return detail::MetalDeviceAvailable();
}
bool VulkanDeviceFrontEnd() {
    static const bool v = std::getenv("ZUZAR_VULKAN_DEVICE_FRONTEND") != nullptr;
    return v;
}
bool MetalDeviceFrontEnd() {
    static const bool v = std::getenv("ZUZAR_METAL_DEVICE_FRONTEND") != nullptr;
    return v;
}

namespace {

using detail::HostTensor;
using detail::Model;

bool IsLiteDir(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return ::stat((path + "/meta.json").c_str(), &st) == 0;
}

std::recursive_mutex& SharedGpuMutex() {
    static std::recursive_mutex m;
    return m;
}

std::int32_t RoundHalfAway(float v) {
    return static_cast<std::int32_t>(std::round(v));
}

void FillGeometry(Result& r, const Box& b) {
    float minx = b.points[0][0], maxx = minx, miny = b.points[0][1], maxy = miny;
    for (int i = 0; i < 4; ++i) {
        r.box[2 * i] = RoundHalfAway(b.points[i][0]);
        r.box[2 * i + 1] = RoundHalfAway(b.points[i][1]);
        minx = std::min(minx, b.points[i][0]);
        maxx = std::max(maxx, b.points[i][0]);
        miny = std::min(miny, b.points[i][1]);
        maxy = std::max(maxy, b.points[i][1]);
    }
    r.x = RoundHalfAway(minx);
    r.y = RoundHalfAway(miny);
    r.width = RoundHalfAway(maxx - minx);
    r.height = RoundHalfAway(maxy - miny);
}

Box WholeImageBox(const Image& image) {
    Box b;
    const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
    const float pts[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    std::memcpy(b.points, pts, sizeof(pts));
    b.score = 1.0f;
    return b;
}

double Ms(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())
           * 1e-6;
}

struct CropImage {
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct ClsOutcome {
    std::int32_t label = -1;
    float score = 0.0f;
    bool rotated = false;
};

std::int32_t ClsExecBatch() {
    static const std::int32_t e = [] {
        const char* v = std::getenv("ZUZAR_CLS_EXEC_BATCH");
        const int n = v ? std::atoi(v) : 0;
        return n > 0 ? std::min(n, 256) : 32;
    }();
    return e;
}

const HostTensor* FindOutput(const std::vector<std::pair<std::string, HostTensor>>& outs,
                             const std::string& name) {
    for (const auto& [n, t] : outs)
        if (n == name) return &t;
    return nullptr;
}

}  // namespace

struct OCR::Impl {
    std::unique_ptr<Model> det, rec, cls;
    Options options;
    std::vector<std::string> dict;
    bool gpu_constant_cache = false;
    bool metal_active = false;
    std::string note;
    bool reclaim_transient = true;
    std::mutex batch_keys_mutex;
    std::set<std::string> batch_keys;
    std::mutex gpu_state_mutex;
    std::recursive_mutex engine_mutex;
    std::int32_t gpu_graph_state = 0;
    bool hybrid_gpu_graph = false;
    bool cls_loaded = false;
    bool cls_enabled = false;
    RecOrderFn rec_order;
    bool lite = false;
    // Crops under the recogniser height are enlarged bicubically (see CubicCropUpscale).
    bool cubic_upscale = false;
    std::shared_ptr<vessil::LiteEngine> lite_engine;

    void LoadClassifier(const Options& o);
    void ClassifyCrops(std::vector<CropImage>& crops, std::vector<ClsOutcome>& outcomes);
    std::vector<Result> RecognizeCrops(const Image& image, const std::vector<Box>& boxes,
                                       bool crop_boxes, bool profile, bool use_cls);
    std::vector<Box> DetectText(const Image& image, bool profile);
    std::vector<Result> CpuPath(const Image& image, bool use_det, bool use_rec, bool c);
};

void OCR::Impl::LoadClassifier(const Options& o) {
    cls_enabled = o.use_cls;
    if (const char* e = std::getenv("ZUZAR_USE_CLS"); e != nullptr && *e != '\0') {
        const std::string v = e;
        cls_enabled =
            !(v == "0" || v == "no" || v == "off" || v == "false" || v == "False" || v == "FALSE");
    }
    std::string path = o.cls_model;
    if (path.empty()) {
        if (const char* e = std::getenv("ZUZAR_CLS_MODEL")) path = e;
    }
    if (!path.empty()) {
        cls = detail::OpenModel(path, Backend::cpu);
        cls_loaded = true;
    }
}

OCR::OCR(const std::string& det_model, const std::string& rec_model, const std::string& dict_path,
         Options options)
    : impl_(std::make_unique<Impl>()) {
    const bool lite = IsLiteDir(det_model);
    if (options.model_type == 2 && !lite) {
        Fail("model_type=lite needs det_model to be a lite model folder containing meta.json");
    }
    if (options.model_type == 1 && lite) {
        Fail("model_type=zuzar, but det_model is a lite model folder (meta.json)");
    }
    if (lite) {
#if ZZ_OCR_LITE
        // The lite engine does the whole job; the thread budget is capped by the hardware.
        const auto hw = static_cast<std::int32_t>(std::thread::hardware_concurrency());
        const std::int32_t n = (hw > 0 && hw < options.threads) ? hw : options.threads;
        impl_->options = options;
        impl_->options.backend = Backend::cpu;
        impl_->lite_engine = std::make_shared<vessil::LiteEngine>(det_model, n < 2 ? 1 : n);
        impl_->lite = true;
        impl_->note = impl_->lite_engine->Note();
        return;
#else
        // The lite engine is a separate model family that this build does not include.
        Fail("the lite OCR engine is not available in this build (" + det_model + ")");
#endif
    }
    if (options.vulkan_device >= 0) detail::RequestVulkanDeviceIndex(options.vulkan_device);
    auto build = [&](Backend backend) {
        impl_->det = detail::OpenModel(det_model, backend);
        impl_->rec = detail::OpenModel(rec_model, backend);
        // ZUZAR_REC_BILINEAR_UPSCALE (any value) keeps the bilinear enlargement, for comparisons.
        impl_->cubic_upscale = std::getenv("ZUZAR_REC_BILINEAR_UPSCALE") == nullptr
                               && detail::CubicCropUpscale(rec_model);
        impl_->options = options;
        impl_->options.backend = backend;
        impl_->gpu_graph_state = 0;
        impl_->cls_loaded = false;
        impl_->cls_enabled = false;
        impl_->rec_order = nullptr;
        impl_->reclaim_transient = true;
        std::uint64_t budget = 67108864ull;
        if (const char* e = std::getenv("ZUZAR_GPU_CONSTANT_CACHE_MB"); e && *e) {
            bool digits = true;
            for (const char* p = e; *p; ++p)
                digits = digits && (*p >= '0' && *p <= '9');
            if (digits && std::strlen(e) <= 14) {
                const unsigned long long mb = std::strtoull(e, nullptr, 10);
                if (mb <= 17592186044415ull) budget = mb * 1048576ull;
            }
        }
        const std::uint64_t d = impl_->det->GpuImmutableBytes();
        const std::uint64_t r = impl_->rec->GpuImmutableBytes();
        impl_->gpu_constant_cache = (backend == Backend::gpu_only || backend == Backend::hybrid)
                                    && d <= budget && r <= budget - d;
        const char* rt = std::getenv("ZUZAR_GPU_RECLAIM_TRANSIENT");
        if (rt == nullptr) rt = std::getenv("ZUZAR_GPU_ONLY_RECLAIM_TRANSIENT");
        if (rt != nullptr) impl_->reclaim_transient = std::strcmp(rt, "0") != 0;
        impl_->hybrid_gpu_graph =
            backend == Backend::hybrid && std::getenv("ZUZAR_ENABLE_HYBRID_GPU_GRAPH") != nullptr;
    };
    if (options.backend == Backend::metal) {
        std::string reason;
        if (!detail::MetalBackendBuilt()) {
            reason = "this library was built without Metal";
        } else if (!detail::MetalDeviceAvailable()) {
            reason = "no Metal device (or ZUZAR_DISABLE_METAL is set)";
        } else if (!detail::RequestMetalDriver() || !detail::MetalDriverRequested()) {
            reason =
                "the GPU runtime of this process was already initialized for Vulkan (a "
                "Vulkan/hybrid "
                "engine or zizir_query_backend_info ran before the first Metal engine); Metal can "
                "only "
                "be chosen before that";
        } else if (!detail::QueryVulkanBackendInfo().ready) {
            reason = "the Metal GPU graph is unavailable";
        }
        std::fprintf(stderr, "zuzar: Metal backend requested but not used (%s); using CPU\n",
                     reason.c_str());
        build(Backend::cpu);
        impl_->note = reason;
    } else {
        // On this platform the in-process Vulkan subset is the one way to the device, so the
        // Vulkan back ends ask for it too (before the first bring-up fixes the choice).
        if (options.backend == Backend::gpu_only || options.backend == Backend::hybrid)
            detail::RequestMetalDriver();
        build(options.backend);
        if (options.backend == Backend::gpu_only) {
            const BackendInfo info = detail::QueryVulkanBackendInfo();
            if (!info.ready || !impl_->det->SupportsGpuOnly() || !impl_->rec->SupportsGpuOnly()) {
                Fail(
                    "GPU-only was requested, but the complete PP-OCRv6 Vulkan graph is "
                    "unavailable");
            }
        }
    }
    impl_->dict = detail::ReadDict(dict_path);
    impl_->LoadClassifier(options);
}

OCR::OCR(OCR&&) noexcept = default;
OCR& OCR::operator=(OCR&&) noexcept = default;
OCR::~OCR() = default;

std::vector<Result> OCR::Run(const Image& image, bool use_det, bool use_rec) {
    return Run(image, use_det, use_rec, impl_->cls_enabled);
}
std::vector<Result> OCR::Recognize(const Image& image) {
    return Run(image, true, true, impl_->cls_enabled);
}

void OCR::SetDetectionThresholds(float threshold, float box_threshold, float unclip_ratio) {
    if (!(threshold > 0 && threshold < 1 && box_threshold > 0 && box_threshold < 1
          && unclip_ratio > 0)) {
        Fail("detection thresholds out of range");
    }
    if (impl_->lite) return;
    std::lock_guard<std::recursive_mutex> lock(impl_->engine_mutex);
    impl_->options.threshold = threshold;
    impl_->options.box_threshold = box_threshold;
    impl_->options.unclip_ratio = unclip_ratio;
}

void OCR::SetRecOrder(RecOrderFn fn) {
    if (impl_) impl_->rec_order = std::move(fn);
}
bool OCR::ClsEnabled() const {
    return impl_ && impl_->cls_loaded && impl_->cls_enabled;
}
bool OCR::ClsLoaded() const {
    return impl_ && impl_->cls_loaded;
}
Backend OCR::ActiveBackend() const {
    if (impl_->metal_active) return Backend::metal;
    if (impl_->lite) return Backend::cpu;
    return impl_->options.backend;
}
const std::string& OCR::BackendNote() const {
    return impl_->note;
}
bool OCR::IsLite() const {
    return impl_->lite;
}
const vessil::LiteEngine* OCR::Lite() const {
    return impl_ ? impl_->lite_engine.get() : nullptr;
}

void OCR::Impl::ClassifyCrops(std::vector<CropImage>& crops, std::vector<ClsOutcome>& outcomes) {
    const std::size_t n = crops.size();
    outcomes.assign(n, ClsOutcome{});
    if (n == 0) return;
    const std::int32_t H = std::max(1, options.cls_height), W = std::max(1, options.cls_width);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return static_cast<double>(crops[a].width) / crops[a].height
               < static_cast<double>(crops[b].width) / crops[b].height;
    });
    const auto table = detail::cvc::RecNormalizeTable(0.5f, 0.5f);
    const std::size_t B =
        static_cast<std::size_t>(std::max(1, std::max(ClsExecBatch(), options.cls_batch)));
    const std::string out_name = cls->outputs().empty() ? std::string() : cls->outputs().front();
    const std::uint64_t workers = static_cast<std::uint64_t>(std::max(1, options.worker_threads));
    for (std::size_t s = 0; s < n; s += B) {
        const std::size_t m = std::min(B, n - s);
        HostTensor input({static_cast<std::int64_t>(m), 3, H, W});
        float* base = input.data.data();
        detail::RunIndexed(m, workers, [&](std::uint64_t k) {
            const CropImage& c = crops[order[s + k]];
            std::int32_t w = c.width;
            const std::int32_t h = c.height;
            const std::uint8_t* px = c.pixels.data();
            if (options.cls_center_crop) {
                const std::int32_t t = static_cast<std::int32_t>(
                    std::ceil(static_cast<double>(W * h) / static_cast<double>(H)));
                if (w - t > 0) {
                    px += static_cast<std::size_t>((w - t) / 2) * 3;
                    w = t;
                }
            }
            const std::int32_t r = detail::cvc::RecResizedWidth(w, h, H, W);
            thread_local std::vector<std::uint8_t> resized;
            const std::size_t need = static_cast<std::size_t>(r) * 3 * H;
            if (resized.size() < need) resized.resize(need);
            detail::cvc::ResizeLinear8u(px, w, h, static_cast<std::size_t>(c.width) * 3, 3,
                                        resized.data(), r, H, static_cast<std::size_t>(r) * 3);
            float* slot = base + k * 3 * static_cast<std::size_t>(H) * W;
            const std::size_t plane = static_cast<std::size_t>(H) * W;
            for (std::int32_t y = 0; y < H; ++y) {
                for (std::int32_t x = 0; x < r; ++x) {
                    const std::uint8_t* p =
                        resized.data() + (static_cast<std::size_t>(y) * r + x) * 3;
                    const std::size_t at = static_cast<std::size_t>(y) * W + x;
                    slot[at] = table[p[2]];
                    slot[plane + at] = table[p[1]];
                    slot[2 * plane + at] = table[p[0]];
                }
            }
        });
        detail::TensorMap in;
        in.emplace("x", std::move(input));
        const auto outs = cls->Run(in);
        const HostTensor* t = FindOutput(outs, out_name);
        if (t == nullptr) {
            for (const auto& [name, o] : outs) {
                if (o.shape.size() == 2 && o.shape[0] == static_cast<std::int64_t>(m)) {
                    t = &o;
                    break;
                }
            }
        }
        if (t == nullptr || t->shape.size() != 2 || t->shape[0] != static_cast<std::int64_t>(m)
            || t->shape[1] < 1) {
            Fail("classifier output [N, classes] not found");
        }
        const std::size_t c = static_cast<std::size_t>(t->shape[1]);
        for (std::size_t k = 0; k < m; ++k) {
            const float* row = t->data.data() + k * c;
            const std::size_t target = order[s + k];
            ClsOutcome& o = outcomes[target];
            if (c == 1) {
                o = {0, row[0], false};
                continue;
            }
            std::size_t a = 0;
            for (std::size_t j = 1; j < c; ++j)
                if (row[j] > row[a]) a = j;
            if (a == 1) {
                o.label = 1;
                o.score = row[1];
                o.rotated = o.score > options.cls_threshold;
                if (o.rotated) {
                    CropImage& img = crops[target];
                    const std::size_t count = static_cast<std::size_t>(img.width) * img.height;
                    if (count >= 2) {
                        for (std::size_t i = 0; i < count / 2; ++i) {
                            std::uint8_t* p = img.pixels.data() + 3 * i;
                            std::uint8_t* q = img.pixels.data() + 3 * (count - 1 - i);
                            std::swap_ranges(p, p + 3, q);
                        }
                    }
                }
            } else {
                o = {static_cast<std::int32_t>(a), row[a], false};
            }
        }
    }
}

std::vector<Result> OCR::Impl::RecognizeCrops(const Image& image, const std::vector<Box>& boxes,
                                              bool crop_boxes, bool profile, bool use_cls) {
    const std::size_t n = boxes.size();
    const bool classify = use_cls && n > 0 && cls_loaded;
    std::vector<CropImage> crops;
    if (n > 0 && (crop_boxes || classify)) crops.resize(n);
    if (!crop_boxes && classify) crops[0] = CropImage{image.pixels, image.width, image.height};
    const auto t0 = std::chrono::steady_clock::now();
    if (crop_boxes) {
        detail::RunIndexed(n, static_cast<std::uint64_t>(std::max(1, options.worker_threads)),
                           [&](std::uint64_t i) {
                               float quad[8];
                               for (int c = 0; c < 4; ++c) {
                                   quad[2 * c] = boxes[i].points[c][0];
                                   quad[2 * c + 1] = boxes[i].points[c][1];
                               }
                               detail::cvc::RotateCropImage(image.pixels.data(), image.width,
                                                            image.height, quad, crops[i].pixels,
                                                            crops[i].width, crops[i].height);
                           });
    }
    std::vector<ClsOutcome> outcomes;
    if (classify) {
        const auto tc = std::chrono::steady_clock::now();
        ClassifyCrops(crops, outcomes);
        if (profile) {
            std::cerr << "e2e_ms cls=" << Ms(std::chrono::steady_clock::now() - tc)
                      << " lines=" << n << "\n";
        }
    }
    std::vector<std::int32_t> ws(n), hs(n);
    for (std::size_t i = 0; i < n; ++i) {
        ws[i] = crops.empty() ? image.width : crops[i].width;
        hs[i] = crops.empty() ? image.height : crops[i].height;
    }
    detail::RecPlanSettings settings;
    settings.rec_height = options.rec_height;
    settings.rec_max_width = options.rec_max_width;
    settings.rec_batch = options.rec_batch;
    settings.fast = detail::RecFastFromEnv(options.rec_fast);
    settings.align = detail::RecWidthAlignFromEnv();
    settings.crop_boxes = crop_boxes;
    settings.no_min = std::getenv("ZUZAR_REC_FAST_NO_MIN") != nullptr;
    detail::RecPlan plan = detail::PlanRecognition(ws, hs, settings, rec_order);
    std::array<float, 256> tables[3];
    for (int c = 0; c < 3; ++c)
        tables[c] = detail::cvc::RecNormalizeTable(options.rec_mean[c], options.rec_std[c]);
    std::vector<Result> results(n);
    const std::int32_t base = (options.backend == Backend::hybrid && gpu_graph_state > 0)
                                  ? options.hybrid_rec_workers
                                  : options.threads;
    std::int32_t y = std::max(1, base);
    if (options.backend != Backend::hybrid) {
        const unsigned hc = std::thread::hardware_concurrency();
        y = std::min(y, std::max(1, hc == 0 ? base : static_cast<std::int32_t>(hc)));
    }
    const auto nb = static_cast<std::int32_t>(plan.batches.size());
    const std::int32_t k = std::min(nb, y);
    const std::uint64_t inner =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max(1, options.worker_threads))
                                       / static_cast<std::uint64_t>(std::max(1, k)));
    if (k >= 2 && nb > k && std::getenv("ZUZAR_DISABLE_REC_LPT") == nullptr) {
        plan.batches = detail::AssignWorkers(plan.batches, k);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const std::int32_t H = options.rec_height;
    auto run_batch = [&](const detail::Batch& batch) {
        const auto tb0 = std::chrono::steady_clock::now();
        std::int32_t cap = 0;
        if (k >= 4 && std::getenv("ZUZAR_DISABLE_INNER_PARALLELISM_CAP") == nullptr) {
            cap = 8;
            if (const char* bt = std::getenv("ZUZAR_BENCH_THREADS")) {
                char* end = nullptr;
                const long v = std::strtol(bt, &end, 10);
                if (end != bt && *end == '\0' && v > 0) {
                    const std::int32_t b = static_cast<std::int32_t>(v) / k;
                    cap = b >= 3 ? b : 2;
                }
            }
        }
        detail::SetKernelParallelismCap(cap);
        struct CapReset {
            ~CapReset() { detail::SetKernelParallelismCap(0); }
        } cap_reset;
        const auto m = static_cast<std::int64_t>(batch.count);
        const std::int32_t Wb = batch.width;
        HostTensor input({m, 3, H, Wb});
        float* data = input.data.data();
        detail::RunIndexed(batch.count, inner, [&](std::uint64_t j) {
            const std::uint64_t c = plan.order[batch.members + j];
            const std::uint8_t* px = crops.empty() ? image.pixels.data() : crops[c].pixels.data();
            const std::int32_t w = ws[c], h = hs[c];
            const std::int32_t r = detail::cvc::RecResizedWidth(w, h, H, Wb);
            thread_local std::vector<std::uint8_t> resized;
            const std::size_t need = static_cast<std::size_t>(r) * 3 * H;
            if (resized.size() < need) resized.resize(need);
            if (h < H && cubic_upscale) {
                detail::cvc::ResizeCubic8u(px, w, h, static_cast<std::size_t>(w) * 3,
                                           resized.data(), r, H, static_cast<std::size_t>(r) * 3);
            } else {
                detail::cvc::ResizeLinear8u(px, w, h, static_cast<std::size_t>(w) * 3, 3,
                                            resized.data(), r, H, static_cast<std::size_t>(r) * 3);
            }
            const std::size_t plane = static_cast<std::size_t>(H) * Wb;
            float* slot = data + j * 3 * plane;
            for (std::int32_t yy = 0; yy < H; ++yy) {
                for (std::int32_t x = 0; x < r; ++x) {
                    const std::uint8_t* p =
                        resized.data() + (static_cast<std::size_t>(yy) * r + x) * 3;
                    const std::size_t at = static_cast<std::size_t>(yy) * Wb + x;
                    slot[at] = tables[0][p[2]];
                    slot[plane + at] = tables[1][p[1]];
                    slot[2 * plane + at] = tables[2][p[0]];
                }
            }
        });
        detail::TensorMap in;
        in.emplace("x", std::move(input));
        const auto tb1 = std::chrono::steady_clock::now();
        const detail::CtcTop1Rows out = rec->RunCtcTop1(in);
        if (profile) {
            std::cerr << "e2e_ms rec_pre=" << Ms(tb1 - tb0)
                      << " rec_run=" << Ms(std::chrono::steady_clock::now() - tb1)
                      << " width=" << Wb << "\n";
        }
        if (out.batch != m) Fail("recognizer logits not found");
        const detail::CtcView view = detail::ViewOf(out);
        for (std::int64_t j = 0; j < m; ++j) {
            const std::uint64_t i = plan.order[batch.members + static_cast<std::uint64_t>(j)];
            Result& r = results[i];
            const detail::DecodedLine line =
                detail::DecodeCTC(view, static_cast<std::uint64_t>(j), dict);
            r.text = line.text;
            r.score = line.score;
            FillGeometry(r, boxes[i]);
            r.cls_label = -1;
            r.cls_score = 0;
            r.cls_rotated = false;
            r.rec_steps = detail::DecodeCTCChars(view, static_cast<std::uint64_t>(j),
                                                 r.char_positions, r.char_scores);
            r.crop_width = ws[i];
            r.crop_height = hs[i];
            r.batch_ratio = batch.ratio;
        }
    };
    if (k < 2) {
        for (const auto& b : plan.batches)
            run_batch(b);
    } else {
        std::mutex error_mutex;
        std::exception_ptr first;
        detail::IndexExecutor().Run(nb, k, [&](std::int32_t begin, std::int32_t end) {
            try {
                for (std::int32_t b = begin; b < end; ++b)
                    run_batch(plan.batches[static_cast<std::size_t>(b)]);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!first) first = std::current_exception();
            }
        });
        if (first) std::rethrow_exception(first);
    }
    if (profile) {
        std::cerr << "e2e_ms crop=" << Ms(t1 - t0)
                  << " rec=" << Ms(std::chrono::steady_clock::now() - t1) << " boxes=" << n
                  << " rec_batches=" << nb << "\n";
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        results[i].cls_label = outcomes[i].label;
        results[i].cls_score = outcomes[i].score;
        results[i].cls_rotated = outcomes[i].rotated;
    }
    return results;
}

std::vector<Box> OCR::Impl::DetectText(const Image& image, bool profile) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto [W, H] = detail::DetInputSize(image.width, image.height, options);
    HostTensor input({1, 3, H, W});
    detail::WriteDetInput(input.data.data(), image, W, H, options);
    detail::TensorMap in;
    // CPU stem: the detector's first layers in one fused kernel, the graph starting after
    // them; the names they replace are bound to placeholders the executor does not read.
    detail::StemChain chain;
    const auto& c = chain.convs;
    // A GPU-only engine computes the stem on the device with the rest of the graph.
    if (options.backend != Backend::gpu_only && std::getenv("ZUZAR_DISABLE_CPU_DET_STEM") == nullptr
        && H >= 16 && W >= 32 && det->DetectorStemChain(chain) && !chain.output.empty()
        && std::all_of(std::begin(c), std::end(c),
                       [](const detail::StemConv& s) { return s.weights && s.bias; })
        && c[0].kernel == 3 && c[0].stride == 2 && c[0].pad == 1 && c[1].kernel == 2
        && c[1].stride == 1 && c[2].kernel == 2 && c[2].stride == 1 && c[3].kernel == 3
        && c[3].stride == 2) {
        const std::int32_t q = c[3].pad;
        const std::int32_t oh = ((H - 1) / 2 + 2 * q - 2) / 2 + 1;
        const std::int32_t ow = ((W - 1) / 2 + 2 * q - 2) / 2 + 1;
        if (oh >= 0 && ow >= 0) {
            HostTensor stem({1, c[3].out_channels, oh, ow});
            const float* w[4] = {c[0].weights, c[1].weights, c[2].weights, c[3].weights};
            const float* b[4] = {c[0].bias, c[1].bias, c[2].bias, c[3].bias};
            const std::int32_t ch[4] = {c[0].out_channels, c[1].out_channels, c[2].out_channels,
                                        c[3].out_channels};
            if (detail::DetectorStemKernel(stem.data.data(), input.data.data(), w, b, ch, H, W,
                                           c[0].relu, c[3].relu)) {
                HostTensor placeholder({1});
                in.emplace(chain.output, std::move(stem));
                in.emplace("x", placeholder);
                for (const auto& name : chain.replaced)
                    in.emplace(name, placeholder);
            }
        }
    }
    if (in.empty()) in.emplace("x", std::move(input));
    const auto t1 = std::chrono::steady_clock::now();
    const auto outs = det->Run(in);
    const auto t2 = std::chrono::steady_clock::now();
    const HostTensor* map = nullptr;
    for (const auto& [name, t] : outs) {
        if (t.shape.size() == 4 && t.shape[1] == 1) {
            map = &t;
            break;
        }
    }
    if (map == nullptr) Fail("detector probability map not found");
    auto boxes =
        detail::DBPost(map->shape, map->data.data(), image.width, image.height, options, 0);
    if (profile) {
        std::cerr << "e2e_ms det_pre=" << Ms(t1 - t0) << " det_run=" << Ms(t2 - t1)
                  << " db=" << Ms(std::chrono::steady_clock::now() - t2) << "\n";
    }
    return boxes;
}

std::vector<Result> OCR::Impl::CpuPath(const Image& image, bool use_det, bool use_rec, bool c) {
    const bool p = std::getenv("ZUZAR_PROFILE_E2E") != nullptr;
    std::vector<Box> boxes;
    if (use_det) {
        boxes = DetectText(image, p);
    } else {
        boxes.push_back(WholeImageBox(image));
    }
    if (use_rec) return RecognizeCrops(image, boxes, use_det, p, c);
    std::vector<Result> results(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        results[i].score = boxes[i].score;
        FillGeometry(results[i], boxes[i]);
    }
    if (c && !boxes.empty()) {
        std::vector<CropImage> crops(boxes.size());
        detail::RunIndexed(
            boxes.size(), static_cast<std::uint64_t>(std::max(1, options.worker_threads)),
            [&](std::uint64_t i) {
                float quad[8];
                for (int k = 0; k < 4; ++k) {
                    quad[2 * k] = boxes[i].points[k][0];
                    quad[2 * k + 1] = boxes[i].points[k][1];
                }
                detail::cvc::RotateCropImage(image.pixels.data(), image.width, image.height, quad,
                                             crops[i].pixels, crops[i].width, crops[i].height);
            });
        std::vector<ClsOutcome> outcomes;
        ClassifyCrops(crops, outcomes);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            results[i].cls_label = outcomes[i].label;
            results[i].cls_score = outcomes[i].score;
            results[i].cls_rotated = outcomes[i].rotated;
        }
    }
    return results;
}

namespace {

struct RunGuard {
    std::unique_lock<std::recursive_mutex> engine;
    std::unique_lock<std::recursive_mutex> gpu;
    unsigned mode;
    RunGuard(std::recursive_mutex& m, bool take_gpu)
        : engine(m), mode(detail::EnableFlushDenormals()) {
        if (take_gpu) gpu = std::unique_lock<std::recursive_mutex>(SharedGpuMutex());
    }
    ~RunGuard() { detail::RestoreFloatMode(mode); }
};

}  // namespace

std::vector<Result> OCR::Run(const Image& image, bool use_det, bool use_rec, bool use_cls) {
    Impl& s = *impl_;
    if (!use_det && !use_rec) {
        if (!use_cls || s.lite) Fail("use_det and use_rec cannot both be false");
        if (!s.cls_loaded) Fail("use_cls=true needs a classifier model (cls_model)");
        if (!image.Valid()) Fail("invalid RGB image");
        RunGuard guard(s.engine_mutex, false);
        std::vector<CropImage> crops(1);
        crops[0] = CropImage{image.pixels, image.width, image.height};
        std::vector<ClsOutcome> outcomes;
        s.ClassifyCrops(crops, outcomes);
        Result r;
        r.score = 0;
        FillGeometry(r, WholeImageBox(image));
        r.cls_label = outcomes[0].label;
        r.cls_score = outcomes[0].score;
        r.cls_rotated = outcomes[0].rotated;
        return {r};
    }
#if ZZ_OCR_LITE
    if (s.lite) {
        if (!image.Valid()) Fail("empty image");
        return vessil::LiteResults(s.lite_engine->Run(
            image.pixels.data(), image.width, image.height, (use_det ? 1 : 0) | (use_rec ? 2 : 0)));
    }
#endif
    const bool c = use_cls && s.cls_loaded;
    const bool partial = !use_det || !use_rec;
    if (s.options.backend == Backend::gpu_only) {
        const bool f = s.metal_active ? MetalDeviceFrontEnd() : VulkanDeviceFrontEnd();
        if (f && c) {
            static std::once_flag once;
            std::call_once(once, [] {
                std::fputs(
                    "zuzar: the strict GPU-only graph does not run the text-line orientation "
                    "classifier; use the "
                    "cpu, hybrid or metal backend for use_cls\n",
                    stderr);
            });
        }
        if (partial && !s.metal_active) {
            throw UnsupportedError(
                "zuzar: use_det=false or use_rec=false runs on the CPU graph; the gpu_only backend "
                "does not fall "
                "back to it");
        }
    }
    RunGuard guard(s.engine_mutex, s.options.backend != Backend::cpu);
    if (!image.Valid()) Fail("invalid RGB image");
    if (s.det->outputs().empty()) Fail("detector has no output");
    if (s.options.backend == Backend::hybrid && !partial && s.hybrid_gpu_graph && !c) {
        std::lock_guard<std::mutex> lock(s.gpu_state_mutex);
        if (s.gpu_graph_state != -1) {
            std::fprintf(stderr, "zuzar: Vulkan graph unavailable (%s); falling back to CPU\n",
                         "the device page flow is not part of this build");
            s.gpu_graph_state = -1;
        }
    }
    return s.CpuPath(image, use_det, use_rec, c);
}

std::vector<std::vector<Result>> OCR::RecognizeBatch(const std::vector<Image>& images) {
    Impl& s = *impl_;
    std::vector<std::vector<Result>> out(images.size());
    if (images.empty()) return out;
    if (s.options.backend == Backend::gpu_only || s.lite) {
        for (std::size_t i = 0; i < images.size(); ++i)
            out[i] = Run(images[i], true, true, s.cls_enabled);
        return out;
    }
    RunGuard guard(s.engine_mutex, s.options.backend != Backend::cpu);
    for (const auto& img : images)
        if (!img.Valid()) Fail("invalid RGB image");
    if (s.det->outputs().empty()) Fail("detector has no output");
    std::int32_t P = s.options.backend == Backend::hybrid
                         ? std::max(1, s.options.hybrid_rec_workers)
                         : std::max(1, s.options.det_batch_workers);
    P = std::min<std::int32_t>(P, static_cast<std::int32_t>(images.size()));
    std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::size_t>> buckets;
    for (std::size_t i = 0; i < images.size(); ++i) {
        buckets[detail::DetInputSize(images[i].width, images[i].height, s.options)].push_back(i);
    }
    const std::size_t B = static_cast<std::size_t>(std::max(1, s.options.batch_threads));
    const std::uint64_t F =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max(1, s.options.worker_threads))
                                       / static_cast<std::uint64_t>(P));
    struct DetBatch {
        std::int32_t W, H;
        std::vector<std::size_t> images;
    };
    std::vector<DetBatch> batches;
    for (const auto& [size, list] : buckets) {
        for (std::size_t i = 0; i < list.size(); i += B) {
            DetBatch b{size.first, size.second, {}};
            b.images.assign(
                list.begin() + static_cast<std::ptrdiff_t>(i),
                list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + B)));
            batches.push_back(std::move(b));
        }
    }
    std::vector<std::vector<Box>> boxes(images.size());
    auto detect = [&](std::uint64_t bi) {
        const DetBatch& b = batches[bi];
        const auto n = static_cast<std::int64_t>(b.images.size());
        HostTensor input({n, 3, b.H, b.W});
        const std::size_t per = 3 * static_cast<std::size_t>(b.H) * b.W;
        const std::uint64_t g = std::min<std::uint64_t>(F, static_cast<std::uint64_t>(n));
        detail::RunIndexed(static_cast<std::uint64_t>(n), g, [&](std::uint64_t j) {
            detail::WriteDetInput(input.data.data() + j * per, images[b.images[j]], b.W, b.H,
                                  s.options);
        });
        detail::TensorMap in;
        in.emplace("x", std::move(input));
        const auto outs = s.det->Run(in);
        const HostTensor* map = nullptr;
        for (const auto& [name, t] : outs) {
            if (t.shape.size() == 4 && t.shape[0] == n && t.shape[1] == 1) {
                map = &t;
                break;
            }
        }
        if (map == nullptr) Fail("detector probability map not found");
        for (std::int64_t j = 0; j < n; ++j) {
            const Image& img = images[b.images[static_cast<std::size_t>(j)]];
            boxes[b.images[static_cast<std::size_t>(j)]] =
                detail::DBPost(map->shape, map->data.data(), img.width, img.height, s.options,
                               static_cast<std::uint64_t>(j));
        }
    };
    const std::uint64_t w = std::min<std::uint64_t>(static_cast<std::uint64_t>(P), batches.size());
    if (w <= 1) {
        for (std::size_t i = 0; i < batches.size(); ++i)
            detect(i);
    } else {
        detail::RunIndexed(batches.size(), w, detect);
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        out[i] = s.RecognizeCrops(images[i], boxes[i], true, false, s.cls_enabled);
    }
    return out;
}

CpuInfo QueryCpuInfo() {
    const detail::KernelIsaReport r = detail::KernelIsa();
    CpuInfo info;
    for (int i = 0; i < 6; ++i)
        info.flags[i] = r.flags[i];
    info.isa = r.name.empty() ? "scalar" : r.name;
    info.parallelism = r.threads;
    return info;
}

ImageSizeError::ImageSizeError() : std::runtime_error("zuzar: image dimensions out of range") {}

Image LoadPPM(const std::string& path, const ImageLimits& limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot open image " + path);
    std::string token;
    in >> token;
    if (token != "P6") Fail("only binary P6 PPM is supported");
    auto next_number = [&]() {
        std::string t;
        for (;;) {
            t.clear();
            in >> t;
            if (!t.empty() && t[0] == '#') {
                std::string rest;
                std::getline(in, rest);
                continue;
            }
            break;
        }
        return std::stoi(t);
    };
    const int w = next_number();
    const int h = next_number();
    const int maxv = next_number();
    if (!(w > 0 && h > 0 && maxv == 255)) Fail("invalid PPM header");
    if (w > limits.max_side || h > limits.max_side
        || static_cast<std::int64_t>(w) * h > limits.max_pixels)
        throw ImageSizeError();
    in.get();
    const std::uint64_t bytes = static_cast<std::uint64_t>(static_cast<unsigned>(w))
                                * static_cast<std::uint64_t>(static_cast<unsigned>(h)) * 3u;
    // The header alone may ask for gigabytes: a file that cannot hold the pixels is refused
    // before the buffer exists; a stream of unknown length (a pipe) grows it as bytes arrive.
    const std::streampos here = in.tellg();
    bool sized = false;
    if (here != std::streampos(-1) && in.seekg(0, std::ios::end)) {
        const std::streampos end = in.tellg();
        in.seekg(here);
        if (end < here || static_cast<std::uint64_t>(end - here) < bytes)
            Fail("truncated PPM pixels");
        sized = true;
    } else {
        in.clear();
    }
    Image img;
    img.width = w;
    img.height = h;
    constexpr std::uint64_t kChunk = std::uint64_t{16} << 20;
    const std::uint64_t step = sized ? bytes : kChunk;
    std::uint64_t got = 0;
    while (got < bytes) {
        const std::uint64_t want = std::min(step, bytes - got);
        img.pixels.resize(static_cast<std::size_t>(got + want));
        in.read(reinterpret_cast<char*>(img.pixels.data() + got),
                static_cast<std::streamsize>(want));
        const auto n = static_cast<std::uint64_t>(in.gcount());
        if (n < want) Fail("truncated PPM pixels");
        got += n;
    }
    return img;
}

}  // namespace zizir
