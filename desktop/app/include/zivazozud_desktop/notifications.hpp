// Desktop notifications: admission of the page's notifications (at most 128 active), the one
// outcome of each (activated, closed, failed) delivered on the page's channel, the permission
// queries, and the adapter to the desktop's notification service with its registry of
// submitted notifications.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zivazozud_desktop::notifications {

inline constexpr std::uint32_t max_active = 128;
inline constexpr std::size_t max_text = 4096;

struct Outcome {
    enum class Kind : std::uint8_t { activated, closed, failed };
    Kind kind = Kind::closed;
    std::string error;
    static Outcome activated() { return {Kind::activated, {}}; }
    static Outcome closed() { return {Kind::closed, {}}; }
    static Outcome failed(std::string e) { return {Kind::failed, std::move(e)}; }
};

class Notifications;

// The outcome slot of one admitted notification: delivers one outcome, at most once, and
// gives its place back. Dropped unfinished, it finishes as "closed".
class Pending {
  public:
    Pending(std::shared_ptr<Notifications> owner, std::function<void(Outcome)> callback)
        : owner_(std::move(owner)), callback_(std::move(callback)) {}
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    void finish(Outcome outcome);

  private:
    std::shared_ptr<Notifications> owner_;
    std::mutex mu_;
    std::function<void(Outcome)> callback_;  // present until the first finish
};

// The count of active notifications.
class Notifications : public std::enable_shared_from_this<Notifications> {
  public:
    std::expected<std::shared_ptr<Pending>, std::string> reserve(
        std::function<void(Outcome)> callback);
    [[nodiscard]] std::uint32_t active() const;

  private:
    friend class Pending;
    void release();
    mutable std::mutex mu_;
    std::uint32_t active_ = 0;
};

// Shows the window, un-minimises it and gives it focus; the first failure's text.
std::expected<void, std::string> focus(const webshell::Window& window);

// Sends the outcome to the page as {"id", "kind", "error"?}; "activated" first brings the main
// window forward on the main thread.
void respond(const webshell::App& app, const webshell::Channel& channel, const std::string& id,
             const Outcome& outcome);

// Command bodies (the calling window's label is checked first).
std::expected<std::optional<std::string>, std::string> show_command(
    const webshell::App& app, const webshell::Window& window, std::string_view id,
    std::string title, std::string body, webshell::Channel channel);
std::expected<std::string, std::string> permission_command(const webshell::App& app,
                                                           const webshell::Window& window,
                                                           bool request);

// The adapter to the desktop's notification service (the shell's notifications: libnotify on
// Linux).
namespace center {

class Registry {
  public:
    [[nodiscard]] bool contains(const std::string& id);
    // Registers; false when the id is registered already.
    bool insert(const std::string& id, std::shared_ptr<Pending> pending);
    // Removes the id and finishes its outcome (outside the lock).
    void finish(const std::string& id, Outcome outcome);
    // The oldest registered notification, removed.
    std::optional<std::pair<std::string, std::shared_ptr<Pending>>> pop_oldest();

  private:
    std::mutex mu_;
    std::deque<std::string> order_;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
};

// The process-wide registry; unset until `setup`.
std::shared_ptr<Registry> registry();
// Creates the registry once.
void setup();
// Serialises admission and submission.
std::mutex& admission();

// Registers and submits one admitted notification; returns at once.
void show(const webshell::App& app, const std::string& id, std::string title, std::string body,
          std::shared_ptr<Pending> pending);
// At 128 active: removes the oldest from the desktop, reports it "closed", returns its id.
std::optional<std::string> make_room(const webshell::App& app, const Notifications& state);
// "default", "denied" or "granted", or the error's text.
std::expected<std::string, std::string> permission(const webshell::App& app, bool request);

}  // namespace center

}  // namespace zivazozud_desktop::notifications
