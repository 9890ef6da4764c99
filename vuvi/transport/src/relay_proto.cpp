#include "relay_proto.hpp"

#include <sodium.h>

#include <cstring>

namespace tarnet_transport::detail::relay {

namespace {

std::size_t nonce_len(Type t) {
    switch (t) {
        case Type::challenge:
        case Type::register_:
            return 16;
        case Type::ping:
        case Type::pong:
        case Type::probe:
        case Type::probe_ack:
            return 8;
        default:
            return 0;
    }
}

bool has_id(Type t) {
    switch (t) {
        case Type::register_request:
        case Type::register_:
        case Type::send:
        case Type::recv:
        case Type::unknown_peer:
        case Type::punch_request:
        case Type::peer_addr:
        case Type::probe:
        case Type::probe_ack:
            return true;
        default:
            return false;
    }
}

bool has_addr(Type t) {
    return t == Type::registered || t == Type::pong || t == Type::peer_addr;
}

void put_addr(support::Bytes& out, const SocketAddr& a) {
    out.push_back(a.v4 ? 4 : 6);
    out.insert(out.end(), a.ip.begin(), a.ip.begin() + (a.v4 ? 4 : 16));
    out.push_back(static_cast<std::uint8_t>(a.port >> 8));
    out.push_back(static_cast<std::uint8_t>(a.port & 0xff));
}

std::optional<SocketAddr> get_addr(std::span<const std::uint8_t>& in) {
    if (in.empty()) return std::nullopt;
    std::size_t n = in[0] == 4 ? 4 : in[0] == 6 ? 16 : 0;
    if (n == 0 || in.size() < 1 + n + 2) return std::nullopt;
    SocketAddr a;
    a.v4 = in[0] == 4;
    std::memcpy(a.ip.data(), in.data() + 1, n);
    a.port = static_cast<std::uint16_t>((in[1 + n] << 8) | in[2 + n]);
    in = in.subspan(3 + n);
    return a;
}

}  // namespace

std::optional<Packet> parse(std::span<const std::uint8_t> d) {
    if (!is_relay_packet(d)) return std::nullopt;
    Packet p;
    p.type = static_cast<Type>(d[3]);
    auto in = d.subspan(kHeader);
    if (has_id(p.type)) {
        if (in.size() < 32) return std::nullopt;
        std::memcpy(p.id.data(), in.data(), 32);
        in = in.subspan(32);
    }
    if (std::size_t n = nonce_len(p.type)) {
        if (in.size() < n) return std::nullopt;
        std::memcpy(p.nonce.data(), in.data(), n);
        in = in.subspan(n);
    }
    switch (p.type) {
        case Type::register_: {
            if (in.size() < 65) return std::nullopt;
            std::memcpy(p.sig.data(), in.data(), 64);
            std::size_t tl = in[64];
            if (in.size() != 65 + tl) return std::nullopt;
            p.token.assign(reinterpret_cast<const char*>(in.data() + 65), tl);
            return p;
        }
        case Type::send:
        case Type::recv:
            p.payload = in;
            return p;
        case Type::register_request:
        case Type::challenge:
        case Type::ping:
        case Type::not_registered:
        case Type::unknown_peer:
        case Type::punch_request:
        case Type::probe:
        case Type::probe_ack:
            return p;
        case Type::registered:
        case Type::pong:
        case Type::peer_addr:
            p.addr = get_addr(in);
            if (!p.addr) return std::nullopt;
            return p;
    }
    return std::nullopt;
}

support::Bytes encode(const Packet& p) {
    support::Bytes out{0x20, 'T', 'R', static_cast<std::uint8_t>(p.type)};
    if (has_id(p.type)) out.insert(out.end(), p.id.begin(), p.id.end());
    if (std::size_t n = nonce_len(p.type))
        out.insert(out.end(), p.nonce.begin(), p.nonce.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.type == Type::register_) {
        out.insert(out.end(), p.sig.begin(), p.sig.end());
        std::size_t tl = std::min<std::size_t>(p.token.size(), 255);
        out.push_back(static_cast<std::uint8_t>(tl));
        out.insert(out.end(), p.token.begin(), p.token.begin() + static_cast<std::ptrdiff_t>(tl));
    }
    if (has_addr(p.type) && p.addr) put_addr(out, *p.addr);
    if (p.type == Type::send || p.type == Type::recv)
        out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
}

support::Bytes encode_forward(Type type, const EndpointId& id,
                              std::span<const std::uint8_t> payload) {
    support::Bytes out;
    out.reserve(kHeader + 32 + payload.size());
    out.insert(out.end(), {0x20, 'T', 'R', static_cast<std::uint8_t>(type)});
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

namespace {
support::Bytes registration_message(const EndpointId& id,
                                    const std::array<std::uint8_t, 16>& nonce) {
    support::Bytes m(kRegisterDomain.begin(), kRegisterDomain.end());
    m.insert(m.end(), nonce.begin(), nonce.end());
    m.insert(m.end(), id.begin(), id.end());
    return m;
}
}  // namespace

std::array<std::uint8_t, 64> sign_registration(const SecretKey& seed,
                                               const std::array<std::uint8_t, 16>& nonce) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    auto m = registration_message(pk, nonce);
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
    sodium_memzero(sk.data(), sk.size());
    return sig;
}

bool verify_registration(const EndpointId& id, const std::array<std::uint8_t, 16>& nonce,
                         const std::array<std::uint8_t, 64>& sig) {
    auto m = registration_message(id, nonce);
    return crypto_sign_verify_detached(sig.data(), m.data(), m.size(), id.data()) == 0;
}

}  // namespace tarnet_transport::detail::relay
