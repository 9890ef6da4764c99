// C interface over the engine: no exception crosses it; failures leave a per-thread text.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "zizir/detail/numerics.hpp"
#include "zizir/ocr.hpp"
#include "zizir/zizir.h"
#if ZZ_OCR_LITE
#include "zizir/vessil/lite.hpp"
#endif

static_assert(sizeof(zizir_options) == 168);
static_assert(offsetof(zizir_options, model_type) == 128);
static_assert(offsetof(zizir_options, cls_model) == 160);
static_assert(sizeof(zizir_line) == 64);
static_assert(sizeof(zizir_line_extra) == 64);
static_assert(sizeof(zizir_word) == 48);
static_assert(sizeof(zizir_backend_info) == 280);
static_assert(sizeof(zizir_cpu_info) == 44);

struct zizir_ocr {
    zizir::OCR* engine = nullptr;
    std::string note;
};

namespace {

thread_local std::string g_error;

void SetError(const std::string& text) {
    g_error = text;
}

zizir_options Defaults() {
    zizir_options o{};
    o.size = 168;
    o.backend = 2;
    o.threshold = 0.2f;
    o.box_threshold = 0.45f;
    o.unclip_ratio = 1.4f;
    o.limit_side = 960;
    o.rec_height = 48;
    o.rec_max_width = 3200;
    o.rec_batch = 4;
    o.reserved_a = 256;
    o.threads = 12;
    o.hybrid_rec_workers = 1;
    o.batch_threads = 4;
    o.worker_threads = 4;
    o.det_batch_workers = 1;
    o.limit_type = 0;
    const float dm[3] = {0.485f, 0.456f, 0.406f}, ds[3] = {0.229f, 0.224f, 0.225f};
    for (int i = 0; i < 3; ++i) {
        o.det_mean[i] = dm[i];
        o.det_std[i] = ds[i];
        o.rec_mean[i] = 0.5f;
        o.rec_std[i] = 0.5f;
    }
    o.dilate = 0;
    o.max_candidates = 1000;
    o.vulkan_device = -1;
    o.rec_fast = 0;
    o.model_type = 0;
    o.use_cls = 1;
    o.cls_threshold = 0.9f;
    o.cls_batch = 6;
    o.cls_height = 48;
    o.cls_width = 192;
    o.cls_center_crop = 1;
    o.cls_model = nullptr;
    return o;
}

zizir::Options Convert(const zizir_options* in) {
    zizir::Options e;
    if (in == nullptr) return e;
    zizir_options r = Defaults();
    const std::int32_t raw = in->size;
    const std::int32_t s = (raw <= 0 || raw > 168) ? 168 : raw;
    std::memcpy(&r, in, static_cast<std::size_t>(s >= 168 ? 168 : s));
    e.backend = static_cast<zizir::Backend>(r.backend < 0 || r.backend > 3 ? 2 : r.backend);
    e.threshold = r.threshold;
    e.box_threshold = r.box_threshold;
    e.unclip_ratio = r.unclip_ratio;
    e.limit_side = r.limit_side;
    e.rec_height = r.rec_height;
    e.rec_max_width = r.rec_max_width;
    e.rec_batch = r.rec_batch;
    e.reserved_a = r.reserved_a;
    e.threads = r.threads;
    e.hybrid_rec_workers = r.hybrid_rec_workers;
    e.batch_threads = r.batch_threads;
    e.worker_threads = r.worker_threads;
    e.det_batch_workers = r.det_batch_workers;
    e.limit_type = r.limit_type;
    for (int i = 0; i < 3; ++i) {
        e.det_mean[i] = r.det_mean[i];
        e.det_std[i] = r.det_std[i];
        e.rec_mean[i] = r.rec_mean[i];
        e.rec_std[i] = r.rec_std[i];
    }
    e.dilate = r.dilate;
    e.max_candidates = r.max_candidates;
    e.vulkan_device = r.vulkan_device;
    e.rec_fast = r.rec_fast != 0;
    e.model_type = 0;
    if (raw >= 132 || raw <= 0 || raw > 168) {
        if (raw >= 132 && (r.model_type == 1 || r.model_type == 2)) e.model_type = r.model_type;
    }
    e.use_cls = r.use_cls != 0 && s >= 136;
    if (s >= 140) e.cls_threshold = r.cls_threshold;
    if (s >= 144 && r.cls_batch > 0) e.cls_batch = r.cls_batch;
    if (s >= 148 && r.cls_height > 0) e.cls_height = r.cls_height;
    if (s >= 152 && r.cls_width > 0) e.cls_width = r.cls_width;
    if (s >= 156) e.cls_center_crop = r.cls_center_crop != 0;
    if (s >= 168 && r.cls_model != nullptr) e.cls_model = r.cls_model;
    return e;
}

zizir::Image ToImage(const zizir_image* img) {
    zizir::Image e;
    e.width = img->width;
    e.height = img->height;
    if (img->width > 0 && img->height > 0 && img->pixels != nullptr) {
        e.pixels.assign(img->pixels,
                        img->pixels + static_cast<std::size_t>(img->width) * img->height * 3);
    }
    return e;
}

void FreeBlock(zizir_line* lines, std::uint64_t count) {
    if (lines == nullptr) return;
    auto* extra = reinterpret_cast<zizir_line_extra*>(lines + count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::free(lines[i].text);
        std::free(extra[i].char_positions);
        std::free(extra[i].char_scores);
    }
    std::free(lines);
}

int Fill(const std::vector<zizir::Result>& lines, zizir_result* out) {
    out->lines = nullptr;
    out->count = 0;
    if (lines.empty()) return ZIZIR_OK;
    const std::uint64_t n = lines.size();
    auto* block = static_cast<zizir_line*>(std::calloc(n, 128));
    if (block == nullptr) {
        SetError("out of memory");
        return ZIZIR_ERR_NO_MEMORY;
    }
    auto* extra = reinterpret_cast<zizir_line_extra*>(block + n);
    for (std::uint64_t i = 0; i < n; ++i)
        extra[i].cls_label = -1;
    for (std::uint64_t i = 0; i < n; ++i) {
        const zizir::Result& r = lines[i];
        zizir_line_extra& x = extra[i];
        x.cls_label = r.cls_label;
        x.cls_score = r.cls_score;
        x.cls_rotated = r.cls_rotated ? 1 : 0;
        x.rec_steps = r.rec_steps;
        x.crop_width = r.crop_width;
        x.crop_height = r.crop_height;
        x.batch_ratio = r.batch_ratio;
        const std::size_t c = std::min(r.char_positions.size(), r.char_scores.size());
        bool ok = true;
        if (c > 0) {
            x.char_positions = static_cast<int32_t*>(std::malloc(c * sizeof(int32_t)));
            x.char_scores = static_cast<float*>(std::malloc(c * sizeof(float)));
            ok = x.char_positions != nullptr && x.char_scores != nullptr;
            if (ok) {
                std::memcpy(x.char_positions, r.char_positions.data(), c * sizeof(int32_t));
                std::memcpy(x.char_scores, r.char_scores.data(), c * sizeof(float));
                x.char_count = c;
            }
        }
        char* text = ok ? static_cast<char*>(std::malloc(r.text.size() + 1)) : nullptr;
        if (!ok || text == nullptr) {
            FreeBlock(block, n);
            SetError("out of memory");
            return ZIZIR_ERR_NO_MEMORY;
        }
        std::memcpy(text, r.text.c_str(), r.text.size() + 1);
        block[i].text = text;
        block[i].score = r.score;
        block[i].x = r.x;
        block[i].y = r.y;
        block[i].width = r.width;
        block[i].height = r.height;
        for (int k = 0; k < 8; ++k)
            block[i].quad[k] = static_cast<float>(r.box[k]);
    }
    out->lines = block;
    out->count = n;
    return ZIZIR_OK;
}

#if ZZ_OCR_LITE
// Lite lines go into the record by the lite engine's own conversion.
int FillLiteResult(const std::vector<zizir::vessil::LiteLine>& lines, zizir_result* out) {
    const int st = zizir::vessil::FillLite(lines, out);
    if (st != ZIZIR_OK) SetError("out of memory");
    return st;
}

bool LiteFolder(const char* path) {
    return path != nullptr && zizir::vessil::LiteEngine::IsLiteDir(path);
}
#else
bool LiteFolder(const char*) {
    return false;
}
#endif

// Fills one result per image; when one fails, the results filled before it are freed again.
template <class Lists, class F>
int FillEach(const Lists& lists, zizir_result* results, F&& fill) {
    for (size_t i = 0; i < lists.size(); ++i) {
        const int st = fill(lists[i], &results[i]);
        if (st != ZIZIR_OK) {
            for (size_t j = 0; j < i; ++j)
                zizir_result_free(&results[j]);
            return st;
        }
    }
    return ZIZIR_OK;
}

template <class F>
int Guard(F&& f, bool refusal_is_unsupported) {
    try {
        return f();
    } catch (const zizir::UnsupportedError& e) {
        SetError(e.what());
        return refusal_is_unsupported ? ZIZIR_ERR_UNSUPPORTED : ZIZIR_ERR_ENGINE;
    } catch (const std::bad_alloc&) {
        SetError("out of memory");
        return ZIZIR_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        SetError(e.what());
        return ZIZIR_ERR_ENGINE;
    }
}

#if ZZ_OCR_LITE
// A lite handle's run: an image without pixels or with a side below 1 is refused first.
int RunLite(const zizir::vessil::LiteEngine& lite, const zizir_image* image, int tasks,
            zizir_result* result, bool refusal_is_unsupported) {
    if (image->pixels == nullptr || image->width < 1 || image->height < 1) {
        SetError("empty image");
        return ZIZIR_ERR_ARGUMENT;
    }
    return Guard(
        [&] {
            return FillLiteResult(lite.Run(image->pixels, image->width, image->height, tasks),
                                  result);
        },
        refusal_is_unsupported);
}
#endif

int RunCommon(zizir_ocr* ocr, const zizir_image* image, int tasks, zizir_result* result, bool ex) {
    g_error.clear();
    if (result == nullptr) {
        SetError("null result");
        return ZIZIR_ERR_ARGUMENT;
    }
    result->lines = nullptr;
    result->count = 0;
    if (ocr == nullptr || image == nullptr) {
        SetError("null OCR handle or image");
        return ZIZIR_ERR_ARGUMENT;
    }
    if (ex) {
        if (tasks < 1 || tasks > 7) {
            SetError("tasks must combine ZIZIR_TASK_DET, ZIZIR_TASK_REC and ZIZIR_TASK_CLS");
            return ZIZIR_ERR_ARGUMENT;
        }
    } else if (tasks < 1 || tasks > 7 || (tasks & 3) == 0) {
        SetError("tasks must be ZIZIR_TASK_DET, ZIZIR_TASK_REC or both");
        return ZIZIR_ERR_ARGUMENT;
    }
#if ZZ_OCR_LITE
    if (const auto* lite = ocr->engine->Lite()) {
        if ((tasks & 3) == 0) {
            SetError("the lite model has no orientation classifier");
            return ZIZIR_ERR_UNSUPPORTED;
        }
        return RunLite(*lite, image, tasks & 3, result, true);
    }
#endif
    if (tasks == ZIZIR_TASK_CLS && !ocr->engine->ClsLoaded()) {
        SetError("ZIZIR_TASK_CLS needs a classifier model (cls_model)");
        return ZIZIR_ERR_ARGUMENT;
    }
    return Guard(
        [&] {
            const zizir::Image img = ToImage(image);
            const bool use_cls = (ex || (tasks & ZIZIR_TASK_CLS)) ? (tasks & ZIZIR_TASK_CLS) != 0
                                                                  : ocr->engine->ClsEnabled();
            return Fill(
                ocr->engine->Run(img, tasks & ZIZIR_TASK_DET, tasks & ZIZIR_TASK_REC, use_cls),
                result);
        },
        true);
}

}  // namespace

