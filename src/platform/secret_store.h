// The desktop keyring, where a profile's own encryption passphrase is kept: the Secret
// Service (libsecret) on Linux, the Keychain on macOS (not yet supported there), and an
// in-memory store for tests. Secrets are keyed by the profile id and the repository location,
// so that a profile pointed elsewhere never offers its passphrase to another repository.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/result.h"

namespace hk::platform {

struct SecretKey {
  std::string profile_id;
  std::string location;  // the repository folder as text, or the cloud repository text
  auto operator<=>(const SecretKey&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret, nothing when the keyring holds none for `key`; an error (the user-facing
  // reason) when the keyring is absent or locked. Never asks the user to unlock it: a
  // scheduled backup must not raise a prompt. Blocking; callable from any thread.
  virtual Result<std::optional<std::string>> lookup(const SecretKey& key) const = 0;

  // Keeps `secret` for `key`, replacing any earlier one. `label` is what the keyring's own
  // manager shows the user.
  virtual Result<void> store(const SecretKey& key, const std::string& label,
                             const std::string& secret) = 0;

  // Forgets the secret of `key`; forgetting one that is not there succeeds.
  virtual Result<void> remove(const SecretKey& key) = 0;
};

// The Secret Service of the session bus, through libsecret. In a build without libsecret it
// answers every call with the reason.
std::unique_ptr<SecretStore> make_secret_service_store();

// The macOS Keychain: not yet supported; every call says so.
std::unique_ptr<SecretStore> make_keychain_store();

// A keyring this build cannot reach: every call fails with kKeyringUnavailable and `why`.
std::unique_ptr<SecretStore> make_unavailable_store(std::string why);

// The keyring of the machine this build runs on.
SecretStore& host_secret_store();

// A keyring in memory, for tests: `available` false answers as a locked keyring would.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> lookup(const SecretKey& key) const override;
  Result<void> store(const SecretKey& key, const std::string& label,
                     const std::string& secret) override;
  Result<void> remove(const SecretKey& key) override;

  void set_available(bool available);

 private:
  mutable std::mutex mutex_;
  std::map<SecretKey, std::string> secrets_;  // guarded by mutex_
  bool available_ = true;                     // guarded by mutex_
};

// The reasons every store gives, so that callers and pages can tell them apart.
inline constexpr const char* kKeyringUnavailable = "無法使用系統鑰匙圈";

}  // namespace hk::platform
