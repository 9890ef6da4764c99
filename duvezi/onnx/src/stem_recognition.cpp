// Recognition of the detector's RGB stem in a loaded graph, for the front ends that convert the
// image and compute the stem in one fused step and hand the executor the stem's output.
#include <string>

#include "zizir/operators.h"
#include "zizir/vuri_rezi.h"
#include "zizir/vuri_rezi_impl.h"

namespace zizir::detail {

namespace {

const Tensor* Initializer(const GraphData& g, const std::string& name) {
    if (name.empty()) return nullptr;
    auto it = g.initializers.find(name);
    return it == g.initializers.end() ? nullptr : &it->second;
}

bool IsConvOrConvRelu(const Node& n) {
    return n.op_type == "Conv" || n.op_type == "FusedConvRelu";
}

bool SameMode(const Node& n) {
    const std::string mode = AttrStr(n, "auto_pad", "NOTSET");
    return mode == "SAME_UPPER" || mode == "SAME_LOWER";
}

// The first node as a 3x3 stride-2 convolution over the three image channels.
bool MatchStem(const GraphData& g, VuriRezi::HybridRgbStem& out) {
    out = VuriRezi::HybridRgbStem{};
    if (g.nodes.empty() || g.inputs.empty()) return false;
    const Node& n = g.nodes[0];
    if (!IsConvOrConvRelu(n) || n.inputs.size() < 2 || n.outputs.empty()) return false;
    if (n.inputs[0] != g.inputs[0]) return false;
    const Tensor* w = Initializer(g, n.inputs[1]);
    if (w == nullptr || w->shape.size() != 4 || w->shape[1] != 3 || w->shape[2] != 3
        || w->shape[3] != 3 || w->shape[0] < 8) {
        return false;
    }
    const std::int64_t channels = w->shape[0];
    if (AttrInts(n, "strides", {1, 1}) != std::vector<std::int64_t>{2, 2}) return false;
    std::int32_t pad = 0;
    if (SameMode(n)) {
        pad = 1;
    } else {
        const auto pads = AttrInts(n, "pads", {0, 0, 0, 0});
        if (pads.size() != 4 || pads[1] != pads[0] || pads[2] != pads[0] || pads[3] != pads[0])
            return false;
        pad = static_cast<std::int32_t>(pads[0]);
    }
    const Tensor* b = n.inputs.size() >= 3 ? Initializer(g, n.inputs[2]) : nullptr;
    if (b == nullptr || static_cast<std::int64_t>(b->data.size()) != channels) return false;
    out.output = n.outputs[0];
    out.weights = w->data.data();
    out.bias = b->data.data();
    out.out_channels = static_cast<std::int32_t>(channels);
    out.kernel = 3;
    out.stride = 2;
    out.pad = pad;
    out.relu = n.op_type == "FusedConvRelu";
    return out.weights != nullptr && out.bias != nullptr && !out.output.empty();
}

// One of the chain's square convolutions over `in_channels` channels.
bool MatchLayer(const GraphData& g, const Node& n, std::int64_t in_channels,
                VuriRezi::HybridRgbStem& out) {
    out = VuriRezi::HybridRgbStem{};
    if (!IsConvOrConvRelu(n) || n.inputs.size() < 2 || n.outputs.empty()) return false;
    const Tensor* w = Initializer(g, n.inputs[1]);
    if (w == nullptr || w->shape.size() != 4 || w->shape[1] != in_channels || w->shape[0] < 4)
        return false;
    const auto strides = AttrInts(n, "strides", {1, 1});
    if (strides.size() != 2 || strides[0] != strides[1] || strides[0] <= 0) return false;
    std::int32_t pad = 0;
    if (!SameMode(n)) {
        const auto pads = AttrInts(n, "pads", {0, 0, 0, 0});
        if (pads.size() != 4) return false;
        pad = static_cast<std::int32_t>(pads[0]);
    }
    const Tensor* b = n.inputs.size() >= 3 ? Initializer(g, n.inputs[2]) : nullptr;
    if (b == nullptr || static_cast<std::int64_t>(b->data.size()) != w->shape[0]) return false;
    out.output = n.outputs[0];
    out.weights = w->data.data();
    out.bias = b->data.data();
    out.out_channels = static_cast<std::int32_t>(w->shape[0]);
    out.kernel = static_cast<std::int32_t>(w->shape[2]);
    out.stride = static_cast<std::int32_t>(strides[0]);
    out.pad = pad;
    out.relu = n.op_type == "FusedConvRelu";
    return w->shape[2] == w->shape[3];
}

std::size_t Uses(const GraphData& g, const std::string& name) {
    std::size_t uses = 0;
    for (const Node& n : g.nodes) {
        for (const auto& in : n.inputs)
            uses += in == name;
    }
    return uses;
}

}  // namespace

bool VuriRezi::DetectorRgbStem(HybridRgbStem& out) const {
    return MatchStem(impl_->graph, out);
}

bool VuriRezi::DetectorRgbStemChain(HybridRgbStemChain& out) const {
    out = HybridRgbStemChain{};
    const GraphData& g = impl_->graph;
    HybridRgbStem& stem = out.convs[0];
    HybridRgbStem& conv_a = out.convs[1];
    HybridRgbStem& conv_b = out.convs[2];
    HybridRgbStem& conv_c = out.convs[3];
    if (!MatchStem(g, stem) || g.nodes.size() < 4) return false;
    const Node& n2 = g.nodes[1];
    const Node& n3 = g.nodes[2];
    const Node& n4 = g.nodes[3];
    if (n2.inputs.empty() || n2.inputs[0] != g.nodes[0].outputs[0]) return false;
    if (n3.inputs.empty() || n2.outputs.empty() || n3.inputs[0] != n2.outputs[0]) return false;
    const bool tail_relu = n4.op_type == "FusedMaxPoolConcatConvRelu";
    if (!tail_relu && n4.op_type != "FusedMaxPoolConcatConv") return false;
    if (!MatchLayer(g, n2, stem.out_channels, conv_a) || conv_a.kernel != 2) return false;
    if (!MatchLayer(g, n3, conv_a.out_channels, conv_b) || conv_b.kernel != 2) return false;
    // The pool's source is the stem, the concatenation's other part the second 2x2 layer.
    bool from_stem = false, from_b = false;
    for (const auto& in : n4.inputs) {
        if (in.empty() || Initializer(g, in) != nullptr) continue;
        from_stem |= in == stem.output;
        from_b |= in == conv_b.output;
    }
    if (!from_stem || !from_b || n4.inputs.empty()) return false;
    // Weights: the last input, or the one before a rank-1 bias.
    const Tensor* last = Initializer(g, n4.inputs.back());
    const Tensor* bias = nullptr;
    const Tensor* weights = last;
    if (last != nullptr && last->shape.size() == 1) {
        bias = last;
        weights = n4.inputs.size() >= 2 ? Initializer(g, n4.inputs[n4.inputs.size() - 2]) : nullptr;
    }
    if (weights == nullptr || bias == nullptr || weights->shape.size() != 4
        || weights->shape[2] != 3 || weights->shape[3] != 3
        || weights->shape[1] != stem.out_channels + conv_b.out_channels
        || static_cast<std::int64_t>(bias->data.size()) != weights->shape[0]) {
        return false;
    }
    if (AttrInts(n4, "strides", {1, 1}) != std::vector<std::int64_t>{2, 2}) return false;
    const auto pads = AttrInts(n4, "pads", {0, 0, 0, 0});
    conv_c.output = n4.outputs.empty() ? std::string() : n4.outputs[0];
    conv_c.weights = weights->data.data();
    conv_c.bias = bias->data.data();
    conv_c.out_channels = static_cast<std::int32_t>(weights->shape[0]);
    conv_c.kernel = 3;
    conv_c.stride = 2;
    conv_c.pad = pads.size() == 4 ? static_cast<std::int32_t>(pads[0]) : 1;
    conv_c.relu = tail_relu;
    // The intermediate values feed nothing else.
    if (Uses(g, stem.output) != 2 || Uses(g, conv_a.output) != 1 || Uses(g, conv_b.output) != 1)
        return false;
    if (conv_c.output.empty()) return false;
    out.output = conv_c.output;
    out.replaced = {stem.output, conv_a.output, conv_b.output};
    return true;
}

}  // namespace zizir::detail
