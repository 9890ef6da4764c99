// The application: builder, event loop, windows and web views, state by type, events, custom
// URI schemes, path resolution and the desktop services (clipboard, dialogs, notifications,
// opener). No GTK or WebKit type appears here: application code compiles without them.
#pragma once

#include <webshell/acl.hpp>
#include <webshell/assets.hpp>
#include <webshell/invoke.hpp>
#include <webshell/menu.hpp>
#include <webshell/types.hpp>

#include <support/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace webshell {

namespace detail {
class Core;
}
class App;
class Plugin;
class HeadlessControl;

// ---------------------------------------------------------------------------------------------
// Configuration

struct WebviewConfig {
    std::string label;
    std::string url;  // a page path ("index.html") served from the assets, or an absolute URL
    // Own persistent data store (cookies, storage) in this folder; none shares the default one.
    std::optional<std::filesystem::path> data_directory;
    bool incognito = false;  // a data store that keeps nothing on disk
    std::string user_agent;
    bool transparent = false;
    bool devtools = false;
    std::vector<std::string> init_scripts;  // run before the page's own scripts
    // Child web views: bounds inside the window, logical pixels.
    LogicalPosition position;
    LogicalSize size;
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;  // inner size, logical pixels
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, transparent = false, visible = true, focused = true;
    bool fullscreen = false, maximized = false, always_on_top = false, skip_taskbar = false;
    bool create = true;    // created when the application starts
    bool menu_bar = true;  // shows the application menu (when one is set)
    std::string user_agent;
    std::optional<std::filesystem::path> data_directory;
    bool incognito = false;
    bool devtools = false;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;  // reverse-DNS; names the per-application folders
    std::string version;
    std::vector<WindowConfig> windows;
    CspSettings csp;
    support::json::Value plugins = support::json::Value::object();  // plugin name -> settings
};

// Everything the shell is built from.
struct Context {
    AppConfig config;
    std::shared_ptr<const AssetProvider> assets;
    Authority authority;
    // The scheme under which the shell serves its pages ("app://localhost/index.html").
    std::string page_scheme = "app";
};

// ---------------------------------------------------------------------------------------------
// Events

struct PageLoad {
    enum class Phase : std::uint8_t { started, finished };
    std::string webview_label;
    std::string window_label;
    std::string url;
    Phase phase = Phase::started;
};

struct WindowEvent {
    enum class Kind : std::uint8_t {
        resized,
        moved,
        close_requested,
        destroyed,
        focused,
        scale_factor_changed,
        theme_changed
    };
    Kind kind = Kind::resized;
    PhysicalSize size;          // resized, scale_factor_changed
    PhysicalPosition position;  // moved
    bool focused = false;       // focused
    double scale_factor = 1.0;  // scale_factor_changed
    bool dark = false;          // theme_changed
    // For close_requested: keeps the window open.
    void prevent_close() const {
        if (prevented_) *prevented_ = true;
    }
    std::shared_ptr<bool> prevented_;
};

struct RunEvent {
    enum class Kind : std::uint8_t { ready, exit_requested, exit, reopen };
    Kind kind = Kind::ready;
    std::optional<int> code;  // exit_requested: the code of an explicit exit, none when the last
                              // window closed; exit: the process's exit code
    // For exit_requested without a code: keeps the application running.
    void prevent_exit() const {
        if (prevented_) *prevented_ = true;
    }
    std::shared_ptr<bool> prevented_;
};

// An event emitted to pages or backend listeners.
struct Event {
    std::string name;
    support::json::Value payload;
    std::uint64_t id = 0;  // the listener's id
};
using EventHandler = std::function<void(const Event&)>;

// ---------------------------------------------------------------------------------------------
// Custom URI schemes

struct SchemeRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::string webview_label;
    std::string window_label;
};

struct SchemeResponse {
    int status = 200;
    Headers headers;
    std::string body;
};

// A response body written in pieces, from any thread.
class ResponseStream {
  public:
    virtual ~ResponseStream() = default;
    // False when the reader went away; stop writing then.
    virtual bool write(std::string_view bytes) = 0;
    virtual void finish() = 0;
};

