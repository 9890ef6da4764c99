// The image front end and detection post-processing against host references.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu_test_util.h"

namespace zizir::detail::testing {
namespace {

constexpr float kMeanStd[6] = {0.0171247534f, -2.11790395f,  0.0175070036f,
                               -2.03571439f,  0.0174291935f, -1.80444443f};

std::vector<unsigned char> RandomRgb(int w, int h, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    for (auto& p : px)
        p = static_cast<unsigned char>(gen() & 0xFF);
    return px;
}

// The resize the device performs: bilinear over the region, channel c from byte 2 - c.
std::vector<float> ResizeRef(const std::vector<unsigned char>& px, int sw, int left, int top,
                             int rw, int rh, int ow, int oh, const float* six, int content_w) {
    if (content_w <= 0 || content_w > ow) content_w = ow;
    std::vector<float> out(3 * static_cast<std::size_t>(ow) * oh);
    for (int c = 0; c < 3; ++c)
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox) {
                float& dst = out[(static_cast<std::size_t>(c) * oh + oy) * ow + ox];
                if (ox >= content_w) {
                    dst = 0.0f;
                    continue;
                }
                const float fx = ((ox + 0.5f) * rw) / content_w - 0.5f;
                const float fy = ((oy + 0.5f) * rh) / oh - 0.5f;
                const int xf = static_cast<int>(std::floor(fx)),
                          yf = static_cast<int>(std::floor(fy));
                const int x0 = std::clamp(xf, 0, rw - 1), y0 = std::clamp(yf, 0, rh - 1);
                const int x1 = std::min(x0 + 1, rw - 1), y1 = std::min(y0 + 1, rh - 1);
                const float dx = fx - xf, dy = fy - yf;
                auto at = [&](int x, int y) {
                    return static_cast<float>(px[((top + y) * sw + left + x) * 3 + (2 - c)]);
                };
                const float upper = at(x0, y0) * (1 - dx) + at(x1, y0) * dx;
                const float lower = at(x0, y1) * (1 - dx) + at(x1, y1) * dx;
                const float v = upper * (1 - dy) + lower * dy;
                const float sample =
                    static_cast<float>(std::clamp(static_cast<int>(v + 0.5f), 0, 255));
                dst = sample * six[2 * c] + six[2 * c + 1];
            }
    return out;
}

class ImageTest : public GpuTest {
  protected:
    VulkanTensorSlot PutRgb(const std::vector<unsigned char>& px) {
        VulkanTensorSlot s = arena.Acquire(px.size(), "rgb");
        EXPECT_TRUE(arena.UploadRgb8(s, px.data(), px.size()));
        return s;
    }
};

TEST_F(ImageTest, UploadRgb8PadsTheLastWordAndChecksTheSlot) {
    std::vector<unsigned char> bytes(10, 0xAB);
    auto slot = arena.Acquire(3, "rgb");
    float* mapped = arena.mapped_data(slot);
    ASSERT_NE(mapped, nullptr);
    std::memset(mapped, 0xFF, 12);
    ASSERT_TRUE(arena.UploadRgb8(slot, bytes.data(), bytes.size()));
    unsigned char back[12];
    std::memcpy(back, arena.mapped_data(slot), 12);
    EXPECT_EQ(back[9], 0xAB);
    EXPECT_EQ(back[10], 0);
    EXPECT_EQ(back[11], 0);
    auto small = arena.Acquire(2, "rgb");
    EXPECT_FALSE(arena.UploadRgb8(small, bytes.data(), bytes.size()));
}

TEST_F(ImageTest, ResizeCropsScalesAndNormalisesLikeTheReference) {
    const int sw = 37, sh = 29;
    const auto px = RandomRgb(sw, sh, 300);
    auto src = PutRgb(px);
    struct Case {
        int left, top, rw, rh, ow, oh, content_w;
    };
    for (const Case c : {Case{0, 0, sw, sh, sw, sh, 0}, Case{3, 4, 20, 17, 51, 33, 0},
                         Case{5, 1, 30, 27, 20, 11, 0}, Case{2, 2, 31, 20, 64, 31, 23}}) {
        auto dst = Make(3 * static_cast<std::size_t>(c.ow) * c.oh);
        ASSERT_TRUE(arena.ResizeRgbToNchwAt(src, dst, 0, sw, sh, c.left, c.top, c.rw, c.rh, c.ow,
                                            c.oh, kMeanStd[0], kMeanStd[1], kMeanStd[2],
                                            kMeanStd[3], kMeanStd[4], kMeanStd[5], c.content_w));
        const auto want =
            ResizeRef(px, sw, c.left, c.top, c.rw, c.rh, c.ow, c.oh, kMeanStd, c.content_w);
        EXPECT_TRUE(Near(Get(dst, want.size()), want, 1e-5f, 1e-6f))
            << c.rw << "x" << c.rh << " -> " << c.ow << "x" << c.oh;
        arena.Release(dst);
    }
    // An identity resize reproduces the bytes; height 48 selects the symmetric set.
    const float symmetric[6] = {0.00784313772f, -1, 0.00784313772f, -1, 0.00784313772f, -1};
    auto dst = Make(3 * 48 * 20);
    ASSERT_TRUE(arena.ResizeRgbToNchw(src, dst, sw, sh, 0, 0, 20, 29, 20, 48, 0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(
        Near(Get(dst, 3 * 48 * 20), ResizeRef(px, sw, 0, 0, 20, 29, 20, 48, symmetric, 0), 1e-6f));
    EXPECT_FALSE(arena.ResizeRgbToNchw(src, dst, sw, sh, 20, 0, 20, 10, 8, 8, 0, 0, 0, 0, 0, 0))
        << "the region passes the right edge";
}

TEST_F(ImageTest, CustomNormalisationTravelsInTheArenasSlot) {
    const int sw = 9, sh = 7;
    const auto px = RandomRgb(sw, sh, 301);
    auto src = PutRgb(px);
    const float custom[6] = {0.5f, 1.0f, 0.25f, -2.0f, 2.0f, 0.125f};
    EXPECT_EQ(arena.NormSlotFor(false, kMeanStd), -1);
    EXPECT_EQ(arena.NormSlotFor(false, std::vector<float>(6, 0.0f).data()), -1);
    EXPECT_GE(arena.NormSlotFor(true, kMeanStd), 0) << "mean/std is custom for height 48";
    const int index = arena.NormSlotFor(false, custom);
    ASSERT_GE(index, 0);
    // Asking again with the same six finds them already in the slot.
    EXPECT_EQ(arena.NormSlotFor(false, custom), index);
    auto dst = Make(3 * 5 * 4);
    ASSERT_TRUE(arena.ResizeRgbToNchw(src, dst, sw, sh, 1, 1, 6, 5, 5, 4, custom[0], custom[1],
                                      custom[2], custom[3], custom[4], custom[5]));
    EXPECT_TRUE(Near(Get(dst, 60), ResizeRef(px, sw, 1, 1, 6, 5, 5, 4, custom, 0), 1e-6f));
}

TEST_F(ImageTest, BatchResizeOfWholeImages) {
    const int sw = 13, sh = 11, ow = 8, oh = 6, batches = 3;
    std::vector<unsigned char> all;
    std::vector<float> want;
    for (int b = 0; b < batches; ++b) {
        auto px = RandomRgb(sw, sh, 310 + b);
        all.insert(all.end(), px.begin(), px.end());
        auto part = ResizeRef(px, sw, 0, 0, sw, sh, ow, oh, kMeanStd, 0);
        want.insert(want.end(), part.begin(), part.end());
    }
    auto src = PutRgb(all);
    auto dst = Make(want.size());
    ASSERT_TRUE(arena.ResizeRgbBatchToNchw(src, dst, batches, sw, sh, ow, oh));
    EXPECT_TRUE(Near(Get(dst, want.size()), want, 1e-5f, 1e-6f));
}

// The detector post-processing on the host, step for step.
std::vector<VulkanDbBox> DbRef(const std::vector<float>& p, int H, int W, int page_w, int page_h,
                               float thr, float box_thr, float unclip, bool dilate) {
    const int E = H * W;
    std::vector<int> label(E);
    for (int i = 0; i < E; ++i) {
        bool on = p[i] > thr;
        const int x = i % W, y = i / W;
        if (!on && dilate)
            on = (x > 0 && p[i - 1] > thr) || (y > 0 && p[i - W] > thr)
                 || (x > 0 && y > 0 && p[i - W - 1] > thr);
        label[i] = on ? 1 : 0;
    }
    std::vector<VulkanDbBox> boxes;
    for (int s = 0; s < E; ++s) {
        if (label[s] != 1) continue;
        std::vector<int> queue{s};
        label[s] = 2;
        int minx = W, maxx = 0, miny = H, maxy = 0;
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const int idx = queue[head];
            label[idx] = 3;
            const int x = idx % W, y = idx / W;
            minx = std::min(minx, x), maxx = std::max(maxx, x);
            miny = std::min(miny, y), maxy = std::max(maxy, y);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                    if (label[ny * W + nx] == 1) {
                        label[ny * W + nx] = 2;
                        queue.push_back(ny * W + nx);
                    }
                }
        }
        for (int q : queue)
            label[q] = 0;
        const int bw = maxx - minx + 1, bh = maxy - miny + 1;
        if (std::min(bw, bh) < 3) continue;
        float sum = 0;
        for (int y = miny; y <= maxy; ++y)
            for (int x = minx; x <= maxx; ++x)
                sum += p[y * W + x];
        const float score = sum / static_cast<float>(bw * bh);
        if (score < box_thr) continue;
        const float expand = ((unclip * bw) * bh) / (2.0f * (bw + bh));
        const float x0 = minx - expand, x1 = maxx + expand, y0 = miny - expand, y1 = maxy + expand;
        if (std::min(x1 - x0, y1 - y0) < 5 || boxes.size() >= 1024) continue;
        boxes.push_back(
            {(x0 * page_w) / W, (y0 * page_h) / H, (x1 * page_w) / W, (y1 * page_h) / H, score});
    }
    for (std::size_t i = 1; i < boxes.size(); ++i) {
        const VulkanDbBox moving = boxes[i];
        std::size_t j = i;
        while (j > 0) {
            const VulkanDbBox& q = boxes[j - 1];
            const bool before =
                std::fabs(moving.y0 - q.y0) < 10 ? moving.x0 < q.x0 : moving.y0 < q.y0;
            if (!before) break;
            boxes[j] = boxes[j - 1];
            --j;
        }
        boxes[j] = moving;
    }
    return boxes;
}

TEST_F(ImageTest, DbPostprocessFindsScoresGrowsAndOrdersBoxes) {
    const int H = 40, W = 60;
    std::vector<float> map(H * W, 0.05f);
    auto fill = [&](int x0, int y0, int w, int h, float v) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                map[y * W + x] = v;
    };
    fill(40, 4, 12, 5, 0.9f);   // right, near the top
    fill(5, 4, 20, 4, 0.8f);    // left, top edge within 10 page pixels of the first
    fill(10, 20, 2, 10, 0.9f);  // too thin: dropped by the size filter
    fill(30, 25, 3, 3, 0.7f);   // 3 x 3 passes the size filter but grows to less than 5
    fill(44, 25, 4, 4, 0.7f);   // 4 x 4 is kept
    map[35 * W + 50] = map[36 * W + 51] = 0.9f;  // a diagonal pair is one (small) component
    fill(3, 32, 8, 6, 0.35f);  // above the threshold but scored below the box threshold
    std::vector<float> padded(7, 0.0f);
    padded.insert(padded.end(), map.begin(), map.end());
    auto prob = Put(padded);
    for (bool dilate : {false, true}) {
        std::vector<VulkanDbBox> boxes;
        ASSERT_TRUE(arena.DbPostprocess(prob, 7, H, W, 600, 400, 0.3f, 0.6f, 1.5f, boxes, dilate));
        const auto want = DbRef(map, H, W, 600, 400, 0.3f, 0.6f, 1.5f, dilate);
        ASSERT_EQ(boxes.size(), want.size()) << dilate;
        // Dilation widens the 4 x 4 block with background, which scores it out.
        ASSERT_EQ(want.size(), dilate ? 2u : 3u);
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_NEAR(boxes[k].x0, want[k].x0, 1e-3f);
            EXPECT_NEAR(boxes[k].y0, want[k].y0, 1e-3f);
            EXPECT_NEAR(boxes[k].x1, want[k].x1, 1e-3f);
            EXPECT_NEAR(boxes[k].y1, want[k].y1, 1e-3f);
            EXPECT_NEAR(boxes[k].score, want[k].score, 1e-5f);
        }
        EXPECT_LT(boxes[0].x0, boxes[1].x0) << "top edges within 10 pixels order left to right";
    }
    std::vector<VulkanDbBox> none;
    auto empty = Put(std::vector<float>(H * W, 0.0f));
    ASSERT_TRUE(arena.DbPostprocess(empty, 0, H, W, 600, 400, 0.3f, 0.6f, 1.5f, none, false));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(arena.DbPostprocess(empty, 1, H, W, 600, 400, 0.3f, 0.6f, 1.5f, none, false))
        << "the map runs past the slot";
}

TEST_F(ImageTest, ThresholdToMaskWritesZeroForNan) {
    std::vector<float> p{0.1f, 0.5f, std::nanf(""), 0.31f, 0.3f, 2.0f, -1.0f};
    auto slot = Put(p);
    std::vector<unsigned char> mask(p.size(), 7);
    ASSERT_TRUE(arena.ThresholdToMask(slot, mask.data(), p.size(), 0.3f));
    EXPECT_EQ(mask, (std::vector<unsigned char>{0, 1, 0, 1, 0, 1, 0}));
}

}  // namespace
}  // namespace zizir::detail::testing
