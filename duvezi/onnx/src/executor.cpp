#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "zizir/kernels/kernels.h"
#include "zizir/operators.h"
#include "zizir/vuri_rezi_impl.h"

namespace zizir::detail {

namespace k = kernels;

namespace {

using Clock = std::chrono::steady_clock;
using ValueTable = std::unordered_map<std::string, Tensor>;

bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

double Ms(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count())
           * 1e-6;
}

struct Profile {
    bool on = false;
    std::unordered_map<std::string, double> ms;
    std::unordered_map<std::string, std::uint64_t> count;

    void Add(const std::string& key, double t) {
        ms[key] += t;
        count[key] += 1;
    }
    void Print(const char* header) const {
        std::vector<std::pair<std::string, double>> rows(ms.begin(), ms.end());
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.second > b.second; });
        std::ostringstream out;
        out << header;
        for (const auto& [key, total] : rows) {
            out << "  " << key << " x" << count.at(key) << ": " << total << "\n";
        }
        std::cerr << out.str();
    }
};

std::string ProfileKey(const Node& n) {
    return n.name.empty() ? n.op_type : n.op_type + ":" + n.name;
}

// The per-call state shared by Run and RunCtcTop1.
struct RunState {
    const VuriRezi::Impl& impl;
    const std::unordered_map<std::string, std::uint64_t>& index;
    std::vector<std::uint16_t> remaining;
    ValueTable table;
    Profile profile;

    RunState(const VuriRezi::Impl& i, const std::unordered_map<std::string, std::uint64_t>& idx,
             const std::vector<std::uint16_t>& init)
        : impl(i), index(idx), remaining(init) {
        table.reserve(impl.graph.inputs.size() + impl.graph.nodes.size());
    }

    bool IsInit(const std::string& name) const { return impl.graph.initializers.count(name) != 0; }

    const Tensor* Find(const std::string& name) const {
        auto it = table.find(name);
        if (it != table.end()) return &it->second;
        auto jt = impl.graph.initializers.find(name);
        return jt == impl.graph.initializers.end() ? nullptr : &jt->second;
    }

    std::uint16_t* Count(const std::string& name) {
        auto it = index.find(name);
        return it == index.end() ? nullptr : &remaining[it->second];
    }

    void Release(const std::string& name) {
        if (name.empty() || IsInit(name)) return;
        std::uint16_t* c = Count(name);
        if (!c || *c == 0) return;
        if (--*c == 0) table.erase(name);
    }

    void Consume(const std::string& name) {
        if (std::uint16_t* c = Count(name)) *c = 0;
    }

    // In the table with exactly one remaining reader (this node).
    Tensor* Candidate(const std::string& name) {
        if (name.empty()) return nullptr;
        auto it = table.find(name);
        if (it == table.end()) return nullptr;
        std::uint16_t* c = Count(name);
        if (!c || *c != 1) return nullptr;
        return &it->second;
    }

    bool GuardedOutput(const Node& n) const {
        return n.outputs.size() == 1 && !impl.graph_output_names.count(n.outputs[0]);
    }

    void Handover(const std::string& from, const std::string& to) {
        auto nh = table.extract(from);
        nh.key() = to;
        auto res = table.insert(std::move(nh));
        if (!res.inserted) {
            res.position->second = std::move(res.node.mapped());
        }
    }

    void Store(const std::string& name, Tensor&& t) {
        auto it = table.find(name);
        if (it == table.end()) {
            table.emplace(name, std::move(t));
        } else {
            it->second = std::move(t);
        }
    }

    void Gather(const Node& n, Inputs& args) const {
        args.clear();
        for (const auto& in : n.inputs) {
            if (in.empty()) {
                args.push_back(nullptr);
                continue;
            }
            const Tensor* t = Find(in);
            if (!t) Fail("missing node value " + in);
            args.push_back(t);
        }
    }

    void Bind(std::unordered_map<std::string, Tensor>& inputs) {
        // Kernels trust that a tensor holds as many values as its shape says; a caller's
        // tensor that does not would be read past its end.
        auto check = [](const std::string& name, const Tensor& t) {
            if (Elements(t.shape) != t.data.size()) Fail("input tensor size mismatch " + name);
        };
        for (const auto& name : impl.graph.inputs) {
            auto it = inputs.find(name);
            if (it == inputs.end()) Fail("missing input " + name);
            check(name, it->second);
        }
        for (auto& [name, t] : inputs) {
            if (!t.data.empty()) check(name, t);
        }
        for (const auto& name : impl.graph.inputs) {
            auto it = inputs.find(name);
            table.insert_or_assign(name, std::move(it->second));
            inputs.erase(it);
        }
        for (auto& [name, t] : inputs) {
            if (!t.data.empty() && !table.count(name)) table.emplace(name, std::move(t));
        }
    }

    bool SkipRule(const Node& n) {
        if (n.outputs.empty() || !table.count(n.outputs[0])) return false;
        for (const auto& in : n.inputs) {
            if (in.empty() || IsInit(in)) continue;
            std::uint16_t* c = Count(in);
            if (c && *c > 0) --*c;
        }
        return true;
    }
};

void CheckpointLine(const std::string& name, const Tensor& t, bool range) {
    std::ostringstream out;
    out << "CPU checkpoint " << name << " shape=";
    for (std::int64_t d : t.shape)
        out << d << ",";
    if (range && !t.data.empty()) {
        std::size_t lo = 0, hi = 0;
        for (std::size_t i = 1; i < t.data.size(); ++i) {
            if (t.data[i] < t.data[lo]) lo = i;
            if (t.data[i] >= t.data[hi]) hi = i;
        }
        out << " range=" << t.data[lo] << "," << t.data[hi];
    }
    out << " values=";
    for (std::size_t i = 0; i < t.data.size() && i < 8; ++i)
        out << t.data[i] << ",";
    out << "\n";
    std::cerr << out.str();
}

bool CheckpointMatches(const std::string& name) {
    const char* v = std::getenv("ZUZAR_CPU_CHECKPOINT");
    return v != nullptr && name == v;
}

// Right-broadcast test of the in-place binary path; returns inner or 0.
std::uint64_t RightBroadcastInner(const std::vector<std::int64_t>& xs,
                                  const std::vector<std::int64_t>& os, std::uint64_t n) {
    if (os.size() > xs.size()) return 0;
    const std::size_t shift = xs.size() - os.size();
    auto oext = [&](std::size_t i) -> std::int64_t { return i < shift ? 1 : os[i - shift]; };
    std::ptrdiff_t kax = -1;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (oext(i) != 1) kax = static_cast<std::ptrdiff_t>(i);
    }
    if (kax < 0) return 0;
    std::uint64_t inner = 1;
    for (std::size_t i = static_cast<std::size_t>(kax) + 1; i < xs.size(); ++i)
        inner *= static_cast<std::uint64_t>(xs[i]);
    if (inner <= 1 || n % inner != 0) return 0;
    std::size_t i = 0;
    while (i <= static_cast<std::size_t>(kax) && oext(i) == 1)
        ++i;
    for (; i <= static_cast<std::size_t>(kax); ++i) {
        if (oext(i) != xs[i]) return 0;
    }
    return inner;
}

std::vector<std::int64_t> AxesOf(const Node& n, RunState& s, bool& found) {
    found = true;
    std::vector<std::int64_t> axes = AttrInts(n, "axes", {});
    if (axes.empty() && n.inputs.size() > 1 && !n.inputs[1].empty()) {
        const Tensor* t = s.Find(n.inputs[1]);
        if (!t) {
            found = false;
            return axes;
        }
        for (float v : t->data)
            axes.push_back(static_cast<std::int32_t>(v));
    }
    return axes;
}

