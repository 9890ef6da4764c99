#include "identity/host.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "identity/ciphers.hpp"
#include "support/nostr.hpp"
#include "support/secret.hpp"

namespace identity {

// ---- blocking pool ---------------------------------------------------------------------------

struct ThreadPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::map<std::thread::id, std::thread> running;
    // Threads that left on their own (idle too long); joined by the next spawn or at the end,
    // so that every thread has finished its thread-local clean-up when the pool is gone.
    std::vector<std::thread> exited;
    std::size_t idle = 0;
    std::size_t max_threads = 1;
    std::chrono::milliseconds keep_alive{0};
    bool stop = false;

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            const bool woken =
                wake.wait_for(lock, keep_alive, [&] { return stop || !queue.empty(); });
            --idle;
            if (stop || !woken) break;
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // The task's owner learns of it through what the task left undone.
            }
            task = nullptr;
            lock.lock();
        }
        if (auto it = running.find(std::this_thread::get_id()); it != running.end()) {
            exited.push_back(std::move(it->second));
            running.erase(it);
        }
    }
};

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
    state_->keep_alive = keep_alive;
}

ThreadPool::~ThreadPool() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        state_->wake.notify_all();
        dropped.swap(state_->queue);
        for (auto& [id, t] : state_->running)
            threads.push_back(std::move(t));
        state_->running.clear();
        for (auto& t : state_->exited)
            threads.push_back(std::move(t));
        state_->exited.clear();
    }
    for (auto& t : threads)
        t.join();
    // `dropped` is destroyed here, outside the lock: its owners report the work as not done.
}

void ThreadPool::spawn(std::function<void()> work) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stop) return;  // `work` is destroyed unrun
        finished.swap(state_->exited);
        state_->queue.push_back(std::move(work));
        if (state_->idle > 0) state_->wake.notify_one();
        if (state_->idle < state_->queue.size() && state_->running.size() < state_->max_threads) {
            std::thread t([state = state_] { state->loop(); });
            const auto id = t.get_id();
            state_->running.emplace(id, std::move(t));
        }
    }
    for (auto& t : finished)
        t.join();
}

std::shared_ptr<BlockingPool> default_blocking_pool() {
    // Never destroyed: borrows may still be finishing while the process ends.
    static auto* pool = new std::shared_ptr<BlockingPool>(std::make_shared<ThreadPool>());
    return *pool;
}

// ---- the host --------------------------------------------------------------------------------

struct IdentityHost::Shared {
    std::mutex mutex;
    bool poisoned = false;
    std::unique_ptr<Identity> identity;
};

IdentityHost::IdentityHost()
    : IdentityHost(std::make_unique<Identity>(std::make_unique<OsStore>())) {}

IdentityHost::IdentityHost(std::unique_ptr<Identity> identity, std::shared_ptr<BlockingPool> pool)
    : shared_(std::make_shared<Shared>()), pool_(std::move(pool)) {
    shared_->identity = std::move(identity);
}

void IdentityHost::run(std::function<void(Identity&)> work,
                       std::function<void(const std::string* refusal)> finish) const {
    pool_->spawn([shared = shared_, work = std::move(work), finish = std::move(finish)] {
        bool refused = false, completed = false;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->poisoned) {
                refused = true;
            } else {
                try {
                    work(*shared->identity);
                    completed = true;
                } catch (...) {
                    shared->poisoned = true;
                }
            }
        }
        if (refused) {
            const std::string refusal(kIdentityUnavailable);
            finish(&refusal);
        } else if (completed) {
            finish(nullptr);
        }
    });
}

Outcome<const Key*> IdentityHost::require_key(Identity& id) {
    auto restored = id.restore();
    if (!restored) return std::unexpected(std::move(restored.error()));
    if (id.state() != Identity::State::loaded || id.key() == nullptr)
        return std::unexpected(std::string(kSetUpFirst));
    return id.key();
}

void IdentityHost::sign(EventTemplate t, Done<json::Value> done) const {
    sign_bounded(std::move(t), kDefaultEventBound, std::move(done));
}

void IdentityHost::sign_bounded(EventTemplate t, std::size_t bound, Done<json::Value> done) const {
    with_key<json::Value>(
        [t = std::move(t), bound](const Key& key) { return key.sign_bounded(t, bound); },
        std::move(done));
}

void IdentityHost::saved_viewer(Done<std::optional<std::string>> done) const {
    with_identity<std::optional<std::string>>([](Identity& id) { return id.restore(); },
                                              std::move(done));
}

