// Signing out and erasing this device are never carried out while the application runs: the
// sign-out command only records the request in a marker file and makes the application quit;
// the next start finishes it before any window or service exists.
//
// Several running copies of the application agree on who may sign out through two lock files
// that each holds shared for its whole life: the identity instance lock (a sign-out needs it
// exclusively) and the desktop instance lock (an erase and every storage migration need it
// exclusively). Locks are never upgraded in place, so every decision is re-read once the
// exclusive lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sign_out {

namespace fs = std::filesystem;

using Outcome = std::expected<void, std::string>;

inline constexpr std::string_view kDidntFinish =
    "Sign out of ZIVAZozud didn't finish. Open ZIVAZozud again to retry.";
inline constexpr std::string_view kHadToQuit =
    "ZIVAZozud had to quit to sign out safely. Open ZIVAZozud again to continue.";
inline constexpr std::string_view kSigningOutElsewhere =
    "ZIVAZozud is signing out in another window. Open ZIVAZozud again in a moment.";

// How long waits for another process poll and when they give up.
struct Timing {
    std::chrono::milliseconds poll{50};
    std::chrono::milliseconds limit{10'000};
};

// ---- paths -----------------------------------------------------------------------------------

// The platform folders every path derives from.
struct Folders {
    fs::path data;       // the user's data folder ($XDG_DATA_HOME)
    fs::path cache;      // $XDG_CACHE_HOME
    fs::path config;     // $XDG_CONFIG_HOME
    fs::path user_home;  // the effective user's home folder from the user database
};

// A folder directly inside the application's data folder and the names an erase keeps in it.
struct KeepRow {
    std::string folder;
    std::vector<std::string> files;
};
// What an erase keeps of the agents' storage when it does not remove agents.
const std::vector<KeepRow>& kept_agent_files();

struct WipeEntry {
    fs::path folder;
    std::vector<KeepRow> keep;
};

struct Paths {
    std::string identifier;
    fs::path marker;
    fs::path finished;
    fs::path desktop_lock;
    fs::path identity_lock;
    fs::path ownership;  // agents that run hold their own lock file here
    fs::path root;       // the application's data folder
    fs::path backup;     // the local identity-backup folder
    std::vector<fs::path> clear;
    fs::path media;                                    // the saved images
    std::vector<std::pair<fs::path, fs::path>> moves;  // (legacy, current)
    std::vector<fs::path> seed_roots;

    // From the environment and the user database; none when a folder cannot be determined.
    static std::optional<Paths> resolve(std::string_view identifier);
    static Paths from(std::string_view identifier, const Folders& folders);

    // What an erase removes, in order; empty when `wipe` is false.
    [[nodiscard]] std::vector<WipeEntry> wipe_list(bool wipe, bool remove_agents) const;
    // Success when every folder an erase would touch is a real folder or absent.
    [[nodiscard]] Outcome unlinked(bool wipe, bool remove_agents) const;
};

enum class Dir { absent, real };
// Absent, a real folder, or "<path> is a link or not a folder" (a final link is not followed).
std::expected<Dir, std::string> real_dir(const fs::path& path);
// The sibling "<name>.sign-out-trash" where a wiped folder waits before it is deleted.
fs::path trash(const fs::path& path);
// Deletes everything in `folder` but the names to keep; an absent folder is success.
Outcome clear_except(const fs::path& folder, const std::vector<std::string>& keep);
// The finished count: the finished file's length, 0 when it does not exist.
std::expected<std::uint64_t, std::string> finished(const fs::path& path);

// ---- locks -----------------------------------------------------------------------------------

// An advisory whole-file lock on one open file (write, create, mode 0666).
class LockFile {
  public:
    LockFile() = default;
    static std::expected<LockFile, std::string> open(const fs::path& path);
    static std::expected<LockFile, std::string> open_read(const fs::path& path);
    LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
    LockFile& operator=(LockFile&& o) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    enum class Mode { shared, exclusive };
    // True when obtained, false when held elsewhere; other failures are errors.
    std::expected<bool, std::string> try_lock(Mode mode);
    Outcome lock_blocking(Mode mode);
    Outcome unlock();
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_ = -1;
    fs::path path_;
};

// Tries the lock every `timing.poll` until `timing.limit` has passed; true when obtained.
bool wait_for(LockFile& lock, LockFile::Mode mode, const Timing& timing);

// ---- earlier builds --------------------------------------------------------------------------

namespace legacy_identifier {
enum class Presence { present, absent };
std::expected<Presence, std::string> present(const fs::path& path);
// Prints the error and gives the refusal for a failed move.
std::string failed(std::string_view error);
// The pairs to move, or a refusal.
std::expected<std::vector<std::pair<fs::path, fs::path>>, std::string> due(
    const std::vector<std::pair<fs::path, fs::path>>& moves);
// Whether a development build should be seeded from the installed build, or a refusal.
std::expected<bool, std::string> seeding(const std::vector<fs::path>& roots);
// Copies the installed build's storage into a development build's; the first I/O error.
Outcome seed(const std::vector<fs::path>& roots);
Outcome copy(const fs::path& source, const fs::path& target,
             const std::optional<std::string>& skip);
// The agents folder that a build with `identifier` reads.
fs::path agents(std::string_view identifier, const fs::path& root);
}  // namespace legacy_identifier

// ---- start-up --------------------------------------------------------------------------------

// What a sign-out marker asks for.
struct Choices {
    bool wipe = false;
    bool remove_agents = false;
    static std::optional<Choices> parse(std::string_view text);
    [[nodiscard]] std::string to_json() const;
};

// The refusal of the sign-out command: its message, and whether this window can no longer run
// safely and must quit instead of showing it.
struct Failure {
    std::string message;
    bool quit = false;
};

// The running copy's sign-out state, with its two instance locks held shared.
class Instance {
  public:
    Instance(fs::path marker, fs::path finished, LockFile identity, LockFile desktop,
             std::uint64_t finished_count, Timing timing)
        : marker_(std::move(marker)),
          finished_(std::move(finished)),
          identity_(std::move(identity)),
          desktop_(std::move(desktop)),
          finished_count_(finished_count),
          timing_(timing) {}

