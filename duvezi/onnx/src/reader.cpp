#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <unordered_set>

#include "zizir/graph.h"
#include "zizir/kernels/host.h"

namespace zizir::detail {

Node::Node(const Node& other)
    : op_type(other.op_type), name(other.name), inputs(other.inputs), outputs(other.outputs) {
    attributes.max_load_factor(other.attributes.max_load_factor());
    attributes.rehash(other.attributes.bucket_count());
    for (const auto& [key, value] : other.attributes)
        attributes.emplace(key, value);
}

Node::Node(Node&& other) noexcept
    : op_type(std::move(other.op_type)),
      name(std::move(other.name)),
      inputs(std::move(other.inputs)),
      outputs(std::move(other.outputs)),
      attributes(std::move(other.attributes)) {
    other.op_type.clear();
    other.name.clear();
    other.inputs.clear();
    other.outputs.clear();
    other.attributes.clear();
}

// ---- wire primitives -------------------------------------------------------------

std::uint64_t Reader::Varint() {
    std::uint64_t value = 0;
    for (int k = 0; k < 10; ++k) {
        if (pos >= size) Fail("truncated protobuf");
        const std::uint8_t b = data[pos++];
        if (k == 9) {
            if (b & 0x80) Fail("protobuf varint overflow");
            value |= static_cast<std::uint64_t>(b & 0x01) << 63;
            return value;
        }
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * k);
        if ((b & 0x80) == 0) return value;
    }
    return value;
}

Reader Reader::Sub() {
    const std::uint64_t len = Varint();
    if (len > size - pos) Fail("truncated byte field");
    Reader r{data + pos, len, 0};
    pos += len;
    return r;
}

std::vector<std::uint8_t> Reader::Bytes() {
    Reader r = Sub();
    return std::vector<std::uint8_t>(r.data, r.data + r.size);
}

std::string Reader::String() {
    Reader r = Sub();
    return std::string(reinterpret_cast<const char*>(r.data), static_cast<std::size_t>(r.size));
}

std::uint32_t Reader::Fixed32() {
    if (size - pos < 4) Fail("truncated fixed32");
    std::uint32_t v = static_cast<std::uint32_t>(data[pos])
                      | (static_cast<std::uint32_t>(data[pos + 1]) << 8)
                      | (static_cast<std::uint32_t>(data[pos + 2]) << 16)
                      | (static_cast<std::uint32_t>(data[pos + 3]) << 24);
    pos += 4;
    return v;
}

