// The runtime's insides, shared by the support library's sources that talk to Asio directly
// (timers, sockets). Never included by public headers.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async/runtime.hpp"

namespace support::async::detail {

class BlockingPool {
  public:
    BlockingPool(RuntimeCore* core, std::size_t max_threads, Duration keep_alive, std::string name);
    ~BlockingPool();
    void submit(std::unique_ptr<BlockingJob> job);
    // Aborts queued jobs, lets running ones finish and waits for every thread to leave.
    void shutdown();
    [[nodiscard]] std::size_t threads() const;

  private:
    void work();

    RuntimeCore* core_;
    std::size_t max_;
    Duration keep_alive_;
    std::string name_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::unique_ptr<BlockingJob>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;
    bool stopping_ = false;
};

class RuntimeCore final : public Scheduler, public std::enable_shared_from_this<RuntimeCore> {
  public:
    explicit RuntimeCore(const RuntimeOptions& o);
    ~RuntimeCore() override;

    void schedule(std::coroutine_handle<> h) noexcept override;
    void start(std::coroutine_handle<> h) noexcept override;
    void start_workers(std::size_t n);
    void shutdown();
    [[nodiscard]] bool on_worker_thread() const noexcept;

    // One io_context per worker thread: a connection, its timers and the tasks woken on that
    // thread stay there, instead of asio's shared queue handing every completion to another
    // thread. New tasks and new connections are spread round-robin.
    boost::asio::io_context& pick();
    // The io_context of the calling worker thread, else a round-robin pick.
    boost::asio::io_context& here_or_pick();
    [[nodiscard]] boost::asio::io_context* here() const noexcept;

    std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    BlockingPool blocking;
    CancellationToken root;
    Duration shutdown_timeout;
    std::string name;

    std::mutex roots_m;
    std::condition_variable roots_cv;
    RootLink* roots_head = nullptr;
    std::size_t live = 0;
    bool accepting = true;
    bool stopped = false;
};

}  // namespace support::async::detail
