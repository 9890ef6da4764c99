// What the node has measured of the way to each peer: the lowest round-trip time, the latest
// sample, and the path the transport selected.
#include <fmt/format.h>

#include <limits>

#include "state.hpp"

namespace vuvi::node {

namespace aio = support::async;
using tarnet_membership::short_id;

std::optional<SelectedPathObservation> selected_path_observation(const Connection& conn) {
    auto path = conn.selected_path();
    if (!path) return std::nullopt;
    SelectedPathObservation o;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(path->rtt).count();
    if (path->rtt.count() > 0)
        o.rtt_ms = static_cast<std::uint32_t>(
            std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    if (path->kind == tarnet_transport::PathInfo::Kind::direct) {
        o.path_kind = "direct";
        o.remote = path->remote;
    } else {
        o.path_kind = "relay";
    }
    return o;
}

aio::Task<void> Node::update_peer_rtt(EndpointId peer, std::uint32_t rtt_ms) const {
    if (rtt_ms == 0) co_return;
    {
        auto guard = co_await lock_membership(*s_);
        auto it = s_->membership.peers.find(peer);
        if (it == s_->membership.peers.end()) co_return;
        auto& info = it->second;
        info.latest_rtt_sample = std::pair{tarnet_membership::Clock::now(), rtt_ms};
        if (info.rtt_ms && rtt_ms > *info.rtt_ms) co_return;  // only the sample moves up
        info.rtt_ms = rtt_ms;
    }
    log(LogLevel::info, fmt::format("Peer {} RTT: {}ms", short_id(peer), rtt_ms));
}

aio::Task<void> Node::update_peer_selected_path(EndpointId peer,
                                                SelectedPathObservation path) const {
    std::optional<std::uint32_t> candidate;
    if (path.path_kind == "direct") candidate = path.rtt_ms;
    {
        auto guard = co_await lock_membership(*s_);
        if (!s_->membership.peers.contains(peer)) co_return;
        s_->selected_paths[peer] = std::move(path);
    }
    if (candidate) co_await update_peer_rtt(peer, *candidate);
}

aio::Task<std::optional<SelectedPathObservation>> Node::peer_selected_path(EndpointId peer) const {
    auto guard = co_await lock_membership(*s_);
    auto it = s_->selected_paths.find(peer);
    if (it == s_->selected_paths.end()) co_return std::nullopt;
    co_return it->second;
}

aio::Task<std::optional<std::pair<std::optional<std::uint32_t>, std::uint32_t>>> Node::peer_rtt(
    EndpointId peer) const {
    auto guard = co_await lock_membership(*s_);
    auto it = s_->membership.peers.find(peer);
    if (it == s_->membership.peers.end() || !it->second.latest_rtt_sample) co_return std::nullopt;
    co_return std::pair{it->second.rtt_ms, it->second.latest_rtt_sample->second};
}

}  // namespace vuvi::node
