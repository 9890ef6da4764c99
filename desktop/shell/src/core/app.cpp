// The public handles (App, Window, Webview, Builder) over the core.
#include "core/core.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace webshell {

using detail::Core;
namespace json = support::json;

namespace {

std::shared_ptr<Core> need(const std::weak_ptr<Core>& weak) {
    return weak.lock();
}
const char* gone = "the application has ended";

template <class T>
Result<T> with_window(const std::weak_ptr<Core>& weak, const std::string& label,
                      std::function<Result<T>(detail::NativeWindow&)> f) {
    auto core = need(weak);
    if (!core) return fail(gone);
    return core->on_main<T>([core, label, f = std::move(f)]() -> Result<T> {
        auto w = core->native_window(label);
        if (!w) return fail("window " + label + " not found");
        return f(*w);
    });
}

Status with_window_status(const std::weak_ptr<Core>& weak, const std::string& label,
                          std::function<Status(detail::NativeWindow&)> f) {
    auto r =
        with_window<bool>(weak, label, [f = std::move(f)](detail::NativeWindow& w) -> Result<bool> {
            auto s = f(w);
            if (!s) return fail(s.error());
            return true;
        });
    if (!r) return fail(r.error());
    return {};
}

template <class T>
Result<T> with_webview(const std::weak_ptr<Core>& weak, const std::string& label,
                       std::function<Result<T>(detail::NativeWebview&)> f) {
    auto core = need(weak);
    if (!core) return fail(gone);
    return core->on_main<T>([core, label, f = std::move(f)]() -> Result<T> {
        auto w = core->native_webview(label);
        if (!w) return fail("web view " + label + " not found");
        return f(*w);
    });
}

Status webview_status(const std::weak_ptr<Core>& weak, const std::string& label,
                      std::function<Status(detail::NativeWebview&)> f) {
    auto r = with_webview<bool>(weak, label,
                                [f = std::move(f)](detail::NativeWebview& w) -> Result<bool> {
                                    auto s = f(w);
                                    if (!s) return fail(s.error());
                                    return true;
                                });
    if (!r) return fail(r.error());
    return {};
}

// The display that holds a point, else the one nearest to it.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& ms, double x, double y) {
    const Monitor* best = nullptr;
    double best_d = 0;
    for (const auto& m : ms) {
        double l = m.position.x, t = m.position.y, r = l + m.size.width, b = t + m.size.height;
        if (x >= l && x < r && y >= t && y < b) return m;
        double dx = x < l ? l - x : (x >= r ? x - r + 1 : 0);
        double dy = y < t ? t - y : (y >= b ? y - b + 1 : 0);
        double d = dx * dx + dy * dy;
        if (!best || d < best_d) best = &m, best_d = d;
    }
    if (best) return *best;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Responder

void Responder::respond(SchemeResponse response) const {
    if (sink_) sink_->respond(std::move(response));
}
std::shared_ptr<ResponseStream> Responder::stream(int status, Headers headers,
                                                  std::optional<std::uint64_t> length) const {
    return sink_ ? sink_->stream(status, std::move(headers), length) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Webview

Window Webview::window() const {
    return Window(core_, window_);
}
App Webview::app() const {
    return App(core_);
}
App Window::app() const {
    return App(core_);
}

Status Webview::eval(std::string script) const {
    return webview_status(core_, label_, [script](detail::NativeWebview& w) -> Status {
        w.eval(script, nullptr);
        return {};
    });
}

Status Webview::eval_with_result(std::string script,
                                 std::function<void(Result<std::string>)> done) const {
    return webview_status(core_, label_, [script, done](detail::NativeWebview& w) -> Status {
        w.eval(script, done);
        return {};
    });
}

Status Webview::navigate(std::string url) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    std::string resolved = core->resolve_url(url);
    return webview_status(core_, label_,
                          [resolved](detail::NativeWebview& w) { return w.navigate(resolved); });
}

Result<std::string> Webview::url() const {
    return with_webview<std::string>(
        core_, label_, [](detail::NativeWebview& w) -> Result<std::string> { return w.url(); });
}
Status Webview::reload() const {
    return webview_status(core_, label_, [](detail::NativeWebview& w) { return w.reload(); });
}
Status Webview::set_bounds(LogicalPosition p, LogicalSize s) const {
    return webview_status(core_, label_,
                          [p, s](detail::NativeWebview& w) { return w.set_bounds(p, s); });
}
Status Webview::set_focus() const {
    return webview_status(core_, label_, [](detail::NativeWebview& w) { return w.set_focus(); });
}
Status Webview::show() const {
    return webview_status(core_, label_,
                          [](detail::NativeWebview& w) { return w.set_visible(true); });
}
Status Webview::hide() const {
    return webview_status(core_, label_,
                          [](detail::NativeWebview& w) { return w.set_visible(false); });
}
Status Webview::close() const {
    return webview_status(core_, label_, [](detail::NativeWebview& w) -> Status {
        w.close();
        return {};
    });
}
Result<bool> Webview::is_focused() const {
    return with_webview<bool>(core_, label_,
                              [](detail::NativeWebview& w) { return w.is_focused(); });
}
Status Webview::with_native(std::function<void(void*)> work) const {
    return webview_status(core_, label_, [work](detail::NativeWebview& w) -> Status {
        work(w.native());
        return {};
    });
}
Status Webview::set_devtools(bool enabled) const {
    return webview_status(core_, label_,
                          [enabled](detail::NativeWebview& w) { return w.set_devtools(enabled); });
}
Result<bool> Webview::devtools_enabled() const {
    return with_webview<bool>(core_, label_,
                              [](detail::NativeWebview& w) { return w.devtools_enabled(); });
}
Status Webview::open_devtools() const {
    return webview_status(core_, label_,
                          [](detail::NativeWebview& w) { return w.open_devtools(); });
}
Status Webview::start_download(std::string url) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    std::string resolved = core->resolve_url(url);
    return webview_status(
        core_, label_, [resolved](detail::NativeWebview& w) { return w.start_download(resolved); });
}
Status Webview::execute(EditingCommand command) const {
    return webview_status(core_, label_,
                          [command](detail::NativeWebview& w) { return w.execute(command); });
}
Status Webview::emit(std::string event, json::Value payload) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->emit(label_, std::move(event), std::move(payload));
}

