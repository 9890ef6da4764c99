// Recognition of the detector stem at the start of a loaded graph, for the front ends that
// compute those layers outside the graph (the CPU stem kernel, the GPU conversions).
#include <string>
#include <vector>

#include "zizir/operators.h"
#include "zizir/vuri_rezi.h"
#include "zizir/vuri_rezi_impl.h"

namespace zizir::detail {

namespace {

const Tensor* Init(const GraphData& g, const std::string& name) {
    if (name.empty()) return nullptr;
    auto it = g.initializers.find(name);
    return it == g.initializers.end() ? nullptr : &it->second;
}

bool ConvOrRelu(const Node& n) {
    return n.op_type == "Conv" || n.op_type == "FusedConvRelu";
}

bool SameMode(const Node& n) {
    const std::string mode = AttrStr(n, "auto_pad", "NOTSET");
    return mode == "SAME_UPPER" || mode == "SAME_LOWER";
}

// The first convolution: 3x3, stride 2, over the graph's three-channel input, with a bias.
bool MatchStem(const GraphData& g, VuriRezi::HybridRgbStem& out) {
    if (g.nodes.empty() || g.inputs.empty()) return false;
    const Node& n = g.nodes[0];
    if (!ConvOrRelu(n) || n.inputs.size() < 3 || n.outputs.empty() || n.inputs[0] != g.inputs[0])
        return false;
    const Tensor* w = Init(g, n.inputs[1]);
    if (!w || w->shape.size() != 4 || w->shape[1] != 3 || w->shape[2] != 3 || w->shape[3] != 3
        || w->shape[0] < 8)
        return false;
    if (AttrInts(n, "strides", {1, 1}) != std::vector<std::int64_t>{2, 2}
        || AttrInt(n, "group", 1) != 1
        || AttrInts(n, "dilations", {1, 1}) != std::vector<std::int64_t>{1, 1})
        return false;
    std::int64_t pad = 1;
    if (!SameMode(n)) {
        const auto pads = AttrInts(n, "pads", {0, 0, 0, 0});
        if (pads.size() != 4 || pads[1] != pads[0] || pads[2] != pads[0] || pads[3] != pads[0])
            return false;
        pad = pads[0];
    }
    const Tensor* b = Init(g, n.inputs[2]);
    if (!b || b->data.size() != static_cast<std::size_t>(w->shape[0])) return false;
    out.weights = w->data.data();
    out.bias = b->data.data();
    out.out_channels = static_cast<std::int32_t>(w->shape[0]);
    out.kernel = 3;
    out.stride = 2;
    out.pad = static_cast<std::int32_t>(pad);
    out.relu = n.op_type == "FusedConvRelu";
    out.output = n.outputs[0];
    return out.weights && out.bias && !out.output.empty();
}

// One of the two 2x2 layers behind the stem. The stem kernel computes them as convolutions
// that keep the size (the extra row and column at the bottom and right), with the stem's
// activation.
bool MatchLayer(const GraphData& g, const Node& n, std::int64_t in_channels, bool relu,
                VuriRezi::HybridRgbStem& out) {
    if (!ConvOrRelu(n) || n.inputs.size() < 3 || n.outputs.empty()) return false;
    const Tensor* w = Init(g, n.inputs[1]);
    if (!w || w->shape.size() != 4 || w->shape[1] != in_channels || w->shape[0] < 4
        || w->shape[2] != 2 || w->shape[3] != 2)
        return false;
    if (AttrInts(n, "strides", {1, 1}) != std::vector<std::int64_t>{1, 1}
        || AttrInt(n, "group", 1) != 1
        || AttrInts(n, "dilations", {1, 1}) != std::vector<std::int64_t>{1, 1})
        return false;
    const bool keeps_size =
        AttrStr(n, "auto_pad", "NOTSET") == "SAME_UPPER"
        || (AttrStr(n, "auto_pad", "NOTSET") == "NOTSET"
            && AttrInts(n, "pads", {0, 0, 0, 0}) == std::vector<std::int64_t>{0, 0, 1, 1});
    const Tensor* b = Init(g, n.inputs[2]);
    if (!keeps_size || !b || b->data.size() != static_cast<std::size_t>(w->shape[0])
        || (n.op_type == "FusedConvRelu") != relu)
        return false;
    out.weights = w->data.data();
    out.bias = b->data.data();
    out.out_channels = static_cast<std::int32_t>(w->shape[0]);
    out.kernel = 2;
    out.stride = 1;
    out.pad = 0;
    out.relu = relu;
    out.output = n.outputs[0];
    return true;
}

int Readers(const GraphData& g, const std::string& name) {
    int count = 0;
    for (const Node& n : g.nodes)
        for (const auto& in : n.inputs)
            count += in == name ? 1 : 0;
    return count;
}

}  // namespace

bool VuriRezi::DetectorRgbStem(HybridRgbStem& out) const {
    out = HybridRgbStem{};
    return impl_ && MatchStem(impl_->graph, out);
}

bool VuriRezi::DetectorRgbStemChain(HybridRgbStemChain& out) const {
    out = HybridRgbStemChain{};
    if (!impl_) return false;
    const GraphData& g = impl_->graph;
    HybridRgbStem* c = out.convs;
    if (!MatchStem(g, c[0]) || g.nodes.size() < 4) return false;
    const Node &a = g.nodes[1], &b = g.nodes[2], &tail = g.nodes[3];
    if (a.inputs.empty() || b.inputs.empty() || a.inputs[0] != c[0].output || tail.outputs.empty())
        return false;
    if (!MatchLayer(g, a, c[0].out_channels, c[0].relu, c[1]) || b.inputs[0] != c[1].output
        || !MatchLayer(g, b, c[1].out_channels, c[0].relu, c[2]))
        return false;
    if (tail.op_type != "FusedMaxPoolConcatConvRelu" && tail.op_type != "FusedMaxPoolConcatConv")
        return false;
    // The kernel pools the stem's output first and concatenates the second 2x2 layer's output
    // after it; the pooling is the 2x2 same-size one the fusion pass checked.
    const std::size_t n_in = tail.inputs.size();
    if (n_in < 3) return false;
    const Tensor* last = Init(g, tail.inputs[n_in - 1]);
    const bool has_bias = last && last->shape.size() == 1;
    const std::size_t sources = has_bias ? n_in - 2 : n_in - 1;
    if (!has_bias || sources != 2 || tail.inputs[0] != c[0].output || tail.inputs[1] != c[2].output)
        return false;
    const Tensor* w = Init(g, tail.inputs[n_in - 2]);
    if (!w || w->shape.size() != 4 || w->shape[2] != 3 || w->shape[3] != 3
        || w->shape[1] != c[0].out_channels + c[2].out_channels
        || last->data.size() != static_cast<std::size_t>(w->shape[0]))
        return false;
    if (AttrInts(tail, "strides", {1, 1}) != std::vector<std::int64_t>{2, 2}
        || AttrInts(tail, "pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{1, 1, 1, 1})
        return false;
    if (Readers(g, c[0].output) != 2 || Readers(g, c[1].output) != 1
        || Readers(g, c[2].output) != 1)
        return false;
    c[3].weights = w->data.data();
    c[3].bias = last->data.data();
    c[3].out_channels = static_cast<std::int32_t>(w->shape[0]);
    c[3].kernel = 3;
    c[3].stride = 2;
    c[3].pad = 1;
    c[3].relu = tail.op_type == "FusedMaxPoolConcatConvRelu";
    c[3].output = tail.outputs[0];
    out.output = c[3].output;
    out.replaced = {c[0].output, c[1].output, c[2].output};
    return !out.output.empty();
}

}  // namespace zizir::detail
