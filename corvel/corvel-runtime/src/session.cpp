#include <corvel_runtime/native.hpp>
#include <corvel_runtime/session.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include "support/propagate.hpp"

namespace corvel_runtime::native_mtp {

std::optional<NativeMtpDraft> draft_from_raw(const corvel_native_mtp_draft& raw) {
    if (raw.reported != 1 || raw.has_draft == 0 || raw.count < 1) return std::nullopt;
    const auto n = std::min<int32_t>(raw.count, CORVEL_MTP_MAX_DRAFT);
    NativeMtpDraft d;
    d.tokens.assign(raw.tokens, raw.tokens + n);
    d.draft_metric = raw.draft_metric;
    return d;
}

}  // namespace corvel_runtime::native_mtp

namespace corvel_runtime::session {

namespace dyn = corvel_ffi::dynamic;
using error::Result;
using native::ensure_ok;

namespace {

constexpr size_t kMaxDraft = CORVEL_MTP_MAX_DRAFT;

// The native record of an optional input frame, checked against its payload.
struct InputFrame {
    corvel_activation_desc desc{};
    bool present = false;
    const void* payload = nullptr;
    // Taken at the call, never stored: the record moves with the value.
    const corvel_activation_desc* desc_ptr() const { return present ? &desc : nullptr; }
};

Result<InputFrame> input_frame(const ActivationFrame* frame) {
    InputFrame in;
    if (frame == nullptr) return in;
    if (frame->payload.size() != frame->desc.payload_bytes)
        return error::fail("activation payload length " + std::to_string(frame->payload.size())
                           + " does not match descriptor payload_bytes "
                           + std::to_string(frame->desc.payload_bytes));
    in.desc = frame->desc.as_raw();
    in.present = true;
    in.payload = frame->payload.data();
    return in;
}

// Runs a frame call, repeating it once with a larger buffer when the runtime reports that the
// payload did not fit. `call` receives (output desc, buffer, capacity, written, error slot).
template <class Call>
Result<RawFrameOutput> run_frame_call(size_t capacity, Call call) {
    for (int attempt = 0;; ++attempt) {
        RawFrameOutput out;
        out.desc = activation::empty_output_desc();
        out.payload.assign(capacity, 0);
        size_t written = 0;
        corvel_error* err = nullptr;
        const auto st = call(&out.desc, out.payload.empty() ? nullptr : out.payload.data(),
                             capacity, &written, &out.token, &err);
        if (st == CORVEL_BUFFER_TOO_SMALL && written > capacity && attempt == 0) {
            native::release_error(err);
            capacity = written;
            continue;
        }
        ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
        out.payload.resize(std::min(written, capacity));
        return out;
    }
}

}  // namespace

ActivationFrame frame_from_raw(const RawFrameOutput& raw) {
    ActivationFrame f;
    f.desc = ActivationDesc::from_raw(raw.desc);
    f.payload = raw.payload;
    return f;
}

StageSession::StageSession(StageSession&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      token_count_(other.token_count_),
      terminal_stage_(other.terminal_stage_),
      dense_(other.dense_) {}

StageSession& StageSession::operator=(StageSession&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) dyn::corvel_session_free(handle_, nullptr);
        handle_ = std::exchange(other.handle_, nullptr);
        token_count_ = other.token_count_;
        terminal_stage_ = other.terminal_stage_;
        dense_ = other.dense_;
    }
    return *this;
}

StageSession::~StageSession() {
    if (handle_ != nullptr) dyn::corvel_session_free(handle_, nullptr);
}

Result<void> StageSession::add_tokens(uint64_t n) {
    if (token_count_ > std::numeric_limits<uint64_t>::max() - n)
        return error::fail("session token count overflow");
    token_count_ += n;
    return {};
}

Result<int32_t> StageSession::decode_step(int32_t token) {
    return decode_step_sampled(token, nullptr);
}

