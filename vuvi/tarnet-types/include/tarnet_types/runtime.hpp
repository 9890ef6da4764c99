#pragma once
// The compute back end a model runs on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace tarnet_types::runtime {

class ModelRuntimeKind {
  public:
    enum Value { Auto, Cpu, Cuda, Rocm, Metal, Vulkan };

    constexpr ModelRuntimeKind(Value v = Auto) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Trims Unicode white space, lower-cases ASCII letters and matches a wire name exactly.
    static std::optional<ModelRuntimeKind> parse_str(std::string_view text);

    std::string_view as_str() const;      // wire text, e.g. "metal"
    std::string_view debug_name() const;  // e.g. "Metal"

    // Reads a string value: the untrimmed text is quoted in the unknown-name error.
    static std::expected<ModelRuntimeKind, std::string> read_string(std::string_view text);
    // The error a reader gives for a value that is not a string; `found` names what it was.
    static std::string type_error(std::string_view found);

    // JSON: a string holding the wire text. Configuration readers that work on their own value
    // tree (TOML) use read_string/type_error and add the value's position.
    static support::json::Result<ModelRuntimeKind> from_json(const support::json::Value& v);
    support::json::Value to_json() const { return support::json::Value(as_str()); }

  private:
    Value value_;
};

}  // namespace tarnet_types::runtime
