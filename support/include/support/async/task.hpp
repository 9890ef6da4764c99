// Task<T>: the coroutine type of our asynchronous code. A task starts when it is awaited (or
// spawned on a runtime) and runs with its awaiter's context: the scheduler that resumes it and
// the cancellation token of the spawned task it belongs to. Leaf operations (sleep, channel
// receive, semaphore acquire, ...) watch that token and complete with AsyncError::cancelled
// when it fires, so cancelling a spawned task wakes whatever it waits for.
#pragma once

#include <atomic>
#include <concepts>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/async/cancellation.hpp"

namespace support::async {

enum class AsyncError : std::uint8_t {
    cancelled,   // the waiting task (or the token it waited on) was cancelled
    closed,      // the other side of a channel is gone or closed it
    timed_out,   // a deadline passed first
    full,        // a bounded channel has no room (try_send)
    empty,       // nothing to take right now (try_recv)
    no_permits,  // a semaphore has not enough permits right now (try_acquire)
};

std::string_view to_string(AsyncError e);

template <class T>
using Result = std::expected<T, AsyncError>;

template <class T = void>
class Task;

namespace detail {

class RuntimeCore;

// Where a suspended task continues. Implementations post to a thread pool or to a strand.
class Scheduler {
  public:
    virtual ~Scheduler() = default;
    // Continues a suspended task; from one of the runtime's threads the task runs next on that
    // same thread (no hand-over to another thread for a simple wake-up).
    virtual void schedule(std::coroutine_handle<> h) noexcept = 0;
    // Starts a new task, preferably on an idle thread.
    virtual void start(std::coroutine_handle<> h) noexcept { schedule(h); }
};

// What every coroutine of one task shares: where to resume, whose runtime, which token.
struct TaskContext {
    TaskContext(Scheduler* s, RuntimeCore* r, CancellationToken t)
        : scheduler(s), runtime(r), token(std::move(t)), stop(token.stop_token()) {}
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    Scheduler* scheduler;
    RuntimeCore* runtime;
    CancellationToken token;
    std::stop_token stop;
    // Set when a leaf operation returned `cancelled` because of this context's token; lets
    // with_timeout tell "the deadline cut the work short" from "the work finished anyway".
    std::atomic<bool> cancel_observed{false};

    void observe_cancel() noexcept { cancel_observed.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool cancelled() const noexcept { return stop.stop_requested(); }
};

struct PromiseBase {
    TaskContext* ctx = nullptr;
    std::coroutine_handle<> continuation;
};

template <class P>
concept ContextPromise = std::derived_from<P, PromiseBase>;

// Hand-over between an awaiting coroutine and the task it starts. The task is resumed with a
// plain call (not symmetric transfer, which sanitizer and debug builds do not turn into a tail
// call): whichever side arrives second at the flag continues the awaiter, so a task that
// finishes synchronously lets its awaiter go on without the stack growing, however many such
// tasks a loop awaits.
struct TaskPromiseBase : PromiseBase {
    std::atomic<bool> handed_over{false};
};

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
        TaskPromiseBase& p = h.promise();
        std::coroutine_handle<> c = p.continuation;
        // The frame may be destroyed by the awaiter as soon as it runs: touch nothing after.
        if (p.handed_over.exchange(true, std::memory_order_acq_rel)) c.resume();
    }
    void await_resume() noexcept {}
};

// Starts `task` for `parent`; true when the parent must stay suspended.
inline bool start_awaited(TaskPromiseBase& task, std::coroutine_handle<> task_handle) {
    task_handle.resume();
    return !task.handed_over.exchange(true, std::memory_order_acq_rel);
}

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::variant<std::monostate, T, std::exception_ptr> result;

