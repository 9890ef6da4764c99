#include "tarnet_identity/keychain.hpp"

#include <libsecret/secret.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "fs_util.hpp"
#include "hex.hpp"
#include "support/digest.hpp"
#include "support/propagate.hpp"
#include "support/utf8.hpp"
#include "tarnet_identity/keystore.hpp"

namespace tarnet_identity::keychain {

namespace fs = std::filesystem;

void MemorySecretStore::put(std::string service, std::string account, std::string password) {
    std::lock_guard lock(mutex_);
    items_[{std::move(service), std::move(account)}] = std::move(password);
}

void MemorySecretStore::fail_with(std::optional<SecretStoreFailure> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

std::size_t MemorySecretStore::lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

std::expected<std::optional<std::string>, SecretStoreFailure> MemorySecretStore::find_password(
    std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++lookups_;
    if (failure_) return std::unexpected(*failure_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::optional<std::string>{};
    if (!support::utf8::is_valid(it->second))
        return std::unexpected(SecretStoreFailure{SecretStoreFailure::Kind::BadEncoding, {}});
    return std::optional<std::string>(it->second);
}

namespace {

const SecretSchema* tarnet_schema() {
    static const SecretSchema schema = {"org.tarnet.Password",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

}  // namespace

std::expected<std::optional<std::string>, SecretStoreFailure> SecretServiceStore::find_password(
    std::string_view service, std::string_view account) {
    const std::string svc(service), acct(account);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(tarnet_schema(), nullptr, &error, "service",
                                                  svc.c_str(), "account", acct.c_str(), nullptr);
    if (error != nullptr) {
        SecretStoreFailure f;
        f.message = error->message != nullptr ? error->message : "unknown error";
        const bool denied = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)
                            || g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)
                            || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED);
        const bool no_bus = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
                            || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)
                            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER)
                            || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED);
        f.kind = denied   ? SecretStoreFailure::Kind::AccessDenied
                 : no_bus ? SecretStoreFailure::Kind::NoStorage
                          : SecretStoreFailure::Kind::Platform;
        g_error_free(error);
        if (password != nullptr) secret_password_free(password);
        return std::unexpected(std::move(f));
    }
    if (password == nullptr) return std::optional<std::string>{};
    std::string out(password);
    secret_password_free(password);  // wipes before freeing
    if (!support::utf8::is_valid(out)) {
        sodium_memzero(out.data(), out.size());
        return std::unexpected(SecretStoreFailure{SecretStoreFailure::Kind::BadEncoding, {}});
    }
    return std::optional<std::string>(std::move(out));
}

namespace {
std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;
}  // namespace

std::shared_ptr<SecretStore> default_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = std::make_shared<SecretServiceStore>();
    return g_store;
}

