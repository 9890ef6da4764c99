// Compute devices, advertised capability families and the n-gram draft cache of the runtime.
#pragma once

#include <corvel_ffi/dynamic.hpp>

#include <corvel_runtime/error.hpp>

#include <corvel_ffi/abi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_runtime::devices {

struct BackendDevice {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> device_id;
    uint64_t memory_free = 0;
    uint64_t memory_total = 0;
    uint8_t device_type = 0;
    uint64_t extra = 0;
};

// Null or empty gives none; other text is decoded with invalid UTF-8 replaced.
std::optional<std::string> c_string_optional(const char* text);
error::Result<std::vector<BackendDevice>> backend_devices();

}  // namespace corvel_runtime::devices

namespace corvel_runtime::capability_probe {

struct CapabilityReport {
    std::vector<std::string> notes;
    uint64_t enabled_features = 0;
};

// The optional feature families are the binding's own table.
using corvel_ffi::dynamic::feature_families;
using corvel_ffi::dynamic::FeatureFamily;

// The report for advertised `bits` when `present` says which entry points exist.
CapabilityReport build_capability_report(uint64_t bits,
                                         const std::function<bool(std::string_view)>& present);
// Reads the loaded runtime; empty without a runtime or its feature entry. Notes are also
// written to the native log as notes.
CapabilityReport probe_capabilities();

}  // namespace corvel_runtime::capability_probe

namespace corvel_runtime::ngram {

// Owned n-gram draft cache of the runtime.
class Cache {
  public:
    static error::Result<Cache> create(size_t ngram_min, size_t ngram_max);
    Cache(Cache&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Cache& operator=(Cache&& other) noexcept;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache();

    error::Result<void> append(std::span<const int32_t> tokens);
    error::Result<void> reset(std::span<const int32_t> tokens);
    error::Result<std::vector<int32_t>> draft_after(std::span<const int32_t> context, size_t limit);

  private:
    explicit Cache(corvel_ngram_cache* handle) : handle_(handle) {}
    corvel_ngram_cache* handle_ = nullptr;
};

}  // namespace corvel_runtime::ngram
