// The shell's shared machinery: windows and web views by label, the invoke bridge, channels,
// events, custom schemes, state by type, the worker pool and the run loop's life.
#pragma once

#include "backend.hpp"

#include <webshell/app.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <typeindex>

namespace webshell {

struct InvokeContext {
    std::weak_ptr<detail::Core> core;
    std::string webview_label;
    std::string window_label;
};

namespace detail {

// Fixed-size worker pool for async command bodies and blocking work.
class Pool {
  public:
    explicit Pool(unsigned threads);
    ~Pool();
    void spawn(std::function<void()> work);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

// The scheme through which pages invoke commands ("ipc://localhost/<command>").
inline constexpr std::string_view ipc_scheme = "ipc";
// Channel messages above this size are pulled by the page instead of being inlined in script.
inline constexpr std::size_t channel_inline_limit = 16 * 1024;

// The page script injected before every page's own scripts.
const std::string& bridge_script();

class Core : public std::enable_shared_from_this<Core> {
  public:
    Core() = default;
    ~Core();

    // ---- fixed at build time
    Context context;
    std::vector<std::string> args;
    std::vector<Plugin> plugins;
    std::function<Status(const App&)> setup_hook;
    std::function<Result<Menu>(const App&)> menu_builder;
    std::function<void(const App&, const MenuEvent&)> menu_handler;
    InvokeHandler invoke_handler;
    std::function<void(const App&, const PageLoad&)> page_load_handler;
    std::function<void(const Window&, const WindowEvent&)> window_event_handler;
    std::map<std::string, SchemeHandler> sync_schemes;
    std::map<std::string, AsyncSchemeHandler> async_schemes;
    std::vector<std::string> init_scripts;  // bridge first, then builder and plugin scripts
    std::unique_ptr<Backend> backend;
    BackendKind kind = BackendKind::gtk;
    std::optional<Menu> menu;
    std::unique_ptr<Pool> pool;

    App app() { return App(weak_from_this()); }

    // ---- main thread
    [[nodiscard]] bool is_main() const { return std::this_thread::get_id() == main_thread_; }
    void set_main_thread() { main_thread_ = std::this_thread::get_id(); }
    bool post(std::function<void()> work) {
        std::shared_lock lock(backend_mu_);
        return backend && backend->post(std::move(work));
    }
    // Ends the back end and the worker pool on the calling (owner's) thread.
    void shutdown();
    // Runs `f` on the main thread and waits for its result.
    template <class T>
    Result<T> on_main(std::function<Result<T>()> f) {
        if (is_main()) return f();
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        // The queued work holds the only reference, so that dropping it breaks the promise.
        if (!post([promise = std::move(promise), f = std::move(f)]() mutable {
                promise->set_value(f());
            })) {
            return fail("the event loop is not running");
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            return fail("the event loop ended before the call ran");
        }
    }

    // ---- state
    Status manage(std::type_index type, const char* name, std::shared_ptr<void> value);
    std::shared_ptr<void> lookup(std::type_index type);

    // ---- windows (maps guarded by windows_mu; native calls on the main thread)
    struct WindowEntry {
        WindowConfig config;
        std::shared_ptr<NativeWindow> native;
    };
    struct WebviewEntry {
        std::string window;
        std::shared_ptr<NativeWebview> native;
    };
    Result<Window> create_window(WindowConfig config);  // main thread
    Result<Webview> add_webview(const std::string& window, WebviewConfig config, bool primary);
    std::shared_ptr<NativeWindow> native_window(std::string_view label);
    std::shared_ptr<NativeWebview> native_webview(std::string_view label);
    std::optional<std::string> window_of(std::string_view webview);
    const WindowConfig* window_config(std::string_view label);
    std::vector<std::string> window_labels();
    std::vector<std::string> webview_labels(std::string_view window = {});

    // ---- back end callbacks (main thread)
    void on_page_load(const std::string& webview, const std::string& url, PageLoad::Phase phase);
    bool allow_navigation(const std::string& webview, const std::string& url);
    // Returns true when the window may close (no handler prevented it).
    bool on_window_event(const std::string& window, WindowEvent event);
    void on_window_destroyed(const std::string& window);
    void on_menu_event(const std::string& id);
    // Runs the plugins' context-menu hooks over the entries; returns those that stay.
    std::vector<ContextMenuItem> filter_context_menu(const std::string& webview,
                                                     const ContextMenuTarget& target,
                                                     std::vector<ContextMenuItem> items);
    bool mouse_button(const std::string& webview, unsigned button);
    // None when no plugin decides; otherwise the chosen path, or none to cancel.
    std::optional<std::optional<std::filesystem::path>> download_destination(
        const DownloadInfo& info);
    void download_done(const DownloadInfo& info, const DownloadOutcome& outcome);
    void on_reopen();
    void handle_scheme(const std::string& scheme, SchemeRequest request,
                       std::shared_ptr<Responder::Sink> sink);
    // True for URLs of the shell's own pages.
    [[nodiscard]] bool is_local_url(std::string_view url) const;
    // The URL a window or web view configuration names ("index.html" -> page scheme URL).
    [[nodiscard]] std::string resolve_url(std::string_view url) const;

    // ---- invoke bridge
    void dispatch(Invoke invoke);  // after the access check
    bool send_channel(const std::string& webview, std::uint64_t id, std::uint64_t index,
                      std::string json);

    // ---- events
    Status emit(std::optional<std::string> target, std::string event, support::json::Value payload);
    std::uint64_t listen(std::string event, EventHandler handler);
    void unlisten(std::uint64_t id);

    // ---- life
    int run(std::function<void(const App&, const RunEvent&)> on_event);
    void request_exit(int code);  // any thread
    [[noreturn]] void restart();
    void run_event(RunEvent event);
    [[nodiscard]] bool loop_running() const { return running_.load(); }

  private:
    void handle_ipc(SchemeRequest request, std::shared_ptr<Responder::Sink> sink);
    bool core_command(const std::string& area, const std::string& name, Invoke& invoke);
    bool window_command(const std::string& name, Invoke& invoke);
    void exit_now(int code);

    std::thread::id main_thread_;
    std::shared_mutex backend_mu_;
    std::mutex state_mu_;
    std::map<std::type_index, std::shared_ptr<void>> states_;

    std::mutex windows_mu_;
    std::map<std::string, WindowEntry, std::less<>> windows_;
    std::map<std::string, WebviewEntry, std::less<>> webviews_;

    std::mutex events_mu_;
    struct PageListener {
        std::string webview;
        std::string event;
        std::uint64_t handler;
    };
    std::vector<PageListener> page_listeners_;
    struct BackendListener {
        std::uint64_t id;
        std::string event;
        std::shared_ptr<EventHandler> handler;
    };
    std::vector<BackendListener> backend_listeners_;
    std::atomic<std::uint64_t> next_listener_{1};

    std::mutex channel_mu_;
    std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, std::string> channel_store_;

    std::function<void(const App&, const RunEvent&)> on_run_event_;
    std::atomic<bool> running_{false};
    std::atomic<bool> exiting_{false};
    int exit_code_ = 0;
};

}  // namespace detail
}  // namespace webshell

namespace webshell {
struct Channel::State {
    std::weak_ptr<detail::Core> core;
    std::string webview;
    std::uint64_t id = 0;
    std::mutex mu;
    std::uint64_t next = 0;
};
}  // namespace webshell
