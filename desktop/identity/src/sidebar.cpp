#include "identity/sidebar.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "support/encoding.hpp"
#include "support/nostr.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace identity {

namespace {

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;  // 2^53 - 1

std::unexpected<std::string> payload_error() {
    return std::unexpected(std::string(kInvalidSidebarPayload));
}
std::unexpected<std::string> meta_error() {
    return std::unexpected(std::string(kInvalidSidebarMeta));
}

bool is_one(const json::Value* v) {
    return v != nullptr && v->is_u64() && v->as_u64() == 1;
}

bool name_text(std::string_view s) {
    return !support::is_blank(s) && utf16_length(s) <= 256;
}
bool name_value(const json::Value& v) {
    return v.is_string() && name_text(v.as_string());
}
bool icon_text(const json::Value& v) {
    return v.is_string() && !support::is_blank(v.as_string()) && utf16_length(v.as_string()) <= 128;
}
bool finite_number(const json::Value& v) {
    return v.is_integer() || (v.is_double() && std::isfinite(v.as_double()));
}
bool not_negative_number(const json::Value& v) {
    if (v.is_u64()) return true;
    if (v.is_double()) return std::isfinite(v.as_double()) && !(v.as_double() < 0);
    return false;
}
bool hex_id(const json::Value& v) {
    return v.is_string() && support::nostr::lower_hex(v.as_string(), 64);
}

enum class Family { main_agent, flags, sort, filter, sections, workspaces, none };

struct Coordinate {
    Family family = Family::none;
    std::string_view plain;  // the coordinate the rules are those of
    std::size_t limit = 0;   // L: groups, windows and plugin sorts
};

Coordinate classify(std::string_view c) {
    if (c == "main-agent") return {Family::main_agent, c, 0};
    if (c == "channel-stars" || c == "channel-mutes") return {Family::flags, c, 0};
    if (c == "channel-sort") return {Family::sort, "channel-sort", 104};
    if (c == "channel-workspace-sort") return {Family::sort, "channel-sort", 205};
    if (c == "channel-filter") return {Family::filter, "channel-filter", 104};
    if (c == "channel-workspace-filter") return {Family::filter, "channel-filter", 205};
    if (c == "channel-sections") return {Family::sections, c, 0};
    if (c == "channel-workspaces") return {Family::workspaces, c, 0};
    return {};
}

// ---- payload families ------------------------------------------------------------------------

bool valid_flags(const json::Value& p, std::string_view flag) {
    const json::Value* channels = p.find("channels");
    if (channels == nullptr || !channels->is_object() || channels->as_object().size() > 500)
        return false;
    for (const auto& [key, entry] : channels->as_object()) {
        if (!name_text(key) || !entry.is_object()) return false;
        const json::Value* value = entry.find(flag);
        const json::Value* updated = entry.find("updatedAt");
        if (value == nullptr || !value->is_bool() || updated == nullptr
            || !not_negative_number(*updated))
            return false;
    }
    return true;
}

bool valid_groups_entries(const json::Object& groups, bool filter) {
    for (const auto& [key, value] : groups) {
        if (utf16_length(key) > 264 || !value.is_string()) return false;
        if (filter) {
            const auto s = value.as_string();
            if (s != "unreads" && s != "active" && s != "all") return false;
        }
    }
    return true;
}

bool valid_group_modes(const json::Value& p, bool filter, std::size_t limit) {
    const json::Value* groups = p.find("groups");
    if (groups == nullptr || !groups->is_object()) return false;
    if (filter) {
        if (const json::Value* windows = p.find("activeWindowSeconds")) {
            if (!windows->is_object() || windows->as_object().size() > limit) return false;
            for (const auto& [key, value] : windows->as_object()) {
                if (support::is_blank(key) || utf16_length(key) > 264) return false;
                if (!value.is_u64()) return false;
                const std::uint64_t n = value.as_u64();
                if (n < 86400 || n > 31536000 || n % 86400 != 0) return false;
            }
        }
    }
    if (groups->as_object().size() > limit) return false;
    return valid_groups_entries(groups->as_object(), filter);
}

// The section objects of a "sections" array that is already known to be an array within count;
// fills `ids`.
bool valid_sections(const json::Array& sections, std::set<std::string, std::less<>>& ids) {
    for (const auto& section : sections) {
        if (!section.is_object()) return false;
        const json::Value* id = section.find("id");
        const json::Value* name = section.find("name");
        const json::Value* order = section.find("order");
        if (id == nullptr || !name_value(*id) || name == nullptr || !name_value(*name)
            || order == nullptr || !finite_number(*order))
            return false;
        if (const json::Value* icon = section.find("icon"); icon != nullptr && !icon_text(*icon))
            return false;
        if (!ids.emplace(id->as_string()).second) return false;
    }
    return true;
}

bool valid_assignments(const json::Value* assignments, std::size_t limit) {
    if (assignments == nullptr || !assignments->is_object()
        || assignments->as_object().size() > limit)
        return false;
    for (const auto& [key, value] : assignments->as_object())
        if (!name_text(key) || !name_value(value)) return false;
    return true;
}

bool valid_sections_payload(const json::Value& p) {
    const json::Value* sections = p.find("sections");
    if (sections == nullptr || !sections->is_array() || sections->as_array().size() > 100)
        return false;
    std::set<std::string, std::less<>> ids;
    if (!valid_sections(sections->as_array(), ids)) return false;
    return valid_assignments(p.find("assignments"), 1000);
}

bool valid_name_list(const json::Value* v) {
    if (v == nullptr) return true;
    if (!v->is_array()) return false;
    std::set<std::string_view> seen;
    for (const auto& item : v->as_array()) {
        if (!name_value(item) || item.as_string() == "__proto__") return false;
        if (!seen.insert(item.as_string()).second) return false;
    }
    return true;
}

bool valid_section_order(const json::Value* v) {
    if (v == nullptr || !v->is_array() || v->as_array().size() > 206) return false;
    static constexpr std::string_view kFixed[] = {"dms",    "solo",    "pages",
                                                  "forums", "starred", "channels"};
    std::set<std::string_view> seen;
    for (const auto& item : v->as_array()) {
        if (!item.is_string()) return false;
        const std::string_view s = item.as_string();
        const bool fixed = std::find(std::begin(kFixed), std::end(kFixed), s) != std::end(kFixed);
        if (!fixed) {
            if (!s.starts_with("group:")) return false;
            const std::string_view rest = s.substr(6);
            if (support::is_blank(rest) || utf16_length(rest) > 256) return false;
        }
        if (!seen.insert(s).second) return false;
    }
    return true;
}

bool valid_workspaces(const json::Value& p) {
    const json::Value* sections = p.find("sections");
    if (sections == nullptr || !sections->is_array() || sections->as_array().size() > 200)
        return false;
    static constexpr std::string_view kAllowed[] = {
        "version",    "sectionOrder",  "sections",        "assignments",     "filings",
        "unfiled",    "packedUnfiled", "removedSections", "legacyTemplates", "legacyImportClosed",
        "unifiedOnly"};
    for (const auto& [key, value] : p.as_object())
        if (std::find(std::begin(kAllowed), std::end(kAllowed), key) == std::end(kAllowed))
            return false;
    if (!valid_section_order(p.find("sectionOrder"))) return false;
    if (!valid_name_list(p.find("removedSections"))) return false;
    if (!valid_name_list(p.find("unfiled"))) return false;
    if (const json::Value* closed = p.find("legacyImportClosed")) {
        if (!closed->is_bool() || !closed->as_bool()) return false;
        for (const char* key : {"removedSections", "unfiled", "packedUnfiled", "unifiedOnly"})
            if (p.find(key) != nullptr) return false;
    }
    const json::Value* filings = p.find("filings");
    if (const json::Value* packed = p.find("packedUnfiled")) {
        if (filings == nullptr || p.find("unfiled") != nullptr || !packed->is_array()) return false;
        std::set<std::string_view> seen;
        for (const auto& item : packed->as_array()) {
            if (!item.is_string() || !valid_compact_workspace_id(item.as_string())) return false;
            if (!seen.insert(item.as_string()).second) return false;
        }
    }
    if (const json::Value* templates = p.find("legacyTemplates")) {
        if (!templates->is_object() || templates->as_object().size() > 200) return false;
        for (const auto& [key, value] : templates->as_object()) {
            if (!name_text(key) || !value.is_string()) return false;
            const std::string_view s = value.as_string();
            if (s.empty() || s.size() > 128) return false;
            for (char ch : s)
                if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')
                      || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-'))
                    return false;
        }
    }
    std::set<std::string, std::less<>> section_ids;
    if (!valid_sections(sections->as_array(), section_ids)) return false;
    std::size_t items = 0;
    if (filings != nullptr) {
        if (!filings->is_object() || p.find("assignments") != nullptr) return false;
        std::set<std::string_view> filed;
        for (const auto& [section, ids] : filings->as_object()) {
            if (!section_ids.contains(section)) return false;
            if (!ids.is_array() || ids.as_array().empty()) return false;
            for (const auto& id : ids.as_array()) {
                if (!id.is_string() || !valid_compact_workspace_id(id.as_string())) return false;
                if (!filed.insert(id.as_string()).second || filed.size() > 2000) return false;
            }
        }
        items = filed.size();
    } else {
        const json::Value* assignments = p.find("assignments");
        if (!valid_assignments(assignments, 2000)) return false;
        items = assignments->as_object().size();
    }
    if (const json::Value* unified = p.find("unifiedOnly")) {
        if (!unified->is_string()) return false;
        auto bits =
            support::base64_decode(unified->as_string(), support::Base64::standard_unpadded);
        const std::size_t n = section_ids.size() + items;
        if (!bits || bits->size() != (n + 7) / 8) return false;
        if (n % 8 != 0 && (bits->back() >> (n % 8)) != 0) return false;
    }
    return true;
}

// ---- metadata --------------------------------------------------------------------------------

bool meta_key(std::string_view key, std::size_t limit) {
    return key != "__proto__" && !support::is_blank(key) && utf16_length(key) <= limit;
}

// A register [stamp, writer, value]; the value is returned for its own check.
const json::Value* register_value(const json::Value& r) {
    if (!r.is_array() || r.as_array().size() != 3) return nullptr;
    const auto& a = r.as_array();
    if (!a[0].is_u64() || a[0].as_u64() > kMaxSafeInteger) return nullptr;
    if (!a[1].is_string() || !support::nostr::lower_hex(a[1].as_string(), 16)) return nullptr;
    return &a[2];
}

bool plugin_sort_mode(const json::Value& v) {
    if (!v.is_string()) return false;
    const std::string_view s = v.as_string();
    if (s.size() < 7 || s.size() > 512 || !s.starts_with("plugin:")) return false;
    std::string_view rest = s.substr(7);
    int parts = 0;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty()) return false;
        const auto allowed = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
                   || c == '-';
        };
        if (!std::all_of(part.begin(), part.end(), allowed)) return false;
        const char first = part.front();
        if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
        ++parts;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return parts == 3;
}