// Answers one scheme request exactly once, from any thread, whole or streamed.
class Responder {
  public:
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void respond(SchemeResponse response) = 0;
        virtual std::shared_ptr<ResponseStream> stream(int status, Headers headers,
                                                       std::optional<std::uint64_t> length) = 0;
    };
    Responder() = default;
    explicit Responder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
    void respond(SchemeResponse response) const;
    std::shared_ptr<ResponseStream> stream(int status, Headers headers,
                                           std::optional<std::uint64_t> length = {}) const;

  private:
    std::shared_ptr<Sink> sink_;
};

using SchemeHandler = std::function<SchemeResponse(const App&, const SchemeRequest&)>;
using AsyncSchemeHandler = std::function<void(const App&, SchemeRequest, Responder)>;

// ---------------------------------------------------------------------------------------------
// Context menus, downloads and editing

// One entry of a web view's context menu. `action` names what the entry does: "separator",
// "copy-link", "open-link-in-new-window", "download-link", "open-image-in-new-window",
// "download-image", "copy-image", "copy-image-link", "open-media-in-new-window",
// "copy-media-link", "download-media", "media-controls", "copy", "cut", "paste",
// "paste-as-plain-text", "select-all", "inspect-element", or "other".
struct ContextMenuItem {
    std::string action;
    std::size_t index = 0;  // position in the menu as the web view built it
};
// What the menu was opened on.
struct ContextMenuTarget {
    std::string link_uri;
    std::string image_uri;
    std::string media_uri;
    bool editable = false;
};

struct DownloadInfo {
    std::string webview_label;
    std::string url;
    std::string suggested_name;
    unsigned status = 0;  // the HTTP status of the response
    std::optional<std::uint64_t> content_length;
};
struct DownloadOutcome {
    bool ok = false;
    std::filesystem::path destination;
    std::string error;
};

enum class EditingCommand : std::uint8_t {
    cut,
    copy,
    paste,
    paste_as_plain_text,
    select_all,
    undo,
    redo
};

// ---------------------------------------------------------------------------------------------
// Windows and web views (handles by label, copyable, usable from any thread; calls run on the
// main thread and wait for it when made elsewhere)

class Webview {
  public:
    Webview() = default;
    Webview(std::weak_ptr<detail::Core> core, std::string label, std::string window_label)
        : core_(std::move(core)), label_(std::move(label)), window_(std::move(window_label)) {}
    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] const std::string& window_label() const { return window_; }
    [[nodiscard]] Window window() const;
    [[nodiscard]] App app() const;

    Status eval(std::string script) const;  // fire and forget
    // Runs the script and hands its completion value as JSON text to `done` on the main thread.
    Status eval_with_result(std::string script,
                            std::function<void(Result<std::string>)> done) const;
    Status navigate(std::string url) const;
    [[nodiscard]] Result<std::string> url() const;
    Status reload() const;
    Status set_bounds(LogicalPosition position, LogicalSize size) const;
    Status set_focus() const;
    Status show() const;
    Status hide() const;
    Status close() const;
    [[nodiscard]] Result<bool> is_focused() const;
    // Runs `work` on the main thread with the native web view (a WebKitWebView* under GTK,
    // null in the headless back end).
    Status with_native(std::function<void(void*)> work) const;
    Status emit(std::string event, support::json::Value payload) const;
    // The web inspector: enable it (or not), ask whether it is enabled, show it.
    Status set_devtools(bool enabled) const;
    [[nodiscard]] Result<bool> devtools_enabled() const;
    Status open_devtools() const;
    // Downloads a URL as the context menu's download would (the download hooks decide).
    Status start_download(std::string url) const;
    Status execute(EditingCommand command) const;

  private:
    std::weak_ptr<detail::Core> core_;
    std::string label_;
    std::string window_;
};

