#include "support/http/message.hpp"

#include <algorithm>

#include "support/http/server.hpp"

namespace support::http {

namespace {
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view to_string(Method m) {
    switch (m) {
        case Method::get:
            return "GET";
        case Method::head:
            return "HEAD";
        case Method::post:
            return "POST";
        case Method::put:
            return "PUT";
        case Method::delete_:
            return "DELETE";
        case Method::patch:
            return "PATCH";
        case Method::options:
            return "OPTIONS";
        case Method::connect:
            return "CONNECT";
        case Method::trace:
            return "TRACE";
        case Method::other:
            return "OTHER";
    }
    return "OTHER";
}

Method parse_method(std::string_view t) {
    static constexpr std::pair<std::string_view, Method> kMethods[] = {
        {"GET", Method::get},         {"HEAD", Method::head},       {"POST", Method::post},
        {"PUT", Method::put},         {"DELETE", Method::delete_},  {"PATCH", Method::patch},
        {"OPTIONS", Method::options}, {"CONNECT", Method::connect}, {"TRACE", Method::trace},
    };
    for (auto& [name, m] : kMethods)
        if (t == name) return m;
    return Method::other;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (auto& [k, v] : fields_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (auto& [k, v] : fields_)
        if (iequals(k, name)) out.emplace_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

std::size_t Headers::remove(std::string_view name) {
    auto n = fields_.size();
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
    return n - fields_.size();
}

std::string_view Request::path() const {
    std::string_view t = target;
    auto q = t.find('?');
    auto p = q == std::string_view::npos ? t : t.substr(0, q);
    return p.empty() ? std::string_view("/") : p;
}

std::string_view Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

bool Request::is_websocket_upgrade() const {
    auto up = headers.get("upgrade");
    if (!up || !iequals(*up, "websocket")) return false;
    auto conn = headers.get("connection");
    if (!conn) return false;
    // "Connection" is a token list: look for "upgrade" in it.
    std::string_view c = *conn;
    while (!c.empty()) {
        auto comma = c.find(',');
        auto tok = c.substr(0, comma);
        while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t'))
            tok.remove_prefix(1);
        while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t'))
            tok.remove_suffix(1);
        if (iequals(tok, "upgrade")) return true;
        if (comma == std::string_view::npos) break;
        c.remove_prefix(comma + 1);
    }
    return false;
}

std::string SseEvent::format() const {
    std::string out;
    out.reserve(data.size() + event.size() + id.size() + comment.size() + 16);
    if (!comment.empty()) {
        std::string_view c = comment;
        for (;;) {
            auto nl = c.find_first_of("\r\n");
            out.append(": ").append(c.substr(0, nl)).append("\n");
            if (nl == std::string_view::npos) break;
            std::size_t skip = (c[nl] == '\r' && nl + 1 < c.size() && c[nl + 1] == '\n') ? 2 : 1;
            c.remove_prefix(nl + skip);
        }
        if (data.empty() && event.empty() && id.empty() && !retry) {
            out.append("\n");
            return out;
        }
    }
    if (!event.empty()) out.append("event: ").append(event).append("\n");
    if (!id.empty()) out.append("id: ").append(id).append("\n");
    if (retry) out.append("retry: ").append(std::to_string(retry->count())).append("\n");
    // Each line of the data becomes its own field; CR LF, CR and LF all end a line.
    std::string_view d = data;
    for (;;) {
        auto nl = d.find_first_of("\r\n");
        out.append("data: ").append(d.substr(0, nl)).append("\n");
        if (nl == std::string_view::npos) break;
        std::size_t skip = (d[nl] == '\r' && nl + 1 < d.size() && d[nl + 1] == '\n') ? 2 : 1;
        d.remove_prefix(nl + skip);
    }
    out.append("\n");
    return out;
}

Response Response::text(int status, std::string body, std::string_view content_type) {
    Response r(status);
    r.headers.set("content-type", content_type);
    r.body = std::move(body);
    return r;
}

Response Response::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

Response Response::empty(int status) {
    return Response(status);
}

Response Response::stream(async::Receiver<std::string> chunks, std::string_view content_type,
                          int status) {
    Response r(status);
    r.kind_ = Kind::stream;
    r.headers.set("content-type", content_type);
    r.chunks_ = std::move(chunks);
    return r;
}

Response Response::sse(async::Receiver<SseEvent> events, std::chrono::milliseconds keep_alive) {
    Response r(200);
    r.kind_ = Kind::events;
    r.headers.set("content-type", "text/event-stream");
    r.headers.set("cache-control", "no-cache");
    r.events_ = std::move(events);
    r.keep_alive_ = keep_alive;
    return r;
}

Response Response::websocket(WebSocketSession session, WebSocketOptions options) {
    Response r(101);
    r.kind_ = Kind::websocket;
    r.session_ = std::move(session);
    r.websocket_options_ = options;
    return r;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 426:
            return "Upgrade Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 499:
            return "Client Closed Request";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Router

// Empty fallbacks: the server answers with its error renderer.
Router::Router() = default;

Router& Router::route(Method method, std::string_view pattern, Handler handler,
                      RouteOptions options) {
    Route r{method, false, {}, std::move(handler), options};
    for (auto part : split_path(pattern)) {
        Segment s;
        if (part.size() >= 3 && part.front() == '{' && part.back() == '}') {
            auto name = part.substr(1, part.size() - 2);
            if (name.front() == '*') {
                s.kind = Segment::rest;
                name.remove_prefix(1);
            } else {
                s.kind = Segment::param;
            }
            s.text = std::string(name);
        } else {
            s.text = std::string(part);
        }
        r.segments.push_back(std::move(s));
    }
    routes_.push_back(std::move(r));
    return *this;
}

Router& Router::any(std::string_view p, Handler h, RouteOptions o) {
    route(Method::other, p, std::move(h), o);
    routes_.back().any = true;
    return *this;
}

Router& Router::use(Middleware mw) {
    middleware_.push_back(std::move(mw));
    return *this;
}

Router& Router::fallback(Handler h) {
    not_found_ = std::move(h);
    return *this;
}

Router& Router::method_not_allowed(Handler h) {
    not_allowed_ = std::move(h);
    return *this;
}

bool Router::match_segments(const Route& r, const std::vector<std::string_view>& parts,
                            std::vector<std::pair<std::string, std::string>>* params, int* score) {
    std::size_t i = 0;
    int s = 0;
    for (; i < r.segments.size(); ++i) {
        const auto& seg = r.segments[i];
        if (seg.kind == Segment::rest) {
            if (params) {
                std::string rest;
                for (std::size_t k = i; k < parts.size(); ++k) {
                    if (k > i) rest += '/';
                    rest += parts[k];
                }
                params->emplace_back(seg.text, std::move(rest));
            }
            *score = s;
            return true;
        }
        if (i >= parts.size()) return false;
        if (seg.kind == Segment::literal) {
            if (parts[i] != seg.text) return false;
            s += 2;
        } else {
            if (parts[i].empty()) return false;
            if (params) params->emplace_back(seg.text, std::string(parts[i]));
            s += 1;
        }
    }
    if (i != parts.size()) return false;
    *score = s + 1;  // an exact length beats a trailing {*rest}
    return true;
}

Router::Match Router::match(Method method, std::string_view method_name,
                            std::string_view path) const {
    auto parts = split_path(path);
    const Route* best = nullptr;
    int best_score = -1;
    std::string allow;
    const Route* best_get = nullptr;
    int best_get_score = -1;
    for (const auto& r : routes_) {
        int score = 0;
        if (!match_segments(r, parts, nullptr, &score)) continue;
        bool method_ok = r.any || (r.method == method && method != Method::other);
        if (method_ok && score > best_score) {
            best = &r;
            best_score = score;
        }
        if (method == Method::head && r.method == Method::get && score > best_get_score) {
            best_get = &r;
            best_get_score = score;
        }
        if (!r.any) {
            auto name = to_string(r.method);
            if (allow.find(name) == std::string::npos) {
                if (!allow.empty()) allow += ", ";
                allow += name;
            }
        }
    }
    (void)method_name;
    if (!best && best_get) best = best_get;  // HEAD is answered like GET, without the body
    Match m;
    if (!best) {
        m.allow = std::move(allow);
        return m;
    }
    int ignored = 0;
    match_segments(*best, parts, &m.params, &ignored);
    m.handler = &best->handler;
    m.options = &best->options;
    return m;
}

async::Task<Response> Router::run(Request& req, const Handler& endpoint) const {
    return Next(this, 0, &endpoint)(req);
}

async::Task<Response> Next::operator()(Request& req) const {
    if (index_ < router_->middleware_.size())
        return router_->middleware_[index_](req, Next(router_, index_ + 1, endpoint_));
    return (*endpoint_)(req);
}

}  // namespace support::http