bool valid_groups_meta(const json::Value& g, bool filter, bool plugin) {
    if (!g.is_object()) return false;
    for (const auto& [key, reg] : g.as_object()) {
        if (!meta_key(key, 264)) return false;
        const json::Value* v = register_value(reg);
        if (v == nullptr) return false;
        if (plugin) {
            if (!plugin_sort_mode(*v)) return false;
        } else if (!v->is_null()) {
            if (!v->is_string()) return false;
            const std::string_view s = v->as_string();
            if (filter ? (s != "active" && s != "unreads") : (s != "recent" && s != "alpha"))
                return false;
        }
    }
    return true;
}

bool valid_sections_meta(const json::Value& m) {
    if (const json::Value* a = m.find("a")) {
        if (!a->is_object()) return false;
        for (const auto& [key, reg] : a->as_object()) {
            if (!meta_key(key, 256)) return false;
            const json::Value* v = register_value(reg);
            if (v == nullptr || !(v->is_null() || name_value(*v))) return false;
        }
    }
    if (const json::Value* s = m.find("s")) {
        if (!s->is_object()) return false;
        for (const auto& [id, fields] : s->as_object()) {
            if (!meta_key(id, 256) || !fields.is_object()) return false;
            for (const auto& [field, reg] : fields.as_object()) {
                const json::Value* v = register_value(reg);
                if (v == nullptr) return false;
                if (field == "order") {
                    const bool ok =
                        (v->is_u64() && v->as_u64() <= kMaxSafeInteger)
                        || (v->kind() == json::Kind::negative_integer
                            && v->as_i64() >= -static_cast<std::int64_t>(kMaxSafeInteger));
                    if (!ok) return false;
                } else if (field == "name") {
                    if (!name_value(*v)) return false;
                } else if (field == "icon") {
                    if (!(v->is_null() || icon_text(*v))) return false;
                } else if (field == "live") {
                    if (!v->is_bool()) return false;
                } else {
                    return false;
                }
            }
        }
    }
    return true;
}

