// The GTK 3 / WebKitGTK 4.1 back end. Pages are served under custom schemes registered on each
// web context (the page scheme, the IPC scheme and the application's own schemes); script runs
// in pages through webkit_web_view_evaluate_javascript.
#include "core/core.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <gio/gunixinputstream.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace webshell::detail {

namespace fs = std::filesystem;

namespace {

class GtkBackendImpl;

// G_CALLBACK as a function: lambdas with commas cannot pass through the macro.
template <class F>
GCallback to_cb(F f) {
    return reinterpret_cast<GCallback>(f);
}

std::string g_error_text(GError* err, const char* fallback) {
    std::string s = err && err->message ? err->message : fallback;
    if (err) g_error_free(err);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Scheme responses

class SchemeSink final : public Responder::Sink, public std::enable_shared_from_this<SchemeSink> {
  public:
    SchemeSink(GtkBackendImpl& b, WebKitURISchemeRequest* r)
        : backend_(b), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~SchemeSink() override;
    void respond(SchemeResponse response) override;
    std::shared_ptr<ResponseStream> stream(int status, Headers headers,
                                           std::optional<std::uint64_t> length) override;

  private:
    void finish(GInputStream* body, gint64 length, int status, const Headers& headers);
    GtkBackendImpl& backend_;
    WebKitURISchemeRequest* request_;
    std::atomic<bool> answered_{false};
};

class SocketStream final : public ResponseStream {
  public:
    explicit SocketStream(int fd) : fd_(fd) {}
    ~SocketStream() override { finish(); }
    bool write(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        while (fd_ >= 0 && !bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return fd_ >= 0;
    }
    void finish() override {
        std::lock_guard lock(mu_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    std::mutex mu_;
    int fd_;
};

// ---------------------------------------------------------------------------------------------
// Web views

// The download object stays alive through WebKit's own reference; ours is not needed.
void webkit_download_unref_safe(WebKitDownload* d) {
    if (d) g_object_unref(d);
}

std::string context_action(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item)) return "separator";
    switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
            return "copy-link";
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            return "open-link-in-new-window";
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
            return "download-link";
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
            return "open-image-in-new-window";
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
            return "download-image";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
            return "copy-image";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
            return "copy-image-link";
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
            return "open-media-in-new-window";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
            return "copy-media-link";
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            return "download-media";
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
            return "media-controls";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            return "copy";
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            return "cut";
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            return "paste";
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
            return "paste-as-plain-text";
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return "select-all";
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return "inspect-element";
        default:
            return "other";
    }
}

const char* label_of(WebKitWebView* v) {
    const char* l =
        v ? static_cast<const char*>(g_object_get_data(G_OBJECT(v), "webshell-label")) : nullptr;
    return l ? l : "";
}

// A download's description, kept on the download object between its signals.
struct DownloadState {
    DownloadInfo info;
    std::filesystem::path destination;
    bool reported = false;
};

void watch_download(Core* core, WebKitDownload* download) {
    auto* st = new DownloadState();
    WebKitURIRequest* req = webkit_download_get_request(download);
    st->info.url = req ? webkit_uri_request_get_uri(req) : "";
    st->info.webview_label = label_of(webkit_download_get_web_view(download));
    g_object_set_data_full(G_OBJECT(download), "webshell-download", st,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination",
                     to_cb(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                         auto* core = static_cast<Core*>(data);
                         auto* st = static_cast<DownloadState*>(
                             g_object_get_data(G_OBJECT(d), "webshell-download"));
                         st->info.suggested_name = suggested ? suggested : "";
                         if (WebKitURIResponse* r = webkit_download_get_response(d)) {
                             st->info.status = webkit_uri_response_get_status_code(r);
                             if (guint64 n = webkit_uri_response_get_content_length(r))
                                 st->info.content_length = n;
                         }
                         auto choice = core->download_destination(st->info);
                         if (!choice) return FALSE;  // the web view's own default
                         if (!*choice) {
                             webkit_download_cancel(d);
                             return TRUE;
                         }
                         st->destination = **choice;
                         gchar* uri = g_filename_to_uri(st->destination.c_str(), nullptr, nullptr);
                         webkit_download_set_destination(d, uri);
                         g_free(uri);
                         return TRUE;
                     }),
                     core);
    auto done = [](WebKitDownload* d, Core* core, bool ok, std::string error) {
        auto* st = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "webshell-download"));
        if (!st || st->reported) return;
        st->reported = true;
        if (st->destination.empty()) {
            if (const char* dest = webkit_download_get_destination(d)) {
                if (gchar* f = g_filename_from_uri(dest, nullptr, nullptr)) {
                    st->destination = f;
                    g_free(f);
                } else {
                    st->destination = dest;
                }
            }
        }
        core->download_done(st->info, DownloadOutcome{ok, st->destination, std::move(error)});
    };
    struct Ctx {
        Core* core;
        decltype(done) fn;
    };
    auto* ctx = new Ctx{core, done};
    g_signal_connect_data(
        download, "failed", to_cb(+[](WebKitDownload* d, GError* e, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            c->fn(d, c->core, false, e && e->message ? e->message : "download failed");
        }),
        ctx, nullptr, GConnectFlags(0));
    g_signal_connect_data(
        download, "finished", to_cb(+[](WebKitDownload* d, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            c->fn(d, c->core, true, {});
        }),
        ctx, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
}

