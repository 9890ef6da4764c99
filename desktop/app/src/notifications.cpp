#include <zivazozud_desktop/notifications.hpp>

#include <support/random.hpp>

namespace zivazozud_desktop::notifications {

namespace json = support::json;

// ---- Pending and the count -------------------------------------------------------------------

Pending::~Pending() {
    finish(Outcome::closed());
}

void Pending::finish(Outcome outcome) {
    std::function<void(Outcome)> cb;
    {
        std::lock_guard lock(mu_);
        cb = std::move(callback_);
        callback_ = nullptr;
    }
    if (!cb) return;
    if (owner_) owner_->release();
    cb(std::move(outcome));
}

std::expected<std::shared_ptr<Pending>, std::string> Notifications::reserve(
    std::function<void(Outcome)> callback) {
    std::lock_guard lock(mu_);
    if (active_ >= max_active)
        return std::unexpected(std::string("Too many active desktop notifications (maximum 128)"));
    ++active_;
    return std::make_shared<Pending>(shared_from_this(), std::move(callback));
}

std::uint32_t Notifications::active() const {
    std::lock_guard lock(mu_);
    return active_;
}

void Notifications::release() {
    std::lock_guard lock(mu_);
    if (active_ > 0) --active_;
}

// ---- focus and outcomes ----------------------------------------------------------------------

std::expected<void, std::string> focus(const webshell::Window& window) {
    if (auto s = window.show(); !s) return std::unexpected(s.error());
    if (auto s = window.unminimize(); !s) return std::unexpected(s.error());
    if (auto s = window.set_focus(); !s) return std::unexpected(s.error());
    return {};
}

namespace {
json::Value response(const std::string& id, std::string_view kind,
                     std::optional<std::string> error) {
    json::Value v(json::Object::ordered({}));
    v["id"] = id;
    v["kind"] = kind;
    if (error) v["error"] = *error;
    return v;
}
}  // namespace

void respond(const webshell::App& app, const webshell::Channel& channel, const std::string& id,
             const Outcome& outcome) {
    switch (outcome.kind) {
        case Outcome::Kind::failed:
            (void)channel.send(response(id, "failed", outcome.error));
            return;
        case Outcome::Kind::closed:
            (void)channel.send(response(id, "closed", std::nullopt));
            return;
        case Outcome::Kind::activated:
            break;
    }
    auto posted = app.run_on_main_thread([app, channel, id] {
        std::optional<std::string> error;
        if (auto w = app.get_window("main")) {
            if (auto f = focus(*w); !f) error = f.error();
        } else {
            error = "ZIVAZozud window unavailable";
        }
        (void)channel.send(response(id, "activated", error));
    });
    if (!posted) (void)channel.send(response(id, "activated", posted.error()));
}

// ---- commands --------------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> show_command(
    const webshell::App& app, const webshell::Window& window, std::string_view id,
    std::string title, std::string body, webshell::Channel channel) {
    if (window.label() != "main")
        return std::unexpected(std::string("Desktop notifications belong to the main window"));
    if (!support::Uuid::parse(id) || title.size() > max_text || body.size() > max_text)
        return std::unexpected(std::string("Invalid desktop notification"));
    auto state = app.state<Notifications>();
    if (!state) return std::unexpected(std::string("Notification state unavailable"));
    std::string key(id);
    std::lock_guard admission(center::admission());
    if (auto r = center::registry(); r && r->contains(key))
        return std::unexpected(std::string("Duplicate desktop notification"));
    std::optional<std::string> evicted = center::make_room(app, *state);
    auto pending =
        state->reserve([app, channel, key](Outcome o) { respond(app, channel, key, o); });
    if (!pending) return std::unexpected(pending.error());
    center::show(app, key, std::move(title), std::move(body), std::move(*pending));
    return evicted;
}

std::expected<std::string, std::string> permission_command(const webshell::App& app,
                                                           const webshell::Window& window,
                                                           bool request) {
    if (window.label() != "main")
        return std::unexpected(std::string("Notifications belong to the main window"));
    return center::permission(app, request);
}

// ---- the desktop's notification service ------------------------------------------------------

