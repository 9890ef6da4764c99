#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

namespace tarnet_transport::detail {

namespace {

std::string gnutls_text(int rv) {
    return gnutls_strerror(rv);
}

// The peer's certificate must carry an Ed25519 key; the TLS handshake has already proved that
// the peer holds its private half (CertificateVerify), so the key is the peer's identity.
// The session pointer belongs to the QUIC library, so the check rides on the (otherwise unused)
// session-database pointer.
int check_peer_certificate(gnutls_session_t s) {
    auto* check = static_cast<PeerCheck*>(gnutls_db_get_ptr(s));
    if (!check) return GNUTLS_E_CERTIFICATE_ERROR;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) {
        check->problem = "the peer presented no certificate";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    gnutls_pubkey_t pk = nullptr;
    if (gnutls_pubkey_init(&pk) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
    int rv = gnutls_pubkey_import_x509_raw(pk, &certs[0], GNUTLS_X509_FMT_DER, 0);
    gnutls_datum_t x{nullptr, 0};
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    if (rv >= 0 && gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519)
        rv = gnutls_pubkey_export_ecc_raw(pk, &curve, &x, nullptr);
    else if (rv >= 0)
        rv = GNUTLS_E_CERTIFICATE_ERROR;
    gnutls_pubkey_deinit(pk);
    if (rv < 0 || curve != GNUTLS_ECC_CURVE_ED25519 || x.size != 32) {
        if (x.data) gnutls_free(x.data);
        check->problem = "the peer's certificate does not hold an Ed25519 key";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    Key32 key{};
    std::memcpy(key.data(), x.data, 32);
    gnutls_free(x.data);
    check->verified = key;
    if (check->expected && *check->expected != key) {
        check->mismatch = true;
        check->problem = "the peer proved a different key than the one dialled";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

}  // namespace

TlsIdentity::~TlsIdentity() {
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::expected<std::shared_ptr<TlsIdentity>, std::string> TlsIdentity::create(const Key32& seed,
                                                                             const Key32& pub) {
    std::shared_ptr<TlsIdentity> id(new TlsIdentity());
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    auto fail = [&](const char* what, int rv) {
        if (key) gnutls_x509_privkey_deinit(key);
        if (crt) gnutls_x509_crt_deinit(crt);
        return std::unexpected(std::string(what) + ": " + gnutls_text(rv));
    };
    int rv = gnutls_x509_privkey_init(&key);
    if (rv < 0) return fail("private key", rv);
    gnutls_datum_t x{const_cast<unsigned char*>(pub.data()), 32};
    gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
    rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    if (rv < 0) return fail("import Ed25519 key", rv);
    rv = gnutls_x509_crt_init(&crt);
    if (rv < 0) return fail("certificate", rv);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[8] = {0x01, 0x74, 0x61, 0x72, 0x6e, 0x65, 0x74, 0x01};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    // Validity is not what proves anything here; a wide window spares clock trouble.
    std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 10LL * 365 * 24 * 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "tarnet", 6);
    rv = gnutls_x509_crt_set_key(crt, key);
    if (rv < 0) return fail("certificate key", rv);
    rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
    if (rv < 0) return fail("self-signature", rv);
    rv = gnutls_certificate_allocate_credentials(&id->cred_);
    if (rv < 0) return fail("credentials", rv);
    rv = gnutls_certificate_set_x509_key(id->cred_, &crt, 1, key);
    if (rv < 0) return fail("credentials key", rv);
    gnutls_x509_privkey_deinit(key);
    gnutls_x509_crt_deinit(crt);
    return id;
}

std::expected<gnutls_session_t, std::string> new_session(bool server, const TlsIdentity& id,
                                                         const std::vector<std::string>& alpns,
                                                         PeerCheck* check) {
    gnutls_session_t s = nullptr;
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    int rv = gnutls_init(&s, flags);
    if (rv < 0) return std::unexpected("TLS session: " + gnutls_text(rv));
    auto fail = [&](const char* what, int r) {
        gnutls_deinit(s);
        return std::unexpected(std::string(what) + ": " + gnutls_text(r));
    };
    rv = gnutls_priority_set_direct(
        s,
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
        "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1",
        nullptr);
    if (rv < 0) return fail("TLS priorities", rv);
    rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials());
    if (rv < 0) return fail("TLS credentials", rv);
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpns)
        protos.push_back(
            gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                           static_cast<unsigned>(a.size())});
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv < 0) return fail("TLS application protocols", rv);
    gnutls_db_set_ptr(s, check);
    gnutls_session_set_verify_function(s, check_peer_certificate);
    return s;
}

std::optional<std::string> negotiated_alpn(gnutls_session_t s) {
    gnutls_datum_t p{nullptr, 0};
    if (gnutls_alpn_get_selected_protocol(s, &p) < 0 || !p.data) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace tarnet_transport::detail