void IdentityHost::viewer(Done<std::string> done) const {
    with_identity<std::string>(
        [](Identity& id) -> Outcome<std::string> {
            auto restored = id.restore();
            if (!restored) return std::unexpected(std::move(restored.error()));
            if (!restored->has_value()) return std::unexpected(std::string(kSetUpFirst));
            return std::move(**restored);
        },
        std::move(done));
}

void IdentityHost::authorize_agent(std::string owner, std::string agent,
                                   Done<std::vector<std::string>> done) const {
    with_identity<std::vector<std::string>>(
        [owner = std::move(owner),
         agent = std::move(agent)](Identity& id) -> Outcome<std::vector<std::string>> {
            if (!support::nostr::lower_hex(agent, 64))
                return std::unexpected(std::string(kInvalidAgentKey));
            if (owner == agent) return std::unexpected(std::string(kSameAgentKey));
            auto restored = id.restore();
            if (!restored) return std::unexpected(std::move(restored.error()));
            if (!restored->has_value() || **restored != owner)
                return std::unexpected(std::string(kNotAgentOwner));
            const Key* key = id.key();
            if (key == nullptr) return std::unexpected(std::string(kSetUpFirst));
            return key->authorize(agent);
        },
        std::move(done));
}

void IdentityHost::require_missing(Done<void> done) const {
    with_identity<void>([](Identity& id) { return id.require_missing(); }, std::move(done));
}

void IdentityHost::install_recovered(std::array<std::uint8_t, 32> secret,
                                     std::string expected_viewer, std::shared_ptr<RestoreFlag> flag,
                                     Done<std::string> done) const {
    // The secret lives in the work until it runs; whether it runs or is dropped, it is wiped.
    struct Wiped {
        std::array<std::uint8_t, 32> bytes;
        ~Wiped() { support::secure_wipe(bytes.data(), bytes.size()); }
    };
    auto held = std::make_shared<Wiped>(Wiped{secret});
    support::secure_wipe(secret.data(), secret.size());
    with_identity<std::string>(
        [held, expected = std::move(expected_viewer),
         flag = std::move(flag)](Identity& id) -> Outcome<std::string> {
            std::lock_guard lock(flag->mutex);
            if (flag->poisoned) return std::unexpected(std::string(kRestoreUnavailable));
            if (!flag->wanted) return std::unexpected(std::string(kRestoreCancelled));
            return id.install_recovered(held->bytes, expected);
        },
        std::move(done));
}

void IdentityHost::kit_cipher(std::string text, bool seal, Done<std::string> done) const {
    with_key<std::string>([text = std::move(text),
                           seal](const Key& key) { return identity::kit_cipher(key, text, seal); },
                          std::move(done));
}

void IdentityHost::model_cipher(std::string owner_viewer, std::string scope, std::string text,
                                bool seal, Done<std::string> done) const {
    with_identity<std::string>(
        [owner = std::move(owner_viewer), scope = std::move(scope), text = std::move(text),
         seal](Identity& id) -> Outcome<std::string> {
            auto restored = id.restore();
            if (!restored) return std::unexpected(std::move(restored.error()));
            if (id.key() == nullptr) return std::unexpected(std::string("identity_changed"));
            return identity::model_cipher(*id.key(), owner, scope, text, seal);
        },
        std::move(done));
}

void IdentityHost::close() const {
    std::lock_guard lock(shared_->mutex);  // used even when poisoned
    shared_->identity->close();
}

Outcome<void> IdentityHost::try_commit_managed_consent(
    std::string_view expected_viewer, const std::function<Outcome<void>()>& commit) const {
    std::unique_lock lock(shared_->mutex, std::try_to_lock);
    if (!lock.owns_lock() || shared_->poisoned)
        return std::unexpected(std::string("Managed save identity is busy"));
    const Identity& id = *shared_->identity;
    const auto changed =
        std::unexpected(std::string("Managed save identity is unavailable or changed"));
    if (id.state() != Identity::State::loaded || id.key() == nullptr) return changed;
    auto viewer = id.key()->viewer();
    if (!viewer) return std::unexpected(std::move(viewer.error()));
    if (viewer->size() != expected_viewer.size() || *viewer != expected_viewer) return changed;
    return commit();
}

Outcome<std::uint64_t> IdentityHost::system_clock() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now).count();
    if (seconds < 0) return std::unexpected(std::string("System clock is unavailable"));
    return static_cast<std::uint64_t>(seconds);
}

}  // namespace identity