// ---------------------------------------------------------------------------------------------
// Window

#define WS_ACTION(method, body)                                                           \
    Status Window::method const {                                                         \
        return with_window_status(core_, label_, [=](detail::NativeWindow& w) { body; }); \
    }

WS_ACTION(show(), return w.set_visible(true))
WS_ACTION(hide(), return w.set_visible(false))
WS_ACTION(destroy(), w.destroy(); return Status{})
WS_ACTION(set_focus(), return w.set_focus())
WS_ACTION(minimize(), return w.set_minimized(true))
WS_ACTION(unminimize(), return w.set_minimized(false))
WS_ACTION(maximize(), return w.set_maximized(true))
WS_ACTION(unmaximize(), return w.set_maximized(false))
WS_ACTION(set_fullscreen(bool on), return w.set_fullscreen(on))
WS_ACTION(set_title(std::string title), return w.set_title(title))
WS_ACTION(center(), return w.center())
WS_ACTION(set_position(Position p), return w.set_position(p))
WS_ACTION(set_size(Size s), return w.set_size(s))
WS_ACTION(set_min_size(std::optional<Size> s), return w.set_min_size(s))
WS_ACTION(start_dragging(), return w.start_dragging())
WS_ACTION(request_user_attention(std::optional<UserAttention> k),
          return w.request_user_attention(k))
#undef WS_ACTION

Status Window::close() const {
    auto core = need(core_);
    if (!core) return fail(gone);
    std::string label = label_;
    auto r = core->on_main<bool>([core, label]() -> Result<bool> {
        auto w = core->native_window(label);
        if (!w) return fail("window " + label + " not found");
        WindowEvent e;
        e.kind = WindowEvent::Kind::close_requested;
        if (core->on_window_event(label, e)) w->destroy();
        return true;
    });
    if (!r) return fail(r.error());
    return {};
}

