#include "connection.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "json.hpp"
#include "session.hpp"
#include "text.hpp"

namespace agent_command {

namespace {

// The type error for a value where `expected` was wanted. Containers are named at their first
// character; scalars are read first, so the position follows them.
Error wrong_type(JsonReader& r, std::string_view expected) {
    r.skip_ws();
    if (!r.at_end() && (r.peek() == '[' || r.peek() == '{')) {
        return r.fail_peek(fmt::format("invalid type: {}, expected {}",
                                       r.peek() == '[' ? "sequence" : "map", expected));
    }
    auto v = r.value();
    if (!v) return v.error();
    return r.fail(fmt::format("invalid type: {}, expected {}", describe(*v), expected));
}

// Reads one object member value that must be a string.
Result<std::string> read_string_member(JsonReader& r) {
    r.skip_ws();
    if (!r.at_end() && r.peek() == '"') return r.string();
    return std::unexpected(wrong_type(r, "a string"));
}

// Reads one object of a fixed record type whose members are all required: read_field(i) reads
// the value of the member names[i]; members of other names are skipped whatever their value.
template <std::size_t N, typename ReadField>
Result<void> read_fields(JsonReader& r, std::string_view type,
                         const std::array<std::string_view, N>& names, ReadField read_field) {
    r.skip_ws();
    if (r.at_end()) return std::unexpected(r.fail("EOF while parsing a value"));
    if (r.peek() != '{') return std::unexpected(wrong_type(r, fmt::format("struct {}", type)));
    r.bump();
    std::array<bool, N> seen{};
    r.skip_ws();
    bool more = true;
    if (!r.at_end() && r.peek() == '}') {
        r.bump();
        more = false;
    }
    while (more) {
        auto k = r.key();
        if (!k) return std::unexpected(k.error());
        std::size_t field = 0;
        while (field < N && names[field] != *k)
            ++field;
        if (field < N && seen[field])
            return std::unexpected(r.fail(fmt::format("duplicate field `{}`", *k)));
        if (auto c = r.colon(); !c) return std::unexpected(c.error());
        if (field < N) {
            seen[field] = true;
            if (auto f = read_field(field); !f) return f;
        } else if (auto v = r.value(); !v) {
            return std::unexpected(v.error());
        }
        auto next = r.object_next();
        if (!next) return std::unexpected(next.error());
        more = *next;
    }
    for (std::size_t field = 0; field < N; ++field) {
        if (!seen[field])
            return std::unexpected(r.fail(fmt::format("missing field `{}`", names[field])));
    }
    return {};
}

template <typename T>
Result<void> store(Result<T> value, T& slot) {
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
}

Result<Header> read_header(JsonReader& r) {
    Header header;
    auto read = read_fields<2>(r, "Header", {"name", "value"}, [&](std::size_t field) {
        return store(read_string_member(r), field == 0 ? header.name : header.value);
    });
    if (!read) return std::unexpected(read.error());
    return header;
}

Result<std::vector<Header>> read_headers(JsonReader& r) {
    r.skip_ws();
    if (r.at_end()) return std::unexpected(r.fail("EOF while parsing a value"));
    if (r.peek() != '[') return std::unexpected(wrong_type(r, "a sequence"));
    r.bump();
    std::vector<Header> out;
    r.skip_ws();
    if (!r.at_end() && r.peek() == ']') {
        r.bump();
        return out;
    }
    for (;;) {
        auto h = read_header(r);
        if (!h) return std::unexpected(h.error());
        out.push_back(std::move(*h));
        r.skip_ws();
        if (r.at_end()) return std::unexpected(r.fail("EOF while parsing a list"));
        if (r.peek() == ',') {
            r.bump();
            r.skip_ws();
            if (!r.at_end() && r.peek() == ']')
                return std::unexpected(r.fail_peek("trailing comma"));
            continue;
        }
        if (r.peek() == ']') {
            r.bump();
            return out;
        }
        return std::unexpected(r.fail_peek("expected `,` or `]`"));
    }
}

}  // namespace

Result<Connection> read_connection(std::string_view text) {
    JsonReader r(text);
    Connection record;
    auto read = read_fields<2>(r, "Connection", {"url", "headers"}, [&](std::size_t field) {
        return field == 0 ? store(read_string_member(r), record.url)
                          : store(read_headers(r), record.headers);
    });
    if (!read) return std::unexpected(read.error());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return record;
}

void HeaderMap::insert(std::string name, std::string value) {
    auto [it, fresh] = index_.try_emplace(name, entries_.size());
    if (!fresh) {
        entries_[it->second].second = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

const std::string* HeaderMap::find(std::string_view lower_name) const {
    auto it = index_.find(std::string(lower_name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Result<Session> Session::open(Connection record) {
    auto url = parse_url(record.url);
    if (!url) return std::unexpected(url.error());
    if (url->scheme != "http" || url->host != "127.0.0.1" || !url->username.empty()
        || url->password)
        return std::unexpected(Error::message("An app-held loopback connection is required"));
    Session session;
    session.url = std::move(*url);
    for (auto& h : record.headers) {
        if (h.name.empty()) return std::unexpected(Error::message("invalid HTTP header name"));
        std::string name;
        for (char ch : h.name) {
            auto c = static_cast<unsigned char>(ch);
            if (!is_token_char(c))
                return std::unexpected(Error::message("invalid HTTP header name"));
            name += ascii_lower(ch);
        }
        if (!valid_header_value(h.value))
            return std::unexpected(Error::message("failed to parse header value"));
        if (session.headers.find(name) == nullptr && session.headers.size() >= 32768)
            return std::unexpected(Error::message("The agent connection has too many headers"));
        session.headers.insert(std::move(name), std::move(h.value));
    }
    return session;
}

Result<std::string> Session::connection() const {
    std::string out = "{\"url\":" + json_quote(url.serialize()) + ",\"headers\":[";
    bool first = true;
    for (const auto& [name, value] : headers.entries()) {
        for (char ch : value) {
            auto c = static_cast<unsigned char>(ch);
            if (c != '\t' && (c < 0x20 || c > 0x7E))
                return std::unexpected(Error::message("failed to convert header to a str"));
        }
        if (!first) out += ',';
        first = false;
        out += "{\"name\":" + json_quote(name) + ",\"value\":" + json_quote(value) + "}";
    }
    out += "]}";
    return out;
}

}  // namespace agent_command
