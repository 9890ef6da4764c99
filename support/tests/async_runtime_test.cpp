#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace {

using namespace std::chrono_literals;
namespace sa = support::async;
using sa::AsyncError;
using sa::Task;

sa::RuntimeOptions small_runtime() {
    sa::RuntimeOptions o;
    o.worker_threads = 4;
    o.blocking_threads = 8;
    o.name = "test";
    return o;
}

// ---------------------------------------------------------------------------------------------
// Tasks, spawn, join, block_on

Task<int> add(int a, int b) {
    co_return a + b;
}

Task<int> sum_to(int n) {
    int total = 0;
    for (int i = 0; i < n; ++i)
        total += co_await add(i % 2, 0);
    co_return total;
}

TEST(AsyncTask, NestedTasksAndManySynchronousAwaitsKeepTheStackFlat) {
    sa::Runtime rt(small_runtime());
    // A million awaits of tasks that finish at once: symmetric transfer must not grow the stack.
    constexpr int n = 1'000'000;
    EXPECT_EQ(rt.block_on(sum_to(n)), n / 2);
}

Task<void> thrower() {
    co_await sa::this_task::yield();
    throw std::runtime_error("boom");
}

TEST(AsyncTask, ExceptionsReachJoinAndBlockOn) {
    sa::Runtime rt(small_runtime());
    auto h = rt.spawn(thrower());
    auto r = h.blocking_join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, sa::JoinError::Kind::failed);
    EXPECT_EQ(r.error().message, "boom");
    EXPECT_THROW(rt.block_on(thrower()), std::runtime_error);
}

TEST(AsyncTask, ThousandsOfTasksAllComplete) {
    sa::Runtime rt(small_runtime());
    constexpr int kTasks = 10'000;
    auto [tx, rx] = sa::channel<int>(64);
    std::vector<sa::JoinHandle<void>> handles;
    handles.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        handles.push_back(rt.spawn([](sa::Sender<int> tx, int i) -> Task<void> {
            co_await sa::this_task::yield();
            auto r = co_await tx.send(i);
            EXPECT_TRUE(r);
        }(tx, i)));
    }
    tx.reset();
    long long got = 0;
    int count = 0;
    rt.block_on([](sa::Receiver<int>& rx, long long& got, int& count) -> Task<void> {
        while (auto v = co_await rx.recv()) {
            got += *v;
            ++count;
        }
    }(rx, got, count));
    EXPECT_EQ(count, kTasks);
    EXPECT_EQ(got, static_cast<long long>(kTasks) * (kTasks - 1) / 2);
    for (auto& h : handles)
        EXPECT_TRUE(h.blocking_join());
    // A joined task leaves the runtime's count right after its frame is freed.
    for (int i = 0; i < 1000 && rt.live_tasks() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rt.live_tasks(), 0u);
}