Status Window::toggle_maximize() const {
    return with_window_status(core_, label_, [](detail::NativeWindow& w) -> Status {
        auto s = w.state();
        if (!s) return fail(s.error());
        return w.set_maximized(!s->maximized);
    });
}

#define WS_FLAG(method, field)                                                                \
    Result<bool> Window::method() const {                                                     \
        return with_window<bool>(core_, label_, [](detail::NativeWindow& w) -> Result<bool> { \
            auto s = w.state();                                                               \
            if (!s) return fail(s.error());                                                   \
            return s->field;                                                                  \
        });                                                                                   \
    }
WS_FLAG(is_visible, visible)
WS_FLAG(is_minimized, minimized)
WS_FLAG(is_maximized, maximized)
WS_FLAG(is_fullscreen, fullscreen)
WS_FLAG(is_focused, focused)
WS_FLAG(is_decorated, decorated)
#undef WS_FLAG

Result<PhysicalPosition> Window::outer_position() const {
    return with_window<PhysicalPosition>(core_, label_, [](auto& w) { return w.outer_position(); });
}
Result<PhysicalPosition> Window::inner_position() const {
    return with_window<PhysicalPosition>(core_, label_, [](auto& w) { return w.inner_position(); });
}
Result<PhysicalSize> Window::inner_size() const {
    return with_window<PhysicalSize>(core_, label_, [](auto& w) { return w.inner_size(); });
}
Result<PhysicalSize> Window::outer_size() const {
    return with_window<PhysicalSize>(core_, label_, [](auto& w) { return w.outer_size(); });
}
Result<double> Window::scale_factor() const {
    return with_window<double>(core_, label_, [](auto& w) { return w.scale_factor(); });
}

Result<std::vector<Monitor>> Window::available_monitors() const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->on_main<std::vector<Monitor>>(
        [core]() -> Result<std::vector<Monitor>> { return core->backend->monitors(); });
}

Result<std::optional<Monitor>> Window::primary_monitor() const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->on_main<std::optional<Monitor>>([core]() -> Result<std::optional<Monitor>> {
        auto ms = core->backend->monitors();
        auto p = core->backend->primary_monitor();
        if (!p || *p >= ms.size()) return std::optional<Monitor>();
        return std::optional<Monitor>(ms[*p]);
    });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
    auto pos = outer_position();
    if (!pos) return fail(pos.error());
    auto size = outer_size();
    if (!size) return fail(size.error());
    return monitor_from_point(pos->x + size->width / 2.0, pos->y + size->height / 2.0);
}

Result<std::optional<Monitor>> Window::monitor_from_point(double x, double y) const {
    auto ms = available_monitors();
    if (!ms) return fail(ms.error());
    return monitor_at(*ms, x, y);
}

Result<PhysicalPosition> Window::cursor_position() const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->on_main<PhysicalPosition>(
        [core]() -> Result<PhysicalPosition> { return core->backend->cursor_position(); });
}

const WindowConfig* Window::config() const {
    auto core = need(core_);
    return core ? core->window_config(label_) : nullptr;
}

Result<Webview> Window::webview() const {
    auto core = need(core_);
    if (!core) return fail(gone);
    if (!core->native_webview(label_)) return fail("web view " + label_ + " not found");
    return Webview(core_, label_, label_);
}

Result<Webview> Window::add_child_webview(WebviewConfig config) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    std::string label = label_;
    return core->on_main<Webview>(
        [core, label, config]() { return core->add_webview(label, config, false); });
}

Status Window::emit(std::string event, json::Value payload) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->emit(label_, std::move(event), std::move(payload));
}

// ---------------------------------------------------------------------------------------------
// App

App& App::operator=(App&& o) noexcept {
    if (this != &o) {
        if (owner_ && owner_ != o.owner_) owner_->shutdown();
        core_ = std::move(o.core_);
        owner_ = std::move(o.owner_);
    }
    return *this;
}

