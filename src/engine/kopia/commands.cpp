/*
 * Builds the command lines and environments for calls to Kopia and parses what it prints. An
 * EngineProfile holds the program, data directory, configuration file and password of one profile;
 * the repository commands start from it, add their arguments and name that configuration file, so
 * that each call reaches the right repository. Nothing here starts a process: the caller runs the
 * commands, and their stream settings decide what is left for the parsers to read. Text the
 * parsers do not recognise gives empty or default results instead of an error.
 */
#include "engine/kopia/commands.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "support/json.h"
#include "support/text.h"
#include "targets/rclone_commands.h"

#ifndef HARBORKEEP_PASSWORD_PREFIX
#error "HARBORKEEP_PASSWORD_PREFIX is a build setting (see CMakeLists.txt)"
#endif

namespace hk {

namespace fs = std::filesystem;

// Ties the name that repository_password() reads to the first entry of the list of withheld
// variables, so that changing one without the other stops the build.
static_assert(std::string_view(kNeverInherited[0]) == kPasswordPrefixOverride,
              "the password prefix override must never reach a child");

// Kopia starts rclone itself for a cloud repository and rclone inherits this environment, so the
// rclone configuration and certificate settings have to be in place on the Kopia command.
Command kopia_cmd(const fs::path& kopia, const fs::path& data_dir, const std::string& password) {
  Command command(kopia);
  command.set_env("KOPIA_PASSWORD", password);
  command.set_env("RCLONE_CONFIG", rclone_config_path(data_dir).string());
  add_rclone_ca_cert(command);
  return command;
}

// Each profile gets its own configuration file, which is where Kopia remembers the repository it
// is connected to. The id is used unchanged as a file name, so it has to be one plain path
// component.
fs::path kopia_config_path(const fs::path& data_dir, std::string_view profile_id) {
  return data_dir / "kopia-configs" / (std::string(profile_id) + ".config");
}

std::string repository_password(std::string_view profile_id) {
  // Tests run the application against repositories of their own making; the process runner
  // keeps this variable from every child.
  const char* override_prefix = std::getenv(kPasswordPrefixOverride);
  // An override that is set but empty counts as unset. The result must stay the same for the life
  // of a repository: with another prefix or id, Kopia could not open what it created earlier.
  std::string prefix = override_prefix != nullptr && *override_prefix != '\0'
                           ? override_prefix
                           : HARBORKEEP_PASSWORD_PREFIX;
  return prefix + std::string(profile_id);
}

namespace {

// Retention that never selects a snapshot for deletion: the engine would otherwise prune
// snapshots after every run that the application's own index still lists.
constexpr const char* kKeepEverything[] = {"--keep-latest=2147483647",  "--keep-hourly=2147483647",
                                           "--keep-daily=2147483647",   "--keep-weekly=2147483647",
                                           "--keep-monthly=2147483647", "--keep-annual=2147483647"};

// The password only ever travels in the environment; the engine must not write it next to
// its configuration, and must not reach out to the network for update checks.
void add_connect_options(Command& command) {
  command.arg("--no-persist-credentials").arg("--no-check-for-updates");
}

// Takes the command by value and hands it back: a caller that moves its command in must assign the
// result before using that variable again.
Command with_config(Command command, const EngineProfile& profile) {
  command.arg("--config-file").arg(profile.config.string());
  return command;
}

// KOPIA_PASSWORD and the rclone variables.
Command rclone_env_cmd(const EngineProfile& profile) {
  return kopia_cmd(profile.kopia, profile.data_dir, profile.password);
}

// KOPIA_PASSWORD only.
Command password_only_cmd(const EngineProfile& profile) {
  Command command(profile.kopia);
  command.set_env("KOPIA_PASSWORD", profile.password);
  return command;
}

}  // namespace

EngineProfile engine_profile(const fs::path& kopia, const fs::path& data_dir,
                             std::string_view profile_id) {
  return {kopia, data_dir, kopia_config_path(data_dir, profile_id),
          repository_password(profile_id)};
}

std::string_view verb_text(RepositoryVerb verb) {
  return verb == RepositoryVerb::create ? "create" : "connect";
}

std::string engine_path_arg(const fs::path& path) {
  std::error_code error;
  // An absolute path cannot be mistaken for an option, as a relative folder named "-x" would be,
  // and does not depend on the child's working directory. If it cannot be worked out, the path is
  // passed as given.
  fs::path absolute = fs::absolute(path, error);
  return (error ? path : absolute).string();
}

Command kopia_version_cmd(const fs::path& kopia) {
  Command command(kopia);
  command.arg("--version").streams(Stdio::capture, Stdio::discard);
  return command;
}

Command kopia_repository_status_cmd(const EngineProfile& profile) {
  Command command = rclone_env_cmd(profile);
  command.arg("repository").arg("status");
  // With both streams discarded, the exit status is the only answer: whether this configuration is
  // connected to a repository that opens.
  return with_config(std::move(command), profile).streams(Stdio::discard, Stdio::discard);
}

Command kopia_local_repository_cmd(const EngineProfile& profile, RepositoryVerb verb,
                                   const fs::path& folder) {
  Command command = password_only_cmd(profile);
  command.arg("repository").arg(std::string(verb_text(verb))).arg("filesystem");
  command.arg("--path").arg(engine_path_arg(folder));
  command = with_config(std::move(command), profile);
  add_connect_options(command);
  return command.streams(Stdio::capture, Stdio::capture);
}

Command kopia_cloud_repository_cmd(const EngineProfile& profile, RepositoryVerb verb,
                                   std::string_view remote_path, const fs::path& rclone) {
  Command command = rclone_env_cmd(profile);
  command.arg("repository").arg(std::string(verb_text(verb))).arg("rclone");
  command.arg("--remote-path").arg(std::string(remote_path));
  command.arg("--rclone-exe").arg(engine_path_arg(rclone));
  command = with_config(std::move(command), profile);
  add_connect_options(command);
  // A failed connect leaves only its exit status, while the output of a create is kept for the
  // caller to report.
  if (verb == RepositoryVerb::connect) return command.streams(Stdio::discard, Stdio::discard);
  return command.streams(Stdio::capture, Stdio::capture);
}

std::vector<Command> kopia_policy_cmds(const EngineProfile& profile, const fs::path& source,
                                       const std::vector<std::string>& exclusions,
                                       const std::vector<std::string>& own_folders) {
  // Both calls must address the same policy. Kopia files it under the source path, and
  // kopia_snapshot_create_cmd() passes its source through the same engine_path_arg(), so the
  // policy applies to those snapshots.
  auto policy_set = [&] {
    Command command = password_only_cmd(profile);
    command.arg("policy").arg("set").arg(engine_path_arg(source));
    command = with_config(std::move(command), profile);
    return command.streams(Stdio::discard, Stdio::discard);
  };
  // The engine applies --clear-ignore after every --add-ignore of the same call, so the
  // clear and the adds must be separate calls.
  Command settings = policy_set();
  settings.arg("--compression").arg("zstd");
  // An unreadable file or folder is then left out of the snapshot instead of failing the whole
  // run.
  settings.arg("--ignore-file-errors=true").arg("--ignore-dir-errors=true");
  settings.arg("--clear-ignore");
  for (const char* keep : kKeepEverything) settings.arg(keep);
  Command ignores = policy_set();
  for (const std::string& pattern : exclusions) {
    // The engine adds a pattern it already holds in its old place: a built-in one named by
    // the user would no longer come after the user's "!" patterns.
    bool built_in = std::any_of(kEngineIgnorePatterns.begin(), kEngineIgnorePatterns.end(),
                                [&](const char* own) { return pattern == own; });
    // The pattern is joined to the option with "=", so one that begins with "-" is still read as
    // its value.
    if (!built_in) ignores.arg("--add-ignore=" + pattern);
  }
  // These follow the user's patterns because the last match decides: a "!" pattern given earlier
  // cannot bring them back.
  for (const char* pattern : kEngineIgnorePatterns) ignores.arg("--add-ignore").arg(pattern);
  for (const std::string& pattern : own_folders) ignores.arg("--add-ignore").arg(pattern);
  // The caller has to run them in this order; the other way round, the clear would remove the
  // patterns just added.
  return {std::move(settings), std::move(ignores)};
}

std::vector<std::string> own_folder_ignores(const fs::path& source,
                                            const std::vector<fs::path>& folders) {
  std::error_code error;
  // Source and folders are both resolved through symbolic links before they are compared, so a
  // folder reached by another route is still recognised as lying inside. The weak form accepts
  // paths whose last parts do not exist yet.
  fs::path root = fs::weakly_canonical(fs::absolute(source, error), error);
  if (error) return {};
  std::vector<std::string> patterns;
  for (const fs::path& folder : folders) {
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder, error), error);
    if (error) continue;
    fs::path relative = canonical.lexically_relative(root);
    // Skips a folder with no relative path to the source, the source itself (".") and anything
    // outside it (".."). The whole first component is compared, so a folder named "..cache" inside
    // the source still gets its pattern.
    if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
    std::string pattern = "/";
    for (char c : relative.generic_string()) {
      if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == ' ') pattern += '\\';
      pattern += c;
    }
    patterns.push_back(pattern + "/");
  }
  return patterns;
}

