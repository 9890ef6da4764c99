#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "zizir/ocr.hpp"
#include "zizir/zizir.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zizir-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string File(const std::string& name, const std::string& content) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(ReadDict, BlankFirstSpaceLastEveryLineAnEntry) {
    TempDir d;
    const auto dict = zizir::detail::ReadDict(d.File("d.txt", "a\r\nb\n\nc"));
    EXPECT_EQ(dict, (std::vector<std::string>{"", "a", "b", "", "c", " "}));
    EXPECT_EQ(zizir::detail::ReadDict(d.File("e.txt", "")), (std::vector<std::string>{"", " "}));
    try {
        zizir::detail::ReadDict(d.path() + "/missing.txt");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "zuzar: cannot open dictionary " + d.path() + "/missing.txt");
    }
}

TEST(LoadPPM, HeadersCommentsAndFailures) {
    TempDir d;
    const std::string px(24, '\x07');
    struct Case {
        const char* name;
        std::string content;
        const char* error;  // nullptr: loads a 4 x 2 image
    };
    const std::vector<Case> cases = {
        {"comment after magic", "P6\n# made by hand\n4 2\n255\n" + px, nullptr},
        {"comments between numbers", "P6 4 # w\n2 # h\n255\n" + px + "xy", nullptr},
        {"P3", "P3\n4 2\n255\n" + px, "zuzar: only binary P6 PPM is supported"},
        {"glued magic", "P6x 4 2 255\n" + px, "zuzar: only binary P6 PPM is supported"},
        {"empty", "", "zuzar: only binary P6 PPM is supported"},
        {"16-bit", "P6 4 2 65535\n" + px, "zuzar: invalid PPM header"},
        {"max 1", "P6 4 2 1\n" + px, "zuzar: invalid PPM header"},
        {"zero width", "P6 0 2 255\n" + px, "zuzar: invalid PPM header"},
        {"short pixels", "P6 4 2 255\n" + px.substr(1), "zuzar: truncated PPM pixels"},
        // 19 bytes that declare 12.9 GB of pixels: refused from the file's length, before any
        // buffer of the declared size exists.
        {"giant header", "P6 65535 65535 255\n", "zuzar: truncated PPM pixels"},
    };
    for (const auto& c : cases) {
        const std::string p = d.File("img.ppm", c.content);
        if (c.error == nullptr) {
            const auto img = zizir::LoadPPM(p);
            EXPECT_EQ(img.width, 4) << c.name;
            EXPECT_EQ(img.height, 2) << c.name;
            EXPECT_EQ(img.pixels.size(), 24u) << c.name;
            EXPECT_EQ(img.pixels[23], 7) << c.name;
        } else {
            try {
                zizir::LoadPPM(p);
                ADD_FAILURE() << c.name;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error) << c.name;
            }
        }
    }
    // CR LF after the maximum value: only the CR is skipped.
    const auto img = zizir::LoadPPM(d.File("crlf.ppm", "P6 1 1 255\r\n\x01\x02"));
    EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{'\n', 1, 2}));
}

// A caller's limits are checked from the header: the size error comes before any pixel is
// read (the 19-byte file below would otherwise be "truncated").
TEST(LoadPPM, CallerLimitsRefuseFromTheHeader) {
    TempDir d;
    const zizir::ImageLimits limits{8192, 18000000};
    const std::string px(24, '\x07');
    EXPECT_EQ(zizir::LoadPPM(d.File("ok.ppm", "P6 4 2 255\n" + px), limits).width, 4);
    for (const char* header : {"P6 8193 1 255\n", "P6 6001 3000 255\n", "P6 536870912 1 255\n"}) {
        EXPECT_THROW(zizir::LoadPPM(d.File("big.ppm", header), limits), zizir::ImageSizeError)
            << header;
    }
    try {
        zizir::LoadPPM(d.File("big.ppm", "P6 9000 9000 255\n"), limits);
        ADD_FAILURE();
    } catch (const zizir::ImageSizeError& e) {
        EXPECT_STREQ(e.what(), "zuzar: image dimensions out of range");
    }
}

