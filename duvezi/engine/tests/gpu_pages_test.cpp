// Rendered pages read with the real models on the GPU back ends (Mesa's lavapipe in CI) give
// the CPU back end's lines. They run in their own ctest pass (ZZ_ENGINE_GPU_TESTS set, see
// CMakeLists.txt): the process's device choice is fixed by the first GPU query, and the other
// engine tests query without asking for the device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zizir/zizir.h"

namespace {

namespace fs = std::filesystem;

std::string ModelDir() {
    const char* home = std::getenv("HOME");
    const std::string dir = std::string(home ? home : "") + "/.cache/zivazozud/ocr-models/assets";
    return fs::exists(dir + "/ch_PP-OCRv4_det_infer.onnx") ? dir : std::string();
}

struct Line {
    std::string text;
    float score;
    int x, y, width, height;
};

std::vector<Line> Read(zizir_ocr* ocr, const zizir_image& img) {
    zizir_result r{};
    EXPECT_EQ(zizir_run(ocr, &img, ZIZIR_TASK_DET | ZIZIR_TASK_REC, &r), 0) << zizir_last_error();
    std::vector<Line> lines;
    for (std::uint64_t i = 0; i < r.count; ++i)
        lines.push_back({r.lines[i].text, r.lines[i].score, r.lines[i].x, r.lines[i].y,
                         r.lines[i].width, r.lines[i].height});
    zizir_result_free(&r);
    return lines;
}

zizir_ocr* Open(const std::string& dir, std::int32_t backend) {
    zizir_options o;
    zizir_options_init_ex(&o, sizeof(o));
    o.backend = backend;
    o.use_cls = 0;
    return zizir_create((dir + "/ch_PP-OCRv4_det_infer.onnx").c_str(),
                        (dir + "/ch_PP-OCRv4_rec_infer.onnx").c_str(),
                        (dir + "/ppocr_keys_v1.txt").c_str(), &o);
}

TEST(GpuPages, GpuOnlyAndHybridReadTheCpuLines) {
    if (std::getenv("ZZ_ENGINE_GPU_TESTS") == nullptr)
        GTEST_SKIP() << "runs in the GPU pass of this binary";
    const std::string dir = ModelDir();
    if (dir.empty()) GTEST_SKIP() << "OCR models not cached; run ./dev setup";
    // The hybrid engine's offloads are admitted whenever their results match, however slow
    // the device, so its GPU paths run here too.
    ::setenv("ZUZAR_GPU_ADMIT_MATCHING", "1", 1);
    const char* tmp = std::getenv("TMPDIR");
    const std::string page = std::string(tmp && *tmp ? tmp : "/tmp") + "/zizir-gpu-page-"
                             + std::to_string(getpid()) + ".ppm";
    // Two lines of different sizes and faces on one page.
    const std::string cmd =
        "convert -size 720x200 xc:white -fill black "
        "-font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 34 "
        "-annotate +24+60 'Quarterly report 2026' "
        "-font /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf -pointsize 26 "
        "-annotate +24+150 'make test passed 42' -depth 8 ppm:"
        + page + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ImageMagick convert is not installed";
    zizir_image img{};
    ASSERT_EQ(zizir_load_ppm(page.c_str(), &img), 0);
    fs::remove(page);

    zizir_ocr* cpu = Open(dir, ZIZIR_BACKEND_CPU);
    ASSERT_NE(cpu, nullptr) << zizir_last_error();
    const std::vector<Line> want = Read(cpu, img);
    zizir_destroy(cpu);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(want[0].text, "Quarterly report 2026");

    for (std::int32_t backend : {ZIZIR_BACKEND_GPU_ONLY, ZIZIR_BACKEND_HYBRID}) {
        zizir_ocr* gpu = Open(dir, backend);
        ASSERT_NE(gpu, nullptr) << zizir_last_error();
        const std::vector<Line> got = Read(gpu, img);
        zizir_destroy(gpu);
        ASSERT_EQ(got.size(), want.size()) << "backend " << backend;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, want[i].text) << "backend " << backend;
            EXPECT_NEAR(got[i].score, want[i].score, 2e-3f) << "backend " << backend;
            EXPECT_LE(std::abs(got[i].x - want[i].x), 1);
            EXPECT_LE(std::abs(got[i].y - want[i].y), 1);
            EXPECT_LE(std::abs(got[i].width - want[i].width), 1);
            EXPECT_LE(std::abs(got[i].height - want[i].height), 1);
        }
    }
    zizir_backend_info info{};
    zizir_query_backend_info(&info);
    EXPECT_EQ(info.available, 1);
    EXPECT_EQ(info.ready, 1);
    EXPECT_GT(std::string(info.device_name).size(), 0u);
    zizir_image_free(&img);
}

}  // namespace