class GWebview final : public NativeWebview {
  public:
    GWebview(GtkBackendImpl& b, WebKitWebView* view, std::string label)
        : backend_(b), view_(view), label_(std::move(label)) {
        g_object_ref(view_);
    }
    ~GWebview() override { g_object_unref(view_); }

    void deliver(const std::string& message) override {
        std::string script = "window.__WEBSHELL__&&window.__WEBSHELL__.deliver(" + message + ")";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    void eval(const std::string& script, std::function<void(Result<std::string>)> done) override {
        if (!done) {
            webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
            return;
        }
        auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::function<void(Result<std::string>)>> fn(
                    static_cast<std::function<void(Result<std::string>)>*>(data));
                GError* err = nullptr;
                JSCValue* v =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
                if (!v) return (*fn)(fail(g_error_text(err, "script failed")));
                char* json = jsc_value_to_json(v, 0);
                std::string out = json ? json : "null";
                g_free(json);
                g_object_unref(v);
                (*fn)(out);
            },
            cb);
    }
    Status navigate(const std::string& url) override {
        webkit_web_view_load_uri(view_, url.c_str());
        return {};
    }
    std::string url() override {
        const char* u = webkit_web_view_get_uri(view_);
        return u ? u : "";
    }
    Status reload() override {
        webkit_web_view_reload(view_);
        return {};
    }
    Status set_bounds(LogicalPosition p, LogicalSize s) override {
        GtkWidget* w = GTK_WIDGET(view_);
        gtk_widget_set_margin_start(w, static_cast<int>(p.x));
        gtk_widget_set_margin_top(w, static_cast<int>(p.y));
        gtk_widget_set_size_request(w, static_cast<int>(s.width), static_cast<int>(s.height));
        return {};
    }
    Status set_focus() override {
        gtk_widget_grab_focus(GTK_WIDGET(view_));
        return {};
    }
    Status set_visible(bool v) override {
        gtk_widget_set_visible(GTK_WIDGET(view_), v);
        return {};
    }
    Result<bool> is_focused() override { return bool(gtk_widget_has_focus(GTK_WIDGET(view_))); }
    void close() override { gtk_widget_destroy(GTK_WIDGET(view_)); }
    void* native() override { return view_; }
    Status set_devtools(bool enabled) override {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), enabled);
        return {};
    }
    Result<bool> devtools_enabled() override {
        return bool(
            webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_)));
    }
    Status open_devtools() override {
        if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_))) {
            return fail("the web inspector is not enabled for this web view");
        }
        webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
        return {};
    }
    Status start_download(const std::string& url) override {
        webkit_download_unref_safe(webkit_web_view_download_uri(view_, url.c_str()));
        return {};
    }
    Status execute(EditingCommand c) override {
        const char* cmd = nullptr;
        switch (c) {
            case EditingCommand::cut:
                cmd = WEBKIT_EDITING_COMMAND_CUT;
                break;
            case EditingCommand::copy:
                cmd = WEBKIT_EDITING_COMMAND_COPY;
                break;
            case EditingCommand::paste:
                cmd = WEBKIT_EDITING_COMMAND_PASTE;
                break;
            case EditingCommand::paste_as_plain_text:
                cmd = WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT;
                break;
            case EditingCommand::select_all:
                cmd = WEBKIT_EDITING_COMMAND_SELECT_ALL;
                break;
            case EditingCommand::undo:
                cmd = WEBKIT_EDITING_COMMAND_UNDO;
                break;
            case EditingCommand::redo:
                cmd = WEBKIT_EDITING_COMMAND_REDO;
                break;
        }
        webkit_web_view_execute_editing_command(view_, cmd);
        return {};
    }
    WebKitWebView* view() const { return view_; }

  private:
    GtkBackendImpl& backend_;
    WebKitWebView* view_;
    std::string label_;
};

// ---------------------------------------------------------------------------------------------
// Windows

struct MenuAction;
void run_menu_action(MenuAction* a);

class GWindow final : public NativeWindow {
  public:
    GWindow(GtkBackendImpl& b, const WindowConfig& c);
    ~GWindow() override;