std::vector<std::int64_t> InplaceShape(OpKind kind, const Node& n, RunState& s, const Tensor& x) {
    const std::uint64_t count = x.data.size();
    if (kind == OpKind::Reshape) {
        const Tensor* spec = n.inputs.size() > 1 ? s.Find(n.inputs[1]) : nullptr;
        if (!spec) Fail("missing reshape spec");
        std::vector<std::int64_t> shape;
        std::ptrdiff_t inferred = -1;
        std::uint64_t product = 1;
        for (std::size_t j = 0; j < spec->data.size(); ++j) {
            std::int64_t d = static_cast<std::int64_t>(spec->data[j]);
            if (d == 0) {
                if (j >= x.shape.size()) Fail("reshape mismatch");
                d = x.shape[j];
            }
            if (d == -1) {
                if (inferred >= 0) Fail("multiple reshape inferred dimensions");
                inferred = static_cast<std::ptrdiff_t>(j);
                shape.push_back(1);
                continue;
            }
            shape.push_back(d);
            product *= static_cast<std::uint64_t>(d);
        }
        if (inferred >= 0) {
            if (product == 0) Fail("reshape mismatch");
            shape[static_cast<std::size_t>(inferred)] = static_cast<std::int64_t>(count / product);
        }
        if (Elements(shape) != count) Fail("reshape mismatch");
        return shape;
    }
    bool found = true;
    const std::vector<std::int64_t> axes = AxesOf(n, s, found);
    if (!found) Fail("missing squeeze axes");
    const std::int32_t rank = static_cast<std::int32_t>(x.shape.size());
    if (kind == OpKind::Squeeze) {
        std::vector<bool> drop(static_cast<std::size_t>(rank), false);
        if (axes.empty()) {
            for (std::int32_t i = 0; i < rank; ++i)
                drop[static_cast<std::size_t>(i)] = x.shape[static_cast<std::size_t>(i)] == 1;
        }
        for (std::int64_t a : axes) {
            std::int32_t ax = static_cast<std::int32_t>(a);
            if (ax < 0) ax += rank;
            if (ax < 0 || ax >= rank) Fail("axis out of range");
            if (x.shape[static_cast<std::size_t>(ax)] != 1) Fail("squeeze non-unit axis");
            drop[static_cast<std::size_t>(ax)] = true;
        }
        std::vector<std::int64_t> shape;
        for (std::int32_t i = 0; i < rank; ++i)
            if (!drop[static_cast<std::size_t>(i)])
                shape.push_back(x.shape[static_cast<std::size_t>(i)]);
        return shape;
    }
    const std::int32_t orank = rank + static_cast<std::int32_t>(axes.size());
    std::vector<std::int32_t> norm;
    for (std::int64_t a : axes) {
        std::int32_t ax = static_cast<std::int32_t>(a);
        if (ax < 0) ax += orank;
        if (ax < 0 || ax >= orank) Fail("unsqueeze axis");
        norm.push_back(ax);
    }
    std::sort(norm.begin(), norm.end());
    std::vector<std::int64_t> shape = x.shape;
    for (std::int32_t ax : norm)
        shape.insert(
            shape.begin() + std::min<std::ptrdiff_t>(ax, static_cast<std::ptrdiff_t>(shape.size())),
            1);
    return shape;
}

// Which in-place paths a loop offers; RunCtcTop1 leaves out Softmax and Sigmoid.
struct InplaceOptions {
    bool softmax = true;
    bool sigmoid = true;
    bool layernorm = true;
    bool checkpoints = true;
};

// The in-place steps: each works on the node's first input when this node is its last reader
// and returns whether it completed the node (false leaves it to the general path untouched).

