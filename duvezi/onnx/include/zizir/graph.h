// In-memory ONNX graph of the OCR model runtime, its reader and its rewrite passes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zizir/tensor.h"

namespace zizir::detail {

struct Attribute {
    std::int64_t i = 0;
    float f = 0.0f;
    std::string s;
    std::vector<std::int64_t> ints;
    std::vector<float> floats;
    std::shared_ptr<Tensor> t;
};

struct Node {
    std::string op_type;
    std::string name;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::unordered_map<std::string, Attribute> attributes;

    Node() { attributes.max_load_factor(1.0f); }
    Node(const Node& other);
    Node(Node&& other) noexcept;
    Node& operator=(const Node& other) = default;
    Node& operator=(Node&& other) noexcept = default;
};

struct GraphData {
    std::vector<Node> nodes;
    std::unordered_map<std::string, Tensor> initializers;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::int32_t opset = 0;

    GraphData() { initializers.max_load_factor(1.0f); }
};

// Cursor over a protobuf message held elsewhere.
struct Reader {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;

    bool Done() const { return pos >= size; }
    std::uint64_t Varint();
    std::vector<std::uint8_t> Bytes();
    // Nested message or string without copying: returns a reader over the value.
    Reader Sub();
    std::string String();
    std::uint32_t Fixed32();
    float Float();
    void Skip(int wire_type);
};

std::vector<std::int64_t> PackedInts(const std::vector<std::uint8_t>& bytes);
Tensor ParseTensor(const std::vector<std::uint8_t>& bytes, std::string& name);
Tensor ParseTensor(Reader message, std::string& name);

// Reads the model bytes into a graph without running any pass.
GraphData ReadModelBytes(const std::vector<std::uint8_t>& bytes);
// Largest model file read: our models are 0.6 to 11 MB and 512 MiB is beyond any OCR model of
// this kind; a bigger file is a wrong path (or a link to a device).
inline constexpr std::uint64_t kMaxModelBytes = std::uint64_t{512} << 20;
// Reads, lowers and rewrites the model file at path: a regular file of at most kMaxModelBytes
// ("cannot open <path>", with ": not a regular file" or ": too large" when it is there but
// refused).
// How far the loader rewrites a graph.
struct PassOptions {
    // False stops after the preparation passes (constants lowered, identities removed): the
    // graph then holds the model's own operators, the reference that fused graphs are checked
    // against.
    bool fuse = true;
};
GraphData ParseModel(const std::string& path, const PassOptions& options = {});
// The pass pipeline that ParseModel runs after reading; `label` names the model in dumps.
void RunPassPipeline(GraphData& graph, const std::string& label, const PassOptions& options = {});

void LowerConstantNodes(GraphData& graph);
void PruneInitializerInputs(GraphData& graph);
void EliminateInternalIdentity(GraphData& graph);
void FuseTransposeInverse(GraphData& graph);
void PruneUnusedInitializers(GraphData& graph);

// Canonical forms and fusions, in the order the pipeline runs them.
void CanonicalizeMobileNetV3(GraphData& graph);
void FuseQkvTransposeSlices(GraphData& graph);
void FuseActivationChains(GraphData& graph);
void FusePointwiseDepthwise(GraphData& graph);
void FuseConcatConvDualTranspose(GraphData& graph);
void FuseConvTransposeChain(GraphData& graph);
void FuseConvBatchNormHardSwish(GraphData& graph);
void FuseSEGateFromFusedOps(GraphData& graph);
void FuseConvGelu(GraphData& graph);
void FuseExpandGeluProjectAdd(GraphData& graph);
void FuseDepthwiseExpandGelu(GraphData& graph);
void FuseDepthwisePointwiseActivation(GraphData& graph);

}  // namespace zizir::detail
