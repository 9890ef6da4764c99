// What the route handlers share: reading a JSON body into a request, the state's backend call
// settings, and the blocking-call wrappers around the backend.
#pragma once

#include <string>
#include <utility>

#include "corvel_inference_api/backend_lifecycle.hpp"
#include "corvel_inference_api/json_body.hpp"
#include "corvel_inference_api/router/routes.hpp"

namespace corvel_inference_api::router::detail {

// The body through the content-type check and the path-tracking reader, as json_payload maps
// a rejection.
template <class F>
auto read_json_body(const Request& req, F&& read) {
    return json_body::json_payload(
        json_body::extract_json(req.header("content-type"), req.body, std::forward<F>(read)));
}

// The body read as T and checked with its validate().
template <class F>
auto read_validated(const Request& req, F&& read) -> decltype(read_json_body(req, read)) {
    auto request = read_json_body(req, std::forward<F>(read));
    if (!request) return request;
    if (auto st = request->validate(); !st) return std::unexpected(st.error());
    return request;
}

// The OpenAI-style answer of an error.
inline Response error_response(const errors::InferenceError& error) {
    return to_server_response(error.into_response());
}

// One backend operation with the request context, under the state's time-out and observer.
template <class T, class F>
Task<errors::Result<T>> call_with_context(const FrontendState& state,
                                          const InferenceLifecycleContext& context,
                                          std::string operation_name,
                                          backend::InferenceRequestContext request_context,
                                          InferenceOperation operation, F call) {
    return backend_lifecycle::call_backend_with_context<T>(
        state.config.backend_timeout, context, std::move(operation_name),
        std::move(request_context), std::move(call), state.config.lifecycle_observer, operation);
}

template <class T, class F>
Task<errors::Result<T>> call_plain(const FrontendState& state,
                                   const InferenceLifecycleContext& context,
                                   std::string operation_name, InferenceOperation operation,
                                   F call) {
    return backend_lifecycle::call_backend<T>(state.config.backend_timeout, context,
                                              std::move(operation_name), std::move(call),
                                              state.config.lifecycle_observer, operation);
}

// A finished chat generation and its usage, already reported as ResponseCompleted.
struct BufferedGeneration {
    backend::GenerationResponse response;
    lifecycle::InferenceUsage usage;
};
// The buffered chat call of the chat-shaped routes (chat completions, Responses, Messages).
Task<errors::Result<BufferedGeneration>> run_buffered(State state,
                                                      InferenceLifecycleContext context,
                                                      backend::GenerationRequest request,
                                                      bool agent, std::string operation_name,
                                                      InferenceOperation operation);

// A started chat stream, the token that cancels it and the exchange id published by then.
struct StartedStream {
    std::unique_ptr<backend::ResultStream<backend::GenerationEvent>> stream;
    backend::CancellationToken token;
    std::optional<std::string> exchange_id;
};
Task<errors::Result<StartedStream>> start_chat_stream(State state,
                                                      InferenceLifecycleContext context,
                                                      backend::GenerationRequest request,
                                                      bool agent, std::string operation_name,
                                                      InferenceOperation operation);

}  // namespace corvel_inference_api::router::detail