extern "C" {

void zizir_options_init(zizir_options* options) {
    if (options == nullptr) return;
    const zizir_options d = Defaults();
    std::memcpy(options, &d, 128);
    options->size = 128;
}

void zizir_options_init_ex(zizir_options* options, size_t n) {
    if (options == nullptr || n < 4) return;
    const std::size_t m = std::min<std::size_t>(n, 168);
    const zizir_options d = Defaults();
    std::memcpy(options, &d, m);
    options->size = static_cast<int32_t>(m);
}

zizir_ocr* zizir_create(const char* det_model, const char* rec_model, const char* dict_path,
                        const zizir_options* options) {
    g_error.clear();
    try {
        if (options != nullptr && options->size > 131
            && static_cast<std::uint32_t>(options->model_type) > 2) {
            SetError("model_type must be ZIZIR_MODEL_AUTO, ZIZIR_MODEL_ZUZAR or ZIZIR_MODEL_LITE");
            return nullptr;
        }
        // A lite model folder needs neither a recogniser nor a dictionary path.
        const bool lite = LiteFolder(det_model);
        if (det_model == nullptr || (!lite && (rec_model == nullptr || dict_path == nullptr))) {
            SetError("model and dictionary paths are required");
            return nullptr;
        }
        const zizir::Options o = Convert(options);
        auto* handle = new zizir_ocr;
        try {
            handle->engine = new zizir::OCR(det_model, rec_model != nullptr ? rec_model : "",
                                            dict_path != nullptr ? dict_path : "", o);
        } catch (...) {
            delete handle;
            throw;
        }
        handle->note = handle->engine->BackendNote();
        return handle;
    } catch (const std::bad_alloc&) {
        SetError("out of memory");
    } catch (const std::exception& e) {
        std::string text = e.what();
        // The engine's own wording for a lite folder under the explicit PP-OCR type.
        if (text == "zuzar: model_type=zuzar, but det_model is a lite model folder (meta.json)") {
            text =
                "model_type=zuzar, but det_model is a lite model folder (meta.json); use "
                "ZIZIR_MODEL_LITE or AUTO";
        } else if (text == "zuzar: model_type=lite needs det_model to be a lite model folder containing meta.json") {
            text = "model_type=lite needs det_model to be a lite model folder containing meta.json";
        }
        SetError(text);
    }
    return nullptr;
}

void zizir_destroy(zizir_ocr* ocr) {
    if (ocr == nullptr) return;
    delete ocr->engine;
    delete ocr;
}

int zizir_set_det_thresholds(zizir_ocr* ocr, float threshold, float box_threshold,
                             float unclip_ratio) {
    g_error.clear();
    if (ocr == nullptr) {
        SetError("null OCR handle");
        return ZIZIR_ERR_ARGUMENT;
    }
    if (ocr->engine->IsLite()) return ZIZIR_OK;
    try {
        ocr->engine->SetDetectionThresholds(threshold, box_threshold, unclip_ratio);
        return ZIZIR_OK;
    } catch (const std::exception& e) {
        SetError(e.what());
        return ZIZIR_ERR_ARGUMENT;
    }
}

int zizir_options_for_detector(zizir_options* options, const char* det_model, int32_t* measured) {
    g_error.clear();
    if (options == nullptr || det_model == nullptr || measured == nullptr) {
        SetError("null argument");
        return ZIZIR_ERR_ARGUMENT;
    }
    *measured = 0;
    try {
        if (const auto s = zizir::MeasuredDetectorSettings(det_model)) {
            options->threshold = s->threshold;
            options->box_threshold = s->box_threshold;
            options->unclip_ratio = s->unclip_ratio;
            *measured = 1;
        }
        return ZIZIR_OK;
    } catch (const std::exception& e) {
        SetError(e.what());
        return ZIZIR_ERR_ENGINE;
    }
}

int zizir_set_rec_order(zizir_ocr* ocr, zizir_rec_order_fn fn, void* user) {
    g_error.clear();
    if (ocr == nullptr) {
        SetError("null handle");
        return ZIZIR_ERR_ARGUMENT;
    }
    if (fn == nullptr) {
        ocr->engine->SetRecOrder(nullptr);
    } else {
        ocr->engine->SetRecOrder(
            [fn, user](const std::vector<double>& ratios, std::vector<std::uint64_t>& order) {
                fn(ratios.data(), ratios.size(), order.data(), user);
            });
    }
    return ZIZIR_OK;
}

int zizir_run(zizir_ocr* ocr, const zizir_image* image, int tasks, zizir_result* result) {
    if (tasks >= 1 && tasks <= 7 && (tasks & ZIZIR_TASK_CLS) && (tasks & 3)) {
        return RunCommon(ocr, image, tasks, result, true);
    }
    return RunCommon(ocr, image, tasks, result, false);
}

int zizir_run_ex(zizir_ocr* ocr, const zizir_image* image, int tasks, zizir_result* result) {
    return RunCommon(ocr, image, tasks, result, true);
}

int zizir_recognize(zizir_ocr* ocr, const zizir_image* image, zizir_result* result) {
    g_error.clear();
    if (result == nullptr) {
        SetError("null result");
        return ZIZIR_ERR_ARGUMENT;
    }
    result->lines = nullptr;
    result->count = 0;
    if (ocr == nullptr || image == nullptr) {
        SetError("null OCR handle or image");
        return ZIZIR_ERR_ARGUMENT;
    }
#if ZZ_OCR_LITE
    if (const auto* lite = ocr->engine->Lite()) return RunLite(*lite, image, 3, result, false);
#endif
    return Guard([&] { return Fill(ocr->engine->Recognize(ToImage(image)), result); }, false);
}

int zizir_recognize_batch(zizir_ocr* ocr, const zizir_image* images, size_t count,
                          zizir_result* results) {
    g_error.clear();
    if (ocr == nullptr || results == nullptr || (count > 0 && images == nullptr)) {
        SetError("null batch argument");
        return ZIZIR_ERR_ARGUMENT;
    }
    for (size_t i = 0; i < count; ++i)
        results[i] = zizir_result{nullptr, 0};
#if ZZ_OCR_LITE
    if (const auto* lite = ocr->engine->Lite()) {
        std::vector<zizir::vessil::LiteEngine::BatchImage> list;
        for (size_t i = 0; i < count; ++i) {
            const zizir_image& im = images[i];
            if (im.pixels == nullptr || im.width < 1 || im.height < 1) {
                SetError("empty image");
                return ZIZIR_ERR_ARGUMENT;
            }
            list.push_back({im.pixels, im.width, im.height});
        }
        return Guard([&] { return FillEach(lite->RunBatch(list), results, FillLiteResult); },
                     false);
    }
#endif
    return Guard(
        [&] {
            std::vector<zizir::Image> list;
            list.reserve(count);
            for (size_t i = 0; i < count; ++i)
                list.push_back(ToImage(&images[i]));
            const auto lines = ocr->engine->RecognizeBatch(list);
            if (lines.size() != count) {
                SetError("batch size mismatch");
                return ZIZIR_ERR_ENGINE;
            }
            return FillEach(lines, results, Fill);
        },
        false);
}

int zizir_cls_loaded(const zizir_ocr* ocr) {
    return ocr != nullptr && ocr->engine->ClsLoaded() ? 1 : 0;
}

int zizir_active_backend(const zizir_ocr* ocr) {
    if (ocr == nullptr) return -1;
    const int b = static_cast<int>(ocr->engine->ActiveBackend());
    return b < 0 || b > 3 ? -1 : b;
}

const char* zizir_backend_note(const zizir_ocr* ocr) {
    return ocr == nullptr ? "" : ocr->note.c_str();
}

const char* zizir_last_error(void) {
    return g_error.c_str();
}

void zizir_result_free(zizir_result* result) {
    if (result == nullptr) return;
    FreeBlock(result->lines, result->count);
    result->lines = nullptr;
    result->count = 0;
}

int zizir_result_cls(const zizir_result* result, size_t index, int32_t* label, float* score) {
    if (result == nullptr || result->lines == nullptr || index >= result->count) return 1;
    const auto* extra = reinterpret_cast<const zizir_line_extra*>(result->lines + result->count);
    if (label != nullptr) *label = extra[index].cls_label;
    if (score != nullptr) *score = extra[index].cls_score;
    return 0;
}

int zizir_result_chars(const zizir_result* result, size_t index, zizir_chars* out) {
    if (result == nullptr || result->lines == nullptr || index >= result->count || out == nullptr)
        return 1;
    const auto& x = reinterpret_cast<const zizir_line_extra*>(result->lines + result->count)[index];
    *out = zizir_chars{x.rec_steps,   x.crop_width, x.crop_height,    0,
                       x.batch_ratio, x.char_count, x.char_positions, x.char_scores};
    return 0;
}

int zizir_result_words(const zizir_result* result, size_t index, int per_char, zizir_words* out) {
    if (out == nullptr) return 1;
    out->words = nullptr;
    out->count = 0;
    if (result == nullptr || result->lines == nullptr || index >= result->count) return 1;
    const zizir_line& line = result->lines[index];
    const auto& x = reinterpret_cast<const zizir_line_extra*>(result->lines + result->count)[index];
    try {
        zizir::Result r;
        r.text = line.text != nullptr ? line.text : "";
        for (int k = 0; k < 8; ++k)
            r.box[k] = static_cast<std::int32_t>(std::lround(line.quad[k]));
        r.rec_steps = x.rec_steps;
        r.crop_width = x.crop_width;
        r.crop_height = x.crop_height;
        r.batch_ratio = x.batch_ratio;
        r.cls_rotated = x.cls_rotated != 0;
        if (x.char_count > 0) {
            r.char_positions.assign(x.char_positions, x.char_positions + x.char_count);
            r.char_scores.assign(x.char_scores, x.char_scores + x.char_count);
        }
        float quad[4][2];
        for (int k = 0; k < 4; ++k) {
            quad[k][0] = line.quad[2 * k];
            quad[k][1] = line.quad[2 * k + 1];
        }
        const auto words = zizir::detail::WordBoxesAt(r, quad, per_char != 0);
        if (words.empty()) return 0;
        auto* list = static_cast<zizir_word*>(std::calloc(words.size(), sizeof(zizir_word)));
        if (list == nullptr) {
            SetError("out of memory");
            return ZIZIR_ERR_NO_MEMORY;
        }
        for (std::size_t i = 0; i < words.size(); ++i) {
            char* t = static_cast<char*>(std::malloc(words[i].text.size() + 1));
            if (t == nullptr) {
                for (std::size_t j = 0; j < i; ++j)
                    std::free(list[j].text);
                std::free(list);
                SetError("out of memory");
                return ZIZIR_ERR_NO_MEMORY;
            }
            std::memcpy(t, words[i].text.c_str(), words[i].text.size() + 1);
            list[i].text = t;
            list[i].score = words[i].score;
            for (int k = 0; k < 8; ++k)
                list[i].quad[k] = static_cast<float>(words[i].box[k]);
        }
        out->words = list;
        out->count = words.size();
        return 0;
    } catch (const std::bad_alloc&) {
        SetError("out of memory");
        return ZIZIR_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        SetError(e.what());
        return ZIZIR_ERR_ENGINE;
    }
}

void zizir_words_free(zizir_words* words) {
    if (words == nullptr) return;
    for (std::uint64_t i = 0; i < words->count; ++i)
        std::free(words->words[i].text);
    std::free(words->words);
    words->words = nullptr;
    words->count = 0;
}

void zizir_argsort(const double* values, size_t count, uint64_t* out) {
    if (out == nullptr || (values == nullptr && count > 0)) return;
    zizir::detail::NumpyArgsort(values, count, out);
}

int zizir_argsort_isa(void) {
    return static_cast<int>(zizir::detail::NumpyArgsortIsa());
}

int zizir_load_ppm(const char* path, zizir_image* out) {
    g_error.clear();
    if (out == nullptr) {
        SetError("null image");
        return ZIZIR_ERR_ARGUMENT;
    }
    *out = zizir_image{0, 0, nullptr};
    if (path == nullptr) {
        SetError("null path");
        return ZIZIR_ERR_ARGUMENT;
    }
    zizir::Image img;
    try {
        img = zizir::LoadPPM(path);
    } catch (const std::exception& e) {
        SetError(e.what());
        return ZIZIR_ERR_IO;
    }
    auto* copy = static_cast<uint8_t*>(std::malloc(img.pixels.size()));
    if (copy == nullptr) {
        SetError("out of memory");
        return ZIZIR_ERR_NO_MEMORY;
    }
    std::memcpy(copy, img.pixels.data(), img.pixels.size());
    *out = zizir_image{img.width, img.height, copy};
    return ZIZIR_OK;
}

void zizir_image_free(zizir_image* image) {
    if (image == nullptr) return;
    std::free(image->pixels);
    *image = zizir_image{0, 0, nullptr};
}

int zizir_resize_linear_rgb(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w,
                            int dst_h) {
    if (src == nullptr || dst == nullptr || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0)
        return 1;
    zizir::detail::cvc::ResizeLinear8u(src, src_w, src_h, static_cast<std::size_t>(src_w) * 3, 3,
                                       dst, dst_w, dst_h, static_cast<std::size_t>(dst_w) * 3);
    return 0;
}

void zizir_query_backend_info(zizir_backend_info* out) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof(*out));
    const zizir::BackendInfo info = zizir::QueryBackendInfo();
    out->available = info.available ? 1 : 0;
    out->ready = info.ready ? 1 : 0;
    out->ready_again = info.ready ? 1 : 0;
    std::strncpy(out->device_name, info.device_name.c_str(), 255);
    out->generation = info.generation;
}

void zizir_query_cpu_info(zizir_cpu_info* out) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof(*out));
    const zizir::CpuInfo info = zizir::QueryCpuInfo();
    for (int i = 0; i < 6; ++i)
        out->flags[i] = info.flags[i];
    out->parallelism = info.parallelism;
    std::strncpy(out->isa, info.isa.empty() ? "scalar" : info.isa.c_str(), 15);
}

void zizir_request_vulkan_device(int32_t index) {
    zizir::detail::RequestVulkanDeviceIndex(index);
}

int32_t zizir_vulkan_validation_error_count(void) {
    return zizir::detail::VulkanValidationErrorCount();
}

int zizir_metal_available(void) {
    return zizir::MetalAvailable() ? 1 : 0;
}

}  // extern "C"
