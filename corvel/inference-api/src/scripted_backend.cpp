#include "corvel_inference_api/testing/scripted_backend.hpp"

#include <algorithm>
#include <condition_variable>
#include <sstream>
#include <thread>
#include <variant>

#include "corvel_inference_api/generation/content.hpp"
#include "corvel_inference_api/realtime/session.hpp"
#include "support/digest.hpp"
#include "support/propagate.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::testing {

namespace json = support::json;
using backend::GenerationEvent;
using backend::GenerationRequest;
using backend::GenerationResponse;
using backend::InferenceRequestContext;
using errors::InferenceError;
using errors::InferenceErrorKind;

namespace {

std::uint32_t word_count(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::uint32_t n = 0;
    std::string word;
    while (in >> word)
        ++n;
    return n;
}

InferenceError cancelled_error() {
    return InferenceError::from_kind(499, InferenceErrorKind::RequestCancelled,
                                     "request cancelled");
}

common::Usage usage_for(const Script& script, std::uint32_t prompt_tokens,
                        std::size_t completion_pieces) {
    if (script.usage) return *script.usage;
    auto completion = static_cast<std::uint32_t>(completion_pieces);
    return common::Usage{prompt_tokens, completion, prompt_tokens + completion,
                         common::PromptTokensDetails{0}};
}

common::FinishReason finish_for(const Script& script) {
    if (script.finish_reason) return *script.finish_reason;
    return script.tool_calls ? common::FinishReason::ToolCalls : common::FinishReason::Stop;
}

// Plays planned items with the script's delay before each; stops when the request is cancelled.
template <class T>
class PlannedStream final : public backend::ResultStream<T> {
  public:
    PlannedStream(std::vector<errors::Result<T>> items, std::chrono::milliseconds delay,
                  InferenceRequestContext context, std::function<void()> on_cancel)
        : items_(std::move(items)),
          delay_(delay),
          context_(std::move(context)),
          on_cancel_(std::move(on_cancel)) {}
    // A consumer that learns of the cancellation first drops the stream without asking for the
    // next item; the work it abandons still stopped because of the cancellation.
    ~PlannedStream() override {
        if (!stopped_ && next_ < items_.size() && context_.is_cancelled()) on_cancel_();
    }

    std::optional<errors::Result<T>> next() override {
        if (next_ >= items_.size() || stopped_) return std::nullopt;
        bool cancelled =
            delay_.count() > 0 ? context_.cancellation.wait_for(delay_) : context_.is_cancelled();
        if (cancelled) {
            stopped_ = true;
            on_cancel_();
            return std::nullopt;
        }
        return std::move(items_[next_++]);
    }

  private:
    std::vector<errors::Result<T>> items_;
    std::size_t next_ = 0;
    bool stopped_ = false;
    std::chrono::milliseconds delay_;
    InferenceRequestContext context_;
    std::function<void()> on_cancel_;
};

json::Value tool_call_fragment(std::size_t index, const json::Value& call, bool head) {
    json::Object fragment;
    fragment.insert_or_assign("index", static_cast<std::uint64_t>(index));
    json::Object function;
    if (head) {
        fragment.insert_or_assign("id", call["id"]);
        fragment.insert_or_assign("type", "function");
        function.insert_or_assign("name", call["function"]["name"]);
        function.insert_or_assign("arguments", "");
    } else {
        function.insert_or_assign("arguments", call["function"]["arguments"]);
    }
    fragment.insert_or_assign("function", json::Value(std::move(function)));
    return json::Value(json::Array{json::Value(std::move(fragment))});
}

std::vector<float> scripted_vector(std::string_view seed, std::size_t dimensions) {
    auto digest = support::sha256(seed);
    std::vector<float> v(dimensions);
    for (std::size_t k = 0; k < dimensions; ++k)
        v[k] = static_cast<float>(digest[k % digest.size()]) / 255.0f;
    return v;
}

}  // namespace

struct ScriptedBackend::Realtime {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    RealtimeLog log;
    std::vector<std::thread> threads;
};

ScriptedBackend::ScriptedBackend(Script script)
    : script_(std::move(script)), realtime_(std::make_shared<Realtime>()) {}

