// Keys of the model sections that `[defaults]` and every `[[models]]` row carry, in the order
// the settings schema lists them. The sections themselves belong to the serving subsystems;
// the configuration keeps them as tables and needs their key lists for schema, reading and
// wiring checks.
#pragma once

#include <string_view>
#include <vector>

namespace tarnet_config::section_keys {

struct SectionKeys {
    std::string_view name;               // e.g. "model_fit"
    std::vector<std::string_view> keys;  // dotted keys relative to the section
};

// The nine sections in schema build order: model_fit, hardware, throughput, topology, corvel,
// speculative, request_defaults, multimodal, advanced.
const std::vector<SectionKeys>& model_sections();
const SectionKeys* find_section(std::string_view name);

// Legacy flat keys directly under a model root and the section key each one stands for.
struct FlatAlias {
    std::string_view flat_key;
    std::string_view section;
    std::string_view key;
};
const std::vector<FlatAlias>& flat_aliases();

enum class Flex { BoolOrAuto, BoolOrString, IntegerOrString, StringOrStringList, Reserved };
struct FlexKey {
    std::string_view section;
    std::string_view key;
    Flex kind;
};
// The section keys whose values are flexible values (checked when read).
const std::vector<FlexKey>& flex_keys();

}  // namespace tarnet_config::section_keys
