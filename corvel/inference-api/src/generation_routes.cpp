// The generation routes over chat completions (chat completions and Responses) and the text
// completion route.
#include "corvel_inference_api/completions.hpp"
#include "corvel_inference_api/sse.hpp"
#include "route_support.hpp"

namespace corvel_inference_api::router {

namespace http = support::http;
namespace async = support::async;
namespace json = support::json;
using backend::GenerationRequest;
using backend::GenerationResponse;
using errors::InferenceError;
using lifecycle::InferenceLifecycleEvent;
using stream_lifecycle::ObservedStream;
using stream_lifecycle::StreamLifecycle;
using namespace detail;

namespace {

void announce_exchange_id(const StreamLifecycle& lifecycle, const std::string& exchange_id) {
    if (lifecycle.observer())
        lifecycle.observer()->observe(InferenceLifecycleEvent{
            lifecycle::events::ExchangeIdentified{exchange_id, lifecycle.context()}});
}

// One step of an OpenAI-style stream: the next backend item, or [DONE] at the end. An error
// item becomes its envelope (the stream goes on); an item with usage has it captured and is sent
// only when the client asked for usage; any other item becomes its chunk.
template <class T, class Chunk>
bool openai_stream_step(ObservedStream<T>& stream, bool include_usage,
                        std::vector<http::SseEvent>& out, Chunk chunk) {
    auto item = stream.next();
    if (!item) {
        stream.lifecycle().mark_completed();
        out.push_back(sse::done_event());
        return false;
    }
    if (!*item) {
        out.push_back(sse::json_event(errors::ErrorResponse{item->error().body()}));
        return true;
    }
    if (const auto& usage = (*item)->usage) {
        stream.lifecycle().capture_usage(lifecycle::InferenceUsage::from(*usage));
        if (!include_usage) return true;
    }
    out.push_back(chunk(std::move(**item)));
    return true;
}

// role chunk, then one chunk per backend event (usage chunks only when asked for), then [DONE].
class ChatStreamSource final : public stream_lifecycle::SseSource {
  public:
    ChatStreamSource(std::string model, bool include_usage,
                     ObservedStream<backend::GenerationEvent> stream)
        : model_(std::move(model)), include_usage_(include_usage), stream_(std::move(stream)) {}

    bool next(std::vector<http::SseEvent>& out) override {
        if (!head_sent_) {
            head_sent_ = true;
            out.push_back(sse::json_event(chat::ChatCompletionChunk::role(model_)));
            return true;
        }
        return openai_stream_step(stream_, include_usage_, out, [](backend::GenerationEvent event) {
            return sse::json_event(chat::ChatCompletionChunk::from(std::move(event)));
        });
    }

  private:
    std::string model_;
    bool include_usage_;
    ObservedStream<backend::GenerationEvent> stream_;
    bool head_sent_ = false;
};

class CompletionStreamSource final : public stream_lifecycle::SseSource {
  public:
    CompletionStreamSource(bool include_usage, ObservedStream<completions::CompletionChunk> stream)
        : include_usage_(include_usage), stream_(std::move(stream)) {}

    bool next(std::vector<http::SseEvent>& out) override {
        return openai_stream_step(
            stream_, include_usage_, out,
            [](const completions::CompletionChunk& chunk) { return sse::json_event(chunk); });
    }

  private:
    bool include_usage_;
    ObservedStream<completions::CompletionChunk> stream_;
};

// body events per backend item, the closing events once, then [DONE].
class ResponsesStreamSource final : public stream_lifecycle::SseSource {
  public:
    ResponsesStreamSource(std::shared_ptr<generation::SharedResponseState> state,
                          bool include_usage, ObservedStream<backend::GenerationEvent> stream)
        : state_(std::move(state)), include_usage_(include_usage), stream_(std::move(stream)) {}

    bool next(std::vector<http::SseEvent>& out) override {
        if (!body_done_) {
            auto item = stream_.next();
            if (item) {
                errors::Result<chat::ChatCompletionChunk> chunk =
                    *item ? errors::Result<chat::ChatCompletionChunk>(
                        chat::ChatCompletionChunk::from(std::move(**item)))
                          : std::unexpected(std::move(item->error()));
                for (auto& e : generation::responses_stream_body_events(
                         *state_, stream_.lifecycle(), std::move(chunk)))
                    out.push_back(std::move(e));
                return true;
            }
            body_done_ = true;
            for (auto& e : generation::responses_stream_tail_events(*state_, include_usage_))
                out.push_back(std::move(e));
            state_.reset();
            return true;
        }
        stream_.lifecycle().mark_completed();
        out.push_back(sse::done_event());
        return false;
    }

