#include "tools.hpp"

#include <algorithm>
#include <set>

namespace agent_command {

const Json* find_tool(const Json& listing, std::string_view name) {
    const auto* tools = listing.get("tools");
    if (tools == nullptr || tools->array() == nullptr) return nullptr;
    for (const auto& t : *tools->array()) {
        const auto* n = t.get("name");
        if (n != nullptr && n->string() != nullptr && *n->string() == name) return &t;
    }
    return nullptr;
}

Result<ToolRequest> arguments(std::span<const std::string> words, const Json& tools) {
    const bool call_form = !words.empty() && words[0] == "call";
    const std::size_t name_at = call_form ? 1 : 0;
    if (words.size() <= name_at)
        return std::unexpected(Error::message("Name a tool; --help shows the usage"));
    const std::string& name = words[name_at];
    const Json* description = find_tool(tools, name);
    if (description == nullptr)
        return std::unexpected(Error::message(
            "Unknown agent tool. This is the agent MCP helper; run wendle tools to list commands"));
    auto rest = words.subspan(name_at + 1);
    if (call_form) {
        if (rest.size() != 1) return std::unexpected(Error::message("Expected one JSON object"));
        auto value = parse_json(rest[0]);
        if (!value) return std::unexpected(value.error());
        if (!value->is_object())
            return std::unexpected(Error::message("Tool arguments must be a JSON object"));
        return ToolRequest{name, std::move(*value)};
    }
    if (rest.size() % 2 != 0)
        return std::unexpected(Error::message("Expected --field value pairs"));
    Json::Object args;
    const Json* schema = description->get("inputSchema");
    const Json* properties = schema != nullptr ? schema->get("properties") : nullptr;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        const std::string& field = rest[i];
        if (field.size() < 2 || !field.starts_with("--"))
            return std::unexpected(Error::message("Expected --field value"));
        std::string key = field.substr(2);
        std::replace(key.begin(), key.end(), '-', '_');
        const Json* property = properties != nullptr ? properties->get(key) : nullptr;
        if (property == nullptr) return std::unexpected(Error::message("Unknown tool field"));
        const Json* type = property->get("type");
        if (type != nullptr && type->string() != nullptr && *type->string() == "string") {
            args.insert_or_assign(key, Json(rest[i + 1]));
        } else {
            auto value = parse_json(rest[i + 1]);
            if (!value) return std::unexpected(value.error());
            args.insert_or_assign(key, std::move(*value));
        }
    }
    return ToolRequest{name, Json(std::move(args))};
}

Result<int> run(std::vector<std::pair<Session, Json>> listings, std::span<const std::string> words,
                std::ostream& out) {
    Json::Array catalogue;
    std::set<std::string> seen;
    for (const auto& [session, listing] : listings) {
        const auto* tools = listing.get("tools");
        if (tools == nullptr || tools->array() == nullptr) continue;
        for (const auto& t : *tools->array()) {
            const auto* name = t.get("name");
            std::string key = name != nullptr ? write_json(*name) : "null";
            if (!seen.insert(key).second) continue;
            catalogue.push_back(t);
        }
    }
    if (words.size() == 1 && words[0] == "tools") {
        out << write_json(Json(std::move(catalogue))) << '\n';
        out.flush();
        return 0;
    }
    Json::Object holder;
    holder["tools"] = Json(std::move(catalogue));
    auto request = arguments(words, Json(std::move(holder)));
    if (!request) return std::unexpected(request.error());
    Session* chosen = nullptr;
    for (auto& [session, listing] : listings) {
        if (find_tool(listing, request->name) != nullptr) {
            chosen = &session;
            break;
        }
    }
    if (chosen == nullptr) return std::unexpected(Error::message("Unknown agent tool"));
    Json::Object params;
    params["arguments"] = std::move(request->arguments);
    params["name"] = Json(request->name);
    auto result = chosen->rpc("tools/call", Json(std::move(params)), false);
    if (!result) return std::unexpected(result.error());
    if (const auto* content = result->get("content"); content != nullptr && content->array()) {
        for (const auto& item : *content->array()) {
            const auto* text = item.get("text");
            if (text != nullptr && text->string() != nullptr) out << *text->string() << '\n';
        }
    }
    out.flush();
    const auto* is_error = result->get("isError");
    return is_error != nullptr && *is_error == Json(true) ? 1 : 0;
}

Result<int> Session::call(std::span<const std::string> words, std::ostream& out) {
    if (headers.find("mcp-session-id") == nullptr)
        return std::unexpected(Error::message("Run wendle inside an agent command"));
    auto listing = rpc("tools/list", Json(Json::Object{}), false);
    if (!listing) return std::unexpected(listing.error());
    std::vector<std::pair<Session, Json>> listings;
    listings.emplace_back(std::move(*this), std::move(*listing));
    return run(std::move(listings), words, out);
}

}  // namespace agent_command
