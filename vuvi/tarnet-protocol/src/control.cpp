#include "tarnet_protocol/control.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/text.hpp"

namespace tarnet_protocol {

namespace {

bool blank(const std::string& s) {
    return support::trim_unicode_white_space(s).empty();
}

}  // namespace

std::string ControlFrameError::message() const {
    switch (kind_) {
        case Kind::bad_generation:
            return fmt::format("bad protocol generation: expected {}, got {}", kProtocolGeneration,
                               got_);
        case Kind::invalid_endpoint_id:
            return fmt::format("invalid endpoint_id length: expected {}, got {}", kEndpointIdBytes,
                               got_);
        case Kind::subprotocol_entry:
            return "subprotocol entries require a non-empty name and major";
        case Kind::peer_id_mismatch:
            return "frame peer_id does not match QUIC connection identity";
        case Kind::missing_direct_addr:
            return "direct path request missing endpoint address";
    }
    return {};
}

ControlCheck check_generation(std::uint32_t gen) {
    if (gen != kProtocolGeneration) return std::unexpected(ControlFrameError::bad_generation(gen));
    return {};
}

ControlCheck check_endpoint_id(const support::Bytes& id) {
    if (id.size() != kEndpointIdBytes) {
        return std::unexpected(ControlFrameError::invalid_endpoint_id(id.size()));
    }
    return {};
}

ControlCheck validate_frame(const proto::PeerDown& frame) {
    if (auto ok = check_generation(frame.gen); !ok) return ok;
    return check_endpoint_id(frame.peer_id);
}

ControlCheck validate_frame(const proto::PeerLeaving& frame) {
    if (auto ok = check_generation(frame.gen); !ok) return ok;
    return check_endpoint_id(frame.peer_id);
}

ControlCheck validate_frame(const proto::VuviSubprotocolOpen& frame) {
    if (auto ok = check_generation(frame.gen); !ok) return ok;
    if (blank(frame.name) || frame.major == 0) {
        return std::unexpected(ControlFrameError::subprotocol_entry());
    }
    return {};
}

ControlCheck validate_frame(const proto::DirectPathRequest& frame) {
    if (auto ok = check_generation(frame.gen); !ok) return ok;
    if (auto ok = check_endpoint_id(frame.requester_id); !ok) return ok;
    if (frame.serialized_addr.empty()) {
        return std::unexpected(ControlFrameError::missing_direct_addr());
    }
    return {};
}

ControlCheck validate_frame(const proto::RouteTableRequest& frame) {
    if (auto ok = check_generation(frame.gen); !ok) return ok;
    return check_endpoint_id(frame.requester_id);
}

ControlCheck validate_frame(const proto::TunnelMap& frame) {
    if (auto ok = check_endpoint_id(frame.owner_peer_id); !ok) return ok;
    for (const auto& e : frame.entries) {
        if (auto ok = check_endpoint_id(e.target_peer_id); !ok) return ok;
        if (e.relay_peer_id) {
            if (auto ok = check_endpoint_id(*e.relay_peer_id); !ok) return ok;
        }
    }
    return {};
}

ControlCheck validate_frame(const proto::GossipFrame& frame) {
    if (auto ok = check_generation(frame.gen); !ok) return ok;
    return check_endpoint_id(frame.sender_id);
}

bool validate_node_record(const proto::NodeRecord& record) {
    if (record.role == proto::NodeRole::host && !record.http_port) return false;
    return std::none_of(
        record.subprotocols.begin(), record.subprotocols.end(),
        [](const proto::SubprotocolEntry& e) { return blank(e.name) || e.major == 0; });
}

std::string short_id(std::span<const std::uint8_t> endpoint_id) {
    return support::hex_encode(endpoint_id.first(std::min<std::size_t>(5, endpoint_id.size())));
}

}  // namespace tarnet_protocol
