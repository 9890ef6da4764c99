#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "text.hpp"

namespace agent_command {

namespace {

Error http_error(std::string text) {
    return Error{ErrorKind::Http, std::move(text)};
}

Error closed_early() {
    return http_error("connection closed before message completed");
}

Error body_too_large() {
    return http_error(fmt::format("reply body is larger than {} MiB", kMaxBodyBytes >> 20));
}

// The elements of a comma-separated header list (RFC 9110 section 5.6.1), each without the
// optional whitespace around it; empty elements are dropped.
std::vector<std::string_view> list_elements(std::string_view value) {
    std::vector<std::string_view> out;
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
            element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
            element.remove_suffix(1);
        if (!element.empty()) out.push_back(element);
    }
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

struct Framing {
    bool chunked = false;
    std::optional<std::uint64_t> length;  // neither: the body runs until the connection closes
};

// How the body is delimited. Every transfer-encoding field counts, read as one list of codings:
// this client decodes chunked framing only, so any other coding (or chunked twice) is refused
// rather than handed on as if it were the body. Repeated content-length values must agree.
Result<Framing> body_framing(const HttpReply& r) {
    Framing framing;
    bool encoded = false;
    std::size_t codings = 0;
    for (const auto& [name, value] : r.headers) {
        if (name != "transfer-encoding") continue;
        encoded = true;
        for (auto coding : list_elements(value)) {
            if (!equals_ignoring_case(coding, "chunked") || ++codings > 1)
                return std::unexpected(http_error("unsupported transfer-encoding"));
        }
    }
    if (encoded) {
        if (codings == 0) return std::unexpected(http_error("unsupported transfer-encoding"));
        framing.chunked = true;
        return framing;
    }
    for (const auto& [name, value] : r.headers) {
        if (name != "content-length") continue;
        auto elements = list_elements(value);
        if (elements.empty()) return std::unexpected(http_error("invalid content-length parsed"));
        for (auto element : elements) {
            if (element.size() > 18 || !std::all_of(element.begin(), element.end(), [](char ch) {
                    return ch >= '0' && ch <= '9';
                }))
                return std::unexpected(http_error("invalid content-length parsed"));
            std::uint64_t length = 0;
            for (char ch : element)
                length = length * 10 + static_cast<std::uint64_t>(ch - '0');
            if (framing.length && *framing.length != length)
                return std::unexpected(http_error("conflicting content-length values"));
            framing.length = length;
        }
    }
    return framing;
}

// A chunk size line: hexadecimal digits only, then nothing or chunk extensions after ";" (with
// optional whitespace before it). Extensions are not interpreted.
Result<std::uint64_t> chunk_size(std::string_view line) {
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && hex_value(line[digits]) >= 0; ++digits) {
        size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
        if (size > kMaxBodyBytes) return std::unexpected(body_too_large());
    }
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    if (digits == 0 || (!rest.empty() && rest.front() != ';')
        || (rest.empty() && digits != line.size()))
        return std::unexpected(http_error("invalid chunk size"));
    return size;
}

}  // namespace

const std::string* HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