TEST(AsyncTask, JoinFromAnotherTaskAndDetachedTasksRunOn) {
    sa::Runtime rt(small_runtime());
    std::atomic<bool> detached_ran{false};
    rt.spawn([](std::atomic<bool>& flag) -> Task<void> {
          co_await sa::sleep_for(5ms);
          flag = true;
      }(detached_ran))
        .detach();
    int v = rt.block_on([]() -> Task<int> {
        auto h = sa::spawn(add(20, 22));
        auto r = co_await h;
        co_return r ? *r : -1;
    }());
    EXPECT_EQ(v, 42);
    for (int i = 0; i < 200 && !detached_ran; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(detached_ran);
}

// ---------------------------------------------------------------------------------------------
// Cancellation while waiting, one case per kind of wait

struct WaitCase {
    const char* name;
    std::function<Task<bool>()> wait;  // true: the wait ended as cancelled
};

TEST(AsyncCancellation, EveryKindOfWaitEndsWhenItsTaskIsCancelled) {
    sa::Runtime rt(small_runtime());
    auto [tx, rx_holder] = sa::channel<int>(1);
    auto rx = std::make_shared<sa::Receiver<int>>(std::move(rx_holder));
    auto full_tx = std::make_shared<sa::Sender<int>>(tx);
    ASSERT_TRUE(full_tx->try_send(1));  // the channel is now full
    auto empty_pair = sa::channel<int>(1);
    auto empty_rx = std::make_shared<sa::Receiver<int>>(std::move(empty_pair.second));
    auto keep_sender = std::make_shared<sa::Sender<int>>(std::move(empty_pair.first));
    sa::Semaphore sem(0);
    sa::Notify notify;
    auto [wtx, wrx] = sa::watch<int>(0);
    auto watch_rx = std::make_shared<sa::WatchReceiver<int>>(wrx);
    auto [otx, orx] = sa::oneshot<int>();
    auto one_rx = std::make_shared<sa::OneShotReceiver<int>>(std::move(orx));
    sa::CancellationToken unrelated;
    auto forever = std::make_shared<sa::JoinHandle<void>>(
        rt.spawn([](sa::CancellationToken t) -> Task<void> { co_await t.cancelled(); }(unrelated)));

    std::vector<WaitCase> cases = {
        {"recv",
         [=]() -> Task<bool> {
             auto r = co_await empty_rx->recv();
             co_return !r && r.error() == AsyncError::cancelled;
         }},
        {"send on a full channel",
         [=]() -> Task<bool> {
             auto r = co_await full_tx->send(2);
             co_return !r && r.error().error == AsyncError::cancelled && r.error().value == 2;
         }},
        {"sleep",
         []() -> Task<bool> {
             auto r = co_await sa::sleep_for(1h);
             co_return !r && r.error() == AsyncError::cancelled;
         }},
        {"semaphore",
         [=]() -> Task<bool> {
             auto r = co_await sem.acquire();
             co_return !r && r.error() == AsyncError::cancelled;
         }},
        {"notify",
         [=]() -> Task<bool> {
             auto r = co_await notify.notified();
             co_return !r && r.error() == AsyncError::cancelled;
         }},
        {"watch",
         [=]() -> Task<bool> {
             auto r = co_await watch_rx->changed();
             co_return !r && r.error() == AsyncError::cancelled;
         }},
        {"oneshot",
         [=]() -> Task<bool> {
             auto r = co_await *one_rx;
             co_return !r && r.error() == AsyncError::cancelled;
         }},
        {"join",
         [=]() -> Task<bool> {
             auto r = co_await *forever;
             co_return !r && r.error().kind == sa::JoinError::Kind::cancelled;
         }},
        {"token",
         [=]() -> Task<bool> {
             co_await unrelated.cancelled();
             co_return !unrelated.is_cancelled();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = rt.spawn(c.wait());
        std::this_thread::sleep_for(10ms);  // let it reach its wait
        EXPECT_FALSE(h.is_finished());
        h.cancel();
        auto r = h.blocking_join();
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
    }
    // The primitives still work after their waiters left.
    EXPECT_TRUE(keep_sender->try_send(7));
    EXPECT_EQ(empty_rx->try_recv().value_or(-1), 7);
    sem.add_permits(1);
    EXPECT_TRUE(sem.try_acquire());
    unrelated.cancel();
    EXPECT_TRUE(forever->blocking_join());
}

TEST(AsyncCancellation, ManyWaitersCancelledConcurrentlyWithWakeUps) {
    // Cancellation racing with completion: every waiter ends exactly once, either served or
    // cancelled, and no permit is lost or duplicated.
    sa::Runtime rt(small_runtime());
    sa::Semaphore sem(0);
    std::atomic<int> served{0}, cancelled{0};
    std::vector<sa::JoinHandle<void>> hs;
    for (int i = 0; i < 2000; ++i) {
        hs.push_back(rt.spawn([](sa::Semaphore sem, std::atomic<int>& served,
                                 std::atomic<int>& cancelled) -> Task<void> {
            auto p = co_await sem.acquire();
            if (p) {
                ++served;
                p->forget();
            } else {
                ++cancelled;
            }
        }(sem, served, cancelled)));
    }
    std::thread releaser([&] {
        for (int i = 0; i < 1000; ++i)
            sem.add_permits(1);
    });
    for (int i = 0; i < 2000; i += 2)
        hs[i].cancel();
    releaser.join();
    // Wake whoever still waits.
    for (;;) {
        int done = served + cancelled;
        if (done == 2000) break;
        sem.add_permits(1);
        std::this_thread::sleep_for(1ms);
    }
    for (auto& h : hs)
        EXPECT_TRUE(h.blocking_join());
    EXPECT_EQ(served + cancelled, 2000);
    EXPECT_GE(served.load(), 1000);
}

TEST(AsyncCancellation, TokenTreeAndRegistrations) {
    sa::CancellationToken root;
    auto a = root.child();
    auto b = a.child();
    auto sibling = root.child();
    int calls = 0;
    auto reg = b.on_cancel([&] { ++calls; });
    int dropped_calls = 0;
    {
        auto gone = b.on_cancel([&] { ++dropped_calls; });
    }
    a.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped_calls, 0);
    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled());  // children of a cancelled token start cancelled
    int late = 0;
    auto late_reg = root.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_EQ(calls, 1);  // only the first cancel runs callbacks
}

TEST(AsyncCancellation, BlockingWaitOnAToken) {
    sa::CancellationToken t;
    EXPECT_FALSE(t.wait_blocking(5ms));
    std::thread c([&] {
        std::this_thread::sleep_for(10ms);
        t.cancel();
    });
    EXPECT_TRUE(t.wait_blocking());
    c.join();
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST(AsyncChannel, SenderDroppedReceiverDrainsThenSeesClosed) {
    sa::Runtime rt(small_runtime());
    auto [tx, rx] = sa::channel<std::string>(4);
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx.try_send("b"));
    auto tx2 = tx;  // two senders: the channel closes when both are gone
    tx.reset();
    ASSERT_TRUE(tx2.try_send("c"));
    tx2.reset();
    auto got = rt.block_on([](sa::Receiver<std::string>& rx) -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) {
                out.push_back(std::string("end:") + std::string(sa::to_string(v.error())));
                break;
            }
            out.push_back(*v);
        }
        co_return out;
    }(rx));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "end:closed"}));
}

