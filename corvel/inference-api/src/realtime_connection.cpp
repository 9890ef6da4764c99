#include "corvel_inference_api/realtime/connection.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <variant>

#include "corvel_inference_api/realtime/config.hpp"
#include "corvel_inference_api/realtime/events.hpp"
#include "corvel_inference_api/realtime/session.hpp"
#include "support/async.hpp"
#include "support/encoding.hpp"
#include "support/http/websocket.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace corvel_inference_api::realtime {

namespace async = support::async;
namespace http = support::http;
namespace json = support::json;
using backend::InferenceBackend;
using backend::InferenceRequestContext;

// ---- Query and quoting ----------------------------------------------------------------------

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" is a space and "%XX" a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0
                   && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::expected<RealtimeQuery, std::string> RealtimeQuery::read(std::string_view query) {
    RealtimeQuery out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (key != "model") continue;
        if (out.model) return std::unexpected(std::string("duplicate field `model`"));
        if (!support::utf8::is_valid(value))
            return std::unexpected(std::string("invalid UTF-8 in field `model`"));
        out.model = std::move(value);
    }
    return out;
}

std::string quoted(std::string_view text) {
    return support::debug_quoted(text);
}

// ---- The connection -------------------------------------------------------------------------

namespace {

// One message for the socket: an event's compact JSON, or a close frame without code or reason.
struct Outgoing {
    bool close = false;
    std::string text;
};
using OutgoingSender = async::Sender<Outgoing>;

Outgoing text_message(const json::Value& value) {
    Outgoing out;
    out.text = json::to_string(value);
    return out;
}
Outgoing close_message() {
    Outgoing out;
    out.close = true;
    return out;
}

constexpr std::string_view kInvalidRequest = "invalid_request_error";
constexpr std::string_view kServerError = "server_error";
constexpr std::string_view kSessionEnded = "the transcription session ended";
constexpr std::string_view kNoModel =
    "no model: pass ?model= or set input_audio_transcription.model";
constexpr auto kCloseDrain = std::chrono::seconds(2);
// How long the released connection waits for its writer to finish its close before cutting it.
constexpr auto kWriterGrace = std::chrono::seconds(6);

std::string error_message(const errors::InferenceError& error) {
    return error.body().message;
}

// The one writer of a socket. Stops after a close frame, after a failed write, or once every
// sender is gone; later sends then fail.
async::Task<void> write_messages(std::shared_ptr<http::WebSocket> socket,
                                 async::Receiver<Outgoing> queue) {
    for (;;) {
        auto next = co_await queue.recv();
        if (!next) break;
        if (next->close) {
            queue.close();
            co_await socket->close(1005);
            break;
        }
        auto written = co_await socket->send_text(std::move(next->text));
        if (!written) break;
    }
}

// Turns every output of a backend session into a server event until the session ends (then
// the session-ended error and a close frame) or the writer is gone.
async::Task<void> pump_output(async::Receiver<RealtimeOutput> output,
                              std::shared_ptr<Events> events, OutgoingSender outgoing) {
    for (;;) {
        auto next = co_await output.recv();
        if (!next) {
            if (next.error() == async::AsyncError::cancelled) co_return;
            break;
        }
        Outgoing message = text_message(events->output(*next));
        auto queued = co_await outgoing.send(std::move(message));
        if (!queued) co_return;
    }
    Outgoing ended = text_message(events->error(kServerError, kSessionEnded));
    (void)co_await outgoing.send(std::move(ended));
    (void)co_await outgoing.send(close_message());
}

// Opens a backend session on the blocking pool; a job the pool dropped counts as the backend
// failing.
async::Task<errors::Result<std::shared_ptr<RealtimeTranscriptionSession>>> open_session(
    std::shared_ptr<InferenceBackend> backend, RealtimeTranscriptionConfig config,
    InferenceRequestContext context) {
    auto shared = std::make_shared<const RealtimeTranscriptionConfig>(std::move(config));
    auto job = async::spawn_blocking([backend = std::move(backend), shared, context] {
        return backend->realtime_transcription(shared, context);
    });
    auto joined = co_await job;
    if (!joined)
        co_return std::unexpected(
            errors::InferenceError::from_kind(503, errors::InferenceErrorKind::ServiceUnavailable,
                                              "the realtime transcription backend did not answer"));
    if (*joined && !**joined)
        co_return std::unexpected(
            errors::InferenceError::internal("the backend returned no transcription session"));
    co_return std::move(*joined);
}

class Connection {
  public:
    Connection(std::shared_ptr<InferenceBackend> backend, std::shared_ptr<http::WebSocket> socket,
               OutgoingSender outgoing)
        : backend_(std::move(backend)),
          incoming_(std::move(socket)),
          outgoing_(std::move(outgoing)),
          events_(std::make_shared<Events>()) {}

