#include "tarnet_config/toml_io.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>
#include "support/json.hpp"
#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace tarnet_config::toml_io {

using toml_value::Array;
using toml_value::Position;
using toml_value::Table;
using toml_value::Value;

namespace {

Position pos_of(const toml::source_region& r) {
    return Position{static_cast<std::uint32_t>(r.begin.line),
                    static_cast<std::uint32_t>(r.begin.column)};
}

template <typename T>
std::string stream_text(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

struct TooDeep {
    Position pos;
};

// Depth of the value's container nesting; the root table is at 0.
Value convert(const toml::node& n, std::size_t depth) {
    if (depth > kMaxNestingDepth) throw TooDeep{pos_of(n.source())};
    Value out;
    switch (n.type()) {
        case toml::node_type::table: {
            Table t;
            const auto& src = *n.as_table();
            for (auto&& [k, v] : src)
                t.emplace_back(std::string(k.str()), convert(v, depth + 1));
            out.data = std::move(t);
            out.inline_form = src.is_inline();
            break;
        }
        case toml::node_type::array: {
            Array a;
            for (auto&& e : *n.as_array())
                a.push_back(convert(e, depth + 1));
            out.data = std::move(a);
            break;
        }
        case toml::node_type::string:
            out.data = std::string(n.as_string()->get());
            break;
        case toml::node_type::integer:
            out.data = n.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            out.data = n.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            out.data = n.as_boolean()->get();
            break;
        case toml::node_type::date:
            out.data = toml_value::DateTime{stream_text(n.as_date()->get())};
            break;
        case toml::node_type::time:
            out.data = toml_value::DateTime{stream_text(n.as_time()->get())};
            break;
        case toml::node_type::date_time:
            out.data = toml_value::DateTime{stream_text(n.as_date_time()->get())};
            break;
        default:
            break;
    }
    out.pos = pos_of(n.source());
    return out;
}

// A cheap pass over the text, before the TOML reader builds anything, that finds the first
// place where tables, dotted keys and inline arrays or tables nest deeper than the limit: a
// short document can otherwise describe a tree deep enough to exhaust the stack of every
// recursive walk over it, the reader's own included. The pass follows TOML's lexical rules for
// strings and comments; where a line stops making sense to it, it goes on at the next line, so
// that nothing after a line it does not understand escapes the check.
class DepthScan {
  public:
    explicit DepthScan(std::string_view text) : s_(text) {}

    // The offset where the limit is first exceeded.
    std::optional<std::size_t> run() {
        // A byte order mark is no key.
        if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        try {
            statements();
        } catch (const Found&) {
        }
        return found_;
    }

  private:
    struct Stop {};
    struct Found {};

    bool at_end() const { return i_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const {
        return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0';
    }
    [[noreturn]] void give_up() { throw Stop{}; }
    void check(std::size_t depth, std::size_t at) {
        if (depth > kMaxNestingDepth) {
            found_ = at;
            throw Found{};
        }
    }

    void skip_blank() {
        while (!at_end() && (peek() == ' ' || peek() == '\t'))
            ++i_;
    }
    void skip_comment() {
        if (peek() == '#')
            while (!at_end() && peek() != '\n')
                ++i_;
    }
    // Blanks, comments and line ends (inside arrays, between statements).
    void skip_space() {
        for (;;) {
            skip_blank();
            skip_comment();
            if (peek() == '\n' || peek() == '\r') {
                ++i_;
                continue;
            }
            return;
        }
    }

    void skip_string() {
        char q = peek();
        bool multi = peek(1) == q && peek(2) == q;
        i_ += multi ? 3 : 1;
        while (!at_end()) {
            char c = peek();
            if (c == '\\' && q == '"') {
                i_ += 2;
                continue;
            }
            if (!multi && c == '\n') give_up();
            if (c == q) {
                if (!multi) {
                    ++i_;
                    return;
                }
                if (peek(1) == q && peek(2) == q) {
                    i_ += 3;
                    // Up to two more quotes belong to the content.
                    while (peek() == q)
                        ++i_;
                    return;
                }
            }
            ++i_;
        }
    }

    // A dotted key; returns its number of parts.
    std::size_t key() {
        std::size_t parts = 0;
        for (;;) {
            skip_blank();
            char c = peek();
            if (c == '"' || c == '\'') {
                if (peek(1) == c && peek(2) == c) give_up();  // no multi-line keys
                skip_string();
            } else {
                std::size_t start = i_;
                while (!at_end()) {
                    char k = peek();
                    bool bare = (k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z')
                                || (k >= '0' && k <= '9') || k == '_' || k == '-';
                    if (!bare) break;
                    ++i_;
                }
                if (i_ == start) give_up();
            }
            ++parts;
            skip_blank();
            if (peek() != '.') return parts;
            ++i_;
        }
    }

    void value(std::size_t depth) {
        skip_blank();
        char c = peek();
        if (c == '"' || c == '\'') return skip_string();
        if (c == '[') {
            check(depth + 1, i_);
            ++i_;
            for (;;) {
                skip_space();
                if (peek() == ']') {
                    ++i_;
                    return;
                }
                if (at_end()) give_up();
                value(depth + 1);
                skip_space();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                if (peek() != ']') give_up();
            }
        }
        if (c == '{') {
            check(depth + 1, i_);
            ++i_;
            for (;;) {
                skip_blank();
                if (peek() == '}') {
                    ++i_;
                    return;
                }
                std::size_t at = i_;
                std::size_t parts = key();
                check(depth + parts, at);
                skip_blank();
                if (peek() != '=') give_up();
                ++i_;
                value(depth + parts);
                skip_blank();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                if (peek() != '}') give_up();
            }
        }
        // Numbers, booleans, date-times: up to the next delimiter.
        std::size_t start = i_;
        while (!at_end() && std::string_view(",]}#\n\r").find(peek()) == std::string_view::npos)
            ++i_;
        if (i_ == start) give_up();
    }

    void statements() {
        std::size_t table_depth = 0;
        for (;;) {
            skip_space();
            if (at_end()) return;
            try {
                statement(table_depth);
            } catch (const Stop&) {
                // Not understood: go on with the next line.
                while (!at_end() && peek() != '\n')
                    ++i_;
            }
        }
    }

    void statement(std::size_t& table_depth) {
        std::size_t at = i_;
        if (peek() == '[') {
            bool array = peek(1) == '[';
            i_ += array ? 2 : 1;
            // An element of an array of tables sits one level below the array.
            table_depth = key() + (array ? 1 : 0);
            check(table_depth, at);
            if (peek() != ']') give_up();
            i_ += array ? 2 : 1;
        } else {
            std::size_t parts = key();
            check(table_depth + parts, at);
            if (peek() != '=') give_up();
            ++i_;
            value(table_depth + parts);
        }
        skip_blank();
        skip_comment();
        if (!at_end() && peek() != '\n' && peek() != '\r') give_up();
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::optional<std::size_t> found_;
};

Position position_at(std::string_view text, std::size_t offset) {
    Position p{1, 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++p.column;
        }
    }
    return p;
}

std::string too_deep_message() {
    return fmt::format("document nests tables and arrays deeper than {} levels", kMaxNestingDepth);
}

bool bare_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                  || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string float_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

bool is_plain(const Value& v) {
    return !v.is_table() && !v.is_array_of_tables();
}

std::expected<void, std::string> write_table_body(std::string& out, const std::string& header,
                                                  const Table& t, bool array_elem, bool root);

std::expected<void, std::string> write_section(std::string& out, const std::string& path,
                                               const Value& v) {
    if (v.is_table()) return write_table_body(out, path, v.as_table(), false, false);
    for (const auto& e : v.as_array()) {
        auto r = write_table_body(out, path, e.as_table(), true, false);
        if (!r) return r;
    }
    return {};
}

std::expected<void, std::string> write_table_body(std::string& out, const std::string& header,
                                                  const Table& t, bool array_elem, bool root) {
    bool has_plain = false, has_sub = false;
    for (const auto& [k, v] : t)
        (is_plain(v) ? has_plain : has_sub) = true;
    if (!root && (has_plain || !has_sub || array_elem)) {
        if (!out.empty()) out += '\n';
        out += array_elem ? "[[" + header + "]]\n" : "[" + header + "]\n";
    }
    for (const auto& [k, v] : t) {
        if (!support::utf8::is_valid(k))
            return std::unexpected(std::string("key is not valid UTF-8"));
    }
    for (const auto& [k, v] : t) {
        if (!is_plain(v)) continue;
        ZZ_ASSIGN_OR_RETURN(auto text, write_inline(v));
        out += quote_key(k) + " = " + text + "\n";
    }
    for (const auto& [k, v] : t) {
        if (is_plain(v)) continue;
        std::string path = root ? quote_key(k) : header + "." + quote_key(k);
        auto r = write_section(out, path, v);
        if (!r) return r;
    }
    return {};
}

}  // namespace

std::expected<Value, TomlSyntaxError> parse_document(std::string_view text) {
    if (auto at = DepthScan(text).run())
        return std::unexpected(TomlSyntaxError{too_deep_message(), position_at(text, *at)});
    try {
        toml::table t = toml::parse(text);
        Value v = convert(t, 0);
        v.pos = Position{1, 1};
        return v;
    } catch (const TooDeep& e) {
        return std::unexpected(TomlSyntaxError{too_deep_message(), e.pos});
    } catch (const toml::parse_error& e) {
        return std::unexpected(TomlSyntaxError{std::string(e.description()), pos_of(e.source())});
    } catch (const std::exception& e) {
        return std::unexpected(TomlSyntaxError{e.what(), Position{1, 1}});
    }
}

std::string render_positioned_error(std::string_view document, Position pos,
                                    std::string_view message) {
    std::uint32_t line = pos.line == 0 ? 1 : pos.line;
    std::uint32_t col = pos.column == 0 ? 1 : pos.column;
    std::string_view rest = document;
    for (std::uint32_t i = 1; i < line; ++i) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            rest = {};
            break;
        }
        rest.remove_prefix(nl + 1);
    }
    std::string_view line_text = rest.substr(0, rest.find('\n'));
    if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
    std::string num = std::to_string(line);
    std::string pad(num.size(), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n",
                       line, col, pad, num, line_text, pad, std::string(col - 1, ' '), message);
}

std::optional<toml_value::DateTime> parse_datetime(std::string_view text) {
    // Only the characters of the date-time grammar: no quote, line end, comment or bracket can
    // reach the document through a value that is written out as it is.
    if (text.empty() || text.size() > 64
        || text.find_first_not_of("0123456789-:.+TtZz ") != std::string_view::npos)
        return std::nullopt;
    try {
        std::string doc = "v = ";
        doc.append(text);
        toml::table t = toml::parse(doc);
        if (t.size() != 1) return std::nullopt;
        const toml::node* n = t.get("v");
        if (n == nullptr) return std::nullopt;
        Value v = convert(*n, 0);
        if (!v.is_datetime()) return std::nullopt;
        return std::get<toml_value::DateTime>(v.data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string quote_key(std::string_view key) {
    return bare_key(key) ? std::string(key) : quote_string(key);
}

std::string quote_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::expected<std::string, std::string> write_inline(const Value& v) {
    return std::visit(
        [&](const auto& x) -> std::expected<std::string, std::string> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::unexpected(std::string("unsupported None value"));
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::string(x ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return std::to_string(x);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return std::unexpected(std::string("u64 value was too large"));
            } else if constexpr (std::is_same_v<T, double>) {
                return float_text(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (!support::utf8::is_valid(x))
                    return std::unexpected(std::string("string is not valid UTF-8"));
                return quote_string(x);
            } else if constexpr (std::is_same_v<T, toml_value::DateTime>) {
                // Written bare, so only a text that is one date-time value may go out; it goes
                // out in the reader's own form, which reads back to the same value.
                auto canonical = parse_datetime(x.text);
                if (!canonical)
                    return std::unexpected(fmt::format("invalid date-time `{}`", x.text));
                return canonical->text;
            } else if constexpr (std::is_same_v<T, Array>) {
                std::string s = "[";
                for (std::size_t i = 0; i < x.size(); ++i) {
                    auto e = write_inline(x[i]);
                    if (!e) return e;
                    s += (i ? ", " : "") + *e;
                }
                return s + "]";
            } else {
                if (x.empty()) return std::string("{}");
                std::string s = "{ ";
                for (std::size_t i = 0; i < x.size(); ++i) {
                    auto e = write_inline(x[i].second);
                    if (!e) return e;
                    if (!support::utf8::is_valid(x[i].first))
                        return std::unexpected(std::string("key is not valid UTF-8"));
                    s += (i ? ", " : "") + quote_key(x[i].first) + " = " + *e;
                }
                return s + " }";
            }
        },
        v.data);
}

std::expected<std::string, std::string> write_document(const Table& root) {
    std::string out;
    ZZ_RETURN_IF_ERROR(write_table_body(out, "", root, false, true));
    return out;
}

}  // namespace tarnet_config::toml_io

namespace tarnet_config::json_text {

std::string escape(std::string_view s) {
    std::string out;
    support::json::write_string(out, s);
    return out;
}

void Writer::sep() {
    if (need_comma_) out_ += ',';
    need_comma_ = false;
}
void Writer::begin_object() {
    sep();
    out_ += '{';
}
void Writer::end_object() {
    out_ += '}';
    need_comma_ = true;
}
void Writer::begin_array() {
    sep();
    out_ += '[';
}
void Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
}
void Writer::key(std::string_view k) {
    sep();
    out_ += escape(k);
    out_ += ':';
}
void Writer::string(std::string_view s) {
    sep();
    out_ += escape(s);
    need_comma_ = true;
}
void Writer::boolean(bool b) {
    sep();
    out_ += b ? "true" : "false";
    need_comma_ = true;
}
void Writer::null() {
    sep();
    out_ += "null";
    need_comma_ = true;
}
void Writer::i64(std::int64_t v) {
    sep();
    out_ += std::to_string(v);
    need_comma_ = true;
}
void Writer::u64(std::uint64_t v) {
    sep();
    out_ += std::to_string(v);
    need_comma_ = true;
}
void Writer::f64(double v) {
    sep();
    support::json::write_f64(out_, v);
    need_comma_ = true;
}
void Writer::raw(std::string_view json) {
    sep();
    out_ += json;
    need_comma_ = true;
}

void write_value(Writer& w, const toml_value::Value& v, bool sort_keys) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                w.null();
            else if constexpr (std::is_same_v<T, bool>)
                w.boolean(x);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                w.i64(x);
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                w.u64(x);
            else if constexpr (std::is_same_v<T, double>)
                w.f64(x);
            else if constexpr (std::is_same_v<T, std::string>)
                w.string(x);
            else if constexpr (std::is_same_v<T, toml_value::DateTime>) {
                w.begin_object();
                w.key("$__toml_private_datetime");
                w.string(x.text);
                w.end_object();
            } else if constexpr (std::is_same_v<T, toml_value::Array>) {
                w.begin_array();
                for (const auto& e : x)
                    write_value(w, e, sort_keys);
                w.end_array();
            } else {
                std::vector<const std::pair<std::string, toml_value::Value>*> items;
                for (const auto& kv : x)
                    items.push_back(&kv);
                if (sort_keys)
                    std::stable_sort(items.begin(), items.end(),
                                     [](auto* a, auto* b) { return a->first < b->first; });
                w.begin_object();
                for (auto* kv : items) {
                    w.key(kv->first);
                    write_value(w, kv->second, sort_keys);
                }
                w.end_object();
            }
        },
        v.data);
}

