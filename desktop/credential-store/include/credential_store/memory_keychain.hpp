// A keyring held in memory, for tests and for hosts without a platform keyring. Failures can
// be injected per operation, and a hook runs inside every call so that tests can act while an
// operation is under way.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "credential_store/credential_store.hpp"

namespace credential_store {

class MemoryKeychain : public Keychain {
  public:
    enum class Op { find, add, modify, remove, remove_everywhere };

    // Items of the default keyring, and of another keyring that only remove_everywhere reaches.
    void put(std::string service, std::string account, std::string value);
    void put_elsewhere(std::string service, std::string account, std::string value);
    std::optional<std::string> get(std::string_view service, std::string_view account) const;
    bool has_elsewhere(std::string_view service, std::string_view account) const;
    std::size_t size() const;

    // Every later call of `op` fails with `error` (nullopt clears it).
    void fail(Op op, std::optional<CredentialError> error);
    // Deletes report success but leave the item in place.
    void keep_deleted_items(bool keep);
    // Runs at the start of every call, outside the keyring's own mutex.
    void set_hook(std::function<void(Op)> hook);
    std::size_t calls(Op op) const;

    std::expected<Secret, CredentialError> find(std::string_view service,
                                                std::string_view account) override;
    std::expected<void, CredentialError> add(std::string_view service, std::string_view account,
                                             std::string_view value) override;
    std::expected<void, CredentialError> modify(std::string_view service, std::string_view account,
                                                std::string_view value) override;
    std::expected<void, CredentialError> remove(std::string_view service,
                                                std::string_view account) override;
    std::expected<void, CredentialError> remove_everywhere(std::string_view service,
                                                           std::string_view account) override;

  private:
    using Address = std::pair<std::string, std::string>;
    std::optional<CredentialError> enter(Op op);

    mutable std::mutex mutex_;
    std::map<Address, std::string> items_;
    std::map<Address, std::string> elsewhere_;
    std::map<Op, CredentialError> failures_;
    std::map<Op, std::size_t> calls_;
    bool keep_deleted_ = false;
    std::function<void(Op)> hook_;
};

}  // namespace credential_store