Result<void> HttpStream::send(std::string_view data) {
    while (!data.empty()) {
        auto ready = wait_ready(fd_.get(), POLLOUT, deadline_);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error::timeout());
        ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(Error::os(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<bool> HttpStream::fill() {
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    char chunk[16384];
    for (;;) {
        auto ready = wait_ready(fd_.get(), POLLIN, deadline_);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error::timeout());
        ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(Error::os(errno));
        }
        if (n == 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

Result<std::string> HttpStream::line(std::size_t limit, std::string_view too_long) {
    std::size_t scanned = 0;  // bytes after pos_ known to hold no complete CRLF
    for (;;) {
        auto nl = buf_.find("\r\n", pos_ + scanned);
        if (nl != std::string::npos) {
            if (nl - pos_ > limit) return std::unexpected(http_error(std::string(too_long)));
            std::string l = buf_.substr(pos_, nl - pos_);
            pos_ = nl + 2;
            return l;
        }
        // One byte more than the limit may be the CR of a line that just fits.
        if (buffered() > limit + 1) return std::unexpected(http_error(std::string(too_long)));
        scanned = buffered() > 0 ? buffered() - 1 : 0;
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(closed_early());
    }
}

Result<void> HttpStream::fields(std::size_t budget, std::string_view part,
                                std::vector<std::pair<std::string, std::string>>& out) {
    const std::string too_long =
        fmt::format("reply {} is larger than {} KiB", part, kMaxHeadBytes >> 10);
    for (std::size_t count = 0;; ++count) {
        if (budget < 2) return std::unexpected(http_error(too_long));
        auto hl = line(budget - 2, too_long);
        if (!hl) return std::unexpected(hl.error());
        budget -= hl->size() + 2;
        if (hl->empty()) return {};
        if (count == kMaxHeaderLines)
            return std::unexpected(http_error(
                fmt::format("reply {} has more than {} header lines", part, kMaxHeaderLines)));
        auto colon = hl->find(':');
        if (colon == std::string::npos || colon == 0)
            return std::unexpected(http_error("invalid HTTP header parsed"));
        std::string name = hl->substr(0, colon);
        for (auto& ch : name) {
            if (!is_token_char(static_cast<unsigned char>(ch)))
                return std::unexpected(http_error("invalid HTTP header parsed"));
            ch = ascii_lower(ch);
        }
        std::string_view value = std::string_view(*hl).substr(colon + 1);
        // Values are kept in the session and sent again; a control character (a bare line feed
        // above all) would let a reply smuggle extra header lines into later requests.
        if (!valid_header_value(value))
            return std::unexpected(http_error("invalid HTTP header parsed"));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        out.emplace_back(std::move(name), std::string(value));
    }
}

Result<HttpReply> HttpStream::read_head() {
    for (;;) {
        std::size_t budget = kMaxHeadBytes;
        auto status_line =
            line(budget - 2, fmt::format("reply head is larger than {} KiB", kMaxHeadBytes >> 10));
        if (!status_line) return std::unexpected(status_line.error());
        budget -= status_line->size() + 2;
        HttpReply r;
        const std::string& sl = *status_line;
        if (sl.size() < 12 || !(sl.starts_with("HTTP/1.1 ") || sl.starts_with("HTTP/1.0 "))
            || !std::isdigit(static_cast<unsigned char>(sl[9]))
            || !std::isdigit(static_cast<unsigned char>(sl[10]))
            || !std::isdigit(static_cast<unsigned char>(sl[11]))
            || (sl.size() > 12 && sl[12] != ' '))
            return std::unexpected(http_error("invalid HTTP status line"));
        r.status = (sl[9] - '0') * 100 + (sl[10] - '0') * 10 + (sl[11] - '0');
        if (r.status < 100) return std::unexpected(http_error("invalid HTTP status code"));
        if (auto f = fields(budget, "head", r.headers); !f) return std::unexpected(f.error());
        // Interim replies (100 Continue and the like) precede the real one; each is bounded on
        // its own, and the request's deadline bounds how many may come.
        if (r.status >= 100 && r.status < 200 && r.status != 101) continue;
        return r;
    }
}

Result<void> HttpStream::take(std::size_t n, std::string& out) {
    for (;;) {
        std::size_t now = std::min(n, buffered());
        out.append(buf_, pos_, now);
        pos_ += now;
        n -= now;
        if (n == 0) return {};
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(closed_early());
    }
}

Result<std::string> HttpStream::chunked_body() {
    std::string body;
    for (;;) {
        auto size_line = line(kMaxChunkLineBytes, "chunk size line is too long");
        if (!size_line) return std::unexpected(size_line.error());
        auto size = chunk_size(*size_line);
        if (!size) return std::unexpected(size.error());
        if (*size == 0) {
            std::vector<std::pair<std::string, std::string>> trailers;
            if (auto t = fields(kMaxHeadBytes, "trailer section", trailers); !t)
                return std::unexpected(t.error());
            return body;
        }
        if (*size > kMaxBodyBytes - body.size()) return std::unexpected(body_too_large());
        if (auto data = take(*size, body); !data) return std::unexpected(data.error());
        std::string end;
        if (auto e = take(2, end); !e) return std::unexpected(e.error());
        if (end != "\r\n") return std::unexpected(http_error("invalid chunk end"));
    }
}

Result<std::string> HttpStream::body_until_close() {
    for (;;) {
        if (buffered() > kMaxBodyBytes) return std::unexpected(body_too_large());
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    if (buffered() > kMaxBodyBytes) return std::unexpected(body_too_large());
    std::string body = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return body;
}

Result<std::string> HttpStream::read_body(const HttpReply& r) {
    if (r.status == 204 || r.status == 304) return std::string();
    auto framing = body_framing(r);
    if (!framing) return std::unexpected(framing.error());
    if (framing->chunked) return chunked_body();
    if (!framing->length) return body_until_close();
    // Refused before a byte of it is read: the announced length alone is the fault.
    if (*framing->length > kMaxBodyBytes) return std::unexpected(body_too_large());
    std::string body;
    body.reserve(*framing->length);
    if (auto b = take(*framing->length, body); !b) return std::unexpected(b.error());
    return body;
}

Result<Fd> connect_loopback(std::uint16_t port, Clock::time_point deadline) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(Error::os(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(Error::os(errno));
        auto ready = wait_ready(fd.get(), POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error::timeout());
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return std::unexpected(Error::os(errno));
        if (err != 0) return std::unexpected(Error::os(err));
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace agent_command
