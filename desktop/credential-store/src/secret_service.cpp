// The Secret Service keyring: items are looked up in the collection behind the "default" alias
// (the user's login keyring), matched by their "service" and "account" attributes whatever
// schema wrote them, so items made by other tools for the same address are found too.
#include <libsecret/secret.h>

#include "credential_store/credential_store.hpp"

namespace credential_store {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"com.zivazozud.desktop.Credential",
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
    return &s;
}

CredentialError kind_of(const GError* error) {
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)
        || g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return CredentialError::Denied;
    return CredentialError::Unavailable;
}

// Owns one GLib object reference.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* o) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p != nullptr) g_object_unref(p);
    }
};

struct Error {
    GError* e = nullptr;
    ~Error() {
        if (e != nullptr) g_error_free(e);
    }
};

struct Attributes {
    GHashTable* table;
    Attributes(std::string_view service, std::string_view account)
        : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
        g_hash_table_insert(table, g_strdup("service"),
                            g_strndup(service.data(), static_cast<gsize>(service.size())));
        g_hash_table_insert(table, g_strdup("account"),
                            g_strndup(account.data(), static_cast<gsize>(account.size())));
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table); }
};

struct Items {
    GList* list = nullptr;
    ~Items() { g_list_free_full(list, g_object_unref); }
};

// The user's default collection, unlocked (which may show the keyring's own unlock prompt).
std::expected<void, CredentialError> default_collection(Ref<SecretService>& service,
                                                        Ref<SecretCollection>& collection) {
    Error error;
    service.p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.e);
    if (service.p == nullptr) return std::unexpected(CredentialError::Unavailable);
    collection.p = secret_collection_for_alias_sync(service.p, SECRET_COLLECTION_DEFAULT,
                                                    SECRET_COLLECTION_NONE, nullptr, &error.e);
    if (error.e != nullptr) return std::unexpected(kind_of(error.e));
    if (collection.p == nullptr) return std::unexpected(CredentialError::Unavailable);
    if (secret_collection_get_locked(collection.p)) {
        GList objects{collection.p, nullptr, nullptr};
        (void)secret_service_unlock_sync(service.p, &objects, nullptr, nullptr, &error.e);
        if (error.e != nullptr) return std::unexpected(kind_of(error.e));
        if (secret_collection_get_locked(collection.p))
            return std::unexpected(CredentialError::Denied);  // prompt dismissed
    }
    return {};
}

// The one matching item of the default collection, with its secret loaded.
struct Found {
    Ref<SecretService> service;
    Ref<SecretCollection> collection;
    Items items;
    SecretItem* item = nullptr;
};

std::expected<void, CredentialError> search(Found& f, std::string_view service,
                                            std::string_view account) {
    if (auto opened = default_collection(f.service, f.collection); !opened) return opened;
    Attributes attributes(service, account);
    Error error;
    f.items.list = secret_collection_search_sync(
        f.collection.p, schema(), attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK
                                       | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error.e);
    if (error.e != nullptr) return std::unexpected(kind_of(error.e));
    const guint n = g_list_length(f.items.list);
    if (n == 0) return std::unexpected(CredentialError::Missing);
    if (n > 1) return std::unexpected(CredentialError::Ambiguous);
    f.item = static_cast<SecretItem*>(f.items.list->data);
    return {};
}

struct Value {
    SecretValue* v;
    explicit Value(std::string_view bytes)
        : v(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                             "application/octet-stream")) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { secret_value_unref(v); }
};

class SecretServiceKeychain : public Keychain {
  public:
    std::expected<Secret, CredentialError> find(std::string_view service,
                                                std::string_view account) override {
        Found f;
        if (auto r = search(f, service, account); !r) return std::unexpected(r.error());
        SecretValue* value = secret_item_get_secret(f.item);
        if (value == nullptr) return std::unexpected(CredentialError::Denied);
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        Secret out(std::string_view(bytes, length));
        secret_value_unref(value);  // libsecret keeps secrets in memory it wipes
        return out;
    }

    std::expected<void, CredentialError> add(std::string_view service, std::string_view account,
                                             std::string_view value) override {
        // The Secret Service has no create-if-absent: without the REPLACE flag a create would
        // add a second matching item, so an existing one is looked for first.
        Found f;
        auto found = search(f, service, account);
        if (found) return std::unexpected(CredentialError::Duplicate);
        if (found.error() != CredentialError::Missing) return found;
        Attributes attributes(service, account);
        Value secret(value);
        // Secret Service items need a label; the service name lets users find them in their
        // keyring application.
        const std::string label(service);
        Error error;
        SecretItem* created =
            secret_item_create_sync(f.collection.p, schema(), attributes.table, label.c_str(),
                                    secret.v, SECRET_ITEM_CREATE_NONE, nullptr, &error.e);
        if (created != nullptr) g_object_unref(created);
        if (error.e != nullptr) return std::unexpected(kind_of(error.e));
        if (created == nullptr) return std::unexpected(CredentialError::Unavailable);
        return {};
    }

    std::expected<void, CredentialError> modify(std::string_view service, std::string_view account,
                                                std::string_view value) override {
        Found f;
        if (auto r = search(f, service, account); !r) return r;
        Value secret(value);
        Error error;
        if (!secret_item_set_secret_sync(f.item, secret.v, nullptr, &error.e))
            return std::unexpected(error.e != nullptr ? kind_of(error.e)
                                                      : CredentialError::Unavailable);
        return {};
    }

    std::expected<void, CredentialError> remove(std::string_view service,
                                                std::string_view account) override {
        Found f;
        if (auto r = search(f, service, account); !r) return r;
        Error error;
        if (!secret_item_delete_sync(f.item, nullptr, &error.e))
            return std::unexpected(error.e != nullptr ? kind_of(error.e)
                                                      : CredentialError::Unavailable);
        return {};
    }

    std::expected<void, CredentialError> remove_everywhere(std::string_view service,
                                                           std::string_view account) override {
        Attributes attributes(service, account);
        Error error;
        const gboolean removed =
            secret_password_clearv_sync(schema(), attributes.table, nullptr, &error.e);
        if (error.e != nullptr) return std::unexpected(kind_of(error.e));
        if (!removed) return std::unexpected(CredentialError::Missing);
        return {};
    }
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain() {
    static std::shared_ptr<Keychain> keychain = std::make_shared<SecretServiceKeychain>();
    return keychain;
}

}  // namespace credential_store