    Status set_visible(bool v) override {
        if (v) {
            gtk_widget_show_all(window_);
        } else {
            gtk_widget_hide(window_);
        }
        return {};
    }
    Status set_focus() override {
        gtk_window_present(GTK_WINDOW(window_));
        return {};
    }
    Status set_minimized(bool m) override {
        if (m) {
            gtk_window_iconify(GTK_WINDOW(window_));
        } else {
            gtk_window_deiconify(GTK_WINDOW(window_));
        }
        return {};
    }
    Status set_maximized(bool m) override {
        if (m) {
            gtk_window_maximize(GTK_WINDOW(window_));
        } else {
            gtk_window_unmaximize(GTK_WINDOW(window_));
        }
        return {};
    }
    Status set_fullscreen(bool on) override {
        if (on) {
            gtk_window_fullscreen(GTK_WINDOW(window_));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(window_));
        }
        return {};
    }
    Status set_title(const std::string& t) override {
        gtk_window_set_title(GTK_WINDOW(window_), t.c_str());
        return {};
    }
    Status center() override;
    Status set_position(Position p) override {
        double s = scale();
        gtk_window_move(GTK_WINDOW(window_),
                        static_cast<int>(std::lround(p.logical ? p.x : p.x / s)),
                        static_cast<int>(std::lround(p.logical ? p.y : p.y / s)));
        return {};
    }
    Status set_size(Size sz) override {
        double s = scale();
        gtk_window_resize(
            GTK_WINDOW(window_),
            std::max(1, static_cast<int>(std::lround(sz.logical ? sz.width : sz.width / s))),
            std::max(1, static_cast<int>(std::lround(sz.logical ? sz.height : sz.height / s))));
        return {};
    }
    Status set_min_size(std::optional<Size> sz) override {
        GdkGeometry g{};
        double s = scale();
        if (sz) {
            g.min_width = static_cast<int>(std::lround(sz->logical ? sz->width : sz->width / s));
            g.min_height = static_cast<int>(std::lround(sz->logical ? sz->height : sz->height / s));
        }
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g,
                                      sz ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
        return {};
    }
    Status start_dragging() override {
        GdkDisplay* d = gtk_widget_get_display(window_);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
        return {};
    }
    Status request_user_attention(std::optional<UserAttention> kind) override {
        gtk_window_set_urgency_hint(GTK_WINDOW(window_), kind.has_value());
        return {};
    }
    Result<WindowState> state() override {
        WindowState s = flags_;
        s.visible = gtk_widget_get_visible(window_);
        s.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
        s.focused = gtk_window_is_active(GTK_WINDOW(window_));
        return s;
    }
    Result<PhysicalPosition> outer_position() override {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        double s = scale();
        return PhysicalPosition{static_cast<std::int32_t>(std::lround(x * s)),
                                static_cast<std::int32_t>(std::lround(y * s))};
    }
    Result<PhysicalPosition> inner_position() override {
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (!gw) return outer_position();
        int x = 0, y = 0;
        gdk_window_get_origin(gw, &x, &y);
        double s = scale();
        return PhysicalPosition{static_cast<std::int32_t>(std::lround(x * s)),
                                static_cast<std::int32_t>(std::lround(y * s))};
    }
    Result<PhysicalSize> inner_size() override {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        double s = scale();
        return PhysicalSize{static_cast<std::uint32_t>(std::lround(w * s)),
                            static_cast<std::uint32_t>(std::lround(h * s))};
    }
    Result<PhysicalSize> outer_size() override {
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (!gw) return inner_size();
        GdkRectangle r{};
        gdk_window_get_frame_extents(gw, &r);
        double s = scale();
        return PhysicalSize{static_cast<std::uint32_t>(std::lround(r.width * s)),
                            static_cast<std::uint32_t>(std::lround(r.height * s))};
    }
    Result<double> scale_factor() override { return scale(); }
    void destroy() override {
        if (window_) gtk_widget_destroy(window_);
    }
    Result<std::shared_ptr<NativeWebview>> add_webview(const WebviewConfig& c,
                                                       bool primary) override;
    void set_menu(const Menu* menu) override;

    double scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }
    GtkWidget* widget() const { return window_; }
    WebKitWebView* primary_view() const { return primary_; }
    void forget() { window_ = nullptr; }

    std::string label;
    WindowState flags_;
    bool closing_ = false;
    // Accelerators GTK keeps for itself (Tab combinations): matched in key-press-event.
    struct ManualAccel {
        guint key;
        GdkModifierType mods;
        void* action;  // MenuAction*, owned by its menu item's signal
    };
    std::vector<ManualAccel> manual_accels;

  private:
    GtkBackendImpl& b_;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    WebKitWebView* primary_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The back end

struct Notification {
    NotifyNotification* n = nullptr;
    std::function<void(NotificationOutcome)> outcome;
    bool activated = false;
};

class GtkBackendImpl final : public Backend {
  public:
    Core* core = nullptr;

    ~GtkBackendImpl() override {
        for (auto& [id, n] : notifications_) {
            g_signal_handlers_disconnect_by_data(n->n, n.get());
            g_object_unref(n->n);
        }
        auto windows = windows_;
        for (auto& w : windows) {
            if (auto s = w.lock()) {
                if (GtkWidget* widget = s->widget()) {
                    g_signal_handlers_disconnect_by_data(widget, s.get());
                    s->forget();
                    gtk_widget_destroy(widget);
                }
            }
        }
        for (auto& [k, c] : contexts_)
            g_object_unref(c);
    }

    Status start(Core& c) override {
        core = &c;
        if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not open a display");
        notify_init(c.context.config.product_name.empty() ? "webshell"
                                                          : c.context.config.product_name.c_str());
        return {};
    }

