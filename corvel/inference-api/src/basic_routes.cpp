// The probes, the fallbacks and the routes that hand one request to one backend operation:
// embeddings, rerank, System-One, decisions, speech and the realtime socket.
#include "corvel_inference_api/decisions.hpp"
#include "corvel_inference_api/realtime/connection.hpp"
#include "route_support.hpp"

namespace corvel_inference_api::router {

namespace http = support::http;
namespace json = support::json;
using errors::InferenceError;
using namespace detail;

namespace {

Task<errors::Result<std::vector<models::ModelObject>>> list_models(
    State state, InferenceLifecycleContext context) {
    auto call = [backend = state->backend] { return backend->models(); };
    return call_plain<std::vector<models::ModelObject>>(
        *state, context, "models", InferenceOperation::Models, std::move(call));
}

// A buffered answer with usage: ResponseCompleted, then 200 with TerminalUsage when consistent.
Response answered_with_usage(const FrontendState& state, const InferenceLifecycleContext& context,
                             InferenceOperation operation, std::string json,
                             const common::Usage& usage) {
    auto inference_usage = lifecycle::InferenceUsage::from(usage);
    state.response_completed(context, operation, inference_usage);
    return json_response_with_usage(std::move(json), inference_usage);
}

lifecycle::InferenceUsage system_one_usage(const system_one::SystemOneResponse& response) {
    lifecycle::InferenceUsage out;
    out.prompt_tokens = response.usage.input_tokens;
    out.completion_tokens = response.usage.output_tokens;
    out.total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{out.prompt_tokens} + out.completion_tokens, 4294967295u));
    return out;
}

// The backend's System-One read, through the backend-call wrapper labelled `operation_name`.
Task<errors::Result<system_one::SystemOneResponse>> ask_system_one(
    State state, InferenceLifecycleContext context, system_one::SystemOneRequest request,
    std::string operation_name) {
    auto rc = backend::request_context(context.request_id, false, false);
    auto call = [backend = state->backend, request = std::move(request), rc]() mutable {
        return backend->system_one(std::move(request), rc);
    };
    return call_with_context<system_one::SystemOneResponse>(
        *state, context, std::move(operation_name), rc, InferenceOperation::SystemOne,
        std::move(call));
}

}  // namespace

// ---- Probes and fallbacks -------------------------------------------------------------------

Task<Response> health(State, Request&) {
    co_return Response::json(200, R"({"status":"ok"})");
}

Task<Response> ready(State state, Request& req) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto listing = list_models(state, *context);
    auto listed = co_await listing;
    if (!listed) co_return error_response(listed.error());
    co_return Response::json(200, R"({"status":"ready"})");
}

Task<Response> models(State state, Request& req) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto listing = list_models(state, *context);
    auto listed = co_await listing;
    if (!listed) co_return error_response(listed.error());
    models::ModelsResponse body;
    body.data = std::move(*listed);
    co_return Response::json(200, body.to_json());
}

Task<Response> not_found(State, Request& req) {
    co_return route_error(req.target,
                          InferenceError::from_kind(404, errors::InferenceErrorKind::InvalidValue,
                                                    "route not found: " + req.target)
                              .with_code("not_found"));
}

Task<Response> method_not_allowed(State, Request& req) {
    co_return route_error(req.target, InferenceError::method_not_allowed(req.method_name));
}

// ---- One backend operation per request ------------------------------------------------------

namespace {

// The routes that hand one checked request to one backend operation with a request context and
// answer with what `answer` makes of the result.
template <class Result, class Read, class Call, class Answer>
Task<Response> one_call_route(State state, Request& req, Read read, std::string operation_name,
                              InferenceOperation operation, Call call, Answer answer) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto request = read_validated(req, read);
    if (!request) co_return error_response(request.error());
    auto rc = backend::request_context(context->request_id, false, false);
    auto bound = [backend = state->backend, request = std::move(*request), rc, call]() mutable {
        return call(*backend, std::move(request), rc);
    };
    auto calling = call_with_context<Result>(*state, *context, std::move(operation_name), rc,
                                             operation, std::move(bound));
    auto result = co_await calling;
    if (!result) co_return error_response(result.error());
    co_return answer(*state, *context, std::move(*result));
}

}  // namespace

