// The script classifier: per line crop, the probability that the line is in a CJK script.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kern.hpp"
#include "pool.hpp"

namespace zizir::vessil {

class ScriptNet {
  public:
    struct L {
        std::int32_t cin = 0, cout = 0, cout_pad = 0;
        std::vector<float> row_w[3];
        std::vector<float> bias;
        std::vector<float> c1_w;
        std::vector<float> wino_w[16];
    };

    ScriptNet(const std::string& path, std::int32_t threads);

    void Run(const float* images, std::int32_t batch, std::int32_t height, std::int32_t width,
             const std::int64_t* widths, float* scores) const;
    float Item(const float* image, std::int32_t height, std::int32_t width,
               std::int64_t content_width) const;

    const KernTable* kern = nullptr;
    std::unique_ptr<Pool> pool;
    std::vector<L> layers;
    std::vector<float> fc_w;
    float fc_b = 0.0f;
};

// Accumulated script stage times in milliseconds (stage 2i: layer i, 2i + 1: its buffer swap).
double ScriptStageMs(int stage);

}  // namespace zizir::vessil