ScriptedBackend::~ScriptedBackend() {
    std::vector<std::thread> threads;
    {
        std::lock_guard g(realtime_->lock);
        threads.swap(realtime_->threads);
    }
    for (auto& t : threads)
        t.join();
}

void ScriptedBackend::set_script(Script script) {
    std::lock_guard g(lock_);
    script_ = std::move(script);
}

Script ScriptedBackend::script() const {
    std::lock_guard g(lock_);
    return script_;
}

std::vector<GenerationRequest> ScriptedBackend::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

std::size_t ScriptedBackend::cancelled_calls() const {
    std::lock_guard g(lock_);
    return cancelled_;
}

void ScriptedBackend::note_cancelled() {
    std::lock_guard g(lock_);
    ++cancelled_;
}

std::vector<std::string> ScriptedBackend::pieces(std::string_view text, std::size_t chunk_bytes) {
    std::vector<std::string> out;
    chunk_bytes = std::max<std::size_t>(chunk_bytes, 4);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + chunk_bytes);
        // Never split a UTF-8 sequence: back up to a lead byte.
        while (end < text.size() && end > start + 1
               && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        out.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

bool ScriptedBackend::wait(std::chrono::milliseconds delay,
                           const InferenceRequestContext& context) {
    bool cancelled =
        delay.count() > 0 ? context.cancellation.wait_for(delay) : context.is_cancelled();
    if (cancelled) note_cancelled();
    return !cancelled;
}

errors::Status ScriptedBackend::before_answer(const Script& script,
                                              const InferenceRequestContext& context) {
    if (!wait(script.response_delay, context)) return std::unexpected(cancelled_error());
    if (script.fail_with) return std::unexpected(*script.fail_with);
    if (script.exchange_id) context.exchange_id.set(*script.exchange_id);
    return {};
}

errors::Result<std::vector<models::ModelObject>> ScriptedBackend::models() {
    Script script = this->script();
    if (script.fail_with) return std::unexpected(*script.fail_with);
    std::vector<models::ModelObject> out;
    for (const auto& id : script.model_ids)
        if (auto m = models::ModelObject::create(id)) out.push_back(std::move(*m));
    return out;
}

errors::Result<std::uint32_t> ScriptedBackend::count_chat_tokens(GenerationRequest request,
                                                                 InferenceRequestContext context) {
    Script script = this->script();
    {
        std::lock_guard g(lock_);
        requests_.push_back(request);
    }
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    if (script.prompt_token_count) return *script.prompt_token_count;
    return word_count(generation::content::messages_to_plain_prompt(request.messages));
}

errors::Result<GenerationResponse> ScriptedBackend::chat_completion(GenerationRequest request) {
    return chat_completion_with_context(std::move(request), InferenceRequestContext{});
}

errors::Result<GenerationResponse> ScriptedBackend::chat_completion_with_context(
    GenerationRequest request, InferenceRequestContext context) {
    Script script = this->script();
    {
        std::lock_guard g(lock_);
        requests_.push_back(request);
    }
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    auto prompt_tokens =
        word_count(generation::content::messages_to_plain_prompt(request.messages));
    auto response = GenerationResponse::new_with_reason(
        request.model, script.text,
        usage_for(script, prompt_tokens, pieces(script.text, script.chunk_bytes).size()),
        finish_for(script));
    response.choices[0].message.reasoning_content = script.reasoning;
    response.choices[0].message.tool_calls = script.tool_calls;
    response.capsule_marker = script.capsule_marker;
    response.exchange_id = context.exchange_id.get();
    return response;
}

errors::Result<backend::GenerationStream> ScriptedBackend::chat_completion_stream(
    GenerationRequest request, InferenceRequestContext context) {
    Script script = this->script();
    {
        std::lock_guard g(lock_);
        requests_.push_back(request);
    }
    ZZ_RETURN_IF_ERROR(before_answer(script, context));

    std::vector<errors::Result<GenerationEvent>> items;
    const std::string& model = request.model;
    if (script.reasoning) {
        GenerationEvent e = GenerationEvent::delta(model, "");
        e.choices[0].delta.content.reset();
        e.choices[0].delta.reasoning_content = *script.reasoning;
        items.emplace_back(std::move(e));
    }
    auto text_pieces = pieces(script.text, script.chunk_bytes);
    bool stopped = false;
    for (std::size_t i = 0; i <= text_pieces.size() && !stopped; ++i) {
        if (script.stream_error && i == script.stream_error_after) {
            items.emplace_back(std::unexpected(*script.stream_error));
            stopped = !script.continue_after_error;
        }
        if (i < text_pieces.size() && !stopped)
            items.emplace_back(GenerationEvent::delta(model, text_pieces[i]));
    }
    if (!stopped && script.tool_calls && script.tool_calls->is_array()) {
        const auto& calls = script.tool_calls->as_array();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            for (bool head : {true, false}) {
                GenerationEvent e = GenerationEvent::delta(model, "");
                e.choices[0].delta.content.reset();
                e.choices[0].delta.tool_calls = tool_call_fragment(i, calls[i], head);
                items.emplace_back(std::move(e));
            }
        }
    }
    if (!stopped && !script.end_early) {
        items.emplace_back(GenerationEvent::done_with_reason(model, finish_for(script)));
        auto prompt_tokens =
            word_count(generation::content::messages_to_plain_prompt(request.messages));
        items.emplace_back(GenerationEvent::usage_with_timings(
            model, usage_for(script, prompt_tokens, text_pieces.size()), std::nullopt));
    }
    return std::make_unique<PlannedStream<GenerationEvent>>(std::move(items), script.chunk_delay,
                                                            context, [this] { note_cancelled(); });
}

