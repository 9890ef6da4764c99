// Cancellation tokens: a shared one-way flag that wakes everything waiting on it. Tokens form a
// tree: a child is cancelled with its parent (never the other way round), and a child that is
// dropped detaches itself from its parent, so a long-lived root can hand out one child per
// request without growing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace support::async {

namespace detail {
struct TokenState;
}

// Keeps a callback registered with a token; dropping it unregisters the callback. When the
// callback is running on another thread at that moment, the destructor waits for it to return,
// so whatever the callback touches may be freed right after.
class CancellationRegistration {
  public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&&) noexcept = default;
    CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;
    ~CancellationRegistration() = default;

    // Unregisters now (the same as dropping the registration).
    void reset() { callback_.reset(); }

  private:
    friend class CancellationToken;
    struct Callback {
        std::move_only_function<void()> fn;
        void operator()() { fn(); }
    };
    std::unique_ptr<std::stop_callback<Callback>> callback_;
};

struct CancelledAwaiter;

class CancellationToken {
  public:
    // A new root token, not cancelled.
    CancellationToken();

    // A new token that is cancelled when this one is (at once when this one already is).
    [[nodiscard]] CancellationToken child() const;

    // Sets the flag; only the first call wakes waiters and runs callbacks (on this thread).
    void cancel() const;
    [[nodiscard]] bool is_cancelled() const;

    // Runs `fn` once when the token is cancelled: on the cancelling thread, or right here when
    // the token already is cancelled. `fn` must not block.
    [[nodiscard]] CancellationRegistration on_cancel(std::move_only_function<void()> fn) const;

    // `co_await token.cancelled()` inside a task resumes once the token is cancelled, or once
    // the awaiting task itself is cancelled (check `is_cancelled()` to tell which).
    [[nodiscard]] CancelledAwaiter cancelled() const;

    // Blocks a plain thread until the token is cancelled or `timeout` passes; true when
    // cancelled. Never call it on a runtime worker thread.
    bool wait_blocking(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

    [[nodiscard]] std::stop_token stop_token() const;

    friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
        return a.state_ == b.state_;
    }

  private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TokenState> state_;
};

}  // namespace support::async
