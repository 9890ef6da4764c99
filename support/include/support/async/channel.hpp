// Channels between tasks (and plain threads):
//   channel<T>(n)          bounded, many senders, one receiver; send waits while n are queued
//   unbounded_channel<T>() the same without a bound; send never waits
//   oneshot<T>()           one value, once
// When every sender is gone the receiver drains what is queued, then sees AsyncError::closed;
// when the receiver is gone (or closed) senders see AsyncError::closed and get their value
// back. Receiving and sending are cancellation-safe: an operation that completes with
// AsyncError::cancelled took or left nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/async/task.hpp"
#include "support/async/wait.hpp"

namespace support::async {

template <class T>
struct SendError {
    AsyncError error;  // closed, full (try_send) or cancelled
    T value;           // the value that was not sent
};

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct RecvSlot : WaitNode {
    std::optional<T> item;
    AsyncError outcome = AsyncError::closed;

    // What a receive hands back once the waiter is done.
    Result<T> result(TaskContext* ctx) {
        if (item) return std::move(*item);
        if (outcome == AsyncError::cancelled) ctx->observe_cancel();
        return std::unexpected(outcome);
    }
};

template <class T>
struct SendSlot : WaitNode {
    std::optional<T> value;
    bool sent = false;
    AsyncError outcome = AsyncError::closed;
};

template <class T>
struct ChanState {
    explicit ChanState(std::size_t cap) : capacity(cap) {}

    std::mutex m;
    std::deque<T> buf;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_closed = false;  // closed or dropped by the receiver
    WaitList recv_waiters;
    WaitList send_waiters;
    WaitList closed_waiters;

    // Under the lock: takes the next item, letting a waiting sender into the freed place.
    bool take(std::optional<T>& out, WakeList& woken) {
        if (buf.empty()) return false;
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        if (auto* n = send_waiters.pop_front()) {
            auto* s = static_cast<SendSlot<T>*>(n);
            buf.push_back(std::move(*s->value));
            s->value.reset();
            s->sent = true;
            woken.push(n);
        }
        return true;
    }
    // Under the lock: hands the value to a waiting receiver or queues it.
    bool offer(std::optional<T>& value, WakeList& woken) {
        if (auto* n = recv_waiters.pop_front()) {
            static_cast<RecvSlot<T>*>(n)->item.emplace(std::move(*value));
            value.reset();
            woken.push(n);
            return true;
        }
        if (buf.size() < capacity) {
            buf.push_back(std::move(*value));
            value.reset();
            return true;
        }
        return false;
    }
    void close_receiving(WakeList& woken) {
        receiver_closed = true;
        send_waiters.take_all(woken);
        closed_waiters.take_all(woken);
    }
};

template <class T>
struct RecvAwaiter : TaskWaiter<RecvAwaiter<T>, RecvSlot<T>> {
    explicit RecvAwaiter(ChanState<T>* s) : st(s) {}
    RecvAwaiter(RecvAwaiter&& o) noexcept : st(o.st) {}
    ~RecvAwaiter() { this->leave(); }
    std::mutex& guard() { return st->m; }
    WaitList& queue() { return st->recv_waiters; }
    bool attempt(WakeList& woken) {
        if (st->take(this->item, woken)) return true;
        if (st->senders == 0) {
            this->outcome = AsyncError::closed;
            return true;
        }
        return false;
    }
    void cancelled_now() { this->outcome = AsyncError::cancelled; }
    Result<T> await_resume() {
        this->cancel_registration.reset();
        return this->result(this->ctx);
    }

    ChanState<T>* st;
};

template <class T>
struct SendAwaiter : TaskWaiter<SendAwaiter<T>, SendSlot<T>> {
    SendAwaiter(ChanState<T>* s, T v) : st(s) { this->value.emplace(std::move(v)); }
    SendAwaiter(SendAwaiter&& o) noexcept : st(o.st) { this->value = std::move(o.value); }
    ~SendAwaiter() { this->leave(); }
    std::mutex& guard() { return st->m; }
    WaitList& queue() { return st->send_waiters; }
    bool attempt(WakeList& woken) {
        if (st->receiver_closed) {
            this->outcome = AsyncError::closed;
            return true;
        }
        if (st->offer(this->value, woken)) {
            this->sent = true;
            return true;
        }
        return false;
    }
    void cancelled_now() { this->outcome = AsyncError::cancelled; }
    std::expected<void, SendError<T>> await_resume() {
        this->cancel_registration.reset();
        if (this->sent) return {};
        if (this->outcome == AsyncError::cancelled) this->ctx->observe_cancel();
        return std::unexpected(SendError<T>{this->outcome, std::move(*this->value)});
    }

