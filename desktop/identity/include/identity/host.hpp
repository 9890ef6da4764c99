// The one application-wide owner of the user's signing identity. Every operation that touches
// the key is one borrow: it runs on a worker thread of a blocking pool under the one identity
// mutex, receives the Identity (or only the Key), and hands back derived values. Borrows run one
// at a time, have no time limit of their own and run to their end even when the caller has gone.
//
// Results are delivered to a completion callback, exactly once, on the worker thread:
//
//   host.sign(tmpl, [](identity::Outcome<json::Value> signed_event) { ... });
//   auto viewer = identity::wait<std::string>([&](auto done) { host.viewer(done); });  // blocks
//
// An asynchronous caller wraps the callback in its own awaitable; abandoning the await does not
// stop the work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.hpp"
#include "identity/key.hpp"
#include "identity/templates.hpp"

namespace identity {

inline constexpr std::string_view kIdentityUnavailable = "Identity is unavailable; restart the app";
inline constexpr std::string_view kOperationIncomplete = "Identity operation could not complete";
inline constexpr std::string_view kInvalidAgentKey =
    "Agent pubkey must be 64 lowercase hex characters";
inline constexpr std::string_view kSameAgentKey = "Owner and agent pubkeys must differ";
inline constexpr std::string_view kNotAgentOwner = "The agent owner is not your signed-in identity";
inline constexpr std::string_view kRestoreUnavailable = "Restore is unavailable";
inline constexpr std::string_view kRestoreCancelled = "Restore was canceled. Try again.";

template <class T>
using Done = std::function<void(Outcome<T>)>;

// Where blocking work runs (the shell's runtime supplies its own).
class BlockingPool {
  public:
    virtual ~BlockingPool() = default;
    // Runs `work` on some worker thread. Work that is dropped without running is destroyed,
    // which its owner reports.
    virtual void spawn(std::function<void()> work) = 0;
};

// Threads made on demand (up to `max_threads`; further work queues) and kept while busy or for
// `keep_alive` when idle. Destroying the pool joins its threads and drops queued work.
class ThreadPool : public BlockingPool {
  public:
    explicit ThreadPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    ~ThreadPool() override;
    void spawn(std::function<void()> work) override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide pool, created on first use and never destroyed.
std::shared_ptr<BlockingPool> default_blocking_pool();

// Blocks the calling thread until `start(done)` delivers (for tests and blocking callers).
template <class T, class Start>
Outcome<T> wait(Start&& start) {
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    start(Done<T>([promise](Outcome<T> r) { promise->set_value(std::move(r)); }));
    return future.get();
}

namespace host_files {

// Consents to managed-file saves by file path, at most kMaxConsents at a time.
inline constexpr std::size_t kMaxConsents = 16;
template <class Consent>
struct ConsentRegistry {
    std::mutex mutex;
    std::map<std::string, Consent> consents;
};

// Records `consent` for `path` unless the registry is busy, full or the deadline has passed,
// or the save was cancelled (its one-shot flag already set).
template <class Consent>
Outcome<void> commit_consent(ConsentRegistry<Consent>& registry, const std::string& path,
                             Consent consent, std::chrono::steady_clock::time_point deadline,
                             std::atomic<bool>& save_flag) {
    std::unique_lock lock(registry.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(std::string("Managed consent is busy"));
    if (registry.consents.size() >= kMaxConsents || deadline <= std::chrono::steady_clock::now())
        return std::unexpected(std::string("Managed consent expired or full"));
    bool expected = false;
    if (!save_flag.compare_exchange_strong(expected, true))
        return std::unexpected(std::string("Managed save cancelled"));
    registry.consents.insert_or_assign(path, std::move(consent));
    return {};
}

}  // namespace host_files

class IdentityHost {
  public:
    // The application's host: the Identity over the system's secure storage.
    IdentityHost();
    explicit IdentityHost(std::unique_ptr<Identity> identity,
                          std::shared_ptr<BlockingPool> pool = default_blocking_pool());

    // ---- borrowing ---------------------------------------------------------------------------
    // Runs `op` with exclusive access to the Identity.
    template <class T>
    void with_identity(std::function<Outcome<T>(Identity&)> op, Done<T> done) const {
        auto once = std::make_shared<Once<T>>(std::move(done));
        auto result = std::make_shared<std::optional<Outcome<T>>>();
        run([op = std::move(op), result](Identity& id) { result->emplace(op(id)); },
            [once, result](const std::string* refusal) {
                if (refusal != nullptr) {
                    once->deliver(std::unexpected(*refusal));
                } else if (result->has_value()) {
                    once->deliver(std::move(**result));
                }
            });
    }
    // Runs `op` with the loaded key ("Set up your identity first" when none is saved).
    template <class T>
    void with_key(std::function<Outcome<T>(const Key&)> op, Done<T> done) const {
        with_identity<T>(
            [op = std::move(op)](Identity& id) -> Outcome<T> {
                auto key = require_key(id);
                if (!key) return std::unexpected(std::move(key.error()));
                return op(**key);
            },
            std::move(done));
    }
    // Restores the identity if needed and gives the loaded key, or the failure sentence.
    static Outcome<const Key*> require_key(Identity& id);