bool InplaceSeGateMul(const Node& n, RunState& s, Inputs& args, const InplaceOptions& opt) {
    if (n.inputs.size() != 5 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    s.Gather(n, args);
    SqueezeExcitationGateMulInplace(n, args, *x);
    s.Handover(x_name, n.outputs[0]);
    if (opt.checkpoints && CheckpointMatches(n.outputs[0]))
        DumpTensorFile(s.table.at(n.outputs[0]));
    s.Consume(x_name);
    return true;
}

bool InplaceAveragePool(const Node& n, RunState& s) {
    if (n.inputs.size() != 1 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x || !AveragePool3x2ValidInplace(n, *x)) return false;
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    return true;
}

// Add and Mul may write into either operand, Sub and Div only into the first.
bool InplaceBinary(const Node& n, RunState& s, k::BinaryOp op) {
    if (n.inputs.size() != 2 || !s.GuardedOutput(n)) return false;
    const Backend backend = s.impl.backend;
    std::size_t target = 0;
    Tensor* x = s.Candidate(n.inputs[0]);
    if (!x && (op == k::BinaryOp::Add || op == k::BinaryOp::Mul)) {
        x = s.Candidate(n.inputs[1]);
        target = 1;
    }
    if (!x) return false;
    // A second operand that is neither a constant nor a counted value cannot be released.
    if (!s.IsInit(n.inputs[1]) && !s.Count(n.inputs[1])) return false;
    const std::string& other_name = n.inputs[1 - target];
    const Tensor* other = s.Find(other_name);
    if (!other || other == x) return false;
    const std::uint64_t cnt = x->data.size();
    const int code = static_cast<int>(op);
    const bool other_const = s.IsInit(other_name);
    if (other->data.size() == 1) {
        k::BinaryScalar(x->data.data(), x->data.data(), cnt, other->data[0], op, false);
    } else if (x->shape == other->shape) {
        if (!TryHybridVulkanBinaryInplace(backend, *x, *other, code, other_const))
            k::BinaryInplace(x->data.data(), other->data.data(), cnt, op);
    } else {
        const std::uint64_t inner = RightBroadcastInner(x->shape, other->shape, cnt);
        if (!inner) return false;
        if (!TryHybridVulkanBinaryBroadcastRightInplace(backend, *x, *other, inner, code,
                                                        other_const))
            k::BinaryBroadcastRightInplace(x->data.data(), other->data.data(), cnt, inner,
                                           other->data.size(), op);
    }
    const std::string in_place = n.inputs[target];
    s.Handover(in_place, n.outputs[0]);
    s.Consume(in_place);
    if (!other_const) s.Release(other_name);
    return true;
}

// x ^ 2 as a square.
bool InplacePowSquare(const Node& n, RunState& s) {
    if (n.inputs.size() != 2 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    const Tensor* e = s.Find(n.inputs[1]);
    if (!e || e->data.size() != 1 || e->data[0] != 2.0f) return false;
    k::Square(x->data.data(), x->data.data(), x->data.size());
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    if (!s.IsInit(n.inputs[1])) s.Release(n.inputs[1]);
    return true;
}

// Relu, FusedGelu, HardSigmoid, FusedHardSwish and FusedScaleShift.
bool InplaceActivation(OpKind kind, const Node& n, RunState& s) {
    if (n.inputs.size() != 1 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    float* d = x->data.data();
    const std::uint64_t cnt = x->data.size();
    switch (kind) {
        case OpKind::Relu:
            k::Relu(d, d, cnt);
            break;
        case OpKind::FusedGelu: {
            const std::uint64_t per = x->shape.empty() || x->shape[0] == 0
                                          ? cnt
                                          : cnt / static_cast<std::uint64_t>(x->shape[0]);
            k::Gelu(d, d, cnt, per);
            break;
        }
        case OpKind::HardSigmoid: {
            const float alpha = HasAttr(n, "alpha") ? Attr(n, "alpha").f : 0.2f;
            const float beta = HasAttr(n, "beta") ? Attr(n, "beta").f : 0.5f;
            k::HardSigmoid(d, d, cnt, alpha, beta);
            break;
        }
        case OpKind::FusedHardSwish:
            k::HardSwish(d, d, cnt);
            break;
        default:
            k::ScaleShift(d, d, cnt, Attr(n, "scale").f, Attr(n, "shift").f);
            break;
    }
    s.Handover(x_name, n.outputs[0]);
    return true;
}

// Concat appended to its first input's buffer.
bool InplaceConcat(const Node& n, RunState& s, Inputs& args) {
    const std::size_t ni = n.inputs.size();
    if (ni < 2 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    args.clear();
    for (const auto& in : n.inputs) {
        const Tensor* t = in.empty() ? nullptr : s.Find(in);
        if (!t) return false;
        args.push_back(t);
    }
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == x) return false;
    if (!ConcatIntoFirst(n, args, *x)) return false;
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    for (std::size_t i = 1; i < ni; ++i)
        s.Release(n.inputs[i]);
    return true;
}

// Softmax over the last non-unit axis, row by row.
bool InplaceSoftmax(const Node& n, RunState& s) {
    if (n.inputs.size() != 1 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x || x->shape.empty()) return false;
    const std::int32_t rank = static_cast<std::int32_t>(x->shape.size());
    const std::int32_t axis = Axis(AttrInt(n, "axis", s.impl.graph.opset < 13 ? 1 : -1), rank);
    const std::vector<std::int64_t> after(x->shape.begin() + axis + 1, x->shape.end());
    if (Elements(after) != 1) return false;
    const std::uint64_t d = static_cast<std::uint64_t>(x->shape[static_cast<std::size_t>(axis)]);
    const std::uint64_t cnt = x->data.size();
    if (d == 0 || cnt % d != 0) return false;
    k::SoftmaxRowsInplace(x->data.data(), cnt / d, d);
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    return true;
}

bool InplaceBatchNorm(const Node& n, RunState& s, Inputs& args) {
    if (n.inputs.size() != 5 || EnvSet("ZUZAR_DISABLE_BATCHNORM_INPLACE") || !s.GuardedOutput(n))
        return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    s.Gather(n, args);
    BatchNormInplace(n, args, *x);
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    for (std::size_t i = 1; i < 5; ++i)
        s.Release(n.inputs[i]);
    return true;
}

bool InplaceLayerNorm(const Node& n, RunState& s) {
    if (n.inputs.size() != 3 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x || x->shape.empty() || x->shape.back() == 0) return false;
    const std::uint64_t C = static_cast<std::uint64_t>(x->shape.back());
    const Tensor* scale = s.Find(n.inputs[1]);
    const Tensor* bias = s.Find(n.inputs[2]);
    if (!scale || !bias || scale->data.size() != C || bias->data.size() != C
        || x->data.size() % C != 0)
        return false;
    k::LayerNorm(x->data.data(), x->data.data(), scale->data.data(), bias->data.data(),
                 x->data.size() / C, C, Attr(n, "epsilon").f);
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    s.Release(n.inputs[1]);
    s.Release(n.inputs[2]);
    return true;
}

bool InplaceBatchNormSwishAdd(const Node& n, RunState& s, Inputs& args) {
    if (n.inputs.size() != 4 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    auto rt = s.table.find(n.inputs[3]);
    if (rt == s.table.end() || rt->second.shape != x->shape) return false;
    s.Gather(n, args);
    const bool cp = s.IsInit(n.inputs[1]) && s.IsInit(n.inputs[2]);
    if (!TryHybridVulkanChannelAffineSwishAddInplace(s.impl.backend, *x, *args[1], *args[2],
                                                     *args[3], cp))
        BatchNormSwishAddInplace(args, *x);
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    s.Release(n.inputs[3]);
    return true;
}

// FusedBatchNormSwish, FusedBatchNormHardSwish and FusedBatchNormGelu.
bool InplaceBatchNormActivation(OpKind kind, const Node& n, RunState& s, Inputs& args) {
    if (n.inputs.size() != 3 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    if (x->shape.size() < 2 || x->shape[0] == 0 || x->shape[1] == 0) return false;
    s.Gather(n, args);
    const Backend backend = s.impl.backend;
    const bool cp = s.IsInit(n.inputs[1]) && s.IsInit(n.inputs[2]);
    const std::uint64_t cnt = x->data.size();
    if (kind == OpKind::FusedBatchNormSwish) {
        if (EnvSet("ZUZAR_DISABLE_BN_SWISH_INPLACE")) {
            Tensor r = BatchNormSwish(n, args);
            *x = std::move(r);
        } else if (!TryHybridVulkanChannelAffineSwishInplace(backend, *x, *args[1], *args[2], cp)) {
            BatchNormSwishInplace(n, args, *x);
        }
    } else if (kind == OpKind::FusedBatchNormHardSwish) {
        if (!TryHybridVulkanChannelAffineInplace(backend, *x, *args[1], *args[2], cp)) {
            const int N = static_cast<int>(x->shape[0]), C = static_cast<int>(x->shape[1]);
            if (args[1]->data.size() != static_cast<std::size_t>(C)
                || args[2]->data.size() != static_cast<std::size_t>(C))
                Fail("BatchNormalization coefficients");
            k::BatchNormAffine(
                x->data.data(), x->data.data(), args[1]->data.data(), args[2]->data.data(), N, C,
                cnt / (static_cast<std::uint64_t>(N) * static_cast<std::uint64_t>(C)));
        }
        k::HardSwish(x->data.data(), x->data.data(), cnt);
    } else {
        if (TryHybridVulkanChannelAffineInplace(backend, *x, *args[1], *args[2], cp)) {
            k::Gelu(x->data.data(), x->data.data(), cnt,
                    cnt / static_cast<std::uint64_t>(x->shape[0]));
        } else {
            BatchNormGeluInplace(n, args, *x);
        }
    }
    s.Handover(x_name, n.outputs[0]);
    return true;
}

bool InplaceSigmoid(const Node& n, RunState& s) {
    if (n.inputs.size() != 1 || n.outputs.size() != 1) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    k::Sigmoid(x->data.data(), x->data.data(), x->data.size());
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    return true;
}

// Reshape, Squeeze and Unsqueeze only relabel the buffer.
bool InplaceReshape(OpKind kind, const Node& n, RunState& s) {
    if (n.inputs.empty() || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x) return false;
    x->shape = InplaceShape(kind, n, s, *x);
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    return true;
}

bool InplaceExpandGeluProjectAdd(const Node& n, RunState& s) {
    if (n.inputs.size() != 5 || !s.GuardedOutput(n)) return false;
    const std::string& x_name = n.inputs[0];
    Tensor* x = s.Candidate(x_name);
    if (!x || x->shape.size() != 4) return false;
    auto init = [&](std::size_t i) -> const Tensor* {
        if (n.inputs[i].empty()) return nullptr;
        auto it = s.impl.graph.initializers.find(n.inputs[i]);
        return it == s.impl.graph.initializers.end() ? nullptr : &it->second;
    };
    const Tensor* W1 = init(1);
    const Tensor* W2 = init(3);
    if (!W1 || !W2 || W1->shape.size() != 4 || W2->shape.size() != 4) return false;
    const std::int64_t C = x->shape[1], E = W1->shape[0];
    if (W1->shape != std::vector<std::int64_t>{E, C, 1, 1}
        || W2->shape != std::vector<std::int64_t>{C, E, 1, 1})
        return false;
    const Tensor* b1 = init(2);
    const Tensor* b2 = init(4);
    if (!n.inputs[2].empty() && (!b1 || b1->data.size() != static_cast<std::uint64_t>(E)))
        return false;
    if (!n.inputs[4].empty() && (!b2 || b2->data.size() != static_cast<std::uint64_t>(C)))
        return false;
    if (AttrInt(n, "group", 1) != 1 || AttrStr(n, "auto_pad", "NOTSET") != "NOTSET") return false;
    const std::uint64_t plane = static_cast<std::uint64_t>(x->shape[2] * x->shape[3]);
    for (std::int64_t b = 0; b < x->shape[0]; ++b) {
        float* xb = x->data.data() + static_cast<std::uint64_t>(b * C) * plane;
        k::ExpandGeluProjectAdd(xb, xb, W1->data.data(), b1 ? b1->data.data() : nullptr,
                                W2->data.data(), b2 ? b2->data.data() : nullptr,
                                static_cast<int>(C), static_cast<int>(E), plane);
    }
    s.Handover(x_name, n.outputs[0]);
    s.Consume(x_name);
    return true;
}

// Tries the in-place step of the node's operator; true when it completed the node.
bool TryInplace(OpKind kind, const Node& n, RunState& s, Inputs& args, const InplaceOptions& opt) {
    const Clock::time_point t0 = s.profile.on ? Clock::now() : Clock::time_point{};
    bool done = false;
    switch (kind) {
        case OpKind::FusedSEGateMul:
            done = InplaceSeGateMul(n, s, args, opt);
            break;
        case OpKind::AveragePool:
            done = InplaceAveragePool(n, s);
            break;
        case OpKind::Add:
            done = InplaceBinary(n, s, k::BinaryOp::Add);
            break;
        case OpKind::Sub:
            done = InplaceBinary(n, s, k::BinaryOp::Sub);
            break;
        case OpKind::Mul:
            done = InplaceBinary(n, s, k::BinaryOp::Mul);
            break;
        case OpKind::Div:
            done = InplaceBinary(n, s, k::BinaryOp::Div);
            break;
        case OpKind::Pow:
            done = InplacePowSquare(n, s);
            break;
        case OpKind::Relu:
        case OpKind::FusedGelu:
        case OpKind::HardSigmoid:
        case OpKind::FusedHardSwish:
        case OpKind::FusedScaleShift:
            done = InplaceActivation(kind, n, s);
            break;
        case OpKind::Concat:
            done = InplaceConcat(n, s, args);
            break;
        case OpKind::Softmax:
            done = opt.softmax && InplaceSoftmax(n, s);
            break;
        case OpKind::BatchNormalization:
            done = InplaceBatchNorm(n, s, args);
            break;
        case OpKind::FusedLayerNorm:
            done = opt.layernorm && InplaceLayerNorm(n, s);
            break;
        case OpKind::FusedBatchNormSwishAdd:
            done = InplaceBatchNormSwishAdd(n, s, args);
            break;
        case OpKind::FusedBatchNormSwish:
        case OpKind::FusedBatchNormHardSwish:
        case OpKind::FusedBatchNormGelu:
            done = InplaceBatchNormActivation(kind, n, s, args);
            break;
        case OpKind::Sigmoid:
            done = opt.sigmoid && InplaceSigmoid(n, s);
            break;
        case OpKind::Reshape:
        case OpKind::Squeeze:
        case OpKind::Unsqueeze:
            done = InplaceReshape(kind, n, s);
            break;
        case OpKind::FusedExpandGeluProjectAdd:
            done = InplaceExpandGeluProjectAdd(n, s);
            break;
        default:
            return false;
    }
    if (done && s.profile.on) s.profile.Add(ProfileKey(n), Ms(t0, Clock::now()));
    return done;
}

bool StemTailDisabled() {
    static const bool stem_tail_disabled = EnvSet("ZUZAR_DISABLE_DET_STEM_TAIL");
    return stem_tail_disabled;
}

bool ConvWaveOn() {
    static const bool conv_wave =
        EnvSet("ZUZAR_ENABLE_CONV_WAVE") && !EnvSet("ZUZAR_DISABLE_CONV_WAVE");
    return conv_wave;
}

bool SameUpper2x2(const Node& n) {
    const auto ks = AttrInts(n, "kernel_shape", {2, 2});
    const auto st = AttrInts(n, "strides", {1, 1});
    if (ks.size() < 2 || ks[0] != 2 || ks[1] != 2 || st.size() < 2 || st[0] != 1 || st[1] != 1)
        return false;
    return AttrStr(n, "auto_pad", "") == "SAME_UPPER"
           || AttrInts(n, "pads", {}) == std::vector<std::int64_t>{0, 0, 1, 1};
}

bool TryStemTail(const GraphData& g, std::size_t i, RunState& s) {
    if (StemTailDisabled() || i + 2 >= g.nodes.size()) return false;
    const Node& n0 = g.nodes[i];
    const Node& n1 = g.nodes[i + 1];
    const Node& n2 = g.nodes[i + 2];
    const std::vector<OpKind>& kinds = s.impl.kinds;
    if (kinds[i] != OpKind::FusedConvRelu || kinds[i + 1] != OpKind::FusedConvRelu) return false;
    const bool tail_relu = kinds[i + 2] == OpKind::FusedMaxPoolConcatConvRelu;
    if (kinds[i + 2] != OpKind::FusedMaxPoolConcatConv && !tail_relu) return false;
    for (const Node* n : {&n0, &n1, &n2})
        if (n->outputs.size() != 1 || n->inputs.size() < 3) return false;
    if (n1.inputs[0] != n0.outputs[0] || s.impl.graph_output_names.count(n0.outputs[0])
        || s.impl.graph_output_names.count(n1.outputs[0]))
        return false;
    std::uint16_t* c0 = s.Count(n0.outputs[0]);
    std::uint16_t* c1 = s.Count(n1.outputs[0]);
    if (!c0 || !c1 || *c0 != 1 || *c1 != 1) return false;
    auto xt = s.table.find(n0.inputs[0]);
    if (xt == s.table.end()) return false;
    const Tensor& x = xt->second;
    if (x.shape.size() != 4 || x.shape[0] != 1 || x.shape[1] != 16) return false;
    auto init = [&](const std::string& name) -> const Tensor* {
        auto it = g.initializers.find(name);
        return it == g.initializers.end() ? nullptr : &it->second;
    };
    const Tensor *W0 = init(n0.inputs[1]), *b0 = init(n0.inputs[2]);
    const Tensor *W1 = init(n1.inputs[1]), *b1 = init(n1.inputs[2]);
    if (!W0 || !b0 || !W1 || !b1) return false;
    if (W0->shape != std::vector<std::int64_t>{8, 16, 2, 2}
        || W1->shape != std::vector<std::int64_t>{16, 8, 2, 2} || b0->data.size() != 8
        || b1->data.size() != 16)
        return false;
    const Tensor* last = init(n2.inputs.back());
    const Tensor* W2 = nullptr;
    const Tensor* b2 = nullptr;
    if (last && last->shape.size() == 1) {
        b2 = last;
        W2 = init(n2.inputs[n2.inputs.size() - 2]);
    } else {
        W2 = last;
    }
    if (!W2 || W2->shape != std::vector<std::int64_t>{16, 32, 3, 3}) return false;
    if (b2 && b2->data.size() != 16) return false;
    bool has_x = false, has_n1 = false;
    int dynamic = 0;
    for (const auto& in : n2.inputs) {
        if (in.empty()) continue;
        if (in == n0.inputs[0]) has_x = true;
        if (in == n1.outputs[0]) has_n1 = true;
        if (!g.initializers.count(in)) ++dynamic;
    }
    if (!has_x || !has_n1 || dynamic != 2) return false;
    const auto st = AttrInts(n2, "strides", {1, 1});
    const auto pd = AttrInts(n2, "pads", {0, 0, 0, 0});
    if (st.size() < 2 || st[0] != 2 || st[1] != 2 || pd.size() < 4 || pd[0] != 1 || pd[1] != 1
        || pd[2] != 1 || pd[3] != 1)
        return false;
    if (!SameUpper2x2(n0) || !SameUpper2x2(n1)) return false;
    const int H = static_cast<int>(x.shape[2]), W = static_cast<int>(x.shape[3]);
    if (!(H > 511 && W > 63) || !k::HostHasAvxDetStem()) return false;
    const int Ho = (H - 1) / 2 + 1, Wo = (W - 1) / 2 + 1;
    const Clock::time_point t0 = s.profile.on ? Clock::now() : Clock::time_point{};
    Tensor result({1, 16, Ho, Wo}, PooledActivation(static_cast<std::size_t>(16) * Ho * Wo));
    if (!k::DetStemTail(result.data.data(), x.data.data(), W0->data.data(), b0->data.data(),
                        W1->data.data(), b1->data.data(), W2->data.data(),
                        b2 ? b2->data.data() : nullptr, H, W, tail_relu))
        return false;
    if (s.profile.on) s.profile.Add("FusedDetStemTail", Ms(t0, Clock::now()));
    s.table.insert_or_assign(n0.outputs[0], Tensor());
    s.table.insert_or_assign(n1.outputs[0], Tensor());
    s.table.insert_or_assign(n2.outputs[0], std::move(result));
    for (const auto& in : n0.inputs)
        s.Release(in);
    return true;
}

bool ConstantWeights(const Node& n, const RunState& s) {
    return n.inputs.size() > 2 && s.IsInit(n.inputs[1]) && s.IsInit(n.inputs[2]);
}

bool WaveMember(OpKind kind, const Node& n, const RunState& s) {
    if ((kind != OpKind::FusedConvRelu && kind != OpKind::Conv) || n.outputs.size() != 1
        || n.inputs.size() < 2)
        return false;
    auto it = s.impl.graph.initializers.find(n.inputs[1]);
    if (it == s.impl.graph.initializers.end()) return false;
    const auto& sh = it->second.shape;
    return sh.size() == 4 && sh[2] == 1 && sh[3] == 1 && AttrInt(n, "group", 1) == 1;
}

bool Available(const Node& n, const RunState& s) {
    for (const auto& in : n.inputs)
        if (!in.empty() && !s.Find(in)) return false;
    return true;
}

bool TryConvWave(const GraphData& g, std::size_t i, RunState& s) {
    if (!ConvWaveOn()) return false;
    const Node& first = g.nodes[i];
    const std::vector<OpKind>& kinds = s.impl.kinds;
    if (!WaveMember(kinds[i], first, s) || !Available(first, s)) return false;
    std::vector<std::size_t> wave{i};
    std::unordered_set<std::string> outs{first.outputs[0]};
    for (std::size_t j = i + 1; j < g.nodes.size() && wave.size() < 8; ++j) {
        const Node& n = g.nodes[j];
        if (!n.outputs.empty() && s.table.count(n.outputs[0])) continue;
        if (!WaveMember(kinds[j], n, s) || !Available(n, s)) continue;
        bool reads_wave = false;
        for (const auto& in : n.inputs)
            reads_wave |= outs.count(in) != 0;
        if (reads_wave) continue;
        wave.push_back(j);
        outs.insert(n.outputs[0]);
    }
    if (wave.size() == 1) return false;
    std::vector<Inputs> args(wave.size());
    std::vector<bool> cw(wave.size());
    for (std::size_t w = 0; w < wave.size(); ++w) {
        const Node& n = g.nodes[wave[w]];
        for (const auto& in : n.inputs)
            args[w].push_back(in.empty() ? nullptr : s.Find(in));
        cw[w] = ConstantWeights(n, s);
    }
    std::vector<Tensor> results(wave.size());
    const Clock::time_point t0 = s.profile.on ? Clock::now() : Clock::time_point{};
    k::ParallelForRange(static_cast<int>(wave.size()), [&](int b, int e) {
        for (int w = b; w < e; ++w) {
            const std::size_t wi = static_cast<std::size_t>(w);
            results[wi] = Execute(kinds[wave[wi]], g.nodes[wave[wi]], args[wi], g.opset,
                                  s.impl.backend, cw[wi]);
        }
    });
    if (s.profile.on) s.profile.Add("ConvWave", Ms(t0, Clock::now()));
    for (std::size_t w = 0; w < wave.size(); ++w)
        s.Store(g.nodes[wave[w]].outputs[0], std::move(results[w]));
    for (const auto& in : first.inputs)
        s.Release(in);
    return true;
}

void RunQkvSplit(const Node& n, RunState& s, Inputs& args, bool checkpoints) {
    const Clock::time_point t0 = s.profile.on ? Clock::now() : Clock::time_point{};
    if (args.empty() || !args[0]) Fail("FusedQkvSplit shape");
    std::vector<Tensor> parts = QkvSplit(n, *args[0]);
    if (parts.size() != n.outputs.size()) Fail("FusedQkvSplit output count");
    if (s.profile.on) s.profile.Add(ProfileKey(n), Ms(t0, Clock::now()));
    for (std::size_t o = 0; o < parts.size(); ++o) {
        s.Store(n.outputs[o], std::move(parts[o]));
        if (checkpoints && CheckpointMatches(n.outputs[o]))
            CheckpointLine(n.outputs[o], s.table.at(n.outputs[o]), false);
    }
    for (const auto& in : n.inputs)
        s.Release(in);
}

// General path: gather, dispatch, store, release. Returns after the node is complete.
void GeneralPath(OpKind kind, const Node& n, RunState& s, Inputs& args, bool checkpoints) {
    const Clock::time_point t0 = s.profile.on ? Clock::now() : Clock::time_point{};
    Tensor result =
        Execute(kind, n, args, s.impl.graph.opset, s.impl.backend, ConstantWeights(n, s));
    if (s.profile.on) s.profile.Add(ProfileKey(n), Ms(t0, Clock::now()));
    if (n.outputs.size() != 1) Fail("multi-output node unsupported");
    s.Store(n.outputs[0], std::move(result));
    if (checkpoints && CheckpointMatches(n.outputs[0])) {
        const Tensor& t = s.table.at(n.outputs[0]);
        DumpTensorFile(t);
        CheckpointLine(n.outputs[0], t, true);
    }
    for (const auto& in : n.inputs)
        s.Release(in);
}

}  // namespace

namespace {

// The CPU run loop over one prepared graph.
std::unordered_map<std::string, Tensor> RunGraph(const VuriRezi::Impl& impl,
                                                 std::unordered_map<std::string, Tensor> inputs) {
    RunState s(impl, impl.value_index, impl.initial_remaining);
    s.profile.on = EnvSet("ZUZAR_PROFILE");
    s.Bind(inputs);
    const GraphData& g = impl.graph;
    Inputs args;
    args.reserve(8);
    const InplaceOptions opt;
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const Node& n = g.nodes[i];
        const OpKind kind = impl.kinds[i];
        if (s.SkipRule(n)) continue;
        if (TryStemTail(g, i, s)) continue;
        if (TryInplace(kind, n, s, args, opt)) continue;
        s.Gather(n, args);
        if (TryConvWave(g, i, s)) continue;
        if (kind == OpKind::FusedQkvSplit) {
            RunQkvSplit(n, s, args, true);
            continue;
        }
        GeneralPath(kind, n, s, args, true);
    }
    std::unordered_map<std::string, Tensor> result;
    for (const auto& name : g.outputs) {
        auto it = s.table.find(name);
        if (it != s.table.end()) {
            result.insert_or_assign(name, std::move(it->second));
            continue;
        }
        auto jt = g.initializers.find(name);
        if (jt == g.initializers.end()) Fail("missing graph output " + name);
        result.insert_or_assign(name, Tensor(jt->second));
    }
    if (s.profile.on) s.profile.Print("zuzar operator profile (ms):\n");
    return result;
}

// Fails when an output of the fused graph differs from the unfused graph's by more than
// tolerance x max(1, |unfused value|), naming the output and the first such value.
void CheckFusion(const std::unordered_map<std::string, Tensor>& fused,
                 const std::unordered_map<std::string, Tensor>& unfused, float tolerance) {
    for (const auto& [name, want] : unfused) {
        auto it = fused.find(name);
        if (it == fused.end()) Fail("fusion check: fused graph lacks output " + name);
        const Tensor& got = it->second;
        if (got.shape != want.shape)
            Fail("fusion check: output " + name + " shape " + ShapeDump(got.shape)
                 + " differs from unfused " + ShapeDump(want.shape));
        for (std::size_t i = 0; i < want.data.size(); ++i) {
            const float a = got.data[i], b = want.data[i];
            const bool nan_pair = std::isnan(a) && std::isnan(b);
            if (nan_pair || std::fabs(a - b) <= tolerance * std::max(1.0f, std::fabs(b))) continue;
            std::ostringstream out;
            out << "fusion check: output " << name << " value " << i << " is " << a << " fused and "
                << b << " unfused";
            Fail(out.str());
        }
    }
}

}  // namespace

// ---- Impl ------------------------------------------------------------------------------

VuriRezi::Impl::Impl(const std::string& model_path, Backend b, const PassOptions& passes)
    : graph(ParseModel(model_path, passes)), kinds(OpKindsOf(graph)), backend(b) {
    gpu_constants.max_load_factor(1.0f);
    use_counts.max_load_factor(1.0f);
    value_index.max_load_factor(1.0f);
    ctc_value_index.max_load_factor(1.0f);
    graph_output_names.max_load_factor(1.0f);
    gpu_constants.reserve(graph.initializers.size());
    graph_output_names.insert(graph.outputs.begin(), graph.outputs.end());
    for (const Node& n : graph.nodes) {
        for (const auto& in : n.inputs) {
            if (!in.empty() && !graph.initializers.count(in)) ++use_counts[in];
        }
    }
    for (const auto& out : graph.outputs) {
        if (!graph.initializers.count(out)) ++use_counts[out];
    }
    value_index.reserve(use_counts.size());
    ctc_value_index.reserve(use_counts.size());
    initial_remaining.reserve(use_counts.size());
    ctc_initial_remaining.reserve(use_counts.size());
    for (const auto& [name, count] : use_counts) {
        if (count >= 65536) Fail("dynamic tensor use count exceeds CTC executor limit");
        value_index.emplace(name, initial_remaining.size());
        initial_remaining.push_back(static_cast<std::uint16_t>(count));
        ctc_value_index.emplace(name, ctc_initial_remaining.size());
        ctc_initial_remaining.push_back(static_cast<std::uint16_t>(count));
    }
    if (const char* path = std::getenv("ZUZAR_DUMP_GRAPH")) {
        std::ofstream out(path, std::ios::trunc);
        if (out) {
            for (const Node& n : graph.nodes) {
                out << n.op_type << '\t' << n.name;
                if (!n.inputs.empty()) {
                    out << '\t';
                    for (std::size_t i = 0; i < n.inputs.size(); ++i) {
                        if (i) out << ',';
                        out << n.inputs[i];
                    }
                }
                out << '\n';
            }
        }
    }
    if (graph.outputs.size() == 1 && !graph.nodes.empty()) {
        const Node& last = graph.nodes.back();
        if (last.op_type == "Softmax" && last.inputs.size() == 1 && last.outputs.size() == 1
            && last.outputs[0] == graph.outputs[0]) {
            terminal_softmax = true;
            const std::int32_t axis = HasAttr(last, "axis")
                                          ? static_cast<std::int32_t>(Attr(last, "axis").i)
                                          : (graph.opset < 13 ? 1 : -1);
            softmax_last_axis = axis == 2 || axis == -1;
            if (softmax_last_axis && graph.nodes.size() >= 2) {
                const Node& prev = graph.nodes[graph.nodes.size() - 2];
                softmax_after_matmul =
                    prev.outputs.size() == 1 && prev.outputs[0] == last.inputs[0]
                    && (prev.op_type == "MatMul" || prev.op_type == "FusedMatMulBias");
                softmax_after_matmul_bias = prev.op_type == "FusedMatMulBias";
            }
        }
    }
    for (const auto& [name, t] : graph.initializers)
        constant_bytes += 4 * t.data.size();
}

VuriRezi::Impl::~Impl() {
    std::lock_guard<std::mutex> lock(gpu_mutex);
    while (!replay_cache.empty())
        DropGpuReplayCache(0);
    for (auto& [name, slot] : gpu_constants)
        arena.Release(slot);
    gpu_constants.clear();
    DumpGpuReplayStats();
}

void VuriRezi::Impl::DropGpuReplayCache(std::uint64_t index) const {
    if (index >= replay_cache.size()) return;
    GpuReplayCache& e = replay_cache[index];
    arena.DropPersistentGraph(e.key);
    for (VulkanTensorSlot* s :
         {&e.input_slot, &e.output_slot, &e.label_slot, &e.prob_slot, &e.rgb_slot})
        arena.UnpinForReplay(*s);
    for (VulkanTensorSlot* s :
         {&e.input_slot, &e.output_slot, &e.label_slot, &e.prob_slot, &e.rgb_slot})
        arena.Release(*s);
    replay_cache.erase(replay_cache.begin() + static_cast<std::ptrdiff_t>(index));
}

void VuriRezi::Impl::DumpGpuReplayStats() const {
    if (!EnvSet("ZUZAR_GPU_REPLAY_STATS")) return;
    std::ostringstream out;
    out << "gpu_replay_stats batch_requests=" << batch_requests << " full_hits=" << full_hits
        << " key_misses=" << key_misses << " graphs_recorded=" << graphs_recorded
        << " live_graphs=" << replay_cache.size() << "\n";
    std::cerr << out.str();
}

std::uint64_t VuriRezi::Impl::GpuReplayKey(const std::vector<std::int64_t>& shape, bool ctc,
                                           std::int32_t rgb_width, std::int32_t rgb_height) const {
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(this);
    for (std::int64_t d : shape)
        h = (h * 1315423911ULL) ^ static_cast<std::uint64_t>(d);
    h ^= ctc ? 1u : 0u;
    if (rgb_width > 0 || rgb_height > 0) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(rgb_height))
               ^ 0x9e3779b97f4a7c15ULL
               ^ (((h * 1315423911ULL)
                   ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(rgb_width)))
                  * 2654435761ULL);
    }
    return h;
}

