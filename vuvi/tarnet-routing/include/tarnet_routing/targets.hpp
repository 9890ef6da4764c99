#pragma once
// Where an inference request can run, and how big a model is on disk.

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tarnet_routing {

using EndpointId = std::array<std::uint8_t, 32>;

// One place that can serve a request: nothing, a loopback backend of this node,
// or a peer named by its endpoint public key.
class InferenceTarget {
  public:
    struct NoneT {
        friend bool operator==(NoneT, NoneT) = default;
    };
    struct LocalT {
        std::uint16_t port = 0;
        friend bool operator==(const LocalT&, const LocalT&) = default;
    };
    struct RemoteT {
        EndpointId peer{};
        friend bool operator==(const RemoteT&, const RemoteT&) = default;
    };

    InferenceTarget() = default;
    static InferenceTarget none() { return InferenceTarget{}; }
    static InferenceTarget local(std::uint16_t port) { return InferenceTarget{LocalT{port}}; }
    static InferenceTarget remote(const EndpointId& peer) { return InferenceTarget{RemoteT{peer}}; }

    bool is_none() const { return std::holds_alternative<NoneT>(value_); }
    bool is_local() const { return std::holds_alternative<LocalT>(value_); }
    bool is_remote() const { return std::holds_alternative<RemoteT>(value_); }
    // Port of a Local target, 0 otherwise.
    std::uint16_t port() const;
    // Peer of a Remote target, all zero otherwise.
    EndpointId peer() const;

    // "None", "Local(8080)" or "Remote(<hex>)".
    std::string debug_string() const;

    friend bool operator==(const InferenceTarget&, const InferenceTarget&) = default;

  private:
    explicit InferenceTarget(std::variant<NoneT, LocalT, RemoteT> v) : value_(std::move(v)) {}
    std::variant<NoneT, LocalT, RemoteT> value_{NoneT{}};
};

// Ranked targets per model with one rotation counter that every copy shares.
class ModelTargets {
  public:
    ModelTargets();

    std::map<std::string, std::vector<InferenceTarget>> targets;

    // A copy of the model's list in stored order; empty when the model is unknown.
    std::vector<InferenceTarget> candidates(const std::string& model) const;
    // One target by rotation; None (and the counter untouched) for an unknown model or empty list.
    InferenceTarget get(const std::string& model) const;
    // Takes the shared counter's current value and advances it.
    std::uint64_t next_rotation() const;
    // Current value of the shared counter without advancing it.
    std::uint64_t rotation_value() const;

  private:
    std::shared_ptr<std::atomic<std::uint64_t>> next_index_;
};

// Bytes the model at `path` occupies: a split GGUF set given by its first part, a single
// file, or the regular files directly inside a directory. File-system errors count as 0.
std::uint64_t total_model_bytes(const std::filesystem::path& path);

}  // namespace tarnet_routing
