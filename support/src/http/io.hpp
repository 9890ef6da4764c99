// Bridges Asio operations into our tasks. Each connection owns a strand; its socket operations
// start on that strand and a task that lives on the same strand continues right inside the
// completion handler (no extra hop). Tasks elsewhere are scheduled back on their own executor.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <tuple>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "async/runtime_core.hpp"
#include "support/async/task.hpp"

namespace support::http::detail {

namespace net = boost::asio;
using Strand = net::strand<net::io_context::executor_type>;

class StrandScheduler final : public async::detail::Scheduler {
  public:
    explicit StrandScheduler(net::io_context& ioc) : strand(net::make_strand(ioc)) {}
    void schedule(std::coroutine_handle<> h) noexcept override {
        if (strand.get_inner_executor().running_in_this_thread()) {
            net::defer(strand, [h] { h.resume(); });
        } else {
            net::post(strand, [h] { h.resume(); });
        }
    }
    void start(std::coroutine_handle<> h) noexcept override {
        net::post(strand, [h] { h.resume(); });
    }
    Strand strand;
};

// `co_await IoOp<R...>(sched, init, on_cancel)`: `init(handler)` starts the operation (on the
// strand); the handler is called with the operation's results, returned as a tuple. When the
// awaiting task is cancelled, `on_cancel` runs on the strand (typically closing the socket,
// which ends the operation with an error).
template <class... R>
class IoOp {
  public:
    using Init = std::move_only_function<void(std::move_only_function<void(R...)>)>;

    IoOp(StrandScheduler* sched, Init init, std::function<void()> on_cancel = {})
        : sched_(sched), init_(std::move(init)), on_cancel_(std::move(on_cancel)) {}
    IoOp(IoOp&&) = delete;
    ~IoOp() { cancel_registration_.reset(); }

    bool await_ready() noexcept { return false; }

    template <async::detail::ContextPromise P>
    void await_suspend(std::coroutine_handle<P> h) {
        ctx_ = h.promise().ctx;
        h_ = h;
        if (on_cancel_) cancel_registration_.emplace(ctx_->stop, OnCancel{sched_, on_cancel_});
        if (ctx_->scheduler == sched_ && sched_->strand.running_in_this_thread()) {
            start();
        } else {
            net::dispatch(sched_->strand, [this] { start(); });
        }
    }

    std::tuple<R...> await_resume() {
        cancel_registration_.reset();
        if (ctx_->cancelled() && on_cancel_) ctx_->observe_cancel();
        return std::move(*result_);
    }

    // True when the awaiting task was cancelled (its operation may have failed because of it).
    [[nodiscard]] bool cancelled() const { return ctx_ && ctx_->cancelled(); }

  private:
    struct OnCancel {
        StrandScheduler* sched;
        std::function<void()> fn;
        void operator()() const { net::post(sched->strand, fn); }
    };

    void start() {
        init_([this](R... r) {
            result_.emplace(std::move(r)...);
            // Runs on the strand: continue inline when the task lives there, else hand over.
            if (ctx_->scheduler == sched_) {
                h_.resume();
            } else {
                ctx_->scheduler->schedule(h_);
            }
        });
    }

    StrandScheduler* sched_;
    Init init_;
    std::function<void()> on_cancel_;
    async::detail::TaskContext* ctx_ = nullptr;
    std::coroutine_handle<> h_;
    std::optional<std::tuple<R...>> result_;
    std::optional<std::stop_callback<OnCancel>> cancel_registration_;
};

// Wraps a completion callback so Asio runs it on the strand.
template <class F>
auto on_strand(StrandScheduler* sched, F&& f) {
    return net::bind_executor(sched->strand, std::forward<F>(f));
}

}  // namespace support::http::detail