// ---- VuriRezi --------------------------------------------------------------------------

VuriRezi::VuriRezi(const std::string& model_path, Backend backend)
    : impl_(std::make_shared<Impl>(model_path, backend)) {
    if (const char* check = std::getenv("ZUZAR_VERIFY_FUSION")) {
        impl_->unfused = std::make_shared<Impl>(model_path, backend, PassOptions{false});
        char* end = nullptr;
        const float tolerance = std::strtof(check, &end);
        if (end != check && *end == '\0' && tolerance > 0) impl_->verify_tolerance = tolerance;
    }
}

VuriRezi::~VuriRezi() = default;

const std::vector<std::string>& VuriRezi::outputs() const {
    static const std::vector<std::string> none;
    return impl_ ? impl_->graph.outputs : none;
}

bool VuriRezi::SupportsGpuOnly() const {
    return impl_ != nullptr;
}

std::uint64_t VuriRezi::GpuImmutableBytes() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lock(impl_->gpu_mutex);
    return impl_->gpu_constants.empty() ? 0 : impl_->constant_bytes;
}

VulkanTensorArena& VuriRezi::gpu_arena() const {
    // A moved-from handle has no model; it hands out an arena that never holds anything.
    static VulkanTensorArena empty;
    return impl_ ? impl_->arena : empty;
}

