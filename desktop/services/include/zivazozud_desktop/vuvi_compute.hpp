// Vuvi compute, as the desktop shell uses it: the embedded node's lifecycle, the desktop host
// that owns it, the application's identity adaptor, and the handler of the "vuvi_compute_"
// commands with the compute widget window (label "compute-widget").
#pragma once

#include <webshell/app.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace identity {
class IdentityHost;
}

namespace zivazozud_desktop {

// The embedded node's lifecycle: no node started, no lease, nothing running.
struct Lifecycle {
    bool node_started = false;
    bool runtime_started = false;
    std::optional<std::string> lease;
    static Lifecycle make_default() { return {}; }
};

// What the vuvi host needs of the application's identity.
class AppIdentity {
  public:
    virtual ~AppIdentity() = default;
    virtual std::expected<std::string, std::string> viewer() const = 0;
    virtual std::expected<support::json::Value, std::string> sign(
        const support::json::Value& event) const = 0;
    virtual std::expected<support::json::Value, std::string> relay_read(
        const std::string& relay, const support::json::Value& filter) const = 0;
    virtual std::expected<support::json::Value, std::string> relay_publish(
        const std::string& relay, const support::json::Value& event) const = 0;
};

// The application's identity adaptor over the one owner of the user's key.
class AppHost final : public AppIdentity {
  public:
    explicit AppHost(std::shared_ptr<const ::identity::IdentityHost> identity)
        : identity_(std::move(identity)) {}
    std::expected<std::string, std::string> viewer() const override;
    std::expected<support::json::Value, std::string> sign(
        const support::json::Value& event) const override;
    std::expected<support::json::Value, std::string> relay_read(
        const std::string& relay, const support::json::Value& filter) const override;
    std::expected<support::json::Value, std::string> relay_publish(
        const std::string& relay, const support::json::Value& event) const override;

  private:
    std::shared_ptr<const ::identity::IdentityHost> identity_;
};

class VuviHost {
  public:
    VuviHost(Lifecycle lifecycle, std::shared_ptr<AppIdentity> identity)
        : lifecycle_(std::move(lifecycle)), identity_(std::move(identity)) {}
    virtual ~VuviHost() = default;

    // Loads the sharing preferences from their file, or remembers why it cannot be found.
    void initialize_preferences(std::expected<std::filesystem::path, std::string> file);
    [[nodiscard]] std::expected<std::filesystem::path, std::string> preferences() const;
    // Whether the vuvi runtime was started in this process.
    [[nodiscard]] virtual bool runtime_started() const;
    // Clears the lease and stops the node, waiting at most 5 seconds; never fails.
    virtual void shutdown();

  private:
    mutable std::mutex mu_;
    Lifecycle lifecycle_;
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<AppIdentity> identity_;
    std::expected<std::filesystem::path, std::string> preferences_ =
        std::unexpected(std::string("not loaded"));
};

namespace vuvi_compute {

inline constexpr std::string_view command_prefix = "vuvi_compute_";
inline constexpr std::string_view widget_label = "compute-widget";

// Loads the sharing preferences from the application data directory's "vuvi-sharing.json".
void setup(const webshell::App& app);
// Answers every vuvi compute command it knows and returns true; false for other names.
bool commands(webshell::Invoke invoke);

}  // namespace vuvi_compute

}  // namespace zivazozud_desktop
