// Engines on several threads at once, each with its own batch and worker pools over the shared
// kernel pool, reading pages through small stateless graphs. Under ./dev tsan this is a race
// check; everywhere it checks that every engine reads every page as one engine alone does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "zizir/detail/model.hpp"
#include "zizir/ocr.hpp"

namespace zizir {
namespace {

using detail::CtcTop1Rows;
using detail::HostTensor;
using detail::TensorMap;

// A detector that finds one block in the left half of every page, and a recogniser that reads
// "ab" from every line: answers depend on the input only.
class Stateless final : public detail::Model {
  public:
    Stateless() { names_ = {"out"}; }
    const std::vector<std::string>& outputs() const override { return names_; }
    std::vector<std::pair<std::string, HostTensor>> Run(const TensorMap& in) override {
        const HostTensor& x = in.at("x");
        const std::int64_t m = x.shape[0], H = x.shape[2], W = x.shape[3];
        HostTensor map({m, 1, H, W});
        for (std::int64_t n = 0; n < m; ++n)
            for (std::int64_t y = H / 4; y < H / 2; ++y)
                for (std::int64_t xx = W / 8; xx < W / 2; ++xx)
                    map.data[static_cast<std::size_t>((n * H + y) * W + xx)] = 0.9f;
        return {{"out", map}};
    }
    CtcTop1Rows RunCtcTop1(const TensorMap& in) override {
        CtcTop1Rows r;
        r.batch = static_cast<std::int32_t>(in.at("x").shape[0]);
        r.steps = 4;
        for (int row = 0; row < r.batch; ++row) {
            r.labels.insert(r.labels.end(), {1, 1, 0, 2});
            r.probs.insert(r.probs.end(), 4, 0.75f);
        }
        return r;
    }

  private:
    std::vector<std::string> names_;
};

std::unique_ptr<detail::Model> Open(const std::string&, Backend) {
    return std::make_unique<Stateless>();
}

Image Page(int w, int h) {
    Image img;
    img.width = w;
    img.height = h;
    img.pixels.assign(static_cast<std::size_t>(w) * h * 3, 200);
    return img;
}

TEST(EngineConcurrency, EnginesOnSeveralThreadsReadPagesAsOneAlone) {
    detail::SetModelOpener(&Open);
    char tmpl[] = "/tmp/zizir-engine-stress-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/dict.txt") << "a\nb\n";
    Options o;
    o.backend = Backend::cpu;
    o.use_cls = false;
    o.batch_threads = 3;
    o.worker_threads = 3;
    const std::vector<Image> pages = {Page(200, 64), Page(320, 96), Page(201, 64), Page(160, 48)};
    auto texts = [](const std::vector<std::vector<Result>>& lines) {
        std::vector<std::string> out;
        for (const auto& page : lines)
            for (const auto& l : page)
                out.push_back(l.text + "@" + std::to_string(l.x) + "," + std::to_string(l.y) + ","
                              + std::to_string(l.width) + "," + std::to_string(l.height));
        return out;
    };
    const auto reference =
        texts(OCR(dir + "/det", dir + "/rec", dir + "/dict.txt", o).RecognizeBatch(pages));
    ASSERT_EQ(reference.size(), pages.size());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            OCR ocr(dir + "/det", dir + "/rec", dir + "/dict.txt", o);
            for (int round = 0; round < 2; ++round) {
                if (texts(ocr.RecognizeBatch(pages)) != reference) ++failures;
                const auto one = ocr.Recognize(pages[0]);
                if (one.size() != 1 || one[0].text != "ab") ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    detail::SetModelOpener(nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zizir