class Window {
  public:
    Window() = default;
    Window(std::weak_ptr<detail::Core> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}
    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] bool valid() const { return !label_.empty(); }
    [[nodiscard]] App app() const;

    Status show() const;
    Status hide() const;
    Status close() const;    // asks to close (window-event handler may refuse)
    Status destroy() const;  // closes without asking
    Status set_focus() const;
    Status minimize() const;
    Status unminimize() const;
    Status maximize() const;
    Status unmaximize() const;
    Status toggle_maximize() const;
    Status set_fullscreen(bool on) const;
    Status set_title(std::string title) const;
    Status center() const;
    Status set_position(Position p) const;
    Status set_size(Size s) const;
    Status set_min_size(std::optional<Size> s) const;
    Status start_dragging() const;
    Status request_user_attention(std::optional<UserAttention> kind) const;

    [[nodiscard]] Result<bool> is_visible() const;
    [[nodiscard]] Result<bool> is_minimized() const;
    [[nodiscard]] Result<bool> is_maximized() const;
    [[nodiscard]] Result<bool> is_fullscreen() const;
    [[nodiscard]] Result<bool> is_focused() const;
    [[nodiscard]] Result<bool> is_decorated() const;
    [[nodiscard]] Result<PhysicalPosition> outer_position() const;
    [[nodiscard]] Result<PhysicalPosition> inner_position() const;
    [[nodiscard]] Result<PhysicalSize> inner_size() const;
    [[nodiscard]] Result<PhysicalSize> outer_size() const;
    [[nodiscard]] Result<double> scale_factor() const;
    [[nodiscard]] Result<std::optional<Monitor>> current_monitor() const;
    [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() const;
    [[nodiscard]] Result<std::vector<Monitor>> available_monitors() const;
    [[nodiscard]] Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
    [[nodiscard]] Result<PhysicalPosition> cursor_position() const;
    [[nodiscard]] const WindowConfig* config() const;  // the configuration it was created from

    // Web views in this window: the one with the window's own label, then child web views.
    [[nodiscard]] Result<Webview> webview() const;
    Result<Webview> add_child_webview(WebviewConfig config) const;
    Status emit(std::string event, support::json::Value payload) const;

  private:
    friend class detail::Core;
    std::weak_ptr<detail::Core> core_;
    std::string label_;
};

// ---------------------------------------------------------------------------------------------
// Paths (XDG on Linux); every directory is resolved anew from the environment

