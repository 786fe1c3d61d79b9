/*
 * Tests the password lookup against an in-memory keyring, covering the derived and own kinds, a
 * locked keyring, and profiles known only by id. The functions under test keep process-wide state,
 * so the fixture swaps the store in and out around each test, which also clears what was
 * remembered.
 */
#include "engine/passwords.h"

#include <gtest/gtest.h>

#include "engine/kopia/commands.h"
#include "support/files.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

// The id stays "prof-1" whatever the target, so tests can change the location alone.
BackupProfile profile_with(bool own, std::string target = "/media/usb") {
  return BackupProfile{.id = "prof-1",
                       .name = "相片",
                       .source_path = "/home/amy/Photos",
                       .target_type = "local",
                       .target_path = std::move(target),
                       .own_passphrase = own};
}

class Passwords : public ::testing::Test {
 protected:
  void SetUp() override { use_secret_store(&keyring_); }
  // keyring_ dies with the fixture, so the global pointer to it has to be reset first; this also
  // empties the remembered passphrases.
  void TearDown() override { use_secret_store(nullptr); }
  platform::MemorySecretStore keyring_;
};

TEST_F(Passwords, EachProfileGetsItsOwnKindOfPassword) {
  BackupProfile derived = profile_with(false);
  EXPECT_EQ(profile_password("/data", derived).value(), repository_password("prof-1"));

  BackupProfile own = profile_with(true);
  platform::SecretKey key = passphrase_key("/data", own);
  EXPECT_EQ(key.profile_id, "prof-1");
  EXPECT_EQ(key.location, "/media/usb/TidewatchRepo/prof-1");
  // Put straight into the keyring, not through keep_passphrase, so nothing is in memory and the
  // lookup has to reach the keyring.
  ASSERT_TRUE(keyring_.store(key, "label", "correct horse battery"));
  EXPECT_EQ(profile_password("/data", own).value(), "correct horse battery");

  // The same profile pointed at another destination is another repository.
  auto elsewhere = profile_password("/data", profile_with(true, "/media/other"));
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().starts_with(kPassphraseNeeded)) << elsewhere.error();
}

TEST_F(Passwords, ALockedKeyringAsksUnlessThisRunWasGivenThePassphrase) {
  BackupProfile own = profile_with(true);
  // Locked before anything is remembered; a passphrase already in memory would be returned without
  // asking the keyring.
  keyring_.set_available(false);
  auto locked = profile_password("/data", own);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with(kPassphraseNeeded)) << locked.error();
  EXPECT_NE(locked.error().find("鑰匙圈已鎖定"), std::string::npos) << locked.error();

  // Kept for the run even though the keyring refused it.
  EXPECT_FALSE(keep_passphrase(passphrase_key("/data", own), "label", "typed in the dialog"));
  EXPECT_EQ(profile_password("/data", own).value(), "typed in the dialog");
  // Unlocked again so that the final failure shows the passphrase is gone, not that the keyring is
  // locked.
  keyring_.set_available(true);
  forget_passphrase(passphrase_key("/data", own));
  EXPECT_FALSE(profile_password("/data", own));
}

TEST_F(Passwords, AProfileKnownByIdIsReadFromTheDataDirectory) {
  testing::TempDir dir;
  // No profiles.json: the derived password, as engine runs of tests always had.
  EXPECT_EQ(profile_password(dir.path(), "prof-1").value(), repository_password("prof-1"));
  // The returned value is an error, so false means the file was written.
  ASSERT_FALSE(
      write_file_atomically(dir.path() / "profiles.json", profiles_to_text({profile_with(true)})));
  auto asked = profile_password(dir.path(), "prof-1");
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().starts_with(kPassphraseNeeded));
  // The key is built from the same data directory and profile as the file describes, since the
  // lookup by id derives its key from those.
  ASSERT_TRUE(keep_passphrase(passphrase_key(dir.path(), profile_with(true)), "l", "my own pass"));
  EXPECT_EQ(profile_password(dir.path(), "prof-1").value(), "my own pass");
  // The engine's settings take their password from the same lookup, so they see the user's
  // passphrase too.
  EXPECT_EQ(engine_profile("/opt/kopia", dir.path(), "prof-1").value().password, "my own pass");
}

}  // namespace
}  // namespace hk
