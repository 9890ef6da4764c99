// Synchronisation between tasks: a counting semaphore whose permits give themselves back when
// dropped, a notifier, and an asynchronous mutex. Waiters are served first come, first served.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "support/async/task.hpp"
#include "support/async/wait.hpp"

namespace support::async {

class Semaphore;

namespace detail {

struct AcquireSlot : WaitNode {
    std::size_t wanted = 1;
    bool granted = false;
    AsyncError outcome = AsyncError::closed;
};

struct SemState {
    std::mutex m;
    std::size_t permits = 0;
    bool closed = false;
    WaitList waiters;

    // Under the lock: serves waiters in order while the one in front can be served.
    void grant(WakeList& woken) {
        while (auto* n = waiters.front()) {
            auto* s = static_cast<AcquireSlot*>(n);
            if (s->wanted > permits) break;
            permits -= s->wanted;
            s->granted = true;
            waiters.remove(n);
            woken.push(n);
        }
    }
    void release(std::size_t n) {
        if (n == 0) return;
        WakeList woken;
        {
            std::lock_guard lk(m);
            permits += n;
            grant(woken);
        }
        woken.wake_all();
    }
};

}  // namespace detail

// Permits held; dropping the permit gives them back to the semaphore.
class Permit {
  public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~Permit() { release(); }

    [[nodiscard]] std::size_t count() const noexcept { return n_; }
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept { n_ = 0; }
    void release() {
        if (st_) st_->release(std::exchange(n_, 0));
        st_.reset();
    }

  private:
    friend class Semaphore;
    friend struct AcquireAwaiter;
    Permit(std::shared_ptr<detail::SemState> st, std::size_t n) : st_(std::move(st)), n_(n) {}
    std::shared_ptr<detail::SemState> st_;
    std::size_t n_ = 0;
};

struct AcquireAwaiter : detail::TaskWaiter<AcquireAwaiter, detail::AcquireSlot> {
    AcquireAwaiter(std::shared_ptr<detail::SemState> s, std::size_t n) : st(std::move(s)) {
        wanted = n;
    }
    AcquireAwaiter(AcquireAwaiter&& o) noexcept : st(o.st) { wanted = o.wanted; }
    ~AcquireAwaiter() { leave(); }
    std::mutex& guard() { return st->m; }
    detail::WaitList& queue() { return st->waiters; }
    bool attempt(detail::WakeList&) {
        if (st->closed) {
            outcome = AsyncError::closed;
            return true;
        }
        if (st->waiters.empty() && st->permits >= wanted) {
            st->permits -= wanted;
            granted = true;
            return true;
        }
        return false;
    }
    void cancelled_now() { outcome = AsyncError::cancelled; }
    // A large request leaving the front may let smaller ones behind it through.
    void after_cancel(detail::WakeList& woken) { st->grant(woken); }
    Result<Permit> await_resume() {
        cancel_registration.reset();
        if (granted) return Permit(st, wanted);
        if (outcome == AsyncError::cancelled) ctx->observe_cancel();
        return std::unexpected(outcome);
    }

    std::shared_ptr<detail::SemState> st;
};

// A counting semaphore; copies share the same permits.
class Semaphore {
  public:
    explicit Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemState>()) {
        st_->permits = permits;
    }

    // Waits for `n` permits (in arrival order). closed after close(); cancelled.
    [[nodiscard]] AcquireAwaiter acquire(std::size_t n = 1) const { return {st_, n}; }
    // no_permits when not enough are free right now (or others wait before us); closed.
    [[nodiscard]] Result<Permit> try_acquire(std::size_t n = 1) const {
        std::lock_guard lk(st_->m);
        if (st_->closed) return std::unexpected(AsyncError::closed);
        if (!st_->waiters.empty() || st_->permits < n)
            return std::unexpected(AsyncError::no_permits);
        st_->permits -= n;
        return Permit(st_, n);
    }
    // From a plain thread.
    [[nodiscard]] Result<Permit> blocking_acquire(std::size_t n = 1) const {
        detail::ThreadWaiterOf<detail::AcquireSlot> w;
        w.wanted = n;
        {
            std::lock_guard lk(st_->m);
            if (st_->closed) return std::unexpected(AsyncError::closed);
            if (st_->waiters.empty() && st_->permits >= n) {
                st_->permits -= n;
                return Permit(st_, n);
            }
            st_->waiters.push_back(&w);
        }
        w.ready.acquire();
        if (w.granted) return Permit(st_, n);
        return std::unexpected(w.outcome);
    }
    void add_permits(std::size_t n) const { st_->release(n); }
    // Tasks and threads waiting for permits right now.
    [[nodiscard]] std::size_t waiters() const {
        std::lock_guard lk(st_->m);
        std::size_t n = 0;
        for (auto* w = st_->waiters.front(); w; w = w->next)
            ++n;
        return n;
    }
    [[nodiscard]] std::size_t available() const {
        std::lock_guard lk(st_->m);
        return st_->permits;
    }
    // Fails every waiting and future acquire with closed; held permits stay valid.
    void close() const {
        detail::WakeList woken;
        {
            std::lock_guard lk(st_->m);
            st_->closed = true;
            st_->waiters.take_all(woken);
        }
        woken.wake_all();
    }

  private:
    std::shared_ptr<detail::SemState> st_;
};

// An asynchronous mutex: `auto guard = co_await mutex.lock();` (a Result<Permit>; the lock is
// held while the permit lives).
class Mutex {
  public:
    [[nodiscard]] AcquireAwaiter lock() const { return sem_.acquire(); }
    [[nodiscard]] Result<Permit> try_lock() const { return sem_.try_acquire(); }

  private:
    Semaphore sem_{1};
};

namespace detail {
struct NotifyState {
    std::mutex m;
    bool stored = false;
    WaitList waiters;
};
}  // namespace detail

struct NotifiedAwaiter : detail::TaskWaiter<NotifiedAwaiter> {
    explicit NotifiedAwaiter(std::shared_ptr<detail::NotifyState> s) : st(std::move(s)) {}
    NotifiedAwaiter(NotifiedAwaiter&& o) noexcept : st(o.st) {}
    ~NotifiedAwaiter() { leave(); }
    std::mutex& guard() { return st->m; }
    detail::WaitList& queue() { return st->waiters; }
    bool attempt(detail::WakeList&) { return std::exchange(st->stored, false); }
    void cancelled_now() { cancelled = true; }
    Result<void> await_resume() {
        cancel_registration.reset();
        if (cancelled) {
            ctx->observe_cancel();
            return std::unexpected(AsyncError::cancelled);
        }
        return {};
    }

    std::shared_ptr<detail::NotifyState> st;
    bool cancelled = false;
};

// Wakes waiting tasks. notify_one keeps one notification when nobody waits, so a waiter that
// arrives later does not miss it; notify_waiters wakes only those already waiting.
class Notify {
  public:
    Notify() : st_(std::make_shared<detail::NotifyState>()) {}
    [[nodiscard]] NotifiedAwaiter notified() const { return NotifiedAwaiter(st_); }
    void notify_one() const {
        detail::WaitNode* n;
        {
            std::lock_guard lk(st_->m);
            n = st_->waiters.pop_front();
            if (!n) st_->stored = true;
        }
        if (n) n->wake();
    }
    void notify_waiters() const {
        detail::WakeList woken;
        {
            std::lock_guard lk(st_->m);
            st_->waiters.take_all(woken);
        }
        woken.wake_all();
    }

  private:
    std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace support::async
