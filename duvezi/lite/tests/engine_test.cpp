// The lite engine end to end: the model folder, then synthetic pages in the generator's band
// font through the C interface and the public OCR object, with the expected lines, boxes,
// character positions and reading order.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "band_font.hpp"
#include "impl.hpp"
#include "test_util.hpp"
#include "zizir/ocr.hpp"
#include "zizir/vessil/lite.hpp"
#include "zizir/zizir.h"

namespace zizir::vessil {
namespace {

using lite_test::CopyModels;
using lite_test::Env;
using lite_test::Fixture;
using lite_test::TempDir;

const std::vector<std::string> kAll = {"meta.json",  "det.onnx",    "rec.onnx",
                                       "order.onnx", "script.onnx", "rec_cjk.onnx"};
const std::vector<std::string> kBasic = {"meta.json", "det.onnx", "rec.onnx"};

using lite_test::Draw;
using lite_test::Drawn;
using lite_test::Page;

// A character's position is the centre of the recogniser step that opened it: the first step
// that the glyph covers for the most part, so within a step (5 page pixels) of its left edge.
constexpr double kStepPx = 5.0;

std::string Utf8(const std::u32string& s) {
    std::string out;
    for (const char32_t c : s)
        Put32(out, static_cast<std::uint32_t>(c));
    return out;
}

struct Line {
    std::string text;
    float score;
    float quad[8];
    std::vector<std::int32_t> cols;
    std::int32_t steps;
};

std::vector<Line> Lines(const zizir_result& r) {
    std::vector<Line> out;
    const auto* x = reinterpret_cast<const zizir_line_extra*>(r.lines + r.count);
    for (std::uint64_t i = 0; i < r.count; ++i) {
        Line l{r.lines[i].text, r.lines[i].score, {}, {}, x[i].rec_steps};
        std::memcpy(l.quad, r.lines[i].quad, sizeof(l.quad));
        for (std::uint64_t k = 0; k < x[i].char_count; ++k)
            l.cols.push_back(x[i].char_positions[k]);
        out.push_back(std::move(l));
    }
    return out;
}

// A detected line lies on its ink: the same rows, and columns a little beyond the ink.
void ExpectOn(const Line& l, const Drawn& d, const std::string& what) {
    EXPECT_EQ(l.text, Utf8(d.text)) << what;
    EXPECT_NEAR(l.quad[1], d.y0, 1.0) << what;
    EXPECT_NEAR(l.quad[5], d.y1, 1.0) << what;
    EXPECT_LE(l.quad[0], d.x0) << what;
    EXPECT_GE(l.quad[0], d.x0 - 16) << what;
    EXPECT_GE(l.quad[2], d.x1) << what;
    EXPECT_LE(l.quad[2], d.x1 + 16) << what;
    EXPECT_GT(l.score, 0.9f) << what;
    // Each character's column on the line's grid (cells of about a step) lies at its glyph.
    ASSERT_EQ(l.cols.size(), d.text.size()) << what;
    const double width = l.quad[2] - l.quad[0];
    for (std::size_t i = 0; i < l.cols.size(); ++i) {
        const double cell = l.quad[0] + (l.cols[i] + 0.5) * width / l.steps;
        EXPECT_GE(cell, d.lefts[i] - kStepPx) << what << " char " << i;
        EXPECT_LE(cell, d.lefts[i] + 2 * kStepPx) << what << " char " << i;
    }
}

zizir_ocr* Create(const std::string& dir, int threads = 4) {
    zizir_options o;
    zizir_options_init_ex(&o, sizeof(o));
    o.threads = threads;
    zizir_ocr* ocr = zizir_create(dir.c_str(), nullptr, nullptr, &o);
    EXPECT_NE(ocr, nullptr) << zizir_last_error();
    return ocr;
}

// Three rows of two columns with equal spacing: the geometric order reads row by row, the
// order network (which reads a column before the next) column by column.
struct Grid {
    Page page{512, 320};
    std::vector<Drawn> cells;  // row-major: left, right per row
    Grid() {
        // Left lines of one length, so that every part of the page has the same bands.
        const std::u32string left[] = {U"hello", U"older", U"adore"};
        const std::u32string right[] = {U"old deal", U"red ore", U"a hero"};
        for (int r = 0; r < 3; ++r) {
            cells.push_back(Draw(page, 40, 60 + 48 * r, left[r]));
            cells.push_back(Draw(page, 40 + 5 * 20 + 30, 60 + 48 * r, right[r]));
        }
    }
};

TEST(LitePipeline, PageThroughTheCInterfaceWithTheOrderNetwork) {
    TempDir d;
    CopyModels(d.path(), kAll);
    zizir_ocr* ocr = Create(d.path());
    ASSERT_NE(ocr, nullptr);
    EXPECT_EQ(zizir_active_backend(ocr), 0);
    EXPECT_EQ(zizir_cls_loaded(ocr), 0);
    EXPECT_NE(std::string(zizir_backend_note(ocr)).find("model_type=lite"), std::string::npos);
    Grid g;
    zizir_image img = g.page.Image();
    zizir_result r{};
    ASSERT_EQ(zizir_run(ocr, &img, ZIZIR_TASK_DET | ZIZIR_TASK_REC, &r), ZIZIR_OK)
        << zizir_last_error();
    const auto lines = Lines(r);
    ASSERT_EQ(lines.size(), 6u);
    const int column_order[] = {0, 2, 4, 1, 3, 5};
    for (int i = 0; i < 6; ++i)
        ExpectOn(lines[static_cast<std::size_t>(i)],
                 g.cells[static_cast<std::size_t>(column_order[i])], "line " + std::to_string(i));
    zizir_result_free(&r);
    zizir_destroy(ocr);
}

TEST(LitePipeline, WithoutTheOrderNetworkTheXyCutReadsRows) {
    TempDir d;
    CopyModels(d.path(), kBasic);
    zizir_ocr* ocr = Create(d.path(), 2);
    ASSERT_NE(ocr, nullptr);
    Grid g;
    zizir_image img = g.page.Image();
    zizir_result r{};
    ASSERT_EQ(zizir_recognize(ocr, &img, &r), ZIZIR_OK) << zizir_last_error();
    const auto lines = Lines(r);
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 6; ++i)
        ExpectOn(lines[static_cast<std::size_t>(i)], g.cells[static_cast<std::size_t>(i)],
                 "line " + std::to_string(i));
    zizir_result_free(&r);
    zizir_destroy(ocr);
}

TEST(LitePipeline, CjkLinesGoToTheirOwnRecogniser) {
    TempDir d;
    CopyModels(d.path(), kAll);
    LiteEngine engine(d.path(), 3);
    Page p(512, 200);
    const Drawn latin = Draw(p, 40, 40, U"herald");
    const Drawn cjk = Draw(p, 40, 100, U"\u4e2d\u6587\u5b57\u65e5\u672c\u4e2d");
    const auto lines = engine.Run(p.rgb.data(), p.w, p.h, 3);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, Utf8(latin.text));
    EXPECT_EQ(lines[1].text, Utf8(cjk.text));
    ASSERT_EQ(lines[1].char_x.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const double x = lines[1].box[0] + lines[1].char_x[i] * (lines[1].box[2] - lines[1].box[0]);
        EXPECT_GE(x, cjk.lefts[i]) << i;
        EXPECT_LE(x, cjk.lefts[i] + kStepPx) << i;
    }
    // Without the pair of CJK files every line goes to the Latin recogniser.
    TempDir latin_only;
    CopyModels(latin_only.path(), {"meta.json", "det.onnx", "rec.onnx", "script.onnx"});
    LiteEngine plain(latin_only.path(), 1);
    EXPECT_FALSE(plain.impl().script);
    for (const auto& l : plain.Run(p.rgb.data(), p.w, p.h, 3))
        EXPECT_NE(l.text, Utf8(cjk.text));
}