errors::Result<completions::CompletionResponse> ScriptedBackend::completion(
    completions::CompletionRequest request) {
    return completion_with_context(std::move(request), InferenceRequestContext{});
}

errors::Result<completions::CompletionResponse> ScriptedBackend::completion_with_context(
    completions::CompletionRequest request, InferenceRequestContext context) {
    Script script = this->script();
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    return completions::CompletionResponse::new_with_reason(
        request.model, script.text,
        usage_for(script, word_count(request.prompt.text_lossy()),
                  pieces(script.text, script.chunk_bytes).size()),
        finish_for(script));
}

errors::Result<backend::CompletionStream> ScriptedBackend::completion_stream(
    completions::CompletionRequest request, InferenceRequestContext context) {
    Script script = this->script();
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    std::vector<errors::Result<completions::CompletionChunk>> items;
    auto text_pieces = pieces(script.text, script.chunk_bytes);
    for (std::size_t i = 0; i < text_pieces.size(); ++i) {
        if (script.stream_error && i == script.stream_error_after)
            items.emplace_back(std::unexpected(*script.stream_error));
        items.emplace_back(completions::CompletionChunk::delta(request.model, text_pieces[i]));
    }
    if (!script.end_early) {
        items.emplace_back(
            completions::CompletionChunk::done_with_reason(request.model, finish_for(script)));
        items.emplace_back(completions::CompletionChunk::usage_with_timings(
            request.model,
            usage_for(script, word_count(request.prompt.text_lossy()), text_pieces.size()),
            std::nullopt));
    }
    return std::make_unique<PlannedStream<completions::CompletionChunk>>(
        std::move(items), script.chunk_delay, context, [this] { note_cancelled(); });
}

errors::Result<system_one::SystemOneResponse> ScriptedBackend::system_one(
    system_one::SystemOneRequest request, InferenceRequestContext context) {
    Script script = this->script();
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    {
        std::lock_guard g(lock_);
        system_one_requests_.push_back(request);
    }
    if (script.decision_response) return *script.decision_response;
    if (request.questions.empty())
        return std::unexpected(
            InferenceError::invalid_value("a System-One read needs at least one question"));
    std::vector<std::vector<float>> vectors;
    if (script.decision_probabilities) {
        vectors = *script.decision_probabilities;
    } else {
        for (const auto& [id, question] : request.questions) {
            std::size_t n = 2;
            if (const auto* c = std::get_if<system_one::SystemOneQuestion::Choice>(&question.kind))
                n = c->criteria.entries().size();
            if (const auto* s = std::get_if<system_one::SystemOneQuestion::Score>(&question.kind))
                n = s->criteria.size();
            const float total = static_cast<float>(n * (n + 1) / 2);
            std::vector<float> v;
            for (std::size_t i = 0; i < n; ++i)
                v.push_back(static_cast<float>(i + 1) / total);
            vectors.push_back(std::move(v));
        }
    }
    if (vectors.size() != request.questions.size())
        return std::unexpected(
            InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                      "Rudiri Der output did not match the question count"));
    system_one::SystemOneResponse out;
    out.model = request.model;
    out.answers = system_one::answers(request.questions, vectors);
    out.usage.input_tokens = word_count(request.state.canonical());
    return out;
}