    [[nodiscard]] std::uint64_t finished_count() const { return finished_count_; }
    [[nodiscard]] bool signing_out() const { return signing_out_; }

    // Takes the identity lock (and for an erase the desktop lock) exclusively without waiting;
    // none when held, else the refusal.
    std::optional<Failure> begin(bool erase);
    // Returns the locks to shared after a refused sign-out; the failure to report.
    Failure abort(bool erase, std::string text);

  private:
    Failure share(bool both, std::string text);
    Failure lost(std::string_view error);

    fs::path marker_;
    fs::path finished_;
    std::mutex locks_mu_;
    LockFile identity_;
    LockFile desktop_;
    std::uint64_t finished_count_;
    Timing timing_;
    std::atomic<bool> signing_out_{false};
};

// Given a data folder, deletes the agents' keys listed there.
using RemoveAgentKeys = std::function<Outcome(const fs::path& data_folder)>;
// Revokes paired tools, removes federated sessions and the saved identity key.
using ForgetIdentity = std::function<Outcome()>;
// Deletes the current identity's item from secure storage.
using RemoveCurrentKey = std::function<Outcome()>;

// Finishes a sign-out that an earlier run requested and returns this copy's Instance, or a
// message for the user.
std::expected<std::shared_ptr<Instance>, std::string> boot(const Paths& paths,
                                                           const RemoveAgentKeys& remove_agent_keys,
                                                           const ForgetIdentity& forget_identity,
                                                           const Timing& timing = {});
// Ends this machine's use of a key that another copy (or `boot`) signed out.
Outcome reconcile_sign_outs(Instance& instance, const Paths& paths,
                            const RemoveCurrentKey& remove_current_key);
// Success when no running agent holds its lock in `folder`, else a message.
Outcome agents_stopped(const fs::path& folder);

namespace migrate_agents {
// Renames the earlier "agents2" folder to "agents" under the desktop lock.
Outcome migrate(const Paths& paths, LockFile& desktop, const Timing& timing = {});
}  // namespace migrate_agents

// Shows a blocking native message; installed by the application once it can show one.
void set_message_presenter(std::function<void(std::string_view title, std::string_view text)> f);
// "wendle: <message>" on standard error, a message dialog titled "ZIVAZozud", status 1.
[[noreturn]] void exit_with(std::string_view message);

// ---- the sign-out command --------------------------------------------------------------------

// Why signing out (or erasing) would be refused now, or none.
std::optional<std::string> current_refusal(bool wipe, bool remove_agents);
// Writes the marker through its staging sibling.
Outcome write_marker(const fs::path& marker, bool wipe, bool remove_agents);

// A failure of revoking paired tools; `go_on` lets a plain sign-out continue.
struct ClearFailure {
    std::string message;
    bool go_on = false;
};

// What the command reaches of the application.
struct Services {
    std::optional<Paths> paths;
    std::shared_ptr<Instance> instance;
    // Revokes every paired command-line tool; absent when no credential service runs.
    std::function<std::expected<void, ClearFailure>()> clear_pairings;
    // Closes the identity backup, the federated identity, the identity host and the mobile
    // pairing, in that order.
    std::function<void()> close_services;
    // Ends the application so that it starts again (a bundle relaunch or the shell's restart).
    std::function<void()> quit_and_restart;
    // Shuts the application down on the main thread and ends it through `exit_with`; false
    // with a text when the main thread cannot be reached.
    std::function<Outcome()> exit_fenced;
};

// The command `sign_out`: success once the request is recorded and the application is ending,
// or the refusal.
std::expected<void, Failure> request_sign_out(const Services& services, bool wipe,
                                              bool remove_agents);

}  // namespace sign_out
