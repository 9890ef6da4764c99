// The executor's GPU-only runs: every value of the graph lives in the device tensor arena, and
// the nodes with a device lowering (convolutions with their fused activations, element-wise
// arithmetic and activations) are recorded into command graphs. A node without one runs on the
// host from downloaded inputs and its result goes back to the device only when a device node
// reads it, so the run is complete for every operator the CPU executor knows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "zizir/operators.h"
#include "zizir/vuri_rezi_impl.h"

namespace zizir::detail {

namespace {

bool Set(const char* name) {
    return std::getenv(name) != nullptr;
}

std::uint64_t Count(const std::vector<std::int64_t>& shape) {
    std::uint64_t n = 1;
    for (std::int64_t d : shape) {
        if (d < 0) return 0;
        n *= static_cast<std::uint64_t>(d);
    }
    return n;
}

// One graph value during a run: on the device, on the host, or both.
struct Value {
    std::vector<std::int64_t> shape;
    VulkanTensorSlot slot;  // owned by the run unless handed to the caller
    std::optional<Tensor> host;
};

class Run {
  public:
    Run(const VuriRezi::Impl& impl, VulkanTensorArena& arena) : impl_(impl), arena_(arena) {
        static const bool trace = Set("ZUZAR_GPU_ONLY_TRACE");
        trace_ = trace;
        segment_limit_ = 20;
        if (const char* e = std::getenv("ZUZAR_GPU_ONLY_SEGMENT_NODES")) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(e, &end, 10);
            if (end != e && *end == '\0' && v != 0) segment_limit_ = v;
        }
    }
    ~Run() {
        if (recording_) arena_.EndGraphRecording(false);
        for (auto& [name, v] : values_)
            if (v.slot.valid) arena_.Release(v.slot);
        for (auto& s : scratch_)
            arena_.Release(s);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool AddHostInput(const std::string& name, const Tensor& t) {
        Value v;
        v.shape = t.shape;
        v.host = t;
        values_[name] = std::move(v);
        return true;
    }
    void AddDeviceInput(const std::string& name, VuriRezi::GpuTensor t) {
        Value v;
        v.shape = std::move(t.shape);
        v.slot = t.slot;
        values_[name] = std::move(v);
    }

    // Runs nodes [0, end); false when the device failed or a node could not be computed.
    bool Walk(std::size_t end) {
        remaining_.clear();
        for (std::size_t i = 0; i < end; ++i)
            for (const auto& in : impl_.graph.nodes[i].inputs)
                ++remaining_[in];
        for (std::size_t i = 0; i < end; ++i) {
            const Node& n = impl_.graph.nodes[i];
            if (trace_) {
                std::ostringstream line;
                line << "GPU-only node " << n.op_type << " -> "
                     << (n.outputs.empty() ? "<none>" : n.outputs[0]) << " in=";
                for (const auto& in : n.inputs)
                    line << in << ",";
                line << "\n";
                std::cerr << line.str();
            }
            if (n.outputs.empty() || n.inputs.empty()) return false;
            const bool device = n.outputs.size() == 1 && Lower(n);
            if (failed_) return false;
            if (!device) {
                if (trace_) std::cerr << "GPU-only host step " + n.op_type + "\n";
                if (!OnHost(i, n)) return false;
            }
            if (device && ++segment_nodes_ >= segment_limit_) {
                if (!Flush()) return false;
            }
            for (const auto& in : n.inputs) {
                if (in.empty() || impl_.graph.initializers.count(in)) continue;
                auto it = remaining_.find(in);
                if (it == remaining_.end() || it->second == 0 || --it->second != 0) continue;
                if (impl_.graph_output_names.count(in) || IsWanted(in)) continue;
                Drop(in);
            }
        }
        return Flush();
    }

    // Ends the open recording, submitting what it holds.
    bool Flush() {
        segment_nodes_ = 0;
        if (!recording_) return true;
        recording_ = false;
        const bool ok = arena_.EndGraphRecording(true);
        for (auto& s : scratch_)
            arena_.Release(s);
        scratch_.clear();
        return ok;
    }

    bool Download(const std::string& name, Tensor& out) {
        auto it = values_.find(name);
        if (it == values_.end()) return false;
        Value& v = it->second;
        if (v.host) {
            out = *v.host;
            return true;
        }
        if (!v.slot.valid || !Flush()) return false;
        const std::uint64_t n = Count(v.shape);
        Tensor t = PooledTensor(v.shape);
        if (n > 0 && !arena_.Download(t.data.data(), v.slot, n)) return false;
        out = std::move(t);
        return true;
    }

    // Hands the value's device slot to the caller.
    bool Take(const std::string& name, VuriRezi::GpuTensor& out) {
        auto it = values_.find(name);
        if (it == values_.end()) return false;
        const VulkanTensorSlot* s = Device(name);
        if (s == nullptr || !Flush()) return false;
        out.slot = *s;
        out.shape = it->second.shape;
        it->second.slot = VulkanTensorSlot{};
        return true;
    }

    void Want(std::vector<std::string> names) { wanted_ = std::move(names); }

  private:
    bool IsWanted(const std::string& name) const {
        for (const auto& w : wanted_)
            if (w == name) return true;
        return false;
    }

    void Drop(const std::string& name) {
        auto it = values_.find(name);
        if (it == values_.end()) return;
        if (it->second.slot.valid) arena_.Release(it->second.slot);
        values_.erase(it);
    }

    bool Begin() {
        if (recording_) return true;
        recording_ = arena_.BeginGraphRecording();
        return recording_;
    }

    // The device slot of a value or constant, uploading it first when it is only on the host.
    const VulkanTensorSlot* Device(const std::string& name) {
        auto it = values_.find(name);
        if (it != values_.end()) {
            Value& v = it->second;
            if (v.slot.valid) return &v.slot;
            if (!v.host || v.host->data.empty()) return nullptr;
            if (!Flush()) return nullptr;
            v.slot = arena_.Acquire(v.host->data.size(), name.c_str());
            if (!v.slot.valid) return nullptr;
            if (!arena_.Upload(v.slot, v.host->data.data(), v.host->data.size())) return nullptr;
            return &v.slot;
        }
        auto c = impl_.gpu_constants.find(name);
        if (c != impl_.gpu_constants.end()) return &c->second;
        auto init = impl_.graph.initializers.find(name);
        if (init == impl_.graph.initializers.end() || init->second.data.empty()) return nullptr;
        if (!Flush()) return nullptr;
        VulkanTensorSlot s = arena_.Acquire(init->second.data.size(), name.c_str(), true);
        if (!s.valid) return nullptr;
        if (!arena_.Upload(s, init->second.data.data(), init->second.data.size())) {
            arena_.Release(s);
            return nullptr;
        }
        return &(impl_.gpu_constants[name] = s);
    }

    const std::vector<std::int64_t>* ShapeOf(const std::string& name) const {
        auto it = values_.find(name);
        if (it != values_.end()) return &it->second.shape;
        auto init = impl_.graph.initializers.find(name);
        if (init != impl_.graph.initializers.end()) return &init->second.shape;
        return nullptr;
    }

    // A zero bias of n values, kept with the constants.
    const VulkanTensorSlot* ZeroBias(int n) {
        const std::string key = "\x01zero-bias:" + std::to_string(n);
        auto c = impl_.gpu_constants.find(key);
        if (c != impl_.gpu_constants.end()) return &c->second;
        if (!Flush()) return nullptr;
        std::vector<float> zeros(static_cast<std::size_t>(n), 0.0f);
        VulkanTensorSlot s = arena_.Acquire(zeros.size(), "gpu-zero-bias", true);
        if (!s.valid) return nullptr;
        if (!arena_.Upload(s, zeros.data(), zeros.size())) {
            arena_.Release(s);
            return nullptr;
        }
        return &(impl_.gpu_constants[key] = s);
    }

    // The output value of a device node: acquired, entered and traced on failure.
    VulkanTensorSlot* Output(const Node& n, const std::vector<std::int64_t>& shape) {
        const std::uint64_t count = Count(shape);
        if (count == 0) return nullptr;
        VulkanTensorSlot s = arena_.Acquire(count, n.outputs[0].c_str());
        if (!s.valid) return nullptr;
        Value v;
        v.shape = shape;
        v.slot = s;
        Drop(n.outputs[0]);
        return &(values_[n.outputs[0]] = std::move(v)).slot;
    }

    void DispatchFailed(const Node& n) {
        if (trace_) std::cerr << "GPU-only dispatch failed for " + n.op_type + "\n";
        Drop(n.outputs[0]);
        failed_ = true;
    }

    // Device lowering of one node; false leaves the node to the host step.
    bool Lower(const Node& n) {
        static const std::unordered_map<std::string, int> conv_acts = {{"Conv", 0},
                                                                       {"FusedConvRelu", 1},
                                                                       {"FusedConvSwish", 2},
                                                                       {"FusedConvSigmoid", 3},
                                                                       {"FusedConvHardSwish", 4}};
        static const std::unordered_map<std::string, int> binary = {
            {"Add", 0}, {"Sub", 1}, {"Mul", 2}, {"Div", 3}};
        static const std::unordered_map<std::string, VulkanUnaryOp> unary = {
            {"Relu", VulkanUnaryOp::Relu},
            {"Sigmoid", VulkanUnaryOp::Sigmoid},
            {"HardSwish", VulkanUnaryOp::HardSwish},
            {"HardSigmoid", VulkanUnaryOp::HardSigmoid}};
        if (auto c = conv_acts.find(n.op_type); c != conv_acts.end())
            return LowerConv(n, c->second);
        if (auto b = binary.find(n.op_type); b != binary.end()) return LowerBinary(n, b->second);
        if (auto u = unary.find(n.op_type); u != unary.end()) return LowerUnary(n, u->second);
        return false;
    }

    bool LowerConv(const Node& n, int act) {
        if (n.inputs.size() < 2 || n.inputs.size() > 3) return false;
        const std::vector<std::int64_t>* xs = ShapeOf(n.inputs[0]);
        auto wi = impl_.graph.initializers.find(n.inputs[1]);
        if (xs == nullptr || xs->size() != 4 || wi == impl_.graph.initializers.end()
            || wi->second.shape.size() != 4)
            return false;
        const Tensor* bias = nullptr;
        if (n.inputs.size() == 3 && !n.inputs[2].empty()) {
            auto bi = impl_.graph.initializers.find(n.inputs[2]);
            if (bi == impl_.graph.initializers.end()) return false;
            bias = &bi->second;
        }
        if (HasAttr(n, "auto_pad")) {
            const std::string& ap = Attr(n, "auto_pad").s;
            if (!ap.empty() && ap != "NOTSET") return false;
        }
        for (std::int64_t d : AttrInts(n, "dilations", {1, 1}))
            if (d != 1) return false;
        const auto strides = AttrInts(n, "strides", {1, 1});
        const auto pads = AttrInts(n, "pads", {0, 0, 0, 0});
        const std::int64_t group = AttrInt(n, "group", 1);
        if (strides.size() != 2 || pads.size() != 4) return false;
        const std::vector<std::int64_t>& ws = wi->second.shape;
        const int N = static_cast<int>((*xs)[0]), C = static_cast<int>((*xs)[1]);
        const int H = static_cast<int>((*xs)[2]), W = static_cast<int>((*xs)[3]);
        const int M = static_cast<int>(ws[0]), kh = static_cast<int>(ws[2]),
                  kw = static_cast<int>(ws[3]);
        const int sh = static_cast<int>(strides[0]), sw = static_cast<int>(strides[1]);
        const int pt = static_cast<int>(pads[0]), pl = static_cast<int>(pads[1]);
        const int pb = static_cast<int>(pads[2]), pr = static_cast<int>(pads[3]);
        if (N < 1 || C < 1 || H < 1 || W < 1 || M < 1 || sh < 1 || sw < 1 || pt < 0 || pl < 0
            || pb < 0 || pr < 0 || (bias && bias->data.size() != static_cast<std::size_t>(M)))
            return false;
        const int OH = (H + pt + pb - kh) / sh + 1, OW = (W + pl + pr - kw) / sw + 1;
        if (OH < 1 || OW < 1 || H + pt + pb < kh || W + pl + pr < kw) return false;
        const bool depthwise = group == C && group == M && ws[1] == 1;
        if (!depthwise && (group != 1 || ws[1] != C)) return false;
        const bool relu = act == 1, swish = act == 2, sigmoid = act == 3, hard_swish = act == 4;
        const bool pointwise = !depthwise && kh == 1 && kw == 1 && sh == 1 && sw == 1 && pt == 0
                               && pl == 0 && pb == 0 && pr == 0 && !sigmoid;
        if (depthwise && sigmoid) return false;
        if (!depthwise && !pointwise && sh != sw) return false;
        const VulkanTensorSlot* x = Device(n.inputs[0]);
        const VulkanTensorSlot* w = Device(n.inputs[1]);
        const VulkanTensorSlot* b = bias ? Device(n.inputs[2]) : ZeroBias(M);
        if (x == nullptr || w == nullptr || b == nullptr) return false;
        const VulkanTensorSlot xs_slot = *x, ws_slot = *w, bs_slot = *b;
        VulkanTensorSlot* y = Output(n, {N, M, OH, OW});
        if (y == nullptr || !Begin()) return Fail(n);
        bool ok;
        const std::size_t batches = static_cast<std::size_t>(N);
        if (pointwise) {
            ok = arena_.PointwiseConv(xs_slot, ws_slot, bs_slot, *y, batches, C, M,
                                      static_cast<std::size_t>(H) * W, relu, swish, false,
                                      hard_swish);
        } else if (depthwise) {
            ok = arena_.DepthwiseConv(xs_slot, ws_slot, bs_slot, *y, batches, C, H, W, OH, OW, kh,
                                      kw, sh, sw, pt, pl, relu, swish, hard_swish);
        } else {
            ok = arena_.Conv2d(xs_slot, ws_slot, bs_slot, *y, batches, C, M, H, W, OH, OW, kh, kw,
                               sh, sw, pt, pl, relu, swish, sigmoid, hard_swish);
        }
        if (!ok) return Fail(n);
        return true;
    }

    bool LowerBinary(const Node& n, int op) {
        if (n.inputs.size() != 2) return false;
        const std::vector<std::int64_t>* as = ShapeOf(n.inputs[0]);
        const std::vector<std::int64_t>* bs = ShapeOf(n.inputs[1]);
        if (as == nullptr || bs == nullptr || *as != *bs || Count(*as) == 0) return false;
        const VulkanTensorSlot* a = Device(n.inputs[0]);
        const VulkanTensorSlot* b = Device(n.inputs[1]);
        if (a == nullptr || b == nullptr) return false;
        const VulkanTensorSlot a_slot = *a, b_slot = *b;
        const std::vector<std::int64_t> shape = *as;
        VulkanTensorSlot* y = Output(n, shape);
        if (y == nullptr || !Begin()) return Fail(n);
        if (!arena_.Copy(a_slot, *y, Count(shape))
            || !arena_.BinaryInplace(*y, b_slot, static_cast<kernels::BinaryOp>(op)))
            return Fail(n);
        return true;
    }

    bool LowerUnary(const Node& n, VulkanUnaryOp op) {
        if (n.inputs.size() != 1) return false;
        const std::vector<std::int64_t>* xs = ShapeOf(n.inputs[0]);
        if (xs == nullptr || Count(*xs) == 0) return false;
        const float alpha = op == VulkanUnaryOp::HardSigmoid ? AttrFloat(n, "alpha", 0.2f) : 0.0f;
        const float beta = op == VulkanUnaryOp::HardSigmoid ? AttrFloat(n, "beta", 0.5f) : 0.0f;
        const VulkanTensorSlot* x = Device(n.inputs[0]);
        if (x == nullptr) return false;
        const VulkanTensorSlot x_slot = *x;
        const std::vector<std::int64_t> shape = *xs;
        VulkanTensorSlot* y = Output(n, shape);
        if (y == nullptr || !Begin()) return Fail(n);
        if (!arena_.Copy(x_slot, *y, Count(shape)) || !arena_.UnaryInplace(*y, op, alpha, beta))
            return Fail(n);
        return true;
    }

    static float AttrFloat(const Node& n, const char* name, float def) {
        return HasAttr(n, name) ? Attr(n, name).f : def;
    }

    // Marks the run failed; the node is not retried on the host (the device is suspect).
    bool Fail(const Node& n) {
        DispatchFailed(n);
        return false;
    }

    // The host step: inputs downloaded (kept beside their device copy), the CPU operator, the
    // result kept on the host until a device node reads it.
    bool OnHost(std::size_t index, const Node& n) {
        std::vector<Tensor> held;
        held.reserve(n.inputs.size());
        Inputs args;
        for (const auto& in : n.inputs) {
            if (in.empty()) {
                args.push_back(nullptr);
                continue;
            }
            auto init = impl_.graph.initializers.find(in);
            if (init != impl_.graph.initializers.end()) {
                args.push_back(&init->second);
                continue;
            }
            auto it = values_.find(in);
            if (it == values_.end()) return false;
            if (!it->second.host) {
                Tensor t;
                if (!Download(in, t)) return false;
                it->second.host = std::move(t);
            }
            args.push_back(&*it->second.host);
        }
        std::vector<Tensor> results;
        try {
            if (impl_.kinds[index] == OpKind::FusedQkvSplit) {
                results = QkvSplit(n, *args.at(0));
            } else {
                results.push_back(
                    Execute(impl_.kinds[index], n, args, impl_.graph.opset, kBackendCpu, false));
            }
        } catch (const std::exception& e) {
            if (trace_) std::cerr << std::string("GPU-only host step failed: ") + e.what() + "\n";
            return false;
        }
        if (results.size() != n.outputs.size()) return false;
        for (std::size_t o = 0; o < results.size(); ++o) {
            Drop(n.outputs[o]);
            Value v;
            v.shape = results[o].shape;
            v.host = std::move(results[o]);
            values_[n.outputs[o]] = std::move(v);
        }
        return true;
    }

    const VuriRezi::Impl& impl_;
    VulkanTensorArena& arena_;
    std::unordered_map<std::string, Value> values_;
    std::unordered_map<std::string, std::uint32_t> remaining_;
    std::vector<VulkanTensorSlot> scratch_;
    std::vector<std::string> wanted_;
    bool recording_ = false;
    bool failed_ = false;
    bool trace_ = false;
    std::uint64_t segment_nodes_ = 0;
    std::uint64_t segment_limit_ = 20;
};

using HostMap = std::unordered_map<std::string, Tensor>;
using DeviceMap = std::unordered_map<std::string, VuriRezi::GpuTensor>;

// The shared engine of the entry points. Device inputs become the run's (released on every
// path); with `logits_only` the terminal node is left out and its input is the one output.
bool RunInternal(const VuriRezi::Impl& impl, const HostMap* host_inputs, DeviceMap device_inputs,
                 HostMap* host_outputs, DeviceMap* device_outputs, bool logits_only) {
    std::lock_guard<std::mutex> lock(impl.gpu_mutex);
    VulkanTensorArena& arena = impl.arena;
    auto release_inputs = [&] {
        for (auto& [name, t] : device_inputs)
            if (t.slot.valid) arena.Release(t.slot);
    };
    if (!arena.available()) {
        release_inputs();
        return false;
    }
    static const bool profiling = Set("ZUZAR_GPU_PROFILE");
    const auto t0 = std::chrono::steady_clock::now();
    if (arena.generation() != impl.gpu_constants_generation) {
        // The runtime was rebuilt: the cached constants died with its storage.
        impl.gpu_constants.clear();
        impl.gpu_constants_generation = arena.generation();
    }
    const GraphData& g = impl.graph;
    bool ok = true;
    {
        Run run(impl, arena);
        for (auto& [name, t] : device_inputs)
            run.AddDeviceInput(name, t);
        device_inputs.clear();
        for (const auto& name : g.inputs) {
            if (host_inputs != nullptr) {
                auto it = host_inputs->find(name);
                if (it == host_inputs->end()) {
                    ok = false;
                    break;
                }
                run.AddHostInput(name, it->second);
            }
        }
        std::vector<std::string> outputs = g.outputs;
        std::size_t end = g.nodes.size();
        if (logits_only) {
            if (g.nodes.empty() || g.nodes.back().inputs.empty()) return false;
            outputs = {g.nodes.back().inputs[0]};
            end = g.nodes.size() - 1;
        }
        run.Want(outputs);
        ok = ok && run.Walk(end);
        for (const auto& name : outputs) {
            if (!ok) break;
            if (host_outputs != nullptr) {
                Tensor t;
                ok = run.Download(name, t);
                if (ok) (*host_outputs)[name] = std::move(t);
            } else if (device_outputs != nullptr) {
                VuriRezi::GpuTensor t;
                ok = run.Take(name, t);
                if (ok) (*device_outputs)[name] = std::move(t);
            }
        }
        if (!ok && device_outputs != nullptr) {
            for (auto& [name, t] : *device_outputs)
                if (t.slot.valid) arena.Release(t.slot);
            device_outputs->clear();
        }
    }
    if (profiling) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        arena.PrintGpuProfile(ms);
    }
    return ok;
}

}  // namespace

