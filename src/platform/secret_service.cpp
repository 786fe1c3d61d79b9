// The Secret Service keyring of the desktop session (GNOME Keyring, KWallet, KeePassXC), reached
// through libsecret. Items carry our own schema, so that no other program's entries match.
#include <fmt/format.h>

#include "platform/secret_store.h"

#if defined(HARBORKEEP_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace hk::platform {

#if defined(HARBORKEEP_HAVE_LIBSECRET)
namespace {

// The schema name and both attributes take part in matching, so changing any of them would leave
// passphrases already stored unfindable. The entry with a null name ends the attribute list.
const SecretSchema& passphrase_schema() {
  static const SecretSchema schema = {"com.harborkeep.RepositoryPassphrase",
                                      SECRET_SCHEMA_NONE,
                                      {{"profile_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"location", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return schema;
}

// Takes ownership of `error` and frees it, so callers must not touch it afterwards. The message is
// copied first because it belongs to the error; a null error gives a general text.
std::unexpected<std::string> keyring_failure(GError* error) {
  std::string why = error != nullptr && error->message != nullptr ? error->message : "未知錯誤";
  if (error != nullptr) g_error_free(error);
  return fail(fmt::format("{}：{}", kKeyringUnavailable, why));
}

// The attribute table libsecret matches on, released with the object. The table holds bare
// pointers into `key` and copies nothing, so the key must outlive it and stay unchanged meanwhile.
// Copying is deleted because two owners would release the one table twice.
struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  explicit Attributes(const SecretKey& key) {
    g_hash_table_insert(table, const_cast<char*>("profile_id"),
                        const_cast<char*>(key.profile_id.c_str()));
    g_hash_table_insert(table, const_cast<char*>("location"),
                        const_cast<char*>(key.location.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Fails, without a prompt, unless the default keyring is there and unlocked: libsecret would
// otherwise ask the keyring to unlock or to create one, and a prompt that no one answers (a
// scheduled backup, a session without a prompter) blocks the caller.
Result<void> default_keyring_open() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return keyring_failure(error);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // Released before the checks, so that the returns below have no service left to free.
  g_object_unref(service);
  // The error comes first: a null collection without an error means that no default keyring
  // exists, which gets its own text.
  if (error != nullptr) return keyring_failure(error);
  if (collection == nullptr) return fail(fmt::format("{}：沒有預設的鑰匙圈", kKeyringUnavailable));
  // Read before the unref, which may destroy the collection.
  bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return fail(fmt::format("{}：鑰匙圈已鎖定", kKeyringUnavailable));
  return {};
}

// Holds no state: each call connects and builds its attributes afresh, so a keyring that is
// unlocked or started later is noticed by the next call.
class SecretServiceStore final : public SecretStore {
 public:
  // Does not go through `default_keyring_open`: the search is not tied to the default keyring, and
  // a locked item is detected on the item itself.
  Result<std::optional<std::string>> lookup(const SecretKey& key) const override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return keyring_failure(error);
    Attributes attributes(key);
    // Without SECRET_SEARCH_UNLOCK: an item of a locked keyring comes back locked rather
    // than raising the keyring's unlock prompt.
    GList* items = secret_service_search_sync(service, &passphrase_schema(), attributes.table,
                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    g_object_unref(service);
    if (error != nullptr) return keyring_failure(error);
    // Starts as success with no secret, the answer for an empty list.
    Result<std::optional<std::string>> found = std::nullopt;
    bool locked = false;
    for (GList* item = items; item != nullptr; item = item->next) {
      auto* secret_item = static_cast<SecretItem*>(item->data);
      if (secret_item_get_locked(secret_item)) {
        // Only remembered for now, since an unlocked match later in the list can still answer.
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(secret_item);
      if (value == nullptr) continue;
      const gchar* text = secret_value_get_text(value);
      // `text` belongs to `value`, so it is copied into `found` before the unref on the next line.
      if (text != nullptr) found = std::optional<std::string>(text);
      secret_value_unref(value);
      break;
    }
    // Frees the list and drops the reference held on each item; an empty list is null and needs no
    // special case.
    g_list_free_full(items, g_object_unref);
    // Finding only locked items is an error, not "no secret": otherwise the caller would believe
    // that no passphrase was ever saved.
    if (found && !found->has_value() && locked)
      return fail(fmt::format("{}：鑰匙圈已鎖定", kKeyringUnavailable));
    return found;
  }

  Result<void> store(const SecretKey& key, const std::string& label,
                     const std::string& secret) override {
    HK_RETURN_IF_ERROR(default_keyring_open());
    GError* error = nullptr;
    Attributes attributes(key);
    // Writes to the same default collection that was just checked. An item there with equal
    // attributes is updated, so a second store for a key replaces the secret.
    gboolean stored = secret_password_storev_sync(&passphrase_schema(), attributes.table,
                                                  SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                  secret.c_str(), nullptr, &error);
    if (!stored) return keyring_failure(error);
    return {};
  }

  Result<void> remove(const SecretKey& key) override {
    HK_RETURN_IF_ERROR(default_keyring_open());
    GError* error = nullptr;
    Attributes attributes(key);
    (void)secret_password_clearv_sync(&passphrase_schema(), attributes.table, nullptr, &error);
    // Judged by the error alone, because the call also returns false when nothing matched, and
    // forgetting an absent secret must succeed.
    if (error != nullptr) return keyring_failure(error);
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

#else

// Same signature as the libsecret variant, so `host_secret_store` needs no condition of its own
// for this build.
std::unique_ptr<SecretStore> make_secret_service_store() {
  return make_unavailable_store("此版本未包含 Secret Service 支援");
}

#endif

}  // namespace hk::platform