float Reader::Float() {
    const std::uint32_t bits = Fixed32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

void Reader::Skip(int wire_type) {
    switch (wire_type) {
        case 0:
            Varint();
            return;
        case 1:
            if (size - pos < 8) Fail("truncated fixed64");
            pos += 8;
            return;
        case 2:
            Sub();
            return;
        case 5:
            if (size - pos < 4) Fail("truncated fixed32");
            pos += 4;
            return;
        default:
            Fail("unsupported protobuf wire type");
    }
}

std::vector<std::int64_t> PackedInts(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int64_t> out;
    Reader r{bytes.data(), bytes.size(), 0};
    while (!r.Done())
        out.push_back(static_cast<std::int64_t>(r.Varint()));
    return out;
}

namespace {

struct Key {
    std::uint32_t field;
    int wire;
};

Key ReadKey(Reader& r) {
    const std::uint64_t key = r.Varint();
    return {static_cast<std::uint32_t>(key >> 3), static_cast<int>(key & 7)};
}

void AppendPackedInts(Reader& r, std::vector<std::int64_t>& out) {
    Reader packed = r.Sub();
    while (!packed.Done())
        out.push_back(static_cast<std::int64_t>(packed.Varint()));
}

void AppendPackedFloats(Reader& r, std::vector<float>& out) {
    Reader packed = r.Sub();
    if (packed.size % 4 != 0) Fail("malformed packed floats");
    const std::size_t n = static_cast<std::size_t>(packed.size / 4);
    const std::size_t old = out.size();
    out.resize(old + n);
    if (n) std::memcpy(out.data() + old, packed.data, n * 4);
}

}  // namespace

// ---- tensors -----------------------------------------------------------------------

Tensor ParseTensor(const std::vector<std::uint8_t>& bytes, std::string& name) {
    return ParseTensor(Reader{bytes.data(), bytes.size(), 0}, name);
}

Tensor ParseTensor(Reader r, std::string& name) {
    std::vector<std::int64_t> dims;
    std::uint32_t type = 0;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    const std::uint8_t* raw = nullptr;
    std::uint64_t raw_size = 0;
    while (!r.Done()) {
        const Key k = ReadKey(r);
        switch (k.field) {
            case 1:
                if (k.wire == 0) {
                    dims.push_back(static_cast<std::int64_t>(r.Varint()));
                } else if (k.wire == 2) {
                    AppendPackedInts(r, dims);
                } else {
                    Fail("bad tensor dims");
                }
                break;
            case 2:
                type = static_cast<std::uint32_t>(r.Varint());
                break;
            case 4:
                if (k.wire == 5) {
                    floats.push_back(r.Float());
                } else if (k.wire == 2) {
                    AppendPackedFloats(r, floats);
                } else {
                    Fail("bad tensor float data");
                }
                break;
            case 5:
            case 7:
                if (k.wire == 0) {
                    ints.push_back(static_cast<std::int64_t>(r.Varint()));
                } else if (k.wire == 2) {
                    AppendPackedInts(r, ints);
                } else {
                    Fail("bad tensor integer data");
                }
                break;
            case 8:
                name = r.String();
                break;
            case 9: {
                Reader v = r.Sub();
                raw = v.data;
                raw_size = v.size;
                break;
            }
            default:
                r.Skip(k.wire);
        }
    }
    FloatBuffer values;
    const bool has_raw = raw_size > 0;
    if (type == 1) {
        if (has_raw) {
            if (raw_size % 4 != 0) Fail("bad raw float data");
            values.resize(static_cast<std::size_t>(raw_size / 4));
            std::memcpy(values.data(), raw, static_cast<std::size_t>(raw_size));
        } else {
            values.assign(floats.begin(), floats.end());
        }
    } else if (type == 6 || type == 7) {
        if (!has_raw && !ints.empty()) {
            values.resize(ints.size());
            for (std::size_t i = 0; i < ints.size(); ++i) {
                values[i] = type == 6 ? static_cast<float>(static_cast<std::int32_t>(ints[i]))
                                      : static_cast<float>(ints[i]);
            }
        } else {
            const std::uint64_t width = type == 6 ? 4 : 8;
            if (raw_size % width != 0) Fail("bad raw integer data");
            const std::size_t n = static_cast<std::size_t>(raw_size / width);
            values.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (type == 6) {
                    std::int32_t v;
                    std::memcpy(&v, raw + i * 4, 4);
                    values[i] = static_cast<float>(v);
                } else {
                    std::int64_t v;
                    std::memcpy(&v, raw + i * 8, 8);
                    values[i] = static_cast<float>(v);
                }
            }
        }
    } else {
        Fail("unsupported initializer data type " + std::to_string(type));
    }
    const std::uint64_t count = Elements(dims);
    if (count != values.size()) Fail("initializer size mismatch");
    return Tensor(std::move(dims), std::move(values));
}

// ---- model -------------------------------------------------------------------------