// The value of a register that has at least three elements.
const json::Value* value_of(const json::Value* reg) {
    if (reg == nullptr || !reg->is_array() || reg->as_array().size() < 3) return nullptr;
    return &reg->as_array()[2];
}

std::u16string utf16(std::string_view s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto d = support::utf8::decode(s, i);
        char32_t c = d ? d->code_point : U'\xFFFD';
        i += d ? d->length : 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace

bool sidebar_coordinate(std::string_view coordinate) {
    return classify(coordinate).family != Family::none;
}

Outcome<void> validate_sidebar_meta(std::string_view coordinate, const json::Value& meta,
                                    bool plugin_form) {
    if (!meta.is_object() || !is_one(meta.find("v"))) return meta_error();
    const bool sections = coordinate == "channel-sections" && !plugin_form;
    for (const auto& [key, value] : meta.as_object()) {
        const bool allowed = key == "v" || (sections ? (key == "s" || key == "a") : key == "g");
        if (!allowed) return meta_error();
    }
    if (sections) {
        if (!valid_sections_meta(meta)) return meta_error();
        return {};
    }
    if (const json::Value* g = meta.find("g")) {
        if (!valid_groups_meta(*g, coordinate == "channel-filter", plugin_form))
            return meta_error();
    }
    return {};
}

json::Value project_sidebar_meta(std::string_view coordinate, const json::Value& meta) {
    json::Value out = json::Value::object();
    if (coordinate == "channel-sections") {
        struct Candidate {
            std::string id;
            std::int64_t order;
            json::Value object;
        };
        std::vector<Candidate> candidates;
        if (const json::Value* s = meta.find("s"); s != nullptr && s->is_object()) {
            for (const auto& [id, fields] : s->as_object()) {
                const json::Value* live = value_of(fields.find("live"));
                const json::Value* name = value_of(fields.find("name"));
                if (live == nullptr || *live != json::Value(true) || name == nullptr
                    || !name->is_string())
                    continue;
                const json::Value* order = value_of(fields.find("order"));
                std::int64_t n = 0;
                if (order != nullptr && order->is_i64()) n = order->get_i64().value_or(0);
                json::Value object = json::Value::object();
                object["id"] = id;
                object["name"] = *name;
                if (const json::Value* icon = value_of(fields.find("icon"));
                    icon != nullptr && icon->is_string())
                    object["icon"] = *icon;
                candidates.push_back({id, n, std::move(object)});
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) {
                             if (a.order != b.order) return a.order < b.order;
                             return utf16(a.id) < utf16(b.id);
                         });
        json::Array sections;
        std::set<std::string_view> live_ids;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            candidates[i].object["order"] = static_cast<std::uint64_t>(i);
            live_ids.insert(candidates[i].id);
        }
        json::Value assignments = json::Value::object();
        if (const json::Value* a = meta.find("a"); a != nullptr && a->is_object()) {
            for (const auto& [channel, reg] : a->as_object()) {
                const json::Value* v = value_of(&reg);
                if (v != nullptr && v->is_string() && live_ids.contains(v->as_string()))
                    assignments[channel] = *v;
            }
        }
        for (auto& c : candidates)
            sections.push_back(std::move(c.object));
        out["sections"] = json::Value(std::move(sections));
        out["assignments"] = std::move(assignments);
        return out;
    }
    json::Value groups = json::Value::object();
    if (const json::Value* g = meta.find("g"); g != nullptr && g->is_object()) {
        for (const auto& [key, reg] : g->as_object()) {
            const json::Value* v = value_of(&reg);
            if (v != nullptr && !v->is_null()) groups[key] = *v;
        }
    }
    out["groups"] = std::move(groups);
    return out;
}

