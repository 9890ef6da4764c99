#include "core/core.hpp"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace webshell::detail {

namespace json = support::json;

// ---------------------------------------------------------------------------------------------
// Pool

Pool::Pool(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> work;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                    if (queue_.empty()) return;
                    work = std::move(queue_.front());
                    queue_.pop_front();
                }
                work();
            }
        });
    }
}

Pool::~Pool() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void Pool::spawn(std::function<void()> work) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(work));
    }
    cv_.notify_one();
}

// ---------------------------------------------------------------------------------------------
// Life of the core

Core::~Core() {
    shutdown();
}

void Core::shutdown() {
    {
        std::shared_lock lock(backend_mu_);
        if (backend) backend->close();
    }
    // Workers finish first: whatever they still ask of the main thread now fails at once.
    pool.reset();
    std::unique_lock lock(backend_mu_);
    backend.reset();
}

Status Core::manage(std::type_index type, const char* name, std::shared_ptr<void> value) {
    std::lock_guard lock(state_mu_);
    if (!states_.emplace(type, std::move(value)).second) {
        return fail(std::string("state of type ") + name + " is already managed");
    }
    return {};
}

std::shared_ptr<void> Core::lookup(std::type_index type) {
    std::lock_guard lock(state_mu_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Windows

bool Core::is_local_url(std::string_view url) const {
    std::string base = context.page_scheme + "://localhost";
    if (!url.starts_with(base)) return false;
    return url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?'
           || url[base.size()] == '#';
}

std::string Core::resolve_url(std::string_view url) const {
    if (url.find("://") != std::string_view::npos || url.starts_with("about:")
        || url.starts_with("data:")) {
        return std::string(url);
    }
    std::string path(url);
    while (path.starts_with('/'))
        path.erase(0, 1);
    return context.page_scheme + "://localhost/" + path;
}

Result<Window> Core::create_window(WindowConfig config) {
    {
        std::lock_guard lock(windows_mu_);
        if (windows_.contains(config.label) || webviews_.contains(config.label)) {
            return fail("a window labelled " + config.label + " already exists");
        }
    }
    auto native = backend->create_window(config);
    if (!native) return fail(native.error());
    {
        std::lock_guard lock(windows_mu_);
        windows_.emplace(config.label, WindowEntry{config, *native});
    }
    WebviewConfig wv;
    wv.label = config.label;
    wv.url = config.url;
    wv.data_directory = config.data_directory;
    wv.incognito = config.incognito;
    wv.user_agent = config.user_agent;
    wv.transparent = config.transparent;
    wv.devtools = config.devtools;
    if (config.menu_bar && menu) (*native)->set_menu(&*menu);
    auto webview = add_webview(config.label, std::move(wv), true);
    if (!webview) {
        (*native)->destroy();
        std::lock_guard lock(windows_mu_);
        windows_.erase(config.label);
        return fail(webview.error());
    }
    if (config.visible) (*native)->set_visible(true);
    return Window(weak_from_this(), config.label);
}

Result<Webview> Core::add_webview(const std::string& window, WebviewConfig config, bool primary) {
    auto native = native_window(window);
    if (!native) return fail("window " + window + " not found");
    {
        std::lock_guard lock(windows_mu_);
        if (webviews_.contains(config.label)) {
            return fail("a web view labelled " + config.label + " already exists");
        }
    }
    std::vector<std::string> scripts = init_scripts;
    scripts.insert(scripts.end(), config.init_scripts.begin(), config.init_scripts.end());
    config.init_scripts = std::move(scripts);
    config.url = resolve_url(config.url);
    // Registered before the page starts, so its first invokes find their web view.
    {
        std::lock_guard lock(windows_mu_);
        webviews_.emplace(config.label, WebviewEntry{window, nullptr});
    }
    auto webview = native->add_webview(config, primary);
    std::lock_guard lock(windows_mu_);
    if (!webview) {
        webviews_.erase(config.label);
        return fail(webview.error());
    }
    webviews_[config.label].native = *webview;
    return Webview(weak_from_this(), config.label, window);
}

std::shared_ptr<NativeWindow> Core::native_window(std::string_view label) {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.native;
}

std::shared_ptr<NativeWebview> Core::native_webview(std::string_view label) {
    std::lock_guard lock(windows_mu_);
    auto it = webviews_.find(label);
    return it == webviews_.end() ? nullptr : it->second.native;
}

std::optional<std::string> Core::window_of(std::string_view webview) {
    std::lock_guard lock(windows_mu_);
    auto it = webviews_.find(webview);
    if (it == webviews_.end()) return std::nullopt;
    return it->second.window;
}

const WindowConfig* Core::window_config(std::string_view label) {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second.config;
}

std::vector<std::string> Core::window_labels() {
    std::lock_guard lock(windows_mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : windows_)
        out.push_back(k);
    return out;
}

std::vector<std::string> Core::webview_labels(std::string_view window) {
    std::lock_guard lock(windows_mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : webviews_) {
        if (window.empty() || v.window == window) out.push_back(k);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Back end callbacks

void Core::on_page_load(const std::string& webview, const std::string& url, PageLoad::Phase phase) {
    if (phase == PageLoad::Phase::started) {
        // The old document's listeners and pending channel payloads died with it.
        std::lock_guard lock(events_mu_);
        std::erase_if(page_listeners_, [&](const PageListener& l) { return l.webview == webview; });
        std::lock_guard clock(channel_mu_);
        std::erase_if(channel_store_,
                      [&](const auto& e) { return std::get<0>(e.first) == webview; });
    }
    if (page_load_handler) {
        PageLoad load{webview, window_of(webview).value_or(std::string()), url, phase};
        page_load_handler(app(), load);
    }
}

bool Core::allow_navigation(const std::string& webview, const std::string& url) {
    Webview w(weak_from_this(), webview, window_of(webview).value_or(std::string()));
    for (const auto& p : plugins) {
        if (p.on_navigation && !p.on_navigation(w, url)) return false;
    }
    return true;
}

bool Core::on_window_event(const std::string& label, WindowEvent event) {
    event.prevented_ = std::make_shared<bool>(false);
    Window w(weak_from_this(), label);
    for (const auto& p : plugins) {
        if (p.on_window_event) p.on_window_event(w, event);
    }
    if (window_event_handler) window_event_handler(w, event);
    return !*event.prevented_;
}

void Core::on_window_destroyed(const std::string& label) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::destroyed;
    on_window_event(label, e);
    bool none_left = false;
    {
        std::lock_guard lock(windows_mu_);
        windows_.erase(label);
        std::vector<std::string> gone;
        for (const auto& [k, v] : webviews_) {
            if (v.window == label) gone.push_back(k);
        }
        for (const auto& k : gone)
            webviews_.erase(k);
        none_left = windows_.empty();
        std::lock_guard elock(events_mu_);
        std::erase_if(page_listeners_, [&](const PageListener& l) {
            return std::find(gone.begin(), gone.end(), l.webview) != gone.end();
        });
    }
    if (none_left && !exiting_.load()) {
        RunEvent r;
        r.kind = RunEvent::Kind::exit_requested;
        r.prevented_ = std::make_shared<bool>(false);
        run_event(r);
        if (!*r.prevented_) request_exit(0);
    }
}

void Core::on_menu_event(const std::string& id) {
    if (menu_handler) menu_handler(app(), MenuEvent{id});
}

std::vector<ContextMenuItem> Core::filter_context_menu(const std::string& webview,
                                                       const ContextMenuTarget& target,
                                                       std::vector<ContextMenuItem> items) {
    Webview w(weak_from_this(), webview, window_of(webview).value_or(std::string()));
    for (const auto& p : plugins) {
        if (p.on_context_menu) p.on_context_menu(w, target, items);
    }
    return items;
}

bool Core::mouse_button(const std::string& webview, unsigned button) {
    Webview w(weak_from_this(), webview, window_of(webview).value_or(std::string()));
    for (const auto& p : plugins) {
        if (p.on_mouse_button && p.on_mouse_button(w, button)) return true;
    }
    return false;
}

std::optional<std::optional<std::filesystem::path>> Core::download_destination(
    const DownloadInfo& info) {
    for (const auto& p : plugins) {
        if (p.on_download) return p.on_download(info);
    }
    return std::nullopt;
}

void Core::download_done(const DownloadInfo& info, const DownloadOutcome& outcome) {
    for (const auto& p : plugins) {
        if (p.on_download_done) p.on_download_done(info, outcome);
    }
}

void Core::on_reopen() {
    RunEvent r;
    r.kind = RunEvent::Kind::reopen;
    run_event(r);
}

// ---------------------------------------------------------------------------------------------
// Schemes and the invoke bridge

namespace {

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// "scheme://host/path?query" -> "/path?query"
std::string_view url_path(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return url;
    auto slash = url.find('/', sep + 3);
    if (slash == std::string_view::npos) return "/";
    return url.substr(slash);
}

Headers cors(std::string content_type) {
    return {{"Content-Type", std::move(content_type)}, {"Access-Control-Allow-Origin", "*"}};
}

void answer(const std::shared_ptr<Responder::Sink>& sink, Response r) {
    SchemeResponse out;
    switch (r.kind) {
        case Response::Kind::json:
            out.status = 200;
            out.headers = cors("application/json");
            break;
        case Response::Kind::bytes:
            out.status = 200;
            out.headers = cors("application/octet-stream");
            break;
        case Response::Kind::error:
            out.status = 400;
            out.headers = cors("application/json");
            break;
    }
    out.body = std::move(r.body);
    sink->respond(std::move(out));
}

}  // namespace

void Core::handle_scheme(const std::string& scheme, SchemeRequest request,
                         std::shared_ptr<Responder::Sink> sink) {
    if (scheme == ipc_scheme) return handle_ipc(std::move(request), std::move(sink));
    if (scheme == context.page_scheme) {
        if (!context.assets) {
            sink->respond({404, {{"Content-Type", "text/plain"}}, "no assets"});
            return;
        }
        auto hit = serve_asset(*context.assets, url_path(request.url), context.config.csp);
        if (!hit) {
            sink->respond({404, {{"Content-Type", "text/plain"}}, "not found"});
            return;
        }
        SchemeResponse r{200, {{"Content-Type", hit->mime}}, std::move(hit->bytes)};
        if (hit->csp) r.headers.emplace_back("Content-Security-Policy", *hit->csp);
        sink->respond(std::move(r));
        return;
    }
    if (auto s = sync_schemes.find(scheme); s != sync_schemes.end()) {
        sink->respond(s->second(app(), request));
        return;
    }
    if (auto s = async_schemes.find(scheme); s != async_schemes.end()) {
        s->second(app(), std::move(request), Responder(std::move(sink)));
        return;
    }
    sink->respond({404, {{"Content-Type", "text/plain"}}, "unknown scheme"});
}

void Core::handle_ipc(SchemeRequest request, std::shared_ptr<Responder::Sink> sink) {
    if (request.method == "OPTIONS") {
        sink->respond({204,
                       {{"Access-Control-Allow-Origin", "*"},
                        {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                        {"Access-Control-Allow-Headers", "*"}},
                       {}});
        return;
    }
    std::string_view path = url_path(request.url);
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (path.starts_with('/')) path.remove_prefix(1);
    Invoke inv;
    inv.command = percent_decode(path);
    inv.headers = request.headers;

    // The page's origin: the request's own Origin header (the frame that made the call), else
    // the web view's address. Only the shell's own pages count as local; an opaque origin
    // ("null": sandboxed frames, data: documents) never does.
    std::string origin_url;
    if (auto o = find_header(request.headers, "origin")) {
        origin_url = std::string(*o);
    } else if (auto w = native_webview(request.webview_label)) {
        origin_url = w->url();
    }
    inv.origin = Origin{is_local_url(origin_url), origin_url};

    auto ctx = std::make_shared<InvokeContext>();
    ctx->core = weak_from_this();
    ctx->webview_label = request.webview_label;
    ctx->window_label = request.window_label;
    inv.context = ctx;
    inv.reply = Reply([sink](Response r) { answer(sink, std::move(r)); }, inv.command);

    auto content_type = find_header(request.headers, "content-type").value_or("");
    if (content_type.starts_with("application/json")) {
        if (request.body.empty()) {
            inv.body = json::Value::object();
        } else {
            auto v = json::parse(request.body);
            if (!v) {
                inv.reply.error(std::string_view("Invalid invoke body: " + v.error().to_string()));
                return;
            }
            inv.body = std::move(*v);
        }
    } else {
        inv.body = std::move(request.body);
    }

    Caller caller{request.webview_label, request.window_label, inv.origin.local, origin_url};
    auto grants = context.authority.check(inv.command, caller);
    if (!grants) {
        inv.reply.error(std::string_view(grants.error()));
        return;
    }
    inv.grants = std::move(*grants);
    dispatch(std::move(inv));
}

void Core::dispatch(Invoke inv) {
    if (inv.command.starts_with("plugin:")) {
        std::string_view rest = std::string_view(inv.command).substr(7);
        auto bar = rest.find('|');
        std::string area(rest.substr(0, bar));
        std::string name(bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1));
        std::string full = inv.command;
        if (core_command(area, name, inv)) return;
        for (auto& p : plugins) {
            if (p.name != area || !p.command) continue;
            Reply reply = inv.reply;
            inv.command = name;
            if (p.command(inv)) return;
            reply.error(std::string_view("Command " + full + " not found"));
            return;
        }
        inv.reply.error(std::string_view("Command " + full + " not found"));
        return;
    }
    Reply reply = inv.reply;
    std::string name = inv.command;
    if (!invoke_handler || !invoke_handler(std::move(inv))) {
        reply.error(std::string_view("Command " + name + " not found"));
    }
}

bool Core::send_channel(const std::string& webview, std::uint64_t id, std::uint64_t index,
                        std::string text) {
    if (!native_webview(webview)) return false;
    std::string message;
    if (text.size() > channel_inline_limit) {
        {
            std::lock_guard lock(channel_mu_);
            channel_store_[{webview, id, index}] = std::move(text);
        }
        message = "{\"kind\":\"channel\",\"id\":" + std::to_string(id)
                  + ",\"index\":" + std::to_string(index) + ",\"fetch\":true}";
    } else {
        message = "{\"kind\":\"channel\",\"id\":" + std::to_string(id)
                  + ",\"index\":" + std::to_string(index) + ",\"message\":" + text + "}";
    }
    std::weak_ptr<Core> weak = weak_from_this();
    return post([weak, webview, message = std::move(message)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto w = self->native_webview(webview)) w->deliver(message);
    });
}

// ---------------------------------------------------------------------------------------------
// Events

Status Core::emit(std::optional<std::string> target, std::string event, json::Value payload) {
    std::vector<std::shared_ptr<EventHandler>> handlers;
    std::vector<std::pair<std::string, std::uint64_t>> deliveries;
    {
        std::lock_guard lock(events_mu_);
        for (const auto& l : backend_listeners_) {
            if (l.event == event) handlers.push_back(l.handler);
        }
        for (const auto& l : page_listeners_) {
            if (l.event != event) continue;
            if (target && l.webview != *target && window_of(l.webview) != *target) continue;
            deliveries.emplace_back(l.webview, l.handler);
        }
    }
    for (const auto& h : handlers)
        (*h)(Event{event, payload, 0});
    std::string payload_text = json::to_string(payload);
    std::string event_text;
    json::write_string(event_text, event);
    for (const auto& [webview, handler] : deliveries) {
        std::string message = "{\"kind\":\"event\",\"handler\":" + std::to_string(handler)
                              + ",\"event\":" + event_text + ",\"payload\":" + payload_text + "}";
        std::weak_ptr<Core> weak = weak_from_this();
        if (!post([weak, webview, message = std::move(message)] {
                auto self = weak.lock();
                if (!self) return;
                if (auto w = self->native_webview(webview)) w->deliver(message);
            })) {
            return fail("the event loop is not running");
        }
    }
    return {};
}

std::uint64_t Core::listen(std::string event, EventHandler handler) {
    std::lock_guard lock(events_mu_);
    std::uint64_t id = next_listener_++;
    backend_listeners_.push_back(
        {id, std::move(event), std::make_shared<EventHandler>(std::move(handler))});
    return id;
}

void Core::unlisten(std::uint64_t id) {
    std::lock_guard lock(events_mu_);
    std::erase_if(backend_listeners_, [&](const BackendListener& l) { return l.id == id; });
}

// ---------------------------------------------------------------------------------------------
// Run loop

void Core::run_event(RunEvent event) {
    if (!event.prevented_) event.prevented_ = std::make_shared<bool>(false);
    App a = app();
    for (const auto& p : plugins) {
        if (p.on_run_event) p.on_run_event(a, event);
    }
    if (on_run_event_) on_run_event_(a, event);
}

int Core::run(std::function<void(const App&, const RunEvent&)> on_event) {
    on_run_event_ = std::move(on_event);
    set_main_thread();
    running_ = true;
    std::weak_ptr<Core> weak = weak_from_this();
    post([weak] {
        auto self = weak.lock();
        if (!self) return;
        App a = self->app();
        for (const auto& p : self->plugins) {
            if (p.ready) p.ready(a);
        }
        if (self->setup_hook) {
            if (auto s = self->setup_hook(a); !s) {
                std::fprintf(stderr, "setup hook failed: %s\n", s.error().c_str());
                self->request_exit(1);
                return;
            }
        }
        RunEvent r;
        r.kind = RunEvent::Kind::ready;
        self->run_event(r);
    });
    backend->run();
    running_ = false;
    RunEvent r;
    r.kind = RunEvent::Kind::exit;
    r.code = exit_code_;
    run_event(r);
    return exit_code_;
}

void Core::request_exit(int code) {
    std::weak_ptr<Core> weak = weak_from_this();
    post([weak, code] {
        auto self = weak.lock();
        if (!self || self->exiting_.exchange(true)) return;
        RunEvent r;
        r.kind = RunEvent::Kind::exit_requested;
        r.code = code;
        self->run_event(r);
        self->exit_code_ = code;
        self->backend->quit();
    });
}

void Core::restart() {
    auto exec_self = [](std::vector<std::string> argv) {
        std::vector<char*> ptrs;
        for (auto& a : argv)
            ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        std::fflush(nullptr);
        ::execv("/proc/self/exe", ptrs.data());
        std::fprintf(stderr, "Could not restart: %s\n", std::strerror(errno));
        std::_Exit(1);
    };
    std::vector<std::string> argv = args;
    if (argv.empty()) argv.push_back("/proc/self/exe");
    auto work = [this, argv, exec_self] {
        exiting_ = true;
        RunEvent r;
        r.kind = RunEvent::Kind::exit;
        r.code = 0;
        run_event(r);
        exec_self(argv);
    };
    if (is_main() || !post(work)) work();
    for (;;)
        ::pause();
}

}  // namespace webshell::detail