Command kopia_snapshot_create_cmd(const EngineProfile& profile, const fs::path& source) {
  Command command = rclone_env_cmd(profile);
  command.arg("snapshot").arg("create").arg(engine_path_arg(source));
  command = with_config(std::move(command), profile);
  // Makes Kopia print the JSON object that parse_snapshot_output() reads.
  return command.arg("--json").streams(Stdio::capture, Stdio::capture);
}

Command kopia_restore_cmd(const EngineProfile& profile, std::string_view root_object,
                          const fs::path& destination) {
  Command command = rclone_env_cmd(profile);
  command.arg("restore").arg(std::string(root_object)).arg(engine_path_arg(destination));
  command = with_config(std::move(command), profile);
  command.arg("--overwrite-files").arg("--overwrite-directories");
  return command.streams(Stdio::capture, Stdio::capture);
}

Command kopia_restore_file_cmd(const EngineProfile& profile, std::string_view root_object,
                               std::string_view relative_path, const fs::path& destination_file) {
  Command command = rclone_env_cmd(profile);
  // Names a file by its path below the snapshot's root object: root "k12" and path "docs/a.txt"
  // give "k12/docs/a.txt". The destination is the file to write, not the folder that will hold it.
  command.arg("restore").arg(std::string(root_object) + "/" + std::string(relative_path));
  command.arg(engine_path_arg(destination_file));
  command = with_config(std::move(command), profile);
  return command.arg("--overwrite-files").streams(Stdio::capture, Stdio::capture);
}

