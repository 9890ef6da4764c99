// Huddles, the huddle window and terminals, as the desktop shell uses them: the table whose
// stop signals a reload of the web UI sets, the huddle window (label "huddle") with its
// update channel, and the terminal sessions ended at quit.
#pragma once

#include <webshell/app.hpp>

#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zivazozud_desktop {

// A watch of one boolean: the huddle's tasks wait on it, the page-load handler sets it.
class StopSignal {
  public:
    // A listener keeps the signal "listened to" while it lives.
    class Listener {
      public:
        explicit Listener(std::shared_ptr<StopSignal> s);
        ~Listener();
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;
        // Waits until the signal is set or the time passes; true when set.
        bool wait_for(std::chrono::milliseconds timeout);

      private:
        std::shared_ptr<StopSignal> s_;
    };
    void set();
    [[nodiscard]] bool stopped() const;
    [[nodiscard]] bool has_listener() const;

  private:
    friend class Listener;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    int listeners_ = 0;
};

class Huddles {
  public:
    std::mutex mu;
    std::map<std::string, std::shared_ptr<StopSignal>> entries;  // by huddle id, guarded by mu
};

inline constexpr std::string_view huddle_label = "huddle";

class HuddleWindow {
  public:
    // Shows the huddle window, creating it (window and web view "huddle") when it does not
    // exist; `actions` receives the window's requests for the main page.
    webshell::Status open(const webshell::App& app, support::json::Value view,
                          webshell::Channel actions);
    // The huddle page's channel for updates.
    void watch(webshell::Channel updates);
    // Tells an open huddle window that the saved downloads changed.
    void saved_downloads_changed();

  private:
    std::mutex mu_;
    bool open_ = false;
    support::json::Value view_;
    std::optional<webshell::Channel> actions_;
    std::optional<webshell::Channel> updates_;
};

class Terminals {
  public:
    virtual ~Terminals() = default;
    // Ends every terminal session; nothing, or the error text.
    virtual std::expected<void, std::string> shutdown() { return {}; }
};

}  // namespace zivazozud_desktop
