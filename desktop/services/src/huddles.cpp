#include <zivazozud_desktop/huddles.hpp>

namespace zivazozud_desktop {

namespace json = support::json;

StopSignal::Listener::Listener(std::shared_ptr<StopSignal> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu_);
    ++s_->listeners_;
}
StopSignal::Listener::~Listener() {
    std::lock_guard lock(s_->mu_);
    --s_->listeners_;
}
bool StopSignal::Listener::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(s_->mu_);
    return s_->cv_.wait_for(lock, timeout, [&] { return s_->stopped_; });
}
void StopSignal::set() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}
bool StopSignal::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}
bool StopSignal::has_listener() const {
    std::lock_guard lock(mu_);
    return listeners_ > 0;
}

webshell::Status HuddleWindow::open(const webshell::App& app, json::Value view,
                                    webshell::Channel actions) {
    {
        std::lock_guard lock(mu_);
        view_ = std::move(view);
        actions_ = std::move(actions);
    }
    auto window = app.get_window(huddle_label);
    if (!window) {
        webshell::WindowConfig c;
        c.label = std::string(huddle_label);
        c.url = "huddle.html";
        c.title = "语音通话 · ZIVAZozud";
        c.width = 380;
        c.height = 520;
        c.min_width = 320;
        c.min_height = 360;
        c.menu_bar = false;
        auto created = app.create_window(std::move(c));
        if (!created) return webshell::fail(created.error());
        window = *created;
    }
    if (auto s = window->show(); !s) return s;
    if (auto s = window->set_focus(); !s) return s;
    std::lock_guard lock(mu_);
    open_ = true;
    return {};
}

void HuddleWindow::watch(webshell::Channel updates) {
    std::lock_guard lock(mu_);
    updates_ = std::move(updates);
}

void HuddleWindow::saved_downloads_changed() {
    std::lock_guard lock(mu_);
    if (!open_ || !updates_) return;
    json::Value update = json::Value::object();
    update["kind"] = "savedDownloadsChanged";
    (void)updates_->send(update);
}

}  // namespace zivazozud_desktop