Task<Response> embeddings(State state, Request& req) {
    auto call = [](backend::InferenceBackend& b, embeddings::EmbeddingsRequest r,
                   backend::InferenceRequestContext c) { return b.embeddings(std::move(r), c); };
    auto answer = [](const FrontendState& s, const InferenceLifecycleContext& context,
                     embeddings::EmbeddingResponse r) {
        return answered_with_usage(s, context, InferenceOperation::Embeddings, r.to_json(),
                                   r.usage);
    };
    return one_call_route<embeddings::EmbeddingResponse>(
        std::move(state), req, embeddings::EmbeddingsRequest::read_json, "embeddings",
        InferenceOperation::Embeddings, call, answer);
}

Task<Response> rerank(State state, Request& req) {
    auto call = [](backend::InferenceBackend& b, rerank::RerankRequest r,
                   backend::InferenceRequestContext c) { return b.rerank(std::move(r), c); };
    auto answer = [](const FrontendState& s, const InferenceLifecycleContext& context,
                     rerank::RerankResponse r) {
        return answered_with_usage(s, context, InferenceOperation::Rerank, r.to_json(), r.usage);
    };
    return one_call_route<rerank::RerankResponse>(std::move(state), req,
                                                  rerank::RerankRequest::read_json, "rerank",
                                                  InferenceOperation::Rerank, call, answer);
}

Task<Response> system_one(State state, Request& req) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto request = read_json_body(req, system_one::SystemOneRequest::read_json);
    if (!request) co_return error_response(request.error());
    auto asking = ask_system_one(state, *context, std::move(*request), "system_one");
    auto answer = co_await asking;
    if (!answer) co_return error_response(answer.error());
    state->response_completed(*context, InferenceOperation::SystemOne, system_one_usage(*answer));
    co_return Response::json(200, answer->to_json());
}

Task<Response> decisions(State state, Request& req) {
    const InferenceLifecycleContext* context = lifecycle_context(req);
    if (!context) co_return missing_lifecycle_context();
    auto request = read_json_body(req, decisions::DecisionsRequest::read_json);
    if (!request) co_return error_response(request.error());
    auto system_one_request = request->to_system_one();
    if (!system_one_request) co_return error_response(system_one_request.error());
    auto asking = ask_system_one(state, *context, std::move(*system_one_request), "decisions");
    auto answer = co_await asking;
    if (!answer) co_return error_response(answer.error());
    auto usage = system_one_usage(*answer);
    auto body = request->response(std::move(*answer));
    if (!body) co_return error_response(body.error());
    state->response_completed(*context, InferenceOperation::SystemOne, usage);
    co_return Response::json(200, body->to_json());
}

namespace {

// Audio bytes under the content type the backend reported, when that can stand in a header.
errors::Result<Response> audio_response(const audio::AudioResponse& audio) {
    for (char ch : audio.content_type()) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return std::unexpected(
                InferenceError::from_kind(502, errors::InferenceErrorKind::ServiceUnavailable,
                                          "audio backend returned an invalid content type"));
    }
    Response resp(200);
    resp.headers.set("content-type", audio.content_type());
    resp.body.assign(audio.audio().begin(), audio.audio().end());
    return resp;
}

}  // namespace

Task<Response> audio_speech(State state, Request& req) {
    auto call = [](backend::InferenceBackend& b, audio::AudioSpeechRequest r,
                   backend::InferenceRequestContext c) { return b.audio_speech(std::move(r), c); };
    auto answer = [](const FrontendState&, const InferenceLifecycleContext&,
                     audio::AudioResponse r) {
        auto resp = audio_response(r);
        return resp ? std::move(*resp) : error_response(resp.error());
    };
    return one_call_route<audio::AudioResponse>(
        std::move(state), req, audio::AudioSpeechRequest::read_json, "audio_speech",
        InferenceOperation::AudioSpeech, call, answer);
}

Task<Response> realtime(State state, Request& req) {
    co_return realtime::accept(state->backend, req);
}

}  // namespace corvel_inference_api::router