    void run() override {
        gtk_main();
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mu_);
        ended_ = true;
        dropped.swap(queue_);
    }
    void quit() override { gtk_main_quit(); }

    void close() override {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mu_);
        ended_ = true;
        dropped.swap(queue_);
    }
    bool post(std::function<void()> work) override {
        std::lock_guard lock(mu_);
        if (ended_) return false;
        queue_.push_back(std::move(work));
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackendImpl::drain, this, nullptr);
        }
        return true;
    }

    Result<std::shared_ptr<NativeWindow>> create_window(const WindowConfig& config) override {
        auto w = std::make_shared<GWindow>(*this, config);
        windows_.push_back(w);
        return std::shared_ptr<NativeWindow>(w);
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> out;
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return out;
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle g{}, wa{};
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &wa);
            int s = gdk_monitor_get_scale_factor(m);
            const char* model = gdk_monitor_get_model(m);
            out.push_back(Monitor{
                model ? model : "monitor-" + std::to_string(i),
                {g.x * s, g.y * s},
                {std::uint32_t(g.width * s), std::uint32_t(g.height * s)},
                {{wa.x * s, wa.y * s}, {std::uint32_t(wa.width * s), std::uint32_t(wa.height * s)}},
                double(s)});
        }
        return out;
    }
    std::optional<std::size_t> primary_monitor() override {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return std::nullopt;
        GdkMonitor* p = gdk_display_get_primary_monitor(d);
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            if (gdk_display_get_monitor(d, i) == p) return std::size_t(i);
        }
        return std::nullopt;
    }
    PhysicalPosition cursor_position() override {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return {};
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
        int s = m ? gdk_monitor_get_scale_factor(m) : 1;
        return {x * s, y * s};
    }

    Status clipboard_write(const ClipboardData& d) override;
    Result<std::string> clipboard_read_text() override {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gchar* text = gtk_clipboard_wait_for_text(cb);
        if (!text) return fail("the clipboard holds no text");
        std::string out = text;
        g_free(text);
        return out;
    }
    Status clipboard_clear() override {
        gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        return {};
    }

    Result<bool> message(const MessageDialog& d) override {
        GtkMessageType type = d.kind == MessageDialog::Kind::error     ? GTK_MESSAGE_ERROR
                              : d.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                                                                       : GTK_MESSAGE_INFO;
        GtkButtonsType buttons = d.buttons == MessageDialog::Buttons::ok_cancel
                                     ? GTK_BUTTONS_OK_CANCEL
                                 : d.buttons == MessageDialog::Buttons::yes_no ? GTK_BUTTONS_YES_NO
                                                                               : GTK_BUTTONS_OK;
        GtkWidget* dialog = gtk_message_dialog_new(active_window(), GTK_DIALOG_MODAL, type, buttons,
                                                   "%s", d.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    }

    Result<std::optional<fs::path>> file_dialog(FileDialogKind kind, const FileDialog& d) override {
        GtkFileChooserAction action = kind == FileDialogKind::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : kind == FileDialogKind::folder
                                          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(d.title.c_str(), active_window(), action, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        if (kind == FileDialogKind::save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (d.start) {
            if (kind == FileDialogKind::save && !fs::is_directory(*d.start)) {
                gtk_file_chooser_set_current_folder(fc, d.start->parent_path().c_str());
                gtk_file_chooser_set_current_name(fc, d.start->filename().c_str());
            } else {
                gtk_file_chooser_set_current_folder(fc, d.start->c_str());
            }
        }
        for (const auto& f : d.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& e : f.extensions)
                gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
        gint r = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
        std::optional<fs::path> out;
        if (r == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(fc)) {
                out = fs::path(name);
                g_free(name);
            }
        }
        g_object_unref(chooser);
        return out;
    }

    Status notify(const NotificationRequest& r,
                  std::function<void(NotificationOutcome)> outcome) override {
        auto entry = std::make_shared<Notification>();
        entry->n = notify_notification_new(r.title.c_str(), r.body.c_str(), nullptr);
        entry->outcome = std::move(outcome);
        notify_notification_add_action(
            entry->n, "default", "Open",
            [](NotifyNotification*, char*, gpointer data) {
                static_cast<Notification*>(data)->activated = true;
            },
            entry.get(), nullptr);
        std::string id = r.id;
        g_signal_connect(
            entry->n, "closed", to_cb(+[](NotifyNotification*, gpointer data) {
                auto* e = static_cast<Notification*>(data);
                if (!e->outcome) return;
                auto fn = std::move(e->outcome);
                e->outcome = nullptr;
                fn(NotificationOutcome{e->activated ? NotificationOutcome::Kind::activated
                                                    : NotificationOutcome::Kind::closed,
                                       {}});
            }),
            entry.get());
        GError* err = nullptr;
        if (!notify_notification_show(entry->n, &err)) {
            g_signal_handlers_disconnect_by_data(entry->n, entry.get());
            g_object_unref(entry->n);
            return fail(g_error_text(err, "the notification could not be shown"));
        }
        if (auto old = notifications_.find(id); old != notifications_.end()) {
            g_signal_handlers_disconnect_by_data(old->second->n, old->second.get());
            g_object_unref(old->second->n);
        }
        notifications_[id] = entry;
        return {};
    }
    Status remove_notification(std::string_view id) override {
        auto it = notifications_.find(std::string(id));
        if (it == notifications_.end()) return {};
        auto e = it->second;
        notifications_.erase(it);
        notify_notification_close(e->n, nullptr);
        g_signal_handlers_disconnect_by_data(e->n, e.get());
        g_object_unref(e->n);
        if (e->outcome) e->outcome(NotificationOutcome{NotificationOutcome::Kind::closed, {}});
        return {};
    }
    Result<std::string> notification_permission() override {
        char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
        bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
        g_free(name);
        g_free(vendor);
        g_free(version);
        g_free(spec);
        return std::string(ok ? "granted" : "denied");
    }

    WebKitWebContext* context_for(const WebviewConfig& c);
    GtkWindow* active_window() {
        for (auto& w : windows_) {
            if (auto s = w.lock();
                s && s->widget() && gtk_window_is_active(GTK_WINDOW(s->widget()))) {
                return GTK_WINDOW(s->widget());
            }
        }
        return nullptr;
    }

  private:
    static gboolean drain(gpointer self) {
        auto* b = static_cast<GtkBackendImpl*>(self);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(b->mu_);
            batch.swap(b->queue_);
            b->scheduled_ = false;
        }
        for (auto& work : batch)
            work();
        return G_SOURCE_REMOVE;
    }

    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    bool ended_ = false;
    std::vector<std::weak_ptr<GWindow>> windows_;
    std::map<std::string, WebKitWebContext*> contexts_;
    std::map<std::string, std::shared_ptr<Notification>> notifications_;
};

