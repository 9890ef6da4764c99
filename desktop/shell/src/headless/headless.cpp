// The display-less back end: an in-memory window model and a page simulator per web view that
// speaks the bridge protocol as the injected page script does.
#include "core/core.hpp"

#include <webshell/headless.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

namespace webshell::detail {

namespace json = support::json;
using namespace std::chrono_literals;

namespace {

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return "null";
    auto end = url.find_first_of("/?#", sep + 3);
    return std::string(url.substr(0, end));
}

std::string scheme_of(std::string_view url) {
    auto sep = url.find("://");
    return sep == std::string_view::npos ? std::string() : std::string(url.substr(0, sep));
}

// Collects one scheme response (whole or streamed) and hands it to a callback once.
class CollectSink final : public Responder::Sink, public std::enable_shared_from_this<CollectSink> {
  public:
    explicit CollectSink(std::function<void(FetchResult)> done) : done_(std::move(done)) {}
    void respond(SchemeResponse r) override {
        finish_with(FetchResult{r.status, std::move(r.headers), std::move(r.body)});
    }
    std::shared_ptr<ResponseStream> stream(int status, Headers headers,
                                           std::optional<std::uint64_t>) override {
        struct Stream final : ResponseStream {
            std::shared_ptr<CollectSink> sink;
            FetchResult result;
            std::mutex mu;
            bool done = false;
            bool write(std::string_view b) override {
                std::lock_guard lock(mu);
                if (done) return false;
                result.body.append(b);
                return true;
            }
            void finish() override {
                std::lock_guard lock(mu);
                if (done) return;
                done = true;
                sink->finish_with(std::move(result));
            }
        };
        auto s = std::make_shared<Stream>();
        s->sink = shared_from_this();
        s->result.status = status;
        s->result.headers = std::move(headers);
        return s;
    }
    void finish_with(FetchResult r) {
        std::function<void(FetchResult)> done;
        {
            std::lock_guard lock(mu_);
            done = std::move(done_);
            done_ = nullptr;
        }
        if (done) done(std::move(r));
    }