namespace {

std::string ReadValueInfoName(Reader r) {
    std::string name;
    while (!r.Done()) {
        const Key k = ReadKey(r);
        if (k.field == 1) {
            name = r.String();
        } else {
            r.Skip(k.wire);
        }
    }
    return name;
}

void ReadAttribute(Reader r, std::string& name, Attribute& a) {
    while (!r.Done()) {
        const Key k = ReadKey(r);
        switch (k.field) {
            case 1:
                name = r.String();
                break;
            case 2:
                if (k.wire != 5) Fail("bad float attribute");
                a.f = r.Float();
                break;
            case 3:
                a.i = static_cast<std::int64_t>(r.Varint());
                break;
            case 4:
                a.s = r.String();
                break;
            case 5: {
                std::string ignored;
                a.t = std::make_shared<Tensor>(ParseTensor(r.Sub(), ignored));
                break;
            }
            case 7:
                if (k.wire == 5) {
                    a.floats.push_back(r.Float());
                } else if (k.wire == 2) {
                    AppendPackedFloats(r, a.floats);
                } else {
                    Fail("bad floats attribute");
                }
                break;
            case 8:
                if (k.wire == 0) {
                    a.ints.push_back(static_cast<std::int64_t>(r.Varint()));
                } else if (k.wire == 2) {
                    AppendPackedInts(r, a.ints);
                } else {
                    Fail("bad ints attribute");
                }
                break;
            default:
                r.Skip(k.wire);
        }
    }
}

void ReadNode(Reader r, Node& node) {
    while (!r.Done()) {
        const Key k = ReadKey(r);
        switch (k.field) {
            case 1:
                node.inputs.push_back(r.String());
                break;
            case 2:
                node.outputs.push_back(r.String());
                break;
            case 3:
                node.name = r.String();
                break;
            case 4:
                node.op_type = r.String();
                break;
            case 5: {
                std::string name;
                Attribute a;
                ReadAttribute(r.Sub(), name, a);
                node.attributes.emplace(std::move(name), std::move(a));
                break;
            }
            default:
                r.Skip(k.wire);
        }
    }
}

void ReadGraph(Reader r, GraphData& g) {
    while (!r.Done()) {
        const Key k = ReadKey(r);
        switch (k.field) {
            case 1: {
                Node node;
                ReadNode(r.Sub(), node);
                g.nodes.push_back(std::move(node));
                break;
            }
            case 5: {
                std::string name;
                Tensor t = ParseTensor(r.Sub(), name);
                g.initializers.try_emplace(name, std::move(t));
                break;
            }
            case 11:
                g.inputs.push_back(ReadValueInfoName(r.Sub()));
                break;
            case 12:
                g.outputs.push_back(ReadValueInfoName(r.Sub()));
                break;
            default:
                r.Skip(k.wire);
        }
    }
}

void ReadOpset(Reader r, GraphData& g) {
    std::string domain;
    std::uint64_t version = 0;
    while (!r.Done()) {
        const Key k = ReadKey(r);
        if (k.field == 1) {
            domain = r.String();
        } else if (k.field == 2) {
            version = r.Varint();
        } else {
            r.Skip(k.wire);
        }
    }
    if (domain.empty()) g.opset = static_cast<std::int32_t>(static_cast<std::uint32_t>(version));
}

bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

}  // namespace

GraphData ReadModelBytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) Fail("model has no executable graph");
    GraphData g;
    Reader r{bytes.data(), bytes.size(), 0};
    while (!r.Done()) {
        const Key k = ReadKey(r);
        if (k.field == 7) {
            ReadGraph(r.Sub(), g);
        } else if (k.field == 8) {
            ReadOpset(r.Sub(), g);
        } else {
            r.Skip(k.wire);
        }
    }
    if (g.nodes.empty() || g.outputs.empty()) Fail("model has no executable graph");
    return g;
}

GraphData ParseModel(const std::string& path, const PassOptions& options) {
    auto read = host::ReadRegularFile(path, kMaxModelBytes);
    if (!read) {
        if (read.error() == host::FileError::cannot_open) Fail("cannot open " + path);
        Fail("cannot open " + path + ": " + host::FileErrorText(read.error()));
    }
    std::vector<std::uint8_t> bytes = std::move(*read);
    GraphData g = ReadModelBytes(bytes);
    bytes = {};
    RunPassPipeline(g, path, options);
    return g;
}

// ---- preparation passes ------------------------------------------------------------

