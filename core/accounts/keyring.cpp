#include "core/accounts/keyring.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace corv::accounts {

SecretBytes::SecretBytes(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

CoreError keyring_error(std::string text) { return CoreError::keyring(std::move(text)); }

namespace {

// Items are matched on these two attributes alone, whatever schema wrote them.
const SecretSchema kEntrySchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

template <class T>
struct ObjectUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;

struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashUnref>;

CoreError failure(std::string_view what, GError* raw) {
    ErrorPtr e(raw);
    if (!e) return keyring_error(std::string(what));
    return keyring_error(fmt::format("{}: {}", what, e->message));
}

// One conversation with the secret service, with a session that encrypts the
// secrets in transit. A private main context is made thread-default for its
// lifetime, so no D-Bus signal of ours is ever dispatched on the UI thread's
// loop. libsecret's process-wide service instance is not used: this proxy is
// released at the end, so a keyring daemon that restarted (or a session bus
// that changed, once nothing else holds the old connection) is found afresh
// at the next call. Built and destroyed on one thread.
class ServiceSession {
public:
    static Result<std::unique_ptr<ServiceSession>> open() {
        std::unique_ptr<ServiceSession> s(new ServiceSession());
        GError* raw = nullptr;
        s->service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
        if (!s->service_) return failure("secret service unavailable", raw);
        return s;
    }

    ~ServiceSession() {
        if (service_) g_object_unref(service_);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    SecretService* service() const { return service_; }

private:
    ServiceSession() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }

    GMainContext* context_;
    SecretService* service_ = nullptr;
};

Attributes attributes_for(const KeyringEntry& entry) {
    Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(entry.service().c_str()));
    g_hash_table_insert(attrs.get(), const_cast<char*>("username"), const_cast<char*>(entry.user().c_str()));
    return attrs;
}

// Locked items are returned too: the caller must see them to know the entry exists.
Result<ItemList> search(ServiceSession& s, GHashTable* attrs) {
    GError* raw = nullptr;
    GList* items = secret_service_search_sync(s.service(), nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &raw);
    if (raw) {
        g_list_free_full(items, g_object_unref);
        return failure("keyring search failed", raw);
    }
    return ItemList(items);
}

bool any_locked(GList* items) {
    for (GList* l = items; l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    return false;
}

// Asks the service to unlock; it may show the desktop's unlock prompt and wait for the user.
Status unlock(ServiceSession& s, GList* objects) {
    GError* raw = nullptr;
    secret_service_unlock_sync(s.service(), objects, nullptr, nullptr, &raw);
    if (raw) return failure("keyring unlock failed", raw);
    return {};
}

// The entry's items, every one of them unlocked.
Result<ItemList> unlocked_items(ServiceSession& s, GHashTable* attrs) {
    auto items = search(s, attrs);
    if (!items) return std::move(items).error();
    if (!any_locked(items->get())) return items;
    if (auto st = unlock(s, items->get()); !st) return std::move(st).error();
    // Fresh proxies: the lock state cached in the old ones is not refreshed without a main loop.
    items = search(s, attrs);
    if (!items) return std::move(items).error();
    if (any_locked(items->get())) return keyring_error("the keyring holding the entry is locked");
    return items;
}

Result<ObjectPtr<SecretCollection>> default_collection(ServiceSession& s) {
    GError* raw = nullptr;
    ObjectPtr<SecretCollection> c(
        secret_collection_for_alias_sync(s.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    if (raw) return failure("reading the default keyring failed", raw);
    return c;
}

// "No such entry" is only believed once the default collection, where the
// entry is stored, is known to be open: a service that hides the items of a
// locked collection must not make an existing entry look absent.
Status ensure_default_unlocked(ServiceSession& s) {
    auto c = default_collection(s);
    if (!c) return std::move(c).error();
    if (!*c || !secret_collection_get_locked(c->get())) return {};
    GList one{c->get(), nullptr, nullptr};
    if (auto st = unlock(s, &one); !st) return st;
    c = default_collection(s);
    if (!c) return std::move(c).error();
    if (*c && secret_collection_get_locked(c->get())) return keyring_error("the default keyring is locked");
    return {};
}

bool object_gone(const GError* e) {
    return g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

// Deletes one item: true when this call deleted it, false when it was gone
// already (deleted by someone else between the search and now, which is the
// outcome asked for).
Result<bool> delete_item(SecretItem* item, std::string_view what) {
    GError* raw = nullptr;
    if (secret_item_delete_sync(item, nullptr, &raw)) return true;
    if (!object_gone(raw)) return failure(what, raw);
    g_error_free(raw);
    return false;
}

// A conversation about one entry: its items as found at the start, every one
// of them unlocked. The members go in the order they are released.
struct EntryItems {
    std::unique_ptr<ServiceSession> session;
    Attributes attrs;
    ItemList items;
};

Result<EntryItems> entry_items(const KeyringEntry& entry) {
    auto session = ServiceSession::open();
    if (!session) return std::move(session).error();
    EntryItems found{std::move(session).value(), attributes_for(entry), nullptr};
    auto items = unlocked_items(*found.session, found.attrs.get());
    if (!items) return std::move(items).error();
    found.items = std::move(items).value();
    return found;
}

}  // namespace

Result<KeyringEntry> KeyringEntry::describe(std::string service, std::string user) {
    if (service.empty() || user.empty()) return keyring_error("an entry needs a service and a user name");
    if (service.find('\0') != std::string::npos || user.find('\0') != std::string::npos ||
        !g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
        !g_utf8_validate(user.data(), static_cast<gssize>(user.size()), nullptr))
        return keyring_error("entry names must be UTF-8 text");
    return KeyringEntry(std::move(service), std::move(user));
}

Result<std::vector<SecretBytes>> KeyringEntry::read_secrets() const {
    auto found = entry_items(*this);
    if (!found) return std::move(found).error();
    if (!found->items) {
        ServiceSession& s = *found->session;
        if (auto st = ensure_default_unlocked(s); !st) return std::move(st).error();
        auto items = unlocked_items(s, found->attrs.get());
        if (!items) return std::move(items).error();
        found->items = std::move(items).value();
    }

    std::vector<SecretBytes> out;
    for (GList* l = found->items.get(); l; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        GError* raw = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &raw)) return failure("reading the keyring entry failed", raw);
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return keyring_error("the keyring entry gave no secret");
        gsize size = 0;
        const gchar* bytes = secret_value_get(value, &size);
        out.emplace_back(reinterpret_cast<const unsigned char*>(bytes), size);
        secret_value_unref(value);
    }
    return out;
}

Status KeyringEntry::store_secret(const unsigned char* secret, std::size_t size) const {
    auto found = entry_items(*this);
    if (!found) return std::move(found).error();

    // libsecret copies the bytes into its own memory and wipes them when the value is released.
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
        secret_value_new(reinterpret_cast<const gchar*>(secret), static_cast<gssize>(size), "application/octet-stream"),
        &secret_value_unref);
    GError* raw = nullptr;
    if (!found->items) {
        const std::string label = fmt::format("{} ({})", service_, user_);
        if (!secret_service_store_sync(found->session->service(), &kEntrySchema, found->attrs.get(),
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw))
            return failure("storing the keyring entry failed", raw);
        return {};
    }
    // The entry exists (written by whichever program, with whatever other
    // attributes): its secret is replaced in place, and duplicates are dropped
    // so that one secret answers for the entry.
    GList* first = found->items.get();
    if (!secret_item_set_secret_sync(SECRET_ITEM(first->data), value.get(), nullptr, &raw))
        return failure("storing the keyring entry failed", raw);
    for (GList* l = first->next; l; l = l->next)
        CORV_TRY(delete_item(SECRET_ITEM(l->data), "removing a duplicate keyring entry failed"));
    return {};
}

Result<bool> KeyringEntry::remove() const {
    auto found = entry_items(*this);
    if (!found) return std::move(found).error();
    bool removed = false;
    for (GList* l = found->items.get(); l; l = l->next) {
        auto deleted = delete_item(SECRET_ITEM(l->data), "deleting the keyring entry failed");
        if (!deleted) return std::move(deleted).error();
        removed = removed || *deleted;
    }
    return removed;
}

}  // namespace corv::accounts
