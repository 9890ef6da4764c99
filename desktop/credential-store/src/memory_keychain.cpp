#include "credential_store/memory_keychain.hpp"

namespace credential_store {

void MemoryKeychain::put(std::string service, std::string account, std::string value) {
    std::lock_guard lock(mutex_);
    items_[{std::move(service), std::move(account)}] = std::move(value);
}

void MemoryKeychain::put_elsewhere(std::string service, std::string account, std::string value) {
    std::lock_guard lock(mutex_);
    elsewhere_[{std::move(service), std::move(account)}] = std::move(value);
}

std::optional<std::string> MemoryKeychain::get(std::string_view service,
                                               std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemoryKeychain::has_elsewhere(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    return elsewhere_.contains({std::string(service), std::string(account)});
}

std::size_t MemoryKeychain::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void MemoryKeychain::fail(Op op, std::optional<CredentialError> error) {
    std::lock_guard lock(mutex_);
    if (error) {
        failures_[op] = *error;
    } else {
        failures_.erase(op);
    }
}

void MemoryKeychain::keep_deleted_items(bool keep) {
    std::lock_guard lock(mutex_);
    keep_deleted_ = keep;
}

void MemoryKeychain::set_hook(std::function<void(Op)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::size_t MemoryKeychain::calls(Op op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::optional<CredentialError> MemoryKeychain::enter(Op op) {
    std::function<void(Op)> hook;
    {
        std::lock_guard lock(mutex_);
        ++calls_[op];
        hook = hook_;
    }
    if (hook) hook(op);
    std::lock_guard lock(mutex_);
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

std::expected<Secret, CredentialError> MemoryKeychain::find(std::string_view service,
                                                            std::string_view account) {
    if (auto e = enter(Op::find)) return std::unexpected(*e);
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::unexpected(CredentialError::Missing);
    return Secret(std::string_view(it->second));
}

std::expected<void, CredentialError> MemoryKeychain::add(std::string_view service,
                                                         std::string_view account,
                                                         std::string_view value) {
    if (auto e = enter(Op::add)) return std::unexpected(*e);
    std::lock_guard lock(mutex_);
    auto [it, inserted] =
        items_.try_emplace({std::string(service), std::string(account)}, std::string(value));
    if (!inserted) return std::unexpected(CredentialError::Duplicate);
    return {};
}

std::expected<void, CredentialError> MemoryKeychain::modify(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view value) {
    if (auto e = enter(Op::modify)) return std::unexpected(*e);
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::unexpected(CredentialError::Missing);
    it->second = std::string(value);
    return {};
}

std::expected<void, CredentialError> MemoryKeychain::remove(std::string_view service,
                                                            std::string_view account) {
    if (auto e = enter(Op::remove)) return std::unexpected(*e);
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::unexpected(CredentialError::Missing);
    if (!keep_deleted_) items_.erase(it);
    return {};
}

std::expected<void, CredentialError> MemoryKeychain::remove_everywhere(std::string_view service,
                                                                       std::string_view account) {
    if (auto e = enter(Op::remove_everywhere)) return std::unexpected(*e);
    std::lock_guard lock(mutex_);
    const Address address{std::string(service), std::string(account)};
    const bool removed = items_.erase(address) + elsewhere_.erase(address) > 0;
    if (!removed) return std::unexpected(CredentialError::Missing);
    return {};
}

}  // namespace credential_store