    // ---- signing and the viewer --------------------------------------------------------------
    void sign(EventTemplate t, Done<json::Value> done) const;
    void sign_bounded(EventTemplate t, std::size_t bound, Done<json::Value> done) const;
    void viewer(Done<std::string> done) const;
    void saved_viewer(Done<std::optional<std::string>> done) const;

    // ---- agents and key restore --------------------------------------------------------------
    // The authorisation tag ["auth", owner, "", signature] for `agent`, signed by the saved key
    // when it is `owner`'s. The key's form and the two keys' difference are checked before
    // storage is read.
    void authorize_agent(std::string owner, std::string agent,
                         Done<std::vector<std::string>> done) const;
    // Success only while no identity is saved (before a restore from a backup starts).
    void require_missing(Done<void> done) const;
    // Installs a key recovered from a backup while the restore is still wanted. The restore
    // flow owns the flag; it is locked after the identity mutex. `secret` is wiped.
    struct RestoreFlag {
        std::mutex mutex;
        bool wanted = true;
        bool poisoned = false;  // set by the restore flow when it failed while holding the mutex
    };
    void install_recovered(std::array<std::uint8_t, 32> secret, std::string expected_viewer,
                           std::shared_ptr<RestoreFlag> flag, Done<std::string> done) const;

    // ---- ciphers -----------------------------------------------------------------------------
    // Seals text to the user's own key, or opens such a payload.
    void kit_cipher(std::string text, bool seal, Done<std::string> done) const;
    // Seals or opens a model-connection credential under a key derived for `scope`, for the
    // record filed under `owner_viewer`.
    void model_cipher(std::string owner_viewer, std::string scope, std::string text, bool seal,
                      Done<std::string> done) const;

    // ---- private records ---------------------------------------------------------------------
    void sign_sidebar(std::string coordinate, json::Value payload, std::uint64_t created_at,
                      Done<json::Value> done) const;
    void decode_sidebar(std::vector<json::Value> events, Done<json::Value> done) const;

    // The clock gives whole seconds since the epoch, or a sentence.
    using Clock = std::function<Outcome<std::uint64_t>()>;
    static Outcome<std::uint64_t> system_clock();
    void sign_read_state(ReadStateIntent intent, Done<json::Value> done) const;
    void sign_read_state_at(ReadStateIntent intent, Clock clock, Done<json::Value> done) const;
    void sign_thread_follows(ThreadFollowsIntent intent, Done<json::Value> done) const;
    void sign_thread_follows_at(ThreadFollowsIntent intent, Clock clock,
                                Done<json::Value> done) const;
    void decode_read_state(std::vector<json::Value> events, Done<json::Value> done) const;
    void decode_thread_follows(std::vector<json::Value> events, Done<json::Value> done) const;

    // ---- on the caller's thread --------------------------------------------------------------
    // Sign-out: waits for a running borrow, drops the keys and refuses every later borrow.
    void close() const;
    // For a managed-file save: without waiting, checks that `expected_viewer` is the loaded
    // key's and runs `commit` under the identity mutex.
    Outcome<void> try_commit_managed_consent(std::string_view expected_viewer,
                                             const std::function<Outcome<void>()>& commit) const;

  private:
    struct Shared;

    // Delivers to `done` once; if never delivered (the work was dropped or ended abnormally)
    // the caller receives kOperationIncomplete.
    template <class T>
    struct Once {
        explicit Once(Done<T> d) : done(std::move(d)) {}
        Once(const Once&) = delete;
        Once& operator=(const Once&) = delete;
        ~Once() {
            if (done) done(std::unexpected(std::string(kOperationIncomplete)));
        }
        void deliver(Outcome<T> r) {
            auto d = std::move(done);
            done = nullptr;
            if (d) d(std::move(r));
        }
        Done<T> done;
    };

    // Runs `work` on the pool under the identity mutex, then `finish` after releasing it: with
    // the refusal text when the mutex is poisoned, with null when `work` returned. When `work`
    // ends abnormally the mutex is poisoned and `finish` is not called.
    void run(std::function<void(Identity&)> work,
             std::function<void(const std::string* refusal)> finish) const;

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<BlockingPool> pool_;
};

}  // namespace identity
