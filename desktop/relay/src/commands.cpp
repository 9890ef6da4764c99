#include "relay/commands.hpp"

#include <algorithm>
#include <array>

#include "identity/ciphers.hpp"
#include "identity/command_args.hpp"
#include "identity/sidebar.hpp"
#include "support/async/runtime.hpp"
#include "support/nostr.hpp"
#include "support/secret.hpp"

namespace relay::commands {

namespace async = support::async;
namespace nostr = support::nostr;
using identity::Done;
using identity::commands::Args;

namespace {

json::Value array_of(const std::vector<json::Value>& items) {
    return json::Value(json::Array(items.begin(), items.end()));
}

json::Result<std::vector<json::Value>> read_events(const json::Value& v) {
    return json::decode<std::vector<json::Value>>(v);
}

// Sign with the bound that the event's kind allows.
std::size_t signing_bound(std::uint16_t kind) {
    if (kind == 40100 || kind == 45010) return 524272;
    if (kind == 30175 || kind == 30178) return 133118;
    return identity::kDefaultEventBound;
}

bool channel_creation_available(const json::Value& doc) {
    const json::Value* self = doc.find("self");
    if (self == nullptr || !self->is_string() || !nostr::lower_hex(self->as_string(), 64))
        return false;
    const json::Value* nips = doc.find("supported_nips");
    if (nips == nullptr || !nips->is_array()) return false;
    return std::ranges::any_of(nips->as_array(),
                               [](const json::Value& n) { return n.is_u64() && n.as_u64() == 29; });
}

Answer sign_private(Services s, json::Value args, std::string_view command, bool read_state) {
    Args a(command, args);
    auto community = a.required<std::string>("community");
    if (!community) co_return std::unexpected(a.error());
    if (read_state) {
        auto intent =
            a.required_with<identity::ReadStateIntent>("intent", identity::ReadStateIntent::read);
        if (!intent) co_return std::unexpected(a.error());
        if (auto o = origin(*community); !o) co_return std::unexpected(std::move(o.error()));
        co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
            s.host->sign_read_state(std::move(*intent), std::move(done));
        });
    }
    auto intent = a.required_with<identity::ThreadFollowsIntent>(
        "intent", identity::ThreadFollowsIntent::read);
    if (!intent) co_return std::unexpected(a.error());
    if (auto o = origin(*community); !o) co_return std::unexpected(std::move(o.error()));
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->sign_thread_follows(std::move(*intent), std::move(done));
    });
}

Answer decode_private(Services s, json::Value args, std::string_view command, bool read_state) {
    Args a(command, args);
    auto community = a.required<std::string>("community");
    auto events =
        community ? a.required_with<std::vector<json::Value>>("events", read_events) : std::nullopt;
    if (!events) co_return std::unexpected(a.error());
    if (auto o = origin(*community); !o) co_return std::unexpected(std::move(o.error()));
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        if (read_state) {
            s.host->decode_read_state(std::move(*events), std::move(done));
        } else {
            s.host->decode_thread_follows(std::move(*events), std::move(done));
        }
    });
}

// Application data posted to "/events": a sidebar record that opens and validates again; any
// other kind-30078 event would be a channel recipe.
async::Task<Outcome<void>> admit_application_data(const identity::IdentityHost& host,
                                                  const json::Value& event) {
    if (auto owned = co_await verify_owned_event(host, event); !owned)
        co_return std::unexpected(std::move(owned.error()));
    bool sidebar = false;
    if (const json::Array* tags = event["tags"].get_array()) {
        for (const auto& tag : *tags) {
            const json::Array* t = tag.get_array();
            if (t != nullptr && t->size() >= 2 && (*t)[0].get_string() == "d" && (*t)[1].is_string()
                && identity::sidebar_coordinate((*t)[1].as_string()))
                sidebar = true;
        }
    }
    if (!sidebar) {
        // Recipes are admitted only after their record is opened and checked, which the
        // channel-kit rules do; until those are part of this client, none is sent.
        co_return fail<void>(kInvalidChannelRecipe);
    }
    auto opened = co_await borrow<json::Value>(
        [&](Done<json::Value> done) { host.decode_sidebar({event}, std::move(done)); });
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const json::Object* o = opened->get_object();
    if (o == nullptr || o->empty()) co_return fail<void>(kInvalidSidebarRecord);
    const auto& [coordinate, payload] = *o->begin();
    const json::Value want =
        json::Value::array({json::Value::array({json::Value("d"), json::Value(coordinate)}),
                            json::Value::array({json::Value("t"), json::Value(coordinate)})});
    if (event["tags"] != want) co_return fail<void>(kInvalidSidebarRecord);
    co_return identity::validate_sidebar_payload(coordinate, payload);
}

