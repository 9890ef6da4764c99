#include <corvel_runtime/iteration.hpp>
#include <corvel_runtime/native.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <cmath>
#include <limits>
#include <set>
#include "support/propagate.hpp"

namespace corvel_runtime::activation::iteration_execution {

error::Result<void> validate_serial_decode_request(const IterationBatchRequest& r) {
    const uint64_t count = r.session->token_count();
    if (count == 0) {
        const bool origin =
            r.input_frame != nullptr
            && (r.positions.empty() || (r.positions.size() == 1 && r.positions[0] == 0));
        if (!origin)
            return error::fail(
                "serial decode fallback requires an established session or a framed origin "
                "decode");
    }
    if (r.tokens.size() != 1)
        return error::fail("serial decode fallback requires exactly one token");
    if (!r.sampled) return error::fail("serial decode fallback requires sampling");
    if (r.positions.empty()) return {};
    if (r.positions.size() > 1)
        return error::fail("serial decode fallback accepts at most one explicit position");
    if (r.positions[0] < 0) return error::fail("decode position is negative");
    if (static_cast<uint64_t>(r.positions[0]) != count)
        return error::fail("serial decode position " + std::to_string(r.positions[0])
                           + " does not match session position " + std::to_string(count));
    return {};
}

error::Result<std::vector<IterationSample>> collect_iteration_samples(
    std::span<const size_t> indices, std::span<const int32_t> tokens, size_t sample_count,
    size_t request_count) {
    if (sample_count > request_count || sample_count > indices.size())
        return error::fail("native iteration returned " + std::to_string(sample_count)
                           + " samples for " + std::to_string(request_count) + " requests");
    std::vector<IterationSample> out;
    std::set<size_t> seen;
    for (size_t i = 0; i < sample_count; ++i) {
        const size_t index = indices[i];
        if (index >= request_count)
            return error::fail("native iteration sample references request " + std::to_string(index)
                               + ", but only " + std::to_string(request_count)
                               + " requests were submitted");
        if (!seen.insert(index).second)
            return error::fail("native iteration returned duplicate sample for request "
                               + std::to_string(index));
        out.push_back({index, tokens[i]});
    }
    return out;
}

error::Result<void> validate_score_outputs(std::span<const IterationBatchRequest> requests,
                                           std::vector<std::vector<float>>& scores) {
    for (size_t i = 0; i < scores.size() && i < requests.size(); ++i) {
        if (scores[i].empty()) continue;
        if (!requests[i].session->terminal_stage()) {
            scores[i].clear();
            continue;
        }
        for (const float v : scores[i])
            if (!std::isfinite(v) || v > 0.0f)
                return error::fail("native readout returned invalid log probabilities");
    }
    return {};
}

namespace {
bool frame_is_text_only(const ActivationFrame* frame) {
    if (frame == nullptr) return true;
    if (frame->desc.part_count > kMaxParts) return false;
    for (uint32_t i = 0; i < frame->desc.part_count; ++i)
        if (frame->desc.parts[i].flags & CORVEL_ACTIVATION_PART_OPTIONAL) return false;
    return true;
}
}  // namespace

bool needs_serial_path(std::span<const IterationBatchRequest> requests) {
    for (const auto& r : requests) {
        if (!frame_is_text_only(r.input_frame)) return true;
        if (!r.session->terminal_stage() && !r.session->dense()) return true;
    }
    return false;
}

}  // namespace corvel_runtime::activation::iteration_execution