// From a pipe the length is unknown: the buffer grows with the bytes that arrive.
TEST(LoadPPM, PipeOfUnknownLength) {
    TempDir d;
    const std::string fifo = d.path() + "/img.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool complete : {true, false}) {
        std::thread writer([&] {
            std::ofstream out(fifo, std::ios::binary);
            out << "P6 4 2 255\n" << std::string(complete ? 24 : 23, '\x05');
        });
        if (complete) {
            const auto img = zizir::LoadPPM(fifo);
            EXPECT_EQ(img.pixels, std::vector<std::uint8_t>(24, 5));
        } else {
            EXPECT_THROW(zizir::LoadPPM(fifo), std::runtime_error);
        }
        writer.join();
    }
}

// Dictionary files are read only when they are regular files of a plausible size.
TEST(ReadDict, RefusesDevicesDirectoriesAndHugeFiles) {
    TempDir d;
    const std::string zero = d.path() + "/zero.txt";
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::string huge = d.File("huge.txt", "");
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(zizir::detail::kMaxDictBytes + 1)), 0);
    const struct {
        std::string path, suffix;
    } cases[] = {
        {zero, ": not a regular file"}, {d.path(), ": not a regular file"}, {huge, ": too large"}};
    for (const auto& c : cases) {
        try {
            zizir::detail::ReadDict(c.path);
            ADD_FAILURE() << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "zuzar: cannot open dictionary " + c.path + c.suffix);
        }
    }
}

TEST(CInterface, OptionsInitWritesOnlyTheKnownBytes) {
    zizir_options o;
    std::memset(&o, 0x7f, sizeof(o));
    zizir_options_init_ex(&o, 100);
    EXPECT_EQ(o.size, 100);
    EXPECT_EQ(o.backend, 2);
    EXPECT_EQ(o.limit_side, 960);
    EXPECT_EQ(o.max_candidates, 0x7f7f7f7f);  // byte 116 lies past the 100 written
    zizir_options_init(&o);
    EXPECT_EQ(o.size, 128);
    zizir_options_init(nullptr);
    zizir_options_init_ex(&o, 3);
    EXPECT_EQ(o.size, 128);
}

TEST(CInterface, CreateRefusesBadModelTypeAndMissingPaths) {
    zizir_options o;
    zizir_options_init_ex(&o, sizeof(o));
    o.model_type = 3;
    EXPECT_EQ(zizir_create("a", "b", "c", &o), nullptr);
    EXPECT_STREQ(zizir_last_error(),
                 "model_type must be ZIZIR_MODEL_AUTO, ZIZIR_MODEL_ZUZAR or ZIZIR_MODEL_LITE");
    EXPECT_EQ(zizir_create("a", nullptr, "c", nullptr), nullptr);
    EXPECT_STREQ(zizir_last_error(), "model and dictionary paths are required");
    TempDir d;
    o.model_type = 2;
    EXPECT_EQ(zizir_create(d.path().c_str(), "b", "c", &o), nullptr);
    EXPECT_STREQ(zizir_last_error(),
                 "model_type=lite needs det_model to be a lite model folder containing meta.json");
    d.File("meta.json", "{}");
    o.model_type = 1;
    EXPECT_EQ(zizir_create(d.path().c_str(), "b", "c", &o), nullptr);
    EXPECT_STREQ(zizir_last_error(),
                 "model_type=zuzar, but det_model is a lite model folder (meta.json); use "
                 "ZIZIR_MODEL_LITE or AUTO");
    EXPECT_EQ(zizir_create((d.path() + "/none.onnx").c_str(), "b", "c", nullptr), nullptr);
    EXPECT_NE(std::string(zizir_last_error()), "");
}