// Checks of an event posted to "/events" before it is sent.
async::Task<Outcome<void>> admit_event(const identity::IdentityHost& host,
                                       const std::string& body) {
    auto event = json::parse(body);
    if (!event) co_return fail<void>(kInvalidBody);
    const json::Value* kind_value = event->find("kind");
    if (kind_value == nullptr || !kind_value->is_u64()) co_return Outcome<void>{};
    const std::uint64_t kind = kind_value->as_u64();
    static constexpr std::array<std::uint64_t, 7> never = {9002, 9008, 9021, 9022,
                                                           9035, 9036, 41012};
    if (kind == 41010 || kind == 41011) co_return fail<void>(kChoosePeople);
    if (kind == 30078) co_return co_await admit_application_data(host, *event);
    if (kind == 30300) {
        auto admitted = admit_reminder(host, *event);
        co_return co_await std::move(admitted);
    }
    if (kind == 9007) {
        if (auto owned = co_await verify_owned_event(host, *event); !owned)
            co_return std::unexpected(std::move(owned.error()));
        auto t = identity::template_of(*event, kChannelOperationInvalid);
        if (!t) co_return std::unexpected(std::move(t.error()));
        // Which channels may be created is decided by the channel-write rules; until they are
        // part of this client, no creation is sent.
        co_return fail<void>(kChannelOperationInvalid);
    }
    if (std::ranges::find(never, kind) != never.end())
        co_return fail<void>(kInvalidOutgoingSignature);
    co_return Outcome<void>{};
}

RelayResponse cancelled_read() {
    RelayResponse r;
    r.status = 499;
    return r;
}

}  // namespace

// ---- signing and verification ----------------------------------------------------------------

Answer relay_sign(Services s, json::Value args) {
    Args a("relay_sign", args);
    auto community = a.required<std::string>("community");
    auto t = community
                 ? a.required_with<identity::EventTemplate>("event", identity::read_event_template)
                 : std::nullopt;
    if (!t) co_return std::unexpected(a.error());
    if (auto ok = s.policy(*community, *t); !ok) co_return std::unexpected(std::move(ok.error()));

    if (t->kind == 9007) {
        auto fetch = relay_info(*community);
        auto doc = co_await std::move(fetch);
        if (!doc) co_return std::unexpected(std::move(doc.error()));
        if (!channel_creation_available(*doc))
            co_return fail<json::Value>(kChannelCreationUnavailable);
    }
    std::optional<std::string> deleted_address;
    if (t->kind == 5) {
        for (const auto& tag : t->tags) {
            if (tag.size() >= 2 && tag[0] == "a") {
                deleted_address = tag[1];
                break;
            }
        }
    }
    const std::uint16_t kind = t->kind;
    auto signed_event = co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->sign_bounded(std::move(*t), signing_bound(kind), std::move(done));
    });
    if (!signed_event) co_return signed_event;
    if ((kind == 40100 || kind == 45010) && json::to_string(*signed_event).size() > 524272)
        co_return fail<json::Value>(identity::kEventTooLarge);
    if (deleted_address) {
        const std::string_view a_value = *deleted_address;
        const auto first = a_value.find(':');
        std::string_view second;
        if (first != std::string_view::npos) {
            const auto rest = a_value.substr(first + 1);
            second = rest.substr(0, rest.find(':'));
        }
        if (first == std::string_view::npos || second != (*signed_event)["pubkey"].as_string())
            co_return fail<json::Value>(kOnlyAuthorDeletes);
    }
    co_return signed_event;
}

