#include <corvel_scheduler/services/stage_transport.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace corvel_scheduler::services {

using corvel_runtime::error::fail;

RuntimeResult<BinaryExecution> run_binary_stage_message(
    RuntimeState& runtime, const std::string& session_id, const StageWireMessage& message,
    std::span<const int32_t> tokens, const ActivationFrame* input, const RunOptions& options) {
    switch (message.kind) {
        case WireMessageKind::DecodeEmbd:
        case WireMessageKind::DecodeReplayEmbd:
        case WireMessageKind::DecodeReplayFinalEmbd:
        case WireMessageKind::DecodeLightCtx:
            break;
        default:
            return fail("message kind is not executable");
    }
    if (tokens.size() != 1) return fail("decode message requires exactly one token");
    auto s = runtime.session(session_id);
    if (!s) return std::unexpected(s.error());
    const auto sampling = runtime_sampling_config(message.sampling, runtime.context_length());
    auto out = (*s)->decode_step_frame_sampled(tokens[0], sampling ? &*sampling : nullptr, input,
                                               options.output_payload_hint);
    if (!out) return std::unexpected(out.error());
    runtime.add_session_tokens(session_id, 1);
    BinaryExecution e;
    e.first_token = out->first;
    if (out->first >= 0) e.tokens.push_back(out->first);
    e.output = std::move(out->second);
    return e;
}

RuntimeResult<std::optional<StageNativeMtpDraft>> run_deferred_dflash_draft(RuntimeState&,
                                                                            const std::string&) {
    // No draft model defers drafts in this runtime state.
    return std::optional<StageNativeMtpDraft>();
}

RuntimeResult<SessionAutoAlignObservation> align_session_to_target(RuntimeState& runtime,
                                                                   const Telemetry& telemetry,
                                                                   const std::string& session_id,
                                                                   std::optional<uint64_t> target) {
    if (!target) return SessionAutoAlignObservation{};
    const auto count = runtime.session_token_count(session_id);
    if (!count || *count <= *target) return SessionAutoAlignObservation{};
    if (auto ok = runtime.trim_session(session_id, *target); !ok)
        return std::unexpected(ok.error().context("auto-align binary stage session"));
    Attributes a;
    a["rorov_avido.session_key"] = session_id;
    a["rorov_avido.session_tokens_before"] = *count;
    a["rorov_avido.session_tokens_after"] = *target;
    telemetry.emit("stage.binary_session_auto_align", std::move(a));
    return SessionAutoAlignObservation{*count, *target};
}

RuntimeResult<std::optional<RuntimeSessionDropStats>> reclaim_orphaned_session(
    const std::shared_ptr<SharedPrefillTokens>& shared_prefill, const std::string& session_id,
    SessionLease lease, RuntimeState& runtime) {
    if (lease.released()) return std::optional<RuntimeSessionDropStats>();
    if (shared_prefill) {
        std::lock_guard lk(shared_prefill->lock);
        shared_prefill->tokens.erase(session_id);
    }
    auto dropped = runtime.drop_session_timed(session_id);
    lease.release();
    if (!dropped) return std::unexpected(dropped.error());
    return std::optional<RuntimeSessionDropStats>(*dropped);
}

void insert_runtime_session_stats(Attributes& a, std::string_view prefix,
                                  const RuntimeSessionStats& s) {
    const std::string p(prefix);
    a[p + ".active_sessions"] = s.active_sessions;
    a[p + ".idle_sessions"] = s.idle_sessions;
    a[p + ".idle_resident_prefixes"] = s.idle_resident_prefixes;
    a[p + ".tracked_token_counts"] = s.tracked_token_counts;
}

std::optional<SamplingConfig> runtime_sampling_config(
    const std::optional<StageSamplingConfig>& settings, uint32_t context_length) {
    if (!settings || (settings->flags & 1u) == 0) return std::nullopt;
    const auto& w = *settings;
    SamplingConfig s;
    s.enabled = true;
    s.ignore_eos = (w.flags & 2u) != 0 || w.ignore_eos;
    s.seed = w.seed;
    s.temperature = w.temperature;
    s.top_p = w.top_p;
    s.top_k = w.top_k;
    s.min_p = w.min_p;
    s.presence_penalty = w.presence_penalty;
    s.frequency_penalty = w.frequency_penalty;
    s.repeat_penalty = w.repeat_penalty;
    s.penalty_last_n = w.penalty_last_n;
    s.typical_p = w.typical_p;
    s.top_n_sigma = w.top_nsigma;
    s.dynatemp_range = w.dynatemp_range;
    s.dynatemp_exponent = w.dynatemp_exponent;
    s.dry.multiplier = w.dry_multiplier;
    s.dry.base = w.dry_base;
    s.dry.allowed_length = w.dry_allowed_length;
    s.dry.penalty_last_n = w.dry_penalty_last_n;
    s.dry.sequence_breakers = w.dry_sequence_breakers;
    s.xtc_probability = w.xtc_probability;
    s.xtc_threshold = w.xtc_threshold;
    s.mirostat_mode = w.mirostat_mode;
    s.mirostat_entropy = w.mirostat_entropy;
    s.mirostat_learning_rate = w.mirostat_learning_rate;
    s.samplers = w.samplers;
    s.reasoning_budget = corvel_runtime::types::ReasoningBudget::resolved(w.reasoning_budget);
    for (const auto& b : w.logit_bias)
        s.logit_bias.push_back({b.token, b.bias});
    return std::move(s).with_penalty_windows_within(context_length);
}

