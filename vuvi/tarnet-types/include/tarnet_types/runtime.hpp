#pragma once
// The compute back end a model runs on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

  private:
    Value value_;
};

}  // namespace tarnet_types::runtime