    ChanState<T>* st;
};

// Waits until the receiving side is closed or dropped.
template <class T>
struct ChanClosedAwaiter : TaskWaiter<ChanClosedAwaiter<T>> {
    explicit ChanClosedAwaiter(ChanState<T>* s) : st(s) {}
    ChanClosedAwaiter(ChanClosedAwaiter&& o) noexcept : st(o.st) {}
    ~ChanClosedAwaiter() { this->leave(); }
    std::mutex& guard() { return st->m; }
    WaitList& queue() { return st->closed_waiters; }
    bool attempt(WakeList&) { return st->receiver_closed; }
    void cancelled_now() { cancelled = true; }
    Result<void> await_resume() {
        this->cancel_registration.reset();
        if (cancelled) {
            this->ctx->observe_cancel();
            return std::unexpected(AsyncError::cancelled);
        }
        return {};
    }

    ChanState<T>* st;
    bool cancelled = false;
};

template <class T>
class SenderBase {
  public:
    SenderBase(const SenderBase& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lk(st_->m);
            ++st_->senders;
        }
    }
    SenderBase(SenderBase&& o) noexcept = default;
    SenderBase& operator=(const SenderBase& o) {
        if (this != &o) *this = SenderBase(o);
        return *this;
    }
    SenderBase& operator=(SenderBase&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~SenderBase() { release(); }

    // Queues without waiting: full (bounded channel at capacity) or closed on failure.
    std::expected<void, SendError<T>> try_send(T value) {
        std::optional<T> v(std::move(value));
        WakeList woken;
        AsyncError err = AsyncError::full;
        bool ok = false;
        {
            std::lock_guard lk(st_->m);
            if (st_->receiver_closed) {
                err = AsyncError::closed;
            } else {
                ok = st_->offer(v, woken);
            }
        }
        woken.wake_all();
        if (ok) return {};
        return std::unexpected(SendError<T>{err, std::move(*v)});
    }

    // True once the receiver closed the channel or was dropped.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lk(st_->m);
        return st_->receiver_closed;
    }
    // `co_await tx.closed()`: resumes when the receiver closes or goes away (for producers
    // that should stop when nobody listens any more).
    ChanClosedAwaiter<T> closed() const { return ChanClosedAwaiter<T>(st_.get()); }

    // Drops this sender now.
    void reset() { release(); }

  protected:
    SenderBase() = default;
    explicit SenderBase(std::shared_ptr<ChanState<T>> st) : st_(std::move(st)) {}
    void release() {
        if (!st_) return;
        WakeList woken;
        {
            std::lock_guard lk(st_->m);
            if (--st_->senders == 0) st_->recv_waiters.take_all(woken);
        }
        woken.wake_all();
        st_.reset();
    }
    std::shared_ptr<ChanState<T>> st_;
};

}  // namespace detail

// The sending half of a bounded channel; copy it to have several senders.
template <class T>
class Sender : public detail::SenderBase<T> {
  public:
    Sender() = default;
    // Waits while the channel is full. Fails with closed (receiver gone) or cancelled; the
    // value comes back in the error.
    detail::SendAwaiter<T> send(T value) const {
        return detail::SendAwaiter<T>(this->st_.get(), std::move(value));
    }
    // The same from a plain thread.
    std::expected<void, SendError<T>> blocking_send(T value) const {
        detail::ThreadWaiterOf<detail::SendSlot<T>> w;
        w.value.emplace(std::move(value));
        detail::WakeList woken;
        bool wait = false;
        {
            std::lock_guard lk(this->st_->m);
            if (this->st_->receiver_closed) {
                w.outcome = AsyncError::closed;
            } else if (this->st_->offer(w.value, woken)) {
                w.sent = true;
            } else {
                this->st_->send_waiters.push_back(&w);
                wait = true;
            }
        }
        woken.wake_all();
        if (wait) w.ready.acquire();
        if (w.sent) return {};
        return std::unexpected(SendError<T>{w.outcome, std::move(*w.value)});
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    using detail::SenderBase<T>::SenderBase;
};

// The sending half of an unbounded channel: send never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  public:
    UnboundedSender() = default;
    std::expected<void, SendError<T>> send(T value) { return this->try_send(std::move(value)); }

