// The lock guards only bookkeeping; replies are published after it is released so that waking
// followers never runs under it.
#include "vuvi/owner_lifecycle_cache/cache.hpp"

#include <algorithm>

namespace vuvi::owner_lifecycle_cache {

namespace aio = support::async;

OwnerLifecycleResponseLeader::OwnerLifecycleResponseLeader(
    OwnerControlEnvelope fallback, std::shared_ptr<OwnerLifecycleResponseCache> cache,
    std::shared_ptr<ReplyWatch> watch, OwnerLifecycleKey key)
    : fallback_(std::move(fallback)),
      cache_(std::move(cache)),
      watch_(std::move(watch)),
      key_(key) {}

OwnerLifecycleResponseLeader::OwnerLifecycleResponseLeader(
    OwnerLifecycleResponseLeader&& o) noexcept
    : fallback_(std::move(o.fallback_)),
      cache_(std::move(o.cache_)),
      watch_(std::move(o.watch_)),
      key_(o.key_),
      completed_(o.completed_) {
    o.completed_ = true;
}

OwnerLifecycleResponseLeader::~OwnerLifecycleResponseLeader() {
    if (!completed_ && cache_) cache_->complete_key(key_, watch_, fallback_);
}

void OwnerLifecycleResponseLeader::complete(OwnerControlEnvelope reply) {
    if (completed_ || !cache_) return;
    completed_ = true;
    cache_->complete_key(key_, watch_, std::move(reply));
}

aio::Task<OwnerControlEnvelope> OwnerLifecycleResponseFollower::wait() {
    auto got = co_await rx_.wait_for(
        [](const std::optional<OwnerControlEnvelope>& v) { return v.has_value(); });
    if (got && *got) co_return std::move(**got);
    co_return fallback_;
}

OwnerLifecycleReservation OwnerLifecycleResponseCache::reserve_with_fallback(
    const OwnerKey& owner, std::uint64_t request_id, OwnerControlEnvelope fallback,
    std::chrono::nanoseconds ttl) {
    const OwnerLifecycleKey key{owner, request_id};
    std::vector<Entry> dropped;  // released after the lock: dropping a watch wakes its followers
    std::lock_guard lk(m_);
    const auto now = Clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->expires_at <= now) {
            dropped.push_back(std::move(*it));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }

    for (auto& e : entries_) {
        if (e.key != key) continue;
        if (e.reply) return OwnerControlEnvelope(*e.reply);
        auto rx = e.pending->subscribe();
        if (auto now_value = rx.get()) return std::move(*now_value);
        return OwnerLifecycleResponseFollower(std::move(fallback), std::move(rx));
    }

    auto first_completed = [&](bool this_owner) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.reply.has_value() && (!this_owner || e.key.owner == owner);
        });
    };
    auto owner_count = [&] {
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(),
                          [&](const Entry& e) { return e.key.owner == owner; }));
    };
    while (owner_count() >= kMaxEntriesPerOwner) {
        auto it = first_completed(true);
        if (it == entries_.end()) return fallback;
        entries_.erase(it);
    }
    while (entries_.size() >= kMaxEntries) {
        auto it = first_completed(false);
        if (it == entries_.end()) return fallback;
        entries_.erase(it);
    }

    auto [tx, rx] = aio::watch<std::optional<OwnerControlEnvelope>>(std::nullopt);
    auto watch = std::make_shared<ReplyWatch>(std::move(tx));
    entries_.push_back(
        Entry{key, watch, std::nullopt, now + std::chrono::duration_cast<Clock::duration>(ttl)});
    return OwnerLifecycleResponseLeader(std::move(fallback), shared_from_this(), std::move(watch),
                                        key);
}

void OwnerLifecycleResponseCache::complete_key(const OwnerLifecycleKey& key,
                                               const std::shared_ptr<ReplyWatch>& watch,
                                               OwnerControlEnvelope reply) {
    {
        std::lock_guard lk(m_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.key == key; });
        if (it == entries_.end() || it->reply || it->pending != watch) return;
        it->reply = reply;
        it->pending.reset();
    }
    if (watch) watch->send(std::move(reply));
}

std::size_t OwnerLifecycleResponseCache::size() const {
    std::lock_guard lk(m_);
    return entries_.size();
}

}  // namespace vuvi::owner_lifecycle_cache
