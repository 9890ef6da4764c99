#include "corvel_guardrails/structured.hpp"

#include <array>
#include <string>
#include <string_view>

namespace corvel_guardrails::structured {

namespace {

constexpr int kMaxDepth = 32;

const json::Object* definitions_of(const json::Value& root) {
    const json::Object* object = root.get_object();
    if (!object) return nullptr;
    const json::Value* defs = object->find("$defs");
    return defs ? defs->get_object() : nullptr;
}

// Follows a node's chain of references; none when one fails to resolve or runs too deep.
const json::Object* follow_refs(const json::Value& start, const json::Object* definitions,
                                int& depth) {
    const json::Object* node = start.get_object();
    while (node) {
        SchemaRef ref = resolve_schema_ref(*node, definitions);
        if (!ref.present) return node;
        if (!ref.target || depth >= kMaxDepth) return nullptr;
        ++depth;
        node = ref.target->get_object();
    }
    return nullptr;
}

bool validate_supported_schema_inner(const json::Value& schema, const json::Object* definitions,
                                     int depth);

bool validate_defs(const json::Object& node, const json::Object* definitions, int depth) {
    const json::Value* defs = node.find("$defs");
    if (const json::Object* entries = defs ? defs->get_object() : nullptr)
        for (const auto& [name, sub] : *entries)
            if (!validate_supported_schema_inner(sub, definitions, depth + 1)) return false;
    return true;
}

bool validate_object_schema(const json::Object& node, const json::Object* definitions, int depth) {
    if (!validate_defs(node, definitions, depth)) return false;
    const json::Value* properties_value = node.find("properties");
    const json::Object* properties = nullptr;
    if (properties_value) {
        properties = properties_value->get_object();
        if (!properties) return false;
    }
    if (const json::Value* required = node.find("required")) {
        const json::Array* names = required->get_array();
        if (!names) return false;
        if (!properties || properties->empty()) {
            if (!names->empty()) return false;
        } else {
            for (const auto& name : *names) {
                auto text = name.get_string();
                if (!text || !properties->find(*text)) return false;
            }
        }
    }
    if (const json::Value* additional = node.find("additionalProperties");
        additional && !additional->is_bool())
        return false;
    if (properties)
        for (const auto& [name, sub] : *properties)
            if (!validate_supported_schema_inner(sub, definitions, depth + 1)) return false;
    return true;
}

bool validate_array_schema(const json::Object& node, const json::Object* definitions, int depth) {
    if (!validate_defs(node, definitions, depth)) return false;
    const json::Value* items = node.find("items");
    if (!items || items->is_array()) return false;
    return validate_supported_schema_inner(*items, definitions, depth + 1);
}

bool validate_scalar_schema(const json::Object& node) {
    for (const auto& [key, value] : node)
        if (key != "type" && key != "title" && key != "description") return false;
    return true;
}

bool validate_supported_schema_inner(const json::Value& schema, const json::Object* definitions,
                                     int depth) {
    if (depth > kMaxDepth) return false;
    const json::Object* node = follow_refs(schema, definitions, depth);
    if (!node) return false;
    const json::Value* type_value = node->find("type");
    auto type = type_value ? type_value->get_string() : std::nullopt;
    if (!type) return false;
    static constexpr std::array<std::string_view, 13> kUnsupported = {
        "allOf",   "anyOf",    "const", "enum",  "format",  "maximum",          "maxItems",
        "minimum", "minItems", "not",   "oneOf", "pattern", "patternProperties"};
    for (std::string_view key : kUnsupported)
        if (node->find(key)) return false;
    if (*type == "object") return validate_object_schema(*node, definitions, depth);
    if (*type == "array") return validate_array_schema(*node, definitions, depth);
    if (*type == "string" || *type == "number" || *type == "integer" || *type == "boolean"
        || *type == "null")
        return validate_scalar_schema(*node);
    return false;
}

bool validate_payload_against_schema_inner(const json::Value& schema, const json::Value& payload,
                                           const json::Object* definitions, int depth);

bool validate_array_payload(const json::Object& node, const json::Value& payload,
                            const json::Object* definitions, int depth) {
    const json::Array* elements = payload.get_array();
    const json::Value* items = node.find("items");
    if (!elements || !items) return false;
    for (const auto& element : *elements)
        if (!validate_payload_against_schema_inner(*items, element, definitions, depth + 1))
            return false;
    return true;
}

bool validate_object_payload(const json::Object& node, const json::Value& payload,
                             const json::Object* definitions, int depth) {
    const json::Object* entries = payload.get_object();
    if (!entries) return false;
    const json::Value* properties_value = node.find("properties");
    const json::Object* properties = properties_value ? properties_value->get_object() : nullptr;
    if (const json::Value* required = node.find("required"))
        if (const json::Array* names = required->get_array())
            for (const auto& name : *names) {
                auto text = name.get_string();
                if (!text || !entries->find(*text)) return false;
            }
    const json::Value* additional = node.find("additionalProperties");
    const bool extra_allowed = !(additional && additional->get_bool() == false);
    for (const auto& [key, value] : *entries) {
        const json::Value* property = properties ? properties->find(key) : nullptr;
        if (property) {
            if (!validate_payload_against_schema_inner(*property, value, definitions, depth + 1))
                return false;
        } else if (!extra_allowed) {
            return false;
        }
    }
    return true;
}

bool validate_payload_against_schema_inner(const json::Value& schema, const json::Value& payload,
                                           const json::Object* definitions, int depth) {
    if (depth > kMaxDepth) return false;
    const json::Object* node = follow_refs(schema, definitions, depth);
    if (!node) return false;
    const json::Value* type_value = node->find("type");
    auto type = type_value ? type_value->get_string() : std::nullopt;
    if (!type) return false;
    if (*type == "string") return payload.is_string();
    if (*type == "number") return payload.is_number();
    if (*type == "integer") return payload.is_i64();
    if (*type == "boolean") return payload.is_bool();
    if (*type == "null") return payload.is_null();
    if (*type == "array") return validate_array_payload(*node, payload, definitions, depth);
    if (*type == "object") return validate_object_payload(*node, payload, definitions, depth);
    return false;
}

}  // namespace

SchemaRef resolve_schema_ref(const json::Object& node, const json::Object* definitions) {
    const json::Value* ref = node.find("$ref");
    if (!ref) return {};
    SchemaRef out{true, nullptr};
    auto text = ref->get_string();
    if (!text) return out;
    for (const auto& [key, value] : node)
        if (key != "$ref" && key != "title" && key != "description") return out;
    constexpr std::string_view kPrefix = "#/$defs/";
    if (!text->starts_with(kPrefix)) return out;
    std::string name;
    const std::string_view rest = text->substr(kPrefix.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '~') {
            name += rest[i];
            continue;
        }
        if (i + 1 == rest.size()) return out;
        if (rest[i + 1] == '0')
            name += '~';
        else if (rest[i + 1] == '1')
            name += '/';
        else
            return out;
        ++i;
    }
    if (definitions) out.target = definitions->find(name);
    return out;
}

