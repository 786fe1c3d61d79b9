// The Kopia engine's command lines in one place: every call the application makes to Kopia, with
// its arguments in order, its environment and its stream handling, plus the readers of the
// outputs we rely on. Callers only fill in values and start the command.
//
// Paths handed to the engine are made absolute first, so that a folder whose name begins
// with "-" reaches it as a path and never as an option.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace hk {

inline constexpr const char* kPasswordPrefixOverride = "HARBORKEEP_PASSWORD_PREFIX";

// A Kopia command not yet started: KOPIA_PASSWORD = `password`, RCLONE_CONFIG = data dir /
// "rclone.conf", and RCLONE_CA_CERT = "/etc/ssl/cert.pem" only while that file exists. The
// caller adds the arguments and chooses the streams.
Command kopia_cmd(const std::filesystem::path& kopia, const std::filesystem::path& data_dir,
                  const std::string& password);

// data dir / "kopia-configs" / (profile id + ".config"). Pure; creates nothing.
std::filesystem::path kopia_config_path(const std::filesystem::path& data_dir,
                                        std::string_view profile_id);

// The password of a profile's repository: the build's password prefix (or, when set and not
// empty, the environment variable kPasswordPrefixOverride) followed by the id. Built at each
// use and never stored by the application.
std::string repository_password(std::string_view profile_id);

// One profile's view of the engine: the program, the data directory, the profile's
// configuration file and its repository password (kept in memory only, passed only in the
// child's environment).
struct EngineProfile {
  std::filesystem::path kopia;
  std::filesystem::path data_dir;
  std::filesystem::path config;
  std::string password;
};

// The engine program with the configuration file and password of `profile_id`.
EngineProfile engine_profile(const std::filesystem::path& kopia,
                             const std::filesystem::path& data_dir, std::string_view profile_id);

enum class RepositoryVerb { create, connect };
std::string_view verb_text(RepositoryVerb verb);

// What the engine must skip in every source, in the order the policy adds them.
inline constexpr std::array<const char*, 28> kEngineIgnorePatterns = {
    "node_modules",    ".git",         ".DS_Store",
    "Thumbs.db",       "$RECYCLE.BIN", "System Volume Information",
    "pagefile.sys",    "hiberfil.sys", "swapfile.sys",
    ".Spotlight-V100", ".Trashes",     ".fseventsd",
    "Library",         "AppData",      ".Trash",
    ".cache",          ".npm",         ".cargo",
    ".rustup",         ".docker",      ".gemini",
    ".venv",           "venv",         "__pycache__",
    "target",          "*.tmp",        "~$*",
    "NTUSER.DAT*"};

// A path as the engine receives it: absolute (relative to the working directory).
std::string engine_path_arg(const std::filesystem::path& path);

// `--version`; standard output captured, nothing added to the environment.
Command kopia_version_cmd(const std::filesystem::path& kopia);

// `repository status --config-file <cfg>`; rclone environment; streams discarded.
Command kopia_repository_status_cmd(const EngineProfile& profile);

// `repository <verb> filesystem --path <folder> --config-file <cfg>` and the options that keep
// the password out of files and the engine off the network; KOPIA_PASSWORD only; captured.
Command kopia_local_repository_cmd(const EngineProfile& profile, RepositoryVerb verb,
                                   const std::filesystem::path& folder);

// `repository <verb> rclone --remote-path <remote> --rclone-exe <rclone> --config-file <cfg>`
// with the same options; rclone environment. Connect discards its streams, create captures.
Command kopia_cloud_repository_cmd(const EngineProfile& profile, RepositoryVerb verb,
                                   std::string_view remote_path,
                                   const std::filesystem::path& rclone);

// The snapshot policy of `source`, as two calls run in this order: the settings with the
// ignore list cleared and retention set to keep every snapshot (the application prunes
// itself), then the ignore patterns added: the profile's own `exclusions` first, each as one
// "--add-ignore=<pattern>" item so that no pattern can read as an option, then the built-in
// ones, which come after so that a user's "!" never brings back what they keep out, and last
// `own_folders` (rules anchored at the source, see own_folder_ignores), which nothing brings
// back. KOPIA_PASSWORD only; streams discarded.
std::vector<Command> kopia_policy_cmds(const EngineProfile& profile,
                                       const std::filesystem::path& source,
                                       const std::vector<std::string>& exclusions = {},
                                       const std::vector<std::string>& own_folders = {});

// Ignore rules anchored at `source` ("/backups/TidewatchRepo/prof-1/") for those of `folders`
// that lie inside it, compared as canonical paths, with the characters the rules treat
// specially escaped. Folders elsewhere give none.
std::vector<std::string> own_folder_ignores(const std::filesystem::path& source,
                                            const std::vector<std::filesystem::path>& folders);

// `snapshot create <source> --config-file <cfg> --json`; rclone environment; captured.
Command kopia_snapshot_create_cmd(const EngineProfile& profile,
                                  const std::filesystem::path& source);

// `restore <root> <destination> --config-file <cfg> --overwrite-files
// --overwrite-directories`; rclone environment; captured.
Command kopia_restore_cmd(const EngineProfile& profile, std::string_view root_object,
                          const std::filesystem::path& destination);

// `restore <root>/<relative path> <destination file> --config-file <cfg> --overwrite-files`;
// rclone environment; captured.
Command kopia_restore_file_cmd(const EngineProfile& profile, std::string_view root_object,
                               std::string_view relative_path,
                               const std::filesystem::path& destination_file);

// `snapshot delete <id> --delete --config-file <cfg>`; rclone environment; discarded.
Command kopia_snapshot_delete_cmd(const EngineProfile& profile, std::string_view snapshot_id);

// `snapshot verify <id> --verify-files-percent 100 --config-file <cfg> --json`: reads every
// chunk of the snapshot back and checks it; rclone environment; captured.
Command kopia_snapshot_verify_cmd(const EngineProfile& profile, std::string_view snapshot_id);

// `maintenance run --full --config-file <cfg>`; rclone environment; discarded.
Command kopia_maintenance_cmd(const EngineProfile& profile);

// The first whitespace-separated word of the trimmed `--version` output, if any.
std::optional<std::string> parse_kopia_version(std::string_view out);

// An entry of the source the snapshot does not hold. `path` is relative to the source;
// `path_bytes` is its exact bytes (from `pathB64` when the name is not UTF-8).
struct KopiaSkippedItem {
  std::string path;
  std::string path_bytes;
  std::string type;  // "file", "directory" (its whole tree), "fifo", ...
  std::optional<std::string> error;
  bool operator==(const KopiaSkippedItem&) const = default;
};

// A blob the run found unusable and left out of the index; fewer chunks stored again than
// lost means older snapshots no longer restore whole.
struct KopiaRepair {
  std::string blob;
  std::string problem;
  std::uint64_t chunks = 0;
  std::uint64_t stored_again = 0;
  bool operator==(const KopiaRepair&) const = default;
};

// What a snapshot's `--json` output tells: the snapshot id, the root object id, what it
// skipped and what it repaired. A member that is missing or not of its type (or output that
// is not one JSON object) is absent; malformed elements of the lists are passed over.
struct KopiaSnapshotOutput {
  std::optional<std::string> id;
  std::optional<std::string> root_object;
  std::vector<KopiaSkippedItem> skipped;
  std::vector<KopiaRepair> repairs;
};
KopiaSnapshotOutput parse_snapshot_output(std::string_view out);

// N of the last "Restored N files …" line a restore writes to standard error, if any.
std::optional<std::uint64_t> parse_restored_files(std::string_view err);

}  // namespace hk