  private:
    std::mutex mu_;
    std::function<void(FetchResult)> done_;
};

class HeadlessBackendImpl;

class Page final : public NativeWebview,
                   public HeadlessPage,
                   public std::enable_shared_from_this<Page> {
  public:
    Page(HeadlessBackendImpl& backend, std::string label, std::string window, std::string url)
        : backend_(backend),
          label_(std::move(label)),
          window_(std::move(window)),
          url_(std::move(url)) {}

    // ---- NativeWebview (main thread)
    void deliver(const std::string& message) override;
    void eval(const std::string& script, std::function<void(Result<std::string>)> done) override;
    Status navigate(const std::string& url) override;
    std::string url() override {
        std::lock_guard lock(mu_);
        return url_;
    }
    Status reload() override;
    Status set_bounds(LogicalPosition, LogicalSize) override { return {}; }
    Status set_focus() override {
        focused_ = true;
        return {};
    }
    Status set_visible(bool v) override {
        visible_ = v;
        return {};
    }
    Result<bool> is_focused() override { return focused_; }
    void close() override;
    void* native() override { return nullptr; }
    Status set_devtools(bool enabled) override {
        devtools_ = enabled;
        return {};
    }
    Result<bool> devtools_enabled() override { return devtools_; }
    Status open_devtools() override {
        if (!devtools_) return fail("the web inspector is not enabled for this web view");
        return {};
    }
    Status start_download(const std::string& url) override;
    Status execute(EditingCommand) override { return {}; }

    // ---- HeadlessPage (any thread but the main one)
    const std::string& label() const override { return label_; }
    PageReply invoke(std::string_view command, json::Value args, Headers headers,
                     std::chrono::milliseconds timeout) override {
        headers.emplace_back("Content-Type", "application/json");
        return call(command, json::to_string(args), std::move(headers), timeout);
    }
    PageReply invoke_raw(std::string_view command, std::string body, Headers headers,
                         std::chrono::milliseconds timeout) override {
        headers.emplace_back("Content-Type", "application/octet-stream");
        return call(command, std::move(body), std::move(headers), timeout);
    }
    std::string new_channel() override {
        std::lock_guard lock(mu_);
        std::uint64_t id = next_id_++;
        channels_[id];
        return std::string(channel_prefix) + std::to_string(id);
    }
    std::vector<json::Value> channel_messages(std::string_view channel, std::size_t count,
                                              std::chrono::milliseconds timeout) override {
        std::uint64_t id = std::stoull(std::string(channel.substr(channel_prefix.size())));
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return channels_[id].received.size() >= count; });
        return channels_[id].received;
    }
    PageReply listen(std::string_view event) override {
        std::uint64_t handler;
        {
            std::lock_guard lock(mu_);
            handler = next_id_++;
            handlers_[handler] = std::string(event);
        }
        json::Value args = json::Value::object();
        args["event"] = event;
        args["handler"] = handler;
        return invoke("plugin:event|listen", args, {}, 10s);
    }
    std::vector<Event> events(std::size_t count, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
        return events_;
    }
    FetchResult fetch(std::string url, std::string method, Headers headers, std::string body,
                      std::chrono::milliseconds timeout) override;
    bool navigate_from_page(std::string url);
    bool navigate(std::string url) override { return navigate_from_page(std::move(url)); }
    void set_origin(std::string url) override {
        std::lock_guard lock(mu_);
        origin_ = url == "null" ? url : origin_of(url);
    }
    void on_eval(std::function<Result<std::string>(std::string_view)> engine) override {
        std::lock_guard lock(mu_);
        engine_ = std::move(engine);
    }
    std::vector<std::string> evaluated() const override {
        std::lock_guard lock(mu_);
        return evaluated_;
    }

    void load(const std::string& url);  // main thread: page-load started and finished
    const std::string& window() const { return window_; }

  private:
    PageReply call(std::string_view command, std::string body, Headers headers,
                   std::chrono::milliseconds timeout) {
        auto r = fetch("ipc://localhost/" + percent_encode(command), "POST", std::move(headers),
                       std::move(body), timeout);
        if (r.status == 0) return PageReply{false, "", "\"timed out\""};
        return PageReply{r.status == 200, std::string(r.header("content-type").value_or("")),
                         std::move(r.body)};
    }
    // The main-thread form of fetch: the answer arrives through `done`.
    void request(std::string url, std::string method, Headers headers, std::string body,
                 std::function<void(FetchResult)> done);
    void settle(std::uint64_t id, std::uint64_t index, json::Value message) {
        auto& c = channels_[id];
        c.pending.emplace(index, std::move(message));
        while (!c.pending.empty() && c.pending.begin()->first == c.next) {
            c.received.push_back(std::move(c.pending.begin()->second));
            c.pending.erase(c.pending.begin());
            ++c.next;
        }
        cv_.notify_all();
    }

    HeadlessBackendImpl& backend_;
    std::string label_, window_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string url_;
    std::optional<std::string> origin_;
    struct ChannelLog {
        std::uint64_t next = 0;
        std::map<std::uint64_t, json::Value> pending;
        std::vector<json::Value> received;
    };
    std::map<std::uint64_t, ChannelLog> channels_;
    std::map<std::uint64_t, std::string> handlers_;
    std::vector<Event> events_;
    std::uint64_t next_id_ = 1;
    std::function<Result<std::string>(std::string_view)> engine_;
    std::vector<std::string> evaluated_;
    bool focused_ = false, visible_ = true, devtools_ = false;
};