// ---- scheme sink

SchemeSink::~SchemeSink() {
    if (!answered_.exchange(true)) {
        WebKitURISchemeRequest* r = request_;
        auto& b = backend_;
        auto finish = [r] {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no response");
            webkit_uri_scheme_request_finish_error(r, err);
            g_error_free(err);
            g_object_unref(r);
        };
        if (!b.core || !b.core->is_main()) {
            if (!b.post(finish)) g_object_unref(r);
        } else {
            finish();
        }
        return;
    }
    g_object_unref(request_);
}

void SchemeSink::finish(GInputStream* body, gint64 length, int status, const Headers& headers) {
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length);
    const char* reason = soup_status_get_phrase(static_cast<guint>(status));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) {
        if (g_ascii_strcasecmp(k.c_str(), "content-type") == 0) {
            webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        }
        soup_message_headers_append(h, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request_, resp);
    g_object_unref(resp);
    g_object_unref(body);
}

void SchemeSink::respond(SchemeResponse r) {
    if (answered_.exchange(true)) return;
    auto self = shared_from_this();
    auto work = [self, r = std::move(r)]() mutable {
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        self->finish(in, static_cast<gint64>(r.body.size()), r.status, r.headers);
    };
    if (backend_.core->is_main()) {
        work();
    } else {
        backend_.post(std::move(work));
    }
}

std::shared_ptr<ResponseStream> SchemeSink::stream(int status, Headers headers,
                                                   std::optional<std::uint64_t> length) {
    if (answered_.exchange(true)) return nullptr;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    auto self = shared_from_this();
    auto work = [self, rfd = fds[0], status, headers = std::move(headers), length] {
        GInputStream* in = g_unix_input_stream_new(rfd, TRUE);
        self->finish(in, length ? static_cast<gint64>(*length) : -1, status, headers);
    };
    if (backend_.core->is_main()) {
        work();
    } else if (!backend_.post(std::move(work))) {
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    return std::make_shared<SocketStream>(fds[1]);
}

// ---- contexts and web views

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* b = static_cast<GtkBackendImpl*>(data);
    SchemeRequest r;
    r.url = webkit_uri_scheme_request_get_uri(request);
    if (const char* m = webkit_uri_scheme_request_get_http_method(request)) r.method = m;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char *name, *value;
        while (soup_message_headers_iter_next(&it, &name, &value))
            r.headers.emplace_back(name, value);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        char buf[64 * 1024];
        for (;;) {
            gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
            if (n <= 0) break;
            r.body.append(buf, static_cast<std::size_t>(n));
        }
        g_object_unref(body);
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view) {
        if (const char* l =
                static_cast<const char*>(g_object_get_data(G_OBJECT(view), "webshell-label"))) {
            r.webview_label = l;
        }
        if (const char* w =
                static_cast<const char*>(g_object_get_data(G_OBJECT(view), "webshell-window"))) {
            r.window_label = w;
        }
    }
    std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    b->core->handle_scheme(scheme, std::move(r), std::make_shared<SchemeSink>(*b, request));
}

WebKitWebContext* GtkBackendImpl::context_for(const WebviewConfig& c) {
    std::string key = c.incognito ? "\x01incognito:" + c.label
                                  : (c.data_directory ? c.data_directory->string() : std::string());
    if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;
    WebKitWebsiteDataManager* manager;
    if (c.incognito) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        fs::path base;
        if (c.data_directory) {
            base = *c.data_directory;
        } else if (auto d = Paths(core->context.config.identifier).app_data_dir()) {
            base = *d / "webview";
        } else {
            base = fs::temp_directory_path() / (core->context.config.identifier + "-webview");
        }
        fs::path cache = base / "cache";
        manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
    }
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    std::vector<std::string> schemes = {std::string(ipc_scheme), core->context.page_scheme};
    for (const auto& [s, h] : core->sync_schemes)
        schemes.push_back(s);
    for (const auto& [s, h] : core->async_schemes)
        schemes.push_back(s);
    for (const auto& s : schemes) {
        webkit_web_context_register_uri_scheme(ctx, s.c_str(), on_scheme_request, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
    }
    g_signal_connect(ctx, "download-started",
                     to_cb(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
                         watch_download(static_cast<Core*>(data), d);
                     }),
                     core);
    contexts_[key] = ctx;
    return ctx;
}