  private:
    std::shared_ptr<generation::SharedResponseState> state_;
    bool include_usage_;
    ObservedStream<backend::GenerationEvent> stream_;
    bool body_done_ = false;
};

Response with_generation_extensions(
    Response resp, std::optional<corvel_inference_api::generation::response::CapsuleMarker> capsule,
    std::optional<std::string> exchange_id) {
    if (capsule) resp.extensions.insert(CapsuleMarkerExtension{std::move(*capsule)});
    if (exchange_id) resp.extensions.insert(ExchangeIdExtension{std::move(*exchange_id)});
    return resp;
}

// The event stream of a started chat stream: its lifecycle, the exchange id when the backend
// published one by now, and the events `make_source` makes of the observed stream.
template <class MakeSource>
Response stream_answer(const FrontendState& state, const InferenceLifecycleContext& context,
                       InferenceOperation operation, StartedStream started,
                       const async::CancellationToken& client, MakeSource make_source) {
    StreamLifecycle life = state.stream_lifecycle(context, operation);
    if (started.exchange_id) announce_exchange_id(life, *started.exchange_id);
    auto source =
        make_source(stream_lifecycle::observe_backend_stream(std::move(started.stream), life));
    Response resp = stream_lifecycle::sse_response(std::move(source), started.token, life, client);
    return with_generation_extensions(std::move(resp), std::nullopt,
                                      std::move(started.exchange_id));
}

Task<Response> buffered_chat(State state, InferenceLifecycleContext context,
                             GenerationRequest request, bool agent) {
    auto calling = run_buffered(state, context, std::move(request), agent, "chat_completion",
                                InferenceOperation::ChatCompletion);
    auto result = co_await calling;
    if (!result) co_return error_response(result.error());
    auto capsule = result->response.capsule_marker;
    auto exchange_id = result->response.exchange_id;
    std::string body = chat::ChatCompletionResponse::from(std::move(result->response)).to_json();
    co_return with_generation_extensions(json_response_with_usage(std::move(body), result->usage),
                                         std::move(capsule), std::move(exchange_id));
}

Task<Response> streamed_chat(State state, InferenceLifecycleContext context,
                             GenerationRequest request, bool agent,
                             async::CancellationToken client) {
    bool include_usage = request.include_usage();
    std::string model = request.model;
    auto starting =
        start_chat_stream(state, context, std::move(request), agent, "chat_completion_stream",
                          InferenceOperation::ChatCompletionStream);
    auto started = co_await starting;
    if (!started) co_return error_response(started.error());
    co_return stream_answer(*state, context, InferenceOperation::ChatCompletionStream,
                            std::move(*started), client, [&](auto observed) {
                                return std::make_unique<ChatStreamSource>(
                                    std::move(model), include_usage, std::move(observed));
                            });
}

}  // namespace

// ---- POST /v1/chat/completions --------------------------------------------------------------

namespace generation {

Task<Response> chat_completions(State state, Request& req) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto request = read_json_body(req, chat::ChatCompletionRequest::read_json);
    if (!request) co_return error_response(request.error());
    auto identity = agent_session_from_header(state->config, req.headers);
    if (!identity) co_return error_response(identity.error());
    const bool agent = identity->has_value();
    common::set_agent_session_metadata(request->extra, std::move(*identity));
    if (auto st = request->validate(); !st) co_return error_response(st.error());
    GenerationRequest generation = std::move(*request).into_generation();
    if (!generation.stream) {
        auto answering = buffered_chat(state, *context, std::move(generation), agent);
        co_return co_await answering;
    }
    auto answering = streamed_chat(state, *context, std::move(generation), agent, req.cancellation);
    co_return co_await answering;
}

}  // namespace generation

// ---- POST /v1/completions -------------------------------------------------------------------

namespace {

Task<Response> buffered_completion(State state, InferenceLifecycleContext context,
                                   completions::CompletionRequest request,
                                   backend::InferenceRequestContext rc) {
    auto call = [backend = state->backend, request = std::move(request), rc]() mutable {
        return backend->completion_with_context(std::move(request), rc);
    };
    auto calling = call_with_context<completions::CompletionResponse>(
        *state, context, "completion", rc, InferenceOperation::Completion, std::move(call));
    auto result = co_await calling;
    if (!result) co_return error_response(result.error());
    auto usage = lifecycle::InferenceUsage::from(result->usage);
    state->response_completed(context, InferenceOperation::Completion, usage);
    co_return json_response_with_usage(result->to_json(), usage);
}

Task<Response> streamed_completion(State state, InferenceLifecycleContext context,
                                   completions::CompletionRequest request,
                                   backend::InferenceRequestContext rc,
                                   async::CancellationToken client) {
    bool include_usage = request.include_usage();
    backend::CancellationToken token = rc.cancellation;
    auto call = [backend = state->backend, request = std::move(request), rc]() mutable {
        return backend->completion_stream(std::move(request), rc);
    };
    auto calling = call_with_context<backend::CompletionStream>(
        *state, context, "completion_stream", rc, InferenceOperation::CompletionStream,
        std::move(call));
    auto stream = co_await calling;
    if (!stream) co_return error_response(stream.error());
    StreamLifecycle life = state->stream_lifecycle(context, InferenceOperation::CompletionStream);
    auto source = std::make_unique<CompletionStreamSource>(
        include_usage, stream_lifecycle::observe_backend_stream(std::move(*stream), life));
    co_return stream_lifecycle::sse_response(std::move(source), token, life, client);
}

}  // namespace