void LowerConstantNodes(GraphData& g) {
    std::vector<Node> out;
    out.reserve(g.nodes.size());
    int k = 0;
    for (Node& node : g.nodes) {
        if (node.op_type == "Slice" && node.inputs.size() == 1 && node.attributes.count("starts")
            && node.attributes.count("ends")) {
            for (const char* attr : {"starts", "ends", "axes"}) {
                auto it = node.attributes.find(attr);
                if (it == node.attributes.end()) continue;
                const auto& ints = it->second.ints;
                FloatBuffer values(ints.size());
                for (std::size_t j = 0; j < ints.size(); ++j)
                    values[j] = static_cast<float>(ints[j]);
                std::string name = std::string("__zuzar_slice_") + attr + "_" + std::to_string(k);
                Tensor t({static_cast<std::int64_t>(ints.size())}, std::move(values));
                g.initializers.insert_or_assign(name, std::move(t));
                node.inputs.push_back(std::move(name));
            }
            ++k;
            out.push_back(std::move(node));
            continue;
        }
        if (node.op_type == "Constant" && node.outputs.size() == 1) {
            auto it = node.attributes.find("value");
            if (it == node.attributes.end() || !it->second.t)
                Fail("Constant without a tensor value");
            g.initializers.insert_or_assign(node.outputs[0], Tensor(*it->second.t));
            continue;
        }
        out.push_back(std::move(node));
    }
    g.nodes = std::move(out);
}

void PruneInitializerInputs(GraphData& g) {
    std::vector<std::string> kept;
    for (auto& name : g.inputs) {
        if (!g.initializers.count(name)) kept.push_back(std::move(name));
    }
    g.inputs = std::move(kept);
}

void EliminateInternalIdentity(GraphData& g) {
    std::unordered_set<std::string> outputs(g.outputs.begin(), g.outputs.end());
    std::unordered_map<std::string, std::string> alias;
    alias.reserve(g.nodes.size());
    auto resolve = [&](const std::string& start) {
        std::string current = start;
        std::vector<std::string> path;
        std::unordered_set<std::string> seen;
        for (;;) {
            auto it = alias.find(current);
            if (it == alias.end()) break;
            if (!seen.insert(current).second) break;  // a malformed cycle must not hang
            path.push_back(current);
            current = it->second;
        }
        for (const auto& p : path)
            alias[p] = current;
        return current;
    };
    std::vector<Node> out;
    out.reserve(g.nodes.size());
    for (const Node& original : g.nodes) {
        Node node(original);
        for (auto& in : node.inputs) {
            if (!in.empty()) in = resolve(in);
        }
        if (node.op_type == "Identity" && node.inputs.size() == 1 && node.outputs.size() == 1
            && !node.inputs[0].empty() && !outputs.count(node.outputs[0])
            && node.outputs[0] != node.inputs[0]) {
            alias[node.outputs[0]] = node.inputs[0];
            continue;
        }
        out.push_back(std::move(node));
    }
    g.nodes = std::move(out);
}

void FuseTransposeInverse(GraphData& g) {
    std::unordered_set<std::string> outputs(g.outputs.begin(), g.outputs.end());
    std::unordered_map<std::string, std::size_t> uses;
    for (const Node& n : g.nodes) {
        for (const auto& in : n.inputs) {
            if (!in.empty()) ++uses[in];
        }
    }
    std::vector<Node> out;
    out.reserve(g.nodes.size());
    for (std::size_t i = 0; i < g.nodes.size();) {
        const Node& a = g.nodes[i];
        bool fuse = false;
        if (a.op_type == "Transpose" && a.inputs.size() == 1 && a.outputs.size() == 1
            && uses[a.outputs[0]] == 1 && !outputs.count(a.outputs[0]) && i + 1 < g.nodes.size()) {
            const Node& b = g.nodes[i + 1];
            auto pa = a.attributes.find("perm");
            auto pb = b.attributes.find("perm");
            if (b.op_type == "Transpose" && b.inputs.size() == 1 && b.outputs.size() == 1
                && b.inputs[0] == a.outputs[0] && pa != a.attributes.end()
                && pb != b.attributes.end() && pa->second.ints.size() == pb->second.ints.size()) {
                const auto& p1 = pa->second.ints;
                const auto& p2 = pb->second.ints;
                const std::int64_t n = static_cast<std::int64_t>(p1.size());
                fuse = true;
                for (std::int64_t k = 0; k < n; ++k) {
                    const std::int64_t v = p2[static_cast<std::size_t>(k)];
                    if (v < 0 || v >= n || p1[static_cast<std::size_t>(v)] != k) {
                        fuse = false;
                        break;
                    }
                }
            }
        }
        if (fuse) {
            Node id;
            id.op_type = "Identity";
            id.name = "fused_transpose_inverse";
            id.inputs = a.inputs;
            id.outputs = g.nodes[i + 1].outputs;
            out.push_back(std::move(id));
            i += 2;
        } else {
            out.push_back(a);
            i += 1;
        }
    }
    g.nodes = std::move(out);
}

