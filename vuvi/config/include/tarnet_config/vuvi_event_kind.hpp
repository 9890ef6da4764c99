// The kinds of vuvi event a subscribed plugin receives, with their wire numbers and names.
// A decoded event holds the kind as the number received; only this conversion can refuse it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnet_config::vuvi_event {

enum class Kind : std::int32_t {
    Unspecified = 0,
    PeerUp = 1,
    PeerDown = 2,
    PeerUpdated = 3,
    LocalAccepting = 4,
    LocalStandby = 5,
    VuviIdUpdated = 6,
};

// The kind of a wire number; nothing for a number outside 0 to 6.
constexpr std::optional<Kind> kind_from_number(std::int32_t number) {
    if (number < 0 || number > 6) return std::nullopt;
    return static_cast<Kind>(number);
}

// The kind's name exactly as written in the table, e.g. "PeerUp".
constexpr std::string_view name(Kind kind) {
    switch (kind) {
        case Kind::Unspecified:
            return "Unspecified";
        case Kind::PeerUp:
            return "PeerUp";
        case Kind::PeerDown:
            return "PeerDown";
        case Kind::PeerUpdated:
            return "PeerUpdated";
        case Kind::LocalAccepting:
            return "LocalAccepting";
        case Kind::LocalStandby:
            return "LocalStandby";
        case Kind::VuviIdUpdated:
            return "VuviIdUpdated";
    }
    return "Unspecified";
}

}  // namespace tarnet_config::vuvi_event