void VuriRezi::ReleaseGpuConstants() const {
    if (!impl_) return;
    std::lock_guard<std::mutex> lock(impl_->gpu_mutex);
    while (!impl_->replay_cache.empty())
        impl_->DropGpuReplayCache(0);
    for (auto& [name, slot] : impl_->gpu_constants)
        impl_->arena.Release(slot);
    impl_->gpu_constants.clear();
}

VulkanTensorSlot VuriRezi::PeekGpuReplayInput(const std::vector<std::int64_t>& shape,
                                              bool ctc) const {
    if (!impl_ || shape.empty()) return {};
    static const bool disabled = EnvSet("ZUZAR_DISABLE_GPU_RESIZE_INTO_REPLAY");
    if (disabled) return {};
    std::lock_guard<std::mutex> lock(impl_->gpu_mutex);
    const std::uint64_t key = impl_->GpuReplayKey(shape, ctc, 0, 0);
    if (!impl_->arena.HasPersistentGraph(key)) return {};
    for (const auto& e : impl_->replay_cache)
        if (e.key == key && e.input_slot.valid) return e.input_slot;
    return {};
}

VulkanTensorSlot VuriRezi::PeekGpuReplayRgb(const std::vector<std::int64_t>& shape,
                                            std::int32_t width, std::int32_t height) const {
    if (!impl_ || height <= 0 || width <= 0 || shape.empty()) return {};
    static const bool forced =
        !EnvSet("ZUZAR_DISABLE_GPU_RGB_IN_GRAPH") && EnvSet("ZUZAR_ENABLE_GPU_RGB_IN_GRAPH");
    if (!forced && static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= 999999)
        return {};
    std::lock_guard<std::mutex> lock(impl_->gpu_mutex);
    const std::uint64_t key = impl_->GpuReplayKey(shape, false, width, height);
    if (!impl_->arena.HasPersistentGraph(key)) return {};
    for (const auto& e : impl_->replay_cache)
        if (e.key == key && e.rgb_slot.valid && e.rgb_width == width && e.rgb_height == height)
            return e.rgb_slot;
    return {};
}

