// The lite engine's private state and the member functions of its pipeline stages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "det_net.hpp"
#include "json.hpp"
#include "lite_types.hpp"
#include "order_net.hpp"
#include "rec_net.hpp"
#include "vessil_script.hpp"
#include "zizir/vessil/lite.hpp"

namespace zizir::vessil {

enum ProfCounter { kProfSkew, kProfRotate, kProfDet, kProfRec, kProfSplit, kProfOrder, kProfGray };

struct LiteEngine::Impl {
    std::unique_ptr<DetNet> det;
    std::unique_ptr<RecNet> rec;
    std::unique_ptr<RecNet> rec_cjk;
    std::unique_ptr<ScriptNet> script;
    std::unique_ptr<OrderNet> order;
    Vocab vocab;
    Vocab vocab_cjk;
    std::int32_t det_long_side = 1024;
    std::int32_t rec_height = 32;
    std::int32_t threads = 1;
    bool box_round = true;
    mutable std::mutex lock;
    mutable double prof_ms[7] = {0, 0, 0, 0, 0, 0, 0};
    bool prof = false;

    // One output segment of the split.
    struct Seg {
        float box[4] = {0, 0, 0, 0};
        std::string text;
        std::vector<Tok> toks;
    };

    // The product of the front stage.
    struct Front {
        std::vector<std::uint8_t> gray;
        std::int32_t width = 0;
        std::int32_t height = 0;
        double angle = 0.0;
        std::vector<Box5> boxes;
    };

    void AddProf(ProfCounter c, double ms) const {
        if (prof) prof_ms[c] += ms;
    }

    // Detection post-processing.
    std::vector<Box5> Detect(const std::vector<std::uint8_t>& gray, std::int32_t width,
                             std::int32_t height) const;
    std::vector<Box5> DetectAt(const std::vector<std::uint8_t>& gray, std::int32_t width,
                               std::int32_t height, std::int32_t long_side, double& scale) const;

    // Recognition driver.
    std::vector<RecOut> Recognize(const std::vector<std::uint8_t>& gray, std::int32_t width,
                                  std::int32_t height, const std::vector<Box5>& boxes) const;
    static std::vector<std::vector<std::int32_t>> WidthBatches(
        const std::vector<std::int32_t>& widths, std::int32_t max_batch);
    void PadBatch(const std::vector<Crop>& crops, const std::vector<std::int32_t>& items,
                  std::vector<float>& pixels, std::vector<std::int64_t>& widths,
                  std::int32_t& w) const;

    // Token text and segments.
    std::vector<Seg> Split(const std::vector<Box5>& boxes, const std::vector<RecOut>& results,
                           std::vector<double>& scores) const;
    std::string DecodeToks(const std::vector<Tok>& toks) const;
    bool IsSpaceTok(const Tok& t) const;
    static bool SpaceSkip(const Tok& t, const void* self);

    // Geometric reading order.
    static std::vector<std::int32_t> XyCut(const std::vector<LineBox>& boxes,
                                           const std::vector<std::int32_t>& idx);
    static void BestCut(const std::vector<LineBox>& boxes, const std::vector<std::int32_t>& idx,
                        std::int32_t axis, float& gap, std::int32_t& pos,
                        std::vector<std::int32_t>& perm);
    static std::vector<std::int32_t> TopDown(const std::vector<LineBox>& boxes,
                                             const std::vector<std::int32_t>& idx);

    // Learned reading order.
    std::vector<std::int32_t> ReadingOrder(std::vector<LineBox> boxes,
                                           const std::vector<std::string>& texts,
                                           std::int32_t width, std::int32_t height) const;
    std::vector<float> LineFeatures(const std::vector<LineBox>& boxes, std::int32_t width,
                                    std::int32_t height,
                                    const std::vector<std::string>& texts) const;
    std::vector<std::int32_t> DecodeOrder(const float* s, std::int32_t n,
                                          std::int32_t passes) const;
    std::vector<std::int32_t> DecodeBlocksOrder(const float* order, const float* block,
                                                const std::vector<LineBox>& boxes,
                                                const float* classes, std::int32_t k,
                                                std::int32_t n) const;
    std::vector<std::vector<std::int32_t>> Cluster(const float* block, std::int32_t n) const;

    // Pipeline stages.
    std::vector<LiteLine> Page(std::vector<std::uint8_t> gray, std::int32_t width,
                               std::int32_t height) const;
    Front MakeFront(std::vector<std::uint8_t> gray, std::int32_t width, std::int32_t height) const;
    std::vector<LiteLine> Back(Front front) const;
    double EstimateSkew(const std::vector<std::uint8_t>& gray, std::int32_t width,
                        std::int32_t height) const;
};

// Median by the engine's rule: sorted copy, middle value, mean of the two middle values.
float MedianOf(std::vector<float> values);

}  // namespace zizir::vessil