App::~App() {
    if (owner_) owner_->shutdown();
}

int App::run(std::function<void(const App&, const RunEvent&)> on_event) {
    auto core = need(core_);
    if (!core) return 1;
    return core->run(std::move(on_event));
}

void App::exit(int code) const {
    if (auto core = need(core_)) core->request_exit(code);
}

void App::restart() const {
    if (auto core = need(core_)) core->restart();
    std::_Exit(1);
}

const AppConfig& App::config() const {
    return need(core_)->context.config;
}
const Context& App::context() const {
    return need(core_)->context;
}
Paths App::path() const {
    auto core = need(core_);
    return Paths(core ? core->context.config.identifier : std::string());
}
const std::vector<std::string>& App::args() const {
    return need(core_)->args;
}
BackendKind App::backend() const {
    auto core = need(core_);
    return core ? core->kind : BackendKind::headless;
}

Status App::run_on_main_thread(std::function<void()> work) const {
    auto core = need(core_);
    if (!core || !core->post(std::move(work))) return fail("the event loop is not running");
    return {};
}
bool App::on_main_thread() const {
    auto core = need(core_);
    return core && core->is_main();
}
void App::spawn(std::function<void()> work) const {
    auto core = need(core_);
    if (!core || !core->pool) return;
    core->pool->spawn([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "a shell task failed: %s\n", e.what());
        }
    });
}

Status App::manage_any(std::type_index type, const char* name, std::shared_ptr<void> value) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->manage(type, name, std::move(value));
}
std::shared_ptr<void> App::lookup_state(std::type_index type) const {
    auto core = need(core_);
    return core ? core->lookup(type) : nullptr;
}

std::optional<Window> App::get_window(std::string_view label) const {
    auto core = need(core_);
    if (!core || !core->native_window(label)) return std::nullopt;
    return Window(core_, std::string(label));
}
std::vector<Window> App::windows() const {
    std::vector<Window> out;
    if (auto core = need(core_)) {
        for (auto& l : core->window_labels())
            out.emplace_back(core_, l);
    }
    return out;
}
std::optional<Webview> App::get_webview(std::string_view label) const {
    auto core = need(core_);
    if (!core) return std::nullopt;
    auto window = core->window_of(label);
    if (!window) return std::nullopt;
    return Webview(core_, std::string(label), *window);
}
Result<Window> App::create_window(WindowConfig config) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->on_main<Window>([core, config] { return core->create_window(config); });
}

Status App::emit(std::string event, json::Value payload) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->emit(std::nullopt, std::move(event), std::move(payload));
}
Status App::emit_to(std::string label, std::string event, json::Value payload) const {
    auto core = need(core_);
    if (!core) return fail(gone);
    return core->emit(std::move(label), std::move(event), std::move(payload));
}
std::uint64_t App::listen(std::string event, EventHandler handler) const {
    auto core = need(core_);
    return core ? core->listen(std::move(event), std::move(handler)) : 0;
}
void App::unlisten(std::uint64_t id) const {
    if (auto core = need(core_)) core->unlisten(id);
}

namespace {
template <class T>
Result<T> backend_call(const std::weak_ptr<Core>& weak,
                       std::function<Result<T>(detail::Backend&)> f) {
    auto core = weak.lock();
    if (!core) return fail(gone);
    return core->on_main<T>([core, f = std::move(f)] { return f(*core->backend); });
}
Status backend_status(const std::weak_ptr<Core>& weak, std::function<Status(detail::Backend&)> f) {
    auto r = backend_call<bool>(weak, [f = std::move(f)](detail::Backend& b) -> Result<bool> {
        auto s = f(b);
        if (!s) return fail(s.error());
        return true;
    });
    if (!r) return fail(r.error());
    return {};
}
}  // namespace

