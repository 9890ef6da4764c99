// Configuration snapshots as owner control and peers exchange them.
#pragma once

#include <string>

#include "support/digest.hpp"
#include "tarnet_protocol/messages.hpp"

namespace tarnet_protocol {

inline constexpr std::uint32_t kNodeConfigSnapshotVersion = 1;

// A snapshot of the configuration's full TOML text.
proto::NodeConfigSnapshot config_snapshot_from_toml(std::string config_toml);

// SHA-256 of the snapshot's encoding. The encoding is deterministic (fields in number order,
// defaults left out), so equal snapshots hash alike on every node.
support::Digest32 canonical_config_hash(const proto::NodeConfigSnapshot& snapshot);

}  // namespace tarnet_protocol