Task<Response> completions(State state, Request& req) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto request = read_json_body(req, completions::CompletionRequest::read_json);
    if (!request) co_return error_response(request.error());
    auto identity = agent_session_from_header(state->config, req.headers);
    if (!identity) co_return error_response(identity.error());
    const bool agent = identity->has_value();
    common::set_agent_session_metadata(request->extra, std::move(*identity));
    if (auto st = request->validate(); !st) co_return error_response(st.error());
    auto rc = backend::InferenceRequestContext::with_request_id(context->request_id);
    rc.agent_session = agent;
    rc.stream = request->stream;
    if (!request->stream) {
        auto answering = buffered_completion(state, *context, std::move(*request), rc);
        co_return co_await answering;
    }
    auto answering =
        streamed_completion(state, *context, std::move(*request), rc, req.cancellation);
    co_return co_await answering;
}

// ---- POST /v1/responses ---------------------------------------------------------------------

namespace generation {

namespace {

http::SseEvent responses_event(const json::Value& event) {
    auto type = event["type"].get_string();
    return sse::named_event(type ? *type : std::string_view(), json::to_string(event));
}

Task<Response> buffered_responses(State state, InferenceLifecycleContext context,
                                  GenerationRequest request, bool agent) {
    auto calling = run_buffered(state, context, std::move(request), agent, "responses",
                                InferenceOperation::Responses);
    auto result = co_await calling;
    if (!result) co_return error_response(result.error());
    auto capsule = result->response.capsule_marker;
    auto exchange_id = result->response.exchange_id;
    auto chat = chat::ChatCompletionResponse::from(std::move(result->response));
    auto translated = responses::translate_chat_completion_response_to_responses(chat);
    if (!translated) co_return error_response(translated.error());
    co_return with_generation_extensions(
        json_response_with_usage(json::to_string(*translated), result->usage), std::move(capsule),
        std::move(exchange_id));
}

Task<Response> streamed_responses(State state, InferenceLifecycleContext context,
                                  GenerationRequest request, bool agent,
                                  async::CancellationToken client) {
    bool include_usage = request.include_usage();
    auto shared = std::make_shared<SharedResponseState>();
    shared->state = responses::ResponseSseState::create(request.model);
    auto starting = start_chat_stream(state, context, std::move(request), agent, "responses_stream",
                                      InferenceOperation::ResponsesStream);
    auto started = co_await starting;
    if (!started) co_return error_response(started.error());
    co_return stream_answer(*state, context, InferenceOperation::ResponsesStream,
                            std::move(*started), client, [&](auto observed) {
                                return std::make_unique<ResponsesStreamSource>(
                                    std::move(shared), include_usage, std::move(observed));
                            });
}

// The message item's opening events, once per stream.
void open_message_item(responses::ResponseSseState& s, std::vector<http::SseEvent>& out) {
    if (s.item_started) return;
    out.push_back(responses_event(responses::responses_stream_output_item_added_event(
        s.message_id, s.next_sequence_number())));
    out.push_back(responses_event(responses::responses_stream_content_part_added_event(
        s.message_id, s.next_sequence_number())));
    s.item_started = true;
}

}  // namespace

std::vector<http::SseEvent> responses_stream_body_events(
    SharedResponseState& shared, StreamLifecycle& lifecycle,
    errors::Result<chat::ChatCompletionChunk> item) {
    std::vector<http::SseEvent> out;
    std::lock_guard g(shared.lock);
    responses::ResponseSseState& s = shared.state;
    if (s.finished) return out;
    if (!item) {
        s.finished = true;
        out.push_back(
            sse::named_event("error", errors::ErrorResponse{item.error().body()}.to_json()));
        return out;
    }
    chat::ChatCompletionChunk& chunk = *item;
    if (!s.created_emitted) {
        s.model = chunk.model;
        out.push_back(responses_event(responses::responses_stream_created_event_with_sequence(
            s.model, s.created_at, s.next_sequence_number())));
        s.created_emitted = true;
    }
    if (!chunk.choices.empty() && chunk.choices.front().delta.content) {
        open_message_item(s, out);
        const auto& choice = chunk.choices.front();
        const std::string& content = *choice.delta.content;
        s.text.append(content);
        out.push_back(
            responses_event(responses::responses_stream_delta_event_with_logprobs_and_sequence(
                s.message_id, content, choice.logprobs, s.next_sequence_number())));
    }
    if (!chunk.choices.empty() && chunk.choices.front().delta.tool_calls)
        responses::merge_tool_call_fragments(s.tool_calls, *chunk.choices.front().delta.tool_calls);
    if (chunk.usage) {
        lifecycle.capture_usage(lifecycle::InferenceUsage::from(*chunk.usage));
        s.usage = responses::usage_to_responses_usage(*chunk.usage);
    }
    return out;
}

std::vector<http::SseEvent> responses_stream_tail_events(SharedResponseState& shared,
                                                         bool include_usage) {
    std::vector<http::SseEvent> out;
    std::lock_guard g(shared.lock);
    responses::ResponseSseState& s = shared.state;
    if (s.finished) return out;
    if (!s.created_emitted) {
        out.push_back(responses_event(responses::responses_stream_created_event_with_sequence(
            s.model, s.created_at, s.next_sequence_number())));
        s.created_emitted = true;
    }
    // A reply made only of tool calls has no message item; text, when there is some, comes
    // first and the calls follow it.
    const bool message = s.item_started || s.tool_calls.empty();
    if (message) {
        open_message_item(s, out);
        out.push_back(responses_event(responses::responses_stream_text_done_event_with_sequence(
            s.message_id, s.text, s.next_sequence_number())));
        out.push_back(responses_event(responses::responses_stream_content_part_done_event(
            s.message_id, s.text, s.next_sequence_number())));
        out.push_back(responses_event(responses::responses_stream_output_item_done_event(
            s.message_id, s.text, s.next_sequence_number())));
    }
    std::vector<json::Value> calls;
    for (auto& event : responses::responses_stream_function_call_events(s, message ? 1 : 0, calls))
        out.push_back(responses_event(std::move(event)));
    std::optional<json::Value> usage = include_usage ? s.usage : std::nullopt;
    json::Value completed = responses::responses_stream_completed_event_with_sequence(
        s.response_id, s.created_at, s.model, s.message_id, s.text, usage,
        s.next_sequence_number());
    if (!calls.empty()) {
        json::Array& output = completed.as_object()["response"].as_object()["output"].as_array();
        if (!message) output.clear();
        for (auto& call : calls)
            output.push_back(std::move(call));
    }
    out.push_back(responses_event(std::move(completed)));
    return out;
}

Task<Response> responses(State state, Request& req) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto body =
        read_json_body(req, [](const json::Value& v) -> json::Result<json::Value> { return v; });
    if (!body) co_return error_response(body.error());
    auto normalized = responses::normalize_openai_compat_request("/v1/responses", *body);
    if (!normalized) co_return error_response(normalized.error());
    const bool stream =
        normalized->response_adapter == responses::CompatResponseAdapter::OpenAiResponsesStream;
    auto request = chat::ChatCompletionRequest::read_json(*body);
    if (!request)
        co_return error_response(
            InferenceError::invalid_value("invalid Responses request: " + request.error().message));
    auto from_header = agent_session_from_header(state->config, req.headers);
    if (!from_header) co_return error_response(from_header.error());
    std::optional<common::AgentSessionIdentity> from_body;
    if (normalized->conversation_id) {
        auto identity =
            common::AgentSessionIdentity::create(*normalized->conversation_id, std::nullopt);
        if (!identity) co_return error_response(identity.error());
        from_body = std::move(*identity);
    }
    auto identity = common::resolve_agent_session(std::move(*from_header), std::move(from_body));
    if (!identity) co_return error_response(identity.error());
    const bool agent = identity->has_value();
    common::set_agent_session_metadata(request->extra, std::move(*identity));
    GenerationRequest generation = std::move(*request).into_generation();
    if (auto st = generation.validate(); !st) co_return error_response(st.error());
    if (!stream) {
        auto answering = buffered_responses(state, *context, std::move(generation), agent);
        co_return co_await answering;
    }
    auto answering =
        streamed_responses(state, *context, std::move(generation), agent, req.cancellation);
    co_return co_await answering;
}

}  // namespace generation

}  // namespace corvel_inference_api::router
