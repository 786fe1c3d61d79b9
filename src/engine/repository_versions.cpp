/*
 * Reads the versions held in a profile's Kopia repository after checking, in order, that the
 * program, the engine configuration and the password are available. Each missing piece returns its
 * own error before the engine is asked.
 */
#include "engine/repository_versions.h"

#include <system_error>

#include "engine/kopia/commands.h"
#include "engine/kopia/repository.h"
#include "engine/kopia/repository_listing.h"
#include "engine/passwords.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

Result<RepositoryVersions> read_repository_versions(const fs::path& data_dir,
                                                    const BackupProfile& profile,
                                                    const BinaryFinder& find) {
  std::optional<fs::path> kopia = find("kopia");
  if (!kopia) return fail("找不到 Kopia 執行檔，無法讀取備份倉庫中的版本");
  fs::path config = kopia_config_path(data_dir, profile.id);
  std::error_code ec;
  // The configuration file is the sign of an earlier connection. Testing it before the password
  // avoids asking the keyring in vain.
  if (!fs::exists(config, ec)) return fail("此設定檔尚未連線至備份倉庫");
  std::string password;
  HK_ASSIGN_OR_RETURN(password, profile_password(data_dir, profile));
  // Chosen and built the same way as in passphrase_key, so both name a repository by the same
  // text.
  std::string location = profile.target_type == "cloud"
                             ? cloud_repository_text(profile.target_path, profile.id)
                             : path_text(local_repository_folder(
                                   data_dir, profile.id, profile.target_type, profile.target_path));
  RepositoryVersions read;
  // The versions are the call's result, while the count of unlisted ones goes into read.unlisted;
  // on an error neither is returned.
  HK_ASSIGN_OR_RETURN(read.versions, read_kopia_repository_versions(
                                         EngineProfile{*kopia, data_dir, config, password},
                                         profile.id, location, read.unlisted));
  return read;
}

}  // namespace hk
