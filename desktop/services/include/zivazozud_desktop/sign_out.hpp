// User identity, key stores and sign-out, as the desktop shell uses them: the sign-out paths
// and the boot step that finishes an interrupted sign-out, the exit through a message, the
// shared identity and its hosts. Signing in, keys and sign-out themselves are their own
// subsystem's; in this build no key is stored, so there is never a sign-out to finish.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop {

namespace sign_out {

// The folders a sign-out clears for one application identifier.
struct Paths {
    std::string identifier;
    std::filesystem::path data_dir;      // the user's data directory
    std::filesystem::path app_data_dir;  // data_dir / identifier
    std::filesystem::path cache_dir;     // the application's cache directory
    std::filesystem::path home;
    // None when one of the directories cannot be determined.
    static std::optional<Paths> resolve(std::string_view identifier);
};

// The sign-out state of the running application.
class Instance {
  public:
    virtual ~Instance() = default;
};

using Outcome = std::expected<void, std::string>;
// Forgets the agent keys listed in one data directory.
using ForgetAgentKeys = std::function<Outcome(const std::filesystem::path& data_dir)>;
// Revokes pairings, removes federated sessions and the saved key.
using EraseCredentials = std::function<Outcome()>;

// Finishes a sign-out that an earlier run left unfinished (calling the two steps as needed)
// and returns the running application's sign-out state, or a sentence for the user.
std::expected<std::shared_ptr<Instance>, std::string> boot(const Paths& paths,
                                                           ForgetAgentKeys forget_agent_keys,
                                                           EraseCredentials erase_credentials);
// Reconciles finished sign-outs; nothing, or a sentence for the user.
Outcome reconcile_sign_outs(Instance& instance, const Paths& paths);

// Shows a blocking native message; installed by the application once it can show one.
void set_message_presenter(std::function<void(std::string_view title, std::string_view text)> f);
// "wendle: <message>" on standard error, a message dialog titled "ZIVAZozud", status 1.
[[noreturn]] void exit_with(std::string_view message);

// Why erasing local data on sign-out would be refused now, or none.
std::optional<std::string> current_refusal();

namespace legacy_identifier {
// The agents folder of an application data directory A: A/"agents", except that the
// development identifier reads the agents of the released application's folder beside it.
std::filesystem::path agents(std::string_view identifier,
                             const std::filesystem::path& app_data_dir);
}  // namespace legacy_identifier

}  // namespace sign_out

namespace identity {

// The user's signing identity, shared by the identity host and the vuvi host's identity
// adaptor. No key is held in this build.
class Identity {
  public:
    [[nodiscard]] bool has_key() const {
        std::lock_guard lock(mu_);
        return false;
    }

  private:
    mutable std::mutex mu_;
};

// Removes the saved identity key; nothing is saved in this build.
std::expected<void, std::string> remove_saved_key();

}  // namespace identity

class IdentityHost {
  public:
    explicit IdentityHost(std::shared_ptr<identity::Identity> identity)
        : identity_(std::move(identity)) {}
    [[nodiscard]] const std::shared_ptr<identity::Identity>& identity() const { return identity_; }

  private:
    std::shared_ptr<identity::Identity> identity_;
};

}  // namespace zivazozud_desktop
