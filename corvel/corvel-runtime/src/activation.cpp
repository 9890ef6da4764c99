#include <corvel_runtime/activation.hpp>

#include <support/json.hpp>

#include <cstring>
#include <limits>
#include "support/propagate.hpp"

namespace corvel_runtime::activation {

corvel_activation_part_desc ActivationPartDesc::as_raw() const {
    corvel_activation_part_desc r{};
    std::memcpy(r.identity, identity.data(), 32);
    r.ggml_type = ggml_type;
    r.rank = rank;
    r.token_axis = token_axis;
    r.flags = flags;
    for (int i = 0; i < 4; ++i) {
        r.dimensions[i] = dimensions[i];
        r.byte_strides[i] = byte_strides[i];
    }
    r.payload_offset = payload_offset;
    r.payload_bytes = payload_bytes;
    return r;
}

ActivationPartDesc ActivationPartDesc::from_raw(const corvel_activation_part_desc& r) {
    ActivationPartDesc p;
    std::memcpy(p.identity.data(), r.identity, 32);
    p.ggml_type = r.ggml_type;
    p.rank = r.rank;
    p.token_axis = r.token_axis;
    p.flags = r.flags;
    for (int i = 0; i < 4; ++i) {
        p.dimensions[i] = r.dimensions[i];
        p.byte_strides[i] = r.byte_strides[i];
    }
    p.payload_offset = r.payload_offset;
    p.payload_bytes = r.payload_bytes;
    return p;
}

error::Result<std::span<const ActivationPartDesc>> ActivationDesc::used_parts() const {
    if (part_count > kMaxParts) return error::fail("activation part count exceeds maximum");
    return std::span<const ActivationPartDesc>(parts.data(), part_count);
}

corvel_activation_desc ActivationDesc::as_raw() const {
    corvel_activation_desc r{};
    r.version = version;
    r.stage_index = stage_index;
    r.layer_start = layer_start;
    r.layer_end = layer_end;
    r.token_count = token_count;
    r.frame_flags = frame_flags;
    r.part_count = part_count;
    r.reserved = 0;
    r.payload_bytes = payload_bytes;
    std::memcpy(r.frontier_identity, frontier_identity.data(), 32);
    for (uint32_t i = 0; i < kMaxParts; ++i)
        r.parts[i] = parts[i].as_raw();
    return r;
}

ActivationDesc ActivationDesc::from_raw(const corvel_activation_desc& r) {
    ActivationDesc d;
    d.version = r.version;
    d.stage_index = r.stage_index;
    d.layer_start = r.layer_start;
    d.layer_end = r.layer_end;
    d.token_count = r.token_count;
    d.frame_flags = r.frame_flags;
    d.part_count = r.part_count;
    d.payload_bytes = r.payload_bytes;
    std::memcpy(d.frontier_identity.data(), r.frontier_identity, 32);
    for (uint32_t i = 0; i < kMaxParts; ++i)
        d.parts[i] = ActivationPartDesc::from_raw(r.parts[i]);
    return d;
}

corvel_activation_desc empty_output_desc() {
    corvel_activation_desc r{};
    r.version = 0;
    r.stage_index = -1;
    return r;
}

ActivationBoundaryDesc ActivationBoundaryDesc::from_raw(const corvel_activation_boundary_desc& r) {
    ActivationBoundaryDesc b;
    b.version = r.version;
    b.part_count = r.part_count;
    std::memcpy(b.frontier_identity.data(), r.frontier_identity, 32);
    for (uint32_t i = 0; i < kMaxParts; ++i)
        b.parts[i] = ActivationPartDesc::from_raw(r.parts[i]);
    return b;
}

corvel_activation_boundary_desc ActivationBoundaryDesc::as_raw() const {
    corvel_activation_boundary_desc r{};
    r.version = version;
    r.part_count = part_count;
    std::memcpy(r.frontier_identity, frontier_identity.data(), 32);
    for (uint32_t i = 0; i < kMaxParts; ++i)
        r.parts[i] = parts[i].as_raw();
    return r;
}

std::optional<uint64_t> transport_element_size(uint32_t ggml_type) {
    switch (ggml_type) {
        case CORVEL_TYPE_F32:
        case CORVEL_TYPE_I32:
            return 4;
        case CORVEL_TYPE_F16:
        case CORVEL_TYPE_BF16:
            return 2;
        default:
            return std::nullopt;
    }
}

namespace {

error::Result<void> common_checks(const ActivationBoundaryDesc& b) {
    if (b.version != kBoundaryVersion)
        return error::fail("unsupported activation boundary descriptor version "
                           + std::to_string(b.version));
    if (b.part_count < 1 || b.part_count > kMaxParts)
        return error::fail("activation boundary part count is invalid");
    return {};
}

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) {
    return __builtin_mul_overflow(a, b, &out);
}

}  // namespace