Status App::clipboard_write_text(std::string text, bool concealed) const {
    return backend_status(core_, [text = std::move(text), concealed](detail::Backend& b) {
        detail::ClipboardData d;
        d.text = text;
        d.concealed = concealed;
        return b.clipboard_write(d);
    });
}
Status App::clipboard_write_html(std::string html, std::string alt_text) const {
    return backend_status(core_,
                          [html = std::move(html), alt = std::move(alt_text)](detail::Backend& b) {
                              detail::ClipboardData d;
                              d.text = alt;
                              d.html = html;
                              return b.clipboard_write(d);
                          });
}
Status App::clipboard_write_image(std::uint32_t width, std::uint32_t height,
                                  std::string rgba) const {
    if (std::uint64_t(width) * height * 4 != rgba.size())
        return fail("image size does not match its pixels");
    return backend_status(core_, [=](detail::Backend& b) {
        detail::ClipboardData d;
        d.width = width;
        d.height = height;
        d.rgba = rgba;
        return b.clipboard_write(d);
    });
}
Result<std::string> App::clipboard_read_text() const {
    return backend_call<std::string>(core_,
                                     [](detail::Backend& b) { return b.clipboard_read_text(); });
}
Status App::clipboard_clear() const {
    return backend_status(core_, [](detail::Backend& b) { return b.clipboard_clear(); });
}

Result<bool> App::message(MessageDialog dialog) const {
    return backend_call<bool>(core_, [dialog](detail::Backend& b) { return b.message(dialog); });
}
Result<std::optional<std::filesystem::path>> App::save_file(FileDialog d) const {
    return backend_call<std::optional<std::filesystem::path>>(core_, [d](detail::Backend& b) {
        return b.file_dialog(detail::Backend::FileDialogKind::save, d);
    });
}
Result<std::optional<std::filesystem::path>> App::pick_folder(FileDialog d) const {
    return backend_call<std::optional<std::filesystem::path>>(core_, [d](detail::Backend& b) {
        return b.file_dialog(detail::Backend::FileDialogKind::folder, d);
    });
}
Result<std::optional<std::filesystem::path>> App::pick_file(FileDialog d) const {
    return backend_call<std::optional<std::filesystem::path>>(core_, [d](detail::Backend& b) {
        return b.file_dialog(detail::Backend::FileDialogKind::open, d);
    });
}

Status App::notify(NotificationRequest request,
                   std::function<void(NotificationOutcome)> outcome) const {
    return backend_status(
        core_, [request, outcome](detail::Backend& b) { return b.notify(request, outcome); });
}
Status App::remove_notification(std::string_view id) const {
    std::string i(id);
    return backend_status(core_, [i](detail::Backend& b) { return b.remove_notification(i); });
}
Result<std::string> App::notification_permission() const {
    return backend_call<std::string>(
        core_, [](detail::Backend& b) { return b.notification_permission(); });
}

