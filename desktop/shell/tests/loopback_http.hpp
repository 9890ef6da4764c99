// The two halves of a minimal HTTP/1.1 exchange that the tests' loopback servers share.
#pragma once

#include <unistd.h>
#include <string>

namespace shelltest {

// Reads a request up to the end of its head; returns its path ("/latest.json").
inline std::string read_request_path(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp = req.find(' ');
    if (sp == std::string::npos) return {};
    return req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
}

// Writes a whole response and closes the connection.
inline void answer(int fd, bool found, const std::string& body) {
    std::string out = std::string("HTTP/1.1 ") + (found ? "200 OK" : "404 Not Found")
                      + "\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                      + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto w = ::write(fd, out.data(), out.size());
    ::close(fd);
}

}  // namespace shelltest