TEST(CInterface, RunArgumentChecksAndPerThreadErrors) {
    zizir_result r{reinterpret_cast<zizir_line*>(0x1), 7};
    zizir_image img{1, 1, nullptr};
    EXPECT_EQ(zizir_run(nullptr, &img, 3, &r), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "null OCR handle or image");
    EXPECT_EQ(r.lines, nullptr);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(zizir_run(nullptr, &img, 3, nullptr), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "null result");
    std::string other;
    std::thread([&] { other = zizir_last_error(); }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(zizir_set_det_thresholds(nullptr, 0.3f, 0.5f, 1.5f), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "null OCR handle");
    EXPECT_EQ(zizir_set_rec_order(nullptr, nullptr, nullptr), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "null handle");
    EXPECT_EQ(zizir_recognize_batch(nullptr, nullptr, 0, &r), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "null batch argument");
    zizir_result empty{nullptr, 0};
    zizir_result_free(&empty);
    zizir_result_free(nullptr);
    int32_t label = 5;
    EXPECT_EQ(zizir_result_cls(&empty, 0, &label, nullptr), 1);
    EXPECT_EQ(label, 5);
    zizir_image out{};
    EXPECT_EQ(zizir_load_ppm(nullptr, &out), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "null path");
    EXPECT_EQ(zizir_load_ppm("/nonexistent/x.ppm", &out), ZIZIR_ERR_IO);
    EXPECT_STREQ(zizir_last_error(), "zuzar: cannot open image /nonexistent/x.ppm");
    EXPECT_EQ(zizir_resize_linear_rgb(nullptr, 1, 1, nullptr, 1, 1), 1);
}

TEST(CInterface, ArgsortAndQueries) {
    const double v[4] = {2, 1, 2, 0};
    uint64_t o[4] = {9, 9, 9, 9};
    zizir_argsort(v, 4, o);
    EXPECT_EQ(v[o[0]], 0);
    EXPECT_EQ(v[o[3]], 2);
    zizir_argsort(nullptr, 4, o);  // ignored
    zizir_cpu_info cpu;
    zizir_query_cpu_info(&cpu);
    EXPECT_EQ(cpu.flags[0], 1);
    EXPECT_EQ(cpu.flags[2], 0);
    EXPECT_TRUE(std::string(cpu.isa) == "avx512" || std::string(cpu.isa) == "avx2"
                || std::string(cpu.isa) == "scalar");
    EXPECT_EQ(zizir_metal_available(), 0);
}

// The real models, when the setup step has cached them.
std::string ModelDir() {
    const char* home = std::getenv("HOME");
    const std::string dir = std::string(home ? home : "") + "/.cache/zivazozud/ocr-models/assets";
    return fs::exists(dir + "/ch_PP-OCRv4_det_infer.onnx") ? dir : std::string();
}

bool Render(const std::string& text, const std::string& path) {
    const std::string cmd =
        "convert -size 640x110 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "
        "-pointsize 40 -fill black -annotate +20+70 '"
        + text + "' -depth 8 ppm:" + path + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Several typefaces and sizes, and one line printed upside down.
TEST(Engine, ReadsSeveralFontsSizesAndAnUpsideDownLine) {
    if (!ZZ_OCR_EXECUTOR) GTEST_SKIP() << "the ONNX model executor is not part of this build";
    const std::string dir = ModelDir();
    if (dir.empty()) GTEST_SKIP() << "OCR models not cached; run ./dev setup";
    struct Case {
        const char* font;
        int points;
        const char* text;
        bool upside_down;
    };
    const Case cases[] = {
        {"DejaVuSans-Bold.ttf", 32, "Invoice 2291 paid", false},
        {"DejaVuSerif.ttf", 48, "Meeting moved to Friday", false},
        {"DejaVuSansMono.ttf", 28, "build 7 passed", false},
        {"DejaVuSans.ttf", 40, "Upside down 77", true},
    };
    zizir_options o;
    zizir_options_init_ex(&o, sizeof(o));
    o.backend = ZIZIR_BACKEND_CPU;
    o.use_cls = 1;
    const std::string cls = dir + "/ch_ppocr_mobile_v2.0_cls_infer.onnx";
    o.cls_model = cls.c_str();
    zizir_ocr* ocr = zizir_create((dir + "/ch_PP-OCRv4_det_infer.onnx").c_str(),
                                  (dir + "/ch_PP-OCRv4_rec_infer.onnx").c_str(),
                                  (dir + "/ppocr_keys_v1.txt").c_str(), &o);
    ASSERT_NE(ocr, nullptr) << zizir_last_error();
    TempDir d;
    for (const auto& c : cases) {
        const std::string path = d.path() + "/line.ppm";
        const std::string cmd = std::string(
                                    "convert -size 900x140 xc:white -font "
                                    "/usr/share/fonts/truetype/dejavu/")
                                + c.font + " -pointsize " + std::to_string(c.points)
                                + " -fill black -annotate +30+90 '" + c.text + "'"
                                + (c.upside_down ? " -rotate 180" : "") + " -depth 8 ppm:" + path
                                + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ImageMagick convert is not installed";
        zizir_image img{};
        ASSERT_EQ(zizir_load_ppm(path.c_str(), &img), 0) << c.text;
        zizir_result r{};
        ASSERT_EQ(zizir_run(ocr, &img, ZIZIR_TASK_DET | ZIZIR_TASK_REC | ZIZIR_TASK_CLS, &r), 0)
            << zizir_last_error();
        ASSERT_EQ(r.count, 1u) << c.text;
        std::string got = r.lines[0].text;
        std::string want = c.text;
        got.erase(std::remove(got.begin(), got.end(), ' '), got.end());
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(got, want) << c.font << " " << c.points;
        zizir_result_free(&r);
        zizir_image_free(&img);
    }
    zizir_destroy(ocr);
}

// The shipped detector is recognised by its bytes alone: a copy under another name gets its
// measured settings, a copy with one byte changed and any other file keep the defaults.
TEST(MeasuredSettings, ShippedModelsByContentOthersKeepTheDefaults) {
    zizir_options o;
    zizir_options_init_ex(&o, sizeof(o));
    std::int32_t measured = 7;
    EXPECT_EQ(zizir_options_for_detector(nullptr, "x", &measured), ZIZIR_ERR_ARGUMENT);
    EXPECT_EQ(zizir_options_for_detector(&o, nullptr, &measured), ZIZIR_ERR_ARGUMENT);
    EXPECT_EQ(zizir_options_for_detector(&o, "x", nullptr), ZIZIR_ERR_ARGUMENT);
    TempDir d;
    for (const std::string& path :
         {d.path() + "/missing.onnx", d.path(), d.File("small.onnx", "not a model")}) {
        EXPECT_EQ(zizir_options_for_detector(&o, path.c_str(), &measured), ZIZIR_OK);
        EXPECT_EQ(measured, 0) << path;
        EXPECT_FLOAT_EQ(o.unclip_ratio, 1.4f);
        EXPECT_FALSE(zizir::detail::CubicCropUpscale(path));
    }
    const std::string dir = ModelDir();
    if (dir.empty()) GTEST_SKIP() << "OCR models not cached; run ./dev setup";
    const std::string det = d.path() + "/any-name.onnx";
    fs::copy_file(dir + "/ch_PP-OCRv4_det_infer.onnx", det);
    ASSERT_EQ(zizir_options_for_detector(&o, det.c_str(), &measured), ZIZIR_OK);
    EXPECT_EQ(measured, 1);
    EXPECT_FLOAT_EQ(o.threshold, 0.2f);
    EXPECT_FLOAT_EQ(o.box_threshold, 0.45f);
    EXPECT_FLOAT_EQ(o.unclip_ratio, 2.0f);
    EXPECT_TRUE(zizir::detail::CubicCropUpscale(dir + "/ch_PP-OCRv4_rec_infer.onnx"));
    EXPECT_FALSE(zizir::detail::CubicCropUpscale(det));
    {
        std::fstream f(det, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(1000);
        const char byte = static_cast<char>(f.get());
        f.seekp(1000);
        f.put(static_cast<char>(byte ^ 0x5a));
    }
    zizir_options_init_ex(&o, sizeof(o));
    ASSERT_EQ(zizir_options_for_detector(&o, det.c_str(), &measured), ZIZIR_OK);
    EXPECT_EQ(measured, 0);
    EXPECT_FLOAT_EQ(o.unclip_ratio, 1.4f);
}

TEST(Engine, ReadsRenderedTextWithTheRealModels) {
    if (!ZZ_OCR_EXECUTOR) GTEST_SKIP() << "the ONNX model executor is not part of this build";
    const std::string dir = ModelDir();
    if (dir.empty()) GTEST_SKIP() << "OCR models not cached; run ./dev setup";
    TempDir d;
    const std::string img_path = d.path() + "/text.ppm";
    if (!Render("Hello World 42", img_path)) GTEST_SKIP() << "ImageMagick convert is not installed";
    zizir_options o;
    zizir_options_init_ex(&o, sizeof(o));
    o.backend = ZIZIR_BACKEND_CPU;
    o.use_cls = 0;
    zizir_ocr* ocr = zizir_create((dir + "/ch_PP-OCRv4_det_infer.onnx").c_str(),
                                  (dir + "/ch_PP-OCRv4_rec_infer.onnx").c_str(),
                                  (dir + "/ppocr_keys_v1.txt").c_str(), &o);
    ASSERT_NE(ocr, nullptr) << zizir_last_error();
    EXPECT_EQ(zizir_active_backend(ocr), 0);
    zizir_image img{};
    ASSERT_EQ(zizir_load_ppm(img_path.c_str(), &img), 0);
    zizir_result r{};
    ASSERT_EQ(zizir_run(ocr, &img, ZIZIR_TASK_DET | ZIZIR_TASK_REC, &r), 0) << zizir_last_error();
    ASSERT_EQ(r.count, 1u);
    std::string text = r.lines[0].text;
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    EXPECT_EQ(text, "HelloWorld42");
    EXPECT_GT(r.lines[0].score, 0.8f);
    EXPECT_GT(r.lines[0].width, 200);
    EXPECT_LT(r.lines[0].x, 40);
    zizir_chars chars{};
    ASSERT_EQ(zizir_result_chars(&r, 0, &chars), 0);
    EXPECT_EQ(chars.char_count, std::string(r.lines[0].text).size());
    // Word boxes of the line lie inside it; one per character when asked.
    zizir_words words{};
    ASSERT_EQ(zizir_result_words(&r, 0, 0, &words), 0) << zizir_last_error();
    ASSERT_GE(words.count, 1u);
    std::string joined;
    for (uint64_t i = 0; i < words.count; ++i) {
        joined += words.words[i].text;
        for (int k = 0; k < 4; ++k) {
            EXPECT_GE(words.words[i].quad[2 * k], r.lines[0].x - 2);
            EXPECT_LE(words.words[i].quad[2 * k], r.lines[0].x + r.lines[0].width + 2);
            EXPECT_GE(words.words[i].quad[2 * k + 1], r.lines[0].y - 2);
            EXPECT_LE(words.words[i].quad[2 * k + 1], r.lines[0].y + r.lines[0].height + 2);
        }
    }
    joined.erase(std::remove(joined.begin(), joined.end(), ' '), joined.end());
    EXPECT_EQ(joined, "HelloWorld42");
    zizir_words_free(&words);
    EXPECT_EQ(words.count, 0u);
    ASSERT_EQ(zizir_result_words(&r, 0, 1, &words), 0);
    EXPECT_EQ(words.count, 12u);
    if (words.count == 12u) {
        EXPECT_STREQ(words.words[0].text, "H");
        EXPECT_LT(words.words[0].quad[0], words.words[11].quad[0]);
    }
    zizir_words_free(&words);
    EXPECT_EQ(zizir_result_words(&r, 5, 0, &words), 1);
    int32_t label = 0;
    float score = 1;
    ASSERT_EQ(zizir_result_cls(&r, 0, &label, &score), 0);
    EXPECT_EQ(label, -1);
    EXPECT_EQ(score, 0.0f);
    zizir_result_free(&r);
    EXPECT_EQ(r.count, 0u);

    // Recognition alone reads the whole image as one line; detection alone has no text.
    ASSERT_EQ(zizir_run(ocr, &img, ZIZIR_TASK_DET, &r), 0);
    ASSERT_EQ(r.count, 1u);
    EXPECT_STREQ(r.lines[0].text, "");
    zizir_result_free(&r);
    ASSERT_EQ(zizir_run(ocr, &img, ZIZIR_TASK_REC, &r), 0);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.lines[0].quad[4], static_cast<float>(img.width));
    EXPECT_EQ(r.lines[0].quad[5], static_cast<float>(img.height));
    zizir_result_free(&r);
    EXPECT_EQ(zizir_run(ocr, &img, ZIZIR_TASK_CLS, &r), ZIZIR_ERR_ARGUMENT);
    EXPECT_EQ(zizir_run_ex(ocr, &img, ZIZIR_TASK_CLS, &r), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "ZIZIR_TASK_CLS needs a classifier model (cls_model)");

    // A blank page yields no lines; a batch keeps the order of its images.
    std::vector<uint8_t> white(static_cast<size_t>(img.width) * img.height * 3, 255);
    zizir_image blank{img.width, img.height, white.data()};
    zizir_image batch[2] = {blank, img};
    zizir_result results[2] = {};
    ASSERT_EQ(zizir_recognize_batch(ocr, batch, 2, results), 0) << zizir_last_error();
    EXPECT_EQ(results[0].count, 0u);
    ASSERT_EQ(results[1].count, 1u);
    zizir_result_free(&results[0]);
    zizir_result_free(&results[1]);

    EXPECT_EQ(zizir_set_det_thresholds(ocr, 1.0f, 0.5f, 1.5f), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "zuzar: detection thresholds out of range");
    EXPECT_EQ(zizir_set_det_thresholds(ocr, 0.3f, 0.5f, 100.0f), 0);
    zizir_image_free(&img);
    zizir_destroy(ocr);
}

}  // namespace