    // Chooses the model: the query's, else the first the backend lists (none when listing
    // fails or is empty; the client is not told).
    async::Task<void> start(std::optional<std::string> model) {
        if (!model) {
            auto listing =
                async::spawn_blocking([backend = backend_] { return backend->models(); });
            auto listed = co_await listing;
            if (listed && *listed && !(*listed)->empty()) model = (*listed)->front().id();
        }
        if (model) config_ = RealtimeTranscriptionConfig::for_model(std::move(*model));
    }

    async::Task<void> run() {
        if (config_) {
            auto probing = probe(*config_);
            std::optional<std::string> refused = co_await probing;
            if (refused) {
                (void)co_await reply_error(std::string(kInvalidRequest), std::move(*refused));
                (void)co_await outgoing_.send(close_message());
                co_return;
            }
        }
        json::Value created =
            events_->session_event("transcription_session.created", config_, plain_session_update_);
        if (co_await send(std::move(created))) co_return;
        for (;;) {
            auto message = co_await incoming_->recv();
            if (!message) break;  // the client closed, the read failed or was too large
            auto handling = client_message(std::move(*message));
            if (co_await handling) break;
        }
        co_await end();
    }

    // Lets the backend session see its input end and the queue lose this sender.
    void release() {
        input_.reset();
        outgoing_.reset();
    }

  private:
    async::Task<void> end() {
        context_.cancel();
        (void)co_await outgoing_.send(close_message());
        const auto deadline = async::Clock::now() + kCloseDrain;
        for (;;) {
            auto reading = async::with_deadline(incoming_->recv(), deadline);
            auto read = co_await reading;
            if (!read || !*read) break;
        }
    }

    // Opens a session with `config` and drops it at once; the backend's refusal, if any.
    async::Task<std::optional<std::string>> probe(RealtimeTranscriptionConfig config) {
        auto opening = open_session(backend_, std::move(config), InferenceRequestContext{});
        auto opened = co_await opening;
        if (!opened) co_return error_message(opened.error());
        co_return std::nullopt;
    }

    async::Task<bool> forward(RealtimeInput input) {
        if (!input_) {
            if (!config_ || config_->model.empty())
                co_return co_await reply_error(std::string(kInvalidRequest), std::string(kNoModel));
            auto opening = open_session(backend_, *config_, context_);
            auto opened = co_await opening;
            if (!opened) {
                (void)co_await reply_error(std::string(kInvalidRequest),
                                           error_message(opened.error()));
                co_return true;
            }
            RealtimeTranscriptionSession& session = **opened;
            input_ = std::move(session.input);
            async::spawn(pump_output(std::move(session.output), events_, outgoing_)).detach();
        }
        auto delivered = co_await input_->send(std::move(input));
        if (delivered) co_return false;
        if (delivered.error().error == async::AsyncError::cancelled) co_return true;
        co_return co_await reply_error(std::string(kServerError), std::string(kSessionEnded));
    }

    async::Task<bool> append(std::vector<std::int16_t> samples) {
        if (samples.empty()) co_return false;
        input::Audio audio;
        audio.samples = std::move(samples);
        co_return co_await forward(std::move(audio));
    }

    // True when the writer is gone (the message is dropped).
    async::Task<bool> send(json::Value value) {
        auto queued = co_await outgoing_.send(text_message(value));
        co_return !queued.has_value();
    }
    async::Task<bool> reply(json::Value value) { co_return co_await send(std::move(value)); }
    async::Task<bool> reply_error(std::string kind, std::string message) {
        co_return co_await reply(events_->error(kind, message));
    }

    async::Task<bool> client_message(http::WsMessage message) {
        if (!message.is_text()) co_return co_await append(carry_.samples(message.data));
        auto parsed = json::parse(message.data);
        if (!parsed)
            co_return co_await reply_error(std::string(kInvalidRequest),
                                           "invalid JSON: " + parsed.error().to_string());
        json::Value event = std::move(*parsed);
        std::string type(event["type"].get_string().value_or(""));
        if (type == "session.update" || type == "transcription_session.update")
            co_return co_await update(std::move(event), std::move(type));
        if (type == "input_audio_buffer.append") {
            auto audio = event["audio"].get_string();
            if (!audio)
                co_return co_await reply_error(std::string(kInvalidRequest),
                                               "append needs base64 `audio`");
            auto bytes = support::base64_decode(*audio);
            if (!bytes)
                co_return co_await reply_error(std::string(kInvalidRequest),
                                               "audio is not base64: " + bytes.error());
            std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            co_return co_await append(carry_.samples(raw));
        }
        if (type == "input_audio_buffer.commit") co_return co_await forward(input::Commit{});
        if (type == "input_audio_buffer.clear") {
            carry_.clear();
            if (input_ && co_await forward(input::Clear{})) co_return true;
            json::Value cleared =
                events_->event("input_audio_buffer.cleared", json::Value(json::Object{}));
            co_return co_await reply(std::move(cleared));
        }
        co_return co_await reply_error(std::string(kInvalidRequest),
                                       "unsupported client event type " + quoted(type));
    }

