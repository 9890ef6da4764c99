// What the shell core needs of a windowing back end (GTK/WebKitGTK or the headless simulator).
// Every call except post() is made on the main thread.
#pragma once

#include <webshell/app.hpp>
#include <webshell/headless.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell::detail {

class Core;

class NativeWebview {
  public:
    virtual ~NativeWebview() = default;
    // Hands one bridge message (JSON text) to the page script.
    virtual void deliver(const std::string& message) = 0;
    // Runs a script; `done` (may be empty) receives the completion value as JSON text.
    virtual void eval(const std::string& script, std::function<void(Result<std::string>)> done) = 0;
    virtual Status navigate(const std::string& url) = 0;
    virtual std::string url() = 0;
    virtual Status reload() = 0;
    virtual Status set_bounds(LogicalPosition position, LogicalSize size) = 0;
    virtual Status set_focus() = 0;
    virtual Status set_visible(bool visible) = 0;
    virtual Result<bool> is_focused() = 0;
    virtual void close() = 0;
    virtual void* native() = 0;
    virtual Status set_devtools(bool enabled) = 0;
    virtual Result<bool> devtools_enabled() = 0;
    virtual Status open_devtools() = 0;
    virtual Status start_download(const std::string& url) = 0;
    virtual Status execute(EditingCommand command) = 0;
};

struct WindowState {
    bool visible = false, minimized = false, maximized = false, fullscreen = false;
    bool focused = false, decorated = true;
};

class NativeWindow {
  public:
    virtual ~NativeWindow() = default;
    virtual Status set_visible(bool visible) = 0;
    virtual Status set_focus() = 0;
    virtual Status set_minimized(bool minimized) = 0;
    virtual Status set_maximized(bool maximized) = 0;
    virtual Status set_fullscreen(bool on) = 0;
    virtual Status set_title(const std::string& title) = 0;
    virtual Status center() = 0;
    virtual Status set_position(Position p) = 0;
    virtual Status set_size(Size s) = 0;
    virtual Status set_min_size(std::optional<Size> s) = 0;
    virtual Status start_dragging() = 0;
    virtual Status request_user_attention(std::optional<UserAttention> kind) = 0;
    virtual Result<WindowState> state() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<PhysicalPosition> inner_position() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalSize> outer_size() = 0;
    virtual Result<double> scale_factor() = 0;
    // Destroys the window and its web views; the back end then reports `destroyed`.
    virtual void destroy() = 0;
    // Adds a web view: the window's own (`primary`) fills it, children sit at their bounds.
    virtual Result<std::shared_ptr<NativeWebview>> add_webview(const WebviewConfig& config,
                                                               bool primary) = 0;
    virtual void set_menu(const Menu* menu) = 0;
};

struct ClipboardData {
    std::string text;
    std::string html;
    bool concealed = false;
    std::uint32_t width = 0, height = 0;
    std::string rgba;
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual Status start(Core& core) = 0;
    virtual void run() = 0;   // runs the loop on the calling thread until quit()
    virtual void quit() = 0;  // main thread
    // Queues work for the main thread, in order; false when the loop has ended.
    virtual bool post(std::function<void()> work) = 0;
    // Refuses further posts and drops queued work (its waiters see a broken promise).
    virtual void close() = 0;

    virtual Result<std::shared_ptr<NativeWindow>> create_window(const WindowConfig& config) = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<std::size_t> primary_monitor() = 0;
    virtual PhysicalPosition cursor_position() = 0;

    virtual Status clipboard_write(const ClipboardData& data) = 0;
    virtual Result<std::string> clipboard_read_text() = 0;
    virtual Status clipboard_clear() = 0;

    virtual Result<bool> message(const MessageDialog& dialog) = 0;
    enum class FileDialogKind : std::uint8_t { save, folder, open };
    virtual Result<std::optional<std::filesystem::path>> file_dialog(FileDialogKind kind,
                                                                     const FileDialog& d) = 0;

    virtual Status notify(const NotificationRequest& request,
                          std::function<void(NotificationOutcome)> outcome) = 0;
    virtual Status remove_notification(std::string_view id) = 0;
    virtual Result<std::string> notification_permission() = 0;

    virtual HeadlessControl* headless() { return nullptr; }
};

std::unique_ptr<Backend> make_headless_backend();
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace webshell::detail
