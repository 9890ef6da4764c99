// The text detector: "det.onnx" kept as a node program and run as a small interpreter over
// named values, every convolution on the micro-kernels.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kern.hpp"
#include "onnx_reader.hpp"
#include "pool.hpp"

namespace zizir::vessil {

class DetNet {
  public:
    // The prepared form of one convolution node.
    struct ConvW {
        std::int32_t out_ch = 0;
        std::int32_t in_ch = 0;
        std::int32_t ksize = 0;
        std::int32_t stride = 1;
        std::int32_t pad = 0;
        std::int32_t group = 1;
        std::int32_t act = 0;
        std::vector<float> w;
        std::vector<float> w_small;
        std::vector<float> w_narrow;
        std::vector<float> bias4;
        std::vector<float> w_half;
        std::vector<float> bias;

        bool plain() const { return ksize == 1 && stride == 1 && pad == 0 && group == 1; }
    };

    DetNet(const std::string& path, std::int32_t threads);
    ~DetNet();
    DetNet(const DetNet&) = delete;
    DetNet& operator=(const DetNet&) = delete;

    // Runs one gray image of h x w floats; out receives c planes of oh x ow floats.
    void Run(const float* img, std::int32_t h, std::int32_t w, std::vector<float>& out,
             std::int32_t& c, std::int32_t& oh, std::int32_t& ow) const;

    const KernTable* kern() const { return kern_; }
    const KernTable* kern_small() const { return kern_small_; }
    const ConvW* conv(std::int32_t node) const;
    bool skipped(std::int32_t node) const { return skip_.at(static_cast<std::size_t>(node)) != 0; }

  private:
    struct Runner;

    const KernTable* kern_ = nullptr;
    const KernTable* kern_small_ = nullptr;
    std::unique_ptr<Pool> pool_;
    OModel model_;
    std::unordered_map<std::int32_t, ConvW> convs_;
    std::vector<std::uint8_t> skip_;
    std::unordered_map<std::string, std::int32_t> uses_;
    mutable std::unordered_map<std::int32_t, std::vector<std::vector<float>>> cat_cache_;
    mutable std::mutex run_lock_;
    mutable std::vector<std::vector<float>> free_list_;
};

}  // namespace zizir::vessil
