#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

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
        std::size_t size = 0, digits = 0;
        for (char ch : *size_line) {
            int d = hex_value(ch);
            if (d < 0) break;
            size = size * 16 + static_cast<std::size_t>(d);
            if (size > kMaxBodyBytes) return std::unexpected(body_too_large());
            ++digits;
        }
        if (digits == 0) return std::unexpected(http_error("invalid chunk size line"));
        if (size == 0) {
            std::vector<std::pair<std::string, std::string>> trailers;
            if (auto t = fields(kMaxHeadBytes, "trailer section", trailers); !t)
                return std::unexpected(t.error());
            return body;
        }
        if (size > kMaxBodyBytes - body.size()) return std::unexpected(body_too_large());
        if (auto data = take(size, body); !data) return std::unexpected(data.error());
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
    if (const auto* te = r.header("transfer-encoding")) {
        std::string lower = *te;
        std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
        if (lower.find("chunked") != std::string::npos) return chunked_body();
    }
    if (const auto* cl = r.header("content-length")) {
        if (cl->empty() || cl->size() > 18
            || !std::all_of(cl->begin(), cl->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return std::unexpected(http_error("invalid content-length parsed"));
        const auto length = std::stoull(*cl);
        // Refused before a byte of it is read: the announced length alone is the fault.
        if (length > kMaxBodyBytes) return std::unexpected(body_too_large());
        std::string body;
        body.reserve(length);
        if (auto b = take(length, body); !b) return std::unexpected(b.error());
        return body;
    }
    return body_until_close();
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