Result<std::shared_ptr<NativeWebview>> GWindow::add_webview(const WebviewConfig& c, bool primary) {
    WebKitWebContext* ctx = b_.context_for(c);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    for (const auto& s : c.init_scripts) {
        WebKitUserScript* us =
            webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_set_data_full(G_OBJECT(view), "webshell-label", g_strdup(c.label.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(view), "webshell-window", g_strdup(label.c_str()), g_free);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, c.devtools);
    if (!c.user_agent.empty()) webkit_settings_set_user_agent(settings, c.user_agent.c_str());
    if (c.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    Core* core = b_.core;
    g_signal_connect(
        view, "load-changed", to_cb(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
            auto* core = static_cast<Core*>(data);
            const char* l =
                static_cast<const char*>(g_object_get_data(G_OBJECT(v), "webshell-label"));
            const char* u = webkit_web_view_get_uri(v);
            if (!l) return;
            if (e == WEBKIT_LOAD_STARTED)
                core->on_page_load(l, u ? u : "", PageLoad::Phase::started);
            if (e == WEBKIT_LOAD_FINISHED)
                core->on_page_load(l, u ? u : "", PageLoad::Phase::finished);
        }),
        core);
    g_signal_connect(view, "decide-policy",
                     to_cb(+[](WebKitWebView* v, WebKitPolicyDecision* d,
                               WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                             && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             return FALSE;
                         }
                         auto* core = static_cast<Core*>(data);
                         auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                         WebKitNavigationAction* action =
                             webkit_navigation_policy_decision_get_navigation_action(nd);
                         WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                         const char* uri = webkit_uri_request_get_uri(req);
                         const char* l = static_cast<const char*>(
                             g_object_get_data(G_OBJECT(v), "webshell-label"));
                         bool ok = core->allow_navigation(l ? l : "", uri ? uri : "");
                         // New windows are never opened by the shell; the hook has had its say.
                         if (!ok || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(d);
                         } else {
                             webkit_policy_decision_use(d);
                         }
                         return TRUE;
                     }),
                     core);
    g_signal_connect(
        view, "context-menu",
        to_cb(+[](WebKitWebView* v, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                  gpointer data) -> gboolean {
            auto* core = static_cast<Core*>(data);
            ContextMenuTarget target;
            if (hit) {
                if (const char* u = webkit_hit_test_result_get_link_uri(hit)) target.link_uri = u;
                if (const char* u = webkit_hit_test_result_get_image_uri(hit)) target.image_uri = u;
                if (const char* u = webkit_hit_test_result_get_media_uri(hit)) target.media_uri = u;
                target.editable = webkit_hit_test_result_context_is_editable(hit);
            }
            std::vector<ContextMenuItem> items;
            std::size_t i = 0;
            for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next, ++i) {
                items.push_back({context_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)), i});
            }
            auto kept = core->filter_context_menu(label_of(v), target, items);
            std::vector<bool> keep(items.size(), false);
            for (const auto& k : kept) {
                if (k.index < keep.size()) keep[k.index] = true;
            }
            for (std::size_t j = items.size(); j-- > 0;) {
                if (keep[j]) continue;
                auto* item = WEBKIT_CONTEXT_MENU_ITEM(
                    g_list_nth_data(webkit_context_menu_get_items(menu), static_cast<guint>(j)));
                webkit_context_menu_remove(menu, item);
            }
            return FALSE;
        }),
        core);
    g_signal_connect(view, "button-press-event",
                     to_cb(+[](GtkWidget* v, GdkEventButton* ev, gpointer data) -> gboolean {
                         if (ev->button != 8 && ev->button != 9) return FALSE;
                         return static_cast<Core*>(data)->mouse_button(label_of(WEBKIT_WEB_VIEW(v)),
                                                                       ev->button);
                     }),
                     core);
    GtkWidget* w = GTK_WIDGET(view);
    if (primary) {
        primary_ = view;
        gtk_container_add(GTK_CONTAINER(overlay_), w);
    } else {
        gtk_widget_set_halign(w, GTK_ALIGN_START);
        gtk_widget_set_valign(w, GTK_ALIGN_START);
        gtk_widget_set_margin_start(w, static_cast<int>(c.position.x));
        gtk_widget_set_margin_top(w, static_cast<int>(c.position.y));
        gtk_widget_set_size_request(w, static_cast<int>(c.size.width),
                                    static_cast<int>(c.size.height));
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), w);
        gtk_widget_show(w);
    }
    auto native = std::make_shared<GWebview>(b_, view, c.label);
    webkit_web_view_load_uri(view, c.url.c_str());
    return std::shared_ptr<NativeWebview>(native);
}

// ---- windows