TEST(LitePipeline, DetectionOnlyAndRecognitionOnly) {
    TempDir d;
    CopyModels(d.path(), kBasic);
    LiteEngine engine(d.path(), 2);
    Page p(512, 120);
    const Drawn a = Draw(p, 20, 20, U"dare");
    const Drawn b = Draw(p, 160, 72, U"lore");
    const auto boxes = engine.Run(p.rgb.data(), p.w, p.h, 1);
    ASSERT_EQ(boxes.size(), 2u);  // detector order: the components in raster order
    EXPECT_NEAR(boxes[0].box[1], a.y0, 1.0);
    EXPECT_NEAR(boxes[1].box[3], b.y1, 1.0);
    EXPECT_TRUE(boxes[0].text.empty());
    EXPECT_GT(boxes[0].score, 0.9f);
    EXPECT_TRUE(boxes[0].char_x.empty());
    // One line image, recognised whole; its box is the whole image.
    Page line(a.x1 - a.x0, 28);
    const Drawn only = Draw(line, 0, 0, U"dare");
    const auto rec = engine.Run(line.rgb.data(), line.w, line.h, 2);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].text, "dare");
    EXPECT_EQ(rec[0].box[2], static_cast<float>(line.w));
    EXPECT_EQ(rec[0].box[3], 28.0f);
    ASSERT_EQ(rec[0].char_x.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(rec[0].char_x[i] * line.w, only.lefts[i]);
        EXPECT_LE(rec[0].char_x[i] * line.w, only.lefts[i] + kStepPx);
    }
    // A blank image still gives its one line, with empty text.
    Page blank(60, 10);
    const auto none = engine.Run(blank.rgb.data(), blank.w, blank.h, 2);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].text, "");
    EXPECT_EQ(none[0].score, 0.0f);
    EXPECT_TRUE(engine.Run(blank.rgb.data(), blank.w, blank.h, 3).empty());
}

