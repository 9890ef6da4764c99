#include "support/async/cancellation.hpp"

#include <semaphore>

namespace support::async {

namespace detail {

// The token's flag and callbacks are a std::stop_source; a child additionally holds a callback
// on its parent's source that cancels it. Dropping the child drops that callback, which is how
// a child leaves its parent.
struct TokenState {
    struct Link {
        TokenState* self;
        void operator()() const noexcept { self->source.request_stop(); }
    };

    TokenState() = default;
    explicit TokenState(const std::stop_token& parent) { link.emplace(parent, Link{this}); }

    std::stop_source source;
    std::optional<std::stop_callback<Link>> link;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child() const {
    return CancellationToken(std::make_shared<detail::TokenState>(state_->source.get_token()));
}

void CancellationToken::cancel() const {
    state_->source.request_stop();
}

bool CancellationToken::is_cancelled() const {
    return state_->source.stop_requested();
}

std::stop_token CancellationToken::stop_token() const {
    return state_->source.get_token();
}

CancellationRegistration CancellationToken::on_cancel(std::move_only_function<void()> fn) const {
    CancellationRegistration r;
    r.callback_ = std::make_unique<std::stop_callback<CancellationRegistration::Callback>>(
        state_->source.get_token(), CancellationRegistration::Callback{std::move(fn)});
    return r;
}

bool CancellationToken::wait_blocking(std::optional<std::chrono::nanoseconds> timeout) const {
    if (is_cancelled()) return true;
    auto sem = std::make_shared<std::binary_semaphore>(0);
    auto reg = on_cancel([sem] { sem->release(); });
    if (!timeout) {
        sem->acquire();
        return true;
    }
    return sem->try_acquire_for(*timeout) || is_cancelled();
}

}  // namespace support::async