TEST(AsyncChannel, ReceiverDroppedSendersSeeClosedAndGetTheirValueBack) {
    sa::Runtime rt(small_runtime());
    auto [tx, rx_] = sa::channel<std::string>(1);
    auto rx = std::make_unique<sa::Receiver<std::string>>(std::move(rx_));
    ASSERT_TRUE(tx.try_send("queued"));
    // A sender waiting for room is woken by the drop.
    auto waiting = rt.spawn([](sa::Sender<std::string> tx) -> Task<std::string> {
        auto r = co_await tx.send("waiting");
        co_return r ? std::string("sent")
                    : std::string(sa::to_string(r.error().error)) + ":" + r.error().value;
    }(tx));
    auto closed_seen = rt.spawn([](sa::Sender<std::string> tx) -> Task<bool> {
        auto r = co_await tx.closed();
        co_return r.has_value();
    }(tx));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiting.is_finished());
    rx.reset();
    EXPECT_EQ(waiting.blocking_join().value_or("?"), "closed:waiting");
    EXPECT_EQ(closed_seen.blocking_join().value_or(false), true);
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.try_send("late");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, AsyncError::closed);
    EXPECT_EQ(r.error().value, "late");
}

TEST(AsyncChannel, BoundedChannelAppliesBackpressureAndKeepsOrderPerSender) {
    sa::Runtime rt(small_runtime());
    constexpr int kProducers = 8, kEach = 2000;
    auto [tx, rx] = sa::channel<std::pair<int, int>>(3);
    for (int p = 0; p < kProducers; ++p) {
        rt.spawn([](sa::Sender<std::pair<int, int>> tx, int p) -> Task<void> {
              for (int i = 0; i < kEach; ++i) {
                  auto r = co_await tx.send({p, i});
                  EXPECT_TRUE(r);
              }
          }(tx, p))
            .detach();
    }
    tx.reset();
    std::vector<int> next(kProducers, 0);
    std::size_t max_queued = 0;
    int total = rt.block_on([](sa::Receiver<std::pair<int, int>>& rx, std::vector<int>& next,
                               std::size_t& max_queued) -> Task<int> {
        int n = 0;
        while (auto v = co_await rx.recv()) {
            max_queued = std::max(max_queued, rx.size());
            EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
            next[v->first] = v->second + 1;
            ++n;
        }
        co_return n;
    }(rx, next, max_queued));
    EXPECT_EQ(total, kProducers * kEach);
    EXPECT_LE(max_queued, 3u);
}

