#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "text.hpp"

namespace agent_command {

namespace {

Error http_error(std::string text) {
    return Error{ErrorKind::Http, std::move(text)};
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

// Reads more bytes into the buffer; false at end of stream.
Result<bool> HttpStream::fill() {
    char buf[16384];
    for (;;) {
        auto ready = wait_ready(fd_.get(), POLLIN, deadline_);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error::timeout());
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(Error::os(errno));
        }
        if (n == 0) return false;
        buf_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// Reads up to and including CRLF; the line without it.
Result<std::string> HttpStream::line() {
    for (;;) {
        auto nl = buf_.find("\r\n");
        if (nl != std::string::npos) {
            std::string l = buf_.substr(0, nl);
            buf_.erase(0, nl + 2);
            return l;
        }
        if (buf_.size() > (1u << 20))
            return std::unexpected(http_error("message head is too large"));
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more)
            return std::unexpected(http_error("connection closed before message completed"));
    }
}

Result<std::string> HttpStream::exact(std::size_t n) {
    while (buf_.size() < n) {
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more)
            return std::unexpected(http_error("connection closed before message completed"));
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

Result<std::string> HttpStream::to_end() {
    for (;;) {
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    return std::exchange(buf_, {});
}

Result<HttpReply> HttpStream::read_head() {
    for (;;) {
        auto status_line = line();
        if (!status_line) return std::unexpected(status_line.error());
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
        for (;;) {
            auto hl = line();
            if (!hl) return std::unexpected(hl.error());
            if (hl->empty()) break;
            auto colon = hl->find(':');
            if (colon == std::string::npos || colon == 0)
                return std::unexpected(http_error("invalid HTTP header parsed"));
            std::string name = hl->substr(0, colon);
            for (auto& ch : name) {
                auto u = static_cast<unsigned char>(ch);
                if (!is_token_char(u))
                    return std::unexpected(http_error("invalid HTTP header parsed"));
                ch = static_cast<char>(std::tolower(u));
            }
            std::string value = hl->substr(colon + 1);
            // Values are kept in the session and sent again; a control character (a bare line
            // feed above all) would let a reply smuggle extra header lines into later requests.
            for (char ch : value) {
                auto u = static_cast<unsigned char>(ch);
                if ((u < 0x20 && u != '\t') || u == 0x7F)
                    return std::unexpected(http_error("invalid HTTP header parsed"));
            }
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            r.headers.emplace_back(std::move(name), std::move(value));
        }
        // Interim replies (100 Continue and the like) precede the real one.
        if (r.status >= 100 && r.status < 200 && r.status != 101) continue;
        return r;
    }
}

Result<std::string> HttpStream::read_body(const HttpReply& r) {
    if (r.status == 204 || r.status == 304) return std::string();
    if (const auto* te = r.header("transfer-encoding")) {
        std::string lower = *te;
        for (auto& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.find("chunked") != std::string::npos) {
            std::string body;
            for (;;) {
                auto size_line = line();
                if (!size_line) return std::unexpected(size_line.error());
                std::size_t size = 0, digits = 0;
                for (char ch : *size_line) {
                    int d = hex_value(ch);
                    if (d < 0) break;
                    if (size > (std::size_t{1} << 40))
                        return std::unexpected(http_error("invalid chunk size"));
                    size = size * 16 + static_cast<std::size_t>(d);
                    ++digits;
                }
                if (digits == 0) return std::unexpected(http_error("invalid chunk size line"));
                if (size == 0) {
                    for (;;) {  // trailers
                        auto t = line();
                        if (!t) return std::unexpected(t.error());
                        if (t->empty()) return body;
                    }
                }
                auto data = exact(size + 2);
                if (!data) return std::unexpected(data.error());
                if (!data->ends_with("\r\n"))
                    return std::unexpected(http_error("invalid chunk end"));
                body.append(*data, 0, size);
            }
        }
    }
    if (const auto* cl = r.header("content-length")) {
        if (cl->empty() || cl->size() > 18
            || !std::all_of(cl->begin(), cl->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return std::unexpected(http_error("invalid content-length parsed"));
        return exact(static_cast<std::size_t>(std::stoull(*cl)));
    }
    return to_end();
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
