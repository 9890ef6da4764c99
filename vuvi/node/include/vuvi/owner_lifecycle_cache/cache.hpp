// Runs each owner lifecycle command once, however many copies of it arrive. An owner's control
// client retries slow commands and may hold several streams open; the first copy of a command
// (owner key, request id) leads and runs it, copies arriving meanwhile wait for its reply, and
// later copies get the stored reply until it expires.
//
//   auto r = cache->reserve_with_fallback(owner, id, deadline_passed_reply, 60s);
//   if (auto* lead = std::get_if<OwnerLifecycleResponseLeader>(&r)) {
//       lead->complete(co_await run(command));           // dropped uncompleted: the fallback
//   } else if (auto* follow = std::get_if<OwnerLifecycleResponseFollower>(&r)) {
//       reply = co_await follow->wait();
//   } else reply = std::get<OwnerControlEnvelope>(r);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "support/async.hpp"
#include "tarnet_protocol/messages.hpp"

namespace vuvi::owner_lifecycle_cache {

using tarnet_protocol::proto::OwnerControlEnvelope;
using OwnerKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxEntriesPerOwner = 64;
inline constexpr std::size_t kMaxEntries = 256;

struct OwnerLifecycleKey {
    OwnerKey owner{};
    std::uint64_t request_id = 0;
    bool operator==(const OwnerLifecycleKey&) const = default;
};

class OwnerLifecycleResponseCache;
using ReplyWatch = support::async::WatchSender<std::optional<OwnerControlEnvelope>>;

// The copy that runs the command. Completing publishes the reply to every waiting copy; a leader
// dropped without completing publishes its fallback instead.
class OwnerLifecycleResponseLeader {
  public:
    OwnerLifecycleResponseLeader(OwnerControlEnvelope fallback,
                                 std::shared_ptr<OwnerLifecycleResponseCache> cache,
                                 std::shared_ptr<ReplyWatch> watch, OwnerLifecycleKey key);
    OwnerLifecycleResponseLeader(OwnerLifecycleResponseLeader&& o) noexcept;
    OwnerLifecycleResponseLeader& operator=(OwnerLifecycleResponseLeader&&) = delete;
    ~OwnerLifecycleResponseLeader();

    void complete(OwnerControlEnvelope reply);
    [[nodiscard]] const OwnerControlEnvelope& fallback() const { return fallback_; }

  private:
    OwnerControlEnvelope fallback_;
    std::shared_ptr<OwnerLifecycleResponseCache> cache_;
    std::shared_ptr<ReplyWatch> watch_;
    OwnerLifecycleKey key_;
    bool completed_ = false;
};

// A copy that arrived while the leader runs.
class OwnerLifecycleResponseFollower {
  public:
    OwnerLifecycleResponseFollower(
        OwnerControlEnvelope fallback,
        support::async::WatchReceiver<std::optional<OwnerControlEnvelope>> rx)
        : fallback_(std::move(fallback)), rx_(std::move(rx)) {}
    // The leader's reply, or this copy's own fallback when the entry vanished without one.
    support::async::Task<OwnerControlEnvelope> wait();

  private:
    OwnerControlEnvelope fallback_;
    support::async::WatchReceiver<std::optional<OwnerControlEnvelope>> rx_;
};

using OwnerLifecycleReservation =
    std::variant<OwnerLifecycleResponseLeader, OwnerLifecycleResponseFollower,
                 OwnerControlEnvelope>;

class OwnerLifecycleResponseCache
    : public std::enable_shared_from_this<OwnerLifecycleResponseCache> {
  public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<OwnerLifecycleResponseCache> create() {
        return std::shared_ptr<OwnerLifecycleResponseCache>(new OwnerLifecycleResponseCache());
    }

    // A leader, a follower, or a reply to send at once (a stored one, or the caller's fallback
    // when the cache is full of commands still running).
    OwnerLifecycleReservation reserve_with_fallback(const OwnerKey& owner, std::uint64_t request_id,
                                                    OwnerControlEnvelope fallback,
                                                    std::chrono::nanoseconds ttl);

    // Stores the reply when the key's entry is still the pending one of this leader's watch.
    void complete_key(const OwnerLifecycleKey& key, const std::shared_ptr<ReplyWatch>& watch,
                      OwnerControlEnvelope reply);

    [[nodiscard]] std::size_t size() const;

  private:
    OwnerLifecycleResponseCache() = default;

    struct Entry {
        OwnerLifecycleKey key;
        std::shared_ptr<ReplyWatch> pending;  // empty once completed
        std::optional<OwnerControlEnvelope> reply;
        Clock::time_point expires_at;
    };

    mutable std::mutex m_;
    std::deque<Entry> entries_;
};

}  // namespace vuvi::owner_lifecycle_cache