error::Result<void> ActivationBoundaryDesc::validate_transport_types() const {
    if (auto r = common_checks(*this); !r) return r;
    for (uint32_t i = 0; i < part_count; ++i)
        if (!transport_element_size(parts[i].ggml_type))
            return error::fail("activation transport does not support ggml type "
                               + std::to_string(parts[i].ggml_type));
    return {};
}

error::Result<std::optional<uint64_t>> ActivationBoundaryDesc::payload_bytes_hint(
    std::string_view label, uint32_t token_count) const {
    ZZ_RETURN_IF_ERROR(validate_transport_types());
    uint64_t total = 0;
    for (uint32_t i = 0; i < part_count; ++i) {
        const auto& p = parts[i];
        if (p.token_axis < 0 || static_cast<uint32_t>(p.token_axis) >= p.rank || p.rank > 4)
            return error::fail(std::string(label) + " activation part has an invalid token axis");
        uint64_t elements = 1;
        for (uint32_t d = 0; d < p.rank; ++d) {
            uint64_t extent = 0;
            if (static_cast<int32_t>(d) == p.token_axis) {
                extent = token_count;
            } else {
                if (p.dimensions[d] < 0) return std::optional<uint64_t>{};
                extent = static_cast<uint64_t>(p.dimensions[d]);
            }
            if (mul_overflows(elements, extent, elements))
                return error::fail("activation element count overflow");
        }
        uint64_t bytes = 0;
        if (mul_overflows(elements, *transport_element_size(p.ggml_type), bytes)
            || __builtin_add_overflow(total, bytes, &total))
            return error::fail("activation payload bytes overflow");
    }
    return std::optional<uint64_t>(total);
}

error::Result<int32_t> ActivationBoundaryDesc::primary_token_width(std::string_view label) const {
    ZZ_RETURN_IF_ERROR(common_checks(*this));
    const auto& p = parts[0];
    const std::string l(label);
    if (p.token_axis < 0) return error::fail(l + " primary activation part is not token-indexed");
    if (p.rank > 4 || static_cast<uint32_t>(p.token_axis) >= p.rank)
        return error::fail(l + " primary activation part has an invalid rank or token axis");
    uint64_t width = 1;
    for (uint32_t d = 0; d < p.rank; ++d) {
        if (static_cast<int32_t>(d) == p.token_axis) continue;
        if (p.dimensions[d] < 0) return error::fail(l + " primary activation dimension is dynamic");
        if (mul_overflows(width, static_cast<uint64_t>(p.dimensions[d]), width))
            return error::fail("activation element count overflow");
    }
    if (width > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return error::fail("graph-observed " + l + " activation width exceeds i32");
    return static_cast<int32_t>(width);
}

namespace {

void write_identity(support::json::Writer& w, const Identity& id) {
    w.begin_array();
    for (const auto b : id)
        w.value(static_cast<uint32_t>(b));
    w.end_array();
}

void write_part(support::json::Writer& w, const ActivationPartDesc& p) {
    w.begin_object();
    w.key("identity");
    write_identity(w, p.identity);
    w.member("ggml_type", p.ggml_type);
    w.member("rank", p.rank);
    w.member("token_axis", p.token_axis);
    w.member("flags", p.flags);
    w.key("dimensions").begin_array();
    for (const auto d : p.dimensions)
        w.value(d);
    w.end_array();
    w.key("byte_strides").begin_array();
    for (const auto s : p.byte_strides)
        w.value(s);
    w.end_array();
    w.member("payload_offset", p.payload_offset);
    w.member("payload_bytes", p.payload_bytes);
    w.end_object();
}

}  // namespace

std::string part_json(const ActivationPartDesc& part) {
    std::string out;
    support::json::Writer w(out);
    write_part(w, part);
    return out;
}

std::string ActivationBoundaryDesc::to_json() const {
    std::string out;
    support::json::Writer w(out);
    w.begin_object();
    w.member("version", version);
    w.member("part_count", part_count);
    w.key("frontier_identity");
    write_identity(w, frontier_identity);
    w.key("parts").begin_array();
    for (const auto& p : parts)
        write_part(w, p);
    w.end_array();
    w.end_object();
    return out;
}

std::string boundary_json(const std::optional<ActivationBoundaryDesc>& boundary) {
    return boundary ? boundary->to_json() : std::string("null");
}

std::string ActivationBoundaryDesc::debug() const {
    std::string out = "ActivationBoundaryDesc { version: " + std::to_string(version)
                      + ", part_count: " + std::to_string(part_count) + ", frontier_identity: [";
    for (size_t i = 0; i < 32; ++i)
        out += (i ? ", " : "") + std::to_string(frontier_identity[i]);
    out += "], parts: [";
    for (uint32_t i = 0; i < kMaxParts; ++i)
        out += (i ? ", " : "") + part_json(parts[i]);
    out += "] }";
    return out;
}

}  // namespace corvel_runtime::activation