class HWindow final : public NativeWindow {
  public:
    HWindow(HeadlessBackendImpl& b, WindowConfig config);
    Status set_visible(bool v) override {
        state_.visible = v;
        return {};
    }
    Status set_focus() override;
    Status set_minimized(bool m) override {
        state_.minimized = m;
        return {};
    }
    Status set_maximized(bool m) override;
    Status set_fullscreen(bool on) override {
        state_.fullscreen = on;
        return {};
    }
    Status set_title(const std::string& t) override {
        title_ = t;
        return {};
    }
    Status center() override;
    Status set_position(Position p) override;
    Status set_size(Size s) override;
    Status set_min_size(std::optional<Size>) override { return {}; }
    Status start_dragging() override { return {}; }
    Status request_user_attention(std::optional<UserAttention>) override { return {}; }
    Result<WindowState> state() override { return state_; }
    Result<PhysicalPosition> outer_position() override { return position_; }
    Result<PhysicalPosition> inner_position() override { return position_; }
    Result<PhysicalSize> inner_size() override { return size_; }
    Result<PhysicalSize> outer_size() override { return size_; }
    Result<double> scale_factor() override;
    void destroy() override;
    Result<std::shared_ptr<NativeWebview>> add_webview(const WebviewConfig& config,
                                                       bool primary) override;
    void set_menu(const Menu*) override {}
    void set_focus_flag(bool f) { state_.focused = f; }
    void report(const WindowEvent& e);

    std::string label;

  private:
    HeadlessBackendImpl& b_;
    WindowState state_;
    PhysicalPosition position_;
    PhysicalSize size_;
    PhysicalPosition restore_position_;
    PhysicalSize restore_size_;
    std::string title_;
    bool destroyed_ = false;
};

class HeadlessBackendImpl final : public Backend, public HeadlessControl {
  public:
    Core* core = nullptr;

