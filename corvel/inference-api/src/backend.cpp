#include "corvel_inference_api/backend.hpp"

#include <atomic>
#include <map>
#include <thread>

#include "support/encoding.hpp"

namespace corvel_inference_api::backend {

using errors::InferenceError;
using errors::InferenceErrorKind;

struct CancellationToken::State {
    std::mutex lock;
    std::condition_variable cancelled_cv;
    std::condition_variable callback_done;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // The callback the cancelling thread runs right now (0: none).
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

bool CancellationToken::cancel() const {
    std::unique_lock g(state_->lock);
    if (state_->cancelled.exchange(true, std::memory_order_seq_cst)) return false;
    state_->cancelled_cv.notify_all();
    // Callbacks run outside the lock (they may touch the token), one at a time.
    while (!state_->callbacks.empty()) {
        auto node = state_->callbacks.extract(state_->callbacks.begin());
        state_->running_id = node.key();
        state_->running_thread = std::this_thread::get_id();
        g.unlock();
        node.mapped()();
        g.lock();
        state_->running_id = 0;
        state_->callback_done.notify_all();
    }
    return true;
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled.load(std::memory_order_seq_cst);
}

void CancellationToken::wait() const {
    std::unique_lock g(state_->lock);
    state_->cancelled_cv.wait(g, [&] { return state_->cancelled.load(); });
}

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock g(state_->lock);
    return state_->cancelled_cv.wait_for(g, timeout, [&] { return state_->cancelled.load(); });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard g(state_->lock);
        if (!state_->cancelled.load()) {
            std::uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return Registration(state_, id);
        }
    }
    callback();
    return Registration();
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration() {
    reset();
}

void CancellationToken::Registration::reset() {
    auto state = state_.lock();
    state_.reset();
    if (!state || id_ == 0) return;
    std::unique_lock g(state->lock);
    if (state->callbacks.erase(id_) == 0 && state->running_id == id_
        && state->running_thread != std::this_thread::get_id()) {
        state->callback_done.wait(g, [&] { return state->running_id != id_; });
    }
    id_ = 0;
}

ExchangeIdCell::ExchangeIdCell() : state_(std::make_shared<State>()) {}

bool ExchangeIdCell::set(std::string id) const {
    std::lock_guard g(state_->lock);
    if (state_->id) return false;
    state_->id = std::move(id);
    return true;
}

std::optional<std::string> ExchangeIdCell::get() const {
    std::lock_guard g(state_->lock);
    return state_->id;
}

std::string InferenceExecutionScope::to_string() const {
    return support::hex_encode(std::span<const std::uint8_t>(bytes));
}

InferenceRequestContext InferenceRequestContext::with_request_id(RequestId request_id) {
    InferenceRequestContext context;
    context.request_id = request_id;
    return context;
}

InferenceRequestContext request_context(RequestId request_id, bool agent_session_present,
                                        bool streaming) {
    InferenceRequestContext context = InferenceRequestContext::with_request_id(request_id);
    context.agent_session = agent_session_present;
    context.stream = streaming;
    return context;
}

namespace {
InferenceError unsupported(std::string_view message) {
    return InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature, message);
}
}  // namespace

std::shared_ptr<http_exchange::HttpExchangePolicy> InferenceBackend::http_exchange_policy() const {
    return nullptr;
}

errors::Result<std::uint32_t> InferenceBackend::count_chat_tokens(GenerationRequest,
                                                                  InferenceRequestContext) {
    return std::unexpected(unsupported("token counting is unavailable for this backend"));
}

errors::Result<GenerationResponse> InferenceBackend::chat_completion_with_context(
    GenerationRequest request, InferenceRequestContext) {
    return chat_completion(std::move(request));
}

errors::Result<completions::CompletionResponse> InferenceBackend::completion(
    completions::CompletionRequest) {
    return std::unexpected(unsupported("/v1/completions is not supported by this backend"));
}

errors::Result<completions::CompletionResponse> InferenceBackend::completion_with_context(
    completions::CompletionRequest request, InferenceRequestContext) {
    return completion(std::move(request));
}

errors::Result<CompletionStream> InferenceBackend::completion_stream(completions::CompletionRequest,
                                                                     InferenceRequestContext) {
    return std::unexpected(
        unsupported("/v1/completions streaming is not supported by this backend"));
}

errors::Result<system_one::SystemOneResponse> InferenceBackend::system_one(
    system_one::SystemOneRequest, InferenceRequestContext) {
    return std::unexpected(unsupported("/v1/systemone is not supported by this backend"));
}

errors::Result<embeddings::EmbeddingResponse> InferenceBackend::embeddings(
    embeddings::EmbeddingsRequest, InferenceRequestContext) {
    return std::unexpected(unsupported("/v1/embeddings is not supported by this backend"));
}

errors::Result<rerank::RerankResponse> InferenceBackend::rerank(rerank::RerankRequest,
                                                                InferenceRequestContext) {
    return std::unexpected(unsupported("/v1/rerank is not supported by this backend"));
}

errors::Result<audio::AudioResponse> InferenceBackend::audio_speech(audio::AudioSpeechRequest,
                                                                    InferenceRequestContext) {
    return std::unexpected(unsupported("/v1/audio/speech is not supported by this backend"));
}

errors::Result<audio::AudioTranscriptionResponse> InferenceBackend::audio_transcription(
    audio::AudioTranscriptionRequest, InferenceRequestContext) {
    return std::unexpected(
        unsupported("/v1/audio/transcriptions is not supported by this backend"));
}

errors::Result<audio::AudioTranscriptionResponse> InferenceBackend::audio_translation(
    audio::AudioTranscriptionRequest, InferenceRequestContext) {
    return std::unexpected(unsupported("/v1/audio/translations is not supported by this backend"));
}

errors::Result<std::shared_ptr<realtime::RealtimeTranscriptionSession>>
InferenceBackend::realtime_transcription(
    std::shared_ptr<const realtime::RealtimeTranscriptionConfig>, InferenceRequestContext) {
    return std::unexpected(
        unsupported("/v1/realtime transcription is not supported by this backend"));
}

}  // namespace corvel_inference_api::backend
