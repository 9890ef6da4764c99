// Descriptor of an exported KV page: native record conversions, the payload check and the
// JSON form stored beside cached pages.
#pragma once

#include <corvel_runtime/error.hpp>

#include <corvel_ffi/abi.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvel_runtime::kv_pages {

inline constexpr uint64_t kFlagIndexerRows = 2;

struct RuntimeKvPageComponentDesc {
    uint32_t version = 0;
    uint32_t role = 0;
    uint64_t token_start = 0;
    uint64_t token_count = 0;
    uint32_t layer_count = 0;
    uint32_t k_type = 0;
    uint32_t v_type = 0;
    uint32_t k_row_bytes = 0;
    uint32_t v_row_bytes = 0;
    uint32_t v_element_bytes = 0;
    uint32_t k_idx_row_bytes = 0;
    uint64_t payload_offset = 0;
    uint64_t payload_bytes = 0;
    uint64_t flags = 0;
    friend bool operator==(const RuntimeKvPageComponentDesc&,
                           const RuntimeKvPageComponentDesc&) = default;
};

struct RuntimeKvPageDesc {
    uint32_t version = 0;
    int32_t layer_start = 0;
    int32_t layer_end = 0;
    uint64_t token_start = 0;
    uint64_t token_count = 0;
    uint32_t layer_count = 0;
    uint32_t k_type = 0;
    uint32_t v_type = 0;
    uint32_t k_row_bytes = 0;
    uint32_t v_row_bytes = 0;
    uint32_t v_element_bytes = 0;
    uint32_t k_idx_row_bytes = 0;
    uint64_t payload_bytes = 0;
    uint64_t flags = 0;
    uint32_t codec = 0;
    uint32_t component_count = 0;
    std::array<RuntimeKvPageComponentDesc, 2> components{};
    friend bool operator==(const RuntimeKvPageDesc&, const RuntimeKvPageDesc&) = default;

    static RuntimeKvPageDesc from(const corvel_kv_page_desc& raw);
    corvel_kv_page_desc as_raw() const;
    // Checks that a payload of `length` bytes can be what this descriptor describes.
    error::Result<void> validate_payload(uint64_t length) const;
    std::string to_json() const;
    static error::Result<RuntimeKvPageDesc> from_json(std::string_view text);
};

}  // namespace corvel_runtime::kv_pages
