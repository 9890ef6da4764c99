// The executor's GPU-only runs: every value of the graph lives in the device tensor arena, and
// the nodes with a device lowering (convolutions with their fused activations, element-wise
// arithmetic and activations) are recorded into command graphs. A node without one runs on the
// host from downloaded inputs and its result goes back to the device only when a device node
// reads it, so the run is complete for every operator the CPU executor knows.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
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
        if (recording_ && persistent_) {
            arena_.EndPersistentGraphRecording(false);
            arena_.DropPersistentGraph(persistent_key_);
        } else if (recording_) {
            arena_.EndGraphRecording(false);
        }
        if (pinned_.valid && !kept_) arena_.UnpinForReplay(pinned_);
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
        walking_ = true;
        const bool ok = WalkNodes(end);
        walking_ = false;
        return ok;
    }

    bool WalkNodes(std::size_t end) {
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
            const bool device =
                n.op_type == "FusedQkvSplit" ? LowerQkvSplit(n) : n.outputs.size() == 1 && Lower(n);
            if (failed_) return false;
            if (!device) {
                if (trace_) std::cerr << "GPU-only host step " + n.op_type + "\n";
                if (!OnHost(i, n)) return false;
            }
            // A persistent recording holds the whole run in one graph.
            if (device && !persistent_ && ++segment_nodes_ >= segment_limit_) {
                segment_end_ = true;
                const bool ended = Flush();
                segment_end_ = false;
                if (!ended) return false;
            }
            for (const auto& in : n.inputs) {
                if (in.empty() || impl_.graph.initializers.count(in)) continue;
                auto it = remaining_.find(in);
                if (it == remaining_.end() || it->second == 0 || --it->second != 0) continue;
                if (impl_.graph_output_names.count(in) || IsWanted(in)) continue;
                Drop(in);
            }
        }
        return Finish();
    }

    // Records the whole run as the persistent graph `key` (the recording is open on success).
    bool BeginPersistent(std::uint64_t key) {
        if (recording_ || !arena_.BeginPersistentGraphRecording(key)) return false;
        recording_ = persistent_ = true;
        persistent_key_ = key;
        return true;
    }
    bool persistent() const { return persistent_; }

    // Whether the walk had to end a recording for data (an upload or a download): such a
    // run cannot be held in one persistent graph.
    bool interrupted() const { return interrupted_; }

    // Pins the value's slot for replay; it stays pinned only when the run keeps its graph.
    void PinInput(const std::string& name) {
        auto it = values_.find(name);
        if (it == values_.end() || !it->second.slot.valid) return;
        pinned_ = it->second.slot;
        arena_.PinForReplay(pinned_);
    }
    const VulkanTensorSlot& pinned_input() const { return pinned_; }
    void Keep() { kept_ = true; }
    const Value* Find(const std::string& name) const {
        auto it = values_.find(name);
        return it == values_.end() ? nullptr : &it->second;
    }

    // Ends the open recording, submitting what it holds. Only runs known to need no such
    // break are recorded as persistent graphs; a break there fails the run.
    bool Flush() {
        const bool for_data = walking_ && !finishing_ && !segment_end_;
        if (for_data) interrupted_ = true;
        segment_nodes_ = 0;
        if (!recording_) return true;
        if (persistent_ && for_data) {
            failed_ = true;
            return false;
        }
        recording_ = false;
        const bool ok =
            persistent_ ? arena_.EndPersistentGraphRecording(true) : arena_.EndGraphRecording(true);
        for (auto& s : scratch_)
            arena_.Release(s);
        scratch_.clear();
        return ok;
    }

    // Ends the run's recording; a persistent one is kept for replay.
    bool Finish() {
        finishing_ = true;
        const bool ok = Flush();
        finishing_ = false;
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
        if (n.op_type == "Shape") return LowerShape(n);
        // Shape-like work on small host values stays on the host.
        if (IsHostValue(n.inputs[0])) return false;
        if (auto c = conv_acts.find(n.op_type); c != conv_acts.end())
            return LowerConv(n, c->second);
        if (auto b = binary.find(n.op_type); b != binary.end()) return LowerBinary(n, b->second);
        if (auto u = unary.find(n.op_type); u != unary.end()) return LowerUnary(n, u->second);
        const std::string& t = n.op_type;
        if (t == "Identity" || t == "Reshape" || t == "Squeeze" || t == "Unsqueeze"
            || t == "Flatten" || t == "Cast")
            return LowerAlias(n);
        if (t == "FusedHardSwish") return LowerUnary(n, VulkanUnaryOp::HardSwish);
        if (t == "FusedGelu") return LowerUnary(n, VulkanUnaryOp::Gelu);
        if (t == "Clip") return LowerClip(n);
        if (t == "FusedScaleShift") return LowerScaleShift(n);
        if (t == "BatchNormalization") return LowerBatchNorm(n);
        if (t == "FusedBatchNormSwish" || t == "FusedBatchNormHardSwish"
            || t == "FusedBatchNormSwishAdd")
            return LowerBatchNormActivation(n);
        if (t == "FusedLayerNorm") return LowerLayerNorm(n);
        if (t == "Softmax") return LowerSoftmax(n);
        if (t == "Transpose") return LowerTranspose(n);
        if (t == "MatMul" || t == "FusedMatMulBias" || t == "FusedMatMulBiasSwish")
            return LowerMatMul(n);
        if (t == "Concat") return LowerConcat(n);
        if (t == "FusedSEGateMul") return LowerSeGate(n);
        if (t == "FusedNearestResizeAdd") return LowerResizeAdd(n);
        if (t == "Resize") return LowerResize(n);
        if (t == "ConvTranspose" || t == "FusedConvTransposeRelu"
            || t == "FusedConvTransposeSigmoid")
            return LowerConvTranspose(n);
        if (t == "AveragePool" || t == "MaxPool") return LowerPool(n);
        if (t == "FusedConcatConv" || t == "FusedConcatConvRelu") return LowerConcatConv(n);
        return false;
    }

    bool LowerQkvSplit(const Node& n) {
        if (n.outputs.size() != 3 || n.inputs.size() != 1) return false;
        const std::vector<std::int64_t> xs = ShapeCopy(n.inputs[0]);
        if (xs.size() != 5 || xs[2] != 3 || xs[0] < 1 || xs[1] < 1 || xs[3] < 1 || xs[4] < 1)
            return false;
        const VulkanTensorSlot* x = Device(n.inputs[0]);
        if (x == nullptr) return false;
        const VulkanTensorSlot xv = *x;
        const std::vector<std::int64_t> part{xs[0], xs[3], xs[1], xs[4]};
        VulkanTensorSlot slots[3];
        for (int p = 0; p < 3; ++p) {
            slots[p] = arena_.Acquire(Count(part), n.outputs[static_cast<std::size_t>(p)].c_str());
            if (!slots[p].valid) {
                for (auto& s : slots)
                    if (s.valid) arena_.Release(s);
                failed_ = true;
                return false;
            }
        }
        for (int p = 0; p < 3; ++p) {
            Drop(n.outputs[static_cast<std::size_t>(p)]);
            Value v;
            v.shape = part;
            v.slot = slots[p];
            values_[n.outputs[static_cast<std::size_t>(p)]] = std::move(v);
        }
        if (!Begin()
            || !arena_.QkvSplit(xv, values_[n.outputs[0]].slot, values_[n.outputs[1]].slot,
                                values_[n.outputs[2]].slot, static_cast<std::size_t>(xs[0]),
                                static_cast<int>(xs[1]), static_cast<int>(xs[3]),
                                static_cast<int>(xs[4]))) {
            if (trace_) std::cerr << "GPU-only dispatch failed for FusedQkvSplit\n";
            failed_ = true;
            return false;
        }
        return true;
    }

    // A convolution over the channel concatenation of its 2 to 4 data inputs (weights, then an
    // optional bias, last).
    bool LowerConcatConv(const Node& n) {
        if (n.inputs.size() < 3) return false;
        std::size_t sources = n.inputs.size() - 1;
        const Tensor* k = Constant(n.inputs.back());
        const Tensor* bias = nullptr;
        if (k != nullptr && k->shape.size() == 1) {
            bias = k;
            k = Constant(n.inputs[n.inputs.size() - 2]);
            sources = n.inputs.size() - 2;
        }
        if (k == nullptr || k->shape.size() != 4 || sources < 2 || sources > 4) return false;
        const std::vector<std::int64_t> first = ShapeCopy(n.inputs[0]);
        if (first.size() != 4) return false;
        std::vector<std::size_t> lengths;
        std::int64_t total = 0;
        for (std::size_t s = 0; s < sources; ++s) {
            const std::vector<std::int64_t> xs = ShapeCopy(n.inputs[s]);
            if (xs.size() != 4 || xs[0] != first[0] || xs[2] != first[2] || xs[3] != first[3]
                || xs[1] < 1)
                return false;
            lengths.push_back(static_cast<std::size_t>(xs[1]));
            total += xs[1];
        }
        const auto strides = AttrInts(n, "strides", {1, 1});
        const auto pads = AttrInts(n, "pads", {0, 0, 0, 0});
        if (total != k->shape[1] || strides.size() != 2 || strides[0] != strides[1]
            || strides[0] < 1 || pads.size() != 4)
            return false;
        const int N = static_cast<int>(first[0]), H = static_cast<int>(first[2]),
                  W = static_cast<int>(first[3]);
        const int M = static_cast<int>(k->shape[0]), kh = static_cast<int>(k->shape[2]),
                  kw = static_cast<int>(k->shape[3]), st = static_cast<int>(strides[0]);
        const int OH = (H + static_cast<int>(pads[0] + pads[2]) - kh) / st + 1;
        const int OW = (W + static_cast<int>(pads[1] + pads[3]) - kw) / st + 1;
        if (OH < 1 || OW < 1 || (bias && bias->data.size() != static_cast<std::size_t>(M)))
            return false;
        std::vector<VulkanTensorSlot> parts;
        for (std::size_t s = 0; s < sources; ++s) {
            const VulkanTensorSlot* v = Device(n.inputs[s]);
            if (v == nullptr) return false;
            parts.push_back(*v);
        }
        const VulkanTensorSlot* w = Device(n.inputs[sources]);
        const VulkanTensorSlot* b = bias ? Device(n.inputs[sources + 1]) : ZeroBias(M);
        if (w == nullptr || b == nullptr) return false;
        const VulkanTensorSlot wv = *w, bv = *b;
        VulkanTensorSlot joined =
            arena_.Acquire(static_cast<std::size_t>(N) * static_cast<std::size_t>(total) * H * W,
                           "gpu-concat-conv");
        if (!joined.valid) return false;
        scratch_.push_back(joined);
        VulkanTensorSlot* y = Output(n, {N, M, OH, OW});
        if (y == nullptr || !Begin()
            || !arena_.Concat(parts, joined, static_cast<std::size_t>(N),
                              static_cast<std::size_t>(H) * W, lengths)
            || !arena_.Conv2d(joined, wv, bv, *y, static_cast<std::size_t>(N),
                              static_cast<int>(total), M, H, W, OH, OW, kh, kw, st, st,
                              static_cast<int>(pads[0]), static_cast<int>(pads[1]),
                              n.op_type == "FusedConcatConvRelu", false, false, false))
            return Fail(n);
        return true;
    }

    // ---- helpers of the lowerings ----

    // A small shape-like value that only the host holds (a Shape result and what is computed
    // from it): the nodes reading it compute on the host.
    bool IsHostValue(const std::string& name) const {
        auto it = values_.find(name);
        return it != values_.end() && !it->second.slot.valid && it->second.host.has_value()
               && it->second.shape.size() <= 1 && it->second.host->data.size() <= 16;
    }

    // Host floats of a small operand: a host value or an initializer; null otherwise.
    const Tensor* HostTensor(const std::string& name) const {
        auto it = values_.find(name);
        if (it != values_.end()) return it->second.host ? &*it->second.host : nullptr;
        auto init = impl_.graph.initializers.find(name);
        return init != impl_.graph.initializers.end() ? &init->second : nullptr;
    }

    const Tensor* Constant(const std::string& name) const {
        auto init = impl_.graph.initializers.find(name);
        return init != impl_.graph.initializers.end() ? &init->second : nullptr;
    }

    bool LastUse(const Node& n, const std::string& name) const {
        auto it = remaining_.find(name);
        return it != remaining_.end() && it->second == 1 && !impl_.graph_output_names.count(name)
               && !IsWanted(name) && name != n.outputs[0] && !impl_.graph.initializers.count(name);
    }

    // The node's output taking over its first input's slot when this is that input's last
    // reader, else a copy of it; the recording is open afterwards. Null on failure (the run
    // has failed when a device step did).
    VulkanTensorSlot* InPlace(const Node& n, const std::vector<std::int64_t>& shape) {
        const std::string& in = n.inputs[0];
        const VulkanTensorSlot* src = Device(in);
        if (src == nullptr || Count(shape) == 0 || Count(shape) > src->count) return nullptr;
        if (LastUse(n, in)) {
            Value v;
            v.shape = shape;
            v.slot = *src;
            values_.erase(in);
            Drop(n.outputs[0]);
            VulkanTensorSlot* y = &(values_[n.outputs[0]] = std::move(v)).slot;
            if (!Begin()) {
                Fail(n);
                return nullptr;
            }
            return y;
        }
        const VulkanTensorSlot from = *src;
        VulkanTensorSlot* y = Output(n, shape);
        if (y == nullptr || !Begin() || !arena_.Copy(from, *y, Count(shape))) {
            Fail(n);
            return nullptr;
        }
        return y;
    }

    // A constant of the given floats cached under a derived key.
    const VulkanTensorSlot* Derived(const std::string& key, const std::vector<float>& values) {
        auto c = impl_.gpu_constants.find(key);
        if (c != impl_.gpu_constants.end()) return &c->second;
        if (!Flush()) return nullptr;
        VulkanTensorSlot s = arena_.Acquire(values.size(), key.c_str(), true);
        if (!s.valid) return nullptr;
        if (!arena_.Upload(s, values.data(), values.size())) {
            arena_.Release(s);
            return nullptr;
        }
        return &(impl_.gpu_constants[key] = s);
    }

    std::vector<std::int64_t> ShapeCopy(const std::string& name) const {
        const std::vector<std::int64_t>* s = ShapeOf(name);
        return s ? *s : std::vector<std::int64_t>{};
    }

    // ---- shape and alias ----

    bool LowerShape(const Node& n) {
        const std::vector<std::int64_t>* xs = ShapeOf(n.inputs[0]);
        if (xs == nullptr) return false;
        Tensor t({static_cast<std::int64_t>(xs->size())});
        for (std::size_t i = 0; i < xs->size(); ++i)
            t.data[i] = static_cast<float>((*xs)[i]);
        Drop(n.outputs[0]);
        Value v;
        v.shape = t.shape;
        v.host = std::move(t);
        values_[n.outputs[0]] = std::move(v);
        return true;
    }

    bool LowerAlias(const Node& n) {
        std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        const std::uint64_t count = Count(shape);
        if (shape.empty() || count == 0) return false;
        const std::string& t = n.op_type;
        if (t == "Cast") {
            // Only a cast to float moves no value.
            if (AttrInt(n, "to", 1) != 1) return false;
        } else if (t == "Reshape") {
            const Tensor* spec = n.inputs.size() >= 2 ? HostTensor(n.inputs[1]) : nullptr;
            if (spec == nullptr) return false;
            std::vector<std::int64_t> dims;
            std::int64_t inferred = -1;
            std::uint64_t product = 1;
            for (std::size_t j = 0; j < spec->data.size(); ++j) {
                const std::int64_t d = static_cast<std::int64_t>(spec->data[j]);
                if (d == 0) {
                    if (j >= shape.size()) return false;
                    dims.push_back(shape[j]);
                } else if (d == -1) {
                    if (inferred >= 0) return false;
                    inferred = static_cast<std::int64_t>(j);
                    dims.push_back(1);
                    continue;
                } else if (d < 0) {
                    return false;
                } else {
                    dims.push_back(d);
                }
                product *= static_cast<std::uint64_t>(dims.back());
            }
            if (inferred >= 0) {
                if (product == 0 || count % product != 0) return false;
                dims[static_cast<std::size_t>(inferred)] =
                    static_cast<std::int64_t>(count / product);
            }
            shape = std::move(dims);
        } else if (t == "Flatten") {
            std::int64_t axis = AttrInt(n, "axis", 1);
            const std::int64_t rank = static_cast<std::int64_t>(shape.size());
            if (axis < 0) axis += rank;
            if (axis < 0 || axis > rank) return false;
            std::int64_t outer = 1;
            for (std::int64_t i = 0; i < axis; ++i)
                outer *= shape[static_cast<std::size_t>(i)];
            shape = {outer, outer ? static_cast<std::int64_t>(count) / outer : 0};
        } else if (t == "Squeeze" || t == "Unsqueeze") {
            std::vector<std::int64_t> axes = AttrInts(n, "axes", {});
            if (axes.empty() && n.inputs.size() >= 2) {
                const Tensor* a = HostTensor(n.inputs[1]);
                if (a == nullptr) return false;
                for (float v : a->data)
                    axes.push_back(static_cast<std::int64_t>(v));
            }
            if (t == "Squeeze") {
                if (axes.empty()) {
                    std::vector<std::int64_t> kept;
                    for (std::int64_t d : shape)
                        if (d != 1) kept.push_back(d);
                    shape = kept.empty() ? std::vector<std::int64_t>{1} : kept;
                } else {
                    const std::int64_t rank = static_cast<std::int64_t>(shape.size());
                    for (auto& a : axes) {
                        if (a < 0) a += rank;
                        if (a < 0 || a >= rank || shape[static_cast<std::size_t>(a)] != 1)
                            return false;
                    }
                    std::sort(axes.rbegin(), axes.rend());
                    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
                    for (std::int64_t a : axes)
                        shape.erase(shape.begin() + a);
                }
            } else {
                if (axes.empty()) return false;
                const std::int64_t rank = static_cast<std::int64_t>(shape.size() + axes.size());
                for (auto& a : axes) {
                    if (a < 0) a += rank;
                    if (a < 0 || a >= rank) return false;
                }
                std::sort(axes.begin(), axes.end());
                for (std::int64_t a : axes)
                    shape.insert(shape.begin() + a, 1);
            }
        }
        if (Count(shape) != count) return false;
        return InPlace(n, shape) != nullptr;
    }

    // ---- element-wise ----

    bool LowerClip(const Node& n) {
        float lo = -INFINITY, hi = INFINITY;
        if (n.inputs.size() >= 2 && !n.inputs[1].empty()) {
            const Tensor* t = HostTensor(n.inputs[1]);
            if (t == nullptr || t->data.empty()) return false;
            lo = t->data[0];
        } else if (HasAttr(n, "min")) {
            lo = Attr(n, "min").f;
        }
        if (n.inputs.size() >= 3 && !n.inputs[2].empty()) {
            const Tensor* t = HostTensor(n.inputs[2]);
            if (t == nullptr || t->data.empty()) return false;
            hi = t->data[0];
        } else if (HasAttr(n, "max")) {
            hi = Attr(n, "max").f;
        }
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        if (Count(shape) == 0) return false;
        if (lo == 0.0f && std::isinf(hi) && hi > 0) {
            VulkanTensorSlot* y = InPlace(n, shape);
            return y != nullptr && (arena_.UnaryInplace(*y, VulkanUnaryOp::Relu, 0, 0) || Fail(n));
        }
        // Only a ReLU-like or a finite band has a device form:
        // clamp(x, lo, hi) = lo + (hi - lo) * clamp(x / (hi - lo) - lo / (hi - lo), 0, 1).
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) return false;
        const float width = hi - lo;
        const VulkanTensorSlot* scale = Derived("\x01clip-scale:" + std::to_string(width), {width});
        const VulkanTensorSlot* shift = Derived("\x01clip-shift:" + std::to_string(lo), {lo});
        if (scale == nullptr || shift == nullptr) return false;
        const VulkanTensorSlot sc = *scale, sh = *shift;
        VulkanTensorSlot* y = InPlace(n, shape);
        if (y == nullptr) return false;
        if (!arena_.UnaryInplace(*y, VulkanUnaryOp::HardSigmoid, 1.0f / width, -lo / width)
            || !arena_.ChannelAffineInplace(*y, sc, sh, 1, 1, Count(shape)))
            return Fail(n);
        return true;
    }

    bool LowerScaleShift(const Node& n) {
        if (!HasAttr(n, "scale") || !HasAttr(n, "shift")) return false;
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        if (Count(shape) == 0) return false;
        const VulkanTensorSlot* scale =
            Derived(n.outputs[0] + "/__scale_shift/scale", {Attr(n, "scale").f});
        const VulkanTensorSlot* shift =
            Derived(n.outputs[0] + "/__scale_shift/shift", {Attr(n, "shift").f});
        if (scale == nullptr || shift == nullptr) return false;
        const VulkanTensorSlot sc = *scale, sh = *shift;
        VulkanTensorSlot* y = InPlace(n, shape);
        if (y == nullptr) return false;
        return arena_.ChannelAffineInplace(*y, sc, sh, 1, 1, Count(shape)) || Fail(n);
    }

    // x of rank >= 2: batches, channels and the values per channel.
    static bool Planes(const std::vector<std::int64_t>& s, std::size_t& n, int& c,
                       std::size_t& inner) {
        if (s.size() < 2 || s[0] < 1 || s[1] < 1) return false;
        n = static_cast<std::size_t>(s[0]);
        c = static_cast<int>(s[1]);
        inner = 1;
        for (std::size_t i = 2; i < s.size(); ++i)
            inner *= static_cast<std::size_t>(s[i]);
        return inner > 0;
    }

    bool LowerBatchNorm(const Node& n) {
        if (n.inputs.size() != 5) return false;
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        std::size_t batches, inner;
        int c;
        if (!Planes(shape, batches, c, inner)) return false;
        const Tensor* sc = Constant(n.inputs[1]);
        const Tensor* b = Constant(n.inputs[2]);
        const Tensor* mean = Constant(n.inputs[3]);
        const Tensor* var = Constant(n.inputs[4]);
        const std::size_t cc = static_cast<std::size_t>(c);
        if (!sc || !b || !mean || !var || sc->data.size() != cc || b->data.size() != cc
            || mean->data.size() != cc || var->data.size() != cc)
            return false;
        const float eps = HasAttr(n, "epsilon") ? Attr(n, "epsilon").f : 1e-5f;
        std::vector<float> scale(cc), offset(cc);
        for (std::size_t i = 0; i < cc; ++i) {
            scale[i] = sc->data[i] / std::sqrt(var->data[i] + eps);
            offset[i] = b->data[i] - mean->data[i] * scale[i];
        }
        const VulkanTensorSlot* s1 = Derived(n.outputs[0] + "/__batchnorm/scale", scale);
        const VulkanTensorSlot* s2 = Derived(n.outputs[0] + "/__batchnorm/offset", offset);
        if (s1 == nullptr || s2 == nullptr) return false;
        const VulkanTensorSlot a = *s1, o = *s2;
        VulkanTensorSlot* y = InPlace(n, shape);
        if (y == nullptr) return false;
        return arena_.ChannelAffineInplace(*y, a, o, batches, c, inner) || Fail(n);
    }

    bool LowerBatchNormActivation(const Node& n) {
        const bool add = n.op_type == "FusedBatchNormSwishAdd";
        if (n.inputs.size() != (add ? 4u : 3u)) return false;
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        std::size_t batches, inner;
        int c;
        if (!Planes(shape, batches, c, inner)) return false;
        const Tensor* sc = Constant(n.inputs[1]);
        const Tensor* sh = Constant(n.inputs[2]);
        if (!sc || !sh || sc->data.size() != static_cast<std::size_t>(c)
            || sh->data.size() != static_cast<std::size_t>(c))
            return false;
        if (add && ShapeCopy(n.inputs[3]) != shape) return false;
        const VulkanTensorSlot* a = Device(n.inputs[1]);
        const VulkanTensorSlot* b = Device(n.inputs[2]);
        const VulkanTensorSlot* r = add ? Device(n.inputs[3]) : nullptr;
        if (a == nullptr || b == nullptr || (add && r == nullptr)) return false;
        const VulkanTensorSlot as = *a, bs = *b, rs = r ? *r : VulkanTensorSlot{};
        VulkanTensorSlot* y = InPlace(n, shape);
        if (y == nullptr) return false;
        const bool ok = n.op_type == "FusedBatchNormHardSwish"
                            ? arena_.ChannelAffineHardSwishInplace(*y, as, bs, batches, c, inner)
                            : arena_.ChannelAffineSwishInplace(*y, as, bs, batches, c, inner);
        if (!ok || (add && !arena_.BinaryInplace(*y, rs, static_cast<kernels::BinaryOp>(0))))
            return Fail(n);
        return true;
    }

    bool LowerLayerNorm(const Node& n) {
        if (n.inputs.size() != 3) return false;
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        if (shape.empty() || shape.back() < 1) return false;
        const std::size_t cols = static_cast<std::size_t>(shape.back());
        const std::uint64_t count = Count(shape);
        const Tensor* g = Constant(n.inputs[1]);
        const Tensor* b = Constant(n.inputs[2]);
        if (!g || !b || g->data.size() != cols || b->data.size() != cols || count % cols != 0)
            return false;
        const float eps = HasAttr(n, "epsilon") ? Attr(n, "epsilon").f : 1e-5f;
        const VulkanTensorSlot* gs = Device(n.inputs[1]);
        const VulkanTensorSlot* bs = Device(n.inputs[2]);
        if (gs == nullptr || bs == nullptr) return false;
        const VulkanTensorSlot gv = *gs, bv = *bs;
        VulkanTensorSlot* y = InPlace(n, shape);
        if (y == nullptr) return false;
        return arena_.LayerNormInplace(*y, gv, bv, count / cols, cols, eps) || Fail(n);
    }

    bool LowerSoftmax(const Node& n) {
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        if (shape.empty() || shape.back() < 1) return false;
        const std::int64_t rank = static_cast<std::int64_t>(shape.size());
        std::int64_t axis =
            HasAttr(n, "axis") ? Attr(n, "axis").i : (impl_.graph.opset >= 13 ? -1 : 1);
        if (axis < 0) axis += rank;
        if (axis != rank - 1) return false;
        const std::size_t cols = static_cast<std::size_t>(shape.back());
        VulkanTensorSlot* y = InPlace(n, shape);
        if (y == nullptr) return false;
        return arena_.SoftmaxRowsInplace(*y, Count(shape) / cols, cols) || Fail(n);
    }

    // ---- data movement and products ----

    bool LowerTranspose(const Node& n) {
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        const std::size_t rank = shape.size();
        if (rank < 1 || rank > 4) return false;
        std::vector<std::int64_t> perm = AttrInts(n, "perm", {});
        if (perm.empty())
            for (std::size_t i = 0; i < rank; ++i)
                perm.push_back(static_cast<std::int64_t>(rank - 1 - i));
        if (perm.size() != rank) return false;
        const std::size_t pad = 4 - rank;
        std::array<int, 4> dims{1, 1, 1, 1}, p{0, 1, 2, 3};
        std::vector<std::int64_t> out(rank);
        std::vector<bool> seen(rank, false);
        for (std::size_t i = 0; i < rank; ++i) {
            if (perm[i] < 0 || perm[i] >= static_cast<std::int64_t>(rank)
                || seen[static_cast<std::size_t>(perm[i])])
                return false;
            seen[static_cast<std::size_t>(perm[i])] = true;
            dims[pad + i] = static_cast<int>(shape[i]);
            p[pad + i] = static_cast<int>(perm[i] + static_cast<std::int64_t>(pad));
            out[i] = shape[static_cast<std::size_t>(perm[i])];
        }
        const VulkanTensorSlot* x = Device(n.inputs[0]);
        if (x == nullptr) return false;
        const VulkanTensorSlot xs = *x;
        VulkanTensorSlot* y = Output(n, out);
        if (y == nullptr || !Begin() || !arena_.Transpose4D(xs, *y, dims, p)) return Fail(n);
        return true;
    }

    bool LowerMatMul(const Node& n) {
        const bool bias = n.op_type != "MatMul";
        if (n.inputs.size() != (bias ? 3u : 2u)) return false;
        const std::vector<std::int64_t> as = ShapeCopy(n.inputs[0]);
        if (as.size() < 2) return false;
        const Tensor* w = Constant(n.inputs[1]);
        if (w == nullptr) {
            // Both operands computed: a batched product of rank 3 or 4.
            if (bias) return false;
            const std::vector<std::int64_t> bs = ShapeCopy(n.inputs[1]);
            if ((as.size() != 3 && as.size() != 4) || bs.size() != as.size()) return false;
            std::size_t batch = 1;
            for (std::size_t i = 0; i + 2 < as.size(); ++i) {
                if (as[i] != bs[i] || as[i] < 1) return false;
                batch *= static_cast<std::size_t>(as[i]);
            }
            const int M = static_cast<int>(as[as.size() - 2]), K = static_cast<int>(as.back());
            const int N = static_cast<int>(bs.back());
            if (M < 1 || K < 1 || N < 1 || bs[bs.size() - 2] != K) return false;
            const VulkanTensorSlot* a = Device(n.inputs[0]);
            const VulkanTensorSlot* b = Device(n.inputs[1]);
            if (a == nullptr || b == nullptr) return false;
            const VulkanTensorSlot av = *a, bv = *b;
            std::vector<std::int64_t> out = as;
            out.back() = N;
            VulkanTensorSlot* y = Output(n, out);
            if (y == nullptr || !Begin() || !arena_.BatchedGemm(av, bv, *y, batch, M, K, N))
                return Fail(n);
            return true;
        }
        if (w->shape.size() != 2) return false;
        const int K = static_cast<int>(as.back()), N = static_cast<int>(w->shape[1]);
        if (K < 1 || N < 1 || w->shape[0] != K) return false;
        const int M = static_cast<int>(Count(as) / static_cast<std::uint64_t>(K));
        const Tensor* bt = bias ? Constant(n.inputs[2]) : nullptr;
        if (M < 1 || (bias && (bt == nullptr || bt->data.size() != static_cast<std::size_t>(N))))
            return false;
        const VulkanTensorSlot* a = Device(n.inputs[0]);
        const VulkanTensorSlot* b = Device(n.inputs[1]);
        const VulkanTensorSlot* c = bias ? Device(n.inputs[2]) : nullptr;
        if (a == nullptr || b == nullptr || (bias && c == nullptr)) return false;
        const VulkanTensorSlot av = *a, bv = *b, cv = c ? *c : VulkanTensorSlot{};
        std::vector<std::int64_t> out = as;
        out.back() = N;
        VulkanTensorSlot* y = Output(n, out);
        if (y == nullptr || !Begin()
            || !arena_.Gemm(av, bv, bias ? &cv : nullptr, *y, M, K, N,
                            n.op_type == "FusedMatMulBiasSwish", 0))
            return Fail(n);
        return true;
    }

    bool LowerConcat(const Node& n) {
        if (n.inputs.size() < 2 || n.inputs.size() > 4) return false;
        const std::vector<std::int64_t> first = ShapeCopy(n.inputs[0]);
        const std::int64_t rank = static_cast<std::int64_t>(first.size());
        std::int64_t axis = AttrInt(n, "axis", 0);
        if (axis < 0) axis += rank;
        if (rank < 1 || axis < 0 || axis >= rank) return false;
        std::size_t outer = 1, inner = 1;
        for (std::int64_t i = 0; i < axis; ++i)
            outer *= static_cast<std::size_t>(first[static_cast<std::size_t>(i)]);
        for (std::int64_t i = axis + 1; i < rank; ++i)
            inner *= static_cast<std::size_t>(first[static_cast<std::size_t>(i)]);
        std::vector<std::int64_t> out = first;
        out[static_cast<std::size_t>(axis)] = 0;
        std::vector<std::size_t> lengths;
        for (const auto& in : n.inputs) {
            const std::vector<std::int64_t> s = ShapeCopy(in);
            if (static_cast<std::int64_t>(s.size()) != rank || IsHostValue(in)) return false;
            for (std::int64_t i = 0; i < rank; ++i)
                if (i != axis
                    && s[static_cast<std::size_t>(i)] != first[static_cast<std::size_t>(i)])
                    return false;
            const std::int64_t len = s[static_cast<std::size_t>(axis)];
            if (len < 1) return false;
            lengths.push_back(static_cast<std::size_t>(len));
            out[static_cast<std::size_t>(axis)] += len;
        }
        std::vector<VulkanTensorSlot> parts;
        for (const auto& in : n.inputs) {
            const VulkanTensorSlot* s = Device(in);
            if (s == nullptr) return false;
            parts.push_back(*s);
        }
        VulkanTensorSlot* y = Output(n, out);
        if (y == nullptr || !Begin() || !arena_.Concat(parts, *y, outer, inner, lengths))
            return Fail(n);
        return true;
    }

    bool LowerSeGate(const Node& n) {
        if (n.inputs.size() != 5) return false;
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        if (shape.size() != 4) return false;
        const Tensor* w1 = Constant(n.inputs[1]);
        if (w1 == nullptr || w1->shape.empty()) return false;
        for (std::size_t i = 1; i < 5; ++i)
            if (Constant(n.inputs[i]) == nullptr) return false;
        const int c = static_cast<int>(shape[1]), mid = static_cast<int>(w1->shape[0]);
        const std::size_t spatial = static_cast<std::size_t>(shape[2] * shape[3]);
        const float alpha = HasAttr(n, "alpha") ? Attr(n, "alpha").f : 0.0f;
        const float beta = HasAttr(n, "beta") ? Attr(n, "beta").f : 0.0f;
        const bool residual = AttrInt(n, "residual", 0) != 0;
        std::vector<VulkanTensorSlot> ops;
        for (std::size_t i = 0; i < 5; ++i) {
            const VulkanTensorSlot* s = Device(n.inputs[i]);
            if (s == nullptr) return false;
            ops.push_back(*s);
        }
        VulkanTensorSlot* y = Output(n, shape);
        if (y == nullptr || !Begin()
            || !arena_.SqueezeExcitationGate(ops[0], ops[1], ops[2], ops[3], ops[4], *y,
                                             static_cast<std::size_t>(shape[0]), c, mid, spatial,
                                             alpha, beta, nullptr, 0)
            || (residual && !arena_.BinaryInplace(*y, ops[0], static_cast<kernels::BinaryOp>(0))))
            return Fail(n);
        return true;
    }

    // Integer nearest-neighbour factors of a Resize node (scales or sizes); false when the node
    // asks for anything else.
    bool NearestFactors(const Node& n, const std::vector<std::int64_t>& xs, std::size_t scales_at,
                        std::size_t sizes_at, int& fh, int& fw) const {
        if (AttrStr(n, "mode", "nearest") != "nearest" || xs.size() != 4 || xs[2] < 1 || xs[3] < 1)
            return false;
        const Tensor* sizes = n.inputs.size() > sizes_at && !n.inputs[sizes_at].empty()
                                  ? HostTensor(n.inputs[sizes_at])
                                  : nullptr;
        const Tensor* scales = n.inputs.size() > scales_at && !n.inputs[scales_at].empty()
                                   ? HostTensor(n.inputs[scales_at])
                                   : nullptr;
        if (sizes != nullptr && sizes->data.size() >= 4) {
            const auto th = static_cast<std::int64_t>(sizes->data[2]);
            const auto tw = static_cast<std::int64_t>(sizes->data[3]);
            if (th % xs[2] != 0 || tw % xs[3] != 0) return false;
            fh = static_cast<int>(th / xs[2]);
            fw = static_cast<int>(tw / xs[3]);
        } else if (scales != nullptr && scales->data.size() >= 4) {
            const float sh = scales->data[2], sw = scales->data[3];
            fh = static_cast<int>(std::lround(sh));
            fw = static_cast<int>(std::lround(sw));
            if (std::fabs(sh - static_cast<float>(fh)) > 1e-5f
                || std::fabs(sw - static_cast<float>(fw)) > 1e-5f)
                return false;
        } else {
            return false;
        }
        // Integer factors repeat each source pixel under the coordinate rules below; other
        // rules (or rounding) can pick a neighbour, which the host step computes exactly.
        const std::string ctm = AttrStr(n, "coordinate_transformation_mode", "half_pixel");
        const std::string nm = AttrStr(n, "nearest_mode", "round_prefer_floor");
        const bool floor_rule = ctm == "asymmetric" && nm == "floor";
        return fh >= 1 && fw >= 1 && (floor_rule || (fh == 1 && fw == 1));
    }

    bool LowerResize(const Node& n) {
        const std::vector<std::int64_t> xs = ShapeCopy(n.inputs[0]);
        int fh = 0, fw = 0;
        if (!NearestFactors(n, xs, 2, 3, fh, fw)) return false;
        const VulkanTensorSlot* x = Device(n.inputs[0]);
        if (x == nullptr) return false;
        const VulkanTensorSlot xv = *x;
        VulkanTensorSlot* y = Output(n, {xs[0], xs[1], xs[2] * fh, xs[3] * fw});
        if (y == nullptr || !Begin()
            || !arena_.NearestResize(xv, *y, static_cast<std::size_t>(xs[0]),
                                     static_cast<int>(xs[1]), static_cast<int>(xs[2]),
                                     static_cast<int>(xs[3]), fh, fw))
            return Fail(n);
        return true;
    }

    bool LowerResizeAdd(const Node& n) {
        if (n.inputs.size() < 3) return false;
        const std::vector<std::int64_t> xs = ShapeCopy(n.inputs[0]);
        const std::string& skip = n.inputs.back();
        int fh = 0, fw = 0;
        // The inputs are the Resize node's, then the skip.
        if (!NearestFactors(n, xs, 2, n.inputs.size() >= 5 ? 3 : 99, fh, fw) || fh != 2 || fw != 2)
            return false;
        const std::vector<std::int64_t> out{xs[0], xs[1], 2 * xs[2], 2 * xs[3]};
        if (ShapeCopy(skip) != out) return false;
        const VulkanTensorSlot* x = Device(n.inputs[0]);
        const VulkanTensorSlot* s = Device(skip);
        if (x == nullptr || s == nullptr) return false;
        const VulkanTensorSlot xv = *x, sv = *s;
        VulkanTensorSlot* y = Output(n, out);
        if (y == nullptr || !Begin()
            || !arena_.NearestResize2xAdd(xv, sv, *y, static_cast<std::size_t>(xs[0]),
                                          static_cast<int>(xs[1]), static_cast<int>(xs[2]),
                                          static_cast<int>(xs[3])))
            return Fail(n);
        return true;
    }

    bool LowerConvTranspose(const Node& n) {
        if (n.inputs.size() < 2 || n.inputs.size() > 3) return false;
        const std::vector<std::int64_t> xs = ShapeCopy(n.inputs[0]);
        const Tensor* w = Constant(n.inputs[1]);
        if (xs.size() != 4 || w == nullptr || w->shape.size() != 4 || w->shape[0] != xs[1]
            || w->shape[2] != 2 || w->shape[3] != 2 || AttrInt(n, "group", 1) != 1
            || AttrInts(n, "strides", {2, 2}) != std::vector<std::int64_t>{2, 2}
            || AttrInts(n, "pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0}
            || AttrInts(n, "output_padding", {0, 0}) != std::vector<std::int64_t>{0, 0}
            || AttrInts(n, "dilations", {1, 1}) != std::vector<std::int64_t>{1, 1})
            return false;
        const int cout = static_cast<int>(w->shape[1]);
        const bool has_bias = n.inputs.size() == 3 && !n.inputs[2].empty();
        if (has_bias
            && (Constant(n.inputs[2]) == nullptr
                || Constant(n.inputs[2])->data.size() != static_cast<std::size_t>(cout)))
            return false;
        const VulkanTensorSlot* x = Device(n.inputs[0]);
        const VulkanTensorSlot* ws = Device(n.inputs[1]);
        const VulkanTensorSlot* b = has_bias ? Device(n.inputs[2]) : ZeroBias(cout);
        if (x == nullptr || ws == nullptr || b == nullptr) return false;
        const VulkanTensorSlot xv = *x, wv = *ws, bv = *b;
        const int act = n.op_type == "FusedConvTransposeRelu"      ? 1
                        : n.op_type == "FusedConvTransposeSigmoid" ? 2
                                                                   : 0;
        VulkanTensorSlot* y = Output(n, {xs[0], cout, 2 * xs[2], 2 * xs[3]});
        if (y == nullptr || !Begin()
            || !arena_.ConvTranspose2x2(xv, wv, bv, *y, static_cast<std::size_t>(xs[0]),
                                        static_cast<int>(xs[1]), cout, static_cast<int>(xs[2]),
                                        static_cast<int>(xs[3]), act))
            return Fail(n);
        return true;
    }

    bool LowerPool(const Node& n) {
        const std::vector<std::int64_t> xs = ShapeCopy(n.inputs[0]);
        if (xs.size() != 4 || n.inputs.size() != 1) return false;
        if (HasAttr(n, "auto_pad")) {
            const std::string& ap = Attr(n, "auto_pad").s;
            if (!ap.empty() && ap != "NOTSET") return false;
        }
        if (AttrInt(n, "ceil_mode", 0) != 0) return false;
        const auto k = AttrInts(n, "kernel_shape", {});
        const auto st = AttrInts(n, "strides", {1, 1});
        const auto pads = AttrInts(n, "pads", {0, 0, 0, 0});
        if (k.size() != 2 || st.size() != 2 || pads.size() != 4 || st[0] < 1 || st[1] < 1)
            return false;
        const bool average = n.op_type == "AveragePool";
        // Padded averages depend on whether the pads count; only unpadded windows go here.
        if (average && (pads[0] || pads[1] || pads[2] || pads[3])) return false;
        const std::int64_t oh = (xs[2] + pads[0] + pads[2] - k[0]) / st[0] + 1;
        const std::int64_t ow = (xs[3] + pads[1] + pads[3] - k[1]) / st[1] + 1;
        if (oh < 1 || ow < 1) return false;
        const VulkanTensorSlot* x = Device(n.inputs[0]);
        if (x == nullptr) return false;
        const VulkanTensorSlot xv = *x;
        VulkanTensorSlot* y = Output(n, {xs[0], xs[1], oh, ow});
        if (y == nullptr || !Begin()
            || !arena_.Pool2d(xv, *y, static_cast<std::size_t>(xs[0]), static_cast<int>(xs[1]),
                              static_cast<int>(xs[2]), static_cast<int>(xs[3]),
                              static_cast<int>(oh), static_cast<int>(ow), static_cast<int>(k[0]),
                              static_cast<int>(k[1]), static_cast<int>(st[0]),
                              static_cast<int>(st[1]), static_cast<int>(pads[0]),
                              static_cast<int>(pads[1]), average))
            return Fail(n);
        return true;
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
        const std::vector<std::int64_t> as = ShapeCopy(n.inputs[0]);
        const std::vector<std::int64_t> bs = ShapeCopy(n.inputs[1]);
        if (as.empty() || Count(as) == 0 || Count(bs) == 0) return false;
        const auto code = static_cast<kernels::BinaryOp>(op);
        if (as == bs) {
            const VulkanTensorSlot* b = Device(n.inputs[1]);
            if (b == nullptr) return false;
            const VulkanTensorSlot bv = *b;
            VulkanTensorSlot* y = InPlace(n, as);
            return y != nullptr && (arena_.BinaryInplace(*y, bv, code) || Fail(n));
        }
        // One right value for everything (a constant scalar), or one per channel of
        // [N, C, H, W], shared by the batch ([1, C, 1, 1]) or per item ([N, C, 1, 1]).
        std::size_t batches = 1, spatial = Count(as), channels = 1;
        bool shared = true;
        if (Count(bs) == 1 && Constant(n.inputs[1]) != nullptr) {
        } else if (as.size() == 4 && bs.size() == 4 && bs[1] == as[1] && bs[2] == 1 && bs[3] == 1
                   && (bs[0] == 1 || bs[0] == as[0])) {
            batches = static_cast<std::size_t>(as[0]);
            channels = static_cast<std::size_t>(as[1]);
            spatial = static_cast<std::size_t>(as[2] * as[3]);
            shared = bs[0] == 1;
        } else {
            if (trace_) {
                std::ostringstream line;
                line << "GPU-only binary unsupported broadcast lhs=";
                for (auto d : as)
                    line << d << ",";
                line << " rhs=";
                for (auto d : bs)
                    line << d << ",";
                std::cerr << line.str() + "\n";
            }
            return false;
        }
        const VulkanTensorSlot* a = Device(n.inputs[0]);
        const VulkanTensorSlot* b = Device(n.inputs[1]);
        if (a == nullptr || b == nullptr) return false;
        const VulkanTensorSlot av = *a, bv = *b;
        VulkanTensorSlot* y = Output(n, as);
        if (y == nullptr || !Begin()
            || !arena_.BinaryBroadcast(av, bv, *y, batches, spatial, channels, shared, code))
            return Fail(n);
        return true;
    }

    bool LowerUnary(const Node& n, VulkanUnaryOp op) {
        if (n.inputs.size() != 1) return false;
        const std::vector<std::int64_t> shape = ShapeCopy(n.inputs[0]);
        if (Count(shape) == 0) return false;
        float alpha = 0, beta = 0;
        if (op == VulkanUnaryOp::HardSigmoid) {
            alpha = AttrFloat(n, "alpha", 0.2f);
            beta = AttrFloat(n, "beta", 0.5f);
        } else if (op == VulkanUnaryOp::HardSwish) {
            alpha = AttrFloat(n, "alpha", 1.0f / 6.0f);
            beta = AttrFloat(n, "beta", 0.5f);
        }
        VulkanTensorSlot* y = InPlace(n, shape);
        return y != nullptr && (arena_.UnaryInplace(*y, op, alpha, beta) || Fail(n));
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
    bool persistent_ = false;
    bool finishing_ = false;
    bool walking_ = false;
    bool segment_end_ = false;
    bool interrupted_ = false;
    bool kept_ = false;
    std::uint64_t persistent_key_ = 0;
    VulkanTensorSlot pinned_;
    bool failed_ = false;
    bool trace_ = false;
    std::uint64_t segment_nodes_ = 0;
    std::uint64_t segment_limit_ = 20;
};

using HostMap = std::unordered_map<std::string, Tensor>;
using DeviceMap = std::unordered_map<std::string, VuriRezi::GpuTensor>;

bool ReplayEnabled() {
    return std::getenv("ZUZAR_ENABLE_GPU_GRAPH_REPLAY") != nullptr
           && std::getenv("ZUZAR_DISABLE_GPU_GRAPH_REPLAY") == nullptr;
}

// Replays the graph recorded under `key` when its entry is whole: the new input goes into the
// pinned input slot, the recorded work is resubmitted and the pinned output handed out. False
// (nothing handed out, the device inputs untouched) is a miss.
bool TryReplay(const VuriRezi::Impl& impl, std::uint64_t key, DeviceMap& device_inputs,
               HostMap* host_outputs, DeviceMap* device_outputs) {
    VulkanTensorArena& arena = impl.arena;
    if (!arena.HasPersistentGraph(key)) return false;
    VuriRezi::Impl::GpuReplayCache* e = nullptr;
    for (auto& entry : impl.replay_cache)
        if (entry.key == key) {
            e = &entry;
            break;
        }
    if (e == nullptr || !e->input_slot.valid || !e->output_slot.valid) return false;
    auto in = device_inputs.find(impl.graph.inputs[0]);
    if (in == device_inputs.end() || !in->second.slot.valid) return false;
    VulkanTensorSlot& src = in->second.slot;
    const std::size_t count = std::min<std::size_t>(src.count, e->input_slot.count);
    const bool same = src.index == e->input_slot.index;
    if (same ? !arena.FlushHostWrites(e->input_slot, count)
             : !arena.Copy(src, e->input_slot, count))
        return false;
    if (!arena.ReplayPersistentGraph(key)) return false;
    if (host_outputs != nullptr) {
        Tensor t = PooledTensor(e->output_shape);
        if (!arena.Download(t.data.data(), e->output_slot, t.data.size())) return false;
        (*host_outputs)[e->output_name] = std::move(t);
    } else if (device_outputs != nullptr) {
        (*device_outputs)[e->output_name] = VuriRezi::GpuTensor{e->output_slot, e->output_shape};
    } else {
        return false;
    }
    // The run took the device inputs over: they are released now (a pinned slot survives).
    for (auto& [name, t] : device_inputs)
        if (t.slot.valid) arena.Release(t.slot);
    device_inputs.clear();
    e->last_use = ++impl.replay_clock;
    ++impl.full_hits;
    if (std::getenv("ZUZAR_TRACE_GPU_REPLAY") != nullptr)
        std::cerr << "gpu_graph_replay hit key=" + std::to_string(key) + "\n";
    return true;
}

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
    // Runs fed from the device replay the graph that the first run of their input shape
    // recorded.
    std::uint64_t key = 0;
    if (host_inputs == nullptr && !g.inputs.empty() && ReplayEnabled()) {
        auto in = device_inputs.find(g.inputs[0]);
        if (in != device_inputs.end() && !in->second.shape.empty())
            key = impl.GpuReplayKey(in->second.shape, logits_only, 0, 0);
    }
    if (key != 0 && TryReplay(impl, key, device_inputs, host_outputs, device_outputs)) {
        if (profiling)
            arena.PrintGpuProfile(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        return true;
    }
    if (key != 0) ++impl.key_misses;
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
        // A shape is recorded once a run of it went through without a break for data (the
        // first run of a model usually uploads its constants on the way).
        const bool record = ok && key != 0 && impl.replay_clean_keys.count(key) != 0
                            && !arena.HasPersistentGraph(key);
        if (record && run.BeginPersistent(key)) {
            run.PinInput(g.inputs[0]);
            if (std::getenv("ZUZAR_TRACE_GPU_REPLAY") != nullptr)
                std::cerr << "gpu_graph_record begin key=" + std::to_string(key) + "\n";
        }
        ok = ok && run.Walk(end);
        if (ok && key != 0 && !run.interrupted()) impl.replay_clean_keys.insert(key);
        // The graph is kept when the whole run went into it and its one output is on the
        // device; any other outcome forgets it.
        if (key != 0 && run.persistent()) {
            const Value* out = outputs.size() == 1 ? run.Find(outputs[0]) : nullptr;
            if (ok && out != nullptr && out->slot.valid && run.pinned_input().valid) {
                VuriRezi::Impl::GpuReplayCache e;
                e.key = key;
                e.input_slot = run.pinned_input();
                e.output_slot = out->slot;
                e.output_shape = out->shape;
                e.output_name = outputs[0];
                e.last_use = ++impl.replay_clock;
                arena.PinForReplay(e.output_slot);
                run.Keep();
                impl.replay_cache.push_back(std::move(e));
                ++impl.graphs_recorded;
            } else {
                // Dropping a graph frees every buffer it used, the resident constants among
                // them: forget those so the next run uploads them again.
                arena.DropPersistentGraph(key);
                for (auto& [name, slot] : impl.gpu_constants)
                    arena.Release(slot);
                impl.gpu_constants.clear();
            }
        }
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
