#include <corvel_serving/frontend/admission/token_budget.hpp>

#include <corvel_scheduler/saturating.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace corvel_serving::frontend::admission {

namespace sat = corvel_scheduler::saturating;
using corvel_inference_api::errors::InferenceErrorKind;

void Waker::fire() {
    {
        std::lock_guard lk(lock_);
        fired_ = true;
    }
    cv_.notify_all();
}

bool Waker::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(lock_);
    if (deadline) {
        if (!cv_.wait_until(lk, *deadline, [&] { return fired_; })) return false;
    } else {
        cv_.wait(lk, [&] { return fired_; });
    }
    fired_ = false;
    return true;
}

Notifier::Registration::Registration(Registration&& o) noexcept
    : notifier_(std::move(o.notifier_)), entry_(o.entry_) {}

Notifier::Registration& Notifier::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        Registration dropped(std::move(*this));
        notifier_ = std::move(o.notifier_);
        entry_ = o.entry_;
    }
    return *this;
}

Notifier::Registration::~Registration() {
    if (!notifier_) return;
    std::lock_guard lk(notifier_->lock_);
    notifier_->wakers_.erase(entry_);
}

Notifier::Registration Notifier::register_waker(const std::shared_ptr<Notifier>& notifier,
                                                std::shared_ptr<Waker> waker) {
    Registration r;
    std::lock_guard lk(notifier->lock_);
    r.entry_ = notifier->wakers_.insert(notifier->wakers_.end(), std::move(waker));
    r.notifier_ = notifier;
    return r;
}

void Notifier::wake_all() {
    std::lock_guard lk(lock_);
    for (const auto& w : wakers_)
        w->fire();
}

GenerationTokenReservation::GenerationTokenReservation(GenerationTokenReservation&& o) noexcept
    : budget_(std::move(o.budget_)),
      tokens_(std::exchange(o.tokens_, 0)),
      reserved_after_(o.reserved_after_) {}

GenerationTokenReservation& GenerationTokenReservation::operator=(
    GenerationTokenReservation&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        tokens_ = std::exchange(o.tokens_, 0);
        reserved_after_ = o.reserved_after_;
    }
    return *this;
}

GenerationTokenReservation::~GenerationTokenReservation() {
    release();
}

void GenerationTokenReservation::release() {
    if (!budget_ || tokens_ == 0) {
        budget_.reset();
        return;
    }
    {
        PoisonableMutex::Guard g(budget_->lock_);
        if (!g.poisoned()) {
            budget_->reserved_ = sat::sub(budget_->reserved_, tokens_);
            budget_->notify_->wake_all();
        }
    }
    tokens_ = 0;
    budget_.reset();
}

std::shared_ptr<GenerationTokenBudget> GenerationTokenBudget::create(uint64_t context_window) {
    return std::shared_ptr<GenerationTokenBudget>(
        new GenerationTokenBudget(std::max<uint64_t>(context_window, 1)));
}

uint64_t GenerationTokenBudget::required(uint64_t prompt_tokens, uint32_t max_tokens) {
    return sat::add(prompt_tokens, std::min<uint64_t>(max_tokens, 512));
}

std::expected<void, InferenceError> GenerationTokenBudget::check_fits_pool(uint64_t need) const {
    if (need > total_)
        return std::unexpected(InferenceError::from_kind(
            400, InferenceErrorKind::ContextLengthExceeded,
            fmt::format("request requires {} KV tokens but the runtime pool holds {}", need,
                        total_)));
    return {};
}

namespace {
InferenceError poisoned_error() {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                     "generation token budget lock poisoned");
}
}  // namespace

std::expected<std::optional<GenerationTokenReservation>, InferenceError>
GenerationTokenBudget::try_reserve(const std::shared_ptr<GenerationTokenBudget>& budget,
                                   uint64_t prompt_tokens, uint32_t max_tokens) {
    const uint64_t need = required(prompt_tokens, max_tokens);
    if (auto ok = budget->check_fits_pool(need); !ok) return std::unexpected(ok.error());
    uint64_t after = 0;
    {
        PoisonableMutex::Guard g(budget->lock_);
        if (g.poisoned()) return std::unexpected(poisoned_error());
        if (sat::add(budget->reserved_, need) > budget->total_)
            return std::optional<GenerationTokenReservation>();
        budget->reserved_ += need;
        after = budget->reserved_;
    }
    return std::optional<GenerationTokenReservation>(std::in_place, budget, need, after);
}

std::expected<bool, InferenceError> GenerationTokenBudget::can_reserve_now(uint64_t prompt_tokens,
                                                                           uint32_t max_tokens) {
    const uint64_t need = required(prompt_tokens, max_tokens);
    if (auto ok = check_fits_pool(need); !ok) return std::unexpected(ok.error());
    PoisonableMutex::Guard g(lock_);
    if (g.poisoned()) return std::unexpected(poisoned_error());
    return sat::add(reserved_, need) <= total_;
}

uint64_t GenerationTokenBudget::reserved() {
    PoisonableMutex::Guard g(lock_);
    return reserved_;
}

}  // namespace corvel_serving::frontend::admission