GWindow::GWindow(GtkBackendImpl& b, const WindowConfig& c) : label(c.label), b_(b) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, c.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_window_set_resizable(win, c.resizable);
    gtk_window_set_decorated(win, c.decorations);
    gtk_window_set_keep_above(win, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
    gtk_window_set_accept_focus(win, c.focused);
    gtk_window_set_deletable(win, c.closable);
    if (c.min_width || c.min_height || c.max_width || c.max_height) {
        GdkGeometry g{};
        int hints = 0;
        if (c.min_width || c.min_height) {
            g.min_width = static_cast<int>(c.min_width.value_or(0));
            g.min_height = static_cast<int>(c.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (c.max_width || c.max_height) {
            g.max_width = static_cast<int>(c.max_width.value_or(G_MAXSHORT));
            g.max_height = static_cast<int>(c.max_height.value_or(G_MAXSHORT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(win, nullptr, &g, GdkWindowHints(hints));
    }
    if (c.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, v);
        gtk_widget_set_app_paintable(window_, TRUE);
    }
    if (c.x && c.y) {
        gtk_window_move(win, static_cast<int>(*c.x), static_cast<int>(*c.y));
    } else if (c.center) {
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }
    if (c.maximized) gtk_window_maximize(win);
    if (c.fullscreen) gtk_window_fullscreen(win);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    overlay_ = gtk_overlay_new();
    gtk_box_pack_end(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show(box_);
    gtk_widget_show(overlay_);

    g_signal_connect(window_, "delete-event",
                     to_cb(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<GWindow*>(data);
                         WindowEvent e;
                         e.kind = WindowEvent::Kind::close_requested;
                         if (self->b_.core->on_window_event(self->label, e)) self->destroy();
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", to_cb(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GWindow*>(data);
                         self->window_ = nullptr;
                         Core* core = self->b_.core;
                         std::string l = self->label;
                         core->post([core, l] { core->on_window_destroyed(l); });
                     }),
                     this);
    g_signal_connect(window_, "configure-event",
                     to_cb(+[](GtkWidget*, GdkEventConfigure* ev, gpointer data) -> gboolean {
                         auto* self = static_cast<GWindow*>(data);
                         double s = self->scale();
                         WindowEvent moved;
                         moved.kind = WindowEvent::Kind::moved;
                         moved.position = {static_cast<std::int32_t>(ev->x * s),
                                           static_cast<std::int32_t>(ev->y * s)};
                         self->b_.core->on_window_event(self->label, moved);
                         WindowEvent resized;
                         resized.kind = WindowEvent::Kind::resized;
                         resized.size = {static_cast<std::uint32_t>(ev->width * s),
                                         static_cast<std::uint32_t>(ev->height * s)};
                         self->b_.core->on_window_event(self->label, resized);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     to_cb(+[](GtkWidget*, GdkEventWindowState* ev, gpointer data) -> gboolean {
                         auto* self = static_cast<GWindow*>(data);
                         auto st = ev->new_window_state;
                         self->flags_.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
                         self->flags_.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
                         self->flags_.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
                         return FALSE;
                     }),
                     this);
    auto focus = +[](GtkWidget*, GdkEventFocus* ev, gpointer data) -> gboolean {
        auto* self = static_cast<GWindow*>(data);
        WindowEvent e;
        e.kind = WindowEvent::Kind::focused;
        e.focused = ev->in;
        self->b_.core->on_window_event(self->label, e);
        return FALSE;
    };
    g_signal_connect(window_, "key-press-event",
                     to_cb(+[](GtkWidget*, GdkEventKey* ev, gpointer data) -> gboolean {
                         auto* self = static_cast<GWindow*>(data);
                         guint key = gdk_keyval_to_lower(ev->keyval);
                         if (key == GDK_KEY_ISO_Left_Tab) key = GDK_KEY_Tab;
                         auto mods =
                             GdkModifierType(ev->state & gtk_accelerator_get_default_mod_mask());
                         for (const auto& a : self->manual_accels) {
                             if (a.key == key && a.mods == mods) {
                                 run_menu_action(static_cast<MenuAction*>(a.action));
                                 return TRUE;
                             }
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event", to_cb(focus), this);
    g_signal_connect(window_, "focus-out-event", to_cb(focus), this);
    g_signal_connect(window_, "notify::scale-factor",
                     to_cb(+[](GObject*, GParamSpec*, gpointer data) {
                         auto* self = static_cast<GWindow*>(data);
                         WindowEvent e;
                         e.kind = WindowEvent::Kind::scale_factor_changed;
                         e.scale_factor = self->scale();
                         if (auto s = self->inner_size()) e.size = *s;
                         self->b_.core->on_window_event(self->label, e);
                     }),
                     this);
}

GWindow::~GWindow() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    if (accel_) g_object_unref(accel_);
}

Status GWindow::center() {
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return {};
    GdkRectangle wa{};
    gdk_monitor_get_workarea(m, &wa);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_move(GTK_WINDOW(window_), wa.x + (wa.width - w) / 2, wa.y + (wa.height - h) / 2);
    return {};
}

// ---- menus

struct MenuAction {
    GWindow* window;
    Core* core;
    MenuItem item;
};

void run_menu_action(MenuAction* a) {
    if (a->item.kind == MenuItem::Kind::item) return a->core->on_menu_event(a->item.id);
    WebKitWebView* view = a->window->primary_view();
    auto edit = [&](const char* cmd) {
        if (view) webkit_web_view_execute_editing_command(view, cmd);
    };
    GtkWindow* win = a->window->widget() ? GTK_WINDOW(a->window->widget()) : nullptr;
    switch (a->item.predefined) {
        case Predefined::undo:
            return edit(WEBKIT_EDITING_COMMAND_UNDO);
        case Predefined::redo:
            return edit(WEBKIT_EDITING_COMMAND_REDO);
        case Predefined::cut:
            return edit(WEBKIT_EDITING_COMMAND_CUT);
        case Predefined::copy:
            return edit(WEBKIT_EDITING_COMMAND_COPY);
        case Predefined::paste:
            return edit(WEBKIT_EDITING_COMMAND_PASTE);
        case Predefined::select_all:
            return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        case Predefined::close_window: {
            WindowEvent e;
            e.kind = WindowEvent::Kind::close_requested;
            if (a->core->on_window_event(a->window->label, e)) a->window->destroy();
            return;
        }
        case Predefined::minimize:
            if (win) gtk_window_iconify(win);
            return;
        case Predefined::maximize:
            if (win) {
                if (a->window->flags_.maximized) {
                    gtk_window_unmaximize(win);
                } else {
                    gtk_window_maximize(win);
                }
            }
            return;
        case Predefined::fullscreen:
            if (win) {
                if (a->window->flags_.fullscreen) {
                    gtk_window_unfullscreen(win);
                } else {
                    gtk_window_fullscreen(win);
                }
            }
            return;
        case Predefined::hide:
            if (win) gtk_widget_hide(GTK_WIDGET(win));
            return;
        case Predefined::quit:
            return a->core->request_exit(0);
        default:
            return;
    }
}

// GTK mnemonics use "_" where menu texts use "&".
std::string mnemonic(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += "__";
        } else if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') {
            out += '&';
            ++i;
        } else if (text[i] == '&') {
            out += '_';
        } else {
            out += text[i];
        }
    }
    return out;
}

void build_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, GWindow* window,
                Core* core, GtkAccelGroup* accel) {
    for (const auto& item : items) {
        GtkWidget* w;
        if (item.kind == MenuItem::Kind::predefined && item.predefined == Predefined::separator) {
            w = gtk_separator_menu_item_new();
        } else {
            w = gtk_menu_item_new_with_mnemonic(mnemonic(item.text).c_str());
            gtk_widget_set_sensitive(w, item.enabled);
            if (item.kind == MenuItem::Kind::submenu) {
                GtkWidget* sub = gtk_menu_new();
                gtk_menu_set_accel_group(GTK_MENU(sub), accel);
                build_menu(GTK_MENU_SHELL(sub), item.items, window, core, accel);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
            } else {
                auto* action = new MenuAction{window, core, item};
                g_signal_connect_data(
                    w, "activate", to_cb(+[](GtkMenuItem*, gpointer data) {
                        run_menu_action(static_cast<MenuAction*>(data));
                    }),
                    action, [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); },
                    GConnectFlags(0));
                if (!item.accelerator.empty()) {
                    if (auto acc = parse_accelerator(item.accelerator)) {
                        guint key = gdk_keyval_to_lower(gdk_keyval_from_name(acc->key.c_str()));
                        if (key == GDK_KEY_VoidSymbol && acc->key.size() == 1)
                            key = gdk_unicode_to_keyval(acc->key[0]);
                        int mods =
                            (acc->ctrl ? GDK_CONTROL_MASK : 0) | (acc->shift ? GDK_SHIFT_MASK : 0)
                            | (acc->alt ? GDK_MOD1_MASK : 0) | (acc->super ? GDK_SUPER_MASK : 0);
                        auto m = GdkModifierType(mods);
                        if (key != GDK_KEY_VoidSymbol && gtk_accelerator_valid(key, m)) {
                            gtk_widget_add_accelerator(w, "activate", accel, key, m,
                                                       GTK_ACCEL_VISIBLE);
                        } else if (key != GDK_KEY_VoidSymbol) {
                            // GTK refuses Tab accelerators (they move the focus); the window
                            // matches them itself, and the label still shows them.
                            window->manual_accels.push_back({key, m, action});
                            GtkWidget* lbl = gtk_bin_get_child(GTK_BIN(w));
                            if (lbl && GTK_IS_ACCEL_LABEL(lbl)) {
                                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(lbl), key, m);
                            }
                        }
                    }
                }
            }
        }
        gtk_menu_shell_append(shell, w);
        gtk_widget_show(w);
    }
}

void GWindow::set_menu(const Menu* menu) {
    manual_accels.clear();
    if (menubar_) {
        gtk_widget_destroy(menubar_);
        menubar_ = nullptr;
    }
    if (!menu) return;
    if (!accel_) {
        accel_ = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
    }
    menubar_ = gtk_menu_bar_new();
    build_menu(GTK_MENU_SHELL(menubar_), menu->items, this, b_.core, accel_);
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
    gtk_widget_show(menubar_);
}

// ---- clipboard

struct ClipData {
    std::string text, html;
    bool concealed = false;
};

Status GtkBackendImpl::clipboard_write(const ClipboardData& d) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (d.width && d.height) {
        GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(d.width),
                                        static_cast<int>(d.height));
        if (!pix) return fail("Could not copy image");
        int stride = gdk_pixbuf_get_rowstride(pix);
        guchar* px = gdk_pixbuf_get_pixels(pix);
        for (std::uint32_t y = 0; y < d.height; ++y) {
            std::memcpy(px + y * stride, d.rgba.data() + std::size_t(y) * d.width * 4, d.width * 4);
        }
        gtk_clipboard_set_image(cb, pix);
        g_object_unref(pix);
        return {};
    }
    if (d.html.empty() && !d.concealed) {
        gtk_clipboard_set_text(cb, d.text.data(), static_cast<gint>(d.text.size()));
        return {};
    }
    // Rich or concealed copies name their own targets; clipboard managers that honour the
    // password-manager hint keep concealed copies out of their history.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    enum : guint { text_info = 1, html_info = 2, hint_info = 3 };
    gtk_target_list_add_text_targets(list, text_info);
    if (!d.html.empty())
        gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, html_info);
    if (d.concealed) {
        gtk_target_list_add(list, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), 0,
                            hint_info);
    }
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    auto* data = new ClipData{d.text, d.html, d.concealed};
    gboolean ok = gtk_clipboard_set_with_data(
        cb, targets, static_cast<guint>(n),
        [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer p) {
            auto* c = static_cast<ClipData*>(p);
            if (info == html_info) {
                gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                       reinterpret_cast<const guchar*>(c->html.data()),
                                       static_cast<gint>(c->html.size()));
            } else if (info == hint_info) {
                static const char secret[] = "secret";
                gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                       reinterpret_cast<const guchar*>(secret), 6);
            } else {
                gtk_selection_data_set_text(sel, c->text.data(), static_cast<gint>(c->text.size()));
            }
        },
        [](GtkClipboard*, gpointer p) {
            auto* c = static_cast<ClipData*>(p);
            // Secrets do not outlive their copy in memory.
            std::fill(c->text.begin(), c->text.end(), '\0');
            delete c;
        },
        data);
    gtk_target_table_free(targets, n);
    if (!ok) {
        delete data;
        return fail(d.html.empty() ? "Could not copy text" : "Could not copy message");
    }
    return {};
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() {
    return std::make_unique<GtkBackendImpl>();
}

}  // namespace webshell::detail
