#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zizir/detail/geometry.hpp"

namespace zizir::detail {
namespace {

using cvgeom::IPt;

struct RectCase {
    const char* name;
    std::vector<IPt> points;
    float cx, cy, w, h, angle;
};

TEST(MinAreaRect, MatchesReferenceRectangles) {
    const std::vector<RectCase> cases = {
        {"all points equal", {{3, 3}, {3, 3}, {3, 3}}, 3, 3, 0, 0, -90},
        {"diagonal line", {{0, 0}, {4, 4}, {8, 8}}, 4, 4, 0, 11.313708f, -45},
        {"vertical line", {{0, 0}, {0, 7}}, 0, 3.5f, 7, 0, -90},
        {"axis rectangle", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, 5, 2.5f, 5, 10, -90},
        {"rectangle with inner points",
         {{0, 0}, {10, 0}, {3, 2}, {10, 5}, {0, 5}, {5, 3}},
         5,
         2.5f,
         5,
         10,
         -90},
        {"tilted quadrilateral",
         {{0, 0}, {10, 2}, {9, 7}, {-1, 5}},
         4.5f,
         3.5f,
         5.0990195f,
         10.198039f,
         -78.69007f},
    };
    for (const auto& c : cases) {
        cvgeom::Scratch s;
        const auto r =
            cvgeom::MinAreaRect(c.points.data(), static_cast<std::int32_t>(c.points.size()), s);
        EXPECT_NEAR(r.cx, c.cx, 1e-4) << c.name;
        EXPECT_NEAR(r.cy, c.cy, 1e-4) << c.name;
        EXPECT_NEAR(r.width, c.w, 1e-4) << c.name;
        EXPECT_NEAR(r.height, c.h, 1e-4) << c.name;
        EXPECT_NEAR(r.angle, c.angle, 1e-3) << c.name;
    }
}

TEST(ConvexHull, CornersInOrderAndDuplicatesIgnored) {
    const std::vector<std::vector<IPt>> inputs = {
        {{0, 0}, {10, 0}, {10, 5}, {0, 5}},
        {{0, 0}, {10, 0}, {4, 2}, {10, 5}, {0, 5}, {10, 5}, {0, 0}},
    };
    for (const auto& pts : inputs) {
        std::vector<IPt> hull;
        std::vector<const IPt*> ptrs;
        std::vector<std::int32_t> stack, index;
        cvgeom::ConvexHull(pts.data(), static_cast<std::int32_t>(pts.size()), hull, ptrs, stack,
                           index);
        ASSERT_EQ(hull.size(), 4u);
        std::vector<std::pair<int, int>> got;
        for (auto p : hull)
            got.emplace_back(p.x, p.y);
        // Same cycle as (0,0) (10,0) (10,5) (0,5), whatever the starting vertex.
        const std::vector<std::pair<int, int>> cycle = {{0, 0}, {10, 0}, {10, 5}, {0, 5}};
        std::size_t start = 0;
        while (start < 4 && cycle[start] != got[0])
            ++start;
        ASSERT_LT(start, 4u);
        bool forward = true, backward = true;
        for (std::size_t i = 0; i < 4; ++i) {
            forward = forward && got[i] == cycle[(start + i) % 4];
            backward = backward && got[i] == cycle[(start + 4 - i) % 4];
        }
        EXPECT_TRUE(forward || backward);
    }
}

TEST(FillPoly, RowPolygonDrawsOnlyItsOutline) {
    std::vector<std::uint8_t> mask(10 * 4, 0);
    std::vector<cvgeom::PolyEdge> edges;
    const IPt pts[3] = {{1, 2}, {5, 2}, {8, 2}};
    cvgeom::FillPoly(mask.data(), 10, 4, pts, 3, edges);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(mask[y * 10 + x], (y == 2 && x >= 1 && x <= 8) ? 1 : 0) << x << "," << y;
}

TEST(FillPoly, ClipsCornersOutsideTheMask) {
    std::vector<std::uint8_t> mask(6 * 6, 0);
    std::vector<cvgeom::PolyEdge> edges;
    const IPt pts[4] = {{-3, -3}, {4, 0}, {4, 4}, {0, 4}};
    cvgeom::FillPoly(mask.data(), 6, 6, pts, 4, edges);
    // Inside pixels of the square part are set, nothing past column 4 or row 4.
    EXPECT_EQ(mask[2 * 6 + 2], 1);
    EXPECT_EQ(mask[4 * 6 + 4], 1);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(mask[5 * 6 + i], 0);
        EXPECT_EQ(mask[i * 6 + 5], 0);
    }
}

TEST(ClipLine, SegmentLeftOfImageIsRejectedUnchanged) {
    std::int64_t x1 = -5, y1 = 1, x2 = -1, y2 = 3;
    EXPECT_FALSE(cvgeom::ClipLine(10, 10, x1, y1, x2, y2));
    EXPECT_EQ(x1, -5);
    EXPECT_EQ(x2, -1);
    std::int64_t a = -4, b = 2, c = 5, d = 2;
    EXPECT_TRUE(cvgeom::ClipLine(10, 10, a, b, c, d));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(c, 5);
}

TEST(ShortestDouble, GivesTheShortDecimalOfTheFloat) {
    const std::pair<float, double> cases[] = {
        {0.45f, 0.45}, {1.4f, 1.4}, {0.1f, 0.1}, {1.0f, 1.0}, {0.2f, 0.2}};
    for (auto [f, d] : cases)
        EXPECT_EQ(ShortestDouble(f), d) << f;
}

std::vector<float> Map(int H, int W, int x0, int y0, int x1, int y1, float v) {
    std::vector<float> m(static_cast<std::size_t>(H) * W, 0.0f);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            m[y * W + x] = v;
    return m;
}

TEST(DBPost, RejectsMapsOfTheWrongShape) {
    const std::vector<float> data(2 * 8 * 8, 0.0f);
    Options o;
    const std::vector<std::vector<std::int64_t>> shapes = {{1, 2, 8, 8}, {1, 8, 8}, {0, 1, 8, 8}};
    for (const auto& s : shapes) {
        try {
            DBPost(s, data.data(), 8, 8, o, 0);
            ADD_FAILURE() << "accepted a bad shape";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "zuzar: unexpected detector output shape");
        }
    }
    EXPECT_THROW(DBPost({1, 1, 8, 8}, data.data(), 8, 8, o, 1), std::runtime_error);
}

