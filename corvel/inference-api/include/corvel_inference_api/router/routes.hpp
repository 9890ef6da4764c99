// The route handlers and middleware that router_for mounts, for servers that compose their own
// table. Each takes the router state and the request; the lifecycle middleware must run around
// every handler (it places the lifecycle context they read).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "corvel_inference_api/chat.hpp"
#include "corvel_inference_api/responses.hpp"
#include "corvel_inference_api/router.hpp"
#include "support/async/task.hpp"
#include "support/http/server.hpp"

namespace corvel_inference_api::router {

using State = std::shared_ptr<const FrontendState>;
using Request = support::http::Request;
using Response = support::http::Response;
template <class T>
using Task = support::async::Task<T>;

// Request id, client nonce, lifecycle context and events, identity headers, the log line.
Task<Response> frontend_lifecycle_middleware(State state, Request& req, support::http::Next next);

Task<Response> health(State state, Request& req);
Task<Response> ready(State state, Request& req);
Task<Response> models(State state, Request& req);
Task<Response> not_found(State state, Request& req);
Task<Response> method_not_allowed(State state, Request& req);
Task<Response> completions(State state, Request& req);
Task<Response> embeddings(State state, Request& req);
Task<Response> rerank(State state, Request& req);
Task<Response> system_one(State state, Request& req);
Task<Response> decisions(State state, Request& req);
Task<Response> audio_speech(State state, Request& req);
Task<Response> audio_transcriptions(State state, Request& req);
Task<Response> audio_translations(State state, Request& req);
Task<Response> realtime(State state, Request& req);

}  // namespace corvel_inference_api::router

namespace corvel_inference_api::router::generation {
Task<Response> chat_completions(State state, Request& req);
Task<Response> responses(State state, Request& req);

// The state of one streamed Responses answer, shared by the body and tail of its stream.
struct SharedResponseState {
    std::mutex lock;
    responses::ResponseSseState state;
};
// The named events of one backend item (a chat chunk, or an error, after which nothing more).
std::vector<support::http::SseEvent> responses_stream_body_events(
    SharedResponseState& state, stream_lifecycle::StreamLifecycle& lifecycle,
    errors::Result<chat::ChatCompletionChunk> item);
// The closing events once the backend's stream has ended; the usage only with include_usage.
std::vector<support::http::SseEvent> responses_stream_tail_events(SharedResponseState& state,
                                                                  bool include_usage);
}  // namespace corvel_inference_api::router::generation

namespace corvel_inference_api::anthropic::routes {
router::Task<router::Response> messages(router::State state, router::Request& req);
router::Task<router::Response> messages_count_tokens(router::State state, router::Request& req);
}  // namespace corvel_inference_api::anthropic::routes
