#include "relay/client.hpp"

#include <chrono>
#include <mutex>

#include "relay/policy.hpp"
#include "relay/refusals.hpp"
#include "support/async/channel.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/random.hpp"
#include "support/utf8.hpp"
#include "transport.hpp"

namespace relay {

namespace async = support::async;
using detail::WireFailure;
using detail::WireResult;

namespace {

struct ClientState {
    std::mutex mutex;
    std::optional<std::string> user_agent;
    bool created = false;
    std::expected<std::unique_ptr<detail::Transport>, std::string> transport =
        std::unexpected(std::string("not created"));

    // Under `mutex`.
    void create(const ClientConfig& config) {
        created = true;
        transport = detail::Transport::create(config, user_agent.value_or("Wendle"));
    }
};

ClientState& state() {
    // Kept until the process ends: exchanges may still be finishing on its thread at exit.
    static auto* s = new ClientState;
    return *s;
}

// RFC 9110 token characters.
bool token(std::string_view text) {
    if (text.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) continue;
        if (extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool visible_ascii(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e) return false;
    }
    return true;
}

// Delivers the first of the exchange's own result or an early answer to the waiting task.
struct Slot {
    std::mutex mutex;
    std::optional<async::OneShotSender<WireResult>> tx;
    void deliver(WireResult r) {
        std::lock_guard lock(mutex);
        if (!tx) return;
        (void)tx->send(std::move(r));
        tx.reset();
    }
};

// Runs one wire exchange, abandoning it when the task goes away or `cancel` fires (which then
// answers `cancelled_text`).
async::Task<WireResult> run_wire(detail::Transport& transport, detail::WireRequest req,
                                 std::size_t limit, detail::HeadHook hook,
                                 const async::CancellationToken* cancel,
                                 std::string cancelled_text) {
    auto [tx, rx] = async::oneshot<WireResult>();
    auto slot = std::make_shared<Slot>();
    slot->tx.emplace(std::move(tx));
    auto handle = transport.start(std::move(req), limit, std::move(hook),
                                  [slot](WireResult r) { slot->deliver(std::move(r)); });
    struct AbandonOnExit {
        std::shared_ptr<detail::Abandon> handle;
        ~AbandonOnExit() { handle->abandon(); }
    } abandon_on_exit{handle};
    std::optional<async::CancellationRegistration> registration;
    if (cancel != nullptr) {
        registration.emplace(cancel->on_cancel([slot, text = std::move(cancelled_text)] {
            slot->deliver(std::unexpected(WireFailure{WireFailure::Kind::stopped, text}));
        }));
    }
    auto got = co_await rx;
    if (!got) co_return std::unexpected(WireFailure{WireFailure::Kind::unconfirmed, {}});
    co_return std::move(*got);
}

Outcome<RelayResponse> to_response(WireResult wire) {
    if (!wire) {
        switch (wire.error().kind) {
            case WireFailure::Kind::unconfirmed:
                return std::unexpected(std::string(kNotConfirmed));
            case WireFailure::Kind::too_large:
                return std::unexpected(std::string(kTooLarge));
            case WireFailure::Kind::interrupted:
                return std::unexpected(std::string(kInterrupted));
            case WireFailure::Kind::stopped:
                return std::unexpected(std::move(wire.error().text));
        }
    }
    RelayResponse r;
    r.status = static_cast<std::uint16_t>(wire->status);
    for (std::string_view name : {"content-type", "retry-after", "server-timing"}) {
        for (const auto& [field, value] : wire->headers) {
            if (field.size() != name.size()
                || !std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                   }))
                continue;
            // Only the first value counts; one that is not plain text is left out.
            if (visible_ascii(value)) r.headers.emplace(std::string(name), value);
            break;
        }
    }
    if (!support::utf8::is_valid(wire->body)) return std::unexpected(std::string(kNotUtf8));
    r.body = std::move(wire->body);
    return r;
}

// Steps 2 to 10 of an exchange (everything after the federated evidence).
async::Task<Outcome<RelayResponse>> exchange(const Url& url, const std::string& method,
                                             const std::optional<std::string>& body,
                                             const identity::IdentityHost& host, bool authorised,
                                             FederatedIdentity* federated,
                                             const std::optional<Authorization>& authorization,
                                             std::size_t reply_limit) {
    auto transport = detail::client();
    if (!transport) co_return std::unexpected(std::string(kClientUnavailable));
    if (!token(method)) co_return std::unexpected(std::string(kInvalidMethod));

    detail::WireRequest req;
    req.url = url;
    req.method = method;
    req.timeout = url.path() == "/api/model-connections"
                      ? (*transport)->config().model_connections_timeout
                      : (*transport)->config().timeout;
    if (authorised) {
        auto now = identity::IdentityHost::system_clock();
        if (!now) co_return std::unexpected(std::string(kClockUnavailable));
        // Made outside the co_await expression: g++ 12 mishandles temporaries built inside one.
        auto t = authorization_template(url, method, body, *now);
        auto signed_event = co_await borrow<json::Value>([&](identity::Done<json::Value> done) {
            host.sign_bounded(std::move(t), kAuthEventBound, std::move(done));
        });
        if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
        const std::string event_json = json::to_string(*signed_event);
        if (event_json.empty()) co_return std::unexpected(std::string(kCouldNotEncodeAuth));
        req.headers.emplace_back("Authorization", "Nostr " + support::base64_encode(event_json));
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body;
    } else {
        req.headers.emplace_back("Accept", "application/nostr+json");
    }
    if (authorization && authorization->assertion)
        req.headers.emplace_back("Nostr-Federated-Identity", authorization->assertion->token);
    const bool write = is_write(method, url);

    // Step 10's look at the head: a 401 retires the assertion and may carry the note instead.
    detail::HeadHook hook = [federated, authorization](int status) -> std::optional<std::string> {
        if (status != 401 || !authorization) return std::nullopt;
        if (federated != nullptr && authorization->assertion)
            federated->reject_assertion(*authorization->assertion);
        return authorization->note;
    };

    if (federated == nullptr || !authorization) {
        auto wire = run_wire(**transport, std::move(req), reply_limit, std::move(hook), nullptr,
                             std::string());
        co_return to_response(co_await std::move(wire));
    }
    auto admitted = co_await federated->admit_authorization(host, *authorization);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    auto cancel = federated->authorization_cancellation(*authorization);
    if (!cancel) co_return std::unexpected(std::move(cancel.error()));
    const std::string changed(write ? kWriteUnconfirmed : kAuthorizationChanged);
    auto wire =
        run_wire(**transport, std::move(req), reply_limit, std::move(hook), &*cancel, changed);
    auto result = to_response(co_await std::move(wire));
    if (auto still = federated->admit_response(*authorization, write); !still)
        co_return std::unexpected(std::move(still.error()));
    co_return result;
}

}  // namespace

