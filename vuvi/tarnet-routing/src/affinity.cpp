#include "tarnet_routing/affinity.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarnet_routing::affinity {

namespace json = support::json;
using json::Value;

json::Value AffinityStatsSnapshot::to_json() const {
    json::Object o = json::Object::ordered();
    o.insert_or_assign("prefix_enabled", Value(prefix_enabled));
    o.insert_or_assign("sticky_enabled", Value(sticky_enabled));
    o.insert_or_assign("prefix_entries", Value(stats.prefix_entries));
    o.insert_or_assign("prefix_lookups", Value(stats.prefix_lookups));
    o.insert_or_assign("prefix_hits", Value(stats.prefix_hits));
    o.insert_or_assign("prefix_misses", Value(stats.prefix_misses));
    o.insert_or_assign("prefix_stale", Value(stats.prefix_stale));
    o.insert_or_assign("prefix_routes", Value(stats.prefix_routes));
    o.insert_or_assign("sticky_routes", Value(stats.sticky_routes));
    o.insert_or_assign("session_routes", Value(stats.session_routes));
    o.insert_or_assign("learned", Value(stats.learned));
    o.insert_or_assign("evicted", Value(stats.evicted));
    json::Object rep = json::Object::ordered();
    rep.insert_or_assign("penalized_targets", Value(target_reputation.penalized_targets));
    rep.insert_or_assign("routes_penalized", Value(target_reputation.routes_penalized));
    o.insert_or_assign("target_reputation", Value(std::move(rep)));
    o.insert_or_assign("reservation_active", Value(reservation_active));
    return Value(std::move(o));
}

AffinityRouter::AffinityRouter(AffinityConfig cfg)
    : config_(std::make_shared<const AffinityConfig>(cfg)), shared_(std::make_shared<Shared>()) {}

AffinityRouter AffinityRouter::from_env() {
    AffinityConfig cfg;
    cfg.prefix_enabled = std::getenv("TARNET_DISABLE_PREFIX_AFFINITY") == nullptr;
    cfg.sticky_enabled = std::getenv("TARNET_DISABLE_STICKY_ROUTING") == nullptr;
    return AffinityRouter(cfg);
}

AffinityRouter AffinityRouter::with_config(bool prefix_enabled, bool sticky_enabled) {
    return AffinityRouter(AffinityConfig{prefix_enabled, sticky_enabled});
}

AffinityStats AffinityRouter::stats_snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stats;
}

void AffinityRouter::record_cache_probe(bool hit) const {
    if (!config_->prefix_enabled) return;
    std::lock_guard lock(shared_->mutex);
    auto& s = shared_->stats;
    ++s.prefix_lookups;
    if (hit) {
        ++s.prefix_hits;
        ++s.prefix_routes;
    } else {
        ++s.prefix_misses;
    }
}

void AffinityRouter::record_sticky_route() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->stats.sticky_routes;
}

void AffinityRouter::record_session_route() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->stats.session_routes;
}

std::uint64_t fnv(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t x) {
    return h * 31 + x;
}

