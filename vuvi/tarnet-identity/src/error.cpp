#include "tarnet_identity/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarnet_identity::error {

IoError IoError::from_errno(int err, std::string context) {
    IoError e;
    e.code = std::error_code(err, std::generic_category());
    std::string text = support::errno_text(err);
    e.message = context.empty() ? text : fmt::format("{}: {}", context, text);
    return e;
}

IoError IoError::custom(std::errc kind, std::string message) {
    IoError e;
    e.code = std::make_error_code(kind);
    e.message = std::move(message);
    return e;
}

IoError IoError::from_support(const support::IoError& err) {
    if (err.os_code != 0) return from_errno(err.os_code);
    using K = support::IoErrorKind;
    std::errc kind = std::errc::io_error;
    switch (err.kind) {
        case K::not_found:
            kind = std::errc::no_such_file_or_directory;
            break;
        case K::permission_denied:
            kind = std::errc::permission_denied;
            break;
        case K::already_exists:
            kind = std::errc::file_exists;
            break;
        case K::invalid_data:
        case K::invalid_input:
            kind = std::errc::invalid_argument;
            break;
        case K::other:
            break;
    }
    return custom(kind, err.message);
}

CryptoError CryptoError::keystore_not_found(std::string path) {
    return {CryptoErrorKind::KeystoreNotFound, std::move(path)};
}
CryptoError CryptoError::keystore_already_exists(std::string path) {
    return {CryptoErrorKind::KeystoreAlreadyExists, std::move(path)};
}
CryptoError CryptoError::decryption_failed() {
    return {CryptoErrorKind::DecryptionFailed, {}};
}
CryptoError CryptoError::invalid_signature() {
    return {CryptoErrorKind::InvalidSignature, {}};
}
CryptoError CryptoError::unsupported_version(std::uint32_t version) {
    CryptoError e{CryptoErrorKind::UnsupportedVersion, {}};
    e.version_ = version;
    return e;
}
CryptoError CryptoError::verification_failed(std::string reason) {
    return {CryptoErrorKind::VerificationFailed, std::move(reason)};
}
CryptoError CryptoError::invalid_key_material(std::string reason) {
    return {CryptoErrorKind::InvalidKeyMaterial, std::move(reason)};
}
CryptoError CryptoError::missing_passphrase() {
    return {CryptoErrorKind::MissingPassphrase, {}};
}
CryptoError CryptoError::keychain_unavailable(std::string reason) {
    return {CryptoErrorKind::KeychainUnavailable, std::move(reason)};
}
CryptoError CryptoError::keychain_access_denied(std::string reason) {
    return {CryptoErrorKind::KeychainAccessDenied, std::move(reason)};
}
CryptoError CryptoError::io(IoError err) {
    CryptoError e{CryptoErrorKind::Io, err.message};
    e.io_ = std::move(err);
    return e;
}
CryptoError CryptoError::json(std::string message) {
    return {CryptoErrorKind::Json, std::move(message)};
}

std::string CryptoError::message() const {
    switch (kind_) {
        case CryptoErrorKind::KeystoreNotFound:
            return fmt::format("keystore not found at {}", detail_);
        case CryptoErrorKind::KeystoreAlreadyExists:
            return fmt::format("keystore already exists at {} (use --force to overwrite)", detail_);
        case CryptoErrorKind::DecryptionFailed:
            return "wrong passphrase or corrupted keystore";
        case CryptoErrorKind::InvalidSignature:
            return "invalid signature";
        case CryptoErrorKind::UnsupportedVersion:
            return fmt::format("unsupported keystore version: {}", version_);
        case CryptoErrorKind::VerificationFailed:
            return fmt::format("envelope verification failed: {}", detail_);
        case CryptoErrorKind::InvalidKeyMaterial:
            return fmt::format("invalid key material: {}", detail_);
        case CryptoErrorKind::MissingPassphrase:
            return "missing owner passphrase and no interactive terminal is available";
        case CryptoErrorKind::KeychainUnavailable:
            return fmt::format("OS keychain unavailable: {}", detail_);
        case CryptoErrorKind::KeychainAccessDenied:
            return fmt::format("OS keychain access denied: {}", detail_);
        case CryptoErrorKind::Io:
        case CryptoErrorKind::Json:
            return detail_;
    }
    return detail_;
}

std::string CryptoError::debug_string() const {
    switch (kind_) {
        case CryptoErrorKind::KeystoreNotFound:
            return fmt::format("KeystoreNotFound {{ path: \"{}\" }}", detail_);
        case CryptoErrorKind::KeystoreAlreadyExists:
            return fmt::format("KeystoreAlreadyExists {{ path: \"{}\" }}", detail_);
        case CryptoErrorKind::DecryptionFailed:
            return "DecryptionFailed";
        case CryptoErrorKind::InvalidSignature:
            return "InvalidSignature";
        case CryptoErrorKind::UnsupportedVersion:
            return fmt::format("UnsupportedVersion {{ version: {} }}", version_);
        case CryptoErrorKind::VerificationFailed:
            return fmt::format("VerificationFailed {{ reason: \"{}\" }}", detail_);
        case CryptoErrorKind::InvalidKeyMaterial:
            return fmt::format("InvalidKeyMaterial {{ reason: \"{}\" }}", detail_);
        case CryptoErrorKind::MissingPassphrase:
            return "MissingPassphrase";
        case CryptoErrorKind::KeychainUnavailable:
            return fmt::format("KeychainUnavailable {{ reason: \"{}\" }}", detail_);
        case CryptoErrorKind::KeychainAccessDenied:
            return fmt::format("KeychainAccessDenied {{ reason: \"{}\" }}", detail_);
        case CryptoErrorKind::Io:
            return fmt::format("Io({})", detail_);
        case CryptoErrorKind::Json:
            return fmt::format("Json({})", detail_);
    }
    return detail_;
}

}  // namespace tarnet_identity::error
