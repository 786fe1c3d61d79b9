#include "engine/kopia/repository.h"

#include <openssl/evp.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/kopia/commands.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

std::string failure_detail(const Output& output) {
  std::string err = lossy_utf8(trim(output.err));
  return err.empty() ? "未知錯誤" : err;
}

bool config_exists(const EngineProfile& profile) {
  std::error_code error;
  return fs::exists(profile.config, error);
}

// The engine's own answer, at the price of a run (the key derivation, the index).
bool opens_repository(const EngineProfile& profile) {
  if (!config_exists(profile)) return false;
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

// The policy applied last through a configuration is remembered beside it, as a digest, so
// that an unchanged policy costs no engine runs.
fs::path applied_policy_record(const fs::path& config) {
  fs::path record = config;
  record += ".applied-policy";
  return record;
}

void append_field(std::string& out, std::string_view field) {
  out += fmt::format("{}:", field.size());
  out += field;
  out += ',';
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Every argument of every command, the program included (another engine keeps its policies
// in its own way), and the configuration's content, so that a configuration rewritten by any
// means counts as another connection. Never the environment: the record must hold nothing of
// the password. Absent when the configuration cannot be read.
std::optional<std::string> policy_fingerprint(const std::vector<Command>& commands,
                                              const fs::path& config) {
  auto connection = read_file(config);
  if (!connection) return std::nullopt;
  std::string text;
  for (const Command& command : commands) {
    append_field(text, command.program.string());
    for (const std::string& arg : command.args) append_field(text, arg);
    text += ';';
  }
  append_field(text, *connection);
  std::string digest = sha256_hex(text);
  if (digest.empty()) return std::nullopt;
  return digest;
}

bool is_applied(const fs::path& record, const std::optional<std::string>& fingerprint) {
  if (!fingerprint) return false;
  auto remembered = read_file(record);
  return remembered && trim(*remembered) == *fingerprint;
}

std::error_code forget_applied_policy(const fs::path& config) {
  std::error_code error;
  fs::remove(applied_policy_record(config), error);
  return error;
}

struct Destination {
  std::string_view profile_id;
  const fs::path& source_path;
  std::string_view target_type;
  std::string_view target_path;
  const BinaryFinder& find;
  const std::vector<std::string>& exclusions;  // the profile's own ignore patterns
};

// `always`: for a repository connected or created in this pass, whatever is remembered.
Result<void> apply_policy(const EngineProfile& profile, const Destination& d, bool always) {
  // A destination or data directory inside the source must never be stored into itself.
  std::vector<fs::path> own = {profile.data_dir};
  if (d.target_type != "cloud")
    own.push_back(
        local_repository_folder(profile.data_dir, d.profile_id, d.target_type, d.target_path));
  std::vector<Command> commands = kopia_policy_cmds(profile, d.source_path, d.exclusions,
                                                    own_folder_ignores(d.source_path, own));
  fs::path record = applied_policy_record(profile.config);
  if (!always && is_applied(record, policy_fingerprint(commands, profile.config))) return {};
  // Forgotten before the first command: a pass that stops between the commands (the ignore
  // list cleared, the patterns not yet added) must leave nothing a later pass could skip on.
  if (std::error_code error = forget_applied_policy(profile.config))
    return fail(fmt::format("無法更新 Kopia 備份原則紀錄：{}", error.message()));
  for (Command& command : commands) {
    command.streams(Stdio::discard, Stdio::capture);
    auto output = run_command(command);
    if (!output)
      return fail(fmt::format("執行 Kopia policy set 失敗：{}", output.error().message()));
    if (!output->success())
      return fail(fmt::format("Kopia 備份原則設定失敗：{}", failure_detail(*output)));
  }
  // A record that cannot be written only costs the next backup the policy runs again.
  if (auto fingerprint = policy_fingerprint(commands, profile.config))
    (void)write_file_atomically(record, *fingerprint + "\n");
  return {};
}

// Checks the id and makes the configuration folder.
Result<EngineProfile> profile_for(const fs::path& kopia, const fs::path& data_dir,
                                  std::string_view profile_id) {
  // The id names a configuration file and folders; one that is not a single plain name (a
  // hand-edited profiles.json could hold "..") would aim them outside their folders.
  if (!is_single_path_component(profile_id)) return fail("找不到指定的設定檔");
  EngineProfile profile = engine_profile(kopia, data_dir, profile_id);
  std::error_code error;
  fs::create_directories(profile.config.parent_path(), error);
  if (error) return fail(fmt::format("建立 Kopia 設定目錄失敗：{}", error.message()));
  return profile;
}

// The location, connecting or creating the repository unless `connected`.
Result<std::string> locate(const EngineProfile& profile, bool connected, const Destination& d) {
  if (d.target_type == "cloud")
    return ensure_cloud(profile, connected, d.target_path, d.profile_id, d.find);
  return ensure_local(
      profile, connected,
      local_repository_folder(profile.data_dir, d.profile_id, d.target_type, d.target_path));
}

Result<RepositorySetup> connect_afresh(const EngineProfile& profile, const Destination& d) {
  // Whatever was remembered belongs to the connection being replaced.
  (void)forget_applied_policy(profile.config);
  std::string location;
  HK_ASSIGN_OR_RETURN(location, locate(profile, false, d));
  HK_RETURN_IF_ERROR(apply_policy(profile, d, true));
  return RepositorySetup{profile.config, std::move(location), true};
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

Result<RepositorySetup> ensure_kopia_repository(
    const fs::path& kopia, const fs::path& data_dir, std::string_view profile_id,
    const fs::path& source_path, std::string_view target_type, std::string_view target_path,
    const BinaryFinder& find, const std::vector<std::string>& exclusions) {
  EngineProfile profile;
  HK_ASSIGN_OR_RETURN(profile, profile_for(kopia, data_dir, profile_id));
  Destination destination{profile_id, source_path, target_type, target_path, find, exclusions};
  if (!config_exists(profile)) return connect_afresh(profile, destination);

  // The configuration is not asked whether it still opens the repository: the engine run that
  // follows fails if it does not, and its caller then reconnects.
  std::string location;
  HK_ASSIGN_OR_RETURN(location, locate(profile, true, destination));
  if (auto applied = apply_policy(profile, destination, false); !applied) {
    // A configuration that no longer opens the repository fails the policy too; that is no
    // fault of the policy.
    if (opens_repository(profile)) return fail(std::move(applied).error());
    return connect_afresh(profile, destination);
  }
  return RepositorySetup{profile.config, std::move(location), false};
}

Result<std::optional<RepositorySetup>> reconnect_stale_kopia_repository(
    const fs::path& kopia, const fs::path& data_dir, std::string_view profile_id,
    const fs::path& source_path, std::string_view target_type, std::string_view target_path,
    const BinaryFinder& find, const std::vector<std::string>& exclusions) {
  EngineProfile profile;
  HK_ASSIGN_OR_RETURN(profile, profile_for(kopia, data_dir, profile_id));
  if (opens_repository(profile)) return std::nullopt;
  Destination destination{profile_id, source_path, target_type, target_path, find, exclusions};
  RepositorySetup setup;
  HK_ASSIGN_OR_RETURN(setup, connect_afresh(profile, destination));
  return setup;
}

}  // namespace hk
