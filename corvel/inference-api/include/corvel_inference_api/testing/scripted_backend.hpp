// A backend that answers from a script, for tests of the routes and of anything that sits on
// top of an InferenceBackend: fixed text, streamed in chunks, usage, tool calls, failures,
// delays, and a stream that ends before its finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel_inference_api/backend.hpp"

namespace corvel_inference_api::testing {

struct Script {
    std::vector<std::string> model_ids = {"scripted-model"};
    // The answer, streamed in pieces of at most `chunk_bytes` bytes (at least 4, never inside a
    // UTF-8 sequence).
    std::string text = "Hello from the scripted backend.";
    std::size_t chunk_bytes = 8;
    std::optional<std::string> reasoning;
    // OpenAI-style tool calls ({"id","type","function":{"name","arguments"}}); streamed as two
    // fragments each (id and name, then the arguments), finish reason "tool_calls".
    std::optional<support::json::Value> tool_calls;
    std::optional<common::FinishReason> finish_reason;  // default: stop, or tool_calls
    // Fixed usage; by default prompt tokens are the words of the plain prompt and completion
    // tokens the streamed pieces.
    std::optional<common::Usage> usage;
    std::optional<std::uint32_t> prompt_token_count;  // what count_chat_tokens answers

    // Every call fails at once with this error.
    std::optional<errors::InferenceError> fail_with;
    // The stream yields this error after `stream_error_after` text pieces, then goes on only when
    // `continue_after_error` is set.
    std::optional<errors::InferenceError> stream_error;
    std::size_t stream_error_after = 0;
    bool continue_after_error = false;
    // The stream stops after the text, without the finish and usage events.
    bool end_early = false;

    std::chrono::milliseconds response_delay{0};  // before an answer or a stream exists
    std::chrono::milliseconds chunk_delay{0};     // before each streamed event
    std::optional<std::string> exchange_id;       // published into the request context
    std::optional<generation::response::CapsuleMarker> capsule_marker;

    // Realtime transcription: a session per call, transcribing every committed item as `text`
    // (streamed as deltas of `chunk_bytes`, then completed). Refused for these models (404),
    // and ended by the session itself after this many commits.
    std::vector<std::string> realtime_refused_models;
    std::optional<std::size_t> realtime_end_after_commits;

    // System-One reads: one probability vector per question in id order (by default, for n
    // candidates the weights 1..n normalised, so the last candidate leads), or a fixed answer.
    std::optional<std::vector<std::vector<float>>> decision_probabilities;
    std::optional<system_one::SystemOneResponse> decision_response;

    std::size_t embedding_dimensions = 4;
    support::Bytes speech = {'R', 'I', 'F', 'F'};
};

// What the scripted realtime sessions saw: one line per input ("audio 160", "commit", "clear",
// "update <model>") and how sessions ended.
struct RealtimeLog {
    std::size_t opened = 0;
    std::size_t running = 0;          // session threads not yet finished
    std::size_t input_ended = 0;      // ended because every input sender was gone
    std::size_t cancelled = 0;        // ended because the connection's context was cancelled
    std::vector<std::string> models;  // the model of every session opened, probes included
    std::vector<std::string> inputs;
};

class ScriptedBackend final : public backend::InferenceBackend {
  public:
    explicit ScriptedBackend(Script script = {});
    ~ScriptedBackend() override;

    void set_script(Script script);
    [[nodiscard]] Script script() const;
    // Every generation request received, in order.
    [[nodiscard]] std::vector<backend::GenerationRequest> requests() const;
    // How many calls or streams stopped because their request was cancelled.
    [[nodiscard]] std::size_t cancelled_calls() const;

    errors::Result<std::vector<models::ModelObject>> models() override;
    errors::Result<std::uint32_t> count_chat_tokens(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;
    errors::Result<backend::GenerationResponse> chat_completion(
        backend::GenerationRequest request) override;
    errors::Result<backend::GenerationResponse> chat_completion_with_context(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;
    errors::Result<backend::GenerationStream> chat_completion_stream(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;
    errors::Result<completions::CompletionResponse> completion(
        completions::CompletionRequest request) override;
    errors::Result<completions::CompletionResponse> completion_with_context(
        completions::CompletionRequest request, backend::InferenceRequestContext context) override;
    errors::Result<backend::CompletionStream> completion_stream(
        completions::CompletionRequest request, backend::InferenceRequestContext context) override;
    errors::Result<system_one::SystemOneResponse> system_one(
        system_one::SystemOneRequest request, backend::InferenceRequestContext context) override;
    // Every System-One read received, in order.
    [[nodiscard]] std::vector<system_one::SystemOneRequest> system_one_requests() const;
    errors::Result<embeddings::EmbeddingResponse> embeddings(
        embeddings::EmbeddingsRequest request, backend::InferenceRequestContext context) override;
    errors::Result<rerank::RerankResponse> rerank(
        rerank::RerankRequest request, backend::InferenceRequestContext context) override;
    errors::Result<audio::AudioResponse> audio_speech(
        audio::AudioSpeechRequest request, backend::InferenceRequestContext context) override;
    errors::Result<audio::AudioTranscriptionResponse> audio_transcription(
        audio::AudioTranscriptionRequest request,
        backend::InferenceRequestContext context) override;
    errors::Result<audio::AudioTranscriptionResponse> audio_translation(
        audio::AudioTranscriptionRequest request,
        backend::InferenceRequestContext context) override;

    errors::Result<std::shared_ptr<realtime::RealtimeTranscriptionSession>> realtime_transcription(
        std::shared_ptr<const realtime::RealtimeTranscriptionConfig> config,
        backend::InferenceRequestContext context) override;
    [[nodiscard]] RealtimeLog realtime_log() const;
    // Waits until no realtime session thread runs; false when `timeout` passed first.
    bool wait_realtime_idle(std::chrono::milliseconds timeout) const;

    // The realtime sessions' shared record and threads (kept apart from the backend, which may
    // go before its sessions end).
    struct Realtime;

    // The text split as the stream sends it.
    static std::vector<std::string> pieces(std::string_view text, std::size_t chunk_bytes);

  private:
    // Waits `delay` unless the request is cancelled first; false when it was.
    bool wait(std::chrono::milliseconds delay, const backend::InferenceRequestContext& context);
    void note_cancelled();
    errors::Status before_answer(const Script& script,
                                 const backend::InferenceRequestContext& context);

    mutable std::mutex lock_;
    Script script_;
    std::vector<backend::GenerationRequest> requests_;
    std::size_t cancelled_ = 0;
    std::vector<system_one::SystemOneRequest> system_one_requests_;
    std::shared_ptr<Realtime> realtime_;
};

}  // namespace corvel_inference_api::testing