std::uint64_t hash_json_value(std::uint64_t h, const Value& value) {
    switch (value.kind()) {
        case json::Kind::null:
            return mix(h, fnv("null"));
        case json::Kind::boolean:
            return mix(mix(h, fnv("bool")), fnv(value.as_bool() ? "true" : "false"));
        case json::Kind::unsigned_integer:
        case json::Kind::negative_integer:
        case json::Kind::floating:
            return mix(mix(h, fnv("number")), fnv(json::to_string(value)));
        case json::Kind::string:
            return mix(mix(h, fnv("string")), fnv(value.as_string()));
        case json::Kind::array: {
            const auto& a = value.as_array();
            std::uint64_t g = mix(mix(h, fnv("array")), a.size());
            for (const Value& e : a)
                g = hash_json_value(g, e);
            return g;
        }
        case json::Kind::object: {
            std::vector<const json::Member*> members;
            for (const auto& m : value.as_object())
                members.push_back(&m);
            std::sort(members.begin(), members.end(),
                      [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
            std::uint64_t g = mix(h, fnv("object"));
            for (const auto* m : members)
                g = hash_json_value(mix(g, fnv(m->key)), m->value);
            return g;
        }
    }
    return h;
}

std::optional<std::string> message_text(const Value& message) {
    const Value& content = message["content"];
    if (auto s = content.get_string()) return std::string(*s);
    const auto* parts = content.get_array();
    if (parts == nullptr) return std::nullopt;
    std::optional<std::string> out;
    for (const Value& part : *parts) {
        if (auto t = part["text"].get_string()) {
            if (!out) out.emplace();
            out->append(*t);
            *out += '\n';
        }
    }
    return out;
}

std::optional<std::string> extract_session_hint_from_body(const Value& body,
                                                          const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        if (auto s = body[k].get_string()) return std::string(*s);
    return std::nullopt;
}

std::optional<std::uint64_t> first_user_hash_from_body(const Value& body) {
    if (const auto* messages = body["messages"].get_array()) {
        for (const Value& m : *messages) {
            auto role = m["role"].get_string();
            if (!role || *role != "user") continue;
            auto text = message_text(m);
            if (!text) return std::nullopt;
            return mix(mix(0, fnv("user")), fnv(*text));
        }
    }
    if (auto prompt = body["prompt"].get_string()) return mix(mix(0, fnv("prompt")), fnv(*prompt));
    return std::nullopt;
}

std::optional<std::uint64_t> scaffold_prefix_hash_from_body(const Value& body,
                                                            bool include_first_user) {
    std::uint64_t h = 0;
    bool found = false;
    for (std::string_view name :
         {"tools", "functions", "response_format", "tool_choice", "parallel_tool_calls"}) {
        if (const Value* v = body.find(name)) {
            h = hash_json_value(mix(h, fnv(name)), *v);
            found = true;
        }
    }
    if (const auto* messages = body["messages"].get_array()) {
        for (const Value& m : *messages) {
            auto role = m["role"].get_string();
            if (!role) continue;
            if (*role == "user") break;
            if (*role != "developer" && *role != "system") continue;
            if (auto text = message_text(m)) {
                h = mix(mix(h, fnv(*role)), fnv(*text));
                found = true;
            }
        }
    }
    if (include_first_user && !found) {
        if (auto u = first_user_hash_from_body(body)) return mix(h, *u);
    }
    if (found) return h;
    return std::nullopt;
}

RoutingKeys routing_keys(const Value* body, const std::vector<std::string>& prefix_hint_keys,
                         const std::vector<std::string>& session_hint_keys,
                         bool include_first_user) {
    RoutingKeys keys;
    if (body == nullptr) return keys;
    if (auto s = extract_session_hint_from_body(*body, session_hint_keys))
        keys.session_key = fnv(*s);
    if (auto p = extract_session_hint_from_body(*body, prefix_hint_keys))
        keys.prefix_key = fnv(*p);
    else
        keys.prefix_key = scaffold_prefix_hash_from_body(*body, include_first_user);
    keys.sticky_key = keys.session_key;
    return keys;
}

bool prefix_only_enabled() {
    const char* v = std::getenv("TARNET_PREFIX_ONLY");
    if (v == nullptr) return false;
    std::string s(v);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s == "1" || s == "true";
}

ModelRouteChoice select_model_target_from_keys(const ModelTargets& targets,
                                               const std::vector<InferenceTarget>& candidates,
                                               const RoutingKeys& keys,
                                               const AffinityRouter& router,
                                               const std::optional<InferenceTarget>& cached) {
    ModelRouteChoice choice;
    choice.prefix_key = keys.prefix_key;
    const std::size_t n = candidates.size();
    auto pick = [&](std::uint64_t k) {
        return n == 0 ? InferenceTarget::none() : candidates[k % n];
    };

    if (router.config().prefix_enabled && cached
        && std::find(candidates.begin(), candidates.end(), *cached) != candidates.end()) {
        router.record_cache_probe(true);
        choice.target = *cached;
        choice.cache_target = *cached;
        choice.affinity_used = true;
        return choice;
    }
    if (keys.prefix_key) router.record_cache_probe(false);

    choice.affinity_used = true;
    if (keys.session_key && router.config().sticky_enabled) {
        router.record_session_route();
        choice.target = pick(*keys.session_key);
    } else if (keys.prefix_key && prefix_only_enabled()) {
        choice.target = pick(*keys.prefix_key);
    } else if (keys.sticky_key && router.config().sticky_enabled) {
        router.record_sticky_route();
        choice.target = pick(*keys.sticky_key);
    } else {
        choice.target = pick(targets.next_rotation());
        choice.affinity_used = false;
    }
    return choice;
}

RemoteTargetPlan prepare_remote_targets_from_keys(const std::vector<EndpointId>& peers,
                                                  const RoutingKeys& keys,
                                                  const AffinityRouter& router,
                                                  const std::optional<InferenceTarget>& cached) {
    RemoteTargetPlan plan;
    plan.prefix_key = keys.prefix_key;
    for (const auto& p : peers)
        plan.targets.push_back(InferenceTarget::remote(p));
    const std::size_t n = plan.targets.size();
    auto start_at = [&](std::uint64_t k) {
        if (n == 0) return;
        std::rotate(plan.targets.begin(), plan.targets.begin() + static_cast<std::ptrdiff_t>(k % n),
                    plan.targets.end());
    };

    if (cached) {
        auto it = std::find(plan.targets.begin(), plan.targets.end(), *cached);
        if (it != plan.targets.end()) {
            if (router.config().prefix_enabled) {
                router.record_cache_probe(true);
                InferenceTarget t = *it;
                plan.targets.erase(it);
                plan.targets.insert(plan.targets.begin(), t);
                plan.cache_target = t;
                plan.affinity_used = true;
                return plan;
            }
            plan.cache_target = *cached;
        }
    }
    if (keys.session_key && router.config().sticky_enabled) {
        router.record_session_route();
        start_at(*keys.session_key);
        plan.affinity_used = true;
        plan.cache_target.reset();
    } else if (keys.prefix_key && prefix_only_enabled()) {
        start_at(*keys.prefix_key);
        plan.affinity_used = true;
    } else if (keys.sticky_key && router.config().sticky_enabled) {
        router.record_sticky_route();
        start_at(*keys.sticky_key);
        plan.affinity_used = true;
    }
    return plan;
}

}  // namespace tarnet_routing::affinity