std::vector<system_one::SystemOneRequest> ScriptedBackend::system_one_requests() const {
    std::lock_guard g(lock_);
    return system_one_requests_;
}

errors::Result<embeddings::EmbeddingResponse> ScriptedBackend::embeddings(
    embeddings::EmbeddingsRequest request, InferenceRequestContext context) {
    Script script = this->script();
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    std::vector<std::string> seeds;
    std::visit(
        [&](const auto& input) {
            using T = std::decay_t<decltype(input)>;
            if constexpr (std::is_same_v<T, std::string>) {
                seeds.push_back(input);
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                seeds = input;
            } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
                seeds.push_back(
                    json::to_string(json::Value(static_cast<std::int64_t>(input.size()))));
            } else {
                for (const auto& ids : input)
                    seeds.push_back(
                        json::to_string(json::Value(static_cast<std::int64_t>(ids.size()))));
            }
        },
        request.input.shape);
    std::vector<embeddings::Embedding> vectors;
    std::uint32_t tokens = 0;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        vectors.push_back({scripted_vector(seeds[i], script.embedding_dimensions), i});
        tokens += std::max<std::uint32_t>(1, word_count(seeds[i]));
    }
    return embeddings::EmbeddingResponse::from_embeddings(request.model, std::move(vectors), tokens,
                                                          request.encoding_format);
}

errors::Result<rerank::RerankResponse> ScriptedBackend::rerank(rerank::RerankRequest request,
                                                               InferenceRequestContext context) {
    Script script = this->script();
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    ZZ_RETURN_IF_ERROR(request.validate());
    // The share of query words that the document contains.
    std::istringstream query_in(request.query);
    std::vector<std::string> query_words;
    for (std::string w; query_in >> w;)
        query_words.push_back(w);
    std::vector<rerank::ScoredDocument> scored;
    for (std::size_t i = 0; i < request.documents.size(); ++i) {
        std::string_view text = request.documents[i].text().value();
        std::size_t hits = 0;
        for (const auto& w : query_words)
            hits += text.find(w) != std::string_view::npos;
        float score = query_words.empty()
                          ? 0.0f
                          : static_cast<float>(hits) / static_cast<float>(query_words.size());
        scored.push_back({i, score, word_count(text)});
    }
    return rerank::RerankResponse::from_scored(request, std::move(scored));
}

errors::Result<audio::AudioResponse> ScriptedBackend::audio_speech(
    audio::AudioSpeechRequest, InferenceRequestContext context) {
    Script script = this->script();
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    return audio::AudioResponse::create(script.speech, "audio/wav");
}

errors::Result<audio::AudioTranscriptionResponse> ScriptedBackend::audio_transcription(
    audio::AudioTranscriptionRequest, InferenceRequestContext context) {
    Script script = this->script();
    ZZ_RETURN_IF_ERROR(before_answer(script, context));
    audio::AudioTranscriptionTiming timing{"en", {{script.text, 0, 0.0, 1.0, 0.0f}}, 1.0};
    return audio::AudioTranscriptionResponse{script.text, timing};
}

errors::Result<audio::AudioTranscriptionResponse> ScriptedBackend::audio_translation(
    audio::AudioTranscriptionRequest request, InferenceRequestContext context) {
    return audio_transcription(std::move(request), std::move(context));
}