namespace center {

namespace {
std::mutex registry_mu;
// Like the notification centre's delegate, the registry lives until the process ends and is
// never destroyed: notifications still waiting then must not report outcomes into a process
// that is tearing itself down.
std::shared_ptr<Registry>& registry_cell() {
    static auto* r = new std::shared_ptr<Registry>();
    return *r;
}

constexpr std::string_view denied_text =
    "The desktop did not allow ZIVAZozud to send notifications. Allow them in the desktop's "
    "notification settings.";
constexpr std::string_view undecided_text = "Desktop notification permission is not granted";
}  // namespace

bool Registry::contains(const std::string& id) {
    std::lock_guard lock(mu_);
    return pending_.contains(id);
}

bool Registry::insert(const std::string& id, std::shared_ptr<Pending> pending) {
    std::lock_guard lock(mu_);
    if (pending_.contains(id)) return false;
    order_.push_back(id);
    pending_.emplace(id, std::move(pending));
    return true;
}

void Registry::finish(const std::string& id, Outcome outcome) {
    std::shared_ptr<Pending> p;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        p = std::move(it->second);
        pending_.erase(it);
        std::erase(order_, id);
    }
    p->finish(std::move(outcome));
}

std::optional<std::pair<std::string, std::shared_ptr<Pending>>> Registry::pop_oldest() {
    std::lock_guard lock(mu_);
    if (order_.empty()) return std::nullopt;
    std::string id = order_.front();
    order_.pop_front();
    auto it = pending_.find(id);
    std::shared_ptr<Pending> p = it == pending_.end() ? nullptr : std::move(it->second);
    if (it != pending_.end()) pending_.erase(it);
    return std::make_pair(std::move(id), std::move(p));
}

std::shared_ptr<Registry> registry() {
    std::lock_guard lock(registry_mu);
    return registry_cell();
}

void setup() {
    std::lock_guard lock(registry_mu);
    if (!registry_cell()) registry_cell() = std::make_shared<Registry>();
}

std::mutex& admission() {
    static std::mutex m;
    return m;
}

std::expected<std::string, std::string> permission(const webshell::App& app, bool) {
    // The desktop's notification service has no permission prompt: asking and reading are one.
    auto p = app.notification_permission();
    if (!p) return std::unexpected(p.error());
    if (*p == "granted" || *p == "denied") return *p;
    return std::string("default");
}

void show(const webshell::App& app, const std::string& id, std::string title, std::string body,
          std::shared_ptr<Pending> pending) {
    auto reg = registry();
    if (!reg) {
        pending->finish(Outcome::failed("The desktop notification service is not connected"));
        return;
    }
    if (!reg->insert(id, pending)) {
        pending->finish(Outcome::failed("Duplicate desktop notification"));
        return;
    }
    pending.reset();
    app.spawn([app, reg, id, title = std::move(title), body = std::move(body)]() mutable {
        auto status = permission(app, false);
        if (!status) return reg->finish(id, Outcome::failed(status.error()));
        if (*status == "denied") return reg->finish(id, Outcome::failed(std::string(denied_text)));
        if (*status != "granted")
            return reg->finish(id, Outcome::failed(std::string(undecided_text)));
        if (!reg->contains(id)) return;  // evicted meanwhile
        std::unique_lock lock(admission());
        if (!reg->contains(id)) return;
        webshell::NotificationRequest request{id, std::move(title), std::move(body)};
        auto submitted = app.notify(std::move(request), [reg, id](webshell::NotificationOutcome o) {
            using K = webshell::NotificationOutcome::Kind;
            reg->finish(id, o.kind == K::activated ? Outcome::activated()
                            : o.kind == K::closed  ? Outcome::closed()
                                                   : Outcome::failed(o.error));
        });
        lock.unlock();
        if (!submitted)
            reg->finish(id,
                        Outcome::failed("failed to submit the notification: " + submitted.error()));
    });
}

std::optional<std::string> make_room(const webshell::App& app, const Notifications& state) {
    auto reg = registry();
    if (!reg || state.active() < max_active) return std::nullopt;
    auto oldest = reg->pop_oldest();
    if (!oldest) return std::nullopt;
    (void)app.remove_notification(oldest->first);
    if (oldest->second) oldest->second->finish(Outcome::closed());
    return oldest->first;
}

}  // namespace center

}  // namespace zivazozud_desktop::notifications