    Status start(Core& c) override {
        core = &c;
        monitors_.push_back(
            Monitor{"HEADLESS-1", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0});
        return {};
    }
    void run() override {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                if (quit_) break;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mu_);
            ended_ = true;
            dropped.swap(queue_);
        }
    }
    void quit() override {
        std::lock_guard lock(mu_);
        quit_ = true;
        cv_.notify_all();
    }
    void close() override {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mu_);
        ended_ = true;
        quit_ = true;
        dropped.swap(queue_);
        cv_.notify_all();
    }
    bool post(std::function<void()> work) override {
        std::lock_guard lock(mu_);
        if (ended_ || quit_) return false;
        queue_.push_back(std::move(work));
        cv_.notify_all();
        return true;
    }

    Result<std::shared_ptr<NativeWindow>> create_window(const WindowConfig& config) override {
        auto w = std::make_shared<HWindow>(*this, config);
        windows_[config.label] = w;
        return std::shared_ptr<NativeWindow>(w);
    }
    std::vector<Monitor> monitors() override { return monitors_; }
    std::optional<std::size_t> primary_monitor() override {
        if (monitors_.empty()) return std::nullopt;
        return primary_;
    }
    PhysicalPosition cursor_position() override { return cursor_; }

    Status clipboard_write(const ClipboardData& d) override {
        std::lock_guard lock(state_mu_);
        clipboard_ = ClipboardContent{d.text, d.html, d.concealed, d.width, d.height};
        return {};
    }
    Result<std::string> clipboard_read_text() override {
        std::lock_guard lock(state_mu_);
        if (!clipboard_ || clipboard_->image_width) return fail("the clipboard holds no text");
        return clipboard_->text;
    }
    Status clipboard_clear() override {
        std::lock_guard lock(state_mu_);
        clipboard_.reset();
        return {};
    }

    Result<bool> message(const MessageDialog& d) override {
        std::lock_guard lock(state_mu_);
        titles_.push_back(d.title);
        if (message_answers_.empty()) return fail("no answer queued for the dialog");
        bool ok = message_answers_.front();
        message_answers_.pop_front();
        return ok;
    }
    Result<std::optional<std::filesystem::path>> file_dialog(FileDialogKind,
                                                             const FileDialog& d) override {
        std::lock_guard lock(state_mu_);
        titles_.push_back(d.title);
        if (path_answers_.empty()) return fail("no answer queued for the dialog");
        auto p = path_answers_.front();
        path_answers_.pop_front();
        return p;
    }

    Status notify(const NotificationRequest& r,
                  std::function<void(NotificationOutcome)> outcome) override {
        std::lock_guard lock(state_mu_);
        if (!notifications_available_) return fail("no notification service is running");
        shown_.push_back({r, std::move(outcome)});
        return {};
    }
    Status remove_notification(std::string_view id) override {
        finish_notification(id, NotificationOutcome::Kind::closed);
        return {};
    }
    Result<std::string> notification_permission() override {
        std::lock_guard lock(state_mu_);
        return std::string(notifications_available_ ? "granted" : "denied");
    }

    HeadlessControl* headless() override { return this; }

    // ---- HeadlessControl
    HeadlessPage* page(std::string_view label) override {
        std::lock_guard lock(pages_mu_);
        auto it = pages_.find(std::string(label));
        return it == pages_.end() ? nullptr : it->second.get();
    }
    void set_monitors(std::vector<Monitor> ms, std::size_t primary) override {
        run_main([&] {
            monitors_ = std::move(ms);
            primary_ = primary;
        });
    }
    void set_cursor(PhysicalPosition p) override {
        run_main([&] { cursor_ = p; });
    }
    void answer_message(bool ok) override {
        std::lock_guard lock(state_mu_);
        message_answers_.push_back(ok);
    }
    void answer_path(std::optional<std::filesystem::path> p) override {
        std::lock_guard lock(state_mu_);
        path_answers_.push_back(std::move(p));
    }
    std::vector<std::string> dialog_titles() const override {
        std::lock_guard lock(state_mu_);
        return titles_;
    }
    std::optional<ClipboardContent> clipboard() const override {
        std::lock_guard lock(state_mu_);
        return clipboard_;
    }
    std::vector<NotificationRequest> notifications() const override {
        std::lock_guard lock(state_mu_);
        std::vector<NotificationRequest> out;
        for (const auto& s : shown_)
            out.push_back(s.request);
        return out;
    }
    bool activate_notification(std::string_view id) override {
        return finish_notification(id, NotificationOutcome::Kind::activated);
    }
    bool dismiss_notification(std::string_view id) override {
        return finish_notification(id, NotificationOutcome::Kind::closed);
    }
    void set_notifications_available(bool a) override {
        std::lock_guard lock(state_mu_);
        notifications_available_ = a;
    }
    std::optional<Menu> menu() const override { return core->menu; }
    bool activate_menu(std::string_view id) override {
        std::string i(id);
        return run_main([&] { core->on_menu_event(i); });
    }
    bool request_close(std::string_view label) override {
        std::string l(label);
        return run_main([&] {
            auto it = windows_.find(l);
            if (it == windows_.end()) return;
            WindowEvent e;
            e.kind = WindowEvent::Kind::close_requested;
            if (core->on_window_event(l, e)) it->second->destroy();
        });
    }
    void reopen() override {
        run_main([&] { core->on_reopen(); });
    }
    std::vector<ContextMenuItem> context_menu(std::string_view webview, ContextMenuTarget target,
                                              std::vector<std::string> actions) override {
        std::vector<ContextMenuItem> items;
        for (std::size_t i = 0; i < actions.size(); ++i)
            items.push_back({actions[i], i});
        std::string label(webview);
        run_main([&] { items = core->filter_context_menu(label, target, items); });
        return items;
    }
    bool press_mouse_button(std::string_view webview, unsigned button) override {
        bool consumed = false;
        std::string label(webview);
        run_main([&] { consumed = core->mouse_button(label, button); });
        return consumed;
    }
    DownloadOutcome download(DownloadInfo info, std::string body) override {
        DownloadOutcome out;
        run_main([&] { out = save_download(info, body); });
        return out;
    }
    // The download path the web view follows: the hooks decide where, the bytes are written,
    // the outcome is reported once.
    DownloadOutcome save_download(const DownloadInfo& info, const std::string& body) {
        DownloadOutcome out;
        auto choice = core->download_destination(info);
        if (choice && !*choice) {
            out.error = "cancelled";
        } else {
            std::filesystem::path dest;
            if (choice) {
                dest = **choice;
            } else if (auto d = Paths(core->context.config.identifier).download_dir()) {
                dest = *d / (info.suggested_name.empty() ? "download" : info.suggested_name);
            }
            out.destination = dest;
            std::ofstream f(dest, std::ios::binary | std::ios::trunc);
            f.write(body.data(), static_cast<std::streamsize>(body.size()));
            out.ok = static_cast<bool>(f);
            if (!out.ok) out.error = "could not write " + dest.string();
        }
        core->download_done(info, out);
        return out;
    }

    // ---- shared with windows and pages
    void add_page(std::shared_ptr<Page> p) {
        std::lock_guard lock(pages_mu_);
        pages_[p->label()] = std::move(p);
    }
    void remove_page(const std::string& label) {
        std::lock_guard lock(pages_mu_);
        pages_.erase(label);
    }
    void remove_window(const std::string& label) {
        windows_.erase(label);
        std::vector<std::string> gone;
        {
            std::lock_guard lock(pages_mu_);
            for (const auto& [k, p] : pages_) {
                if (p->window() == label) gone.push_back(k);
            }
            for (const auto& k : gone)
                pages_.erase(k);
        }
    }
    const std::vector<Monitor>& monitor_list() const { return monitors_; }
    std::size_t primary_index() const { return primary_; }
    void focus_only(const std::string& label) {
        for (auto& [k, w] : windows_) {
            if (k != label) w->set_focus_flag(false);
        }
    }

  private:
    // Runs `f` on the main thread and waits (the caller is a test thread).
    template <class F>
    bool run_main(F&& f) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        if (!post([&f, done = std::move(done)] {
                f();
                done->set_value();
            })) {
            return false;
        }
        return fut.wait_for(10s) == std::future_status::ready;
    }
    bool finish_notification(std::string_view id, NotificationOutcome::Kind kind) {
        std::function<void(NotificationOutcome)> outcome;
        {
            std::lock_guard lock(state_mu_);
            auto it = std::find_if(shown_.begin(), shown_.end(),
                                   [&](const Shown& s) { return s.request.id == id; });
            if (it == shown_.end()) return false;
            outcome = std::move(it->outcome);
            shown_.erase(it);
        }
        if (outcome) outcome(NotificationOutcome{kind, {}});
        return true;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false, ended_ = false;

    std::map<std::string, std::shared_ptr<HWindow>> windows_;
    std::mutex pages_mu_;
    std::map<std::string, std::shared_ptr<Page>> pages_;
    std::vector<Monitor> monitors_;
    std::size_t primary_ = 0;
    PhysicalPosition cursor_;

    mutable std::mutex state_mu_;
    std::optional<ClipboardContent> clipboard_;
    std::deque<bool> message_answers_;
    std::deque<std::optional<std::filesystem::path>> path_answers_;
    std::vector<std::string> titles_;
    struct Shown {
        NotificationRequest request;
        std::function<void(NotificationOutcome)> outcome;
    };
    std::vector<Shown> shown_;
    bool notifications_available_ = true;

    friend class HWindow;
};

