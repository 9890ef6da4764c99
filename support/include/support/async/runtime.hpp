// The runtime: worker threads that run tasks and network I/O, a separate pool for work that
// blocks (file system, SQLite, key stores, native inference calls), timers, and the ways in and
// out of it: spawn, spawn_blocking, block_on, sleep, with_timeout and select.
//
//   support::async::Runtime rt({.worker_threads = 4});
//   auto handle = rt.spawn(serve(...));             // runs on the workers
//   int n = rt.block_on(count_things());            // from a plain thread
//   auto rows = co_await spawn_blocking([&] { return db.query(); });
//   auto got = co_await with_timeout(rx.recv(), std::chrono::seconds(5));
//
// Dropping (or shutting down) the runtime cancels the token of every task it runs, waits for
// them to finish (at most `shutdown_timeout`), then waits for the blocking pool to drain.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

#include "support/async/task.hpp"
#include "support/async/wait.hpp"

namespace support::async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// void results travel as std::monostate wherever a value is stored.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct JoinError {
    enum class Kind : std::uint8_t {
        cancelled,  // the task waiting for the result was cancelled (the task goes on)
        failed,     // the task ended with an exception; `exception` holds it
        aborted,    // the runtime dropped the task before it finished
    };
    Kind kind = Kind::failed;
    std::string message;
    std::exception_ptr exception;
};

template <class T>
class JoinHandle;
class Handle;

namespace detail {

class RuntimeCore;

RuntimeCore* current_runtime() noexcept;
Scheduler* runtime_scheduler(RuntimeCore* core) noexcept;
CancellationToken runtime_token(RuntimeCore* core);
// Work for the blocking pool: run() on a pool thread, or abort() when the pool is shut down.
struct BlockingJob {
    virtual ~BlockingJob() = default;
    virtual void run() noexcept = 0;
    virtual void abort() noexcept = 0;
};
void submit_blocking(RuntimeCore* core, std::unique_ptr<BlockingJob> job);
[[noreturn]] void fatal(const char* what) noexcept;

// Root frames of spawned tasks, so the runtime can count and, if it must, destroy them.
struct RootLink {
    RootLink* prev = nullptr;
    RootLink* next = nullptr;
    std::coroutine_handle<> frame;
};
// Registers a new root and schedules its first step; false when the runtime is shutting down
// (the caller then destroys the frame).
bool start_root(RuntimeCore* core, RootLink* link, Scheduler* scheduler) noexcept;
void finish_root(RuntimeCore* core, RootLink* link, std::coroutine_handle<> frame) noexcept;

// Calls `fire` once on a runtime thread when the deadline passes, unless cancelled first.
class Timer {
  public:
    Timer() = default;
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&&) noexcept = default;
    ~Timer() { cancel(); }
    void start(RuntimeCore* core, TimePoint deadline, std::move_only_function<void()> fire);
    void cancel() noexcept;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

struct JoinStateBase {
    std::mutex m;
    bool done = false;
    bool aborted = false;
    bool detached = false;
    std::exception_ptr error;
    WaitList waiters;
    CancellationToken token;  // the task's own token (spawned tasks); cancel() fires it

    // Completes and wakes the waiters; `fill` stores the value under the lock.
    template <class F>
    void complete(F&& fill) {
        WakeList woken;
        {
            std::lock_guard lk(m);
            if (done) return;
            fill();
            done = true;
            waiters.take_all(woken);
        }
        woken.wake_all();
    }
    void fail(std::exception_ptr e);
    void abort();
};

template <class T>
struct JoinState : JoinStateBase {
    std::optional<Stored<T>> value;
};

template <class T>
std::expected<T, JoinError> take_join_result(JoinState<T>& st) {
    if (st.error) {
        JoinError e{JoinError::Kind::failed, {}, st.error};
        try {
            std::rethrow_exception(st.error);
        } catch (const std::exception& ex) {
            e.message = ex.what();
        } catch (...) {
            e.message = "unknown exception";
        }
        return std::unexpected(std::move(e));
    }
    if (st.aborted || !st.value)
        return std::unexpected(JoinError{JoinError::Kind::aborted, "task was aborted", {}});
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*st.value);
    }
}

struct RootPromise : PromiseBase {
    template <class... A>
    explicit RootPromise(A&... args) {
        ((bind(args)), ...);
    }
    RootLink link;
    RuntimeCore* core = nullptr;
    JoinStateBase* join = nullptr;
    bool finished = false;

