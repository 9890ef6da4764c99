// The lite engine object: the model folder, construction, the backend note and the profile.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "impl.hpp"
#include "zizir/image_ops.h"

namespace zizir::vessil {

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string Required(const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    if (!Exists(path)) throw std::runtime_error("cannot open lite model file " + path);
    return path;
}

// A size setting of meta.json, truncated toward zero; values no image could use are refused.
std::int32_t SizeSetting(const J& meta, const char* key) {
    const double v = meta[key].num;
    if (!(v >= 1.0 && v < 1048576.0))
        throw std::runtime_error(std::string("meta.json: ") + key + " out of range");
    return static_cast<std::int32_t>(v);
}

}  // namespace

bool LiteEngine::IsLiteDir(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return Exists(path + "/meta.json");
}

LiteEngine::LiteEngine(const std::string& dir, std::int32_t thread_count)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.prof = std::getenv("ZUZAR_LITE_PROF") != nullptr;
    for (const char* name : {"rec.int8.onnx", "mask.onnx", "orient.onnx"}) {
        const std::string path = dir + "/" + name;
        if (Exists(path))
            throw std::runtime_error(path + ": not supported by the native lite pipeline");
    }
    s.threads = thread_count < 2 ? 1 : thread_count;
    zizir_img_set_threads(s.threads);
    std::string text;
    {
        std::ifstream in(Required(dir, "meta.json"), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    JP parser(text);
    const J meta = parser.parse();
    s.det = std::make_unique<DetNet>(Required(dir, "det.onnx"), s.threads);
    s.rec = std::make_unique<RecNet>(Required(dir, "rec.onnx"), s.threads);
    if (Exists(dir + "/order.onnx"))
        s.order = std::make_unique<OrderNet>(dir + "/order.onnx", s.threads);
    s.vocab.Load(meta["vocab"].str);
    if (Exists(dir + "/script.onnx") && Exists(dir + "/rec_cjk.onnx")) {
        s.script = std::make_unique<ScriptNet>(dir + "/script.onnx", s.threads);
        s.rec_cjk = std::make_unique<RecNet>(dir + "/rec_cjk.onnx", s.threads);
        s.vocab_cjk.Load(meta["vocab_cjk"].str);
    }
    s.det_long_side = SizeSetting(meta, "det_long_side");
    s.rec_height = SizeSetting(meta, "rec_height");
    if (const char* v = std::getenv("ZUZAR_VESSIL_BOX_ROUND"); v != nullptr)
        s.box_round = std::string(v) != "0";
}

LiteEngine::~LiteEngine() {
    if (impl_ && impl_->prof) {
        const double* p = impl_->prof_ms;
        std::fprintf(stderr,
                     "lite_prof_ms skew=%.1f rotate=%.1f det=%.1f rec=%.1f split=%.1f order=%.1f "
                     "gray=%.1f\n",
                     p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    }
    if (impl_) {
        // The networks go in the reverse order of their dependence on shared settings.
        impl_->order.reset();
        impl_->script.reset();
        impl_->rec_cjk.reset();
        impl_->rec.reset();
        impl_->det.reset();
    }
}

std::string LiteEngine::Note() const {
    return "bundled Vessil OCR models (model_type=lite): native vessil pipeline, rec["
           + impl_->rec->desc + "]";
}

}  // namespace zizir::vessil