std::unordered_map<std::string, Tensor> VuriRezi::Run(
    std::unordered_map<std::string, Tensor> inputs) const {
    if (!impl_) Fail("executor has no model");
    const Impl& impl = *impl_;
    if (static_cast<std::int32_t>(impl.backend) == 1) {
        std::unordered_map<std::string, Tensor> out;
        if (RunGpuOnly(std::move(inputs), out)) return out;
        if (VulkanLastSubmissionResult() == -4)
            Fail("GPU-only Vulkan graph failed: VK_ERROR_DEVICE_LOST");
        Fail("GPU-only graph contains an unsupported Vulkan operator");
    }
    if (!impl.unfused) return RunGraph(impl, std::move(inputs));
    std::unordered_map<std::string, Tensor> copy = inputs;
    auto result = RunGraph(impl, std::move(inputs));
    CheckFusion(result, RunGraph(*impl.unfused, std::move(copy)), impl.verify_tolerance);
    return result;
}

namespace {

struct CtcAdmissionKey {
    std::int32_t rows, depth, vocab;
    std::uint64_t context;
    bool operator==(const CtcAdmissionKey&) const = default;
};

struct CtcAdmissionKeyHash {
    std::size_t operator()(const CtcAdmissionKey& k) const {
        const std::uint64_t r = static_cast<std::uint64_t>(static_cast<std::int64_t>(k.rows));
        const std::uint64_t d = static_cast<std::uint64_t>(static_cast<std::int64_t>(k.depth));
        const std::uint64_t v = static_cast<std::uint64_t>(static_cast<std::int64_t>(k.vocab));
        return static_cast<std::size_t>((r * 1315423911ULL) ^ (d << 16) ^ v ^ k.context);
    }
};

// Fused terminal product of a recogniser: returns true when it filled `out`.
bool FusedTerminal(const Node& n, RunState& s, VuriRezi::CtcTop1Output& out) {
    const VuriRezi::Impl& impl = s.impl;
    if (EnvSet("ZUZAR_DISABLE_FUSED_TERMINAL_CTC")) return false;
    if (!impl.softmax_after_matmul || n.inputs.size() < 2 || n.outputs.size() != 1) return false;
    auto at = s.table.find(n.inputs[0]);
    if (at == s.table.end()) return false;
    auto wt = impl.graph.initializers.find(n.inputs[1]);
    if (wt == impl.graph.initializers.end()) return false;
    const Tensor* B = nullptr;
    if (impl.softmax_after_matmul_bias) {
        if (n.inputs.size() < 3) return false;
        auto bt = impl.graph.initializers.find(n.inputs[2]);
        if (bt == impl.graph.initializers.end()) return false;
        B = &bt->second;
    }
    const Tensor& A = at->second;
    const Tensor& W = wt->second;
    if (A.shape.size() < 2 || W.shape.size() != 2) return false;
    const std::int32_t K = static_cast<std::int32_t>(A.shape.back());
    if (K <= 0 || K != W.shape[0]) return false;
    const std::int32_t V = static_cast<std::int32_t>(W.shape[1]);
    if (V <= 0 || A.data.size() % static_cast<std::uint64_t>(K) != 0) return false;
    const std::int32_t R = static_cast<std::int32_t>(A.data.size() / static_cast<std::uint64_t>(K));
    if (B && B->data.size() != static_cast<std::uint64_t>(V)) return false;
    const std::int32_t N = static_cast<std::int32_t>(A.shape[0]);
    if (N <= 0 || R % N != 0) return false;
    const std::int32_t T = R / N;
    const Clock::time_point t0 = s.profile.on ? Clock::now() : Clock::time_point{};
    out.batch = N;
    out.steps = T;
    out.labels.assign(static_cast<std::size_t>(R), 0);
    out.probs.assign(static_cast<std::size_t>(R), 0.0f);
    out.row_offsets.clear();
    out.row_lengths.clear();
    bool gpu_done = false;
    if (IsHybrid(impl.backend) && !EnvSet("ZUZAR_DISABLE_VULKAN_GEMM_CTC")) {
        static std::mutex admission_mutex;
        static std::unordered_map<CtcAdmissionKey, bool, CtcAdmissionKeyHash> admitted;
        const CtcAdmissionKey key{R, K, V, HybridAdmissionContext()};
        bool ok;
        {
            std::lock_guard<std::mutex> lock(admission_mutex);
            auto it = admitted.find(key);
            if (it == admitted.end()) {
                double gpu_ms = 0, cpu_ms = 0;
                ok = VulkanGemmCtcTop1NoSlowerThanCpu(R, K, V, &gpu_ms, &cpu_ms, true);
                admitted.emplace(key, ok);
                if (EnvSet("ZUZAR_HYBRID_TRACE")) {
                    std::ostringstream line;
                    line << "hybrid CTC GEMM rows=" << R << " depth=" << K << " vocab=" << V
                         << " gpu_ms=" << gpu_ms << " cpu_ms=" << cpu_ms
                         << " select=" << (ok ? 1 : 0) << "\n";
                    std::cerr << line.str();
                }
            } else {
                ok = it->second;
            }
        }
        if (ok) {
            gpu_done =
                VulkanGemmCtcTop1(out.labels.data(), out.probs.data(), A.data.data(), W.data.data(),
                                  B ? B->data.data() : nullptr, R, K, V, T, true);
        }
    }
    if (!gpu_done) {
        k::GemmCtcTop1(out.labels.data(), out.probs.data(), A.data.data(), W.data.data(),
                       B ? B->data.data() : nullptr, R, K, V, T);
    }
    if (s.profile.on) {
        s.profile.Add("ctc:fused_terminal_gemm_top1:" + ProfileKey(n), Ms(t0, Clock::now()));
    }
    return true;
}

// The recogniser-only residual pointwise path.
bool ResidualPointwise(OpKind kind, const Node& n, RunState& s) {
    if (kind != OpKind::FusedPointwiseConvAdd && kind != OpKind::FusedPointwiseConvAddRelu
        && kind != OpKind::FusedPointwiseConvAddSwish)
        return false;
    if (n.inputs.size() != 4 || !s.GuardedOutput(n)) return false;
    Tensor* x = s.Candidate(n.inputs[0]);
    if (!x) return false;
    auto rt = s.table.find(n.inputs[3]);
    if (rt == s.table.end()) return false;
    auto wt = s.impl.graph.initializers.find(n.inputs[1]);
    if (wt == s.impl.graph.initializers.end()) return false;
    const Tensor& W = wt->second;
    const Tensor& R = rt->second;
    if (x->shape.size() != 4 || W.shape.size() != 4 || R.shape.size() != 4) return false;
    if (static_cast<std::int32_t>(W.shape[1]) != static_cast<std::int32_t>(x->shape[1])
        || W.shape[2] != 1 || W.shape[3] != 1)
        return false;
    if (AttrInt(n, "group", 1) != 1 || AttrStr(n, "auto_pad", "NOTSET") != "NOTSET") return false;
    if (AttrInts(n, "strides", {1, 1}) != std::vector<std::int64_t>{1, 1}
        || AttrInts(n, "pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0}
        || AttrInts(n, "dilations", {1, 1}) != std::vector<std::int64_t>{1, 1})
        return false;
    const std::int32_t N = static_cast<std::int32_t>(x->shape[0]),
                       H = static_cast<std::int32_t>(x->shape[2]);
    const std::int32_t Wd = static_cast<std::int32_t>(x->shape[3]),
                       Co = static_cast<std::int32_t>(W.shape[0]);
    if (static_cast<std::int32_t>(R.shape[0]) != N || static_cast<std::int32_t>(R.shape[1]) != Co
        || static_cast<std::int32_t>(R.shape[2]) != H
        || static_cast<std::int32_t>(R.shape[3]) != Wd)
        return false;
    const Tensor* bias = n.inputs[2].empty() ? nullptr : s.Find(n.inputs[2]);
    if (bias && bias->data.size() != static_cast<std::uint64_t>(Co)) return false;
    const Clock::time_point t0 = s.profile.on ? Clock::now() : Clock::time_point{};
    Tensor out({N, Co, H, Wd});
    const bool relu = kind == OpKind::FusedPointwiseConvAddRelu;
    const bool swish = kind == OpKind::FusedPointwiseConvAddSwish;
    const bool cw = bias && s.IsInit(n.inputs[1]) && s.IsInit(n.inputs[2]);
    if (!TryHybridVulkanPointwiseConvAdd(s.impl.backend, out, *x, W, bias, R, relu, cw, swish)) {
        const std::uint64_t plane = static_cast<std::uint64_t>(H) * static_cast<std::uint64_t>(Wd);
        const float* b = bias ? bias->data.data() : nullptr;
        const int Ci = static_cast<int>(x->shape[1]);
        if (relu) {
            k::PointwiseConvAddReluBatch(out.data.data(), x->data.data(), W.data.data(), b,
                                         R.data.data(), N, Co, Ci, plane);
        } else if (swish) {
            k::PointwiseConvAddSwishBatch(out.data.data(), x->data.data(), W.data.data(), b,
                                          R.data.data(), N, Co, Ci, plane);
        } else {
            k::PointwiseConvAddBatch(out.data.data(), x->data.data(), W.data.data(), b,
                                     R.data.data(), N, Co, Ci, plane);
        }
    }
    s.Store(n.outputs[0], std::move(out));
    s.table.erase(n.inputs[0]);
    s.Consume(n.inputs[0]);
    s.Release(n.inputs[3]);
    if (s.profile.on) s.profile.Add("ctc:" + ProfileKey(n), Ms(t0, Clock::now()));
    return true;
}

}  // namespace

VuriRezi::CtcTop1Output VuriRezi::RunCtcTop1(std::unordered_map<std::string, Tensor> inputs) const {
    if (!impl_) Fail("executor has no model");
    const Impl& impl = *impl_;
    if (!impl.terminal_softmax || !impl.softmax_last_axis)
        Fail("recognizer output is not terminal class-axis Softmax");
    if (static_cast<std::int32_t>(impl.backend) == 1) {
        CtcTop1Output gpu;
        if (RunGpuOnlyHostCtcTop1(std::move(inputs), gpu)) return gpu;
        if (VulkanLastSubmissionResult() == -4)
            Fail("GPU-only Vulkan graph failed: VK_ERROR_DEVICE_LOST");
        Fail("GPU-only graph contains an unsupported Vulkan operator");
    }
    RunState s(impl, impl.ctc_value_index, impl.ctc_initial_remaining);
    s.profile.on = EnvSet("ZUZAR_PROFILE");
    s.Bind(inputs);
    const GraphData& g = impl.graph;
    CtcTop1Output out;
    Inputs args;
    args.reserve(8);
    InplaceOptions opt;
    opt.softmax = false;
    opt.sigmoid = false;
    opt.checkpoints = false;
    // Profile keys of this loop carry a "ctc:" prefix; collect them in a side profile.
    Profile ctc_profile;
    ctc_profile.on = s.profile.on;
    const std::size_t last = g.nodes.size() - 1;
    for (std::size_t i = 0; i + 1 < g.nodes.size(); ++i) {
        const Node& n = g.nodes[i];
        const OpKind kind = impl.kinds[i];
        if (s.SkipRule(n)) continue;
        if (i + 1 == last && FusedTerminal(n, s, out)) {
            if (s.profile.on) {
                for (const auto& [key, ms] : s.profile.ms) {
                    const std::string k2 = key.rfind("ctc:", 0) == 0 ? key : "ctc:" + key;
                    ctc_profile.ms[k2] += ms;
                    ctc_profile.count[k2] += s.profile.count[key];
                }
                ctc_profile.Print("zuzar CTC operator profile (ms):\n");
            }
            return out;
        }
        if (ResidualPointwise(kind, n, s)) continue;
        opt.layernorm = !EnvSet("ZUZAR_DISABLE_CTC_LAYERNORM_INPLACE");
        if (TryInplace(kind, n, s, args, opt)) continue;
        s.Gather(n, args);
        if (kind == OpKind::FusedQkvSplit) {
            RunQkvSplit(n, s, args, false);
            continue;
        }
        GeneralPath(kind, n, s, args, false);
    }
    const Node& sm = g.nodes[last];
    auto lt = s.table.find(sm.inputs[0]);
    if (lt == s.table.end() || lt->second.shape.size() != 3) Fail("terminal logits missing");
    const Tensor& L = lt->second;
    const Clock::time_point t0 = s.profile.on ? Clock::now() : Clock::time_point{};
    out.batch = static_cast<std::int32_t>(L.shape[0]);
    out.steps = static_cast<std::int32_t>(L.shape[1]);
    const std::int32_t C = static_cast<std::int32_t>(L.shape[2]);
    const std::size_t rows =
        static_cast<std::size_t>(out.batch) * static_cast<std::size_t>(out.steps);
    out.labels.assign(rows, 0);
    out.probs.assign(rows, 0.0f);
    if (rows > 0)
        k::CtcTop1(out.labels.data(), out.probs.data(), L.data.data(), rows, out.steps, C);
    if (s.profile.on) {
        s.profile.Add("ctc:terminal_top1", Ms(t0, Clock::now()));
        for (const auto& [key, ms] : s.profile.ms) {
            const std::string k2 = key.rfind("ctc:", 0) == 0 ? key : "ctc:" + key;
            ctc_profile.ms[k2] += ms;
            ctc_profile.count[k2] += s.profile.count[key];
        }
        ctc_profile.Print("zuzar CTC operator profile (ms):\n");
    }
    return out;
}

// ---- admission keys, dumps ----------------------------------------------------------------

std::uint64_t HybridAdmissionContext() {
    constexpr std::uint64_t P = 0x100000001b3ULL;
    constexpr std::uint64_t S = 0x14650fb0739d0383ULL;
    const std::uint64_t g = VulkanHybridAdmissionContext();
    std::uint64_t t = 16;
    if (const char* v = std::getenv("ZUZAR_BENCH_THREADS")) {
        char* end = nullptr;
        errno = 0;
        const long long parsed = std::strtoll(v, &end, 10);
        if (end != v && *end == '\0' && errno == 0 && parsed >= 1 && parsed <= 1024)
            t = static_cast<std::uint64_t>(parsed);
    }
    const std::uint64_t d = EnvSet("ZUZAR_VULKAN_PREFER_DISCRETE") ? 1 : 0;
    std::uint64_t h = (g ^ S) * P;
    h = (h ^ t) * P;
    h = (h ^ d) * P;
    return h;
}

std::uint64_t WithHybridAdmissionContext(std::uint64_t key) {
    const std::uint64_t c = HybridAdmissionContext();
    return key ^ (0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2) + c);
}