    struct Root {
        std::coroutine_handle<RootPromise> h;
    };
    Root get_return_object() noexcept {
        return {std::coroutine_handle<RootPromise>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<RootPromise> h) noexcept {
            RootPromise& p = h.promise();
            p.finished = true;
            finish_root(p.core, &p.link, h);
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { fatal("exception escaped a root task"); }
    ~RootPromise() {
        if (!finished && join) join->abort();
    }

  private:
    template <class X>
    void bind(X&) {}
    template <class T>
    void bind(std::shared_ptr<JoinState<T>>& st) {
        join = st.get();
    }
    void bind(RuntimeCore*& c) { core = c; }
};

}  // namespace detail
}  // namespace support::async

template <class... A>
struct std::coroutine_traits<support::async::detail::RootPromise::Root, A...> {
    using promise_type = support::async::detail::RootPromise;
};

namespace support::async {
namespace detail {

template <class T>
RootPromise::Root run_root(RuntimeCore* core, Task<T> task, std::shared_ptr<JoinState<T>> st,
                           std::unique_ptr<TaskContext> ctx) {
    (void)core;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task.run_in(ctx.get());
            st->complete([&] { st->value.emplace(); });
        } else {
            auto v = co_await task.run_in(ctx.get());
            st->complete([&] { st->value.emplace(std::move(v)); });
        }
    } catch (...) {
        st->fail(std::current_exception());
    }
}

template <class T>
JoinHandle<T> spawn_with(RuntimeCore* core, Task<T> task, CancellationToken token,
                         Scheduler* scheduler);

}  // namespace detail

// Result of a spawned task or blocking job. Awaiting it (or `join()`) gives the task's value or
// a JoinError. Dropping the handle detaches the task, which keeps running.
template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        if (this != &o) {
            detach();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~JoinHandle() { detach(); }

    [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(st_); }

    // Asks the task to stop: its cancellation token fires. Blocking jobs cannot be stopped.
    void cancel() const {
        if (st_) st_->token.cancel();
    }
    [[nodiscard]] bool is_finished() const {
        if (!st_) return true;
        std::lock_guard lk(st_->m);
        return st_->done;
    }
    // Lets the task run on without anyone waiting for it.
    void detach() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->m);
            st_->detached = true;
        }
        st_.reset();
    }

    struct Awaiter : detail::TaskWaiter<Awaiter> {
        explicit Awaiter(detail::JoinState<T>* s) : st(s) {}
        Awaiter(Awaiter&& o) noexcept : st(o.st) {}
        ~Awaiter() { this->leave(); }
        std::mutex& guard() { return st->m; }
        detail::WaitList& queue() { return st->waiters; }
        bool attempt(detail::WakeList&) { return st->done; }
        void cancelled_now() { cancelled = true; }
        std::expected<T, JoinError> await_resume() {
            this->cancel_registration.reset();
            if (cancelled) {
                this->ctx->observe_cancel();
                return std::unexpected(JoinError{
                    JoinError::Kind::cancelled, "waiting for the task was cancelled", {}});
            }
            std::lock_guard lk(st->m);
            return detail::take_join_result(*st);
        }

        detail::JoinState<T>* st;
        bool cancelled = false;
    };

    // `co_await handle` (or `co_await handle.join()`): the handle stays valid.
    Awaiter operator co_await() & { return Awaiter(checked()); }
    Awaiter operator co_await() && { return Awaiter(checked()); }
    Awaiter join() { return Awaiter(checked()); }

    // Waits on a plain thread (never on a runtime worker).
    std::expected<T, JoinError> blocking_join() {
        auto* st = checked();
        detail::ThreadWaiter w;
        bool wait = false;
        {
            std::lock_guard lk(st->m);
            if (!st->done) {
                st->waiters.push_back(&w);
                wait = true;
            }
        }
        if (wait) w.ready.acquire();
        std::lock_guard lk(st->m);
        return detail::take_join_result(*st);
    }

  private:
    detail::JoinState<T>* checked() const {
        if (!st_) detail::fatal("join on an empty JoinHandle");
        return st_.get();
    }
    std::shared_ptr<detail::JoinState<T>> st_;
};

struct RuntimeOptions {
    std::size_t worker_threads = 0;     // 0: one per core, at most 8
    std::size_t blocking_threads = 64;  // upper bound; threads start on demand
    Duration blocking_keep_alive = std::chrono::seconds(10);
    Duration shutdown_timeout = std::chrono::seconds(10);
    std::string name = "async";  // thread names: "<name>-w<i>", "<name>-b"
};

