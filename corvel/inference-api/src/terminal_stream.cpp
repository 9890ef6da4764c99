#include "corvel_inference_api/hooks/terminal_stream.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvel_inference_api/log.hpp"

namespace corvel_inference_api::hooks {

namespace {
constexpr std::string_view kTarget = "corvel_inference_api::hooks";
thread_local const TaskRunner* t_runner = nullptr;
}  // namespace

ScopedTaskRunner::ScopedTaskRunner(TaskRunner runner)
    : runner_(std::move(runner)), previous_(t_runner) {
    t_runner = &runner_;
}
ScopedTaskRunner::~ScopedTaskRunner() {
    t_runner = previous_;
}

const TaskRunner* current_task_runner() {
    return t_runner;
}

TaskRunner detached_thread_runner() {
    return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

TerminalGuard::TerminalGuard(GenerationRequest request, std::string exchange_id,
                             std::shared_ptr<const InferenceHookPolicy> policy)
    : request_(std::move(request)),
      exchange_id_(std::move(exchange_id)),
      policy_(std::move(policy)) {}

TerminalGuard::TerminalGuard(TerminalGuard&& other) noexcept
    : request_(std::move(other.request_)),
      exchange_id_(std::move(other.exchange_id_)),
      policy_(std::move(other.policy_)),
      fired_(other.fired_) {
    other.fired_ = true;  // the moved-from guard has nothing left to report
}

TerminalGuard::~TerminalGuard() {
    if (fired_ || !policy_) return;
    const TaskRunner* runner = current_task_runner();
    if (!runner) {
        log::emit(log::Level::Debug, kTarget,
                  "terminal guard dropped outside a task runner; skipping the terminal callback",
                  {{"exchange_id", exchange_id_}});
        return;
    }
    (*runner)(
        [request = std::move(request_), exchange_id = std::move(exchange_id_), policy = policy_] {
            policy->on_chat_completion_terminal(request, exchange_id, terminal::ClientCancelled{});
        });
}

void TerminalGuard::set_request(GenerationRequest request) {
    request_ = std::move(request);
}

void TerminalGuard::fire(const ChatTerminalOutcome& outcome) && {
    if (policy_) policy_->on_chat_completion_terminal(request_, exchange_id_, outcome);
    fired_ = true;
}

TerminalGuard::TerminalReport TerminalGuard::into_terminal_future(
    std::optional<std::pair<std::uint16_t, std::string>> error) && {
    fired_ = true;
    return [request = std::move(request_), exchange_id = std::move(exchange_id_),
            policy = std::move(policy_), error = std::move(error)] {
        if (!policy) return;
        if (error)
            policy->on_chat_completion_terminal(
                request, exchange_id, terminal::BackendError{error->first, error->second});
        else
            policy->on_chat_completion_terminal(request, exchange_id, terminal::StreamCompleted{});
    };
}

void run_terminal_report(TerminalGuard::TerminalReport report) {
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto task = [report = std::move(report), done] {
        report();
        std::lock_guard g(done->lock);
        done->done = true;
        done->cv.notify_all();
    };
    if (const TaskRunner* runner = current_task_runner())
        (*runner)(std::move(task));
    else
        detached_thread_runner()(std::move(task));
    std::unique_lock g(done->lock);
    done->cv.wait_for(g, std::chrono::seconds(1), [&] { return done->done; });
}

TerminalGuardedChatStream::TerminalGuardedChatStream(backend::GenerationStream inner,
                                                     TerminalGuard guard)
    : inner_(std::move(inner)), guard_(std::move(guard)) {}

std::unique_ptr<backend::ResultStream<generation::response::GenerationEvent>>
TerminalGuardedChatStream::pinned(backend::GenerationStream inner, TerminalGuard guard) {
    return std::make_unique<TerminalGuardedChatStream>(std::move(inner), std::move(guard));
}

std::optional<errors::Result<generation::response::GenerationEvent>>
TerminalGuardedChatStream::next() {
    auto item = inner_->next();
    if (item && item->has_value()) return item;
    if (!guard_) return item;
    TerminalGuard guard = std::move(*guard_);
    guard_.reset();
    std::optional<std::pair<std::uint16_t, std::string>> error;
    if (item) error.emplace(item->error().status, item->error().message);
    run_terminal_report(std::move(guard).into_terminal_future(std::move(error)));
    return item;
}

TerminalGuardedChatStream::~TerminalGuardedChatStream() {
    inner_.reset();
    guard_.reset();
}

}  // namespace corvel_inference_api::hooks
