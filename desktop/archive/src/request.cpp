#include "archive/archive.hpp"

namespace archive {

namespace {

// The "action" member names the variant; the variant's reader must know it too.
template <class F>
json::Result<Request> variant(const json::Value& v, std::string_view expecting, F&& read_fields) {
    json::ObjectReader r(v, expecting, json::Unknown::deny);
    r.known("action");
    Request req;
    read_fields(r, req);
    if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
    return req;
}

}  // namespace

json::Result<AgentEvent> AgentEvent::read(const json::Value& v) {
    json::ObjectReader r(v, "struct AgentEvent");
    AgentEvent e;
    r.required("id", e.id)
        .required("pubkey", e.pubkey)
        .required("sig", e.sig)
        .required("created_at", e.created_at)
        .required("kind", e.kind)
        .required("tags", e.tags)
        .required("content", e.content);
    if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
    return e;
}

std::string AgentEvent::envelope() const {
    json::Array tag_list;
    for (const auto& t : tags) {
        json::Array one;
        for (const auto& s : t)
            one.emplace_back(s);
        tag_list.emplace_back(std::move(one));
    }
    json::Value v(json::Object::ordered({
        {"id", json::Value(id)},
        {"pubkey", json::Value(pubkey)},
        {"sig", json::Value(sig)},
        {"created_at", json::Value(created_at)},
        {"kind", json::Value(static_cast<std::uint64_t>(kind))},
        {"tags", json::Value(std::move(tag_list))},
        {"content", json::Value(content)},
    }));
    return json::to_string(v);
}

json::Result<Request> Request::read(const json::Value& v) {
    if (!v.is_object())
        return std::unexpected(json::Error::invalid_type(v, "internally tagged enum Request"));
    const json::Value* action = v.find("action");
    if (action == nullptr) return std::unexpected(json::Error::missing_field("action"));
    if (!action->is_string())
        return std::unexpected(json::Error::invalid_type(*action, "variant identifier"));
    std::string_view name = action->as_string();
    if (name == "settings") {
        return variant(v, "struct variant Request::Settings",
                       [](json::ObjectReader&, Request& req) { req.action = Settings{}; });
    }
    if (name == "configure") {
        return variant(v, "struct variant Request::Configure",
                       [](json::ObjectReader& r, Request& req) {
                           Configure c;
                           r.required("observer", c.observer)
                               .required("metrics", c.metrics)
                               .required("observerDays", c.observer_days)
                               .required("revision", c.revision);
                           req.action = c;
                       });
    }
    if (name == "read") {
        return variant(v, "struct variant Request::Read", [](json::ObjectReader& r, Request& req) {
            Read rd;
            r.required("kind", rd.kind).optional("agent", rd.agent).optional("before", rd.before);
            req.action = rd;
        });
    }
    if (name == "clear") {
        return variant(v, "struct variant Request::Clear", [](json::ObjectReader& r, Request& req) {
            Clear c;
            r.optional("kind", c.kind);
            req.action = c;
        });
    }
    if (name == "ingest") {
        return variant(
            v, "struct variant Request::Ingest", [](json::ObjectReader& r, Request& req) {
                Ingest in;
                r.required("event", in.event, AgentEvent::read).required("revision", in.revision);
                req.action = std::move(in);
            });
    }
    return std::unexpected(
        json::Error::unknown_variant(name, {"settings", "configure", "read", "clear", "ingest"}));
}

std::string_view Request::name() const {
    static constexpr std::string_view names[] = {"settings", "configure", "read", "clear",
                                                 "ingest"};
    return names[action.index()];
}

}  // namespace archive
