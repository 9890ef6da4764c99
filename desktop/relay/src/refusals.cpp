#include "relay/refusals.hpp"

#include "support/async/runtime.hpp"

namespace relay {

namespace async = support::async;

json::Value Refusal::to_json() const {
    json::Object o = json::Object::ordered();
    o.insert_or_assign("community", json::Value(community));
    o.insert_or_assign("refusal", json::Value(refusal));
    return json::Value(std::move(o));
}

RefusalChannel::Subscription RefusalChannel::subscribe() {
    auto st = std::make_shared<Subscription::State>();
    std::lock_guard lock(mutex_);
    if (closed_) {
        st->closed = true;
    } else {
        std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
        subscribers_.push_back(st);
    }
    return Subscription{st};
}

void RefusalChannel::publish(Refusal r) {
    std::vector<std::shared_ptr<Subscription::State>> live;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        for (auto& w : subscribers_)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) {
        {
            std::lock_guard lock(s->mutex);
            if (s->queue.size() == kCapacity) s->queue.pop_front();
            s->queue.push_back(r);
        }
        s->notify.notify_one();
    }
}

void RefusalChannel::close() {
    std::vector<std::shared_ptr<Subscription::State>> live;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& w : subscribers_)
            if (auto s = w.lock()) live.push_back(std::move(s));
        subscribers_.clear();
    }
    for (auto& s : live) {
        {
            std::lock_guard lock(s->mutex);
            s->closed = true;
        }
        s->notify.notify_one();
    }
}

async::Task<std::optional<Refusal>> RefusalChannel::Subscription::next() {
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (!state->queue.empty()) {
                Refusal r = std::move(state->queue.front());
                state->queue.pop_front();
                co_return r;
            }
            if (state->closed) co_return std::nullopt;
        }
        // A notification given while nobody waited is kept, so none is lost between the look
        // above and this wait.
        if (!co_await state->notify.notified()) co_return std::nullopt;
    }
}

RefusalChannel& refusals() {
    static auto* channel = new RefusalChannel;
    return *channel;
}

namespace {

std::optional<std::string> classify(const Outcome<RelayResponse>& result) {
    if (!result) {
        if (result.error() == "Federated sign-in is required") return "sign-in";
        return std::nullopt;
    }
    const auto& r = *result;
    if (r.status == 401 && r.body == "authentication required\n") return "sign-in";
    if (r.status != 403) return std::nullopt;
    if (r.body == "evidence rejected\n") return "sign-in";
    if (r.body == "authorization denied\n") return "access";
    auto doc = json::parse(r.body);
    if (!doc) return std::nullopt;
    auto error = (*doc)["error"].get_string();
    if (error
        && (*error == "relay_membership_required" || *error == "relay membership required"
            || *error == "blocked: you are banned from this community"))
        return "access";
    return std::nullopt;
}

}  // namespace

void observe_refusal(RefusalChannel& channel, const Url& url,
                     const Outcome<RelayResponse>& result) {
    if (auto kind = classify(result)) channel.publish(Refusal{url.origin(), std::move(*kind)});
}

void observe_refusal(const Url& url, const Outcome<RelayResponse>& result) {
    observe_refusal(refusals(), url, result);
}

async::Task<void> watch(RefusalChannel::Subscription subscription, EmitToMain emit) {
    while (auto refusal = co_await subscription.next()) {
        // A closed window loses the event; the watcher goes on.
        (void)emit(kRefusalEvent, refusal->to_json());
    }
}

void watch_refusals(EmitToMain emit) {
    async::spawn(watch(refusals().subscribe(), std::move(emit))).detach();
}

}  // namespace relay
