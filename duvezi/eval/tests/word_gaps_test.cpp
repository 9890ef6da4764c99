// The program's reads of a few pages of the rendered evaluation set with the shipped models:
// the gaps between words are kept, and dense chat lines are not merged or split.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "duvezi/ocr_bridge.hpp"
#include "duvezi/platform.hpp"

namespace {

namespace fs = std::filesystem;

std::string WithoutSpaces(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

// The recogniser may read the margin of a box as a space at either end, and a wide gap (two
// spaces drawn) is one word gap.
std::string Trimmed(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

int Spaces(const std::string& s) {
    int n = 0;
    for (char c : s)
        n += c == ' ';
    return n;
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(WordGaps, ShippedModelsKeepWordGapsAndDenseLinesApart) {
    const std::string models = ZZ_OCR_MODELS;
    if (!fs::exists(models + "/PP-OCRv6_small_det.onnx")) {
        GTEST_SKIP() << "OCR models not cached beside the program (run ./dev setup)";
    }
    // Our own folder: test runs of other build trees render their pages at the same time.
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("duvezi-word-gaps-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // An invoice list at 12 to 18 px and two chat pages at line spacing 1.15 and 1.2.
    const std::vector<std::string> pages = {"numbers-light-00", "chat-light-00", "chat-dark-01"};
    std::string names;
    for (const auto& p : pages)
        names += (names.empty() ? "" : ",") + p;
    const std::string cmd = "/usr/bin/python3 '" ZZ_EVAL_SOURCE_DIR "/make_set.py' '" + dir.string()
                            + "' --only " + names + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    duvezi::DuveziOcr ocr(models);
    int truth_lines = 0, exact = 0, gaps = 0, dropped = 0;
    bool invoice = false;
    for (const auto& page : pages) {
        const auto truth = ReadLines(dir / (page + ".txt"));
        auto image = duvezi::LoadImageFile((dir / (page + ".png")).string());
        ASSERT_TRUE(image.has_value()) << page;
        const duvezi::OcrLines read = ocr.Read(*image);
        // One read line per drawn line: neighbours neither merged nor split.
        EXPECT_EQ(read.lines.size(), truth.size()) << page;
        for (const auto& drawn : truth) {
            const std::string t = Trimmed(drawn);
            ++truth_lines;
            gaps += Spaces(t);
            for (const auto& line : read.lines) {
                const std::string r = Trimmed(line);
                if (WithoutSpaces(r) != WithoutSpaces(t)) continue;
                exact += r == t;
                dropped += std::max(0, Spaces(t) - Spaces(r));
                break;
            }
        }
        for (const auto& r : read.lines)
            invoice = invoice || Trimmed(r) == "Invoice 2026-12-17: total due 1,234.56 EUR";
    }
    EXPECT_TRUE(invoice) << "the invoice line lost a word gap or a character";
    // With the detector's own settings a gap or two may still go on these pages; with the
    // settings made for the newer detector about a third of them went.
    EXPECT_LE(dropped, 2) << "of " << gaps << " word gaps";
    EXPECT_GE(exact * 10, truth_lines * 9) << exact << " of " << truth_lines << " lines exact";
    fs::remove_all(dir);
}

}  // namespace
