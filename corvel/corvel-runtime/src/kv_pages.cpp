#include <corvel_runtime/kv_pages.hpp>

#include <support/json.hpp>
#include "support/propagate.hpp"

namespace corvel_runtime::kv_pages {

namespace json = support::json;

namespace {

RuntimeKvPageComponentDesc component_from(const corvel_kv_page_component_desc& r) {
    return {r.version,         r.role,           r.token_start,   r.token_count, r.layer_count,
            r.k_type,          r.v_type,         r.k_row_bytes,   r.v_row_bytes, r.v_element_bytes,
            r.k_idx_row_bytes, r.payload_offset, r.payload_bytes, r.flags};
}

corvel_kv_page_component_desc component_raw(const RuntimeKvPageComponentDesc& c) {
    corvel_kv_page_component_desc r{};
    r.version = c.version;
    r.role = c.role;
    r.token_start = c.token_start;
    r.token_count = c.token_count;
    r.layer_count = c.layer_count;
    r.k_type = c.k_type;
    r.v_type = c.v_type;
    r.k_row_bytes = c.k_row_bytes;
    r.v_row_bytes = c.v_row_bytes;
    r.v_element_bytes = c.v_element_bytes;
    r.k_idx_row_bytes = c.k_idx_row_bytes;
    r.payload_offset = c.payload_offset;
    r.payload_bytes = c.payload_bytes;
    r.flags = c.flags;
    return r;
}

bool indexer_flag_agrees(uint64_t flags, uint32_t k_idx_row_bytes) {
    return ((flags & kFlagIndexerRows) != 0) == (k_idx_row_bytes != 0);
}

std::optional<uint64_t> checked_end(uint64_t start, uint64_t count) {
    uint64_t end;
    if (__builtin_add_overflow(start, count, &end)) return std::nullopt;
    return end;
}

}  // namespace

RuntimeKvPageDesc RuntimeKvPageDesc::from(const corvel_kv_page_desc& r) {
    RuntimeKvPageDesc d;
    d.version = r.version;
    d.layer_start = r.layer_start;
    d.layer_end = r.layer_end;
    d.token_start = r.token_start;
    d.token_count = r.token_count;
    d.layer_count = r.layer_count;
    d.k_type = r.k_type;
    d.v_type = r.v_type;
    d.k_row_bytes = r.k_row_bytes;
    d.v_row_bytes = r.v_row_bytes;
    d.v_element_bytes = r.v_element_bytes;
    d.k_idx_row_bytes = r.k_idx_row_bytes;
    d.payload_bytes = r.payload_bytes;
    d.flags = r.flags;
    d.codec = r.codec;
    d.component_count = r.component_count;
    d.components = {component_from(r.components[0]), component_from(r.components[1])};
    return d;
}

corvel_kv_page_desc RuntimeKvPageDesc::as_raw() const {
    corvel_kv_page_desc r{};
    r.version = version;
    r.layer_start = layer_start;
    r.layer_end = layer_end;
    r.token_start = token_start;
    r.token_count = token_count;
    r.layer_count = layer_count;
    r.k_type = k_type;
    r.v_type = v_type;
    r.k_row_bytes = k_row_bytes;
    r.v_row_bytes = v_row_bytes;
    r.v_element_bytes = v_element_bytes;
    r.k_idx_row_bytes = k_idx_row_bytes;
    r.payload_bytes = payload_bytes;
    r.flags = flags;
    r.codec = codec;
    r.component_count = component_count;
    r.components[0] = component_raw(components[0]);
    r.components[1] = component_raw(components[1]);
    return r;
}

error::Result<void> RuntimeKvPageDesc::validate_payload(uint64_t length) const {
    if (length != payload_bytes)
        return error::fail("KV page payload length does not match descriptor");
    if (!indexer_flag_agrees(flags, k_idx_row_bytes))
        return error::fail("KV page k_idx flag does not match its indexer row size");
    const auto unsupported = [&] {
        return error::fail("unsupported KV page codec " + std::to_string(codec));
    };
    if (codec == 0 || codec == 1) {
        if (component_count != 0) return unsupported();
        return {};
    }
    if (codec != 2) return unsupported();
    if (version != 2 || component_count != 2) return unsupported();
    const auto& a = components[0];
    const auto& b = components[1];
    const auto a_end = checked_end(a.token_start, a.token_count);
    const auto b_end = checked_end(b.token_start, b.token_count);
    uint64_t total = 0;
    const bool ok =
        a.version == 1 && a.role == 1 && a.payload_offset == 0 && a.token_start == token_start
        && a.token_count == token_count && indexer_flag_agrees(a.flags, a.k_idx_row_bytes)
        && b.version == 1 && b.role == 2 && b.token_start >= a.token_start && a_end == b_end
        && b.payload_offset == a.payload_bytes && indexer_flag_agrees(b.flags, b.k_idx_row_bytes)
        && !__builtin_add_overflow(a.payload_bytes, b.payload_bytes, &total) && total == length;
    if (!ok) return error::fail("invalid composite ISWA KV page components");
    return {};
}

namespace {

void write_component(json::Writer& w, const RuntimeKvPageComponentDesc& c) {
    w.begin_object();
    w.member("version", c.version);
    w.member("role", c.role);
    w.member("token_start", c.token_start);
    w.member("token_count", c.token_count);
    w.member("layer_count", c.layer_count);
    w.member("k_type", c.k_type);
    w.member("v_type", c.v_type);
    w.member("k_row_bytes", c.k_row_bytes);
    w.member("v_row_bytes", c.v_row_bytes);
    w.member("v_element_bytes", c.v_element_bytes);
    w.member("k_idx_row_bytes", c.k_idx_row_bytes);
    w.member("payload_offset", c.payload_offset);
    w.member("payload_bytes", c.payload_bytes);
    w.member("flags", c.flags);
    w.end_object();
}

// Reads the fields in declaration order from an object (by name) or an array (by position).
class FieldReader {
  public:
    FieldReader(const json::Value& v, std::string_view expecting, size_t count)
        : value_(v), expecting_(expecting), count_(count), reader_(v, expecting) {}

