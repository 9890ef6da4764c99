// The chat calls every chat-shaped route makes: buffered, or the start of a stream.
#include "route_support.hpp"

namespace corvel_inference_api::router::detail {

using backend::GenerationRequest;
using backend::GenerationResponse;

Task<errors::Result<BufferedGeneration>> run_buffered(State state,
                                                      InferenceLifecycleContext context,
                                                      GenerationRequest request, bool agent,
                                                      std::string operation_name,
                                                      InferenceOperation operation) {
    auto rc = backend::request_context(context.request_id, agent, false);
    auto call = [backend = state->backend, request = std::move(request), rc]() mutable {
        return backend->chat_completion_with_context(std::move(request), rc);
    };
    auto calling = call_with_context<GenerationResponse>(*state, context, std::move(operation_name),
                                                         rc, operation, std::move(call));
    auto result = co_await calling;
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto usage = lifecycle::InferenceUsage::from(result->usage);
    state->response_completed(context, operation, usage);
    co_return BufferedGeneration{std::move(*result), usage};
}

Task<errors::Result<StartedStream>> start_chat_stream(State state,
                                                      InferenceLifecycleContext context,
                                                      GenerationRequest request, bool agent,
                                                      std::string operation_name,
                                                      InferenceOperation operation) {
    auto rc = backend::request_context(context.request_id, agent, true);
    auto call = [backend = state->backend, request = std::move(request), rc]() mutable {
        return backend->chat_completion_stream(std::move(request), rc);
    };
    auto calling = call_with_context<backend::GenerationStream>(
        *state, context, std::move(operation_name), rc, operation, std::move(call));
    auto stream = co_await calling;
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return StartedStream{std::move(*stream), rc.cancellation, rc.exchange_id.get()};
}

}  // namespace corvel_inference_api::router::detail