Answer relay_verify_signatures(Services, json::Value args) {
    Args a("relay_verify_signatures", args);
    auto claims = a.required_with<std::vector<SignatureClaim>>("claims", [](const json::Value& v) {
        return json::decode_array<SignatureClaim>(v, SignatureClaim::read);
    });
    if (!claims) co_return std::unexpected(a.error());
    auto batch = async::spawn_blocking([claims = std::move(*claims)] {
        std::vector<bool> out;
        out.reserve(claims.size());
        for (const auto& c : claims)
            out.push_back(signs(c));
        return out;
    });
    auto joined = co_await batch;
    if (!joined) co_return fail<json::Value>(kVerificationIncomplete);
    json::Array out;
    for (bool b : *joined)
        out.emplace_back(b);
    co_return json::Value(std::move(out));
}

Answer relay_channel_sign(Services s, json::Value args) {
    Args a("relay_channel_sign", args);
    auto community = a.required<std::string>("community");
    auto route = community ? a.required<std::string>("route") : std::nullopt;
    auto event = route ? a.required<json::Value>("event") : std::nullopt;
    if (!event) co_return std::unexpected(a.error());
    if (auto o = origin(*community); !o) co_return std::unexpected(std::move(o.error()));
    auto t = channel_writes::validate(*route, *event);
    if (!t) co_return std::unexpected(std::move(t.error()));
    if (*route == "member-administration") {
        auto viewer = co_await borrow<std::string>(
            [&](Done<std::string> done) { s.host->viewer(std::move(done)); });
        if (!viewer) co_return std::unexpected(std::move(viewer.error()));
        // Nobody administers his own membership this way, and only the owner hands a channel
        // over, stepping down himself.
        const bool self =
            t->tags.size() >= 2 && t->tags[1] == std::vector<std::string>{"p", *viewer};
        const auto previous = channel_writes::ownership_transfer(*t);
        if (self || (previous && *previous != *viewer))
            co_return fail<json::Value>(kInvalidMemberAdministration);
    }
    co_return co_await borrow<json::Value>(
        [&](Done<json::Value> done) { s.host->sign(std::move(*t), std::move(done)); });
}

// ---- reminders -------------------------------------------------------------------------------

namespace {

struct ReminderIntent {
    std::string d;
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> not_before;
    std::optional<std::uint64_t> expiration;
    json::Value content;

    static json::Result<ReminderIntent> read(const json::Value& v) {
        json::ObjectReader r(v, "struct ReminderIntent", json::Unknown::deny);
        ReminderIntent i;
        r.required("d", i.d)
            .required("createdAt", i.created_at)
            .optional("notBefore", i.not_before)
            .optional("expiration", i.expiration)
            .required("content", i.content);
        if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
        return i;
    }
};

}  // namespace

Answer relay_sign_reminder(Services s, json::Value args) {
    Args a("relay_sign_reminder", args);
    auto intent = a.required_with<ReminderIntent>("intent", ReminderIntent::read);
    if (!intent) co_return std::unexpected(a.error());
    auto now = s.clock();
    if (!now) co_return fail<json::Value>(kClockUnavailable);

    std::string status;
    std::vector<std::string> time_tag;
    constexpr std::uint64_t kMaxSafe = (std::uint64_t{1} << 53) - 1;
    if (intent->not_before && !intent->expiration && *intent->not_before <= kMaxSafe) {
        status = "pending";
        time_tag = {"not_before", std::to_string(*intent->not_before)};
    } else if (!intent->not_before && intent->expiration && *now + 2505600 <= *intent->expiration
               && *intent->expiration <= *now + 7862400) {
        status = intent->content["status"].get_string() == "done" ? "done" : "cancelled";
        time_tag = {"expiration", std::to_string(*intent->expiration)};
    } else {
        co_return fail<json::Value>(kInvalidReminder);
    }
    if (!nostr::lower_hex(intent->d, 32)) co_return fail<json::Value>(kInvalidReminder);
    if (auto ok = reminders::validate_content(intent->content, status); !ok)
        co_return std::unexpected(std::move(ok.error()));
    std::string plain = json::to_string(intent->content);
    if (plain.size() > 16384) co_return fail<json::Value>(kInvalidReminder);

    auto sealed = co_await borrow<std::string>([&](Done<std::string> done) {
        s.host->with_key<std::string>(
            [plain = std::move(plain)](const identity::Key& key) -> identity::Outcome<std::string> {
                auto conversation = identity::self_conversation(key.secret());
                if (!conversation) return fail<std::string>(identity::kInvalidNsec);
                auto out = nostr::nip44::encrypt(*conversation, plain);
                support::secure_wipe(*conversation);
                if (!out) return fail<std::string>(kInvalidReminder);
                return std::move(*out);
            },
            std::move(done));
    });
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    identity::EventTemplate t{intent->created_at, 30300, {{"d", intent->d}, time_tag}, *sealed};
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->sign_bounded(std::move(t), identity::kDefaultEventBound, std::move(done));
    });
}