TEST(AsyncChannel, UnboundedAndBlockingUseFromPlainThreads) {
    auto [tx, rx] = sa::unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.size(), 10000u);
    EXPECT_EQ(rx.try_recv().value_or(-1), 0);
    auto [btx, brx] = sa::channel<int>(1);
    EXPECT_EQ(brx.blocking_recv(5ms).error(), AsyncError::timed_out);
    std::thread producer([tx = std::move(btx)]() mutable {
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(tx.blocking_send(i));
    });
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(brx.blocking_recv().value_or(-1), i);
    producer.join();
    EXPECT_EQ(brx.blocking_recv().error(), AsyncError::closed);
    brx.close();
    EXPECT_EQ(rx.try_recv().value_or(-1), 1);
}

TEST(AsyncChannel, OneShot) {
    sa::Runtime rt(small_runtime());
    {
        auto [tx, rx] = sa::oneshot<std::string>();
        std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
        auto v =
            rt.block_on([](sa::OneShotReceiver<std::string> rx) -> Task<sa::Result<std::string>> {
                co_return co_await rx;
            }(std::move(rx)));
        t.join();
        EXPECT_EQ(v.value_or(""), "hello");
    }
    {
        auto [tx, rx] = sa::oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_recv().error(), AsyncError::closed);
    }
    {
        auto [tx, rx] = sa::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.send(3).error(), 3);
    }
    {
        auto [tx, rx] = sa::oneshot<int>();
        EXPECT_EQ(rx.blocking_recv(2ms).error(), AsyncError::timed_out);
        EXPECT_TRUE(tx.send(9));
        EXPECT_EQ(rx.blocking_recv(2ms).value_or(0), 9);
    }
}

// ---------------------------------------------------------------------------------------------
// Watch, semaphore, notify

TEST(AsyncWatch, ReceiversSeeTheLatestValueAndTheSenderGoingAway) {
    sa::Runtime rt(small_runtime());
    auto [tx, rx] = sa::watch<int>(0);
    auto waiter = rt.spawn([](sa::WatchReceiver<int> rx) -> Task<int> {
        auto r = co_await rx.wait_for([](int v) { return v >= 3; });
        co_return r.value_or(-1);
    }(rx));
    auto second = tx.subscribe();
    EXPECT_FALSE(second.has_changed());
    for (int i = 1; i <= 5; ++i) {
        tx.send(i);
        std::this_thread::sleep_for(1ms);
    }
    int seen = waiter.blocking_join().value_or(-1);
    EXPECT_GE(seen, 3);
    EXPECT_TRUE(second.has_changed());
    EXPECT_EQ(second.get_and_update(), 5);
    EXPECT_FALSE(second.has_changed());
    EXPECT_FALSE(tx.modify([](int&) { return false; }));  // unchanged: nobody is woken
    EXPECT_FALSE(second.has_changed());
    auto closed = rt.spawn([](sa::WatchReceiver<int> rx) -> Task<AsyncError> {
        rx.get_and_update();
        auto r = co_await rx.changed();
        co_return r ? AsyncError::empty : r.error();
    }(second));
    std::this_thread::sleep_for(5ms);
    { auto gone = std::move(tx); }
    EXPECT_EQ(closed.blocking_join().value_or(AsyncError::empty), AsyncError::closed);
    EXPECT_EQ(rx.get(), 5);
}

