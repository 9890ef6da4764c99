// Building blocks of the waiting primitives (channels, semaphores, join handles): an intrusive
// FIFO of waiters and two kinds of waiter, a suspended task and a blocked plain thread.
// Each primitive guards its list with its own mutex; whoever unlinks a waiter under that mutex
// owns the one wake-up of it, which keeps cancellation and completion from racing.
#pragma once

#include <chrono>
#include <coroutine>
#include <mutex>
#include <optional>
#include <semaphore>

#include "support/async/task.hpp"

namespace support::async::detail {

struct WaitNode {
    WaitNode* prev = nullptr;
    WaitNode* next = nullptr;
    WaitNode* wake_next = nullptr;  // in a WakeList, after leaving the primitive's list
    bool linked = false;            // in the primitive's list

    virtual void wake() noexcept = 0;

  protected:
    WaitNode() = default;
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;
    ~WaitNode() = default;
};

// Nodes taken off a primitive's list under its lock, to be woken once the lock is released.
// Kept apart from WaitList so that `linked` always means "still in the primitive's list".
class WakeList {
  public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;
    ~WakeList() { wake_all(); }

    void push(WaitNode* n) noexcept {
        n->wake_next = nullptr;
        if (tail_) {
            tail_->wake_next = n;
        } else {
            head_ = n;
        }
        tail_ = n;
    }
    // A woken node may be freed at once by its owner: read the next one first.
    void wake_all() noexcept {
        while (WaitNode* n = head_) {
            head_ = n->wake_next;
            if (!head_) tail_ = nullptr;
            n->wake();
        }
    }

  private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

class WaitList {
  public:
    [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
    [[nodiscard]] WaitNode* front() const noexcept { return head_; }

    void push_back(WaitNode* n) noexcept {
        n->prev = tail_;
        n->next = nullptr;
        if (tail_) {
            tail_->next = n;
        } else {
            head_ = n;
        }
        tail_ = n;
        n->linked = true;
    }
    void remove(WaitNode* n) noexcept {
        if (n->prev) {
            n->prev->next = n->next;
        } else {
            head_ = n->next;
        }
        if (n->next) {
            n->next->prev = n->prev;
        } else {
            tail_ = n->prev;
        }
        n->prev = n->next = nullptr;
        n->linked = false;
    }
    WaitNode* pop_front() noexcept {
        WaitNode* n = head_;
        if (n) remove(n);
        return n;
    }
    // Moves every waiter to `out`, keeping the order.
    void take_all(WakeList& out) noexcept {
        while (WaitNode* n = pop_front())
            out.push(n);
    }

  private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

// Marks the sending side of a primitive gone and wakes everybody waiting on `list`.
template <class State>
void close_sending(State& st, WaitList& list, bool& alive) {
    WakeList woken;
    std::lock_guard lk(st.m);
    alive = false;
    list.take_all(woken);
}

// A suspended task waiting on a primitive. Awaiters may be moved until they are awaited (moves
// copy only what describes the operation). The derived awaiter supplies:
//   std::mutex& guard()            the primitive's lock
//   WaitList& queue()              the list it waits in
//   bool attempt(WakeList& woken)  under the lock: complete now if possible (true)
//   void cancelled_now()           under the lock: record that the wait ended as cancelled
//   void after_cancel(WakeList&)   optional, under the lock, after leaving the list
// and calls leave() first thing in its destructor.
template <class Derived, class Node = WaitNode>
struct TaskWaiter : Node {
    TaskContext* ctx = nullptr;
    std::coroutine_handle<> handle;
    bool cancel_pending = false;  // guarded by the primitive's lock

    void wake() noexcept override { ctx->scheduler->schedule(handle); }

    bool await_ready() noexcept { return false; }

    template <ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
        ctx = h.promise().ctx;
        handle = h;
        if (locked_attempt()) return false;
        cancel_registration.emplace(ctx->stop, OnCancel{&self()});
        return enqueue();
    }

    void after_cancel(WakeList&) {}

  protected:
    Derived& self() { return static_cast<Derived&>(*this); }

    bool locked_attempt() {
        WakeList woken;
        std::lock_guard lk(self().guard());
        return self().attempt(woken);
    }
    // Links the node, unless the operation can complete now or a cancellation came during
    // set-up; true when the task stays suspended.
    bool enqueue() {
        WakeList woken;
        std::lock_guard lk(self().guard());
        if (self().attempt(woken)) return false;
        if (cancel_pending) {
            self().cancelled_now();
            return false;
        }
        self().queue().push_back(this);
        return true;
    }
    void on_cancel() noexcept {
        {
            WakeList woken;
            std::lock_guard lk(self().guard());
            if (!this->linked) {
                cancel_pending = true;  // not waiting (yet): enqueue() will see it
                return;
            }
            self().queue().remove(this);
            self().cancelled_now();
            self().after_cancel(woken);
        }
        this->wake();
    }
    // Unregisters from the token (waiting for a callback in flight) and leaves the list when
    // the frame is destroyed while still waiting.
    void leave() {
        cancel_registration.reset();
        if (this->linked) {
            std::lock_guard lk(self().guard());
            if (this->linked) self().queue().remove(this);
        }
    }

    struct OnCancel {
        Derived* self;
        void operator()() const noexcept { self->on_cancel(); }
    };
    std::optional<std::stop_callback<OnCancel>> cancel_registration;
};

// A plain thread waiting on a primitive.
template <class Node = WaitNode>
struct ThreadWaiterOf : Node {
    std::binary_semaphore ready{0};
    void wake() noexcept override { ready.release(); }

    // Waits for the wake-up; on time-out calls `unlink` (which takes the primitive's lock and
    // returns true when it removed the node) and, when the node was already being woken,
    // waits for that wake-up so the node can be dropped safely.
    template <class Unlink>
    bool wait(std::optional<std::chrono::nanoseconds> timeout, Unlink&& unlink) {
        if (!timeout) {
            ready.acquire();
            return true;
        }
        if (ready.try_acquire_for(*timeout)) return true;
        if (unlink()) return false;
        ready.acquire();
        return true;
    }
};
using ThreadWaiter = ThreadWaiterOf<>;

}  // namespace support::async::detail