class Paths {
  public:
    explicit Paths(std::string identifier) : id_(std::move(identifier)) {}
    [[nodiscard]] Result<std::filesystem::path> home_dir() const;
    [[nodiscard]] Result<std::filesystem::path> config_dir() const;    // $XDG_CONFIG_HOME
    [[nodiscard]] Result<std::filesystem::path> data_dir() const;      // $XDG_DATA_HOME
    [[nodiscard]] Result<std::filesystem::path> cache_dir() const;     // $XDG_CACHE_HOME
    [[nodiscard]] Result<std::filesystem::path> runtime_dir() const;   // $XDG_RUNTIME_DIR
    [[nodiscard]] Result<std::filesystem::path> download_dir() const;  // XDG_DOWNLOAD_DIR
    [[nodiscard]] Result<std::filesystem::path> temp_dir() const;
    [[nodiscard]] Result<std::filesystem::path> resource_dir() const;    // beside the executable
    [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;  // config_dir/<id>
    [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;    // data_dir/<id>
    [[nodiscard]] Result<std::filesystem::path> app_local_data_dir() const;
    [[nodiscard]] Result<std::filesystem::path> app_cache_dir() const;  // cache_dir/<id>
    [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;    // data_dir/<id>/logs
    [[nodiscard]] const std::string& identifier() const { return id_; }

  private:
    std::string id_;
};

// ---------------------------------------------------------------------------------------------
// Desktop services (each call runs on the main thread; from other threads it waits for it)

struct MessageDialog {
    enum class Kind : std::uint8_t { info, warning, error };
    enum class Buttons : std::uint8_t { ok, ok_cancel, yes_no };
    std::string title;
    std::string text;
    Kind kind = Kind::info;
    Buttons buttons = Buttons::ok;
};
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};
struct FileDialog {
    std::string title;
    std::optional<std::filesystem::path> start;  // folder, or for save a suggested file path
    std::vector<FileFilter> filters;
};

struct NotificationRequest {
    std::string id;
    std::string title;
    std::string body;
};
struct NotificationOutcome {
    enum class Kind : std::uint8_t { activated, closed, failed };
    Kind kind = Kind::closed;
    std::string error;
};

// The App that Builder::build returns owns the application (it ends when that App is
// destroyed); every copy, and every App the shell hands to callbacks, is a plain handle.
class App {
  public:
    App() = default;
    explicit App(std::weak_ptr<detail::Core> core) : core_(std::move(core)) {}
    App(const App& o) : core_(o.core_) {}
    App& operator=(const App& o) {
        core_ = o.core_;
        return *this;
    }
    App(App&&) noexcept = default;
    App& operator=(App&& o) noexcept;
    // The owning App tears the back end and the worker pool down on its own thread (the main
    // thread), whichever thread happens to hold the last reference to the shell's state.
    ~App();

    // Runs the event loop on the calling (main) thread until the application exits; returns
    // the exit code. `on_event` receives the run events on the main thread.
    int run(std::function<void(const App&, const RunEvent&)> on_event = {});
    void exit(int code) const;  // any thread
    // Ends this process and starts the current executable again with the same arguments.
    [[noreturn]] void restart() const;

    [[nodiscard]] const AppConfig& config() const;
    [[nodiscard]] const Context& context() const;
    [[nodiscard]] Paths path() const;
    [[nodiscard]] const std::vector<std::string>& args() const;  // launch arguments
    [[nodiscard]] BackendKind backend() const;
    [[nodiscard]] bool alive() const { return !core_.expired(); }

    // Main thread: runs `work` there (in posting order); fails when the loop is gone.
    Status run_on_main_thread(std::function<void()> work) const;
    [[nodiscard]] bool on_main_thread() const;
    // The shell's worker pool: async command bodies and blocking work.
    void spawn(std::function<void()> work) const;

    // State by type: one object per type for the life of the process.
    template <class T>
    Status manage(std::shared_ptr<T> value) const {
        return manage_any(std::type_index(typeid(T)), typeid(T).name(), std::move(value));
    }
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(lookup_state(std::type_index(typeid(T))));
    }

    [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
    [[nodiscard]] std::vector<Window> windows() const;
    [[nodiscard]] std::optional<Webview> get_webview(std::string_view label) const;
    Result<Window> create_window(WindowConfig config) const;

    // Events: to every web view that listens, to one label (web view or window), or to
    // backend listeners (which receive every emit).
    Status emit(std::string event, support::json::Value payload) const;
    Status emit_to(std::string label, std::string event, support::json::Value payload) const;
    std::uint64_t listen(std::string event, EventHandler handler) const;
    void unlisten(std::uint64_t id) const;

    // Desktop services.
    Status clipboard_write_text(std::string text, bool concealed = false) const;
    Status clipboard_write_html(std::string html, std::string alt_text) const;
    Status clipboard_write_image(std::uint32_t width, std::uint32_t height, std::string rgba) const;
    [[nodiscard]] Result<std::string> clipboard_read_text() const;
    Status clipboard_clear() const;

    // Blocks the calling thread until the user answers (never call from the main thread of a
    // headless test without queued answers).
    [[nodiscard]] Result<bool> message(MessageDialog dialog) const;  // true for Ok or Yes
    [[nodiscard]] Result<std::optional<std::filesystem::path>> save_file(FileDialog d) const;
    [[nodiscard]] Result<std::optional<std::filesystem::path>> pick_folder(FileDialog d) const;
    [[nodiscard]] Result<std::optional<std::filesystem::path>> pick_file(FileDialog d) const;

    // Desktop notifications; `outcome` is called exactly once, on any thread.
    Status notify(NotificationRequest request,
                  std::function<void(NotificationOutcome)> outcome) const;
    Status remove_notification(std::string_view id) const;
    // "granted", "denied" or "default".
    [[nodiscard]] Result<std::string> notification_permission() const;

    // Opener: the system's default handler, started directly with the target as one argument.
    Status open_url(std::string_view url) const;
    Status open_path(const std::filesystem::path& path) const;
    Status reveal_item_in_dir(const std::filesystem::path& path) const;

    // The headless back end's page simulator and test controls; null under GTK.
    [[nodiscard]] HeadlessControl* headless() const;
    [[nodiscard]] std::shared_ptr<detail::Core> core() const { return core_.lock(); }

  private:
    Status manage_any(std::type_index type, const char* name, std::shared_ptr<void> value) const;
    [[nodiscard]] std::shared_ptr<void> lookup_state(std::type_index type) const;
    friend class Builder;
    std::weak_ptr<detail::Core> core_;
    std::shared_ptr<detail::Core> owner_;
};

// ---------------------------------------------------------------------------------------------
// Plugins

class Plugin {
  public:
    std::string name;
    // Scripts run in every page before its own scripts.
    std::vector<std::string> init_scripts;
    // Runs while the application is built, before windows exist; an error stops the build.
    std::function<Status(const App&, const support::json::Value& settings)> setup;
    // Runs on the main thread when the event loop is ready, before the application's hook.
    std::function<void(const App&)> ready;
    // Commands invoked as "plugin:<name>|<command>"; the invoke's command is the bare name.
    // False when the plugin does not know the command.
    std::function<bool(Invoke&)> command;
    // Every navigation a web view is about to make; false cancels it.
    std::function<bool(const Webview&, std::string_view url)> on_navigation;
    std::function<void(const App&, const RunEvent&)> on_run_event;
    std::function<void(const Window&, const WindowEvent&)> on_window_event;
    // A page released a resource id this plugin handed out ("plugin:resources|close").
    std::function<void(std::uint64_t rid)> close_resource;
    // A context menu is about to open: erase the entries that must not show.
    std::function<void(const Webview&, const ContextMenuTarget&, std::vector<ContextMenuItem>&)>
        on_context_menu;
    // The mouse's back (8) or forward (9) button was pressed over a web view; true consumes it.
    std::function<bool(const Webview&, unsigned button)> on_mouse_button;
    // A download needs a destination: a path saves it there, none cancels it. The first plugin
    // with this hook decides; without one the web view's own default applies.
    std::function<std::optional<std::filesystem::path>(const DownloadInfo&)> on_download;
    // A download ended (once, finished or failed).
    std::function<void(const DownloadInfo&, const DownloadOutcome&)> on_download_done;
};

class Builder {
  public:
    Builder();
    Builder& backend(BackendKind kind);
    Builder& args(std::vector<std::string> argv);  // launch arguments (default: /proc/self/cmdline)
    Builder& plugin(Plugin plugin);
    Builder& setup(std::function<Status(const App&)> hook);
    Builder& menu(std::function<Result<Menu>(const App&)> build);
    Builder& on_menu_event(std::function<void(const App&, const MenuEvent&)> handler);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& on_page_load(std::function<void(const App&, const PageLoad&)> handler);
    Builder& on_window_event(std::function<void(const Window&, const WindowEvent&)> handler);
    Builder& register_uri_scheme_protocol(std::string scheme, SchemeHandler handler);
    Builder& register_asynchronous_uri_scheme_protocol(std::string scheme,
                                                       AsyncSchemeHandler handler);
    Builder& append_init_script(std::string script);
    Builder& worker_threads(unsigned count);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        return manage_any(std::type_index(typeid(T)), typeid(T).name(), std::move(value));
    }

    // Builds the application: plugins' setup, the back end, the windows marked for creation.
    // Fails on a second state of one type, a plugin setup error or a back end that cannot start.
    Result<App> build(Context context);

  private:
    Builder& manage_any(std::type_index type, const char* name, std::shared_ptr<void> value);
    struct Parts;
    std::shared_ptr<Parts> parts_;
};

}  // namespace webshell