TEST(LitePipeline, SkewedPageIsReadUpright) {
    TempDir d;
    CopyModels(d.path(), kBasic);
    LiteEngine engine(d.path(), 4);
    Page flat(512, 240);
    const Drawn l1 = Draw(flat, 60, 60, U"hello dear");
    const Drawn l2 = Draw(flat, 60, 140, U"road hero");
    // Rotate by 2 degrees about the centre with bilinear sampling (white outside).
    Page tilted(flat.w, flat.h);
    const double a = 2.0 * M_PI / 180.0, cx = flat.w / 2.0, cy = flat.h / 2.0;
    for (int y = 0; y < flat.h; ++y)
        for (int x = 0; x < flat.w; ++x) {
            const double sx = std::cos(a) * (x - cx) - std::sin(a) * (y - cy) + cx;
            const double sy = std::sin(a) * (x - cx) + std::cos(a) * (y - cy) + cy;
            const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
            const double fx = sx - x0, fy = sy - y0;
            auto at = [&](int xx, int yy) {
                if (xx < 0 || yy < 0 || xx >= flat.w || yy >= flat.h) return 255.0;
                return static_cast<double>(
                    flat.rgb[(static_cast<std::size_t>(yy) * flat.w + xx) * 3]);
            };
            const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0))
                             + fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
            tilted.Ink(x, y, static_cast<std::uint8_t>(std::lround(v)));
        }
    const double skew = engine.impl().EstimateSkew(
        [&] {
            std::vector<std::uint8_t> g(static_cast<std::size_t>(tilted.w) * tilted.h);
            for (std::size_t i = 0; i < g.size(); ++i)
                g[i] = tilted.rgb[3 * i];
            return g;
        }(),
        tilted.w, tilted.h);
    EXPECT_NEAR(std::fabs(skew), 2.0, 0.25);
    const auto lines = engine.Run(tilted.rgb.data(), tilted.w, tilted.h, 3);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, Utf8(l1.text));
    EXPECT_EQ(lines[1].text, Utf8(l2.text));
    // Boxes come back on the input: the tilted line's bounds, inside the image.
    for (const auto& l : lines) {
        EXPECT_GE(l.box[0], 0.0f);
        EXPECT_LE(l.box[2], static_cast<float>(tilted.w));
        EXPECT_GT(l.box[3] - l.box[1], 28.0f);  // a tilted line is taller than upright
        EXPECT_EQ(std::round(l.box[0] * 10) / 10, l.box[0]);
    }
    // A blank page is not rotated and has no lines.
    Page blank(300, 200);
    EXPECT_EQ(engine.impl().EstimateSkew(std::vector<std::uint8_t>(300 * 200, 255), 300, 200), 0.0);
    EXPECT_TRUE(engine.Run(blank.rgb.data(), blank.w, blank.h, 3).empty());
}