// A change that is already there when the receiver awaits is its answer at once, and a live
// sender is never reported gone (it was, when the await completed without suspending).
TEST(AsyncWatch, ChangeAlreadyThereAnswersAtOnceWhileTheSenderLives) {
    sa::Runtime rt(small_runtime());
    auto [tx, rx] = sa::watch<int>(0);
    tx.send(1);
    auto r = rt.block_on([](sa::WatchReceiver<int>& rx) -> Task<sa::Result<void>> {
        co_return co_await rx.changed();
    }(rx));
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(rx.has_changed());
}

TEST(AsyncSemaphore, BoundsConcurrencyAndReleasesPermitsOnDrop) {
    sa::Runtime rt(small_runtime());
    sa::Semaphore sem(4);
    std::atomic<int> inside{0}, peak{0};
    std::vector<sa::JoinHandle<void>> hs;
    for (int i = 0; i < 1000; ++i) {
        hs.push_back(rt.spawn(
            [](sa::Semaphore sem, std::atomic<int>& inside, std::atomic<int>& peak) -> Task<void> {
                auto permit = co_await sem.acquire();
                EXPECT_TRUE(permit);
                int now = ++inside;
                int p = peak.load();
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                co_await sa::this_task::yield();
                --inside;
            }(sem, inside, peak)));
    }
    for (auto& h : hs)
        EXPECT_TRUE(h.blocking_join());
    EXPECT_LE(peak.load(), 4);
    EXPECT_EQ(sem.available(), 4u);
    {
        auto two = sem.try_acquire(2);
        ASSERT_TRUE(two);
        EXPECT_EQ(sem.available(), 2u);
        EXPECT_EQ(sem.try_acquire(3).error(), AsyncError::no_permits);
    }
    EXPECT_EQ(sem.available(), 4u);
    sem.close();
    EXPECT_EQ(sem.try_acquire().error(), AsyncError::closed);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
    // Waiter 2 wants three permits; while it waits at the front, the single-permit waiters
    // behind it must not overtake it.
    sa::Runtime rt(small_runtime());
    sa::Semaphore sem(0);
    auto [tx, rx] = sa::unbounded_channel<int>();
    for (int i = 0; i < 5; ++i) {
        rt.spawn([](sa::Semaphore sem, sa::UnboundedSender<int> tx, int i) -> Task<void> {
              auto p = co_await sem.acquire(i == 2 ? 3 : 1);
              if (p) {
                  p->forget();
                  tx.send(i);
              }
          }(sem, tx, i))
            .detach();
        // Enqueue in order: the next one starts once this one waits.
        for (int k = 0; k < 5000 && sem.waiters() != static_cast<std::size_t>(i + 1); ++k)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(sem.waiters(), static_cast<std::size_t>(i + 1));
    }
    auto take = [&](int n) {
        std::vector<int> got;
        for (int i = 0; i < n; ++i)
            got.push_back(rx.blocking_recv(1s).value_or(-1));
        std::sort(got.begin(), got.end());
        return got;
    };
    sem.add_permits(2);
    EXPECT_EQ(take(2), (std::vector<int>{0, 1}));
    sem.add_permits(2);  // not enough for 2, and 3 and 4 wait behind it
    EXPECT_EQ(rx.blocking_recv(20ms).error(), AsyncError::timed_out);
    sem.add_permits(1);
    EXPECT_EQ(take(1), (std::vector<int>{2}));
    EXPECT_EQ(rx.blocking_recv(20ms).error(), AsyncError::timed_out);
    sem.add_permits(2);
    EXPECT_EQ(take(2), (std::vector<int>{3, 4}));
}

