#include "provider_keys/provider_keys.hpp"

#include "identity/command_args.hpp"
#include "support/async/runtime.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace provider_keys {

namespace async = support::async;
using credential_store::CredentialError;

std::string sentence(CredentialError error) {
    switch (error) {
        case CredentialError::Denied:
            return std::string(kDenied);
        case CredentialError::Malformed:
        case CredentialError::Ambiguous:
            return std::string(kDamaged);
        case CredentialError::Busy:
            return std::string(kBusy);
        default:
            return std::string(kUnavailable);
    }
}

namespace {

template <class T>
Outcome<T> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The item's key: none when missing or only white space; the raw bytes are wiped.
Outcome<std::optional<Secret>> read_item(const credential_store::Store& items,
                                         std::string_view service, std::string_view account) {
    auto raw = items.read(service, account);
    if (!raw) {
        if (raw.error() == CredentialError::Missing) return std::optional<Secret>();
        return std::unexpected(sentence(raw.error()));
    }
    if (!support::utf8::is_valid(raw->view())) return fail<std::optional<Secret>>(kDamaged);
    const std::string_view trimmed = support::trim_unicode_white_space(raw->view());
    if (trimmed.empty()) return std::optional<Secret>();
    return std::optional<Secret>(Secret(trimmed));
}

Outcome<void> replace_item(const credential_store::Store& items, std::string_view service,
                           std::string_view account, std::string_view key) {
    auto r = items.replace(service, account, key);
    if (!r) return std::unexpected(sentence(r.error()));
    return {};
}

Outcome<void> remove_item(const credential_store::Store& items, std::string_view service,
                          std::string_view account) {
    auto r = items.remove(service, account);
    if (!r && r.error() != CredentialError::Missing) return std::unexpected(sentence(r.error()));
    return {};
}

// Runs storage work on the blocking pool; `join_failure` when it ends without an answer.
template <class T, class F>
async::Task<Outcome<T>> on_worker(F work, std::string_view join_failure) {
    auto handle = async::spawn_blocking(std::move(work));
    auto joined = co_await handle;
    if (!joined) co_return fail<T>(join_failure);
    co_return std::move(*joined);
}

}  // namespace

}  // namespace provider_keys

namespace claude_key {

using provider_keys::fail;

std::string not_a_key_sentence() {
    return "That is not an Anthropic API key. Create one at " + std::string(kConsoleHost)
           + " and paste it here.";
}

Outcome<std::string> validate(std::string_view text) {
    const std::string_view key = support::trim_unicode_white_space(text);
    bool ok = key.size() >= 8 && key.size() <= 512 && key.starts_with(kKeyPrefix);
    for (char c : key) {
        const auto u = static_cast<unsigned char>(c);
        ok = ok
             && ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                 || c == '-' || c == '_');
    }
    if (!ok) return std::unexpected(not_a_key_sentence());
    return std::string(key);
}

OsKeyStore::OsKeyStore(const credential_store::Store& items) : items_(&items) {}

Outcome<std::optional<Secret>> OsKeyStore::read() {
    return provider_keys::read_item(*items_, kService, kAccount);
}
Outcome<void> OsKeyStore::replace(std::string_view key) {
    return provider_keys::replace_item(*items_, kService, kAccount, key);
}
Outcome<void> OsKeyStore::remove() {
    return provider_keys::remove_item(*items_, kService, kAccount);
}

}  // namespace claude_key