Answer relay_decode_reminders(Services s, json::Value args) {
    Args a("relay_decode_reminders", args);
    auto events = a.required_with<std::vector<json::Value>>("events", read_events);
    if (!events) co_return std::unexpected(a.error());
    if (events->size() > 256) co_return fail<json::Value>(kDecodeCapacity);
    if (json::to_string(array_of(*events)).size() > 4 * 1024 * 1024)
        co_return fail<json::Value>(kDecodeCapacity);
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->with_key<json::Value>(
            [events =
                 std::move(*events)](const identity::Key& key) -> identity::Outcome<json::Value> {
                auto viewer = key.viewer();
                if (!viewer) return std::unexpected(std::move(viewer.error()));
                json::Array out;
                for (const auto& e : events)
                    if (auto r = reminders::decrypt(key, *viewer, e)) out.push_back(std::move(*r));
                return json::Value(std::move(out));
            },
            std::move(done));
    });
}

async::Task<Outcome<void>> admit_reminder(const identity::IdentityHost& host, json::Value event) {
    if (auto owned = co_await verify_owned_event(host, event); !owned)
        co_return std::unexpected(std::move(owned.error()));
    auto tags = json::decode<std::vector<std::vector<std::string>>>(event["tags"]);
    if (!tags) co_return fail<void>(kInvalidReminder);
    auto tag_status = reminders::tag_status(event["tags"]);
    if (!tag_status) co_return fail<void>(kInvalidReminder);
    auto opened = co_await borrow<json::Value>([&](Done<json::Value> done) {
        host.with_key<json::Value>(
            // The borrow may outlive this task: it owns its copy of the event.
            [event](const identity::Key& key) -> identity::Outcome<json::Value> {
                auto viewer = key.viewer();
                if (!viewer) return std::unexpected(std::move(viewer.error()));
                auto r = reminders::decrypt(key, *viewer, event);
                if (!r) return fail<json::Value>(kInvalidReminder);
                return std::move(*r);
            },
            std::move(done));
    });
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!reminders::status_matches(*tag_status, (*opened)["content"]))
        co_return fail<void>(kInvalidReminder);
    co_return Outcome<void>{};
}

// ---- private records -------------------------------------------------------------------------

Answer relay_sign_read_state(Services s, json::Value args) {
    return sign_private(std::move(s), std::move(args), "relay_sign_read_state", true);
}
Answer relay_decode_read_state(Services s, json::Value args) {
    return decode_private(std::move(s), std::move(args), "relay_decode_read_state", true);
}
Answer relay_sign_thread_follows(Services s, json::Value args) {
    return sign_private(std::move(s), std::move(args), "relay_sign_thread_follows", false);
}
Answer relay_decode_thread_follows(Services s, json::Value args) {
    return decode_private(std::move(s), std::move(args), "relay_decode_thread_follows", false);
}

Answer relay_sign_sidebar(Services s, json::Value args) {
    Args a("relay_sign_sidebar", args);
    auto coordinate = a.required<std::string>("coordinate");
    auto payload = coordinate ? a.required<json::Value>("payload") : std::nullopt;
    auto created_at = payload ? a.required<std::uint64_t>("createdAt") : std::nullopt;
    if (!created_at) co_return std::unexpected(a.error());
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->sign_sidebar(std::move(*coordinate), std::move(*payload), *created_at,
                             std::move(done));
    });
}

Answer relay_decode_sidebar(Services s, json::Value args) {
    Args a("relay_decode_sidebar", args);
    auto events = a.required_with<std::vector<json::Value>>("events", read_events);
    if (!events) co_return std::unexpected(a.error());
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->decode_sidebar(std::move(*events), std::move(done));
    });
}

// ---- the generic relay request ---------------------------------------------------------------