// A cheap, copyable reference to a runtime, for spawning from anywhere.
class Handle {
  public:
    Handle() = default;
    explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

    // The runtime whose worker (or blocking) thread calls this; empty elsewhere.
    static Handle current();
    [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(core_); }

    // Runs `task` on the workers. Its token is a child of `parent` when given, else of the
    // runtime's own token.
    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        return detail::spawn_with(core(), std::move(task), detail::runtime_token(core()).child(),
                                  detail::runtime_scheduler(core()));
    }
    template <class T>
    JoinHandle<T> spawn(Task<T> task, const CancellationToken& parent) const {
        return detail::spawn_with(core(), std::move(task), parent.child(),
                                  detail::runtime_scheduler(core()));
    }

    // Runs `fn` on the blocking pool; the result comes back through the handle.
    template <class F>
    auto spawn_blocking(F&& fn) const -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        struct Job final : detail::BlockingJob {
            Job(std::shared_ptr<detail::JoinState<R>> s, F&& f)
                : st(std::move(s)), fn(std::forward<F>(f)) {}
            void run() noexcept override {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        st->complete([&] { st->value.emplace(); });
                    } else {
                        auto v = fn();
                        st->complete([&] { st->value.emplace(std::move(v)); });
                    }
                } catch (...) {
                    st->fail(std::current_exception());
                }
            }
            void abort() noexcept override { st->abort(); }
            std::shared_ptr<detail::JoinState<R>> st;
            std::decay_t<F> fn;
        };
        auto st = std::make_shared<detail::JoinState<R>>();
        detail::submit_blocking(core(), std::make_unique<Job>(st, std::forward<F>(fn)));
        return JoinHandle<R>(std::move(st));
    }

    // Runs `task` to completion from a plain thread and returns its value (an exception of
    // the task is rethrown here). Calling it on one of this runtime's threads is fatal.
    template <class T>
    T block_on(Task<T> task) const {
        check_not_worker();
        auto h = spawn(std::move(task));
        auto r = h.blocking_join();
        if (!r) {
            if (r.error().exception) std::rethrow_exception(r.error().exception);
            detail::fatal("block_on: the runtime dropped the task");
        }
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // Fires when the runtime starts shutting down.
    [[nodiscard]] CancellationToken shutdown_token() const { return detail::runtime_token(core()); }

    [[nodiscard]] detail::RuntimeCore* core() const {
        if (!core_) detail::fatal("no runtime: spawn from a runtime thread or pass a Handle");
        return core_.get();
    }

  private:
    void check_not_worker() const;
    std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    [[nodiscard]] Handle handle() const { return Handle(core_); }

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        return handle().spawn(std::move(task));
    }
    template <class F>
    auto spawn_blocking(F&& fn) const {
        return handle().spawn_blocking(std::forward<F>(fn));
    }
    template <class T>
    T block_on(Task<T> task) const {
        return handle().block_on(std::move(task));
    }

    // Cancels every task, waits for them (up to the shutdown timeout), destroys any that did
    // not finish, then stops the threads. Idempotent; the destructor calls it.
    void shutdown();

    // Tasks started and not yet finished (for diagnostics and tests).
    [[nodiscard]] std::size_t live_tasks() const;
    [[nodiscard]] std::size_t worker_count() const;

  private:
    std::shared_ptr<detail::RuntimeCore> core_;
};

// Spawns on the runtime of the calling thread.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    return Handle::current().spawn(std::move(task));
}
template <class T>
JoinHandle<T> spawn(Task<T> task, const CancellationToken& parent) {
    return Handle::current().spawn(std::move(task), parent);
}
template <class F>
auto spawn_blocking(F&& fn) {
    return Handle::current().spawn_blocking(std::forward<F>(fn));
}

namespace detail {

template <class T>
JoinHandle<T> spawn_with(RuntimeCore* core, Task<T> task, CancellationToken token,
                         Scheduler* scheduler) {
    auto st = std::make_shared<JoinState<T>>();
    st->token = token;
    auto ctx = std::make_unique<TaskContext>(scheduler, core, std::move(token));
    auto root = run_root<T>(core, std::move(task), st, std::move(ctx));
    root.h.promise().link.frame = root.h;
    if (!start_root(core, &root.h.promise().link, scheduler)) root.h.destroy();
    return JoinHandle<T>(std::move(st));
}

// The leaf of sleep_for / sleep_until.
struct SleepAwaiter {
    explicit SleepAwaiter(TimePoint d) : deadline(d) {}
    SleepAwaiter(SleepAwaiter&& o) noexcept : deadline(o.deadline) {}
    ~SleepAwaiter() { cancel_registration.reset(); }

