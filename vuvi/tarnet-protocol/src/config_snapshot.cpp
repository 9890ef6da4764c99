#include "tarnet_protocol/config_snapshot.hpp"

namespace tarnet_protocol {

proto::NodeConfigSnapshot config_snapshot_from_toml(std::string config_toml) {
    proto::NodeConfigSnapshot s;
    s.version = kNodeConfigSnapshotVersion;
    s.config_toml = std::move(config_toml);
    return s;
}

support::Digest32 canonical_config_hash(const proto::NodeConfigSnapshot& snapshot) {
    return support::sha256(support::protobuf::encode(snapshot));
}

}  // namespace tarnet_protocol
