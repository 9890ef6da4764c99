// The user's sidebar preferences as private records: the nine coordinates, the schema and limits
// of each family's payload, and the metadata registers some payloads carry, with the projection
// a payload must agree with. All functions are pure.
#pragma once

#include <string_view>

#include "identity/templates.hpp"

namespace identity {

inline constexpr std::string_view kInvalidSidebarPayload = "Invalid sidebar payload";
inline constexpr std::string_view kInvalidSidebarMeta = "Invalid sidebar metadata";
inline constexpr std::string_view kSidebarDisagrees = "Sidebar projection disagrees with metadata";

// "main-agent", "channel-stars", "channel-mutes", "channel-sort", "channel-workspace-sort",
// "channel-filter", "channel-workspace-filter", "channel-sections", "channel-workspaces".
bool sidebar_coordinate(std::string_view coordinate);

// Success, or kInvalidSidebarPayload, kInvalidSidebarMeta or kSidebarDisagrees.
Outcome<void> validate_sidebar_payload(std::string_view coordinate, const json::Value& payload);

// Metadata registers for "channel-sections" ("s", "a"), "channel-sort" or "channel-filter"
// ("g"); `plugin_form` checks a "pluginSort" object. Success or kInvalidSidebarMeta.
Outcome<void> validate_sidebar_meta(std::string_view coordinate, const json::Value& meta,
                                    bool plugin_form);

// The payload fields that validated metadata determines: {"sections", "assignments"} for
// sections, {"groups"} for sort and filter.
json::Value project_sidebar_meta(std::string_view coordinate, const json::Value& meta);

}  // namespace identity