    bool await_ready() const noexcept { return false; }
    template <ContextPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
        ctx = h.promise().ctx;
        if (ctx->cancelled()) {
            cancelled = true;
            return false;
        }
        if (deadline <= Clock::now()) return false;
        shared = std::make_shared<Shared>();
        shared->handle = h;
        shared->scheduler = ctx->scheduler;
        timer.start(ctx->runtime, deadline, [s = shared] { s->settle(Shared::kFired); });
        cancel_registration.emplace(ctx->stop, OnCancel{shared.get()});
        return shared->finish_setup();
    }
    Result<void> await_resume() {
        cancel_registration.reset();
        timer.cancel();
        if (cancelled
            || (shared && shared->state.load(std::memory_order_acquire) == Shared::kCancelled)) {
            ctx->observe_cancel();
            return std::unexpected(AsyncError::cancelled);
        }
        return {};
    }

  private:
    struct Shared {
        static constexpr int kSettingUp = 0, kWaiting = 1, kFired = 2, kCancelled = 3;
        std::atomic<int> state{kSettingUp};
        std::coroutine_handle<> handle;
        Scheduler* scheduler = nullptr;
        bool finish_setup() noexcept {
            int expected = kSettingUp;
            return state.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel);
        }
        void settle(int outcome) noexcept {
            int prev = state.load(std::memory_order_acquire);
            while (prev == kSettingUp || prev == kWaiting) {
                if (state.compare_exchange_weak(prev, outcome, std::memory_order_acq_rel)) {
                    if (prev == kWaiting) scheduler->schedule(handle);
                    return;
                }
            }
        }
    };
    struct OnCancel {
        Shared* s;
        void operator()() const noexcept { s->settle(Shared::kCancelled); }
    };

    TimePoint deadline;
    TaskContext* ctx = nullptr;
    bool cancelled = false;
    std::shared_ptr<Shared> shared;
    Timer timer;
    std::optional<std::stop_callback<OnCancel>> cancel_registration;
};

}  // namespace detail

// Completes at the deadline, or with AsyncError::cancelled when the task is cancelled first.
inline detail::SleepAwaiter sleep_until(TimePoint deadline) {
    return detail::SleepAwaiter(deadline);
}
inline detail::SleepAwaiter sleep_for(Duration d) {
    return detail::SleepAwaiter(Clock::now() + d);
}

namespace detail {
template <class T>
struct TimeoutResultOf {
    using type = Result<T>;
};
template <class U>
struct TimeoutResultOf<std::expected<U, AsyncError>> {
    using type = std::expected<U, AsyncError>;
};
}  // namespace detail

// The result of with_timeout: Result<T>, or T itself when T already is a Result<U>.
template <class T>
using TimeoutResult = typename detail::TimeoutResultOf<T>::type;

// Runs `task` with a child token that fires at `deadline`. The task always runs to its end
// (it is never abandoned while it may still touch the caller's locals); the answer is
// AsyncError::timed_out when the deadline fired and the task saw the cancellation through one
// of the runtime's operations, and the task's own value otherwise, even a late one. So
// `with_timeout(rx.recv(), 1s)` never loses a message that arrived at the last moment.
template <class T>
Task<TimeoutResult<T>> with_deadline(Task<T> task, TimePoint deadline) {
    detail::TaskContext* parent = co_await detail::current_context();
    detail::TaskContext child(parent->scheduler, parent->runtime, parent->token.child());
    auto fired = std::make_shared<std::atomic<bool>>(false);
    detail::Timer timer;
    timer.start(parent->runtime, deadline, [fired, token = child.token] {
        fired->store(true, std::memory_order_release);
        token.cancel();
    });
    auto settle = [&]() -> bool {
        timer.cancel();
        if (!child.cancel_observed.load(std::memory_order_relaxed)) return false;
        if (fired->load(std::memory_order_acquire)) return true;
        parent->observe_cancel();  // the cancellation came from above, not from the deadline
        return false;
    };
    if constexpr (std::is_void_v<T>) {
        co_await task.run_in(&child);
        if (settle()) co_return std::unexpected(AsyncError::timed_out);
        co_return TimeoutResult<T>{};
    } else {
        auto v = co_await task.run_in(&child);
        if (settle()) co_return std::unexpected(AsyncError::timed_out);
        co_return TimeoutResult<T>(std::move(v));
    }
}

template <class T>
Task<TimeoutResult<T>> with_timeout(Task<T> task, Duration timeout) {
    return with_deadline(std::move(task), Clock::now() + timeout);
}