TEST(LitePipeline, BatchesPipelinedAndSequentialAgree) {
    TempDir d;
    CopyModels(d.path(), kAll);
    zizir_ocr* ocr = Create(d.path(), 3);
    ASSERT_NE(ocr, nullptr);
    Page a(512, 120), b(512, 160), c(512, 100);
    Draw(a, 20, 20, U"hare");
    Draw(a, 20, 68, U"lead");
    Draw(b, 40, 40, U"rhea road");
    Draw(c, 10, 30, U"\u65e5\u672c\u4e2d\u6587");
    zizir_image imgs[3] = {a.Image(), b.Image(), c.Image()};
    auto texts = [&] {
        zizir_result r[3] = {};
        EXPECT_EQ(zizir_recognize_batch(ocr, imgs, 3, r), ZIZIR_OK) << zizir_last_error();
        std::vector<std::vector<std::string>> out(3);
        for (int i = 0; i < 3; ++i) {
            for (const auto& l : Lines(r[i]))
                out[static_cast<std::size_t>(i)].push_back(l.text);
            zizir_result_free(&r[i]);
        }
        return out;
    };
    const auto piped = texts();
    EXPECT_EQ(piped[0], (std::vector<std::string>{"hare", "lead"}));
    EXPECT_EQ(piped[1], (std::vector<std::string>{"rhea road"}));
    EXPECT_EQ(piped[2],
              (std::vector<std::string>{"\xE6\x97\xA5\xE6\x9C\xAC\xE4\xB8\xAD\xE6\x96\x87"}));
    {
        Env seq("ZUZAR_LITE_PIPELINE", "0x");
        EXPECT_EQ(texts(), piped);
    }
    // One bad image refuses the whole batch; an empty batch is fine.
    zizir_image bad[2] = {a.Image(), zizir_image{0, 10, a.rgb.data()}};
    zizir_result r2[2] = {};
    EXPECT_EQ(zizir_recognize_batch(ocr, bad, 2, r2), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "empty image");
    EXPECT_EQ(zizir_recognize_batch(ocr, nullptr, 0, r2), ZIZIR_OK);
    LiteEngine engine(d.path(), 1);
    EXPECT_TRUE(engine.RunBatch({}).empty());
    EXPECT_THROW(engine.RunBatch({{a.rgb.data(), a.w, a.h}, {nullptr, 5, 5}}),
                 std::invalid_argument);
    zizir_destroy(ocr);
}