namespace detail {

std::expected<Transport*, std::string> client() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.created) s.create(ClientConfig{});
    if (!s.transport) return std::unexpected(s.transport.error());
    return s.transport->get();
}

}  // namespace detail

json::Value RelayResponse::to_json() const {
    json::Value out = json::Value::object();
    json::Value h = json::Value::object();
    for (const auto& [name, value] : headers)
        h[name] = json::Value(value);
    out["status"] = json::Value(status);
    out["headers"] = std::move(h);
    out["body"] = json::Value(body);
    return out;
}

void set_user_agent(std::string_view version) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.user_agent) s.user_agent = "Wendle/" + std::string(version);
}

bool configure_client(const ClientConfig& config) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.created) return false;
    s.create(config);
    return s.transport.has_value();
}

identity::EventTemplate authorization_template(const Url& url, std::string_view method,
                                               const std::optional<std::string>& body,
                                               std::uint64_t created_at) {
    identity::EventTemplate t;
    t.kind = 27235;
    t.created_at = created_at;
    t.tags.push_back({"u", url.text()});
    t.tags.push_back({"method", std::string(method)});
    if (body) t.tags.push_back({"payload", support::hex_encode(support::sha256(*body))});
    t.tags.push_back({"nonce", support::new_uuid()});
    return t;
}

bool is_write(std::string_view method, const Url& url) {
    const std::string_view path = url.path();
    if (path == "/gifs/search" || path == "/query") return false;
    return method != "GET";
}

async::Task<Outcome<RelayResponse>> send(Url url, std::string method,
                                         std::optional<std::string> body,
                                         const identity::IdentityHost& host, bool authorised,
                                         FederatedIdentity* federated, std::size_t reply_limit) {
    std::optional<Authorization> authorization;
    Outcome<RelayResponse> result;
    if (authorised && federated != nullptr) {
        auto evidence = co_await federated->evidence(host, url);
        if (evidence) {
            authorization = std::move(*evidence);
        } else {
            result = std::unexpected(std::move(evidence.error()));
        }
    }
    if (result) {
        auto step = exchange(url, method, body, host, authorised, authorised ? federated : nullptr,
                             authorization, reply_limit);
        result = co_await std::move(step);
    }
    if (authorised && federated != nullptr) observe_refusal(url, result);
    co_return result;
}

async::Task<Outcome<json::Value>> relay_info(std::string community) {
    auto url = request_url(community, "/", "GET");
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto transport = detail::client();
    if (!transport) co_return std::unexpected(std::string(kClientUnavailable));
    detail::WireRequest req;
    req.url = std::move(*url);
    req.method = "GET";
    req.headers.emplace_back("Accept", "application/nostr+json");
    req.timeout = (*transport)->config().timeout;
    detail::HeadHook hook = [](int status) -> std::optional<std::string> {
        if (status < 200 || status > 299) return std::string(kDiscoveryFailed);
        return std::nullopt;
    };
    auto exchange_task = run_wire(**transport, std::move(req), kInformationLimit, std::move(hook),
                                  nullptr, std::string());
    auto wire = co_await std::move(exchange_task);
    if (!wire) {
        const auto kind = wire.error().kind;
        if (kind == WireFailure::Kind::too_large)
            co_return std::unexpected(std::string(kInvalidInformation));
        co_return std::unexpected(std::string(kDiscoveryFailed));
    }
    auto doc = json::parse(wire->body);
    if (!doc) co_return std::unexpected(std::string(kInvalidInformation));
    co_return std::move(*doc);
}

// ---- no federated sign-in -----------------------------------------------------------------------

support::async::Task<Outcome<Authorization>> NoFederatedSignIn::evidence(
    const identity::IdentityHost&, const Url& url) {
    co_return Authorization{url.origin(), std::nullopt, std::nullopt};
}

support::async::Task<Outcome<void>> NoFederatedSignIn::admit_authorization(
    const identity::IdentityHost&, const Authorization&) {
    co_return Outcome<void>{};
}

Outcome<support::async::CancellationToken> NoFederatedSignIn::authorization_cancellation(
    const Authorization&) {
    // No session can change under an authorization that carries no assertion.
    return support::async::CancellationToken{};
}

Outcome<void> NoFederatedSignIn::admit_response(const Authorization&, bool) {
    return {};
}

void NoFederatedSignIn::reject_assertion(const Assertion&) {}

}  // namespace relay