void set_default_store(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

CryptoError map_err(const SecretStoreFailure& f) {
    switch (f.kind) {
        case SecretStoreFailure::Kind::AccessDenied:
            return CryptoError::keychain_access_denied(f.message);
        case SecretStoreFailure::Kind::NoStorage:
            return CryptoError::keychain_unavailable(
                "No default store has been set, so cannot search or create entries");
        case SecretStoreFailure::Kind::BadEncoding:
            return CryptoError::keychain_unavailable("Password data is not valid UTF-8");
        case SecretStoreFailure::Kind::Platform:
            return CryptoError::keychain_unavailable(
                fmt::format("Platform failure: {}", f.message));
    }
    return CryptoError::keychain_unavailable(f.message);
}

bool is_available(SecretStore& store) {
    auto r = store.find_password(kService, kProbeAccount);
    if (r) {
        if (*r) sodium_memzero((*r)->data(), (*r)->size());
        return true;
    }
    return false;
}

bool is_available() {
    return is_available(*default_store());
}

std::string owner_account_for_path(const fs::path& keystore_path) {
    fs::path p = keystore_path;
    if (!p.empty()) {
        std::error_code ec;
        fs::path abs = p.is_absolute() ? p : fs::current_path(ec) / p;
        if (!ec) {
            // Drop "." components and repeated separators; keep ".." and a trailing separator.
            const std::string& raw = abs.native();
            std::string out = "/";
            std::size_t start = 0;
            bool first = true;
            while (start <= raw.size()) {
                auto end = raw.find('/', start);
                if (end == std::string::npos) end = raw.size();
                std::string_view seg(raw.data() + start, end - start);
                if (!seg.empty() && seg != ".") {
                    if (!first) out += '/';
                    out.append(seg);
                    first = false;
                }
                start = end + 1;
            }
            if (raw.size() > 1 && raw.back() == '/' && out.back() != '/') out += '/';
            p = out;
        }
    }
    std::string text = support::utf8::lossy(p.native());
    return "owner-keystore:" + support::sha256_hex(text).substr(0, 16);
}

std::expected<std::optional<std::string>, CryptoError> get_secret(SecretStore& store,
                                                                  std::string_view service,
                                                                  std::string_view account) {
    auto r = store.find_password(service, account);
    if (!r) return std::unexpected(map_err(r.error()));
    return std::move(*r);
}

std::expected<std::optional<std::string>, CryptoError> get_secret(std::string_view service,
                                                                  std::string_view account) {
    return get_secret(*default_store(), service, account);
}

std::expected<std::optional<keys::OwnerKeypair>, CryptoError> load_owner_keypair_from_keychain(
    SecretStore& store, const fs::path& keystore_path) {
    if (!is_available(store))
        return std::unexpected(
            CryptoError::keychain_unavailable("no backend reachable on this host"));
    std::string account = owner_account_for_path(keystore_path);
    ZZ_ASSIGN_OR_RETURN(auto secret, get_secret(store, kService, account));
    if (!secret) return std::optional<keys::OwnerKeypair>{};
    std::optional<std::string> passphrase = std::move(secret);
    auto kp = keystore::load_keystore(keystore_path, passphrase);
    sodium_memzero(passphrase->data(), passphrase->size());
    if (!kp) return std::unexpected(kp.error());
    return std::optional<keys::OwnerKeypair>(std::move(*kp));
}

std::expected<std::optional<keys::OwnerKeypair>, CryptoError> load_owner_keypair_from_keychain(
    const fs::path& keystore_path) {
    return load_owner_keypair_from_keychain(*default_store(), keystore_path);
}

std::string OwnerLoadError::message() const {
    if (context.empty()) return error.message();
    return fmt::format("{}: {}", context, error.message());
}

namespace {

// Reads one line from the terminal with echo off; the text is never logged.
std::optional<std::string> prompt_without_echo(const std::string& prompt) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios old{};
    bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputs("\n", stderr);
    if (!ok) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::expected<keys::OwnerKeypair, OwnerLoadError> load_owner_keypair_with_sources(
    SecretStore& store, const fs::path& keystore_path, bool allow_prompt) {
    const std::string context =
        fmt::format("Failed to load owner keystore {}", detail::display(keystore_path));
    auto meta = keystore::keystore_metadata(keystore_path);
    if (!meta) return std::unexpected(OwnerLoadError{context, meta.error()});
    std::optional<std::string> passphrase;
    if (meta->encrypted) {
        if (const char* env = std::getenv("TARNET_OWNER_PASSPHRASE"); env != nullptr) {
            passphrase = std::string(env);
        } else {
            auto from_store = load_owner_keypair_from_keychain(store, keystore_path);
            if (from_store && *from_store) return std::move(**from_store);
            if (!from_store) {
                auto k = from_store.error().kind();
                if (k != CryptoErrorKind::KeychainUnavailable
                    && k != CryptoErrorKind::KeychainAccessDenied
                    && k != CryptoErrorKind::DecryptionFailed)
                    return std::unexpected(OwnerLoadError{context, from_store.error()});
            }
            if (allow_prompt && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {
                passphrase = prompt_without_echo(fmt::format(
                    "Enter owner keystore passphrase for {}: ", detail::display(keystore_path)));
            }
            if (!passphrase)
                return std::unexpected(OwnerLoadError{{}, CryptoError::missing_passphrase()});
        }
    }
    auto kp = keystore::load_keystore(keystore_path, passphrase);
    if (passphrase) sodium_memzero(passphrase->data(), passphrase->size());
    if (!kp) return std::unexpected(OwnerLoadError{context, kp.error()});
    return std::move(*kp);
}

}  // namespace tarnet_identity::keychain