Command kopia_snapshot_delete_cmd(const EngineProfile& profile, std::string_view snapshot_id) {
  Command command = rclone_env_cmd(profile);
  // Without --delete, Kopia only says what it would remove. The id is a bare argument, so the
  // caller must already have refused one that starts with "-".
  command.arg("snapshot").arg("delete").arg(std::string(snapshot_id)).arg("--delete");
  return with_config(std::move(command), profile).streams(Stdio::discard, Stdio::discard);
}

Command kopia_snapshot_verify_cmd(const EngineProfile& profile, std::string_view snapshot_id) {
  Command command = rclone_env_cmd(profile);
  command.arg("snapshot").arg("verify").arg(std::string(snapshot_id));
  // Has Kopia read the contents of every file; its default does not read them all.
  command.arg("--verify-files-percent").arg("100");
  command = with_config(std::move(command), profile);
  command.arg("--json");
  return command.streams(Stdio::capture, Stdio::capture);
}

Command kopia_maintenance_cmd(const EngineProfile& profile) {
  Command command = rclone_env_cmd(profile);
  // A full run is needed to drop data that only deleted snapshots used; a quick one leaves it in
  // place.
  command.arg("maintenance").arg("run").arg("--full");
  return with_config(std::move(command), profile).streams(Stdio::discard, Stdio::discard);
}

std::optional<std::string> parse_kopia_version(std::string_view out) {
  std::string text = lossy_utf8(trim(out));
  if (text.empty()) return std::nullopt;
  // The text is already trimmed, so the first word is never empty. When nothing follows it, the
  // search gives npos and substr() returns the whole text.
  return text.substr(0, text.find_first_of(" \t\r\n"));
}