namespace ulmic {

Outcome<std::string> validate(std::string_view text) {
    const std::string_view key = support::trim_unicode_white_space(text);
    bool ok = !key.empty() && key.size() <= 512;
    for (char c : key) {
        const auto u = static_cast<unsigned char>(c);
        ok = ok && u >= 0x21 && u <= 0x7e;
    }
    if (!ok) return std::unexpected(std::string(provider_keys::kNotQuenbyKey));
    return std::string(key);
}

OsKeyStore::OsKeyStore(const credential_store::Store& items) : items_(&items) {}

Outcome<std::optional<Secret>> OsKeyStore::read() {
    auto first = provider_keys::read_item(*items_, kService, kAccount);
    if (!first || first->has_value()) return first;
    auto raw = items_->read(kService, kAccount);
    if (raw || raw.error() != credential_store::CredentialError::Missing) return first;
    // Only a missing item is taken over from the earlier build's; that item stays.
    auto copied = items_->copy(kEarlierService, kService, kAccount);
    auto again = items_->read(kService, kAccount);
    if (!again && again.error() == credential_store::CredentialError::Missing) {
        if (!copied) return std::unexpected(provider_keys::sentence(copied.error()));
        return std::optional<Secret>();
    }
    return provider_keys::read_item(*items_, kService, kAccount);
}

Outcome<void> OsKeyStore::replace(std::string_view key) {
    return provider_keys::replace_item(*items_, kService, kAccount, key);
}

Outcome<void> OsKeyStore::clear() {
    if (auto r = provider_keys::remove_item(*items_, kEarlierService, kAccount); !r) return r;
    return provider_keys::remove_item(*items_, kService, kAccount);
}

}  // namespace ulmic

// ---- the services ------------------------------------------------------------------------------

namespace provider_keys {

namespace {

std::optional<Secret> copy_of(const std::optional<Secret>& s) {
    if (!s) return std::nullopt;
    return Secret(s->view());
}

// A copy of the key for a worker, wiped when the worker's work is dropped.
std::shared_ptr<Secret> worker_copy(std::string& text) {
    auto copy = std::make_shared<Secret>(std::string_view(text));
    support::secure_wipe(text);
    return copy;
}

}  // namespace

struct ClaudeKey::State {
    std::shared_ptr<claude_key::KeyStore> store;
    async::Mutex mutex;
    std::optional<Secret> cache;

