// The KV token budget of one serving backend: the generations admitted at one time never
// promise more KV tokens than the runtime's context window holds. Also the wake-all notifier
// the admission queue and the budget share.
#pragma once

#include <corvel_inference_api/errors.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvel_serving::frontend::admission {

using corvel_inference_api::errors::InferenceError;

// One waiting party: fired by any notifier it is registered with (or by a cancellation).
class Waker {
  public:
    void fire();
    // Waits until fired or the deadline passes; consumes the firing. False at the deadline.
    bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool fired_ = false;
};

// Wakes every waker registered at that moment; stores nothing, so a wake-all with nobody
// registered is lost. A waker registers before it checks, so a wake-up between its check and
// its wait is not lost.
class Notifier {
  public:
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&& o) noexcept;
        Registration& operator=(Registration&& o) noexcept;
        ~Registration();

      private:
        friend class Notifier;
        std::shared_ptr<Notifier> notifier_;
        std::list<std::shared_ptr<Waker>>::iterator entry_;
    };
    static Registration register_waker(const std::shared_ptr<Notifier>& notifier,
                                       std::shared_ptr<Waker> waker);
    void wake_all();

  private:
    std::mutex lock_;
    std::list<std::shared_ptr<Waker>> wakers_;
};

// A mutex whose holder may crash: a guard released while its thread unwinds marks it
// poisoned, as the callers' policies expect to see.
class PoisonableMutex {
  public:
    class Guard {
      public:
        explicit Guard(PoisonableMutex& m)
            : m_(&m), lock_(m.mutex_), uncaught_(std::uncaught_exceptions()) {}
        Guard(Guard&&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > uncaught_) m_->poisoned_ = true;
        }
        bool poisoned() const { return m_->poisoned_; }

      private:
        PoisonableMutex* m_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };
    void poison_for_test() {
        std::lock_guard lk(mutex_);
        poisoned_ = true;
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
};

class GenerationTokenBudget;

// Tokens held by one admitted generation; dropping it returns them and wakes the budget's
// waiters.
class GenerationTokenReservation {
  public:
    GenerationTokenReservation(std::shared_ptr<GenerationTokenBudget> budget, uint64_t tokens,
                               uint64_t reserved_after)
        : budget_(std::move(budget)), tokens_(tokens), reserved_after_(reserved_after) {}
    GenerationTokenReservation(GenerationTokenReservation&& o) noexcept;
    GenerationTokenReservation& operator=(GenerationTokenReservation&& o) noexcept;
    GenerationTokenReservation(const GenerationTokenReservation&) = delete;
    ~GenerationTokenReservation();

    uint64_t tokens() const { return tokens_; }
    uint64_t reserved_after() const { return reserved_after_; }

  private:
    void release();
    std::shared_ptr<GenerationTokenBudget> budget_;
    uint64_t tokens_ = 0;
    uint64_t reserved_after_ = 0;
};

class GenerationTokenBudget {
  public:
    // The pool holds max(context window, 1) tokens.
    static std::shared_ptr<GenerationTokenBudget> create(uint64_t context_window);

    // Prompt plus at most 512 generated tokens.
    static uint64_t required(uint64_t prompt_tokens, uint32_t max_tokens);
    // Nothing when the tokens do not fit now.
    static std::expected<std::optional<GenerationTokenReservation>, InferenceError> try_reserve(
        const std::shared_ptr<GenerationTokenBudget>& budget, uint64_t prompt_tokens,
        uint32_t max_tokens);
    std::expected<bool, InferenceError> can_reserve_now(uint64_t prompt_tokens,
                                                        uint32_t max_tokens);

    uint64_t total() const { return total_; }
    uint64_t reserved();
    const std::shared_ptr<Notifier>& notify() const { return notify_; }
    PoisonableMutex& state_lock() { return lock_; }

  private:
    friend class GenerationTokenReservation;
    explicit GenerationTokenBudget(uint64_t total) : total_(total) {}
    std::expected<void, InferenceError> check_fits_pool(uint64_t required) const;

    std::shared_ptr<Notifier> notify_ = std::make_shared<Notifier>();
    uint64_t total_;
    PoisonableMutex lock_;
    uint64_t reserved_ = 0;
};

}  // namespace corvel_serving::frontend::admission
