// The headless back end's controls: a page simulator per web view that speaks the bridge
// protocol exactly as the injected page script does (invokes over the IPC scheme, channels,
// events, asset fetches), and stand-ins for the display, the clipboard, dialogs and
// notifications so that tests can drive and observe them.
#pragma once

#include <webshell/app.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

// The page's view of an answered invoke.
struct PageReply {
    bool ok = false;
    std::string content_type;
    std::string body;
    // The body parsed as JSON (null when it is not JSON).
    [[nodiscard]] support::json::Value json() const;
};

struct FetchResult {
    int status = 0;
    Headers headers;
    std::string body;
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

class HeadlessPage {
  public:
    virtual ~HeadlessPage() = default;
    [[nodiscard]] virtual const std::string& label() const = 0;

    // Invokes a command the way the page script does and waits for the answer (fails the
    // reply with "timed out" when none comes in time).
    virtual PageReply invoke(std::string_view command, support::json::Value args,
                             Headers headers = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
    virtual PageReply invoke_raw(std::string_view command, std::string body, Headers headers = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;

    // A page channel: its argument text ("__CHANNEL__:<id>") and the messages it received.
    virtual std::string new_channel() = 0;
    // Waits until the channel holds at least `count` messages; returns what it holds.
    virtual std::vector<support::json::Value> channel_messages(
        std::string_view channel, std::size_t count,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;

    // Subscribes to an event through the shell's event commands; returns the subscription reply.
    virtual PageReply listen(std::string_view event) = 0;
    // Waits until `count` events arrived; returns every event received so far.
    virtual std::vector<Event> events(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;

    // A request for a URL of a custom scheme (the page scheme, the IPC scheme, app schemes).
    virtual FetchResult fetch(std::string url, std::string method = "GET", Headers headers = {},
                              std::string body = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;

    // Navigates (asks the navigation hooks, then reports page-load started and finished).
    // False when a hook cancelled the navigation.
    virtual bool navigate(std::string url) = 0;
    // The origin the page's requests carry (its URL); the shell's own page by default.
    virtual void set_origin(std::string url) = 0;
    // Answers script evaluations; without it they fail with "no script engine".
    virtual void on_eval(std::function<Result<std::string>(std::string_view)> engine) = 0;
    // Every script evaluated in this page, in order.
    [[nodiscard]] virtual std::vector<std::string> evaluated() const = 0;
};

class HeadlessControl {
  public:
    virtual ~HeadlessControl() = default;
    // The simulator of a web view (null when there is none with this label).
    virtual HeadlessPage* page(std::string_view webview_label) = 0;

    virtual void set_monitors(std::vector<Monitor> monitors, std::size_t primary) = 0;
    virtual void set_cursor(PhysicalPosition p) = 0;

    // Answers for the next dialogs, in order; a dialog without a queued answer fails.
    virtual void answer_message(bool ok) = 0;
    virtual void answer_path(std::optional<std::filesystem::path> path) = 0;
    [[nodiscard]] virtual std::vector<std::string> dialog_titles() const = 0;

    struct ClipboardContent {
        std::string text;
        std::string html;
        bool concealed = false;
        std::uint32_t image_width = 0, image_height = 0;
    };
    [[nodiscard]] virtual std::optional<ClipboardContent> clipboard() const = 0;

    [[nodiscard]] virtual std::vector<NotificationRequest> notifications() const = 0;
    // Simulates the user acting on a shown notification.
    virtual bool activate_notification(std::string_view id) = 0;
    virtual bool dismiss_notification(std::string_view id) = 0;
    // Makes notifications fail to show, as without a notification service.
    virtual void set_notifications_available(bool available) = 0;

    [[nodiscard]] virtual std::optional<Menu> menu() const = 0;
    // Simulates a click on a menu item (predefined items act as the shell does).
    virtual bool activate_menu(std::string_view id) = 0;
    // Simulates the user's click on a window's close button.
    virtual bool request_close(std::string_view window_label) = 0;
    // Simulates the application being activated again.
    virtual void reopen() = 0;
    // Opens a context menu with these entries (actions, in order) over a web view; returns the
    // entries the plugins' hooks kept.
    virtual std::vector<ContextMenuItem> context_menu(std::string_view webview,
                                                      ContextMenuTarget target,
                                                      std::vector<std::string> actions) = 0;
    // Presses a mouse button over a web view; true when a hook consumed it.
    virtual bool press_mouse_button(std::string_view webview, unsigned button) = 0;
    // Delivers a download of `body` described by `info` through the download hooks; returns
    // its outcome (saved to the chosen path, cancelled, or failed).
    virtual DownloadOutcome download(DownloadInfo info, std::string body) = 0;
};

}  // namespace webshell
