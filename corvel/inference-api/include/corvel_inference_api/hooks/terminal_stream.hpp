// Every hooked chat exchange reports its end to the hook policy exactly once: explicitly
// (`TerminalGuard::fire`), at the end of its stream (`TerminalGuardedChatStream`), or, when the
// guard is released unfired (the client went away), as `ClientCancelled` on a detached task.
//
// Reports made on release need somewhere to run without anyone waiting: the task runner of the
// current thread (`ScopedTaskRunner`). A thread without one only logs that the report was
// skipped, so that a guard dropped during shutdown never blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvel_inference_api/backend.hpp"
#include "corvel_inference_api/hooks.hpp"

namespace corvel_inference_api::hooks {

// Starts a task and returns at once.
using TaskRunner = std::function<void(std::function<void()>)>;

// Installs `runner` as the current thread's task runner for the scope's life.
class ScopedTaskRunner {
  public:
    explicit ScopedTaskRunner(TaskRunner runner);
    ~ScopedTaskRunner();
    ScopedTaskRunner(const ScopedTaskRunner&) = delete;
    ScopedTaskRunner& operator=(const ScopedTaskRunner&) = delete;

  private:
    TaskRunner runner_;
    const TaskRunner* previous_;
};
// The current thread's runner, or none.
const TaskRunner* current_task_runner();
// A runner that gives every task its own detached thread.
TaskRunner detached_thread_runner();

class TerminalGuard {
  public:
    TerminalGuard(GenerationRequest request, std::string exchange_id,
                  std::shared_ptr<const InferenceHookPolicy> policy);
    TerminalGuard(TerminalGuard&& other) noexcept;
    TerminalGuard& operator=(TerminalGuard&&) = delete;
    TerminalGuard(const TerminalGuard&) = delete;
    // Unfired: reports `ClientCancelled` on the current thread's runner, without waiting; with
    // no runner, logs at debug level and reports nothing.
    ~TerminalGuard();

    void set_request(GenerationRequest request);
    [[nodiscard]] const std::string& exchange_id() const { return exchange_id_; }
    [[nodiscard]] bool fired() const { return fired_; }

    // Reports `outcome` (no time limit), then the guard is spent.
    void fire(const ChatTerminalOutcome& outcome) &&;
    // The stream's report: `BackendError` with the given status and message, or
    // `StreamCompleted`; run by `run_terminal_report`, which waits for it at most one second.
    using TerminalReport = std::function<void()>;
    TerminalReport into_terminal_future(
        std::optional<std::pair<std::uint16_t, std::string>> error) &&;

  private:
    GenerationRequest request_;
    std::string exchange_id_;
    std::shared_ptr<const InferenceHookPolicy> policy_;
    bool fired_ = false;
};

// Runs `report` on the current thread's runner (a detached thread without one) and waits until
// it finishes or one second has passed; a slower report goes on alone.
void run_terminal_report(TerminalGuard::TerminalReport report);

// A chat stream whose terminal report precedes the last item its consumer sees: the
// `StreamCompleted` report precedes the end, the `BackendError` report precedes the error.
// Released before its end, its guard reports `ClientCancelled`.
class TerminalGuardedChatStream final
    : public backend::ResultStream<generation::response::GenerationEvent> {
  public:
    static std::unique_ptr<backend::ResultStream<generation::response::GenerationEvent>> pinned(
        backend::GenerationStream inner, TerminalGuard guard);
    std::optional<errors::Result<generation::response::GenerationEvent>> next() override;
    ~TerminalGuardedChatStream() override;

    TerminalGuardedChatStream(backend::GenerationStream inner, TerminalGuard guard);

  private:
    backend::GenerationStream inner_;
    std::optional<TerminalGuard> guard_;
};

}  // namespace corvel_inference_api::hooks