    template <class T, class F>
    FieldReader& field(std::string_view key, T& out, F&& read) {
        if (value_.is_array()) {
            if (error_) return *this;
            const auto& a = value_.as_array();
            if (index_ >= a.size()) {
                error_ = json::Error::custom("invalid length " + std::to_string(a.size())
                                             + ", expected " + std::string(expecting_) + " with "
                                             + std::to_string(count_) + " elements");
                return *this;
            }
            auto r = read(a[index_++]);
            if (!r) {
                error_ = r.error();
            } else {
                out = std::move(*r);
            }
            return *this;
        }
        reader_.required(key, out, std::forward<F>(read));
        return *this;
    }
    template <class T>
    FieldReader& field(std::string_view key, T& out) {
        return field(key, out, [](const json::Value& v) { return json::decode<T>(v); });
    }

    json::Status finish() {
        if (value_.is_array()) {
            if (error_) return std::unexpected(*error_);
            if (value_.as_array().size() != count_)
                return std::unexpected(json::Error::custom(
                    "invalid length " + std::to_string(value_.as_array().size()) + ", expected "
                    + std::string(expecting_) + " with " + std::to_string(count_) + " elements"));
            return {};
        }
        return reader_.finish();
    }

  private:
    const json::Value& value_;
    std::string_view expecting_;
    size_t count_;
    json::ObjectReader reader_;
    size_t index_ = 0;
    std::optional<json::Error> error_;
};

json::Result<RuntimeKvPageComponentDesc> read_component(const json::Value& v) {
    RuntimeKvPageComponentDesc c;
    FieldReader r(v, "struct RuntimeKvPageComponentDesc", 14);
    r.field("version", c.version)
        .field("role", c.role)
        .field("token_start", c.token_start)
        .field("token_count", c.token_count)
        .field("layer_count", c.layer_count)
        .field("k_type", c.k_type)
        .field("v_type", c.v_type)
        .field("k_row_bytes", c.k_row_bytes)
        .field("v_row_bytes", c.v_row_bytes)
        .field("v_element_bytes", c.v_element_bytes)
        .field("k_idx_row_bytes", c.k_idx_row_bytes)
        .field("payload_offset", c.payload_offset)
        .field("payload_bytes", c.payload_bytes)
        .field("flags", c.flags);
    ZZ_RETURN_IF_ERROR(r.finish());
    return c;
}

json::Result<std::array<RuntimeKvPageComponentDesc, 2>> read_components(const json::Value& v) {
    if (!v.is_array()) return std::unexpected(json::Error::invalid_type(v, "an array of length 2"));
    const auto& a = v.as_array();
    if (a.size() != 2)
        return std::unexpected(json::Error::custom("invalid length " + std::to_string(a.size())
                                                   + ", expected an array of length 2"));
    std::array<RuntimeKvPageComponentDesc, 2> out;
    for (size_t i = 0; i < 2; ++i) {
        ZZ_ASSIGN_OR_RETURN(auto c, read_component(a[i]));
        out[i] = c;
    }
    return out;
}

}  // namespace

std::string RuntimeKvPageDesc::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("version", version);
    w.member("layer_start", layer_start);
    w.member("layer_end", layer_end);
    w.member("token_start", token_start);
    w.member("token_count", token_count);
    w.member("layer_count", layer_count);
    w.member("k_type", k_type);
    w.member("v_type", v_type);
    w.member("k_row_bytes", k_row_bytes);
    w.member("v_row_bytes", v_row_bytes);
    w.member("v_element_bytes", v_element_bytes);
    w.member("k_idx_row_bytes", k_idx_row_bytes);
    w.member("payload_bytes", payload_bytes);
    w.member("flags", flags);
    w.member("codec", codec);
    w.member("component_count", component_count);
    w.key("components").begin_array();
    write_component(w, components[0]);
    write_component(w, components[1]);
    w.end_array();
    w.end_object();
    return out;
}

error::Result<RuntimeKvPageDesc> RuntimeKvPageDesc::from_json(std::string_view text) {
    auto r = json::from_str(text, [](const json::Value& v) -> json::Result<RuntimeKvPageDesc> {
        RuntimeKvPageDesc d;
        FieldReader r(v, "struct RuntimeKvPageDesc", 17);
        r.field("version", d.version)
            .field("layer_start", d.layer_start)
            .field("layer_end", d.layer_end)
            .field("token_start", d.token_start)
            .field("token_count", d.token_count)
            .field("layer_count", d.layer_count)
            .field("k_type", d.k_type)
            .field("v_type", d.v_type)
            .field("k_row_bytes", d.k_row_bytes)
            .field("v_row_bytes", d.v_row_bytes)
            .field("v_element_bytes", d.v_element_bytes)
            .field("k_idx_row_bytes", d.k_idx_row_bytes)
            .field("payload_bytes", d.payload_bytes)
            .field("flags", d.flags)
            .field("codec", d.codec)
            .field("component_count", d.component_count)
            .field("components", d.components, read_components);
        ZZ_RETURN_IF_ERROR(r.finish());
        return d;
    });
    if (!r) return error::fail(r.error().to_string());
    return *r;
}

}  // namespace corvel_runtime::kv_pages