void PruneUnusedInitializers(GraphData& g) {
    std::unordered_set<std::string> used(g.inputs.begin(), g.inputs.end());
    used.insert(g.outputs.begin(), g.outputs.end());
    for (const Node& n : g.nodes) {
        for (const auto& in : n.inputs) {
            if (!in.empty()) used.insert(in);
        }
    }
    for (auto it = g.initializers.begin(); it != g.initializers.end();) {
        if (!used.count(it->first)) {
            it = g.initializers.erase(it);
        } else {
            ++it;
        }
    }
}

void RunPassPipeline(GraphData& g, const std::string& label, const PassOptions& options) {
    LowerConstantNodes(g);
    PruneInitializerInputs(g);
    if (options.fuse && !EnvSet("ZUZAR_DISABLE_MBV3_CANONICAL")) CanonicalizeMobileNetV3(g);
    EliminateInternalIdentity(g);
    FuseTransposeInverse(g);
    EliminateInternalIdentity(g);
    if (options.fuse) {
        // Each ENABLE switch below is overruled by its DISABLE twin.
        auto on = [](const char* enable, const char* disable) {
            return EnvSet(enable) && !EnvSet(disable);
        };
        if (!EnvSet("ZUZAR_DISABLE_QKV_SLICE_FUSION")) FuseQkvTransposeSlices(g);
        FuseActivationChains(g);
        FuseActivationChains(g);
        if (on("ZUZAR_ENABLE_POINTWISE_DEPTHWISE", "ZUZAR_DISABLE_POINTWISE_DEPTHWISE"))
            FusePointwiseDepthwise(g);
        if (on("ZUZAR_ENABLE_CONCAT_DUAL_TRANSPOSE", "ZUZAR_DISABLE_CONCAT_DUAL_TRANSPOSE"))
            FuseConcatConvDualTranspose(g);
        if (on("ZUZAR_ENABLE_CONVTRANSPOSE_CHAIN", "ZUZAR_DISABLE_CONVTRANSPOSE_CHAIN"))
            FuseConvTransposeChain(g);
        if (!EnvSet("ZUZAR_DISABLE_CONV_BN_HSWISH")) FuseConvBatchNormHardSwish(g);
        FuseSEGateFromFusedOps(g);
        if (!EnvSet("ZUZAR_DISABLE_CONV_GELU_FUSION")) FuseConvGelu(g);
        if (!EnvSet("ZUZAR_DISABLE_EXPAND_GELU_PROJECT")) FuseExpandGeluProjectAdd(g);
        if (!EnvSet("ZUZAR_DISABLE_DEPTHWISE_EXPAND_GELU")) FuseDepthwiseExpandGelu(g);
        FuseDepthwisePointwiseActivation(g);
    }
    PruneUnusedInitializers(g);
    if (EnvSet("ZUZAR_DUMP_FUSED_OPS")) {
        std::map<std::string, std::size_t> counts;
        for (const Node& n : g.nodes)
            ++counts[n.op_type];
        std::string text =
            "zuzar fused graph " + label + " (" + std::to_string(g.nodes.size()) + " nodes):\n";
        for (const auto& [op, count] : counts) {
            text += "  " + op + ": " + std::to_string(count) + "\n";
        }
        if (EnvSet("ZUZAR_DUMP_FUSED_NODES")) {
            for (const Node& n : g.nodes) {
                text += "    " + n.op_type + " (";
                for (std::size_t i = 0; i < n.inputs.size(); ++i) {
                    if (i) text += ", ";
                    text += n.inputs[i];
                }
                text += ") -> ";
                for (std::size_t i = 0; i < n.outputs.size(); ++i) {
                    if (i) text += ", ";
                    text += n.outputs[i];
                }
                text += "\n";
            }
        }
        std::cerr << text;
    }
}

}  // namespace zizir::detail
