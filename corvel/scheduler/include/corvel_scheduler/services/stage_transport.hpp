// What the scheduler needs of the binary stage transport: executing one stage message on a
// session, session alignment, orphan reclaim, the sampling conversion of stage messages, and the
// downstream connection with its ready handshake words.
#pragma once

#include <corvel_scheduler/services/runtime_host.hpp>
#include <corvel_scheduler/services/stage_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel_scheduler::services {

// ---- message execution ----

struct RunOptions {
    uint64_t output_payload_hint = 0;  // bytes, 0 when unknown
    uint64_t default_mtp_draft_count = 1;
    bool sample_at_final_prefill = false;
    bool native_mtp_decode = false;
};

struct BinaryExecution {
    int32_t first_token = -1;
    std::vector<int32_t> tokens;
    ActivationFrame output;
    std::optional<StageNativeMtpDraft> draft;
};

// Executes the message on the session (found or opened) according to its kind; fails with
// "message kind is not executable" for a kind it does not execute.
RuntimeResult<BinaryExecution> run_binary_stage_message(
    RuntimeState& runtime, const std::string& session_id, const StageWireMessage& message,
    std::span<const int32_t> tokens, const ActivationFrame* input, const RunOptions& options);
RuntimeResult<std::optional<StageNativeMtpDraft>> run_deferred_dflash_draft(
    RuntimeState& runtime, const std::string& session_id);

// All fields zero: no alignment took place.
struct SessionAutoAlignObservation {
    uint64_t before = 0;
    uint64_t after = 0;
    friend bool operator==(const SessionAutoAlignObservation&,
                           const SessionAutoAlignObservation&) = default;
};

// Trims a session whose token count is past `target` back to it.
RuntimeResult<SessionAutoAlignObservation> align_session_to_target(RuntimeState& runtime,
                                                                   const Telemetry& telemetry,
                                                                   const std::string& session_id,
                                                                   std::optional<uint64_t> target);

// ---- connection bookkeeping ----

// The lease a connection holds on a tracked session; releasing succeeds once.
class SessionLease {
  public:
    SessionLease() : released_(std::make_shared<std::atomic<bool>>(false)) {}
    // True when this call released it.
    bool release() const { return !released_->exchange(true); }
    bool released() const { return released_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> released_;
};

// Token lists of sessions' prefills, shared by a connection handler and its operations.
struct SharedPrefillTokens {
    std::mutex lock;
    std::map<std::string, std::vector<int32_t>> tokens;
};

// Nothing when the lease was already released; otherwise the session's drop statistics or the
// drop's error.
RuntimeResult<std::optional<RuntimeSessionDropStats>> reclaim_orphaned_session(
    const std::shared_ptr<SharedPrefillTokens>& shared_prefill, const std::string& session_id,
    SessionLease lease, RuntimeState& runtime);

void insert_runtime_session_stats(Attributes& attributes, std::string_view prefix,
                                  const RuntimeSessionStats& stats);

// The runtime sampling settings of a stage message: none without settings or with their
// enabled bit clear; both penalty windows capped to the context length.
std::optional<SamplingConfig> runtime_sampling_config(
    const std::optional<StageSamplingConfig>& settings, uint32_t context_length);

// ---- downstream connections ----

// The client ready hello and the stage's ready answer: 0x53524459, sent little-endian.
inline constexpr uint32_t kStageReadyWord = 0x53524459;
// CORVEL_STAGE_CLIENT_READY_HELLO is "1", "on", "yes", "true" or "TRUE".
bool client_ready_hello_enabled();

// An open TCP stream; closed when dropped.
class TcpStream {
  public:
    TcpStream() = default;
    explicit TcpStream(int fd) : fd_(fd) {}
    TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    TcpStream& operator=(TcpStream&& o) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { close(); }

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();
    RuntimeResult<void> write_all(std::span<const uint8_t> bytes);
    RuntimeResult<void> read_exact(std::span<uint8_t> bytes);
    // No timeout when absent.
    RuntimeResult<void> set_read_timeout(std::optional<std::chrono::seconds> timeout);
    RuntimeResult<void> set_write_timeout(std::optional<std::chrono::seconds> timeout);
    RuntimeResult<void> set_nonblocking(bool on);
    // Peeks one byte without waiting: the number of bytes seen (0 at end of stream), or the
    // error; `would_block` is set when nothing is pending.
    RuntimeResult<size_t> peek_one(bool& would_block);
    std::string local_address() const;
    std::string peer_address() const;

  private:
    int fd_ = -1;
};

// Connects to the configured downstream, retrying until the deadline (now + timeout, at least
// 1 ms) with a pause of min(500 ms, time left) (100 ms with a cancellation flag).
RuntimeResult<TcpStream> connect_binary_downstream_inner(const StageConfig& config,
                                                         std::chrono::nanoseconds timeout,
                                                         const std::atomic<bool>* cancelled);

}  // namespace corvel_scheduler::services