bool validate_supported_schema(const json::Value& schema) {
    return validate_supported_schema_inner(schema, definitions_of(schema), 0);
}

std::optional<StructuredOutputSpec> StructuredOutputSpec::from_response_format_object(
    const json::Value& response_format) {
    auto type = response_format["type"].get_string();
    if (type == "json_object") return StructuredOutputSpec{JsonObjectOutput{}};
    if (type != "json_schema") return std::nullopt;
    const json::Value* holder = response_format.find("json_schema");
    const json::Value* schema = holder && holder->is_object() ? holder->find("schema") : nullptr;
    if (!schema || !validate_supported_schema(*schema)) return std::nullopt;
    return StructuredOutputSpec{JsonSchemaOutput{*schema}};
}

json::Value StructuredOutputSpec::tool_parameters() const {
    if (const auto* schema = std::get_if<JsonSchemaOutput>(&kind)) return schema->schema;
    json::Object parameters;
    parameters.insert_or_assign("type", json::Value("object"));
    parameters.insert_or_assign("additionalProperties", json::Value(true));
    return json::Value(std::move(parameters));
}

bool StructuredOutputSpec::validate_payload(const json::Value& payload) const {
    const auto* schema = std::get_if<JsonSchemaOutput>(&kind);
    if (!schema) return payload.is_object();
    return validate_payload_against_schema_inner(schema->schema, payload,
                                                 definitions_of(schema->schema), 0);
}

}  // namespace corvel_guardrails::structured
