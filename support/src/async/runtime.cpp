#include "support/async/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "async/runtime_core.hpp"

namespace support::async {

std::string_view to_string(AsyncError e) {
    switch (e) {
        case AsyncError::cancelled:
            return "cancelled";
        case AsyncError::closed:
            return "closed";
        case AsyncError::timed_out:
            return "timed out";
        case AsyncError::full:
            return "full";
        case AsyncError::empty:
            return "empty";
        case AsyncError::no_permits:
            return "no permits available";
    }
    return "unknown";
}

namespace detail {

namespace {
thread_local RuntimeCore* tls_core = nullptr;
thread_local boost::asio::io_context* tls_ioc = nullptr;

void name_thread(const std::string& name) {
    std::string n = name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
}
}  // namespace

void fatal(const char* what) noexcept {
    std::fprintf(stderr, "support::async: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// Blocking pool: threads start on demand up to the limit and leave after idling.

BlockingPool::BlockingPool(RuntimeCore* core, std::size_t max_threads, Duration keep_alive,
                           std::string name)
    : core_(core),
      max_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      name_(std::move(name)) {}

BlockingPool::~BlockingPool() {
    shutdown();
}

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
    std::unique_lock lk(m_);
    if (stopping_) {
        lk.unlock();
        job->abort();
        return;
    }
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
        cv_.notify_one();
        return;
    }
    if (threads_ < max_) {
        ++threads_;
        std::thread([this] { work(); }).detach();
    }
}

void BlockingPool::work() {
    name_thread(name_ + "-b");
    tls_core = core_;
    std::unique_lock lk(m_);
    for (;;) {
        if (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lk.unlock();
            job->run();
            job.reset();
            lk.lock();
            --busy_;
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woke = cv_.wait_for(lk, keep_alive_, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;  // idle too long
    }
    --threads_;
    tls_core = nullptr;
    done_cv_.notify_all();
    // Nothing of the pool may be touched after the lock is released.
}

void BlockingPool::shutdown() {
    std::deque<std::unique_ptr<BlockingJob>> dropped;
    std::unique_lock lk(m_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    lk.unlock();
    for (auto& j : dropped)
        j->abort();
    dropped.clear();
    lk.lock();
    done_cv_.wait(lk, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lk(m_);
    return threads_;
}

// ---------------------------------------------------------------------------------------------

RuntimeCore::RuntimeCore(const RuntimeOptions& o)
    : blocking(this, o.blocking_threads, o.blocking_keep_alive, o.name),
      shutdown_timeout(o.shutdown_timeout),
      name(o.name) {
    for (std::size_t i = 0; i < std::max<std::size_t>(o.worker_threads, 1); ++i) {
        iocs.push_back(std::make_unique<boost::asio::io_context>(1));
        work.emplace_back(iocs.back()->get_executor());
    }
}

boost::asio::io_context& RuntimeCore::pick() {
    return *iocs[next.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
}

boost::asio::io_context* RuntimeCore::here() const noexcept {
    return tls_core == this ? tls_ioc : nullptr;
}

boost::asio::io_context& RuntimeCore::here_or_pick() {
    auto* h = here();
    return h ? *h : pick();
}

RuntimeCore::~RuntimeCore() = default;

// A wake-up from a worker thread is deferred: it runs on that thread once the current step
// is over, instead of waking an idle thread (a hand-over between threads costs more than the
// work of a typical step).
void RuntimeCore::schedule(std::coroutine_handle<> h) noexcept {
    if (auto* own = here()) {
        boost::asio::defer(*own, [h] { h.resume(); });
    } else {
        boost::asio::post(pick(), [h] { h.resume(); });
    }
}

void RuntimeCore::start(std::coroutine_handle<> h) noexcept {
    boost::asio::post(pick(), [h] { h.resume(); });
}

void RuntimeCore::start_workers(std::size_t n) {
    workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        workers.emplace_back([this, i] {
            name_thread(name + "-w" + std::to_string(i));
            tls_core = this;
            tls_ioc = iocs[i % iocs.size()].get();
            tls_ioc->run();
            tls_ioc = nullptr;
            tls_core = nullptr;
        });
    }
}

bool RuntimeCore::on_worker_thread() const noexcept {
    return tls_core == this;
}

void RuntimeCore::shutdown() {
    {
        std::lock_guard lk(roots_m);
        if (stopped) return;
        stopped = true;
        accepting = false;
    }
    root.cancel();
    {
        std::unique_lock lk(roots_m);
        roots_cv.wait_for(lk, shutdown_timeout, [&] { return live == 0; });
    }
    blocking.shutdown();
    work.clear();
    for (auto& c : iocs)
        c->stop();
    for (auto& t : workers) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // shut down from one of its own tasks: nothing to wait for here
        } else if (t.joinable()) {
            t.join();
        }
    }
    workers.clear();
    // Tasks that ignored cancellation past the deadline: their frames are destroyed now that no
    // thread can resume them; awaiters unlink themselves and join handles report `aborted`.
    std::vector<std::coroutine_handle<>> left;
    {
        std::lock_guard lk(roots_m);
        for (RootLink* l = roots_head; l; l = l->next)
            left.push_back(l->frame);
        roots_head = nullptr;
    }
    if (!left.empty()) {
        std::fprintf(stderr, "support::async: runtime '%s' dropped %zu unfinished task(s)\n",
                     name.c_str(), left.size());
    }
    for (auto h : left)
        h.destroy();
    std::lock_guard lk(roots_m);
    live -= left.size();
}

RuntimeCore* current_runtime() noexcept {
    return tls_core;
}
Scheduler* runtime_scheduler(RuntimeCore* core) noexcept {
    return core;
}
CancellationToken runtime_token(RuntimeCore* core) {
    return core->root;
}

void submit_blocking(RuntimeCore* core, std::unique_ptr<BlockingJob> job) {
    core->blocking.submit(std::move(job));
}

bool start_root(RuntimeCore* core, RootLink* link, Scheduler* scheduler) noexcept {
    {
        std::lock_guard lk(core->roots_m);
        if (!core->accepting) return false;
        link->prev = nullptr;
        link->next = core->roots_head;
        if (core->roots_head) core->roots_head->prev = link;
        core->roots_head = link;
        ++core->live;
    }
    scheduler->start(link->frame);
    return true;
}

void finish_root(RuntimeCore* core, RootLink* link, std::coroutine_handle<> frame) noexcept {
    {
        std::lock_guard lk(core->roots_m);
        if (link->prev) {
            link->prev->next = link->next;
        } else if (core->roots_head == link) {
            core->roots_head = link->next;
        }
        if (link->next) link->next->prev = link->prev;
    }
    frame.destroy();
    std::lock_guard lk(core->roots_m);
    if (--core->live == 0) core->roots_cv.notify_all();
}

// ---------------------------------------------------------------------------------------------

struct Timer::Impl {
    explicit Impl(boost::asio::io_context& ioc) : ioc(ioc), timer(ioc) {}
    bool on_worker() const { return ioc.get_executor().running_in_this_thread(); }
    boost::asio::io_context& ioc;
    boost::asio::steady_timer timer;
    std::atomic<bool> done{false};
    std::move_only_function<void()> fire;
};

void Timer::start(RuntimeCore* core, TimePoint deadline, std::move_only_function<void()> fire) {
    cancel();
    impl_ = std::make_shared<Impl>(core->here_or_pick());
    impl_->fire = std::move(fire);
    impl_->timer.expires_at(deadline);
    impl_->timer.async_wait([self = impl_](const boost::system::error_code& ec) {
        if (ec) return;
        if (!self->done.exchange(true, std::memory_order_acq_rel)) {
            auto f = std::move(self->fire);
            f();
        }
    });
}

void Timer::cancel() noexcept {
    if (!impl_) return;
    if (!impl_->done.exchange(true, std::memory_order_acq_rel)) {
        // The asio timer is touched only on runtime threads; waking it early frees it now
        // rather than at its (possibly distant) deadline.
        auto i = std::move(impl_);
        auto ex = i->timer.get_executor();
        if (i->on_worker()) {
            boost::asio::defer(ex, [i] { i->timer.cancel(); });
        } else {
            boost::asio::post(ex, [i] { i->timer.cancel(); });
        }
    }
    impl_.reset();
}

void JoinStateBase::fail(std::exception_ptr e) {
    bool report = false;
    complete([&] {
        error = e;
        report = detached;
    });
    if (report) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "support::async: detached task failed: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "support::async: detached task failed\n");
        }
    }
}

void JoinStateBase::abort() {
    complete([&] { aborted = true; });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Handle Handle::current() {
    auto* core = detail::tls_core;
    if (!core) return Handle();
    return Handle(core->shared_from_this());
}

void Handle::check_not_worker() const {
    if (core()->on_worker_thread())
        detail::fatal("block_on called on one of the runtime's threads");
}

Runtime::Runtime(RuntimeOptions options) {
    if (options.worker_threads == 0)
        options.worker_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    core_ = std::make_shared<detail::RuntimeCore>(options);
    core_->start_workers(options.worker_threads);
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    core_->shutdown();
}

std::size_t Runtime::live_tasks() const {
    std::lock_guard lk(core_->roots_m);
    return core_->live;
}

std::size_t Runtime::worker_count() const {
    return core_->workers.size();
}

}  // namespace support::async
