// POST /v1/messages and POST /v1/messages/count_tokens: Messages requests served through the
// chat path of the backend, answered in the Messages format (errors included).
#include "corvel_inference_api/anthropic/translate.hpp"
#include "corvel_inference_api/sse.hpp"
#include "route_support.hpp"

namespace corvel_inference_api::anthropic::routes {

namespace http = support::http;
namespace async = support::async;
namespace json = support::json;
using backend::GenerationRequest;
using backend::GenerationResponse;
using errors::InferenceError;
using lifecycle::InferenceLifecycleContext;
using lifecycle::InferenceOperation;
using protocol::AnthropicMessagesStreamEvent;
using router::Response;
using router::State;
using router::Task;
using stream_lifecycle::ObservedStream;
using stream_lifecycle::StreamLifecycle;
using translate::AnthropicRejection;
using namespace router::detail;

namespace {

Response rejection(const InferenceError& error) {
    return router::to_server_response(AnthropicRejection{error}.into_response());
}

http::SseEvent anthropic_sse(const AnthropicMessagesStreamEvent& event) {
    auto e = translate::anthropic_event(event);
    return sse::named_event(e.event, std::move(e.data));
}

// message_start, the assembler's events per backend item (one error event ends them), the
// closing events, then the comment "stream complete".
class MessagesStreamSource final : public stream_lifecycle::SseSource {
  public:
    MessagesStreamSource(std::string message_id, std::string model,
                         ObservedStream<backend::GenerationEvent> stream)
        : message_id_(std::move(message_id)),
          model_(std::move(model)),
          stream_(std::move(stream)) {}

    bool next(std::vector<http::SseEvent>& out) override {
        switch (stage_) {
            case Stage::Opening:
                out.push_back(anthropic_sse(translate::message_start_event(message_id_, model_)));
                stage_ = Stage::Body;
                return true;
            case Stage::Body:
                body_step(out);
                return true;
            case Stage::Closing: {
                std::vector<AnthropicMessagesStreamEvent> closing;
                {
                    std::lock_guard g(assembler_lock_);
                    closing = assembler_.finish(std::nullopt);
                }
                for (const auto& e : closing)
                    if (std::holds_alternative<protocol::MessageStopEvent>(e.event))
                        stream_.lifecycle().mark_completed();
                for (const auto& e : closing)
                    out.push_back(anthropic_sse(e));
                stage_ = Stage::Tail;
                return true;
            }
            case Stage::Tail:
                break;
        }
        http::SseEvent comment;
        comment.comment = "stream complete";
        out.push_back(std::move(comment));
        return false;
    }

  private:
    enum class Stage { Opening, Body, Closing, Tail };

    void body_step(std::vector<http::SseEvent>& out) {
        auto item = stream_.next();
        if (!item) {
            stage_ = Stage::Closing;
            return;
        }
        if (failed_) return;  // nothing generated after an error reaches the client
        if (!*item) {
            failed_ = true;
            {
                std::lock_guard g(assembler_lock_);
                assembler_.close();
            }
            auto body = json::parse(errors::ErrorResponse{item->error().body()}.to_json())
                            .value_or(json::Value::object());
            out.push_back(anthropic_sse(translate::translate_stream_error_body(body)));
            return;
        }
        const backend::GenerationEvent& event = **item;
        if (event.usage)
            stream_.lifecycle().capture_usage(lifecycle::InferenceUsage::from(*event.usage));
        std::vector<AnthropicMessagesStreamEvent> events;
        {
            std::lock_guard g(assembler_lock_);
            events = assembler_.absorb(event);
        }
        for (const auto& e : events)
            out.push_back(anthropic_sse(e));
    }

