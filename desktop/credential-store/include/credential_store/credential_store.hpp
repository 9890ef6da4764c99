// The one way the desktop application reads and writes its secrets: generic-password items
// addressed by service and account in the user's default keyring, every change to an item
// serialised across threads and processes by a lock file named after the item, and every
// failure reported as one of a few kinds that callers word themselves.
//
//   credential_store::Store& store = credential_store::system();
//   auto key = store.read_human();                    // copies the earlier build's item once
//   if (!key && key.error() == CredentialError::Missing) { ... nothing saved ... }
//   store.replace("com.zivazozud.desktop.example", "user", value);
//
// Every operation blocks the calling thread; callers run them on blocking worker threads.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace credential_store {

// Item names this component knows itself.
inline constexpr std::string_view kIdentityService = "com.zivazozud.desktop.identity";
inline constexpr std::string_view kPreviousIdentityService = "com.zivazozud.foundation.identity";
inline constexpr std::string_view kHumanAccount = "human";
inline constexpr std::string_view kSessionServicePrefix = "com.zivazozud.desktop.federated-session";
inline constexpr std::string_view kAgentService = "com.zivazozud.desktop.agents";
inline constexpr std::string_view kPreviousAgentService = "com.zivazozud.foundation.agents";

enum class CredentialError {
    Missing,      // the item does not exist
    Duplicate,    // an item with this service and account already exists
    Changed,      // a compare-and-swap found another value than the expected one
    Denied,       // the keyring refused (locked and not unlocked, access denied, prompt dismissed)
    Malformed,    // stored data damaged (callers' own kind)
    Ambiguous,    // several stored items match
    Unavailable,  // any other failure of the keyring or of the lock files
    Busy,         // another holder has the item's lock file locked
};

// The kind's name, e.g. "Missing"; for diagnostics that must not carry secrets.
std::string_view name(CredentialError error) noexcept;

// Secret bytes owned by the caller; wiped when released.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string bytes) noexcept : bytes_(std::move(bytes)) {}
    Secret(std::string_view bytes) : bytes_(bytes) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.wipe(); }
    Secret& operator=(Secret&& o) noexcept;
    ~Secret() { wipe(); }

    [[nodiscard]] std::string_view view() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    friend bool operator==(const Secret& a, const Secret& b) noexcept {
        return a.bytes_ == b.bytes_;
    }
    void wipe() noexcept;

  private:
    std::string bytes_;
};

// The platform's keyring as the store needs it. Each call works on the user's default keyring
// (collection) only, except `remove_everywhere`, and reports its failure as a kind: `Missing`,
// `Duplicate`, `Denied`, `Ambiguous` or `Unavailable`.
class Keychain {
  public:
    virtual ~Keychain() = default;
    // The data of the one item with this service and account.
    virtual std::expected<Secret, CredentialError> find(std::string_view service,
                                                        std::string_view account) = 0;
    // Adds a new item; `Duplicate` when one exists.
    virtual std::expected<void, CredentialError> add(std::string_view service,
                                                     std::string_view account,
                                                     std::string_view value) = 0;
    // Replaces the data of the existing item (attributes untouched); `Missing` when none.
    virtual std::expected<void, CredentialError> modify(std::string_view service,
                                                        std::string_view account,
                                                        std::string_view value) = 0;
    // Deletes the existing item; `Missing` when none.
    virtual std::expected<void, CredentialError> remove(std::string_view service,
                                                        std::string_view account) = 0;
    // Deletes every matching item in every keyring the user has; `Missing` when none matched.
    virtual std::expected<void, CredentialError> remove_everywhere(std::string_view service,
                                                                   std::string_view account) = 0;
};

// The desktop session's Secret Service (GNOME Keyring, KWallet, KeePassXC) over D-Bus.
std::shared_ptr<Keychain> secret_service_keychain();

// The effective user's home folder from the password database (not $HOME), or nothing.
std::optional<std::string> password_database_home();

// An open lock file holding an exclusive advisory lock; unlocks, then closes, when released.
class Lock {
  public:
    explicit Lock(int fd) noexcept : fd_(fd) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Lock& operator=(Lock&&) = delete;
    ~Lock();

