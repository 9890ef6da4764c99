// Detector post-processing: component geometry, DB box rule and reading order.
#pragma once

#include <cstdint>
#include <vector>

#include "zizir/ocr.hpp"

namespace zizir {

// One detected text box: corners top-left, top-right, bottom-right, bottom-left.
struct Box {
    float points[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    float score = 0.0f;
};

namespace detail {
namespace cvgeom {

struct IPt {
    std::int32_t x = 0, y = 0;
};
struct FPt {
    float x = 0, y = 0;
};
struct MinRect {
    float cx = 0, cy = 0, width = 0, height = 0, angle = 0;
};
struct PolyEdge {
    std::int32_t y0 = 0, y1 = 0;
    std::int64_t x = 0, dx = 0;
    PolyEdge* next = nullptr;
};
struct Scratch {
    std::vector<IPt> hull;
    std::vector<FPt> hullf;
    std::vector<const IPt*> pointers;
    std::vector<std::int32_t> stack;
    std::vector<std::int32_t> hull_index;
    std::vector<float> calipers;
};

void ConvexHull(const IPt* points, std::int32_t n, std::vector<IPt>& hull,
                std::vector<const IPt*>& pointers, std::vector<std::int32_t>& stack,
                std::vector<std::int32_t>& index);
std::int32_t Sklansky(const IPt* const* p, std::int32_t start, std::int32_t end,
                      std::int32_t* stack, std::int32_t nsign, std::int32_t sign2);
void RotatingCalipersMinArea(const FPt* hull, std::int32_t n, float out[6],
                             std::vector<float>& buffer);
MinRect MinAreaRect(const IPt* points, std::int32_t n, Scratch& scratch);
void FillPoly(std::uint8_t* mask, std::int32_t cols, std::int32_t rows, const IPt* points,
              std::int32_t n, std::vector<PolyEdge>& edges);
bool ClipLine(std::int64_t w, std::int64_t h, std::int64_t& x1, std::int64_t& y1, std::int64_t& x2,
              std::int64_t& y2);

}  // namespace cvgeom

double ShortestDouble(float x);

bool RefOcr3DbBox(const std::int32_t* contour, std::int32_t n, const float* map, std::int32_t H,
                  std::int32_t W, std::int32_t dest_w, std::int32_t dest_h, double box_threshold,
                  double unclip_ratio, float quad[8], float& score);

void BuildMask(std::uint8_t* mask, const float* prob, std::int32_t H, std::int32_t W,
               float threshold, bool dilate);

// Probability map [N, 1, H, W] -> boxes of plane `index`, in reading order.
std::vector<Box> DBPost(const std::vector<std::int64_t>& shape, const float* data,
                        std::int32_t src_width, std::int32_t src_height, const Options& options,
                        std::uint64_t index);

void SortBoxesInReadingOrder(std::vector<Box>& boxes);

}  // namespace detail
}  // namespace zizir
