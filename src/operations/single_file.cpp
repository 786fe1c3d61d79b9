/*
 * Restores one file of a stored version. The request is first resolved against the version's
 * record: its mode is parsed, the asked name is turned into its stored bytes, and those are split
 * into path components. place then maps mode and components to a root folder and a path below it.
 * Folders are made only after the record is known to hold the file; the parent is opened as a
 * handle and passed to the version's engine, which writes the file.
 */
#include "operations/single_file.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "support/text.h"
#include "versions/index.h"
#include "versions/version_paths.h"

namespace hk {

namespace fs = std::filesystem;

// Keeps the last component that is neither empty nor ".", so "docs/./" gives "docs". ".." is
// judged at the end only: "a/.." gives the fallback name, not "a".
std::string version_file_name(std::string_view relative_path) {
  std::string name;
  std::string_view rest = relative_path;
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
  fs::path root;
  // Holds at least one component once place has returned it, which the call to back() in
  // restore_single_file relies on.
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
    return Placement{request.source_path, std::move(components)};
  }
  // Outside overwrite mode the folders of the path are dropped: "docs/deep/a.txt" lands as "a.txt"
  // right in the destination.
  std::string name = components.empty() ? "restored_file" : components.back();
  if (auto chosen = chosen_destination(request.custom_destination))
    return Placement{*chosen, {name}};
  return Placement{sibling_restore_folder(request.source_path, "_單檔還原_", Clock::now()), {name}};
}

}  // namespace

Result<RestoreResult> restore_single_file(const SingleFileRequest& request,
                                          const BinaryFinder& find) {
  SnapshotRecord record;
  HK_ASSIGN_OR_RETURN(record,
                      find_version(request.data_dir, request.profile_id, request.snapshot_id));
  RestoreMode mode;
  HK_ASSIGN_OR_RETURN(mode, parse_restore_mode(request.mode));
  // A name that is not UTF-8 is listed by its text and stored by its real bytes.
  std::string stored = stored_path_of(record, request.relative_path);
  if (request.path_bytes) {
    // Text and bytes must both match, since two names that differ in invalid bytes can be shown
    // alike.
    auto asked = std::find_if(record.files.begin(), record.files.end(), [&](const auto& entry) {
      return entry.relative_path == request.relative_path && entry.path_bytes == request.path_bytes;
    });
    if (asked == record.files.end())
      return fail(fmt::format("快照中找不到該檔案：{}", request.relative_path));
    stored = raw_relative_path(*asked);
  }
  std::vector<std::string> components;
  HK_ASSIGN_OR_RETURN(components, version_path_components(stored));
  Placement placement;
  HK_ASSIGN_OR_RETURN(placement, place(request, mode, components));
  // Has to come before the first folder is created, so that a refused request leaves nothing
  // behind.
  HK_RETURN_IF_ERROR(check_file_of_version(record, components, request.relative_path));
  fs::path destination = placement.file();
  std::string file_name = version_file_name(request.relative_path);

  // Names the folder meant to hold the file, even when the step that failed was making the root
  // above it.
  auto cannot_create = [&](const std::error_code& error) {
    return fail(fmt::format("無法建立目標目錄 {}：{}", path_text(destination.parent_path()),
                            error.message()));
  };
  std::error_code error;
  fs::create_directories(placement.root, error);
  if (error) return cannot_create(error);
  // Checked before the folders below the root are opened, so a link already in the way is refused
  // first. A link met while opening them is reported with the same text.
  if (!LinkCheck(placement.root).way_is_clear(placement.below))
    return fail(link_on_path_error(request.relative_path));
  auto root = FolderHandle::open(placement.root);
  if (!root) return cannot_create(root.error());
  auto parent = open_parent_folder(*root, placement.below, true);
  if (!parent && parent.error().through_link)
    return fail(link_on_path_error(request.relative_path));
  if (!parent) return cannot_create(parent.error().error);

  std::string message;
  HK_ASSIGN_OR_RETURN(
      message, engine_for(record).restore_file(
                   {request.data_dir, request.profile_id, record, request.relative_path, components,
                    destination, *parent, placement.below.back(), find},
                   file_name));
  return RestoreResult{true, 1, path_text(destination), std::move(message)};
}

}  // namespace hk