TEST(AsyncNotify, StoredNotificationAndBroadcast) {
    sa::Runtime rt(small_runtime());
    sa::Notify n;
    n.notify_one();  // stored for the next waiter
    EXPECT_TRUE(rt.block_on(
        [](sa::Notify n) -> Task<bool> { co_return (co_await n.notified()).has_value(); }(n)));
    // notify_waiters wakes only tasks already waiting, so it is sent once every task has come
    // up to its wait: a fixed pause alone loses tasks that a loaded machine starts late.
    std::atomic<int> arriving{0};
    std::vector<sa::JoinHandle<bool>> hs;
    for (int i = 0; i < 10; ++i)
        hs.push_back(rt.spawn([](sa::Notify n, std::atomic<int>& arriving) -> Task<bool> {
            arriving.fetch_add(1);
            co_return (co_await n.notified()).has_value();
        }(n, arriving)));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         arriving.load() < 10 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(arriving.load(), 10);
    std::this_thread::sleep_for(10ms);
    n.notify_waiters();
    for (auto& h : hs)
        EXPECT_TRUE(h.blocking_join().value_or(false));
}

// ---------------------------------------------------------------------------------------------
// Timers, time-outs and select

TEST(AsyncTime, SleepTimeoutAndInterval) {
    sa::Runtime rt(small_runtime());
    rt.block_on([]() -> Task<void> {
        auto t0 = sa::Clock::now();
        EXPECT_TRUE(co_await sa::sleep_for(20ms));
        EXPECT_GE(sa::Clock::now() - t0, 20ms);

        auto slow = co_await sa::with_timeout(
            []() -> Task<int> {
                co_await sa::sleep_for(1h);
                co_return 1;
            }(),
            10ms);
        EXPECT_EQ(slow.error(), AsyncError::timed_out);

        auto fast = co_await sa::with_timeout(add(1, 2), 1h);
        EXPECT_EQ(fast.value_or(0), 3);

        // A Result-returning task keeps its own error type flat.
        auto [tx, rx] = sa::channel<int>(1);
        sa::Result<int> none = co_await sa::with_timeout(sa::as_task(rx.recv()), 5ms);
        EXPECT_EQ(none.error(), AsyncError::timed_out);
        EXPECT_TRUE(tx.try_send(4));
        sa::Result<int> some = co_await sa::with_timeout(sa::as_task(rx.recv()), 1h);
        EXPECT_EQ(some.value_or(0), 4);

        sa::Interval iv(5ms);
        auto start = sa::Clock::now();
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(co_await iv.tick());
        EXPECT_GE(sa::Clock::now() - start, 20ms);
    }());
}

TEST(AsyncTime, TimeoutOnReceiveNeverLosesAMessage) {
    // Messages land right around the deadlines; each one must come out exactly once.
    sa::Runtime rt(small_runtime());
    constexpr int kMessages = 300;
    auto [tx, rx] = sa::channel<int>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kMessages; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(50 + (i % 7) * 60));
            ASSERT_TRUE(tx.blocking_send(i));
        }
    });
    auto received = rt.block_on([](sa::Receiver<int>& rx) -> Task<std::vector<int>> {
        std::vector<int> got;
        int timeouts = 0;
        for (;;) {
            auto r =
                co_await sa::with_timeout(sa::as_task(rx.recv()), std::chrono::microseconds(200));
            if (r) {
                got.push_back(*r);
            } else if (r.error() == AsyncError::timed_out) {
                ++timeouts;
            } else {
                break;  // closed
            }
        }
        EXPECT_GT(timeouts, 0);
        co_return got;
    }(rx));
    producer.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(received[i], i);
}

TEST(AsyncTime, CancellationFromAboveIsNotATimeout) {
    sa::Runtime rt(small_runtime());
    auto h = rt.spawn([]() -> Task<AsyncError> {
        auto r = co_await sa::with_timeout(sa::as_task(sa::sleep_for(1h)), 1h);
        co_return r ? AsyncError::empty : r.error();
    }());
    std::this_thread::sleep_for(10ms);
    h.cancel();
    EXPECT_EQ(h.blocking_join().value_or(AsyncError::empty), AsyncError::cancelled);
}