Outcome<std::variant<async::CancellationToken, ReadTable::CancelledBeforeStart>> ReadTable::start(
    const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto it = std::ranges::find(cancelled_, id); it != cancelled_.end()) {
        cancelled_.erase(it);
        return CancelledBeforeStart{};
    }
    if (running_.contains(id))
        return fail<std::variant<async::CancellationToken, CancelledBeforeStart>>(
            "Upload is already in progress");
    if (running_.size() >= kMaxRunning)
        return fail<std::variant<async::CancellationToken, CancelledBeforeStart>>(
            "Uploads are busy");
    async::CancellationToken token;
    running_.emplace(id, token);
    return token;
}

void ReadTable::finish(const std::string& id) {
    std::lock_guard lock(mutex_);
    running_.erase(id);
}

void ReadTable::cancel(const std::string& id) {
    std::optional<async::CancellationToken> token;
    {
        std::lock_guard lock(mutex_);
        if (auto it = running_.find(id); it != running_.end()) {
            token = it->second;
        } else if (std::ranges::find(cancelled_, id) == cancelled_.end()) {
            if (cancelled_.size() == kMaxRemembered) cancelled_.pop_front();
            cancelled_.push_back(id);
        }
    }
    if (token) token->cancel();
}

ReadTable& read_cancels() {
    static auto* table = new ReadTable;
    return *table;
}

bool valid_read_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::ranges::all_of(
        id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; });
}

Answer relay_http(Services s, json::Value args) {
    Args a("relay_http", args);
    auto community = a.required<std::string>("community");
    auto path = community ? a.required<std::string>("path") : std::nullopt;
    auto method = path ? a.required<std::string>("method") : std::nullopt;
    auto body = method ? a.optional<std::string>("body") : std::nullopt;
    auto id = body ? a.optional<std::string>("id") : std::nullopt;
    if (!id) co_return std::unexpected(a.error());

    auto url = request_url(*community, *path, *method);
    if (!url) co_return std::unexpected(std::move(url.error()));
    if (*body && (*body)->size() > kRequestBodyLimit) co_return fail<json::Value>(kInvalidBody);
    if ((*method == "GET" && *body) || (*method == "POST" && !*body))
        co_return fail<json::Value>(kInvalidBody);
    if (*path == "/events") {
        if (!*body) co_return fail<json::Value>(kInvalidBody);
        if (auto admitted = co_await admit_event(*s.host, **body); !admitted)
            co_return std::unexpected(std::move(admitted.error()));
    }
    const bool authorised = *method == "POST" || invite_list(*path);

    if (!*id) {
        auto exchange = send(std::move(*url), std::move(*method), std::move(*body), *s.host,
                             authorised, s.federated, kReplyLimit);
        auto r = co_await std::move(exchange);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return r->to_json();
    }

    if (*method != "POST"
        || (*path != "/query" && *path != "/gifs/search" && *path != "/profiles/search"))
        co_return fail<json::Value>(kWritesNotCancellable);
    const std::string read_id = **id;
    if (!valid_read_id(read_id)) co_return fail<json::Value>(kInvalidRead);
    auto started = read_cancels().start(read_id);
    if (!started) co_return fail<json::Value>(kReadsBusy);
    if (std::holds_alternative<ReadTable::CancelledBeforeStart>(*started))
        co_return cancelled_read().to_json();
    const auto token = std::get<async::CancellationToken>(*started);
    struct Finish {
        std::string id;
        ~Finish() { read_cancels().finish(id); }
    } finish{read_id};
    // The read runs as its own task under the read's token: a cancellation abandons it.
    auto handle = async::spawn(send(std::move(*url), std::move(*method), std::move(*body), *s.host,
                                    authorised, s.federated, kReplyLimit),
                               token);
    auto joined = co_await handle;
    if (token.is_cancelled() || !joined) co_return cancelled_read().to_json();
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    co_return (*joined)->to_json();
}

Outcome<json::Value> relay_http_cancel(const json::Value& args) {
    Args a("relay_http_cancel", args);
    auto id = a.required<std::string>("id");
    if (!id) return std::unexpected(a.error());
    if (!valid_read_id(*id)) return fail<json::Value>(kInvalidRead);
    read_cancels().cancel(*id);
    return json::Value(nullptr);
}

}  // namespace relay::commands