    // Under the mutex: reads the item and takes what it holds into the cache.
    async::Task<Outcome<std::optional<Secret>>> reread() {
        // Built outside the co_await: g++ 12 mishandles temporaries made inside one.
        auto read_work = on_worker<std::optional<Secret>>([store = store] { return store->read(); },
                                                          provider_keys::kSecureStorageUnavailable);
        auto read = co_await std::move(read_work);
        if (!read) co_return std::unexpected(std::move(read.error()));
        cache = copy_of(*read);
        co_return std::move(*read);
    }
};

ClaudeKey::ClaudeKey() : ClaudeKey(std::make_shared<claude_key::OsKeyStore>()) {}
ClaudeKey::ClaudeKey(std::shared_ptr<claude_key::KeyStore> store)
    : state_(std::make_shared<State>()) {
    state_->store = std::move(store);
}

async::Task<Outcome<void>> ClaudeKey::set(std::string text) {
    auto key = claude_key::validate(text);
    support::secure_wipe(text);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto st = state_;
    auto guard = co_await st->mutex.lock();
    auto copy = worker_copy(*key);
    auto stored_work =
        on_worker<void>([store = st->store, copy] { return store->replace(copy->view()); },
                        provider_keys::kSecureStorageUnavailable);
    auto stored = co_await std::move(stored_work);
    if (!stored) co_return stored;
    st->cache = Secret(copy->view());
    co_return Outcome<void>{};
}

async::Task<Outcome<void>> ClaudeKey::clear() {
    auto st = state_;
    auto guard = co_await st->mutex.lock();
    // Built outside the co_await: g++ 12 mishandles temporaries made inside one.
    auto removed_work = on_worker<void>([store = st->store] { return store->remove(); },
                                        provider_keys::kSecureStorageUnavailable);
    auto removed = co_await std::move(removed_work);
    if (!removed) co_return removed;
    st->cache.reset();
    co_return Outcome<void>{};
}

async::Task<Outcome<bool>> ClaudeKey::configured() {
    auto st = state_;
    auto guard = co_await st->mutex.lock();
    auto read = co_await st->reread();
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return read->has_value();
}

async::Task<Outcome<std::optional<Secret>>> ClaudeKey::key() {
    auto st = state_;
    auto guard = co_await st->mutex.lock();
    if (st->cache) co_return copy_of(st->cache);
    co_return co_await st->reread();
}

struct UlmicHost::State {
    std::shared_ptr<ulmic::KeyStore> store;
    async::Mutex mutex;
    bool known = false;  // false: not read
    std::optional<Secret> cache;
};

UlmicHost::UlmicHost() : UlmicHost(std::make_shared<ulmic::OsKeyStore>()) {}
UlmicHost::UlmicHost(std::shared_ptr<ulmic::KeyStore> store) : state_(std::make_shared<State>()) {
    state_->store = std::move(store);
}

async::Task<Outcome<std::optional<Secret>>> UlmicHost::key() {
    auto st = state_;
    auto guard = co_await st->mutex.lock();
    if (!st->known) {
        // Built outside the co_await: g++ 12 mishandles temporaries made inside one.
        auto read_work = on_worker<std::optional<Secret>>(
            [store = st->store] { return store->read(); }, provider_keys::kUnavailable);
        auto read = co_await std::move(read_work);
        if (!read) co_return std::unexpected(std::move(read.error()));
        st->cache = std::move(*read);
        st->known = true;
    }
    co_return copy_of(st->cache);
}

async::Task<Outcome<void>> UlmicHost::set(std::string text) {
    auto key = ulmic::validate(text);
    support::secure_wipe(text);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto st = state_;
    auto guard = co_await st->mutex.lock();
    auto copy = worker_copy(*key);
    auto stored_work =
        on_worker<void>([store = st->store, copy] { return store->replace(copy->view()); },
                        provider_keys::kUnavailable);
    auto stored = co_await std::move(stored_work);
    if (!stored) co_return stored;
    st->cache = Secret(copy->view());
    st->known = true;
    co_return Outcome<void>{};
}

async::Task<Outcome<void>> UlmicHost::clear() {
    auto st = state_;
    auto guard = co_await st->mutex.lock();
    // Built outside the co_await: g++ 12 mishandles temporaries made inside one.
    auto removed_work = on_worker<void>([store = st->store] { return store->clear(); },
                                        provider_keys::kUnavailable);
    auto removed = co_await std::move(removed_work);
    if (!removed) co_return removed;
    st->cache.reset();
    st->known = true;
    co_return Outcome<void>{};
}

async::Task<void> UlmicHost::forget() {
    auto st = state_;
    auto guard = co_await st->mutex.lock();
    st->cache.reset();
    st->known = false;
}

namespace commands {

namespace json = support::json;
using identity::commands::Args;

namespace {

// A set command: reads the key argument and stores it; null.
template <class Keys>
async::Task<Outcome<json::Value>> set_key(Keys& keys, json::Value args, std::string_view command,
                                          std::string_view key) {
    Args a(command, args);
    auto value = a.required<std::string>(key);
    if (!value) co_return std::unexpected(a.error());
    auto saved = keys.set(std::move(*value));
    if (auto r = co_await std::move(saved); !r) co_return std::unexpected(std::move(r.error()));
    co_return json::Value(nullptr);
}

template <class Keys>
async::Task<Outcome<json::Value>> clear_key(Keys& keys) {
    if (auto r = co_await keys.clear(); !r) co_return std::unexpected(std::move(r.error()));
    co_return json::Value(nullptr);
}

}  // namespace

async::Task<Outcome<json::Value>> claude_api_key_set(ClaudeKey& keys, json::Value args) {
    return set_key(keys, std::move(args), "claude_api_key_set", "value");
}

async::Task<Outcome<json::Value>> claude_api_key_clear(ClaudeKey& keys) {
    return clear_key(keys);
}

async::Task<Outcome<json::Value>> claude_api_key_status(ClaudeKey& keys) {
    auto r = co_await keys.configured();
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return json::Value(*r);
}

async::Task<Outcome<json::Value>> ulmic_classifier_set_key(UlmicHost& keys, json::Value args) {
    return set_key(keys, std::move(args), "ulmic_classifier_set_key", "key");
}

async::Task<Outcome<json::Value>> ulmic_classifier_clear_key(UlmicHost& keys) {
    return clear_key(keys);
}

async::Task<Outcome<json::Value>> ulmic_classifier_status(UlmicHost& keys) {
    auto r = co_await keys.key();
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return json::Value(r->has_value());
}

}  // namespace commands

}  // namespace provider_keys