TEST(LitePipeline, CInterfaceRefusalsOnALiteHandle) {
    TempDir d;
    CopyModels(d.path(), kBasic);
    zizir_ocr* ocr = Create(d.path(), 1);
    ASSERT_NE(ocr, nullptr);
    zizir_result r{};
    zizir_image none{4, 4, nullptr};
    EXPECT_EQ(zizir_run(ocr, &none, 3, &r), ZIZIR_ERR_ARGUMENT);
    EXPECT_STREQ(zizir_last_error(), "empty image");
    Page p(40, 40);
    zizir_image img = p.Image();
    EXPECT_EQ(zizir_run_ex(ocr, &img, ZIZIR_TASK_CLS, &r), ZIZIR_ERR_UNSUPPORTED);
    EXPECT_STREQ(zizir_last_error(), "the lite model has no orientation classifier");
    EXPECT_EQ(zizir_run_ex(ocr, &img, ZIZIR_TASK_CLS | ZIZIR_TASK_DET, &r), ZIZIR_OK);
    EXPECT_EQ(zizir_set_det_thresholds(ocr, 5.0f, 0.5f, 1.0f), ZIZIR_OK);
    EXPECT_EQ(zizir_set_rec_order(ocr, nullptr, nullptr), ZIZIR_OK);
    zizir_destroy(ocr);
    // A lite folder under the explicit PP-OCR type is refused; a folder that does not load
    // reports the lite engine's own message.
    zizir_options o;
    zizir_options_init_ex(&o, sizeof(o));
    o.model_type = ZIZIR_MODEL_ZUZAR;
    EXPECT_EQ(zizir_create(d.path().c_str(), nullptr, nullptr, &o), nullptr);
    TempDir broken;
    broken.File("meta.json", "{}");
    EXPECT_EQ(zizir_create(broken.path().c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(std::string(zizir_last_error()),
              "cannot open lite model file " + broken.path() + "/det.onnx");
}

TEST(LitePipeline, ThePublicOcrObject) {
    TempDir d;
    CopyModels(d.path(), kBasic);
    zizir::Options options;
    options.threads = 2;
    zizir::OCR ocr(d.path(), "", "", options);
    EXPECT_TRUE(ocr.IsLite());
    EXPECT_NE(ocr.Lite(), nullptr);
    EXPECT_EQ(ocr.ActiveBackend(), zizir::Backend::cpu);
    EXPECT_EQ(ocr.BackendNote(), ocr.Lite()->Note());
    Page p(512, 100);
    const Drawn dr = Draw(p, 24, 36, U"hold");
    zizir::Image img;
    img.width = p.w;
    img.height = p.h;
    img.pixels = p.rgb;
    const auto results = ocr.Run(img, true, true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, "hold");
    EXPECT_NEAR(results[0].y, dr.y0, 1);
    EXPECT_NEAR(results[0].height, 28, 1);
    EXPECT_EQ(results[0].char_positions.size(), 4u);
    EXPECT_EQ(results[0].cls_label, -1);
    const auto batch = ocr.RecognizeBatch({img, img});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1].at(0).text, "hold");
    zizir::Image bad;
    try {
        ocr.Run(bad, true, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "zuzar: empty image");
    }
    EXPECT_THROW(ocr.Run(img, false, false, true), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// The model folder.

std::string LoadError(const std::string& dir, int threads = 1) {
    try {
        LiteEngine e(dir, threads);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(LiteFolder, RefusedAndMissingFiles) {
    TempDir d;
    CopyModels(d.path(), kAll);
    d.File("orient.onnx", "");
    EXPECT_EQ(LoadError(d.path()),
              d.path() + "/orient.onnx: not supported by the native lite pipeline");
    d.File("mask.onnx", "");
    EXPECT_EQ(LoadError(d.path()),
              d.path() + "/mask.onnx: not supported by the native lite pipeline");
    TempDir m;
    CopyModels(m.path(), {"meta.json", "rec.onnx"});
    EXPECT_EQ(LoadError(m.path()), "cannot open lite model file " + m.path() + "/det.onnx");
    m.File("meta.json", "{\"vocab\": ");  // invalid JSON wins over the missing network
    EXPECT_EQ(LoadError(m.path()), "meta.json: parse error at 10");
    TempDir e;
    EXPECT_EQ(LoadError(e.path()), "cannot open lite model file " + e.path() + "/meta.json");
    TempDir k;
    CopyModels(k.path(), kBasic);
    k.File("meta.json", "{\"det_long_side\": 512, \"rec_height\": 32}");
    EXPECT_EQ(LoadError(k.path()), "meta.json: missing key vocab");
    k.File("meta.json",
           "{\"vocab\": \"{\\\"chars\\\": []}\", \"det_long_side\": 0, \"rec_height\": 32}");
    EXPECT_EQ(LoadError(k.path()), "meta.json: det_long_side out of range");
    k.File("rec.onnx", "\x3a\x05");
    EXPECT_EQ(LoadError(k.path()), "vessil onnx: truncated field");
}

TEST(LiteFolder, SettingsThreadsAndTheNote) {
    TempDir d;
    CopyModels(d.path(), kBasic);
    for (const int t : {0, -3}) {
        LiteEngine e(d.path(), t);
        EXPECT_EQ(e.impl().threads, 1);
    }
    LiteEngine e(d.path(), 5);
    EXPECT_EQ(e.impl().threads, 5);
    EXPECT_EQ(e.impl().det_long_side, 512);
    EXPECT_EQ(e.impl().rec_height, 32);
    EXPECT_EQ(e.impl().vocab.space_id, 8);
    EXPECT_TRUE(e.impl().box_round);
    EXPECT_EQ(e.Note(), "bundled Vessil OCR models (model_type=lite): native vessil pipeline, rec["
                            + e.impl().rec->desc + "]");
    for (const auto& [value, want] : std::vector<std::pair<const char*, bool>>{
             {"0", false}, {"00", true}, {"false", true}, {"", true}}) {
        Env env("ZUZAR_VESSIL_BOX_ROUND", value);
        LiteEngine b(d.path(), 1);
        EXPECT_EQ(b.impl().box_round, want) << value;
    }
    EXPECT_THROW(e.Run(nullptr, 4, 4, 3), std::invalid_argument);
    std::vector<std::uint8_t> px(12, 255);
    EXPECT_THROW(e.Run(px.data(), 0, 4, 3), std::invalid_argument);
    EXPECT_THROW(e.Run(px.data(), 2, -1, 3), std::invalid_argument);
}

TEST(LiteFolder, IsLiteDir) {
    TempDir d;
    EXPECT_FALSE(LiteEngine::IsLiteDir(d.path()));
    EXPECT_FALSE(LiteEngine::IsLiteDir(d.path() + "/missing"));
    EXPECT_FALSE(LiteEngine::IsLiteDir(d.File("file", "x")));
    EXPECT_FALSE(LiteEngine::IsLiteDir(""));
    lite_test::fs::create_directory(d.path() + "/meta.json");
    EXPECT_TRUE(LiteEngine::IsLiteDir(d.path()));
}

TEST(LiteFolder, ProfileLineAtDestruction) {
    TempDir d;
    CopyModels(d.path(), kBasic);
    Env env("ZUZAR_LITE_PROF", "");
    lite_test::StderrCapture err;
    { LiteEngine e(d.path(), 1); }
    EXPECT_EQ(err.Take(),
              "lite_prof_ms skew=0.0 rotate=0.0 det=0.0 rec=0.0 split=0.0 order=0.0 gray=0.0\n");
    {
        lite_test::StderrCapture run;
        {
            LiteEngine e(d.path(), 1);
            Page p(512, 80);
            Draw(p, 20, 20, U"hero");
            EXPECT_EQ(e.Run(p.rgb.data(), p.w, p.h, 3).size(), 1u);
            EXPECT_GT(e.impl().prof_ms[kProfDet], 0.0);
            EXPECT_GT(e.impl().prof_ms[kProfRec], 0.0);
        }
        EXPECT_TRUE(std::regex_search(
            run.Take(), std::regex("^lite_prof_ms skew=[0-9.]+ rotate=0.0 det=[1-9]")));
    }
}

}  // namespace
}  // namespace zizir::vessil