toml_value::Value from_support_json(const support::json::Value& v) {
    using support::json::Kind;
    toml_value::Value out;
    switch (v.kind()) {
        case Kind::null:
            break;
        case Kind::boolean:
            out.data = v.as_bool();
            break;
        case Kind::unsigned_integer:
            if (v.as_u64() > static_cast<std::uint64_t>(INT64_MAX))
                out.data.emplace<std::uint64_t>(v.as_u64());
            else
                out.data.emplace<std::int64_t>(static_cast<std::int64_t>(v.as_u64()));
            break;
        case Kind::negative_integer:
            out.data.emplace<std::int64_t>(v.as_i64());
            break;
        case Kind::floating:
            out.data = v.as_double();
            break;
        case Kind::string:
            out.data = std::string(v.as_string());
            break;
        case Kind::array: {
            toml_value::Array a;
            for (const auto& e : v.as_array())
                a.push_back(from_support_json(e));
            out.data = std::move(a);
            break;
        }
        case Kind::object: {
            toml_value::Table t;
            for (const auto& m : v.as_object())
                t.emplace_back(m.key, from_support_json(m.value));
            out.data = std::move(t);
            break;
        }
    }
    return out;
}

support::json::Value to_support_json(const toml_value::Value& v) {
    return std::visit(
        [](const auto& x) -> support::json::Value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return support::json::Value();
            else if constexpr (std::is_same_v<T, toml_value::DateTime>) {
                support::json::Value o = support::json::Value::object();
                o.as_object().insert_or_assign("$__toml_private_datetime",
                                               support::json::Value(x.text));
                return o;
            } else if constexpr (std::is_same_v<T, toml_value::Array>) {
                support::json::Array a;
                for (const auto& e : x)
                    a.push_back(to_support_json(e));
                return support::json::Value(std::move(a));
            } else if constexpr (std::is_same_v<T, toml_value::Table>) {
                support::json::Value o = support::json::Value::object();
                for (const auto& [k, e] : x)
                    o.as_object().insert_or_assign(k, to_support_json(e));
                return o;
            } else {
                return support::json::Value(x);
            }
        },
        v.data);
}

}  // namespace tarnet_config::json_text