    Task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    template <class U>
    requires std::convertible_to<U&&, T>
    void return_value(U&& v) { result.template emplace<1>(std::forward<U>(v)); }
    void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
    T take() {
        if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
        return std::move(std::get<1>(result));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    std::exception_ptr error;

    Task<void> get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// Runs a task with a context of the caller's choosing instead of the awaiter's.
template <class T>
struct RunIn {
    std::coroutine_handle<TaskPromise<T>> h;
    TaskContext* ctx;
    bool await_ready() noexcept { return false; }
    template <ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> parent) {
        h.promise().ctx = ctx;
        h.promise().continuation = parent;
        return start_awaited(h.promise(), h);
    }
    T await_resume() { return h.promise().take(); }
};

struct CurrentContext {
    TaskContext* ctx = nullptr;
    bool await_ready() noexcept { return false; }
    template <ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        ctx = h.promise().ctx;
        return false;
    }
    TaskContext* await_resume() noexcept { return ctx; }
};

inline CurrentContext current_context() noexcept {
    return {};
}

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
    static_assert(!std::is_reference_v<T>, "a task returns values, not references");

  public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() = default;
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(h_); }

    auto operator co_await() && noexcept { return Awaiter{h_}; }
    auto operator co_await() & noexcept { return Awaiter{h_}; }

    // Runs the task with `ctx` in place of the awaiter's context (runtime internals).
    detail::RunIn<T> run_in(detail::TaskContext* ctx) noexcept { return {h_, ctx}; }

  private:
    friend struct detail::TaskPromise<T>;
    explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}

    struct Awaiter {
        std::coroutine_handle<promise_type> h;
        bool await_ready() noexcept { return false; }
        template <detail::ContextPromise P>
        bool await_suspend(std::coroutine_handle<P> parent) {
            h.promise().ctx = parent.promise().ctx;
            h.promise().continuation = parent;
            return detail::start_awaited(h.promise(), h);
        }
        T await_resume() { return h.promise().take(); }
    };

    std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// Resumes when `token` is cancelled or when the awaiting task itself is cancelled.
struct CancelledAwaiter {
    explicit CancelledAwaiter(CancellationToken t) : token(std::move(t)) {}
    CancelledAwaiter(CancelledAwaiter&& o) noexcept : token(o.token) {}

    bool await_ready() const noexcept { return token.is_cancelled(); }
    template <detail::ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
        ctx = h.promise().ctx;
        handle = h;
        if (ctx->cancelled()) return false;
        on_token.emplace(token.stop_token(), Fire{this});
        on_task.emplace(ctx->stop, Fire{this});
        int expected = kSettingUp;
        // A callback that ran during set-up leaves kFired behind: continue without suspending.
        return state.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel);
    }
    void await_resume() noexcept {
        if (ctx && !token.is_cancelled() && ctx->cancelled()) ctx->observe_cancel();
    }

  private:
    static constexpr int kSettingUp = 0, kWaiting = 1, kFired = 2;
    struct Fire {
        CancelledAwaiter* self;
        void operator()() const noexcept {
            if (self->state.exchange(kFired, std::memory_order_acq_rel) == kWaiting)
                self->ctx->scheduler->schedule(self->handle);
        }
    };

    CancellationToken token;
    detail::TaskContext* ctx = nullptr;
    std::coroutine_handle<> handle;
    std::atomic<int> state{kSettingUp};
    std::optional<std::stop_callback<Fire>> on_token;
    std::optional<std::stop_callback<Fire>> on_task;
};

inline CancelledAwaiter CancellationToken::cancelled() const {
    return CancelledAwaiter(*this);
}

namespace this_task {

// The cancellation token of the running task: `auto token = co_await this_task::token();`.
struct TokenAwaiter {
    detail::TaskContext* ctx = nullptr;
    bool await_ready() noexcept { return false; }
    template <detail::ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        ctx = h.promise().ctx;
        return false;
    }
    CancellationToken await_resume() const { return ctx->token; }
};
inline TokenAwaiter token() noexcept {
    return {};
}

// Lets other tasks run: the task continues later on its scheduler.
struct YieldAwaiter {
    bool await_ready() noexcept { return false; }
    template <detail::ContextPromise P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
        h.promise().ctx->scheduler->schedule(h);
    }
    void await_resume() noexcept {}
};
inline YieldAwaiter yield() noexcept {
    return {};
}

}  // namespace this_task

}  // namespace support::async