bool client_ready_hello_enabled() {
    const char* v = std::getenv("CORVEL_STAGE_CLIENT_READY_HELLO");
    if (v == nullptr) return false;
    const std::string_view s(v);
    return s == "1" || s == "on" || s == "yes" || s == "true" || s == "TRUE";
}

// ---------------------------------------------------------------------------------------------
// TCP

namespace {
RuntimeError os_error(std::string_view what, int err) {
    return RuntimeError(fmt::format("{} (os error {})", std::strerror(err), err))
        .context(std::string(what));
}

std::string address_text(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
    }
    return "unknown";
}

RuntimeResult<void> set_timeout(int fd, int option, std::optional<std::chrono::seconds> t) {
    timeval tv{};
    if (t) tv.tv_sec = static_cast<time_t>(t->count());
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return std::unexpected(os_error("set socket timeout", errno));
    return {};
}
}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void TcpStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

RuntimeResult<void> TcpStream::write_all(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("write", errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

RuntimeResult<void> TcpStream::read_exact(std::span<uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::recv(fd_, bytes.data() + done, bytes.size() - done, 0);
        if (n == 0) return fail("failed to fill whole buffer");
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("read", errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

RuntimeResult<void> TcpStream::set_read_timeout(std::optional<std::chrono::seconds> t) {
    return set_timeout(fd_, SO_RCVTIMEO, t);
}

RuntimeResult<void> TcpStream::set_write_timeout(std::optional<std::chrono::seconds> t) {
    return set_timeout(fd_, SO_SNDTIMEO, t);
}

RuntimeResult<void> TcpStream::set_nonblocking(bool on) {
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0) return std::unexpected(os_error("get socket flags", errno));
    const int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, next) != 0)
        return std::unexpected(os_error("set socket flags", errno));
    return {};
}

RuntimeResult<size_t> TcpStream::peek_one(bool& would_block) {
    would_block = false;
    uint8_t b = 0;
    for (;;) {
        const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            would_block = true;
            return 0;
        }
        return std::unexpected(os_error("peek", errno));
    }
}

std::string TcpStream::local_address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
    return address_text(ss);
}

std::string TcpStream::peer_address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
    return address_text(ss);
}

RuntimeResult<TcpStream> connect_binary_downstream_inner(const StageConfig& config,
                                                         std::chrono::nanoseconds timeout,
                                                         const std::atomic<bool>* cancelled) {
    if (!config.downstream) return fail("no downstream");
    // "host:port", the host of an IPv6 address in brackets.
    std::string host = config.downstream->endpoint, port = "0";
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline =
        start + std::max<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1));
    std::string socket_text = "unresolved";
    std::optional<RuntimeError> last;
    for (;;) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
            last = RuntimeError(::gai_strerror(rc));
        } else {
            for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
                sockaddr_storage ss{};
                std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
                socket_text = address_text(ss);
                TcpStream s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
                if (!s.is_open()) {
                    last = os_error("socket", errno);
                    continue;
                }
                if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
                    last = os_error("connect", errno);
                    continue;
                }
                const int one = 1;
                ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ::freeaddrinfo(found);
                return s;
            }
            ::freeaddrinfo(found);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (cancelled != nullptr && cancelled->load())) break;
        const auto pause = std::min<std::chrono::nanoseconds>(
            cancelled != nullptr ? std::chrono::milliseconds(100) : std::chrono::milliseconds(500),
            deadline - now);
        std::this_thread::sleep_for(pause);
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    RuntimeError e = last ? *last : RuntimeError("timed out");
    return std::unexpected(e.context(fmt::format("connect downstream binary stage at {} ({})",
                                                 config.downstream->endpoint, socket_text)));
}

}  // namespace corvel_scheduler::services
