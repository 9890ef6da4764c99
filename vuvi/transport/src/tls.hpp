// TLS 1.3 for the QUIC backend: each endpoint presents a self-signed Ed25519 certificate made
// from its seed, both sides require the other's, and the peer's identity is the certificate's
// raw public key. No certificate authority is involved: the key is the name.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnet_transport::detail {

using Key32 = std::array<std::uint8_t, 32>;

// The endpoint's certificate and key, shared by all its sessions.
class TlsIdentity {
  public:
    static std::expected<std::shared_ptr<TlsIdentity>, std::string> create(const Key32& seed,
                                                                           const Key32& pub);
    ~TlsIdentity();
    gnutls_certificate_credentials_t credentials() const { return cred_; }

  private:
    TlsIdentity() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// What the handshake learnt about the peer.
struct PeerCheck {
    std::optional<Key32> expected;  // the dialled id (client side)
    std::optional<Key32> verified;  // the key the peer proved
    bool mismatch = false;          // the peer proved another key
    std::string problem;            // why verification failed, if it did
};

// Sets up a session for QUIC (the caller configures the QUIC side of it): TLS 1.3 only,
// certificates both ways, the given protocols (mandatory on the server). `check` must outlive
// the session.
std::expected<gnutls_session_t, std::string> new_session(bool server, const TlsIdentity& id,
                                                         const std::vector<std::string>& alpns,
                                                         PeerCheck* check);

// The protocol the handshake agreed on, if any.
std::optional<std::string> negotiated_alpn(gnutls_session_t s);

}  // namespace tarnet_transport::detail