TEST(AsyncTime, SelectTakesTheFirstAndCancelsTheOther) {
    sa::Runtime rt(small_runtime());
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = sa::channel<int>(1);
        bool loser_cancelled = false;
        auto slow = [](bool& flag) -> Task<int> {
            auto r = co_await sa::sleep_for(1h);
            flag = !r && r.error() == AsyncError::cancelled;
            co_return 0;
        };
        EXPECT_TRUE(tx.try_send(5));
        auto v = co_await sa::select(sa::as_task(rx.recv()), slow(loser_cancelled));
        EXPECT_EQ(v.index(), 0u);
        if (v.index() == 0) {
            EXPECT_EQ(std::get<0>(v).value_or(0), 5);
        }
        EXPECT_TRUE(loser_cancelled);

        sa::CancellationToken stop;
        auto w =
            co_await sa::select(sa::as_task(stop.cancelled()), sa::as_task(sa::sleep_for(5ms)));
        EXPECT_EQ(w.index(), 1u);
    }());
}

// ---------------------------------------------------------------------------------------------
// Blocking pool and shutdown

TEST(AsyncBlocking, SaturatedPoolQueuesWorkWhileTasksKeepRunning) {
    sa::RuntimeOptions o = small_runtime();
    o.blocking_threads = 3;
    sa::Runtime rt(o);
    std::atomic<int> inside{0}, peak{0}, done{0};
    std::vector<sa::JoinHandle<int>> jobs;
    for (int i = 0; i < 24; ++i) {
        jobs.push_back(rt.spawn_blocking([&, i] {
            int now = ++inside;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            std::this_thread::sleep_for(10ms);
            --inside;
            ++done;
            return i * 2;
        }));
    }
    // The workers are free: timers keep firing while the pool is busy.
    int ticks = rt.block_on([](std::atomic<int>& done) -> Task<int> {
        int n = 0;
        while (done < 24) {
            co_await sa::sleep_for(2ms);
            ++n;
        }
        co_return n;
    }(done));
    EXPECT_GT(ticks, 5);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(jobs[i].blocking_join().value_or(-1), i * 2);
    EXPECT_LE(peak.load(), 3);
    auto failing = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    auto r = rt.block_on([](sa::JoinHandle<int>& h) -> Task<std::expected<int, sa::JoinError>> {
        co_return co_await h;
    }(failing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "disk on fire");
}

TEST(AsyncShutdown, DroppingTheRuntimeCancelsAndFinishesWorkInFlight) {
    std::vector<sa::JoinHandle<AsyncError>> hs;
    sa::JoinHandle<int> stubborn;
    auto keep = sa::channel<int>(1);
    sa::Semaphore sem(0);
    auto t0 = std::chrono::steady_clock::now();
    {
        sa::RuntimeOptions o = small_runtime();
        o.shutdown_timeout = 300ms;
        sa::Runtime rt(o);
        for (int i = 0; i < 300; ++i) {
            hs.push_back(
                rt.spawn([](int i, sa::Receiver<int>* rx, sa::Semaphore sem) -> Task<AsyncError> {
                    if (i % 3 == 0) co_return (co_await sa::sleep_for(1h)).error();
                    if (i % 3 == 1) co_return (co_await sem.acquire()).error();
                    auto [tx, own_rx] = sa::channel<int>(1);
                    auto r = co_await own_rx.recv();
                    (void)rx;
                    co_return r.error();
                }(i, &keep.second, sem)));
        }
        // One task ignores cancellation: it is destroyed at the deadline.
        stubborn = rt.spawn([]() -> Task<int> {
            for (;;)
                co_await sa::this_task::yield();
        }());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    for (auto& h : hs)
        EXPECT_EQ(h.blocking_join().value_or(AsyncError::empty), AsyncError::cancelled);
    auto r = stubborn.blocking_join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, sa::JoinError::Kind::aborted);
}

TEST(AsyncShutdown, SpawningAfterShutdownReportsAborted) {
    sa::Runtime rt(small_runtime());
    auto handle = rt.handle();
    rt.shutdown();
    auto h = handle.spawn(add(1, 1));
    auto r = h.blocking_join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, sa::JoinError::Kind::aborted);
    auto b = handle.spawn_blocking([] { return 1; });
    EXPECT_EQ(b.blocking_join().error().kind, sa::JoinError::Kind::aborted);
}

}  // namespace