  private:
    int fd_;
};

// SHA-256 of service, one zero byte and account, as 64 lower-case hex digits, then ".lock".
std::string lock_file_name(std::string_view service, std::string_view account);

// Takes the item's lock without waiting: `Busy` when it is held elsewhere (another thread,
// window, process or build sharing the home folder), `Unavailable` when the folder or file
// cannot be made or locked, or `root` is not absolute.
std::expected<Lock, CredentialError> acquire(const std::filesystem::path& root,
                                             std::string_view service, std::string_view account);

class Store {
  public:
    using HomeLookup = std::function<std::optional<std::string>()>;

    explicit Store(std::shared_ptr<Keychain> keychain, HomeLookup home = password_database_home);

    // The lock folder: ".zivazozud/credential-locks" in the home folder; `Unavailable` when
    // there is no home folder or it is not absolute.
    std::expected<std::filesystem::path, CredentialError> lock_root() const;

    std::expected<Secret, CredentialError> read(std::string_view service,
                                                std::string_view account) const;
    std::expected<Secret, CredentialError> read_session(std::string_view service,
                                                        std::string_view account) const {
        return read(service, account);
    }
    std::expected<void, CredentialError> add(std::string_view service, std::string_view account,
                                             std::string_view value) const;
    // Creates the item when absent. Holds the item's lock.
    std::expected<void, CredentialError> replace(std::string_view service, std::string_view account,
                                                 std::string_view value) const;
    // `Missing` when absent; `Unavailable` when the item is still there afterwards.
    std::expected<void, CredentialError> remove(std::string_view service,
                                                std::string_view account) const;
    // Carries the source item over to the target service under the source's lock. A missing
    // source or an existing target is success; the source stays.
    std::expected<void, CredentialError> copy(std::string_view source_service,
                                              std::string_view target_service,
                                              std::string_view account) const;

    // The identity item, copied once from the earlier build's service when missing.
    std::expected<Secret, CredentialError> read_human() const;
    std::expected<Secret, CredentialError> read_own_human() const { return read_human(); }
    std::expected<Secret, CredentialError> read_previous_human() const;

    // Federated-session items only (services beginning with kSessionServicePrefix); other
    // services give `Denied` without touching the locks or the keyring.
    std::expected<void, CredentialError> delete_session(std::string_view service,
                                                        std::string_view account) const;
    // Compare-and-swap: proceeds when the current value equals `expected` (both absent, or
    // both present and equal), then writes `replacement` or deletes the item when none.
    std::expected<void, CredentialError> compare_session(
        std::string_view service, std::string_view account,
        std::optional<std::string_view> expected,
        std::optional<std::string_view> replacement) const;

    Keychain& keychain() const { return *keychain_; }

  private:
    std::expected<Lock, CredentialError> lock(std::string_view service,
                                              std::string_view account) const;

    std::shared_ptr<Keychain> keychain_;
    HomeLookup home_;
};

// The process-wide store over the Secret Service and the password database.
Store& system();

// Reads a value kept under a current service name, copying it from an earlier one first when
// it is missing. `read` gives the value or the caller's error, `copy` the copy's outcome, and
// `is_missing` tells which of the caller's errors means "no such item".
template <class Read, class Copy, class IsMissing>
auto read_or_copy(Read&& read, Copy&& copy, IsMissing&& is_missing)
    -> std::expected<std::optional<typename decltype(read())::value_type>,
                     typename decltype(read())::error_type> {
    using Value = typename decltype(read())::value_type;
    using Result = std::expected<std::optional<Value>, typename decltype(read())::error_type>;
    auto first = read();
    if (first) return Result(std::in_place, std::move(*first));
    if (!is_missing(first.error())) return std::unexpected(std::move(first.error()));
    auto copied = copy();
    auto second = read();
    if (second) return Result(std::in_place, std::move(*second));
    if (!is_missing(second.error())) return std::unexpected(std::move(second.error()));
    if (!copied) return std::unexpected(std::move(copied.error()));
    return Result(std::in_place, std::nullopt);
}

}  // namespace credential_store
