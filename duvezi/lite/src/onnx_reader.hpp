// The lite engine's own ONNX reader: a minimal protocol-buffers wire reader that keeps the
// nodes (op type, inputs, outputs, a few attribute kinds) and the float/int64 initializers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zizir::vessil {

struct OTensor {
    std::vector<std::int64_t> dims;
    std::int32_t dtype = 0;  // 1 float, 7 int64, 9 bool, as stored
    std::vector<float> fdata;
    std::vector<std::int64_t> idata;
};

struct OAttr {
    std::vector<std::int64_t> ints;
    float f = 0.0f;
    std::int64_t i = 0;
    bool has_t = false;
    OTensor t;
};

struct ONode {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::unordered_map<std::string, OAttr> attrs;
};

struct OModel {
    std::vector<ONode> nodes;
    std::unordered_map<std::string, OTensor> inits;
};

// Reads the file whole and parses it; throws std::runtime_error("vessil onnx: ...").
OModel LoadOnnx(const std::string& path);

// The same on bytes already in memory (the file reader's second half).
OModel ParseOnnx(const std::string& bytes);

}  // namespace zizir::vessil