    async::Task<bool> update(json::Value event, std::string type) {
        plain_session_update_ = type == "session.update";
        const json::Value* session = event.find("session");
        RealtimeTranscriptionConfig base =
            config_ ? *config_ : RealtimeTranscriptionConfig::for_model("");
        auto updated = apply_session_update(std::move(base), session ? *session : json::Value());
        if (!updated) co_return co_await reply_error(std::string(kInvalidRequest), updated.error());
        if (!config_ || updated->model != config_->model) {
            if (input_)
                co_return co_await reply_error(std::string(kInvalidRequest),
                                               "the model cannot change once audio has arrived");
            auto probing = probe(*updated);
            std::optional<std::string> refused = co_await probing;
            if (refused)
                co_return co_await reply_error(std::string(kInvalidRequest), std::move(*refused));
        }
        config_ = *updated;
        if (input_) {
            input::Update changed;
            changed.config = *config_;
            if (co_await forward(std::move(changed))) co_return true;
        }
        json::Value echo = events_->session_event(
            plain_session_update_ ? "session.updated" : "transcription_session.updated", config_,
            plain_session_update_);
        co_return co_await reply(std::move(echo));
    }

    std::optional<RealtimeTranscriptionConfig> config_;
    InferenceRequestContext context_;
    std::shared_ptr<InferenceBackend> backend_;
    std::shared_ptr<http::WebSocket> incoming_;
    OutgoingSender outgoing_;
    std::shared_ptr<Events> events_;
    std::optional<async::Sender<RealtimeInput>> input_;
    PcmCarry carry_;
    bool plain_session_update_ = false;
};

async::Task<void> run_socket(std::shared_ptr<InferenceBackend> backend,
                             std::optional<std::string> model, http::WebSocket ws) {
    auto socket = std::make_shared<http::WebSocket>(std::move(ws));
    auto [outgoing, queue] = async::channel<Outgoing>(kOutgoingQueueCapacity);
    auto writer = async::spawn(write_messages(socket, std::move(queue)));
    {
        Connection connection(std::move(backend), socket, std::move(outgoing));
        auto starting = connection.start(std::move(model));
        co_await starting;
        auto running = connection.run();
        co_await running;
        connection.release();
    }
    // The socket belongs to the server once this returns; give the writer time to finish its
    // close, then cut it off.
    auto joining = async::with_timeout(async::as_task(writer.join()), kWriterGrace);
    auto finished = co_await joining;
    if (!finished) {
        writer.cancel();
        (void)co_await writer.join();
    }
}

// Why a request is not a version-13 WebSocket opening handshake, if it is not.
std::optional<std::pair<int, std::string>> handshake_fault(const http::Request& request) {
    if (request.method_name != "GET")
        return std::pair{400, std::string("a WebSocket upgrade must use GET")};
    if (!request.is_websocket_upgrade())
        return std::pair{
            400,
            std::string("this endpoint needs a WebSocket upgrade (Connection: Upgrade, Upgrade: "
                        "websocket)")};
    auto version = request.header("sec-websocket-version");
    if (!version) return std::pair{400, std::string("missing Sec-WebSocket-Version header")};
    if (*version != "13")
        return std::pair{426, std::string("unsupported Sec-WebSocket-Version; use 13")};
    auto key = request.header("sec-websocket-key");
    if (!key) return std::pair{400, std::string("missing Sec-WebSocket-Key header")};
    auto decoded = support::base64_decode(*key);
    if (!decoded || decoded->size() != 16)
        return std::pair{400, std::string("Sec-WebSocket-Key must be 16 bytes in base64")};
    return std::nullopt;
}

}  // namespace

http::Response accept(std::shared_ptr<InferenceBackend> backend, const http::Request& upgrade) {
    auto query = RealtimeQuery::read(upgrade.query());
    if (!query)
        return http::Response::text(400, "Failed to deserialize query string: " + query.error());
    if (auto fault = handshake_fault(upgrade)) {
        http::Response refusal = http::Response::text(fault->first, fault->second);
        if (fault->first == 426) {
            refusal.headers.set("sec-websocket-version", "13");
            refusal.headers.set("upgrade", "websocket");
        }
        return refusal;
    }
    http::WebSocketOptions options;
    options.max_message_size = kMaxClientMessageBytes;
    return http::Response::websocket(
        [backend = std::move(backend),
         model = std::move(query->model)](http::WebSocket ws) mutable -> async::Task<void> {
            return run_socket(std::move(backend), std::move(model), std::move(ws));
        },
        options);
}

}  // namespace corvel_inference_api::realtime
