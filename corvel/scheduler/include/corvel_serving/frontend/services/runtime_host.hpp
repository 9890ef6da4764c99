// What the generation front end needs of the serving runtime host: a loaded model's runtime
// state (sessions by id, their token counts, media prefill, encoder prompts, receipt reads)
// behind one lock that survives a crashed holder. This is the smallest honest form of the
// runtime host's services; the runtime host's own component replaces it when it is built.
#pragma once

#include <corvel_protocol/binary/activation.hpp>
#include <corvel_runtime/error.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/session.hpp>
#include <corvel_runtime/types.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::services {

using RuntimeError = corvel_runtime::error::Error;
template <class T>
using RuntimeResult = corvel_runtime::error::Result<T>;
using corvel_runtime::native::ModelWorkload;
using corvel_runtime::native::StageModel;
using corvel_runtime::native::StageModelReader;
using corvel_runtime::session::GenerationSignalWindow;
using corvel_runtime::session::StageSession;
using corvel_runtime::session::TokenSignal;
using corvel_runtime::types::SamplingConfig;
using StageActivationFrame = corvel_protocol::binary::activation::StageActivationFrame;

// A media input the runtime refused; its text is shown to the client.
struct MediaRejected {
    std::string reason;
    [[nodiscard]] const std::string& display() const { return reason; }
};

// A failure of backend work: a runtime error, or a refused media input.
using BackendError = std::variant<RuntimeError, MediaRejected>;

// One image or audio input collected from a chat message.
struct MediaInput {
    std::vector<uint8_t> bytes;
    bool operator==(const MediaInput&) const = default;
};

struct RuntimeSessionStats {
    uint64_t open_sessions = 0;
    uint64_t tracked_token_counts = 0;
    uint64_t reused_graphs = 0;
    uint64_t evaluated_graphs = 0;
    bool operator==(const RuntimeSessionStats&) const = default;
};

struct SessionDropStats {
    double reset_ms = 0;
    bool session_reset = false;
    bool lane_discarded = false;
    std::optional<std::string> discard_reason;
    RuntimeSessionStats after;
};

struct MediaPrefill {
    uint64_t prompt_tokens = 0;
    uint64_t position = 0;
    int32_t first_token = -1;
};

struct MediaChunkFrame {
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    StageActivationFrame frame;
    uint64_t token_count = 0;
};

struct MediaPrefillFrame {
    uint64_t prompt_tokens = 0;
    uint64_t position = 0;
    uint64_t output_activation_bytes = 0;
    std::vector<MediaChunkFrame> chunks;
};

// The multimodal projector of a loaded model. The runtime of this build opens none; a host
// that loads one installs it on the runtime state.
class MediaProjector {
  public:
    virtual ~MediaProjector() = default;
    virtual std::string default_marker() const = 0;
    virtual std::expected<MediaPrefill, BackendError> prefill_media(
        StageSession& session, std::string_view prompt, const std::vector<MediaInput>& media,
        const SamplingConfig* sampling) = 0;
    virtual std::expected<MediaPrefillFrame, BackendError> prefill_media_frame(
        StageSession& session, std::string_view prompt, const std::vector<MediaInput>& media) = 0;
};

// The marker a chat message's media part becomes in the template input when neither the model
// nor a projector names one.
inline constexpr std::string_view kDefaultMediaMarker = "<__media__>";

// A loaded model's native runtime state. Not thread-safe: reach it through SharedRuntime.
class RuntimeState {
  public:
    struct Options {
        std::optional<std::string> media_marker;  // the model's own marker
        std::shared_ptr<MediaProjector> projector;
        // The layers of the model this state runs (its full state is exported over them).
        uint32_t layer_start = 0;
        uint32_t layer_end = 0;
    };
    RuntimeState(StageModel model, Options options);
    RuntimeState(RuntimeState&&) noexcept = default;
    RuntimeState& operator=(RuntimeState&&) noexcept = default;

    const StageModel& model() const { return model_; }
    StageModelReader reader() const { return model_.reader(); }
    bool has_multimodal_projector() const { return options_.projector != nullptr; }
    // The model's own marker, else the projector's default, else kDefaultMediaMarker.
    std::string media_marker() const;

    // The open session of that id, opened on first use.
    RuntimeResult<StageSession*> session(const std::string& id);
    bool has_session(std::string_view id) const { return sessions_.contains(id); }
    std::optional<uint64_t> session_token_count(std::string_view id) const;
    void add_session_tokens(const std::string& id, uint64_t count);
    // Drops the session's KV cells past `count` and sets its token count to it.
    RuntimeResult<void> trim_session(const std::string& id, uint64_t count);
    RuntimeSessionStats session_stats() const;
    // Ends the session (its KV state is released); an unknown id is not an error.
    RuntimeResult<SessionDropStats> end_session_timed(const std::string& id);
    RuntimeResult<SessionDropStats> drop_session_timed(const std::string& id);
    // Session ends never park in this host; kept for the callers' order of operations.
    void complete_parked_session_ends() {}

    RuntimeResult<int32_t> encode_prompt(const std::string& id, std::span<const int32_t> tokens);
    std::expected<MediaPrefill, BackendError> prefill_media(const std::string& id,
                                                            std::string_view prompt,
                                                            const std::vector<MediaInput>& media,
                                                            const SamplingConfig* sampling);
    std::expected<MediaPrefillFrame, BackendError> prefill_media_frame(
        const std::string& id, std::string_view prompt, const std::vector<MediaInput>& media);

    // ---- generation receipt reads ----
    RuntimeResult<uint64_t> canonical_session_position(const std::string& id);
    RuntimeResult<std::vector<uint8_t>> export_full_state(const std::string& id);

    // Drops every session after a holder of the lock crashed.
    void reset_after_panic();

  private:
    StageModel model_;
    Options options_;
    std::map<std::string, StageSession, std::less<>> sessions_;
    std::map<std::string, uint64_t, std::less<>> token_counts_;
};

class RuntimeGuard;

// The runtime state behind its mutex. A holder that throws through its guard leaves the lock
// poisoned; the next lock_runtime resets the state before handing it out.
class SharedRuntime {
  public:
    explicit SharedRuntime(RuntimeState state) : state_(std::move(state)) {}
    SharedRuntime(const SharedRuntime&) = delete;
    SharedRuntime& operator=(const SharedRuntime&) = delete;

  private:
    friend class RuntimeGuard;
    friend RuntimeGuard lock_runtime(SharedRuntime& runtime);
    std::mutex mutex_;
    bool poisoned_ = false;
    RuntimeState state_;
};
using RuntimeHandle = std::shared_ptr<SharedRuntime>;

class RuntimeGuard {
  public:
    RuntimeGuard(RuntimeGuard&& o) noexcept;
    RuntimeGuard(const RuntimeGuard&) = delete;
    RuntimeGuard& operator=(const RuntimeGuard&) = delete;
    ~RuntimeGuard();

    RuntimeState& operator*() const { return runtime_->state_; }
    RuntimeState* operator->() const { return &runtime_->state_; }
    // Releases the lock now.
    void unlock();

  private:
    friend RuntimeGuard lock_runtime(SharedRuntime& runtime);
    explicit RuntimeGuard(SharedRuntime& runtime);
    SharedRuntime* runtime_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
};

// Blocks until the lock is free; a poisoned state is reset first.
RuntimeGuard lock_runtime(SharedRuntime& runtime);

}  // namespace corvel_serving::frontend::services