Result<int32_t> StageSession::decode_step_sampled(int32_t token, const SamplingConfig* sampling) {
    ZZ_ASSIGN_OR_RETURN(auto raw, types::RawSampling::from(sampling));
    int32_t out = -1;
    uint64_t unused = 0;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_decode_step_sampled(handle_, token, raw.get(), nullptr, nullptr,
                                                    nullptr, 0, &unused, &out, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    ZZ_RETURN_IF_ERROR(add_tokens(1));
    return out;
}

Result<std::pair<int32_t, std::optional<NativeMtpDraft>>> StageSession::decode_step_sampled_mtp(
    int32_t token, const SamplingConfig* sampling, size_t draft_max) {
    const auto fn = dyn::corvel_decode_step_sampled_mtp_fn();
    if (!fn) {
        ZZ_ASSIGN_OR_RETURN(auto r,
                            decode_step_frame_mtp_raw(token, sampling, nullptr, 0, draft_max));
        return std::pair(r.second.token, std::move(r.first));
    }
    ZZ_ASSIGN_OR_RETURN(auto raw, types::RawSampling::from(sampling));
    corvel_native_mtp_draft draft{};
    int32_t out = -1;
    corvel_error* err = nullptr;
    const auto st =
        (*fn)(handle_, token, raw.get(), &out, std::min(draft_max, kMaxDraft), &draft, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    ZZ_RETURN_IF_ERROR(add_tokens(1));
    return std::pair(out, native_mtp::draft_from_raw(draft));
}

Result<int32_t> StageSession::sample_current(const SamplingConfig* sampling) {
    ZZ_ASSIGN_OR_RETURN(auto raw, types::RawSampling::from(sampling));
    int32_t out = -1;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_sample_current(handle_, raw.get(), &out, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    return out;
}

Result<void> StageSession::prefill_chunk(std::span<const int32_t> tokens) {
    uint64_t unused = 0;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_prefill_chunk(handle_, tokens.data(), tokens.size(), nullptr,
                                              nullptr, nullptr, 0, &unused, &err);
    if (auto ok = ensure_ok(st, err); !ok) return ok;
    return add_tokens(tokens.size());
}

Result<void> StageSession::prefill_chunked(std::span<const int32_t> tokens) {
    if (tokens.empty()) return {};
    ZZ_ASSIGN_OR_RETURN(auto batch, batch_size());
    for (size_t at = 0; at < tokens.size();) {
        const size_t n = std::min<size_t>(batch, tokens.size() - at);
        if (auto r = prefill_chunk(tokens.subspan(at, n)); !r) return r;
        at += n;
    }
    return {};
}

Result<RawFrameOutput> StageSession::prefill_chunk_frame_raw(std::span<const int32_t> tokens,
                                                             std::span<const int32_t> positions,
                                                             const ActivationFrame* frame,
                                                             size_t capacity) {
    ZZ_ASSIGN_OR_RETURN(auto in, input_frame(frame));
    auto out = run_frame_call(capacity, [&](corvel_activation_desc* od, void* buf, size_t cap,
                                            size_t* written, int32_t*, corvel_error** err) {
        if (positions.empty())
            return dyn::corvel_prefill_chunk_frame(handle_, tokens.data(), tokens.size(),
                                                   in.desc_ptr(), in.payload, od, buf, cap, written,
                                                   err);
        return dyn::corvel_prefill_chunk_frame_with_positions(
            handle_, tokens.data(), tokens.size(), positions.data(), positions.size(),
            in.desc_ptr(), in.payload, od, buf, cap, written, err);
    });
    if (!out) return out;
    ZZ_RETURN_IF_ERROR(add_tokens(tokens.size()));
    return out;
}

Result<ActivationFrame> StageSession::prefill_chunk_frame_with_positions(
    std::span<const int32_t> tokens, std::span<const int32_t> positions,
    const ActivationFrame* frame, size_t capacity) {
    ZZ_ASSIGN_OR_RETURN(auto raw, prefill_chunk_frame_raw(tokens, positions, frame, capacity));
    return frame_from_raw(raw);
}

Result<RawFrameOutput> StageSession::prefill_chunk_frame_sampled_raw(
    std::span<const int32_t> tokens, std::span<const int32_t> positions,
    const SamplingConfig* sampling, const ActivationFrame* frame, size_t capacity) {
    ZZ_ASSIGN_OR_RETURN(auto in, input_frame(frame));
    ZZ_ASSIGN_OR_RETURN(auto raw, types::RawSampling::from(sampling));
    auto out = run_frame_call(capacity, [&](corvel_activation_desc* od, void* buf, size_t cap,
                                            size_t* written, int32_t* token, corvel_error** err) {
        if (positions.empty())
            return dyn::corvel_prefill_chunk_frame_sampled(handle_, tokens.data(), tokens.size(),
                                                           raw.get(), in.desc_ptr(), in.payload, od,
                                                           buf, cap, written, token, err);
        return dyn::corvel_prefill_chunk_frame_sampled_with_positions(
            handle_, tokens.data(), tokens.size(), positions.data(), positions.size(), raw.get(),
            in.desc_ptr(), in.payload, od, buf, cap, written, token, err);
    });
    if (!out) return out;
    ZZ_RETURN_IF_ERROR(add_tokens(tokens.size()));
    return out;
}

Result<std::pair<int32_t, ActivationFrame>>
StageSession::prefill_chunk_frame_sampled_with_positions(std::span<const int32_t> tokens,
                                                         std::span<const int32_t> positions,
                                                         const SamplingConfig* sampling,
                                                         const ActivationFrame* frame,
                                                         size_t capacity) {
    ZZ_ASSIGN_OR_RETURN(
        auto raw, prefill_chunk_frame_sampled_raw(tokens, positions, sampling, frame, capacity));
    return std::pair(raw.token, frame_from_raw(raw));
}

Result<RawFrameOutput> StageSession::decode_step_frame_raw(int32_t token,
                                                           const SamplingConfig* sampling,
                                                           const ActivationFrame* frame,
                                                           size_t capacity) {
    ZZ_ASSIGN_OR_RETURN(auto in, input_frame(frame));
    ZZ_ASSIGN_OR_RETURN(auto raw, types::RawSampling::from(sampling));
    auto out = run_frame_call(capacity, [&](corvel_activation_desc* od, void* buf, size_t cap,
                                            size_t* written, int32_t* tok, corvel_error** err) {
        return dyn::corvel_decode_step_frame_sampled(handle_, token, raw.get(), in.desc_ptr(),
                                                     in.payload, od, buf, cap, written, tok, err);
    });
    if (!out) return out;
    ZZ_RETURN_IF_ERROR(add_tokens(1));
    return out;
}

Result<std::pair<int32_t, ActivationFrame>> StageSession::decode_step_frame_sampled(
    int32_t token, const SamplingConfig* sampling, const ActivationFrame* frame, size_t capacity) {
    ZZ_ASSIGN_OR_RETURN(auto raw, decode_step_frame_raw(token, sampling, frame, capacity));
    return std::pair(raw.token, frame_from_raw(raw));
}

Result<std::pair<std::optional<NativeMtpDraft>, RawFrameOutput>>
StageSession::decode_step_frame_mtp_raw(int32_t token, const SamplingConfig* sampling,
                                        const ActivationFrame* frame, size_t capacity,
                                        size_t draft_max) {
    ZZ_ASSIGN_OR_RETURN(auto in, input_frame(frame));
    ZZ_ASSIGN_OR_RETURN(auto raw, types::RawSampling::from(sampling));
    corvel_native_mtp_draft draft{};
    ZZ_ASSIGN_OR_RETURN(
        auto out, run_frame_call(capacity, [&](corvel_activation_desc* od, void* buf, size_t cap,
                                               size_t* written, int32_t* tok, corvel_error** err) {
            draft = corvel_native_mtp_draft{};
            return dyn::corvel_decode_step_frame_sampled_mtp(
                handle_, token, raw.get(), in.desc_ptr(), in.payload, od, buf, cap, written, tok,
                std::min(draft_max, kMaxDraft), &draft, err);
        }));
    ZZ_RETURN_IF_ERROR(add_tokens(1));
    return std::pair(native_mtp::draft_from_raw(draft), std::move(out));
}

Result<VerifyRawOutput> StageSession::verify_tokens_frame_raw(std::span<const int32_t> tokens,
                                                              const SamplingConfig* sampling,
                                                              const ActivationFrame* frame,
                                                              size_t capacity, size_t draft_max) {
    ZZ_ASSIGN_OR_RETURN(auto in, input_frame(frame));
    ZZ_ASSIGN_OR_RETURN(auto raw, types::RawSampling::from(sampling));
    std::vector<int32_t> verified;
    size_t accepted = 0;
    corvel_native_mtp_draft draft{};
    ZZ_ASSIGN_OR_RETURN(
        auto out, run_frame_call(capacity, [&](corvel_activation_desc* od, void* buf, size_t cap,
                                               size_t* written, int32_t*, corvel_error** err) {
            verified.assign(tokens.size(), 0);
            accepted = 0;
            draft = corvel_native_mtp_draft{};
            return dyn::corvel_verify_tokens_frame_sampled(
                handle_, tokens.data(), tokens.size(), raw.get(), in.desc_ptr(), in.payload, od,
                buf, cap, written, verified.data(), verified.size(), &accepted,
                std::min(draft_max, kMaxDraft), &draft, err);
        }));
    ZZ_RETURN_IF_ERROR(add_tokens(tokens.size()));
    verified.resize(std::min(accepted, tokens.size()));
    VerifyRawOutput result;
    result.verified = std::move(verified);
    result.payload = std::move(out.payload);
    result.draft = native_mtp::draft_from_raw(draft);
    result.desc = out.desc;
    return result;
}

Result<std::vector<int32_t>> StageSession::verify_tokens_sampled(std::span<const int32_t> tokens,
                                                                 const SamplingConfig* sampling) {
    if (tokens.empty()) return std::vector<int32_t>{};
    ZZ_ASSIGN_OR_RETURN(auto r, verify_tokens_frame_raw(tokens, sampling, nullptr, 0, 0));
    return std::move(r.verified);
}

Result<std::pair<std::vector<int32_t>, std::optional<NativeMtpDraft>>>
StageSession::verify_tokens_sampled_mtp(std::span<const int32_t> tokens,
                                        const SamplingConfig* sampling, size_t draft_max) {
    using Out = std::pair<std::vector<int32_t>, std::optional<NativeMtpDraft>>;
    Out out;
    if (tokens.empty()) return out;
    ZZ_ASSIGN_OR_RETURN(auto r, verify_tokens_frame_raw(tokens, sampling, nullptr, 0, draft_max));
    out.first = std::move(r.verified);
    out.second = std::move(r.draft);
    return out;
}

Result<RawFrameOutput> StageSession::copy_output_activation_frame_raw(size_t token_count,
                                                                      size_t capacity) {
    return run_frame_call(capacity, [&](corvel_activation_desc* od, void* buf, size_t cap,
                                        size_t* written, int32_t*, corvel_error** err) {
        return dyn::corvel_session_copy_output_activation_frame(handle_, token_count, od, buf, cap,
                                                                written, err);
    });
}

Result<std::vector<TokenLogprobs>> StageSession::take_token_logprobs() {
    size_t count = 0;
    corvel_error* err = nullptr;
    auto st = dyn::corvel_session_take_token_logprobs(handle_, nullptr, 0, &count, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    if (count == 0) return std::vector<TokenLogprobs>{};
    std::vector<corvel_token_logprobs> records(count);
    size_t written = 0;
    st = dyn::corvel_session_take_token_logprobs(handle_, records.data(), records.size(), &written,
                                                 &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    std::vector<TokenLogprobs> out;
    for (size_t i = 0; i < std::min(written, records.size()); ++i) {
        const auto& r = records[i];
        TokenLogprobs t;
        t.token = r.token;
        t.logprob = r.logprob;
        for (uint32_t k = 0; k < std::min<uint32_t>(r.top_count, CORVEL_MAX_TOP_LOGPROBS); ++k)
            t.top_logprobs.emplace_back(r.top[k].token, r.top[k].logprob);
        out.push_back(std::move(t));
    }
    return out;
}

Result<void> StageSession::configure_chat_sampling(std::string_view metadata, uint64_t value,
                                                   const SamplingConfig* sampling) {
    std::string text(metadata);
    // An empty grammar entry means "no grammar": the runtime gets only that entry.
    if (text.find("\"grammar\":\"\"") != std::string::npos) text = "{\"grammar\":\"\"}";
    ZZ_ASSIGN_OR_RETURN(auto c, native::c_string(text, "chat sampling metadata"));
    ZZ_ASSIGN_OR_RETURN(auto raw, types::RawSampling::from(sampling));
    corvel_error* err = nullptr;
    const auto st =
        dyn::corvel_session_configure_chat_sampling(handle_, raw.get(), c.c_str(), value, &err);
    return ensure_ok(st, err);
}

Result<std::vector<float>> StageSession::embed(std::span<const int32_t> tokens, size_t dimensions) {
    if (dimensions == 0) return error::fail("embedding dimensions must be greater than zero");
    std::vector<float> out(dimensions, 0.0f);
    size_t written = 0;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_embed(handle_, tokens.data(), tokens.size(), out.data(),
                                              dimensions, &written, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    if (written != dimensions)
        return error::fail("native embedding dimensions changed from " + std::to_string(dimensions)
                           + " to " + std::to_string(written));
    token_count_ = tokens.size();
    return out;
}

Result<std::pair<float, uint64_t>> StageSession::rerank(std::string_view query,
                                                        std::string_view document) {
    ZZ_ASSIGN_OR_RETURN(auto q, native::c_string(query, "rerank query"));
    ZZ_ASSIGN_OR_RETURN(auto d, native::c_string(document, "rerank document"));
    float score = 0.0f;
    uint64_t used = 0;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_rerank(handle_, q.c_str(), d.c_str(), &score, &used, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    token_count_ = used;
    return std::pair(score, used);
}

Result<int32_t> StageSession::encode_prompt(std::span<const int32_t> tokens) {
    int32_t out = 0;
    corvel_error* err = nullptr;
    const auto st =
        dyn::corvel_session_encode_prompt(handle_, tokens.data(), tokens.size(), &out, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    token_count_ = 0;
    return out;
}

Result<void> StageSession::reset() {
    if (handle_ == nullptr) return error::fail("session has no native state to reset");
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_reset(handle_, &err);
    if (auto ok = ensure_ok(st, err); !ok) return ok;
    token_count_ = 0;
    return {};
}

Result<void> StageSession::set_position(uint64_t position) {
    if (position > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return error::fail("session position exceeds i32");
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_set_position(handle_, static_cast<int32_t>(position), &err);
    if (auto ok = ensure_ok(st, err); !ok) return ok;
    token_count_ = position;
    return {};
}

Result<void> StageSession::trim_session(uint64_t token_count) {
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_trim_session(handle_, token_count, &err);
    if (auto ok = ensure_ok(st, err); !ok) return ok;
    token_count_ = token_count;
    return {};
}

Result<void> StageSession::retire_verify_checkpoint(std::span<const int32_t> tokens) {
    corvel_error* err = nullptr;
    const auto st =
        dyn::corvel_retire_verify_checkpoint(handle_, tokens.data(), tokens.size(), &err);
    return ensure_ok(st, err);
}

Result<VerifyRollbackCounts> StageSession::verify_rollback_counts() {
    VerifyRollbackCounts c;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_verify_rollback_counts(handle_, &c.first, &c.second, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    return c;
}

Result<GenerationSignalWindow> StageSession::signal_window(uint32_t window) {
    GenerationSignalWindow w{};
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_signal_window(handle_, window, &w, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    return w;
}

Result<TokenSignal> StageSession::last_token_signal() {
    TokenSignal s{};
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_last_token_signal(handle_, &s, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    return s;
}

Result<uint64_t> StageSession::memory_used_cells() {
    uint64_t cells = 0;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_memory_used_cells(handle_, &cells, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    return cells;
}

Result<uint32_t> StageSession::batch_size() const {
    const int32_t n = dyn::corvel_session_batch_size(handle_);
    if (n < 1) return error::fail("corvel session has no valid batch size");
    return static_cast<uint32_t>(n);
}

Result<uint32_t> StageSession::native_position() const {
    const int32_t n = dyn::corvel_session_position(handle_);
    if (n < 0) return error::fail("corvel session has no valid native position");
    return static_cast<uint32_t>(n);
}

Result<int32_t> StageSession::native_sequence_id() const {
    const int32_t n = dyn::corvel_session_sequence_id(handle_);
    if (n < 0) return error::fail("corvel session has no valid native sequence ID");
    return n;
}

std::optional<std::pair<uint64_t, uint64_t>> StageSession::graph_reuse_stats() const {
    if (handle_ == nullptr) return std::nullopt;
    llama_context* ctx = dyn::corvel_session_llama_context(handle_);
    if (ctx == nullptr) return std::nullopt;
    const auto perf = dyn::llama_perf_context_optional();
    if (!perf) return std::nullopt;
    const llama_perf_context_data data = (*perf)(ctx);
    return std::pair<uint64_t, uint64_t>(static_cast<uint64_t>(std::max(data.n_reused, 0)),
                                         static_cast<uint64_t>(std::max(data.n_eval, 0)));
}

namespace {

// A size probe: null buffer and capacity 0; Ok and BufferTooSmall both answer the size.
template <class Call>
Result<uint64_t> probe_size(Call call) {
    size_t size = 0;
    corvel_error* err = nullptr;
    const auto st = call(nullptr, 0, &size, &err);
    if (st == CORVEL_OK || st == CORVEL_BUFFER_TOO_SMALL) {
        native::release_error(err);
        return size;
    }
    return std::unexpected(ensure_ok(st, err).error());
}

template <class Call>
Result<std::vector<uint8_t>> export_bytes(Call call) {
    ZZ_ASSIGN_OR_RETURN(auto size, probe_size(call));
    std::vector<uint8_t> bytes(size, 0);
    size_t written = 0;
    corvel_error* err = nullptr;
    const auto st = call(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &written, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    bytes.resize(std::min<size_t>(written, bytes.size()));
    return bytes;
}

uint64_t saturating_end(uint64_t start, uint64_t count) {
    uint64_t end;
    return __builtin_add_overflow(start, count, &end) ? std::numeric_limits<uint64_t>::max() : end;
}

}  // namespace

Result<uint64_t> StageSession::kv_page_size(uint32_t layer_start, uint32_t layer_end,
                                            uint64_t token_start, uint64_t token_count) {
    corvel_kv_page_desc desc{};
    return probe_size([&](void* buf, size_t cap, size_t* size, corvel_error** err) {
        return dyn::corvel_export_kv_page(handle_, layer_start, layer_end, token_start, token_count,
                                          &desc, buf, cap, size, err);
    });
}

Result<kv_pages::RuntimeKvPageDesc> StageSession::kv_page_layout(uint32_t layer_start,
                                                                 uint32_t layer_end,
                                                                 uint64_t token_start,
                                                                 uint64_t token_count) {
    corvel_kv_page_desc desc{};
    ZZ_RETURN_IF_ERROR(probe_size([&](void* buf, size_t cap, size_t* out, corvel_error** err) {
        return dyn::corvel_export_kv_page(handle_, layer_start, layer_end, token_start, token_count,
                                          &desc, buf, cap, out, err);
    }));
    return kv_pages::RuntimeKvPageDesc::from(desc);
}

Result<RuntimeKvPage> StageSession::export_kv_page(uint32_t layer_start, uint32_t layer_end,
                                                   uint64_t token_start, uint64_t token_count) {
    corvel_kv_page_desc desc{};
    ZZ_ASSIGN_OR_RETURN(
        auto bytes, export_bytes([&](void* buf, size_t cap, size_t* out, corvel_error** err) {
            return dyn::corvel_export_kv_page(handle_, layer_start, layer_end, token_start,
                                              token_count, &desc, buf, cap, out, err);
        }));
    return RuntimeKvPage{kv_pages::RuntimeKvPageDesc::from(desc), std::move(bytes)};
}

Result<void> StageSession::import_kv_page(const kv_pages::RuntimeKvPageDesc& desc,
                                          std::span<const uint8_t> bytes) {
    if (auto ok = desc.validate_payload(bytes.size()); !ok) return ok;
    if (desc.codec == 2 && token_count_ != 0)
        return error::fail("composite ISWA KV page import requires a fresh session");
    const auto raw = desc.as_raw();
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_import_kv_page(handle_, &raw, bytes.data(), bytes.size(), &err);
    if (auto ok = ensure_ok(st, err); !ok) return ok;
    token_count_ = std::max(token_count_, saturating_end(desc.token_start, desc.token_count));
    return {};
}

Result<uint64_t> StageSession::full_state_size(uint32_t layer_start, uint32_t layer_end) {
    return probe_size([&](void* buf, size_t cap, size_t* out, corvel_error** err) {
        return dyn::corvel_export_full_state(handle_, layer_start, layer_end, buf, cap, out, err);
    });
}

Result<std::vector<uint8_t>> StageSession::export_full_state(uint32_t layer_start,
                                                             uint32_t layer_end) {
    return export_bytes([&](void* buf, size_t cap, size_t* out, corvel_error** err) {
        return dyn::corvel_export_full_state(handle_, layer_start, layer_end, buf, cap, out, err);
    });
}

Result<void> StageSession::import_full_state_for_token_count(uint32_t layer_start,
                                                             uint32_t layer_end,
                                                             std::span<const uint8_t> bytes,
                                                             uint64_t expected_token_count) {
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_import_full_state(handle_, layer_start, layer_end, bytes.data(),
                                                  bytes.size(), &err);
    if (auto ok = ensure_ok(st, err); !ok) return ok;
    const int32_t position = dyn::corvel_session_position(handle_);
    if (position < 0) return error::fail("corvel session has no valid native position");
    token_count_ = static_cast<uint64_t>(position);
    if (token_count_ != expected_token_count)
        return error::fail("full-state import restored native position " + std::to_string(position)
                           + ", expected " + std::to_string(expected_token_count));
    return {};
}

Result<uint64_t> StageSession::recurrent_state_size() {
    return probe_size([&](void* buf, size_t cap, size_t* out, corvel_error** err) {
        return dyn::corvel_export_recurrent_state(handle_, buf, cap, out, err);
    });
}

Result<std::vector<uint8_t>> StageSession::export_recurrent_state() {
    return export_bytes([&](void* buf, size_t cap, size_t* out, corvel_error** err) {
        return dyn::corvel_export_recurrent_state(handle_, buf, cap, out, err);
    });
}

Result<void> StageSession::import_recurrent_state_for_token_count(std::span<const uint8_t> bytes,
                                                                  uint64_t token_count) {
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_import_recurrent_state(handle_, bytes.data(), bytes.size(), &err);
    if (auto ok = ensure_ok(st, err); !ok) return ok;
    return set_position(token_count);
}

Result<void> StageSession::save_prefix(int32_t sequence_id, uint64_t token_count) {
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_save_prefix(handle_, sequence_id, token_count, &err);
    return ensure_ok(st, err);
}

Result<void> StageSession::restore_prefix(int32_t sequence_id, uint64_t second,
                                          uint64_t token_count) {
    corvel_error* err = nullptr;
    const auto st =
        dyn::corvel_session_restore_prefix(handle_, sequence_id, second, token_count, &err);
    if (auto ok = ensure_ok(st, err); !ok) return ok;
    token_count_ = token_count;
    return {};
}

Result<void> StageSession::drop_sequence(int32_t sequence_id) {
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_session_drop_sequence(handle_, sequence_id, &err);
    return ensure_ok(st, err);
}

Result<void> StageSession::restore_token_history(std::span<const int32_t> tokens) {
    corvel_error* err = nullptr;
    const auto st =
        dyn::corvel_session_restore_token_history(handle_, tokens.data(), tokens.size(), &err);
    return ensure_ok(st, err);
}

}  // namespace corvel_runtime::session
