// The stores that are the same on every host: the in-memory one and the host's choice.
#include "platform/secret_store.h"

#include <fmt/format.h>

namespace hk::platform {

// Availability is tested before the key, so a locked store reports the lock even for a key it
// never held. The secret is copied out while the mutex is held.
Result<std::optional<std::string>> MemorySecretStore::lookup(const SecretKey& key) const {
  std::lock_guard lock(mutex_);
  if (!available_) return fail(fmt::format("{}：鑰匙圈已鎖定", kKeyringUnavailable));
  auto found = secrets_.find(key);
  if (found == secrets_.end()) return std::nullopt;
  return found->second;
}

// The label is ignored, since no keyring manager shows this store.
Result<void> MemorySecretStore::store(const SecretKey& key, const std::string&,
                                      const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (!available_) return fail(fmt::format("{}：鑰匙圈已鎖定", kKeyringUnavailable));
  secrets_[key] = secret;
  return {};
}

Result<void> MemorySecretStore::remove(const SecretKey& key) {
  std::lock_guard lock(mutex_);
  if (!available_) return fail(fmt::format("{}：鑰匙圈已鎖定", kKeyringUnavailable));
  // Erasing an absent key does nothing, which gives the success the interface promises.
  secrets_.erase(key);
  return {};
}

// Leaves the secrets in place: after false and then true, earlier entries can be read again, like
// a keyring locked and unlocked.
void MemorySecretStore::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

namespace {

// Builds its message once, in the constructor, and returns it from each operation, so a caller
// sees the same reason whichever call it makes first.
class UnavailableStore final : public SecretStore {
 public:
  explicit UnavailableStore(std::string why)
      : error_(fmt::format("{}：{}", kKeyringUnavailable, why)) {}
  Result<std::optional<std::string>> lookup(const SecretKey&) const override {
    return fail(error_);
  }
  Result<void> store(const SecretKey&, const std::string&, const std::string&) override {
    return fail(error_);
  }
  Result<void> remove(const SecretKey&) override { return fail(error_); }

 private:
  std::string error_;
};

}  // namespace

std::unique_ptr<SecretStore> make_unavailable_store(std::string why) {
  return std::make_unique<UnavailableStore>(std::move(why));
}

std::unique_ptr<SecretStore> make_keychain_store() {
  return make_unavailable_store("此版本尚未支援 macOS 鑰匙圈");
}

// Created on the first call and shared by all callers after that; the reference stays valid until
// static destruction.
SecretStore& host_secret_store() {
#if defined(__APPLE__)
  static const std::unique_ptr<SecretStore> host = make_keychain_store();
#else
  static const std::unique_ptr<SecretStore> host = make_secret_service_store();
#endif
  return *host;
}

}  // namespace hk::platform
