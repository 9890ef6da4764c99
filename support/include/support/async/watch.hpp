// A watched value: one sender keeps the latest value, any number of receivers read it and wait
// for changes. Receivers only ever see the newest value (intermediate ones may be skipped).
//
//   auto [tx, rx] = watch<int>(0);
//   tx.send(5);
//   co_await rx.changed();        // resumes once the value changed since rx last looked
//   int now = rx.get_and_update();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "support/async/task.hpp"
#include "support/async/wait.hpp"

namespace support::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender_alive = true;
    WaitList waiters;
};

template <class T>
struct ChangedAwaiter : TaskWaiter<ChangedAwaiter<T>> {
    ChangedAwaiter(WatchState<T>* s, std::uint64_t* seen) : st(s), seen(seen) {}
    ChangedAwaiter(ChangedAwaiter&& o) noexcept : st(o.st), seen(o.seen) {}
    ~ChangedAwaiter() { this->leave(); }
    std::mutex& guard() { return st->m; }
    WaitList& queue() { return st->waiters; }
    bool attempt(WakeList&) { return look(); }
    void cancelled_now() { outcome = AsyncError::cancelled; }
    bool look() {
        if (st->version != *seen) {
            *seen = st->version;
            outcome.reset();
            saw_change = true;
            return true;
        }
        if (!st->sender_alive) {
            outcome = AsyncError::closed;
            return true;
        }
        return false;
    }
    // Woken by a send or by the sender going away: look again under the lock.
    Result<void> await_resume() {
        this->cancel_registration.reset();
        if (outcome == AsyncError::cancelled) {
            this->ctx->observe_cancel();
            return std::unexpected(AsyncError::cancelled);
        }
        // A change already taken (when the await did not need to suspend, or by the waker) is
        // the answer: looking again would find it seen and mistake a live sender for a gone one.
        if (saw_change) return {};
        std::lock_guard lk(st->m);
        if (look() && !outcome) return {};
        return std::unexpected(AsyncError::closed);
    }

    WatchState<T>* st;
    std::uint64_t* seen;
    std::optional<AsyncError> outcome;
    bool saw_change = false;
};

}  // namespace detail

template <class T>
class WatchSender {
  public:
    WatchSender() = default;
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value and wakes every receiver waiting for a change.
    void send(T value) {
        modify([&](T& v) {
            v = std::move(value);
            return true;
        });
    }
    // Changes the value in place; `fn(T&)` returns whether it changed (false: nobody wakes).
    template <class F>
    bool modify(F&& fn) {
        detail::WakeList woken;
        bool changed;
        {
            std::lock_guard lk(st_->m);
            changed = fn(st_->value);
            if (changed) {
                ++st_->version;
                st_->waiters.take_all(woken);
            }
        }
        woken.wake_all();
        return changed;
    }
    [[nodiscard]] T get() const {
        std::lock_guard lk(st_->m);
        return st_->value;
    }
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lk(st_->m);
        return st_->receivers;
    }
    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_, true); }

  private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
    void release() {
        if (!st_) return;
        detail::close_sending(*st_, st_->waiters, st_->sender_alive);
        st_.reset();
    }
    std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.st_, false) { seen_ = o.seen_; }
    WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(st_, o.st_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!st_) return;
        std::lock_guard lk(st_->m);
        --st_->receivers;
    }

    // The current value (does not count as seen).
    [[nodiscard]] T get() const {
        std::lock_guard lk(st_->m);
        return st_->value;
    }
    // The current value, marking it seen.
    T get_and_update() {
        std::lock_guard lk(st_->m);
        seen_ = st_->version;
        return st_->value;
    }
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lk(st_->m);
        return st_->version != seen_;
    }
    // Resumes once the value changed since this receiver last looked (marking it seen);
    // closed when the sender is gone and nothing new came.
    detail::ChangedAwaiter<T> changed() { return detail::ChangedAwaiter<T>(st_.get(), &seen_); }

    // Waits until `pred(value)` holds and answers with that value.
    template <class Pred>
    Task<Result<T>> wait_for(Pred pred) {
        for (;;) {
            {
                std::lock_guard lk(st_->m);
                seen_ = st_->version;
                if (pred(std::as_const(st_->value))) co_return st_->value;
            }
            auto r = co_await changed();
            if (!r) co_return std::unexpected(r.error());
        }
    }

  private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, bool current) : st_(std::move(st)) {
        if (!st_) return;
        std::lock_guard lk(st_->m);
        ++st_->receivers;
        if (current) seen_ = st_->version;
    }
    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(st), WatchReceiver<T>(st, true)};
}

}  // namespace support::async
