// What the graph passes share: the working data of a rewrite scan (use counts and graph
// outputs as they were when the pass began, the emitted list) and small attribute tests.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zizir/graph.h"
#include "zizir/operators.h"

namespace zizir::detail::fusion {

inline const std::vector<std::int64_t> kOnes{1, 1};
inline const std::vector<std::int64_t> kZeros4{0, 0, 0, 0};

// A switch counts as set when the variable exists, whatever its value.
inline bool Env(const char* name) {
    return std::getenv(name) != nullptr;
}

// A base-10 switch: def when unset, without digits, followed by other characters or outside
// [lo, hi].
inline std::int64_t EnvInt(const char* name, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    const char* v = std::getenv(name);
    if (!v) return def;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(v, &end, 10);
    if (end == v || *end != '\0' || errno != 0 || parsed < lo || parsed > hi) return def;
    return parsed;
}

inline std::vector<std::int64_t> Ints(const Node& n, const char* name,
                                      const std::vector<std::int64_t>& def) {
    auto it = n.attributes.find(name);
    return it == n.attributes.end() ? def : it->second.ints;
}

inline float AttrFloat(const Node& n, const char* name, float def) {
    auto it = n.attributes.find(name);
    return it == n.attributes.end() ? def : it->second.f;
}

// A product's name: the base name and a suffix, or the fixed name when the base has none.
inline std::string Named(const std::string& base, const char* suffix, const char* fixed) {
    return base.empty() ? std::string(fixed) : base + suffix;
}

inline bool Near(float a, float b) {
    return std::fabs(a - b) < 1e-5f;
}

inline bool HardSwishGate(const Node& h) {
    return Near(AttrFloat(h, "alpha", 0.2f), 1.0f / 6.0f) && Near(AttrFloat(h, "beta", 0.5f), 0.5f);
}

struct Scan {
    GraphData& g;
    const std::vector<Node>& src;
    std::unordered_set<std::string> outputs;
    std::unordered_map<std::string, int> uses;
    std::vector<Node> out;
    bool se_off = false;
    bool se_any_size = false;
    std::int64_t se_min = 32;

    Scan(GraphData& graph, const std::vector<Node>& nodes) : g(graph), src(nodes) {
        outputs.insert(g.outputs.begin(), g.outputs.end());
        for (const Node& n : src)
            for (const auto& in : n.inputs)
                if (!in.empty()) ++uses[in];
        out.reserve(src.size());
    }

    // The node k places after p, when it exists.
    const Node* At(std::size_t p, std::size_t k) const {
        return p + k < src.size() ? &src[p + k] : nullptr;
    }
    int Uses(const std::string& name) const {
        auto it = uses.find(name);
        return it == uses.end() ? 0 : it->second;
    }
    bool Single(const std::string& name) const { return Uses(name) == 1; }
    bool Twice(const std::string& name) const { return Uses(name) == 2; }
    bool Output(const std::string& name) const { return outputs.count(name) != 0; }
    bool SingleInternal(const std::string& name) const { return Single(name) && !Output(name); }
    const Tensor* Init(const std::string& name) const {
        if (name.empty()) return nullptr;
        auto it = g.initializers.find(name);
        return it == g.initializers.end() ? nullptr : &it->second;
    }
    bool IsInit(const std::string& name) const { return Init(name) != nullptr; }
    const Tensor* Scalar(const std::string& name) const {
        const Tensor* t = Init(name);
        return t && t->data.size() == 1 ? t : nullptr;
    }
    bool ScalarNear(const std::string& name, float v) const {
        const Tensor* t = Scalar(name);
        return t && std::fabs(t->data[0] - v) < 1e-5f;
    }
    // Stores a made tensor under prefix + position unless the name is taken; returns the name.
    std::string Insert(const std::string& prefix, std::size_t p, Tensor t) {
        std::string name = prefix + std::to_string(p);
        g.initializers.try_emplace(name, std::move(t));
        return name;
    }
    std::size_t Emit(Node n, std::size_t consumed) {
        out.push_back(std::move(n));
        return consumed;
    }
};

inline bool Is(const Node* n, const char* op) {
    return n && n->op_type == op;
}

inline bool OneOut(const Node& n) {
    return n.outputs.size() == 1;
}

// The other input of a two-input node, or "" when it does not read name or is not binary.
inline std::string OtherOperand(const Node& n, const std::string& name) {
    if (n.inputs.size() != 2) return "";
    if (n.inputs[0] == name) return n.inputs[1];
    if (n.inputs[1] == name) return n.inputs[0];
    return "";
}

inline bool Reads(const Node& n, const std::string& a, const std::string& b) {
    return n.inputs.size() == 2
           && ((n.inputs[0] == a && n.inputs[1] == b) || (n.inputs[0] == b && n.inputs[1] == a));
}

inline Node Copy(const Node& base, const char* op, std::string name,
                 std::vector<std::string> outputs) {
    Node n(base);
    n.op_type = op;
    n.name = std::move(name);
    n.outputs = std::move(outputs);
    return n;
}

inline Node Fresh(const char* op, std::string name, std::vector<std::string> inputs,
                  std::vector<std::string> outputs) {
    Node n;
    n.op_type = op;
    n.name = std::move(name);
    n.inputs = std::move(inputs);
    n.outputs = std::move(outputs);
    return n;
}

// The rewrite-scan frame: at each position `rewrite` appends its product and returns how many
// source nodes it took, or 0, and the node is then copied unchanged. On an exception the node
// list is left as it was.
template <typename Rewrite, typename Setup>
void RunScan(GraphData& g, Rewrite rewrite, Setup setup) {
    const std::vector<Node> source = std::move(g.nodes);
    g.nodes = {};
    Scan s(g, source);
    setup(s);
    try {
        for (std::size_t p = 0; p < source.size();) {
            std::size_t consumed = rewrite(s, p);
            if (consumed == 0) {
                s.out.push_back(source[p]);
                consumed = 1;
            }
            p += consumed;
        }
    } catch (...) {
        g.nodes = source;
        throw;
    }
    g.nodes = std::move(s.out);
}

template <typename Rewrite>
void RunScan(GraphData& g, Rewrite rewrite) {
    RunScan(g, rewrite, [](Scan&) {});
}

}  // namespace zizir::detail::fusion