  private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    using detail::SenderBase<T>::SenderBase;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(st_); }

    // The next value, in order. closed once every sender is gone and the queue is empty.
    detail::RecvAwaiter<T> recv() { return detail::RecvAwaiter<T>(st_.get()); }

    // empty (nothing queued yet) or closed.
    Result<T> try_recv() {
        std::optional<T> item;
        detail::WakeList woken;
        bool closed = false;
        {
            std::lock_guard lk(st_->m);
            if (!st_->take(item, woken)) closed = st_->senders == 0;
        }
        woken.wake_all();
        if (item) return std::move(*item);
        return std::unexpected(closed ? AsyncError::closed : AsyncError::empty);
    }

    // From a plain thread; timed_out when `timeout` passes first.
    Result<T> blocking_recv(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
        detail::ThreadWaiterOf<detail::RecvSlot<T>> w;
        detail::WakeList woken;
        bool wait = false;
        {
            std::lock_guard lk(st_->m);
            if (st_->take(w.item, woken)) {
            } else if (st_->senders == 0) {
                w.outcome = AsyncError::closed;
            } else {
                st_->recv_waiters.push_back(&w);
                wait = true;
            }
        }
        woken.wake_all();
        if (wait && !w.wait(timeout, [&] {
                std::lock_guard lk(st_->m);
                if (!w.linked) return false;
                st_->recv_waiters.remove(&w);
                return true;
            }))
            return std::unexpected(AsyncError::timed_out);
        if (w.item) return std::move(*w.item);
        return std::unexpected(w.outcome);
    }

    // Stops further sends; what is queued can still be received.
    void close() {
        detail::WakeList woken;
        {
            std::lock_guard lk(st_->m);
            st_->close_receiving(woken);
        }
        woken.wake_all();
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lk(st_->m);
        return st_->buf.size();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}

    void release() {
        if (!st_) return;
        detail::WakeList woken;
        std::deque<T> dropped;
        {
            std::lock_guard lk(st_->m);
            st_->close_receiving(woken);
            dropped.swap(st_->buf);
        }
        woken.wake_all();
        st_.reset();
    }

    std::shared_ptr<detail::ChanState<T>> st_;
};

// A bounded channel holding at most `capacity` (at least 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChanState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::ChanState<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
// One-shot channel

namespace detail {

template <class T>
struct OneShotState {
    std::mutex m;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitList waiters;
};

template <class T>
struct OneShotAwaiter : TaskWaiter<OneShotAwaiter<T>, RecvSlot<T>> {
    explicit OneShotAwaiter(OneShotState<T>* s) : st(s) {}
    OneShotAwaiter(OneShotAwaiter&& o) noexcept : st(o.st) {}
    ~OneShotAwaiter() { this->leave(); }
    std::mutex& guard() { return st->m; }
    WaitList& queue() { return st->waiters; }
    bool attempt(WakeList&) {
        if (st->value) {
            this->item = std::move(st->value);
            st->value.reset();
            return true;
        }
        if (!st->sender_alive) {
            this->outcome = AsyncError::closed;
            return true;
        }
        return false;
    }
    void cancelled_now() { this->outcome = AsyncError::cancelled; }
    Result<T> await_resume() {
        this->cancel_registration.reset();
        return this->result(this->ctx);
    }

    OneShotState<T>* st;
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
  public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneShotSender() { release(); }

    // Delivers the value; fails (giving it back) when the receiver is gone or it was sent.
    std::expected<void, T> send(T value) {
        if (!st_) return std::unexpected(std::move(value));
        detail::WakeList woken;
        {
            std::lock_guard lk(st_->m);
            if (!st_->receiver_alive) return std::unexpected(std::move(value));
            if (auto* n = st_->waiters.pop_front()) {
                static_cast<detail::RecvSlot<T>*>(n)->item.emplace(std::move(value));
                woken.push(n);
            } else {
                st_->value.emplace(std::move(value));
            }
            st_->sender_alive = false;
        }
        woken.wake_all();
        st_.reset();
        return {};
    }
    [[nodiscard]] bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->m);
        return !st_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    void release() {
        if (!st_) return;
        detail::close_sending(*st_, st_->waiters, st_->sender_alive);
        st_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
  public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // The value; closed when the sender was dropped without sending.
    detail::OneShotAwaiter<T> recv() { return detail::OneShotAwaiter<T>(st_.get()); }
    detail::OneShotAwaiter<T> operator co_await() { return recv(); }

    Result<T> try_recv() {
        std::lock_guard lk(st_->m);
        if (st_->value) {
            T v = std::move(*st_->value);
            st_->value.reset();
            return v;
        }
        return std::unexpected(st_->sender_alive ? AsyncError::empty : AsyncError::closed);
    }

    Result<T> blocking_recv(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
        detail::ThreadWaiterOf<detail::RecvSlot<T>> w;
        bool wait = false;
        {
            std::lock_guard lk(st_->m);
            if (st_->value) {
                w.item = std::move(st_->value);
                st_->value.reset();
            } else if (!st_->sender_alive) {
                w.outcome = AsyncError::closed;
            } else {
                st_->waiters.push_back(&w);
                wait = true;
            }
        }
        if (wait && !w.wait(timeout, [&] {
                std::lock_guard lk(st_->m);
                if (!w.linked) return false;
                st_->waiters.remove(&w);
                return true;
            }))
            return std::unexpected(AsyncError::timed_out);
        if (w.item) return std::move(*w.item);
        return std::unexpected(w.outcome);
    }

  private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    void release() {
        if (!st_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lk(st_->m);
            st_->receiver_alive = false;
            dropped = std::move(st_->value);
            st_->value.reset();
        }
        st_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace support::async