TEST(DBPost, FindsSolidTextRegionsAndDropsThinOnes) {
    const int H = 40, W = 80;
    Options o;
    // An empty map and a zero source size give nothing.
    auto empty = Map(H, W, 0, 0, -1, -1, 0);
    EXPECT_TRUE(DBPost({1, 1, H, W}, empty.data(), W, H, o, 0).empty());
    auto block = Map(H, W, 10, 10, 49, 19, 0.9f);
    EXPECT_TRUE(DBPost({1, 1, H, W}, block.data(), 0, H, o, 0).empty());
    // A solid block yields one box, expanded around it and scaled to the source size.
    auto boxes = DBPost({1, 1, H, W}, block.data(), 2 * W, 2 * H, o, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NEAR(boxes[0].score, 0.9f, 1e-5);
    EXPECT_LT(boxes[0].points[0][0], 20.0f);
    EXPECT_GT(boxes[0].points[2][0], 98.0f);
    EXPECT_LE(boxes[0].points[0][1], 20.0f);
    // A single row of pixels is too thin for a box.
    auto row = Map(H, W, 10, 5, 20, 5, 0.9f);
    EXPECT_TRUE(DBPost({1, 1, H, W}, row.data(), W, H, o, 0).empty());
    // Below the box threshold the region is dropped.
    auto faint = Map(H, W, 10, 10, 49, 19, 0.3f);
    EXPECT_TRUE(DBPost({1, 1, H, W}, faint.data(), W, H, o, 0).empty());
}

TEST(RefOcr3DbBox, ScoreAtTheThresholdPassesAndBoxesScaleToTheSource) {
    const int H = 40, W = 80;
    const auto map = Map(H, W, 10, 10, 49, 19, 0.5f);
    const std::int32_t contour[8] = {10, 10, 10, 19, 49, 19, 49, 10};
    float quad[8];
    float score = -1;
    ASSERT_TRUE(RefOcr3DbBox(contour, 4, map.data(), H, W, W, H, 0.5, 1.5, quad, score));
    EXPECT_EQ(score, 0.5f);
    EXPECT_FALSE(RefOcr3DbBox(contour, 4, map.data(), H, W, W, H, 0.5000001, 1.5, quad, score));
    // Corners come out in source pixels, clockwise from the top left, inside the image.
    ASSERT_TRUE(RefOcr3DbBox(contour, 4, map.data(), H, W, 2 * W, 2 * H, 0.5, 1.5, quad, score));
    EXPECT_LT(quad[0], 20.0f);
    EXPECT_GT(quad[2], 98.0f);
    EXPECT_EQ(quad[0], quad[6]);
    EXPECT_EQ(quad[1], quad[3]);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(quad[i], std::floor(quad[i]));
        EXPECT_GE(quad[i], 0.0f);
        EXPECT_LE(quad[i], i % 2 ? 2.0f * H - 1 : 2.0f * W - 1);
    }
    // A point or a line has no area.
    const std::int32_t line[4] = {5, 5, 30, 5};
    EXPECT_FALSE(RefOcr3DbBox(line, 2, map.data(), H, W, W, H, 0.1, 1.5, quad, score));
}