bool VuriRezi::RunGpuOnly(std::unordered_map<std::string, Tensor> inputs,
                          std::unordered_map<std::string, Tensor>& outputs) const {
    if (!impl_) return false;
    return RunInternal(*impl_, &inputs, {}, &outputs, nullptr, false);
}

bool VuriRezi::RunGpuOnlyDevice(const std::unordered_map<std::string, GpuTensor>& inputs,
                                std::unordered_map<std::string, GpuTensor>& outputs) const {
    if (!impl_) return false;
    return RunInternal(*impl_, nullptr, inputs, nullptr, &outputs, false);
}

bool VuriRezi::RunGpuOnlyCtcTop1(const std::unordered_map<std::string, GpuTensor>& inputs,
                                 CtcTop1Output& out) const {
    if (!impl_ || !impl_->terminal_softmax || !impl_->softmax_last_axis) return false;
    HostMap logits;
    if (!RunInternal(*impl_, nullptr, inputs, &logits, nullptr, true) || logits.size() != 1)
        return false;
    return CtcTop1FromLogits(logits.begin()->second, out);
}

bool VuriRezi::CtcTop1FromLogits(const Tensor& logits, CtcTop1Output& out) {
    if (logits.shape.size() != 3 || Count(logits.shape) != logits.data.size()) return false;
    out = CtcTop1Output{};
    out.batch = static_cast<std::int32_t>(logits.shape[0]);
    out.steps = static_cast<std::int32_t>(logits.shape[1]);
    const std::int32_t classes = static_cast<std::int32_t>(logits.shape[2]);
    const std::size_t rows = static_cast<std::size_t>(out.batch) * out.steps;
    out.labels.assign(rows, 0);
    out.probs.assign(rows, 0.0f);
    if (rows > 0 && classes > 0)
        kernels::CtcTop1(out.labels.data(), out.probs.data(), logits.data.data(), rows, out.steps,
                         classes);
    return true;
}

bool VuriRezi::RunGpuOnlyHostCtcTop1(std::unordered_map<std::string, Tensor> inputs,
                                     CtcTop1Output& out) const {
    if (!impl_ || !impl_->terminal_softmax || !impl_->softmax_last_axis) return false;
    HostMap logits;
    if (!RunInternal(*impl_, &inputs, {}, &logits, nullptr, true) || logits.size() != 1)
        return false;
    return CtcTop1FromLogits(logits.begin()->second, out);
}

}  // namespace zizir::detail
