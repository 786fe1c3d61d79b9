#include "engine/kopia/repository.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/kopia/commands.h"
#include "support/process.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

std::string failure_detail(const Output& output) {
  std::string err = lossy_utf8(trim(output.err));
  return err.empty() ? "未知錯誤" : err;
}

bool is_connected(const EngineProfile& profile) {
  std::error_code error;
  if (!fs::exists(profile.config, error)) return false;
  auto status = run_command(kopia_repository_status_cmd(profile));
  return status && status->success();
}

// The engine would take a remote beginning with "-" for an option, and one without a colon
// for a folder on this machine: neither is a cloud destination.
bool is_usable_remote(std::string_view repository) {
  return !repository.empty() && repository.front() != '-' &&
         repository.find(':') != std::string_view::npos;
}

Result<std::string> ensure_cloud(const EngineProfile& profile, bool connected,
                                 std::string_view target_path, std::string_view profile_id,
                                 const BinaryFinder& find) {
  auto rclone = find("rclone");
  if (!rclone) return fail("找不到 rclone 執行檔，無法連接雲端硬碟備份倉庫");
  std::string repository = cloud_repository_text(target_path, profile_id);
  if (!is_usable_remote(repository))
    return fail("雲端路徑須符合 rclone 格式（例如：gdrive:Harborkeep）");
  if (connected) return repository;

  auto connect = run_command(
      kopia_cloud_repository_cmd(profile, RepositoryVerb::connect, repository, *rclone));
  if (connect && connect->success()) return repository;
  auto create =
      run_command(kopia_cloud_repository_cmd(profile, RepositoryVerb::create, repository, *rclone));
  if (!create) return fail(fmt::format("建立雲端加密備份倉庫失敗：{}", create.error().message()));
  if (!create->success())
    return fail(fmt::format("雲端 Kopia 倉庫建立失敗（請確認已完成雲端帳號授權）：{}",
                            failure_detail(*create)));
  return repository;
}

Result<std::string> ensure_local(const EngineProfile& profile, bool connected,
                                 const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    return fail(fmt::format("無法建立目標備份倉庫目錄 {}：{}", path_text(folder), error.message()));
  if (connected) return path_text(folder);

  RepositoryVerb verb = fs::exists(folder / "kopia.repository.f", error) ? RepositoryVerb::connect
                                                                         : RepositoryVerb::create;
  auto output = run_command(kopia_local_repository_cmd(profile, verb, folder));
  if (!output)
    return fail(fmt::format("執行 Kopia repository {} 失敗：{}", verb_text(verb),
                            output.error().message()));
  if (!output->success())
    return fail(fmt::format("Kopia 倉庫初始化／連線失敗：{}", failure_detail(*output)));
  return path_text(folder);
}

}  // namespace

std::string cloud_repository_text(std::string_view target_path, std::string_view profile_id) {
  std::string_view remote = trim(target_path);
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  return fmt::format("{}/HarborkeepRepo/{}", remote, profile_id);
}

fs::path local_repository_folder(const fs::path& data_dir, std::string_view profile_id,
                                 std::string_view target_type, std::string_view target_path) {
  std::string_view target = trim(target_path);
  if ((target_type == "local" || target_type == "nas") && !target.empty())
    return fs::path(target) / "TidewatchRepo" / profile_id;
  return data_dir / "kopia-repos" / profile_id;
}

Result<RepositorySetup> ensure_kopia_repository(const fs::path& kopia, const fs::path& data_dir,
                                                std::string_view profile_id,
                                                const fs::path& source_path,
                                                std::string_view target_type,
                                                std::string_view target_path,
                                                const BinaryFinder& find) {
  // The id names a configuration file and folders; one that is not a single plain name (a
  // hand-edited profiles.json could hold "..") would aim them outside their folders.
  if (!is_single_path_component(profile_id)) return fail("找不到指定的設定檔");
  EngineProfile profile = engine_profile(kopia, data_dir, profile_id);
  std::error_code error;
  fs::create_directories(profile.config.parent_path(), error);
  if (error) return fail(fmt::format("建立 Kopia 設定目錄失敗：{}", error.message()));

  bool connected = is_connected(profile);
  Result<std::string> location =
      target_type == "cloud"
          ? ensure_cloud(profile, connected, target_path, profile_id, find)
          : ensure_local(profile, connected,
                         local_repository_folder(data_dir, profile_id, target_type, target_path));
  if (!location) return fail(std::move(location).error());

  // Applied on every pass so that a repository made by an older version gets today's policy.
  // A destination or data directory inside the source must never be stored into itself.
  std::vector<fs::path> own = {data_dir};
  if (target_type != "cloud")
    own.push_back(local_repository_folder(data_dir, profile_id, target_type, target_path));
  for (const Command& command :
       kopia_policy_cmds(profile, source_path, own_folder_ignores(source_path, own)))
    (void)run_command(command);
  return RepositorySetup{profile.config, std::move(*location)};
}

}  // namespace hk