// ---- HWindow

HWindow::HWindow(HeadlessBackendImpl& b, WindowConfig config) : label(config.label), b_(b) {
    double scale =
        b.monitor_list().empty() ? 1.0 : b.monitor_list()[b.primary_index()].scale_factor;
    size_ = {static_cast<std::uint32_t>(config.width * scale),
             static_cast<std::uint32_t>(config.height * scale)};
    if (config.x && config.y) {
        position_ = {static_cast<std::int32_t>(*config.x * scale),
                     static_cast<std::int32_t>(*config.y * scale)};
    }
    title_ = config.title;
    state_.decorated = config.decorations;
    state_.maximized = config.maximized;
    state_.fullscreen = config.fullscreen;
    state_.focused = config.visible && config.focused;
}

Status HWindow::set_focus() {
    b_.focus_only(label);
    state_.focused = true;
    return {};
}

Status HWindow::set_maximized(bool m) {
    if (m == state_.maximized) return {};
    if (m) {
        restore_position_ = position_;
        restore_size_ = size_;
        const auto& ms = b_.monitor_list();
        if (!ms.empty()) {
            const auto& wa = ms[b_.primary_index()].work_area;
            position_ = wa.position;
            size_ = wa.size;
        }
    } else {
        position_ = restore_position_;
        size_ = restore_size_;
    }
    state_.maximized = m;
    return {};
}