namespace {

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view encoded) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty input passes this check and decodes to an empty string, not to nullopt.
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 4) {
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = encoded[i + j];
      // Padding is accepted only in the last two places of the final group. It still shifts the
      // group by six bits, so that the bytes below are taken from the same positions whatever the
      // padding.
      if (c == '=' && i + 4 == encoded.size() && j >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      int v = value(c);
      // Also refuses a letter after padding, as in "YQ=a".
      if (v < 0 || pad > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Four characters carry 24 bits, and each "=" drops one byte from the end. "YQ==" has the
    // values 24 and 16, which give the group 0x610000 and, with two pads, the single byte 0x61,
    // "a".
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace

// Each field is read on its own, so one that is missing or of the wrong type keeps its default
// while the rest are still filled in. The caller therefore has to check the id and root object
// before relying on them.
KopiaSnapshotOutput parse_snapshot_output(std::string_view out) {
  KopiaSnapshotOutput parsed;
  auto json = parse_json_strict(trim(out));
  if (!json || !json->is_object()) return parsed;
  if (auto id = json->find("id"); id != json->end() && id->is_string())
    parsed.id = id->get<std::string>();
  if (auto root = json->find("rootEntry"); root != json->end() && root->is_object()) {
    if (auto obj = root->find("obj"); obj != root->end() && obj->is_string())
      parsed.root_object = obj->get<std::string>();
  }
  auto text = [](const Json& object, const char* key) -> std::optional<std::string> {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // A missing, negative, fractional or non-numeric value counts as 0.
  auto count = [](const Json& object, const char* key) -> std::uint64_t {
    auto found = object.find(key);
    return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>()
                                                                 : 0;
  };
  if (auto skipped = json->find("skipped"); skipped != json->end() && skipped->is_array()) {
    for (const Json& item : *skipped) {
      if (!item.is_object()) continue;
      std::optional<std::string> path = text(item, "path");
      std::optional<std::string> type = text(item, "type");
      if (!path || !type) continue;
      // Copied, not moved, because the item keeps both forms: the text as printed, and the bytes
      // to match names against. They are the same when Kopia sends no encoded form.
      std::string bytes = *path;
      if (std::optional<std::string> encoded = text(item, "pathB64")) {
        std::optional<std::string> decoded = decode_base64(*encoded);
        if (!decoded) continue;  // a name we cannot match is not guessed from its lossy form
        bytes = std::move(*decoded);
      }
      parsed.skipped.push_back(KopiaSkippedItem{.path = std::move(*path),
                                                .path_bytes = std::move(bytes),
                                                .type = std::move(*type),
                                                .error = text(item, "error")});
    }
  }
  if (auto repairs = json->find("repairs"); repairs != json->end() && repairs->is_array()) {
    for (const Json& item : *repairs) {
      if (!item.is_object()) continue;
      // Unlike a skipped item, a repair with missing fields is kept, with empty texts and zero
      // counts, so that the fact of a repair is not lost.
      parsed.repairs.push_back(KopiaRepair{.blob = text(item, "blob").value_or(""),
                                           .problem = text(item, "problem").value_or(""),
                                           .chunks = count(item, "chunks"),
                                           .stored_again = count(item, "storedAgain")});
    }
  }
  return parsed;
}

std::optional<std::uint64_t> parse_restored_files(std::string_view err) {
  constexpr std::string_view kLead = "Restored ";
  // Searches from the end, so the last matching report wins when there are several.
  std::size_t at = err.rfind(kLead);
  while (at != std::string_view::npos) {
    bool line_start = at == 0 || err[at - 1] == '\n';
    std::string_view rest = err.substr(at + kLead.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The phrase has to begin a line, so a file name that contains it further along does not
    // count. Nineteen digits is the limit because 9999999999999999999 still fits in 64 bits, while
    // a twentieth digit could overflow. " file" matches both "1 file" and "12 files".
    if (line_start && digits > 0 && digits <= 19 && rest.substr(digits).starts_with(" file")) {
      std::uint64_t count = 0;
      for (char c : rest.substr(0, digits)) count = count * 10 + static_cast<std::uint64_t>(c - '0');
      return count;
    }
    // At position 0 there is nothing earlier to search, and `at - 1` would wrap round to npos and
    // find this same match again without end.
    if (at == 0) break;
    at = err.rfind(kLead, at - 1);
  }
  return std::nullopt;
}

}  // namespace hk
