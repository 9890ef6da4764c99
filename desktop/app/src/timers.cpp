#include <zivazozud_desktop/timers.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zivazozud_desktop::timers {

namespace {

class Scheduler {
  public:
    Scheduler() : thread_([this] { loop(); }) {}
    ~Scheduler() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    std::uint64_t add(Clock::time_point when, Clock::duration period, std::function<void()> f) {
        std::lock_guard lock(mu_);
        std::uint64_t id = ++next_;
        entries_.emplace(std::make_pair(when, id), Entry{period, std::move(f)});
        cv_.notify_all();
        return id;
    }

    void cancel(std::uint64_t id) {
        std::lock_guard lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first.second == id) {
                entries_.erase(it);
                return;
            }
        }
        cancelled_running_ = running_ == id;
    }

  private:
    struct Entry {
        Clock::duration period;  // zero for one-shot
        std::function<void()> work;
    };

    void loop() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = entries_.begin();
            if (Clock::now() < first->first.first) {
                cv_.wait_until(lock, first->first.first);
                continue;
            }
            auto [key, entry] = *first;
            entries_.erase(first);
            running_ = key.second;
            cancelled_running_ = false;
            lock.unlock();
            entry.work();
            lock.lock();
            if (entry.period != Clock::duration::zero() && !cancelled_running_ && !stop_) {
                entries_.emplace(std::make_pair(key.first + entry.period, key.second),
                                 std::move(entry));
            }
            running_ = 0;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Entry> entries_;
    std::uint64_t next_ = 0;
    std::uint64_t running_ = 0;
    bool cancelled_running_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: starts after the members it uses exist
};

Scheduler& scheduler() {
    static Scheduler s;
    return s;
}

}  // namespace

std::uint64_t after(Clock::duration delay, std::function<void()> work) {
    return scheduler().add(Clock::now() + delay, Clock::duration::zero(), std::move(work));
}

std::uint64_t every(Clock::duration first, Clock::duration period, std::function<void()> work) {
    return scheduler().add(Clock::now() + first, period, std::move(work));
}

void cancel(std::uint64_t id) {
    scheduler().cancel(id);
}

}  // namespace zivazozud_desktop::timers