void DumpTensorFile(const Tensor& t) {
    const char* path = std::getenv("ZUZAR_DUMP_TENSOR_FILE");
    if (!path || t.data.empty()) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(reinterpret_cast<const char*>(t.data.data()),
              static_cast<std::streamsize>(t.data.size() * sizeof(float)));
}

// ---- helpers of the GPU-only graph run -----------------------------------------------------

thread_local std::vector<std::int32_t> t_mask_output_widths;

std::vector<std::int64_t> DeviceReshapeShape(const DeviceValue& value, const Tensor& spec) {
    std::vector<std::int64_t> dims;
    std::ptrdiff_t inferred = -1;
    std::uint64_t product = 1;
    for (std::size_t j = 0; j < spec.data.size(); ++j) {
        const std::int64_t d = static_cast<std::int64_t>(spec.data[j]);
        if (d == 0) {
            dims.push_back(value.shape.at(j));
        } else if (d == -1) {
            if (inferred >= 0) Fail("multiple reshape inferred dimensions");
            inferred = static_cast<std::ptrdiff_t>(j);
            dims.push_back(-1);
            continue;
        } else {
            dims.push_back(d);
        }
        product *= static_cast<std::uint64_t>(dims.back());
    }
    if (inferred >= 0) {
        if (product == 0) Fail("GPU reshape mismatch");
        dims[static_cast<std::size_t>(inferred)] =
            static_cast<std::int64_t>(value.slot.count / product);
    }
    if (Elements(dims) != value.slot.count) Fail("GPU reshape mismatch");
    return dims;
}