Status HWindow::center() {
    const auto& ms = b_.monitor_list();
    if (ms.empty()) return {};
    const auto& wa = ms[b_.primary_index()].work_area;
    return set_position(Position::physical(
        wa.position.x
            + (static_cast<std::int32_t>(wa.size.width) - static_cast<std::int32_t>(size_.width))
                  / 2,
        wa.position.y
            + (static_cast<std::int32_t>(wa.size.height) - static_cast<std::int32_t>(size_.height))
                  / 2));
}

Result<double> HWindow::scale_factor() {
    const auto& ms = b_.monitor_list();
    return ms.empty() ? 1.0 : ms[b_.primary_index()].scale_factor;
}

Status HWindow::set_position(Position p) {
    double s = p.logical ? *scale_factor() : 1.0;
    position_ = {static_cast<std::int32_t>(std::lround(p.x * s)),
                 static_cast<std::int32_t>(std::lround(p.y * s))};
    WindowEvent e;
    e.kind = WindowEvent::Kind::moved;
    e.position = position_;
    report(e);
    return {};
}

Status HWindow::set_size(Size sz) {
    double s = sz.logical ? *scale_factor() : 1.0;
    size_ = {static_cast<std::uint32_t>(std::lround(sz.width * s)),
             static_cast<std::uint32_t>(std::lround(sz.height * s))};
    WindowEvent e;
    e.kind = WindowEvent::Kind::resized;
    e.size = size_;
    report(e);
    return {};
}

// Like a window system, the model reports its changes after the call that made them.
void HWindow::report(const WindowEvent& e) {
    std::string l = label;
    Core* core = b_.core;
    b_.post([core, l, e] { core->on_window_event(l, e); });
}

void HWindow::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    auto keep = b_.windows_[label];  // alive until the end of this call
    b_.remove_window(label);
    std::string l = label;
    Core* core = b_.core;
    b_.post([core, l] { core->on_window_destroyed(l); });
}

Result<std::shared_ptr<NativeWebview>> HWindow::add_webview(const WebviewConfig& config, bool) {
    auto page = std::make_shared<Page>(b_, config.label, label, config.url);
    b_.add_page(page);
    std::string url = config.url;
    std::weak_ptr<Page> weak = page;
    b_.post([weak, url] {
        if (auto p = weak.lock()) p->load(url);
    });
    return std::shared_ptr<NativeWebview>(page);
}

// ---- Page

void Page::load(const std::string& url) {
    {
        std::lock_guard lock(mu_);
        url_ = url;
    }
    backend_.core->on_page_load(label_, url, PageLoad::Phase::started);
    backend_.core->on_page_load(label_, url, PageLoad::Phase::finished);
}

void Page::deliver(const std::string& message) {
    auto v = json::parse(message);
    if (!v) return;
    if (v->find("kind")->as_string() == "channel") {
        std::uint64_t id = *(*v)["id"].get_u64();
        std::uint64_t index = *(*v)["index"].get_u64();
        if ((*v)["fetch"].get_bool().value_or(false)) {
            std::weak_ptr<Page> weak = weak_from_this();
            request("ipc://localhost/" + percent_encode(channel_fetch_command), "POST",
                    {{"Content-Type", "application/json"},
                     {"x-webshell-channel-id", std::to_string(id)},
                     {"x-webshell-channel-index", std::to_string(index)}},
                    "{}", [weak, id, index](FetchResult r) {
                        auto self = weak.lock();
                        if (!self || r.status != 200) return;
                        auto body = json::parse(r.body);
                        std::lock_guard lock(self->mu_);
                        self->settle(id, index, body ? *body : json::Value());
                    });
            return;
        }
        std::lock_guard lock(mu_);
        settle(id, index, (*v)["message"]);
        return;
    }
    std::lock_guard lock(mu_);
    std::uint64_t handler = (*v)["handler"].get_u64().value_or(0);
    if (!handlers_.contains(handler)) return;
    events_.push_back(
        Event{std::string((*v)["event"].get_string().value_or("")), (*v)["payload"], handler});
    cv_.notify_all();
}