    std::string message_id_;
    std::string model_;
    ObservedStream<backend::GenerationEvent> stream_;
    std::mutex assembler_lock_;
    translate::MessagesStreamAssembler assembler_;
    Stage stage_ = Stage::Opening;
    bool failed_ = false;
};

// The steps both handlers share up to the backend call.
struct Prepared {
    GenerationRequest request;
    bool agent = false;
};

errors::Result<Prepared> prepare(const router::FrontendState& state, const router::Request& req,
                                 protocol::AnthropicMessagesRequest request) {
    auto identity = router::agent_session_from_header(state.config, req.headers);
    if (!identity) return std::unexpected(identity.error());
    auto generation = translate::messages_request_to_generation(std::move(request));
    if (!generation) return std::unexpected(generation.error());
    const bool agent = identity->has_value();
    common::set_agent_session_metadata(generation->extra, std::move(*identity));
    if (auto st = generation->validate(); !st) return std::unexpected(st.error());
    return Prepared{std::move(*generation), agent};
}

Task<Response> non_streaming_messages(State state, InferenceLifecycleContext context,
                                      Prepared prepared) {
    auto calling = run_buffered(state, context, std::move(prepared.request), prepared.agent,
                                "messages", InferenceOperation::Messages);
    auto result = co_await calling;
    if (!result) co_return rejection(result.error());
    auto message = translate::messages_response_from_generation(result->response);
    if (!message) co_return rejection(message.error());
    Response resp = router::json_response_with_usage(message->to_json(), result->usage);
    if (auto& capsule = result->response.capsule_marker)
        resp.extensions.insert(router::CapsuleMarkerExtension{std::move(*capsule)});
    co_return resp;
}

Task<Response> streaming_messages(State state, InferenceLifecycleContext context, Prepared prepared,
                                  async::CancellationToken client) {
    std::string model = prepared.request.model;
    auto starting = start_chat_stream(state, context, std::move(prepared.request), prepared.agent,
                                      "messages_stream", InferenceOperation::MessagesStream);
    auto started = co_await starting;
    if (!started) co_return rejection(started.error());
    StreamLifecycle life = state->stream_lifecycle(context, InferenceOperation::MessagesStream);
    auto source = std::make_unique<MessagesStreamSource>(
        context.request_id.to_string(), std::move(model),
        stream_lifecycle::observe_backend_stream(std::move(started->stream), life));
    co_return stream_lifecycle::sse_response(std::move(source), started->token, life, client);
}

Task<Response> count_tokens(State state, InferenceLifecycleContext context, Prepared prepared) {
    auto rc = backend::request_context(context.request_id, prepared.agent, false);
    auto call = [backend = state->backend, request = std::move(prepared.request), rc]() mutable {
        return backend->count_chat_tokens(std::move(request), rc);
    };
    auto calling =
        call_with_context<std::uint32_t>(*state, context, "messages_count_tokens", rc,
                                         InferenceOperation::MessagesCountTokens, std::move(call));
    auto count = co_await calling;
    if (!count) co_return rejection(count.error());
    co_return Response::json(200, "{\"input_tokens\":" + std::to_string(*count) + "}");
}

}  // namespace

Task<Response> messages(State state, router::Request& req) {
    const InferenceLifecycleContext* context = router::lifecycle_context(req);
    if (!context) co_return router::missing_lifecycle_context();
    auto body = read_json_body(req, protocol::AnthropicMessagesRequest::read_json);
    if (!body) co_return rejection(body.error());
    auto prepared = prepare(*state, req, std::move(*body));
    if (!prepared) co_return rejection(prepared.error());
    if (!prepared->request.stream) {
        auto answering = non_streaming_messages(state, *context, std::move(*prepared));
        co_return co_await answering;
    }
    auto answering = streaming_messages(state, *context, std::move(*prepared), req.cancellation);
    co_return co_await answering;
}

Task<Response> messages_count_tokens(State state, router::Request& req) {
    const InferenceLifecycleContext* context = router::lifecycle_context(req);
    if (!context) co_return router::missing_lifecycle_context();
    auto body = read_json_body(req, protocol::AnthropicCountTokensRequest::read_json);
    if (!body) co_return rejection(body.error());
    auto prepared = prepare(*state, req, std::move(*body).into_messages_request());
    if (!prepared) co_return rejection(prepared.error());
    auto answering = count_tokens(state, *context, std::move(*prepared));
    co_return co_await answering;
}

}  // namespace corvel_inference_api::anthropic::routes