namespace corvel_runtime::session {

namespace dyn = corvel_ffi::dynamic;
namespace ie = activation::iteration_execution;
using error::Result;
using Scored = std::pair<IterationBatchOutput, std::vector<std::vector<float>>>;

namespace {

// A failure inside a serial batch reports how many requests ran before it.
auto partial_batch_at(size_t executed) {
    return [executed](const error::Error& e) { return error::Error::partial_batch(e, executed); };
}

}  // namespace

Result<std::pair<int32_t, activation::ActivationFrame>> execute_one_iteration_request(
    const IterationBatchRequest& r) {
    Result<RawFrameOutput> raw;
    if (r.decode) {
        ZZ_RETURN_IF_ERROR(ie::validate_serial_decode_request(r));
        raw = r.session->decode_step_frame_raw(r.tokens[0], r.sampling, r.input_frame, 0);
    } else if (!r.sampled) {
        raw = r.session->prefill_chunk_frame_raw(r.tokens, r.positions, r.input_frame, 0);
        if (raw) raw->token = -1;
    } else {
        raw = r.session->prefill_chunk_frame_sampled_raw(r.tokens, r.positions, r.sampling,
                                                         r.input_frame, 0);
    }
    ZZ_RETURN_IF_ERROR(raw);
    return std::pair(raw->token, frame_from_raw(*raw));
}

Result<Scored> iteration_batch_sampled_raw(std::span<const IterationBatchRequest> requests,
                                           std::span<const uint64_t> capacities_in,
                                           std::span<const std::vector<int32_t>> readouts) {
    const size_t n = requests.size();
    if (n == 0) return Scored{};
    std::vector<types::RawSampling> sampling;
    std::vector<corvel_activation_desc> inputs(n);
    sampling.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        ZZ_ASSIGN_OR_RETURN(auto s, types::RawSampling::from(requests[i].sampling));
        sampling.push_back(s);
        if (const auto* f = requests[i].input_frame) {
            if (f->payload.size() != f->desc.payload_bytes)
                return error::fail("activation payload length " + std::to_string(f->payload.size())
                                   + " does not match descriptor payload_bytes "
                                   + std::to_string(f->desc.payload_bytes));
            inputs[i] = f->desc.as_raw();
        }
    }
    std::vector<std::vector<float>> scores(readouts.size());
    std::vector<corvel_readout> readout_records(n);
    for (size_t k = 0; k < readouts.size(); ++k)
        scores[k].assign(readouts[k].size(), 0.0f);
    std::vector<corvel_iteration_request> records(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& r = requests[i];
        auto& rec = records[i];
        rec.session = r.session->handle();
        rec.tokens = r.tokens.data();
        rec.token_count = r.tokens.size();
        rec.positions = r.positions.empty() ? nullptr : r.positions.data();
        rec.position_count = r.positions.size();
        rec.sampling = sampling[i].get();
        rec.input_desc = r.input_frame ? &inputs[i] : nullptr;
        rec.input_payload = r.input_frame ? r.input_frame->payload.data() : nullptr;
        rec.sampled = r.sampled ? 1 : 0;
        if (i < readouts.size() && !readouts[i].empty()) {
            readout_records[i] = {readouts[i].data(), readouts[i].size(), scores[i].data()};
            rec.readout = &readout_records[i];
        }
    }
    std::vector<uint64_t> capacities(n, 0);
    for (size_t i = 0; i < n && i < capacities_in.size(); ++i)
        capacities[i] = capacities_in[i];

    std::vector<corvel_activation_desc> out_descs;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<size_t> written, indices;
    std::vector<int32_t> tokens;
    size_t sample_count = 0;
    for (int attempt = 0;; ++attempt) {
        out_descs.assign(n, activation::empty_output_desc());
        buffers.assign(n, {});
        std::vector<void*> pointers(n, nullptr);
        std::vector<size_t> caps(n, 0);
        for (size_t i = 0; i < n; ++i) {
            buffers[i].assign(capacities[i], 0);
            pointers[i] = buffers[i].empty() ? nullptr : buffers[i].data();
            caps[i] = buffers[i].size();
        }
        written.assign(n, 0);
        indices.assign(n, 0);
        tokens.assign(n, 0);
        sample_count = 0;
        corvel_error* err = nullptr;
        std::vector<uint64_t> raw_indices(n, 0);
        const auto st = dyn::corvel_iteration_batch_sampled(
            records.data(), n, out_descs.data(), pointers.data(), caps.data(), written.data(),
            raw_indices.data(), tokens.data(), n, &sample_count, &err);
        for (size_t i = 0; i < n; ++i)
            indices[i] = raw_indices[i];
        bool grow = false;
        for (size_t i = 0; i < n; ++i)
            grow = grow || written[i] > capacities[i];
        if (st == CORVEL_BUFFER_TOO_SMALL && grow && attempt == 0) {
            native::release_error(err);
            for (size_t i = 0; i < n; ++i)
                capacities[i] = written[i];
            continue;
        }
        ZZ_RETURN_IF_ERROR(native::ensure_ok(st, err));
        break;
    }
    ZZ_ASSIGN_OR_RETURN(auto samples,
                        ie::collect_iteration_samples(indices, tokens, sample_count, n));