namespace {

using realtime::RealtimeOutput;
namespace out = realtime::output;

// One scripted transcription session: buffers audio, and at each commit transcribes the item
// as the script's text. Ends when its input ends, the context is cancelled, the connection
// stops reading its output, or after the scripted number of commits.
void run_realtime_session(const std::shared_ptr<ScriptedBackend::Realtime>& state,
                          const Script& script, realtime::RealtimeTranscriptionConfig config,
                          const InferenceRequestContext& context,
                          realtime::RealtimeTranscriptionSession::BackendEnds ends) {
    auto note = [&](std::string line) {
        std::lock_guard g(state->lock);
        state->log.inputs.push_back(std::move(line));
    };
    auto emit = [&](RealtimeOutput output) {
        return ends.output.blocking_send(std::move(output)).has_value();
    };
    auto ms = [&](std::uint64_t samples) { return samples * 1000 / config.input_rate; };
    std::uint64_t item = 1;
    std::uint64_t position = 0;  // samples since the session began
    std::size_t buffered = 0;
    std::size_t commits = 0;
    bool input_ended = false;
    bool running = true;
    while (running) {
        if (context.is_cancelled()) break;
        auto next = ends.input.blocking_recv(std::chrono::milliseconds(20));
        if (!next) {
            if (next.error() == support::async::AsyncError::timed_out) continue;
            input_ended = true;
            break;
        }
        if (auto* audio = std::get_if<realtime::input::Audio>(&*next)) {
            note("audio " + std::to_string(audio->samples.size()));
            if (buffered == 0) running = emit(out::SpeechStarted{item, ms(position)});
            buffered += audio->samples.size();
            position += audio->samples.size();
        } else if (std::holds_alternative<realtime::input::Commit>(*next)) {
            note("commit");
            if (buffered == 0) {
                running = emit(out::CommitEmpty{});
            } else {
                running =
                    emit(out::SpeechStopped{item, ms(position)}) && emit(out::Committed{item});
                for (auto& piece : ScriptedBackend::pieces(script.text, script.chunk_bytes))
                    running = running && emit(out::Delta{item, piece});
                running = running && emit(out::Completed{item, script.text});
                ++item;
                buffered = 0;
            }
            if (script.realtime_end_after_commits
                && ++commits >= *script.realtime_end_after_commits)
                running = false;
        } else if (std::holds_alternative<realtime::input::Clear>(*next)) {
            note("clear");
            buffered = 0;
        } else if (auto* update = std::get_if<realtime::input::Update>(&*next)) {
            note("update " + update->config.model);
            config = update->config;
        }
    }
    const bool cancelled = context.is_cancelled();
    ends = {};  // the connection's output pump sees the session end
    std::lock_guard g(state->lock);
    --state->log.running;
    if (input_ended) ++state->log.input_ended;
    if (cancelled) ++state->log.cancelled;
    state->changed.notify_all();
}

}  // namespace

errors::Result<std::shared_ptr<realtime::RealtimeTranscriptionSession>>
ScriptedBackend::realtime_transcription(
    std::shared_ptr<const realtime::RealtimeTranscriptionConfig> config,
    InferenceRequestContext context) {
    Script script = this->script();
    if (script.fail_with) return std::unexpected(*script.fail_with);
    auto chosen = config ? *config : realtime::RealtimeTranscriptionConfig::for_model("");
    {
        std::lock_guard g(realtime_->lock);
        realtime_->log.models.push_back(chosen.model);
    }
    if (std::ranges::find(script.realtime_refused_models, chosen.model)
        != script.realtime_refused_models.end())
        return std::unexpected(InferenceError::from_kind(
            404, InferenceErrorKind::InvalidValue,
            "model `" + chosen.model + "` does not serve realtime transcription"));
    auto [session, ends] = realtime::RealtimeTranscriptionSession::channels();
    std::lock_guard g(realtime_->lock);
    ++realtime_->log.opened;
    ++realtime_->log.running;
    realtime_->threads.emplace_back([state = realtime_, script = std::move(script),
                                     chosen = std::move(chosen), context = std::move(context),
                                     ends = std::move(ends)]() mutable {
        run_realtime_session(state, script, std::move(chosen), context, std::move(ends));
    });
    return std::make_shared<realtime::RealtimeTranscriptionSession>(std::move(session));
}

RealtimeLog ScriptedBackend::realtime_log() const {
    std::lock_guard g(realtime_->lock);
    return realtime_->log;
}

bool ScriptedBackend::wait_realtime_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock g(realtime_->lock);
    return realtime_->changed.wait_for(g, timeout, [&] { return realtime_->log.running == 0; });
}

}  // namespace corvel_inference_api::testing