TEST(DBPost, CandidateLimitCountsRejectedComponents) {
    const int H = 40, W = 80;
    auto m = Map(H, W, 5, 2, 15, 2, 0.9f);  // thin component first in raster order
    for (int y = 10; y <= 20; ++y)
        for (int x = 10; x <= 60; ++x)
            m[y * W + x] = 0.9f;
    Options o;
    EXPECT_EQ(DBPost({1, 1, H, W}, m.data(), W, H, o, 0).size(), 1u);
    o.max_candidates = 1;
    EXPECT_TRUE(DBPost({1, 1, H, W}, m.data(), W, H, o, 0).empty());
}

Box At(float x, float y) {
    Box b;
    b.points[0][0] = x;
    b.points[0][1] = y;
    return b;
}

TEST(SortBoxesInReadingOrder, GroupsLinesByNeighbourGaps) {
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> in;  // (x0, y0)
        std::vector<std::pair<float, float>> out;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one", {{5, 5}}, {{5, 5}}},
        {"drifting row is one line",
         {{30, 27}, {10, 0}, {20, 18}, {40, 9}},
         {{10, 0}, {20, 18}, {30, 27}, {40, 9}}},
        {"gap of exactly ten splits", {{50, 10}, {60, 0}}, {{60, 0}, {50, 10}}},
        {"gap just below ten joins", {{50, 9.99f}, {60, 0}}, {{50, 9.99f}, {60, 0}}},
        {"same line by x", {{300, 100}, {20, 104}}, {{20, 104}, {300, 100}}},
    };
    for (const auto& c : cases) {
        std::vector<Box> boxes;
        for (auto [x, y] : c.in)
            boxes.push_back(At(x, y));
        SortBoxesInReadingOrder(boxes);
        ASSERT_EQ(boxes.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].points[0][0], c.out[i].first) << c.name << " #" << i;
            EXPECT_EQ(boxes[i].points[0][1], c.out[i].second) << c.name << " #" << i;
        }
    }
    // Equal top and x keep their found order.
    std::vector<Box> ties = {At(1, 1), At(1, 1)};
    ties[0].score = 0.1f;
    ties[1].score = 0.2f;
    SortBoxesInReadingOrder(ties);
    EXPECT_EQ(ties[0].score, 0.1f);
}

}  // namespace
}  // namespace zizir::detail
