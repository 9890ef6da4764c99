#pragma once
// The one error type of the identity component.

#include <cstdint>
#include <string>
#include <system_error>

#include "support/io_error.hpp"

namespace tarnet_identity::error {

enum class CryptoErrorKind {
    KeystoreNotFound,
    KeystoreAlreadyExists,
    DecryptionFailed,
    InvalidSignature,
    UnsupportedVersion,
    VerificationFailed,
    InvalidKeyMaterial,
    MissingPassphrase,
    KeychainUnavailable,
    KeychainAccessDenied,
    Io,
    Json,
};

// An I/O failure: the operating-system condition (kind) and its message.
struct IoError {
    std::error_code code;  // e.g. std::errc::no_such_file_or_directory for "not found"
    std::string message;

    static IoError from_errno(int err, std::string context = {});
    static IoError custom(std::errc kind, std::string message);
    // The shared I/O error, with the bare system text as its message.
    static IoError from_support(const support::IoError& err);
    bool is(std::errc kind) const { return code == std::make_error_condition(kind); }
};

class CryptoError {
  public:
    static CryptoError keystore_not_found(std::string path);
    static CryptoError keystore_already_exists(std::string path);
    static CryptoError decryption_failed();
    static CryptoError invalid_signature();
    static CryptoError unsupported_version(std::uint32_t version);
    static CryptoError verification_failed(std::string reason);
    static CryptoError invalid_key_material(std::string reason);
    static CryptoError missing_passphrase();
    static CryptoError keychain_unavailable(std::string reason);
    static CryptoError keychain_access_denied(std::string reason);
    static CryptoError io(IoError err);
    static CryptoError json(std::string message);

    CryptoErrorKind kind() const { return kind_; }
    // The kind's field: path, reason or wrapped message (empty for kinds without one).
    const std::string& detail() const { return detail_; }
    std::uint32_t version() const { return version_; }
    const IoError& io_error() const { return io_; }

    // The error's text, e.g. "keystore not found at /x".
    std::string message() const;
    // The kind's name with its field, e.g. KeystoreNotFound { path: "/x" }.
    std::string debug_string() const;

    friend bool operator==(const CryptoError& a, const CryptoError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.version_ == b.version_;
    }

  private:
    CryptoError(CryptoErrorKind k, std::string detail) : kind_(k), detail_(std::move(detail)) {}
    CryptoErrorKind kind_;
    std::string detail_;
    std::uint32_t version_ = 0;
    IoError io_;
};

}  // namespace tarnet_identity::error

namespace tarnet_identity {
using error::CryptoError;
using error::CryptoErrorKind;
using error::IoError;
}  // namespace tarnet_identity