void Page::eval(const std::string& script, std::function<void(Result<std::string>)> done) {
    std::function<Result<std::string>(std::string_view)> engine;
    {
        std::lock_guard lock(mu_);
        evaluated_.push_back(script);
        engine = engine_;
    }
    if (!done) {
        if (engine) engine(script);
        return;
    }
    Result<std::string> r = engine ? engine(script) : Result<std::string>(fail("no script engine"));
    backend_.post([done, r] { done(r); });
}

Status Page::navigate(const std::string& url) {
    if (!backend_.core->allow_navigation(label_, url)) return {};
    std::weak_ptr<Page> weak = weak_from_this();
    backend_.post([weak, url] {
        if (auto p = weak.lock()) p->load(url);
    });
    return {};
}

bool Page::navigate_from_page(std::string url) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto fut = promise->get_future();
    std::weak_ptr<Page> weak = weak_from_this();
    if (!backend_.post([weak, url, promise] {
            auto self = weak.lock();
            if (!self) return promise->set_value(false);
            bool ok = self->backend_.core->allow_navigation(self->label_, url);
            if (ok) self->load(url);
            promise->set_value(ok);
        })) {
        return false;
    }
    return fut.wait_for(10s) == std::future_status::ready && fut.get();
}

Status Page::reload() {
    std::string u = url();
    std::weak_ptr<Page> weak = weak_from_this();
    backend_.post([weak, u] {
        if (auto p = weak.lock()) p->load(u);
    });
    return {};
}

void Page::close() {
    backend_.remove_page(label_);
}

Status Page::start_download(const std::string& url) {
    std::weak_ptr<Page> weak = weak_from_this();
    HeadlessBackendImpl* backend = &backend_;
    std::string label = label_;
    request(url, "GET", {}, {}, [weak, backend, url, label](FetchResult r) {
        DownloadInfo info;
        info.webview_label = label;
        info.url = url;
        std::string path(url.substr(0, url.find_first_of("?#")));
        info.suggested_name = path.substr(path.rfind('/') + 1);
        info.status = static_cast<unsigned>(r.status);
        info.content_length = r.body.size();
        backend->post([weak, backend, info, body = std::move(r.body)] {
            if (weak.lock()) backend->save_download(info, body);
        });
    });
    return {};
}

void Page::request(std::string url, std::string method, Headers headers, std::string body,
                   std::function<void(FetchResult)> done) {
    std::string origin;
    {
        std::lock_guard lock(mu_);
        origin = origin_ ? *origin_ : origin_of(url_);
    }
    // What WebKit adds to a cross-origin fetch from the page.
    if (!find_header(headers, "origin")) headers.emplace_back("Origin", origin);
    SchemeRequest req{std::move(method), url, std::move(headers), std::move(body), label_, window_};
    std::string scheme = scheme_of(url);
    auto sink = std::make_shared<CollectSink>(std::move(done));
    Core* core = backend_.core;
    if (!backend_.post([core, scheme, req = std::move(req), sink]() mutable {
            core->handle_scheme(scheme, std::move(req), sink);
        })) {
        sink->respond(SchemeResponse{0, {}, "the event loop is not running"});
    }
}

FetchResult Page::fetch(std::string url, std::string method, Headers headers, std::string body,
                        std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<FetchResult>>();
    auto fut = promise->get_future();
    request(std::move(url), std::move(method), std::move(headers), std::move(body),
            [promise](FetchResult r) { promise->set_value(std::move(r)); });
    if (fut.wait_for(timeout) != std::future_status::ready) return FetchResult{};
    return fut.get();
}

}  // namespace

std::unique_ptr<Backend> make_headless_backend() {
    return std::make_unique<HeadlessBackendImpl>();
}

}  // namespace webshell::detail

namespace webshell {
support::json::Value PageReply::json() const {
    auto v = support::json::parse(body);
    return v ? *v : support::json::Value();
}
}  // namespace webshell