bool MaskConvLikeOp(const std::string& op) {
    static const std::unordered_set<std::string> ops = {"Conv",
                                                        "FusedConvRelu",
                                                        "FusedConvGelu",
                                                        "FusedConvSwish",
                                                        "FusedConvSigmoid",
                                                        "FusedConvHardSwish",
                                                        "FusedConvHardSigmoid",
                                                        "FusedDepthwiseHardSwish",
                                                        "FusedDepthwiseExpandGeluProjectAdd",
                                                        "FusedDepthwisePointwiseConv",
                                                        "FusedDepthwisePointwiseConvRelu",
                                                        "FusedDepthwisePointwiseConvGelu",
                                                        "FusedDepthwisePointwiseConvHardSwish"};
    return ops.count(op) != 0;
}

MaskWindow MaskWindowOf(const Node& node, const GraphData& graph) {
    MaskWindow w;
    if (HasAttr(node, "auto_pad")) {
        const std::string& ap = Attr(node, "auto_pad").s;
        if (!ap.empty() && ap != "NOTSET") return w;
    }
    if (node.op_type == "AveragePool") {
        const auto ks = AttrInts(node, "kernel_shape", {});
        if (ks.size() != 2) return w;
        w.kernel = static_cast<std::int32_t>(ks[1]);
    } else {
        if (node.inputs.size() < 2) return w;
        auto it = graph.initializers.find(node.inputs[1]);
        if (it == graph.initializers.end() || it->second.shape.size() != 4) return w;
        w.kernel = static_cast<std::int32_t>(it->second.shape[3]);
    }
    const auto strides = AttrInts(node, "strides", {});
    const auto pads = AttrInts(node, "pads", {});
    if ((!strides.empty() && strides.size() != 2) || (!pads.empty() && pads.size() != 4)) return w;
    w.stride = strides.empty() ? 1 : static_cast<std::int32_t>(strides[1]);
    w.pad_begin = pads.empty() ? 0 : static_cast<std::int32_t>(pads[1]);
    w.pad_end = pads.empty() ? 0 : static_cast<std::int32_t>(pads[3]);
    w.valid = w.stride > 0 && w.kernel > 0;
    return w;
}

}  // namespace zizir::detail