// Awaitables other than Task (sleep, channel receive, ...) are wrapped into a task first.
template <class A>
auto as_task(A awaitable) -> Task<decltype(std::declval<A&>().await_resume())> {
    co_return co_await std::move(awaitable);
}

namespace detail {

struct SelectState {
    std::atomic<int> remaining{2};
    std::atomic<int> winner{-1};
    std::coroutine_handle<> parent;
    Scheduler* scheduler = nullptr;
    TaskContext* branch[2] = {nullptr, nullptr};
    std::exception_ptr error[2];

    void branch_done(int index) noexcept {
        int none = -1;
        if (winner.compare_exchange_strong(none, index, std::memory_order_acq_rel))
            branch[1 - index]->token.cancel();
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) scheduler->schedule(parent);
    }
};

struct BranchPromise : PromiseBase {
    SelectState* state = nullptr;
    int index = 0;
    struct Branch {
        std::coroutine_handle<BranchPromise> h;
    };
    template <class... A>
    explicit BranchPromise(A&... args) {
        ((bind(args)), ...);
    }
    Branch get_return_object() noexcept {
        return {std::coroutine_handle<BranchPromise>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<BranchPromise> h) noexcept {
            SelectState* s = h.promise().state;
            int i = h.promise().index;
            h.destroy();
            s->branch_done(i);
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { fatal("exception escaped a select branch"); }

  private:
    template <class X>
    void bind(X&) {}
    void bind(SelectState*& s) { state = s; }
    void bind(int& i) { index = i; }
};

}  // namespace detail
}  // namespace support::async

template <class... A>
struct std::coroutine_traits<support::async::detail::BranchPromise::Branch, A...> {
    using promise_type = support::async::detail::BranchPromise;
};

namespace support::async {
namespace detail {

template <class T>
BranchPromise::Branch run_branch(Task<T>& task, std::optional<Stored<T>>& out, SelectState* state,
                                 int index) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task.run_in(state->branch[index]);
            out.emplace();
        } else {
            out.emplace(co_await task.run_in(state->branch[index]));
        }
    } catch (...) {
        state->error[index] = std::current_exception();
    }
}

struct StartBranches {
    SelectState* state;
    std::coroutine_handle<> a, b;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        state->parent = h;
        state->scheduler->schedule(b);
        a.resume();
    }
    void await_resume() noexcept {}
};

}  // namespace detail

// Runs both tasks at once and answers with the first to finish (variant index 0 or 1). The
// other is then cancelled and awaited; its result is dropped, so give select operations that
// lose nothing when cancelled (sleep, channel receive, semaphore acquire, token.cancelled()).
template <class A, class B>
Task<std::variant<Stored<A>, Stored<B>>> select(Task<A> a, Task<B> b) {
    detail::TaskContext* parent = co_await detail::current_context();
    detail::TaskContext ca(parent->scheduler, parent->runtime, parent->token.child());
    detail::TaskContext cb(parent->scheduler, parent->runtime, parent->token.child());
    detail::SelectState state;
    state.scheduler = parent->scheduler;
    state.branch[0] = &ca;
    state.branch[1] = &cb;
    std::optional<Stored<A>> ra;
    std::optional<Stored<B>> rb;
    auto ba = detail::run_branch<A>(a, ra, &state, 0);
    auto bb = detail::run_branch<B>(b, rb, &state, 1);
    co_await detail::StartBranches{&state, ba.h, bb.h};
    int w = state.winner.load(std::memory_order_acquire);
    if (state.error[w]) std::rethrow_exception(state.error[w]);
    // The winner saw a cancellation that the select did not cause: it came from above.
    if ((w == 0 ? ca : cb).cancel_observed.load(std::memory_order_relaxed))
        parent->observe_cancel();
    if (w == 0)
        co_return std::variant<Stored<A>, Stored<B>>(std::in_place_index<0>, std::move(*ra));
    co_return std::variant<Stored<A>, Stored<B>>(std::in_place_index<1>, std::move(*rb));
}

// Ticks every `period`, starting one period from now; missed ticks are skipped, not bunched.
class Interval {
  public:
    explicit Interval(Duration period) : period_(period), next_(Clock::now() + period) {}
    Task<Result<void>> tick() {
        auto r = co_await sleep_until(next_);
        if (!r) co_return r;
        auto now = Clock::now();
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
        co_return Result<void>{};
    }

  private:
    Duration period_;
    TimePoint next_;
};

}  // namespace support::async
