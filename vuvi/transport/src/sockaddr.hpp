// Conversions between our socket addresses and the form the system calls take, shared by the
// QUIC endpoint and the relay server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "tarnet_transport/transport.hpp"

namespace tarnet_transport::detail {

struct SysAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
};

inline SysAddr to_sys(const SocketAddr& a) {
    SysAddr r;
    if (a.v4) {
        auto* s = reinterpret_cast<sockaddr_in*>(&r.ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port);
        std::memcpy(&s->sin_addr, a.ip.data(), 4);
        r.len = sizeof(sockaddr_in);
    } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&r.ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(a.port);
        std::memcpy(&s->sin6_addr, a.ip.data(), 16);
        r.len = sizeof(sockaddr_in6);
    }
    return r;
}

// An IPv4-mapped IPv6 address reads as the IPv4 address it maps.
inline SocketAddr from_sys(const sockaddr_storage& ss) {
    SocketAddr a;
    if (ss.ss_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
        a.v4 = true;
        std::memcpy(a.ip.data(), &s->sin_addr, 4);
        a.port = ntohs(s->sin_port);
    } else {
        auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
            a.v4 = true;
            std::memcpy(a.ip.data(), reinterpret_cast<const std::uint8_t*>(&s->sin6_addr) + 12, 4);
        } else {
            a.v4 = false;
            std::memcpy(a.ip.data(), &s->sin6_addr, 16);
        }
        a.port = ntohs(s->sin6_port);
    }
    return a;
}

}  // namespace tarnet_transport::detail