HeadlessControl* App::headless() const {
    auto core = need(core_);
    return core && core->backend ? core->backend->headless() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Builder

struct Builder::Parts {
    BackendKind kind = BackendKind::gtk;
    std::optional<std::vector<std::string>> args;
    std::vector<Plugin> plugins;
    std::function<Status(const App&)> setup;
    std::function<Result<Menu>(const App&)> menu;
    std::function<void(const App&, const MenuEvent&)> menu_handler;
    InvokeHandler invoke;
    std::function<void(const App&, const PageLoad&)> page_load;
    std::function<void(const Window&, const WindowEvent&)> window_event;
    std::map<std::string, SchemeHandler> sync_schemes;
    std::map<std::string, AsyncSchemeHandler> async_schemes;
    std::vector<std::string> scripts;
    std::vector<std::tuple<std::type_index, const char*, std::shared_ptr<void>>> states;
    unsigned workers = 0;
};

Builder::Builder() : parts_(std::make_shared<Parts>()) {
    if (const char* b = std::getenv("WEBSHELL_BACKEND"); b && std::string_view(b) == "headless") {
        parts_->kind = BackendKind::headless;
    }
}
Builder& Builder::backend(BackendKind kind) {
    return parts_->kind = kind, *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
    return parts_->args = std::move(argv), *this;
}
Builder& Builder::plugin(Plugin plugin) {
    return parts_->plugins.push_back(std::move(plugin)), *this;
}
Builder& Builder::setup(std::function<Status(const App&)> hook) {
    return parts_->setup = std::move(hook), *this;
}
Builder& Builder::menu(std::function<Result<Menu>(const App&)> build) {
    return parts_->menu = std::move(build), *this;
}
Builder& Builder::on_menu_event(std::function<void(const App&, const MenuEvent&)> h) {
    return parts_->menu_handler = std::move(h), *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    return parts_->invoke = std::move(handler), *this;
}
Builder& Builder::on_page_load(std::function<void(const App&, const PageLoad&)> h) {
    return parts_->page_load = std::move(h), *this;
}
Builder& Builder::on_window_event(std::function<void(const Window&, const WindowEvent&)> h) {
    return parts_->window_event = std::move(h), *this;
}
Builder& Builder::register_uri_scheme_protocol(std::string scheme, SchemeHandler handler) {
    return parts_->sync_schemes[std::move(scheme)] = std::move(handler), *this;
}
Builder& Builder::register_asynchronous_uri_scheme_protocol(std::string scheme,
                                                            AsyncSchemeHandler h) {
    return parts_->async_schemes[std::move(scheme)] = std::move(h), *this;
}
Builder& Builder::append_init_script(std::string script) {
    return parts_->scripts.push_back(std::move(script)), *this;
}
Builder& Builder::worker_threads(unsigned count) {
    return parts_->workers = count, *this;
}
Builder& Builder::manage_any(std::type_index type, const char* name, std::shared_ptr<void> value) {
    parts_->states.emplace_back(type, name, std::move(value));
    return *this;
}

namespace {
std::vector<std::string> read_cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        out.push_back(arg);
    return out;
}
}  // namespace

Result<App> Builder::build(Context context) {
    auto core = std::make_shared<Core>();
    core->set_main_thread();
    core->kind = parts_->kind;
    core->args = parts_->args ? *parts_->args : read_cmdline();
    core->context = std::move(context);
    core->plugins = parts_->plugins;
    core->setup_hook = parts_->setup;
    core->menu_handler = parts_->menu_handler;
    core->invoke_handler = parts_->invoke;
    core->page_load_handler = parts_->page_load;
    core->window_event_handler = parts_->window_event;
    core->sync_schemes = parts_->sync_schemes;
    core->async_schemes = parts_->async_schemes;
    for (const auto& [type, name, value] : parts_->states) {
        if (auto s = core->manage(type, name, value); !s) return fail(s.error());
    }
    core->init_scripts.push_back(detail::bridge_script());
    for (const auto& p : core->plugins) {
        core->init_scripts.insert(core->init_scripts.end(), p.init_scripts.begin(),
                                  p.init_scripts.end());
    }
    core->init_scripts.insert(core->init_scripts.end(), parts_->scripts.begin(),
                              parts_->scripts.end());
    unsigned workers =
        parts_->workers ? parts_->workers : std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    core->pool = std::make_unique<detail::Pool>(workers);

    App app(core);
    // Plugins first: the single-instance plugin may end a second process here.
    for (const auto& p : core->plugins) {
        if (!p.setup) continue;
        const json::Value* settings = core->context.config.plugins.find(p.name);
        static const json::Value none;
        if (auto s = p.setup(app, settings ? *settings : none); !s) {
            return fail("plugin " + p.name + ": " + s.error());
        }
    }
    core->backend = core->kind == BackendKind::headless ? detail::make_headless_backend()
                                                        : detail::make_gtk_backend();
    if (auto s = core->backend->start(*core); !s) return fail(s.error());
    if (parts_->menu) {
        auto m = parts_->menu(app);
        if (!m) return fail("menu: " + m.error());
        core->menu = std::move(*m);
    }
    for (const auto& w : core->context.config.windows) {
        if (!w.create) continue;
        if (auto r = core->create_window(w); !r) return fail(r.error());
    }
    App owner(core);
    owner.owner_ = core;
    return Result<App>(std::move(owner));
}

}  // namespace webshell
