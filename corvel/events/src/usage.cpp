#include "corvel_events/usage.hpp"

#include <array>
#include "support/propagate.hpp"

namespace corvel_events::usage {
namespace json = support::json;

namespace {
constexpr std::array<std::string_view, 4> kKeys = {"prompt_tokens", "cached_prompt_tokens",
                                                   "completion_tokens", "total_tokens"};

std::array<std::optional<std::uint64_t>*, 4> fields(TokenUsage& u) {
    return {&u.prompt_tokens, &u.cached_prompt_tokens, &u.completion_tokens, &u.total_tokens};
}
}  // namespace

void TokenUsage::write_json(json::Writer& w) const {
    w.begin_object()
        .member_if("prompt_tokens", prompt_tokens)
        .member_if("cached_prompt_tokens", cached_prompt_tokens)
        .member_if("completion_tokens", completion_tokens)
        .member_if("total_tokens", total_tokens)
        .end_object();
}

std::string TokenUsage::to_json() const {
    std::string out;
    json::Writer w(out);
    write_json(w);
    return out;
}

json::Result<TokenUsage> TokenUsage::read_json(const json::Value& v) {
    TokenUsage usage;
    auto slots = fields(usage);
    if (const auto* items = v.get_array()) {
        for (std::size_t i = 0; i < items->size() && i < 4; ++i) {
            ZZ_ASSIGN_OR_RETURN(*slots[i], json::decode<std::optional<std::uint64_t>>((*items)[i]),
                                [&](json::Error e) { return std::move(e.at((*items)[i])); });
        }
        if (items->size() < 4) {
            return std::unexpected(
                json::Error::custom("invalid length " + std::to_string(items->size())
                                    + ", expected struct TokenUsage with 4 elements")
                    .at(v));
        }
        if (items->size() > 4) {
            return std::unexpected(json::Error::custom("invalid length "
                                                       + std::to_string(items->size())
                                                       + ", expected fewer elements in array")
                                       .at(v));
        }
        return usage;
    }
    json::ObjectReader reader(v, "struct TokenUsage");
    for (std::size_t i = 0; i < 4; ++i)
        reader.optional(kKeys[i], *slots[i]);
    ZZ_RETURN_IF_ERROR(reader.finish());
    return usage;
}

}  // namespace corvel_events::usage