    std::vector<uint64_t> counts(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t old = requests[i].session->token_count();
        if (old > std::numeric_limits<uint64_t>::max() - requests[i].tokens.size())
            return error::fail("session token count overflow");
        counts[i] = old + requests[i].tokens.size();
    }
    for (size_t i = 0; i < n; ++i)
        requests[i].session->set_token_count(counts[i]);

    ZZ_RETURN_IF_ERROR(ie::validate_score_outputs(requests, scores));

    IterationBatchOutput out;
    out.samples = std::move(samples);
    for (size_t i = 0; i < n; ++i) {
        if (written[i] > buffers[i].size())
            return error::fail("native iteration output exceeds its buffer");
        buffers[i].resize(written[i]);
        activation::ActivationFrame f;
        f.desc = activation::ActivationDesc::from_raw(out_descs[i]);
        f.payload = std::move(buffers[i]);
        out.frames.push_back(std::move(f));
    }
    return Scored(std::move(out), std::move(scores));
}

Result<IterationBatchOutput> iteration_batch_sampled(
    std::span<const IterationBatchRequest> requests) {
    if (!ie::needs_serial_path(requests)) {
        ZZ_ASSIGN_OR_RETURN(auto r, iteration_batch_sampled_raw(requests, {}, {}));
        return std::move(r.first);
    }
    IterationBatchOutput out;
    for (size_t i = 0; i < requests.size(); ++i) {
        ZZ_ASSIGN_OR_RETURN(auto one, execute_one_iteration_request(requests[i]),
                            partial_batch_at(i));
        out.frames.push_back(std::move(one.second));
        if (requests[i].sampled && requests[i].session->terminal_stage())
            out.samples.push_back({i, one.first});
    }
    return out;
}

Result<Scored> iteration_batch_scored(std::span<const IterationBatchRequest> requests,
                                      std::span<const std::vector<int32_t>> readouts) {
    if (readouts.size() != requests.size()) return error::fail("readout request count mismatch");
    bool any = false;
    for (size_t i = 0; i < readouts.size(); ++i) {
        if (readouts[i].empty()) continue;
        any = true;
        if (readouts[i].size() > activation::kMaxReadoutTokens)
            return error::fail("readout exceeds 256 selected tokens");
        if (requests[i].sampled) return error::fail("a readout cannot sample");
        const auto* f = requests[i].input_frame;
        bool text_only = f == nullptr;
        if (f != nullptr && f->desc.part_count <= activation::kMaxParts) {
            text_only = true;
            for (uint32_t k = 0; k < f->desc.part_count; ++k)
                if (f->desc.parts[k].flags & CORVEL_ACTIVATION_PART_OPTIONAL) text_only = false;
        }
        if (!text_only)
            return error::fail("causal readouts require a text-only activation frontier");
    }
    if (!any) {
        ZZ_ASSIGN_OR_RETURN(auto r, iteration_batch_sampled(requests));
        return Scored(std::move(r), std::vector<std::vector<float>>(requests.size()));
    }
    if (!ie::needs_serial_path(requests))
        return iteration_batch_sampled_raw(requests, {}, readouts);
    Scored out;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!readouts[i].empty()) {
            ZZ_ASSIGN_OR_RETURN(
                auto r,
                iteration_batch_sampled_raw(requests.subspan(i, 1), {}, readouts.subspan(i, 1)),
                partial_batch_at(i));
            for (auto& f : r.first.frames)
                out.first.frames.push_back(std::move(f));
            for (auto s : r.first.samples)
                out.first.samples.push_back({i, s.token});
            out.second.push_back(std::move(r.second.at(0)));
        } else {
            ZZ_ASSIGN_OR_RETURN(auto one, execute_one_iteration_request(requests[i]),
                                partial_batch_at(i));
            out.first.frames.push_back(std::move(one.second));
            if (requests[i].sampled && requests[i].session->terminal_stage())
                out.first.samples.push_back({i, one.first});
            out.second.emplace_back();
        }
    }
    return out;
}

}  // namespace corvel_runtime::session
