/*
 * Brings one file of a version back, either to its place below the source folder or into a chosen
 * or new folder. restore_single_file first settles the version, the mode and the path, then
 * prepares the target folder and checks it for links, and only then lets the engine or a plain
 * copy write the file. restore_single_file_command wraps it with the profile lookup and the
 * activity log.
 */
#include "kopia_bridge/single_file.h"

#include <vector>

#include <fmt/format.h>

#include "core/app_state.h"
#include "kopia_bridge/kopia_commands.h"
#include "kopia_bridge/snapshot_index.h"
#include "kopia_bridge/version_paths.h"
#include "profiles/activity_log.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

std::string version_file_name(std::string_view relative_path) {
  std::string name;
  std::string_view rest = relative_path;
  // Keeps the last part that is neither empty nor ".": "docs//a.txt/" gives "a.txt", since the
  // empty part between the slashes is passed over and nothing follows the last one. A path ending
  // in ".." gives "restored_file".
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") name = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return name.empty() || name == ".." ? "restored_file" : name;
}

namespace {

// Where the file goes: a folder chosen by the mode, and the components below it.
struct Placement {
  // Root and components stay apart because the link check and the opening of the parent folder
  // walk the components below a fixed root.
  fs::path root;
  std::vector<std::string> below;
  fs::path file() const {
    fs::path path = root;
    for (const std::string& part : below) path /= part;
    return path;
  }
};

Result<Placement> place(const SingleFileRequest& request, RestoreMode mode,
                        std::vector<std::string> components) {
  if (mode == RestoreMode::overwrite) {
    // The file goes back below the source folder, never onto the folder itself.
    if (components.empty()) return fail(unsafe_path_error(request.relative_path));
    // The whole relative path is kept here, whereas a new folder gets the last component only:
    // "docs/a.txt" goes to docs/a.txt below the source, but straight to a.txt in a chosen folder.
    // A custom destination has no effect in this mode.
    return Placement{request.source_path, std::move(components)};
  }
  std::string name = components.empty() ? "restored_file" : components.back();
  if (auto chosen = chosen_destination(request.custom_destination))
    return Placement{*chosen, {name}};
  return Placement{sibling_restore_folder(request.source_path, "_單檔還原_", Clock::now()), {name}};
}

}  // namespace

Result<RestoreResult> restore_single_file(const SingleFileRequest& request,
                                          const BinaryFinder& find) {
  // Version, mode and path are settled before a folder is created, so a bad request leaves the
  // disk as it was.
  SnapshotRecord record;
  HK_ASSIGN_OR_RETURN(record,
                      find_version(request.data_dir, request.profile_id, request.snapshot_id));
  RestoreMode mode;
  HK_ASSIGN_OR_RETURN(mode, parse_restore_mode(request.mode));
  std::vector<std::string> components;
  HK_ASSIGN_OR_RETURN(components, version_path_components(request.relative_path));
  Placement placement;
  // The components are passed as a copy because both branches below still use them.
  HK_ASSIGN_OR_RETURN(placement, place(request, mode, components));
  fs::path destination = placement.file();
  std::string file_name = version_file_name(request.relative_path);

  auto cannot_create = [&](const std::error_code& error) {
    return fail(fmt::format("無法建立目標目錄 {}：{}", path_text(destination.parent_path()),
                            error.message()));
  };
  std::error_code error;
  // The root has to exist before it can be opened as a handle; the folders between it and the file
  // are dealt with only after the link check.
  fs::create_directories(placement.root, error);
  if (error) return cannot_create(error);
  if (!LinkCheck(placement.root).way_is_clear(placement.below))
    return fail(link_on_path_error(request.relative_path));
  auto root = FolderHandle::open(placement.root);
  if (!root) return cannot_create(root.error());
  // A link met while opening the folders gets the same message as one found by the check above;
  // other errors count as a failure to create the folder.
  auto parent = open_parent_folder(*root, placement.below, true);
  if (!parent && parent.error().through_link)
    return fail(link_on_path_error(request.relative_path));
  if (!parent) return cannot_create(parent.error().error);

  std::string message;
  if (record.engine == "kopia") {
    std::optional<fs::path> kopia = find("kopia");
    if (!kopia) return fail("找不到 Kopia 執行檔，無法還原單一檔案");
    std::string root_object;
    HK_ASSIGN_OR_RETURN(root_object, root_object_of(record));
    auto output = run_command(
        kopia_restore_file_cmd(engine_profile(*kopia, request.data_dir, request.profile_id),
                               root_object, join_components(components), destination));
    // No output means the engine could not be run; an output without success means it ran and
    // failed, and its error stream becomes the message.
    if (!output) return fail(fmt::format("執行 Kopia 單檔還原失敗：{}", output.error().message()));
    if (!output->success())
      return fail(fmt::format("Kopia 單檔還原錯誤：{}", trim(lossy_utf8(output->err))));
    message =
        fmt::format("已透過 Kopia 還原單一檔案「{}」至 {}", file_name, path_text(destination));
  } else {
    fs::path source = fs::path(record.storage_dir) / request.relative_path;
    // An empty component list means the path names the version folder itself, not a file. A
    // missing source also ends here, as is_regular_file then gives false without throwing.
    if (components.empty() || !fs::is_regular_file(source, error))
      return fail(fmt::format("快照中找不到該檔案：{}", request.relative_path));
    // Writes through the opened parent folder instead of the path text. back() is valid because
    // place returns at least one component.
    if (auto copy = copy_file_into(*parent, placement.below.back(), source))
      return fail(fmt::format("還原檔案 {} 失敗：{}", request.relative_path, copy.message()));
    message = fmt::format("已還原單一檔案「{}」至 {}", file_name, path_text(destination));
  }
  return RestoreResult{true, 1, path_text(destination), std::move(message)};
}

Result<RestoreResult> restore_single_file_command(
    AppState& state, const std::string& profile_id, const std::string& snapshot_id,
    const std::string& relative_path, const std::string& mode,
    const std::optional<std::string>& custom_destination) {
  // An unknown profile returns here, before the first log line.
  BackupProfile profile;
  HK_ASSIGN_OR_RETURN(profile, copy_of_profile(state, profile_id));
  push_log(state, LogLevel::info,
           fmt::format("開始還原單一檔案：「{}」（版本 {}，模式：{}）", relative_path, snapshot_id,
                       mode));
  auto result = restore_single_file({state.data_dir, profile.id, snapshot_id, relative_path,
                                     profile.source_path, mode, custom_destination});
  if (!result) {
    push_log(state, LogLevel::error, "單檔還原失敗：" + result.error());
    return result;
  }
  push_log(state, LogLevel::success, result->message);
  return result;
}

}  // namespace hk
