#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "credential_store/credential_store.hpp"
#include "support/digest.hpp"
#include "support/secret.hpp"

namespace credential_store {

namespace fs = std::filesystem;

std::string_view name(CredentialError error) noexcept {
    switch (error) {
        case CredentialError::Missing:
            return "Missing";
        case CredentialError::Duplicate:
            return "Duplicate";
        case CredentialError::Changed:
            return "Changed";
        case CredentialError::Denied:
            return "Denied";
        case CredentialError::Malformed:
            return "Malformed";
        case CredentialError::Ambiguous:
            return "Ambiguous";
        case CredentialError::Unavailable:
            return "Unavailable";
        case CredentialError::Busy:
            return "Busy";
    }
    return "Unavailable";
}

Secret& Secret::operator=(Secret&& o) noexcept {
    if (this != &o) {
        wipe();
        bytes_ = std::move(o.bytes_);
        o.wipe();
    }
    return *this;
}

void Secret::wipe() noexcept {
    support::secure_wipe(bytes_);
}

std::optional<std::string> password_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
        return std::string(entry.pw_dir);
    }
}

Lock::~Lock() {
    if (fd_ >= 0) {
        (void)::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

std::string lock_file_name(std::string_view service, std::string_view account) {
    support::Sha256 h;
    h.update(service);
    const std::uint8_t zero = 0;
    h.update(std::span<const std::uint8_t>(&zero, 1));
    h.update(account);
    return support::hex_encode(h.finish()) + ".lock";
}

std::expected<Lock, CredentialError> acquire(const fs::path& root, std::string_view service,
                                             std::string_view account) {
    if (!root.is_absolute()) return std::unexpected(CredentialError::Unavailable);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(CredentialError::Unavailable);
    const fs::path file = root / lock_file_name(service, account);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(CredentialError::Unavailable);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return std::unexpected(held ? CredentialError::Busy : CredentialError::Unavailable);
    }
    return Lock(fd);
}

Store::Store(std::shared_ptr<Keychain> keychain, HomeLookup home)
    : keychain_(std::move(keychain)), home_(std::move(home)) {}

std::expected<fs::path, CredentialError> Store::lock_root() const {
    auto home = home_ ? home_() : std::nullopt;
    if (!home || home->empty() || !fs::path(*home).is_absolute())
        return std::unexpected(CredentialError::Unavailable);
    return fs::path(*home) / ".zivazozud" / "credential-locks";
}

std::expected<Lock, CredentialError> Store::lock(std::string_view service,
                                                 std::string_view account) const {
    auto root = lock_root();
    if (!root) return std::unexpected(root.error());
    return acquire(*root, service, account);
}

std::expected<Secret, CredentialError> Store::read(std::string_view service,
                                                   std::string_view account) const {
    return keychain_->find(service, account);
}

std::expected<void, CredentialError> Store::add(std::string_view service, std::string_view account,
                                                std::string_view value) const {
    return keychain_->add(service, account, value);
}

std::expected<void, CredentialError> Store::replace(std::string_view service,
                                                    std::string_view account,
                                                    std::string_view value) const {
    auto held = lock(service, account);
    if (!held) return std::unexpected(held.error());
    auto found = keychain_->find(service, account);
    if (found) return keychain_->modify(service, account, value);
    if (found.error() == CredentialError::Missing) return keychain_->add(service, account, value);
    return std::unexpected(found.error());
}

std::expected<void, CredentialError> Store::remove(std::string_view service,
                                                   std::string_view account) const {
    auto held = lock(service, account);
    if (!held) return std::unexpected(held.error());
    auto found = keychain_->find(service, account);
    if (!found) return std::unexpected(found.error());
    found->wipe();
    // The delete's own status is not trusted: only a search that no longer finds the item is.
    (void)keychain_->remove(service, account);
    auto again = keychain_->find(service, account);
    if (again) return std::unexpected(CredentialError::Unavailable);
    if (again.error() == CredentialError::Missing) return {};
    return std::unexpected(again.error());
}

std::expected<void, CredentialError> Store::copy(std::string_view source_service,
                                                 std::string_view target_service,
                                                 std::string_view account) const {
    auto held = lock(source_service, account);
    if (!held) return std::unexpected(held.error());
    auto value = read(source_service, account);
    if (!value) {
        if (value.error() == CredentialError::Missing) return {};
        return std::unexpected(value.error());
    }
    auto added = add(target_service, account, value->view());
    value->wipe();
    if (!added && added.error() != CredentialError::Duplicate)
        return std::unexpected(added.error());
    return {};
}

std::expected<Secret, CredentialError> Store::read_human() const {
    auto first = read(kIdentityService, kHumanAccount);
    if (first || first.error() != CredentialError::Missing) return first;
    auto copied = copy(kPreviousIdentityService, kIdentityService, kHumanAccount);
    auto second = read(kIdentityService, kHumanAccount);
    if (second || second.error() != CredentialError::Missing) return second;
    if (!copied) return std::unexpected(copied.error());
    return std::unexpected(CredentialError::Missing);
}

std::expected<Secret, CredentialError> Store::read_previous_human() const {
    return read(kPreviousIdentityService, kHumanAccount);
}

namespace {

bool session_service(std::string_view service) {
    return service.starts_with(kSessionServicePrefix);
}

}  // namespace

std::expected<void, CredentialError> Store::delete_session(std::string_view service,
                                                           std::string_view account) const {
    if (!session_service(service)) return std::unexpected(CredentialError::Denied);
    auto held = lock(service, account);
    if (!held) return std::unexpected(held.error());
    return keychain_->remove_everywhere(service, account);
}

std::expected<void, CredentialError> Store::compare_session(
    std::string_view service, std::string_view account, std::optional<std::string_view> expected,
    std::optional<std::string_view> replacement) const {
    if (!session_service(service)) return std::unexpected(CredentialError::Denied);
    auto held = lock(service, account);
    if (!held) return std::unexpected(held.error());
    std::optional<Secret> current;
    if (auto value = read(service, account)) {
        current.emplace(std::move(*value));
    } else if (value.error() != CredentialError::Missing) {
        return std::unexpected(value.error());
    }
    const bool same =
        (!current && !expected)
        || (current && expected && support::constant_time_equal(current->view(), *expected));
    if (!same) return std::unexpected(CredentialError::Changed);
    const bool exists = current.has_value();
    current.reset();
    if (exists) {
        if (replacement) return keychain_->modify(service, account, *replacement);
        (void)keychain_->remove(service, account);
        auto again = read(service, account);
        if (again) return std::unexpected(CredentialError::Unavailable);
        if (again.error() == CredentialError::Missing) return {};
        return std::unexpected(again.error());
    }
    if (replacement) return keychain_->add(service, account, *replacement);
    return {};
}

Store& system() {
    static Store store(secret_service_keychain());
    return store;
}

}  // namespace credential_store