Outcome<void> validate_sidebar_payload(std::string_view coordinate, const json::Value& payload) {
    const Coordinate c = classify(coordinate);
    if (c.family == Family::none || !payload.is_object() || !is_one(payload.find("version")))
        return payload_error();
    bool ok = false;
    switch (c.family) {
        case Family::main_agent: {
            const json::Value* agent = payload.find("agent");
            ok = payload.as_object().size() == 2 && agent != nullptr
                 && (agent->is_null() || hex_id(*agent));
            break;
        }
        case Family::flags:
            ok = valid_flags(payload, coordinate == "channel-stars" ? "starred" : "muted");
            break;
        case Family::sort:
            ok = valid_group_modes(payload, false, c.limit);
            break;
        case Family::filter:
            ok = valid_group_modes(payload, true, c.limit);
            break;
        case Family::sections:
            ok = valid_sections_payload(payload);
            break;
        case Family::workspaces:
            ok = valid_workspaces(payload);
            break;
        case Family::none:
            break;
    }
    if (!ok) return payload_error();

    const bool has_meta =
        c.family == Family::sections || c.family == Family::sort || c.family == Family::filter;
    if (const json::Value* meta = payload.find("meta"); has_meta && meta != nullptr) {
        if (auto r = validate_sidebar_meta(c.plain, *meta, false); !r) return r;
        const json::Value projection = project_sidebar_meta(c.plain, *meta);
        for (const auto& [key, value] : projection.as_object()) {
            const json::Value* present = payload.find(key);
            if (present == nullptr || !(*present == value))
                return std::unexpected(std::string(kSidebarDisagrees));
        }
    }
    if (const json::Value* plugin = payload.find("pluginSort");
        c.family == Family::sort && plugin != nullptr) {
        const json::Value* g = plugin->find("g");
        if (g == nullptr || !g->is_object() || g->as_object().size() > c.limit)
            return payload_error();
        if (auto r = validate_sidebar_meta(c.plain, *plugin, true); !r) return r;
    }
    return {};
}

}  // namespace identity
